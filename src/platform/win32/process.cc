// Windows side of the platform layer: the process, its standard
// descriptors, threads from the C runtime, console events and the random
// source.
#include "platform/win32/internal.h"

#include <bcrypt.h>

#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

int open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1)
            continue;
        int null = _open("NUL", _O_RDWR | _O_BINARY);
        if (null < 0)
            return errno;
        if (null != fd) {
            int err = _dup2(null, fd) == 0 ? 0 : errno;
            _close(null);
            if (err != 0)
                return err;
        }
    }
    return 0;
}

// The C runtime's heap is one for all threads already.
void share_allocator_arena() {}

namespace {

struct thread_start {
    void (*body)(void*);
    void* arg;
};

unsigned __stdcall run_thread(void* arg)
{
    thread_start start = *static_cast<thread_start*>(arg);
    delete static_cast<thread_start*>(arg);
    start.body(start.arg);
    return 0;
}

}  // namespace

int start_detached_thread(void (*body)(void*), void* arg)
{
    auto* start = new (std::nothrow) thread_start{body, arg};
    if (start == nullptr)
        return ENOMEM;
    // _beginthreadex, not CreateThread, so that the C runtime sets up its
    // per-thread state (errno, strerror's text) for the new thread.
    std::uintptr_t thread = _beginthreadex(nullptr, 0, run_thread, start, 0, nullptr);
    if (thread == 0) {
        int err = errno != 0 ? errno : EAGAIN;
        delete start;
        return err;
    }
    // Detached: the thread's resources go when it ends.
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return 0;
}

// Windows has no SIGPIPE and no SIGXFSZ: such writes fail by themselves.
void ignore_write_signals() {}

namespace {

std::atomic<DWORD> stop_event_kind{0};
std::atomic<bool> stop_asked{false};
HANDLE stop_event = nullptr;

// How long the handler of a closing console holds on, at most, while the
// stop runs; Windows ends the process itself a few seconds after the close.
constexpr DWORD closing_wait_ms = 10000;

BOOL WINAPI on_console_event(DWORD kind)
{
    if (stop_asked.exchange(true)) {
        ExitProcess(128 + 2);  // the second: at once
        return TRUE;
    }
    stop_event_kind = kind;
    SetEvent(stop_event);
    // For a closing console, a logoff or a shutdown, Windows ends the
    // process as soon as the handler returns: it returns only when the
    // stop has ended the process, or the system's own time is up.
    if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT)
        Sleep(closing_wait_ms);
    return TRUE;
}

}  // namespace

int catch_stop_signals()
{
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop_event == nullptr || !SetConsoleCtrlHandler(on_console_event, TRUE))
        return windows_code(GetLastError());
    return 0;
}

const char* stop_request()
{
    if (!stop_asked)
        return nullptr;
    switch (stop_event_kind) {
    case CTRL_C_EVENT:
        return "Ctrl-C";
    case CTRL_BREAK_EVENT:
        return "Ctrl-Break";
    case CTRL_LOGOFF_EVENT:
        return "the logoff";
    case CTRL_SHUTDOWN_EVENT:
        return "the shutdown";
    default:
        return "the console's closing";
    }
}

stop_wait wait_readable_or_stop(socket_handle s, int* error)
{
    // select cannot wait for the event too: it looks for the stop between
    // waits of a tenth of a second.
    for (;;) {
        if (stop_asked)
            return stop_wait::stop;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(s, &ready);
        timeval tv{0, 100000};
        int n = select(0, &ready, nullptr, nullptr, &tv);
        if (n == SOCKET_ERROR) {
            *error = last_socket_error();
            return stop_wait::failed;
        }
        if (n > 0)
            return stop_asked ? stop_wait::stop : stop_wait::readable;
    }
}

bool wait_for_stop(int timeout_ms)
{
    if (stop_event != nullptr)
        WaitForSingleObject(stop_event, static_cast<DWORD>(timeout_ms));
    else
        Sleep(static_cast<DWORD>(timeout_ms));
    return stop_asked;
}

int random_bytes(void* data, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ULONG n = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        NTSTATUS status = BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status != 0)
            return windows_code(ERROR_GEN_FAILURE);
        p += n;
        size -= n;
    }
    return 0;
}
