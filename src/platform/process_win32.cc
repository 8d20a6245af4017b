// Windows side of the platform layer: the process, its console streams
// and threads from the C runtime.
#include "platform/win32_codes.h"
#include "platform/win32_text.h"

#include <shellapi.h>

#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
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

std::vector<std::string> program_arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Only without memory to split the line: then the C runtime's split,
    // in the ANSI code page, is what there is.
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.push_back(to_utf8(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return arguments;
}

void set_console_buffering()
{
    // Lines go out through write_console, past the C runtime's buffers.
    // Anything printed otherwise is not held back either: the C runtime
    // takes line buffering (_IOLBF) for full buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

namespace {

// One write at a time, of either stream: the two may be one file.
std::mutex& console_lock()
{
    static std::mutex* lock = new std::mutex;  // never destroyed: workers may write during exit
    return *lock;
}

// The text with each LF as CR LF, as Windows' text files have it.
std::string with_crlf(const std::string& text)
{
    std::string crlf;
    crlf.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

}  // namespace

void write_console(std::FILE* stream, const std::string& text)
{
    const std::string bytes = with_crlf(text);
    std::lock_guard<std::mutex> hold(console_lock());
    // Whatever the C runtime holds for the stream goes first.
    std::fflush(stream);
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (out == INVALID_HANDLE_VALUE || out == nullptr)
        return;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        // A console shows characters, whatever its code page, so it gets
        // them: UTF-8 bytes in an OEM code page would show as other ones.
        const std::wstring wide = to_wide(bytes);
        const wchar_t* p = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
            if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0)
                return;
            p += written;
            left -= written;
        }
        return;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        if (!WriteFile(out, p, chunk, &written, nullptr) || written == 0)
            return;
        p += written;
        left -= written;
    }
}

void print_console(std::FILE* stream, const char* format, ...)
{
    char small[1024];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int n = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string text;
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    write_console(stream, text);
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
