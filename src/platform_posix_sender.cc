// POSIX side of the platform layer: what the sender needs.
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

int resolve_ipv4(const std::string& host, std::uint16_t port, std::vector<ipv4_endpoint>* found)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the receiver listens on IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int err = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (err != 0)
        return err;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        found->push_back({ntohl(in->sin_addr.s_addr), port});
    }
    freeaddrinfo(list);
    return found->empty() ? EAI_NONAME : 0;
}

std::string lookup_error_text(int code) { return gai_strerror(code); }

namespace {

// Waits at most timeout_ms for events on s. Returns the events that came
// (0 when the wait ran out), or -1 with errno set.
int wait_for(int s, short events, int timeout_ms)
{
    pollfd p{s, events, 0};
    int n;
    do
        n = poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);  // a signal shortens the wait; the caller's loop goes on
    return n <= 0 ? n : p.revents;
}

}  // namespace

socket_handle connect_ipv4(const ipv4_endpoint& to, int timeout_ms, int* error)
{
    // Non-blocking from the start: connect is bounded by timeout_ms, and
    // every later send returns at once, so the caller can show progress
    // and notice a receiver that stopped taking data.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *error = errno;
        return invalid_socket;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to.address);
    addr.sin_port = htons(to.port);
    int err = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            int events = wait_for(s, POLLOUT, timeout_ms);
            socklen_t len = sizeof err;
            if (events == 0)
                err = ETIMEDOUT;
            else if (events < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    if (err != 0) {
        close(s);
        *error = err;
        return invalid_socket;
    }
    return s;
}

namespace {

// Waits for room in the send buffer. Returns 0 when there is room (or an
// error that the next send reports), ETIMEDOUT when the wait ran out, or
// the error of the wait itself.
int wait_writable(int s, int timeout_ms)
{
    int events = wait_for(s, POLLOUT, timeout_ms);
    if (events < 0)
        return errno;
    return events == 0 ? ETIMEDOUT : 0;
}

send_result sent_or_failed(ssize_t n)
{
    if (n >= 0)
        return {send_status::sent, static_cast<std::size_t>(n), 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return {send_status::timed_out, 0, 0};
    return {send_status::failed, 0, errno};
}

}  // namespace

send_result send_some(socket_handle s, const void* data, std::size_t len, int timeout_ms)
{
    if (int err = wait_writable(s, timeout_ms))
        return err == ETIMEDOUT ? send_result{send_status::timed_out, 0, 0} : send_result{send_status::failed, 0, err};
    return sent_or_failed(send(s, data, len, MSG_NOSIGNAL));
}

namespace {

// For files that sendfile cannot read from.
send_result read_and_send(int s, int file, std::uint64_t offset, std::size_t len)
{
    char buf[65536];
    ssize_t got;
    do
        got = pread(file, buf, len < sizeof buf ? len : sizeof buf, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return {send_status::failed, 0, errno};
    if (got == 0)
        return {send_status::file_ended, 0, 0};
    return sent_or_failed(send(s, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL));
}

}  // namespace

send_result send_file_some(socket_handle s, int file, std::uint64_t offset, std::size_t len, int timeout_ms)
{
    if (int err = wait_writable(s, timeout_ms))
        return err == ETIMEDOUT ? send_result{send_status::timed_out, 0, 0} : send_result{send_status::failed, 0, err};
#ifdef __linux__
    off_t at = static_cast<off_t>(offset);
    ssize_t n = sendfile(s, file, &at, len);
    if (n == 0 && len > 0)
        return {send_status::file_ended, 0, 0};
    // Some file systems and special files cannot be sent from directly.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        return read_and_send(s, file, offset, len);
    return sent_or_failed(n);
#else
    return read_and_send(s, file, offset, len);
#endif
}

int unacknowledged_bytes(socket_handle s, std::uint64_t* count)
{
#ifdef __linux__
    int n = 0;
    if (ioctl(s, SIOCOUTQ, &n) != 0)
        return errno;
    *count = static_cast<std::uint64_t>(n);
    return 0;
#else
    (void)s;
    (void)count;
    return ENOTSUP;
#endif
}

bool is_connection_reset(int code) { return code == EPIPE || code == ECONNRESET; }

int shut_down_sending(socket_handle s) { return shutdown(s, SHUT_WR) == 0 ? 0 : errno; }

int wait_readable(socket_handle s, int timeout_ms, bool* ready)
{
    int events = wait_for(s, POLLIN, timeout_ms);
    if (events < 0)
        return errno;
    *ready = events != 0;
    return 0;
}

int open_for_reading(const std::string& path, int* file)
{
    int fd;
    do
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    *file = fd;
    return 0;
}

int describe_file(int file, file_facts* facts)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return errno;
    facts->regular = S_ISREG(st.st_mode);
    facts->directory = S_ISDIR(st.st_mode);
    facts->size = facts->regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    off_t at = facts->regular ? lseek(file, 0, SEEK_CUR) : 0;
    facts->position = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    return 0;
}

void close_file(int file) { close(file); }

int create_spool_file(int* file)
{
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/filesend-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Nameless from here on: nothing is left behind, not even after a kill.
    if (unlink(pattern.c_str()) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *file = fd;
    return 0;
}

int read_file_some(int file, void* buf, std::size_t len, std::size_t* got)
{
    ssize_t n;
    do
        n = read(file, buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    *got = static_cast<std::size_t>(n);
    return 0;
}

int write_file_all(int file, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(file, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ENOSPC;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool is_terminal(int file) { return isatty(file) == 1; }
