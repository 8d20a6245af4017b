// POSIX side of the platform layer.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// strerror_r comes in a GNU and an XSI flavour; accept either.
[[maybe_unused]] const char* pick_message(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* pick_message(int xsi_result, const char* buf) { return xsi_result == 0 ? buf : "Unknown error"; }

}  // namespace

std::string error_text(int code)
{
    char buf[256] = "";
    return pick_message(strerror_r(code, buf, sizeof buf), buf);
}

void set_console_buffering() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

int start_socket_library() { return 0; }

socket_handle listen_ipv4(std::uint16_t port, int backlog, int* error)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = errno;
        return invalid_socket;
    }
    // The receiver closes its connections first, so their TIME_WAIT is on
    // this port; without this a restart right after transfers cannot bind.
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0) {
        *error = errno;
        close(s);
        return invalid_socket;
    }
    return s;
}

socket_handle accept_connection(socket_handle listener, int* error)
{
    for (;;) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            return c;
        if (errno != EINTR) {
            *error = errno;
            return invalid_socket;
        }
    }
}

void close_socket(socket_handle s) { close(s); }

int set_receive_timeout(socket_handle s, int timeout_ms)
{
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    // A zero timeval means "wait for ever"; the shortest real wait is 1 us.
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : errno;
}

receive_result receive_some(socket_handle s, void* buf, std::size_t len)
{
    for (;;) {
        ssize_t n = recv(s, buf, len, 0);
        if (n > 0)
            return {receive_status::data, static_cast<std::size_t>(n), 0};
        if (n == 0)
            return {receive_status::closed, 0, 0};
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {receive_status::timed_out, 0, errno};
        if (errno != EINTR)
            return {receive_status::failed, 0, errno};
    }
}

namespace {

struct thread_start {
    void (*body)(socket_handle);
    socket_handle s;
};

void* run_thread(void* arg)
{
    thread_start start = *static_cast<thread_start*>(arg);
    delete static_cast<thread_start*>(arg);
    start.body(start.s);
    return nullptr;
}

}  // namespace

int start_detached_thread(void (*body)(socket_handle), socket_handle s)
{
    auto* start = new (std::nothrow) thread_start{body, s};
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

namespace {

// ':' is always cleaned out of received names, so no transfer can be
// stored under a staging name and overwrite another's work in progress.
std::string next_staging_name()
{
    static std::atomic<unsigned long> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, ".filerecv:%ld:%lu", static_cast<long>(getpid()), counter.fetch_add(1));
    return name;
}

}  // namespace

staged_file::~staged_file()
{
    if (fd >= 0)
        close(fd);
    if (!path.empty())
        unlink(path.c_str());
}

int create_staged_file(staged_file* file)
{
    // Names left behind by a killed process of the same pid are skipped.
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        std::string path = next_staging_name();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file->fd = fd;
            file->path = std::move(path);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int write_staged_file(staged_file* file, const void* data, std::size_t len)
{
    return write_file_all(file->fd, data, len);
}

int commit_staged_file(staged_file* file, const std::string& name)
{
    int fd = file->fd;
    file->fd = -1;
    // close reports delayed write errors (NFS, quota); a file whose close
    // failed is not known to hold what was written.
    if (close(fd) != 0)
        return errno;
    if (rename(file->path.c_str(), name.c_str()) != 0)
        return errno;
    file->path.clear();
    return 0;
}

std::size_t longest_file_name()
{
    long n = pathconf(".", _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : 255;
}

int reserved_name_reason(const std::string&) { return 0; }

bool is_directory(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
