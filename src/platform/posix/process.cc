// POSIX side of the platform layer: the process, its standard
// descriptors, threads, signals and random source.
#include "platform/process.h"

#include "platform/features.h"
#include "platform/posix/internal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#if FILERECV_HAVE_M_ARENA_MAX
#include <malloc.h>
#endif
#if FILERECV_HAVE_GETENTROPY && __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>

int open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd itself, since those below are open.
        int null = open("/dev/null", O_RDWR);
        if (null < 0)
            return errno;
        if (null != fd) {
            close(null);
            return EBADF;
        }
    }
    return 0;
}

void share_allocator_arena()
{
#if FILERECV_HAVE_M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
}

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
        // New threads leave the stop signals to the main thread, which
        // waits for them; a new thread takes this mask.
        sigset_t stop, old;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stop, &old);
        pthread_t thread;
        err = pthread_create(&thread, &attr, run_thread, start);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (err != 0)
        delete start;
    return err;
}

void ignore_write_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

namespace {

// The handler writes a byte here, so that a wait with poll wakes up
// however the signal arrived.
int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig)
{
    if (stop_signal != 0) {
        // The second one: the default action, at once, with the signal
        // let through here rather than once this returns. The first process
        // of a process namespace (a container's) is spared the default
        // action of its own signals: it ends as if killed by it.
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    stop_signal = sig;
    int saved = errno;
    ssize_t ignored = write(stop_pipe[1], "", 1);
    (void)ignored;
    errno = saved;
}

// Waits for the stop pipe and, when given, fd. Returns poll's count, with
// the events in *events (fd's first).
int wait_for(int fd, int timeout_ms, short (&events)[2])
{
    pollfd p[2] = {{stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(p, fd >= 0 ? 2 : 1, timeout_ms);
    events[0] = p[1].revents;
    events[1] = p[0].revents;
    return n;
}

}  // namespace

int catch_stop_signals()
{
    if (int err = open_pipe(stop_pipe))
        return err;
    // A handler must never block: a full pipe already says enough.
    if (int err = set_non_blocking(stop_pipe[1]))
        return err;
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        return errno;
    // A hangup (the terminal closed, the SSH session dropped) stops in order
    // too, unless whoever started the process chose to ignore it (nohup).
    struct sigaction hangup{};
    if (sigaction(SIGHUP, nullptr, &hangup) != 0)
        return errno;
    if (hangup.sa_handler != SIG_IGN && sigaction(SIGHUP, &action, nullptr) != 0)
        return errno;
    // A parent may have blocked them, and the mask is inherited: blocked,
    // they would wait forever. (SIGHUP, where ignored, stays ignored.)
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    return pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

const char* stop_request()
{
    switch (stop_signal) {
    case 0:
        return nullptr;
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

stop_wait wait_readable_or_stop(socket_handle s, int* error)
{
    for (;;) {
        short events[2];
        int n = wait_for(s, -1, events);
        if (stop_signal != 0)
            return stop_wait::stop;
        if (n > 0 && events[0] != 0)
            return stop_wait::readable;
        if (n < 0 && errno != EINTR) {
            *error = errno;
            return stop_wait::failed;
        }
    }
}

bool wait_for_stop(int timeout_ms)
{
    short events[2];
    if (stop_signal == 0)
        wait_for(-1, timeout_ms, events);  // EINTR only shortens the pause
    return stop_signal != 0;
}

#if FILERECV_HAVE_GETENTROPY

int random_bytes(void* data, std::size_t size)
{
    // getentropy gives at most 256 bytes a call.
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        std::size_t n = size < 256 ? size : 256;
        if (getentropy(p, n) != 0)
            return errno;
        p += n;
        size -= n;
    }
    return 0;
}

#else

int random_bytes(void* data, std::size_t size)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    auto* p = static_cast<unsigned char*>(data);
    int err = 0;
    while (size > 0 && err == 0) {
        ssize_t n = read(fd, p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            err = EIO;
        } else if (errno != EINTR) {
            err = errno;
        }
    }
    close(fd);
    return err;
}

#endif
