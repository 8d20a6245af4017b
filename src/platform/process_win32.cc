// Windows side of the platform layer: the process, its console streams
// and threads from the C runtime.
#include "platform/win32_codes.h"

#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

void set_console_buffering()
{
    // The C runtime takes line buffering (_IOLBF) for full buffering, which
    // would hold lines back. Unbuffered, as standard error already is, a
    // line goes out while it is printed, in pieces but under the stream's
    // lock, so lines of one stream still never mix.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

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
    // per-thread state (errno, strerror's text) for the worker.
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

BOOL WINAPI on_console_event(DWORD kind)
{
    if (stop_asked.exchange(true)) {
        ExitProcess(128 + 2);  // the second: at once
        return TRUE;
    }
    stop_event_kind = kind;
    SetEvent(stop_event);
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
    default:
        return "the console's closing";
    }
}

listener_event wait_for_connection(socket_handle listener, int* error)
{
    // select cannot wait for the event too: it looks for the stop between
    // waits of a tenth of a second.
    for (;;) {
        if (stop_asked)
            return listener_event::stop;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        timeval tv{0, 100000};
        int n = select(0, &ready, nullptr, nullptr, &tv);
        if (n == SOCKET_ERROR) {
            *error = last_socket_error();
            return listener_event::failed;
        }
        if (n > 0)
            return stop_asked ? listener_event::stop : listener_event::connection;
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
