// Windows side of the platform layer: the process, its console streams
// and threads from the C runtime.
#include "platform/win32_codes.h"

#include "platform/process.h"

#include <process.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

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

void sleep_seconds(unsigned seconds) { Sleep(seconds * 1000u); }

// Windows has no SIGPIPE: a send on a closed connection fails by itself.
void ignore_broken_pipe() {}

// Windows has no file size limit of that kind, and no SIGXFSZ.
void ignore_file_size_signal() {}
