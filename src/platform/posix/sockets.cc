// POSIX side of the platform layer: TCP over IPv4.
#include "platform/sockets.h"

#include "platform/features.h"
#include "platform/posix/internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#if FILERECV_HAVE_SIOCOUTQ
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif
#if FILERECV_HAVE_LINUX_SENDFILE
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int start_socket_library() { return 0; }

namespace {

// A send to a connection that the peer has closed fails with EPIPE instead
// of raising SIGPIPE: for every send on s where the system has SO_NOSIGPIPE
// (macOS, the BSDs), or else with MSG_NOSIGNAL on each send (Linux). With
// neither, the programs' ignored SIGPIPE does it. Returns an error code.
int keep_sigpipe_away(int s)
{
#if FILERECV_HAVE_SO_NOSIGPIPE
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0 ? 0 : errno;
#else
    (void)s;
    return 0;
#endif
}

#if FILERECV_HAVE_MSG_NOSIGNAL && !FILERECV_HAVE_SO_NOSIGPIPE
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

// A new IPv4 TCP socket, close-on-exec and, when asked, non-blocking, in
// the one call where the system can; -1 with errno set.
int open_tcp_socket(bool non_blocking)
{
    int type = SOCK_STREAM;
#if FILERECV_HAVE_SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
#if FILERECV_HAVE_SOCK_NONBLOCK
    if (non_blocking)
        type |= SOCK_NONBLOCK;
#endif
    int s = socket(AF_INET, type, 0);
    if (s < 0)
        return -1;
    int err = FILERECV_HAVE_SOCK_CLOEXEC ? 0 : set_close_on_exec(s);
    if (err == 0 && non_blocking && !FILERECV_HAVE_SOCK_NONBLOCK)
        err = set_non_blocking(s);
    if (err == 0)
        err = keep_sigpipe_away(s);
    if (err != 0) {
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

// The next connection on listener, close-on-exec, and where it comes from;
// -1 with errno set.
int accept_close_on_exec(int listener, sockaddr_in* from)
{
    socklen_t len = sizeof *from;
    sockaddr* address = reinterpret_cast<sockaddr*>(from);
#if FILERECV_HAVE_ACCEPT4
    return accept4(listener, address, &len, SOCK_CLOEXEC);
#else
    int c = accept(listener, address, &len);
    if (c < 0)
        return -1;
    if (int err = set_close_on_exec(c)) {
        close(c);
        errno = err;
        return -1;
    }
    return c;
#endif
}

}  // namespace

socket_handle listen_ipv4(std::uint16_t port, int backlog, int* error)
{
    int s = open_tcp_socket(false);
    if (s < 0) {
        *error = errno;
        return invalid_socket;
    }
    // Connections that this side closes first leave their TIME_WAIT on this
    // port; without this a listener started again right after them cannot
    // bind.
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

int bound_port(socket_handle s, std::uint16_t* port)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return errno;
    *port = ntohs(addr.sin_port);
    return 0;
}

socket_handle accept_connection(socket_handle listener, std::uint32_t* peer, int* error)
{
    for (;;) {
        sockaddr_in from{};
        int c = accept_close_on_exec(listener, &from);
        if (c >= 0) {
            *peer = ntohl(from.sin_addr.s_addr);
            return c;
        }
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

namespace {

receive_result receive_with_flags(socket_handle s, void* buf, std::size_t len, int flags)
{
    for (;;) {
        ssize_t n = recv(s, buf, len, flags);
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

}  // namespace

receive_result receive_some(socket_handle s, void* buf, std::size_t len)
{
    return receive_with_flags(s, buf, len, 0);
}

receive_result peek_some(socket_handle s, void* buf, std::size_t len)
{
    return receive_with_flags(s, buf, len, MSG_PEEK);
}

void discard_received(socket_handle s, std::size_t limit)
{
    char dropped[4096];
    while (limit > 0) {
        pollfd p{s, POLLIN, 0};
        int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & POLLIN) == 0)
            return;
        ssize_t n = recv(s, dropped, limit < sizeof dropped ? limit : sizeof dropped, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        limit -= static_cast<std::size_t>(n);
    }
}

int reset_on_close(socket_handle s)
{
    linger abort_at_close{1, 0};
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close) == 0
               ? 0
               : errno;
}

// After shutdown(SHUT_RD) a blocked recv or splice returns the end of the
// stream once nothing is queued; a caller that checks for its stop after
// every receive is not kept by bytes still arriving.
void interrupt_receiving(socket_handle s) { shutdown(s, SHUT_RD); }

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

socket_handle start_connect_ipv4(const ipv4_endpoint& to, int* error)
{
    // Non-blocking from the start: the caller bounds the wait for the
    // connection, and every later send returns at once, so that it can
    // show progress and notice a peer that stopped taking data.
    int s = open_tcp_socket(true);
    if (s < 0) {
        *error = errno;
        return invalid_socket;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to.address);
    addr.sin_port = htons(to.port);
    // Interrupted, the connection goes on being made, as in progress.
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        *error = errno;
        close(s);
        return invalid_socket;
    }
    return s;
}

int wait_connected(socket_handle s, int timeout_ms, bool* connected)
{
    *connected = false;
    int events = wait_for(s, POLLOUT, timeout_ms);
    if (events < 0)
        return errno;
    if (events == 0)
        return 0;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    *connected = err == 0;
    return err;
}

int connect_timed_out_error() { return ETIMEDOUT; }

namespace {

// Waits for room in the send buffer, or for bytes from the peer, which
// are told first. Returns sent (of 0 bytes) when there is room or an error
// that the next send reports, answered, timed_out, or failed with the
// error of the wait itself.
send_result wait_to_send(int s, int timeout_ms)
{
    int events = wait_for(s, POLLOUT | POLLIN, timeout_ms);
    if (events > 0 && (events & POLLIN) != 0) {
        char byte;
        receive_result peeked = peek_some(s, &byte, 1);
        if (peeked.status == receive_status::data)
            return {send_status::answered, 0, 0};
        // The end of the peer's stream stays readable: from then on only
        // room in the buffer ends the wait.
        if (peeked.status == receive_status::closed &&
            (events & (POLLOUT | POLLERR | POLLHUP)) == 0)
            events = wait_for(s, POLLOUT, timeout_ms);
    }
    if (events < 0)
        return {send_status::failed, 0, errno};
    return {events == 0 ? send_status::timed_out : send_status::sent, 0, 0};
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
    send_result waited = wait_to_send(s, timeout_ms);
    if (waited.status != send_status::sent)
        return waited;
    return sent_or_failed(send(s, data, len, send_flags));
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
    return sent_or_failed(send(s, buf, static_cast<std::size_t>(got), send_flags));
}

#if FILERECV_HAVE_LINUX_SENDFILE

// Straight from the file's pages to the socket, without a copy through
// the program.
send_result send_from_file(int s, int file, std::uint64_t offset, std::size_t len)
{
    off_t at = static_cast<off_t>(offset);
    ssize_t n = sendfile(s, file, &at, len);
    if (n == 0 && len > 0)
        return {send_status::file_ended, 0, 0};
    // Some file systems and special files cannot be sent from directly.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        return read_and_send(s, file, offset, len);
    return sent_or_failed(n);
}

#else

send_result send_from_file(int s, int file, std::uint64_t offset, std::size_t len)
{
    return read_and_send(s, file, offset, len);
}

#endif

}  // namespace

send_result send_file_some(socket_handle s, int file, std::uint64_t offset, std::size_t len,
                           int timeout_ms)
{
    send_result waited = wait_to_send(s, timeout_ms);
    if (waited.status != send_status::sent)
        return waited;
    return send_from_file(s, file, offset, len);
}

int unacknowledged_bytes(socket_handle s, std::uint64_t* count)
{
#if FILERECV_HAVE_SIOCOUTQ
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

bool is_unreachable(int code)
{
    return code == ETIMEDOUT || code == EHOSTUNREACH || code == ENETUNREACH;
}

int shut_down_sending(socket_handle s) { return shutdown(s, SHUT_WR) == 0 ? 0 : errno; }

int wait_readable(socket_handle s, int timeout_ms, bool* ready)
{
    int events = wait_for(s, POLLIN, timeout_ms);
    if (events < 0)
        return errno;
    *ready = events != 0;
    return 0;
}

