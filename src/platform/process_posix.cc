// POSIX side of the platform layer: the process, its console streams,
// threads and signals.
#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

void set_console_buffering() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

namespace {

struct thread_start {
    void (*body)(void*);
    void* arg;
};

void* run_thread(void* arg)
{
    thread_start start = *static_cast<thread_start*>(arg);
    delete static_cast<thread_start*>(arg);
    start.body(start.arg);
    return nullptr;
}

}  // namespace

int start_detached_thread(void (*body)(void*), void* arg)
{
    auto* start = new (std::nothrow) thread_start{body, arg};
    if (start == nullptr)
        return ENOMEM;
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        err = pthread_create(&thread, &attr, run_thread, start);
        pthread_attr_destroy(&attr);
    }
    if (err != 0)
        delete start;
    return err;
}

void sleep_seconds(unsigned seconds) { sleep(seconds); }

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }
