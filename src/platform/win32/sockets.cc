// Windows side of the platform layer: TCP over IPv4 with Windows Sockets.
#include "platform/win32/internal.h"

#include <ws2tcpip.h>

#include <io.h>

#include "platform/errors.h"
#include "platform/sockets.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>

namespace {

// Waits at most timeout_ms until s can be written to (or, for a connect,
// has failed), or can be read from. Returns 1 when it can, 0 when the wait
// ran out, or -1 with the error in *error.
//
// Only a write puts s in the exception set too, where a non-blocking
// connect reports its failure; for a read, the read set alone reports the
// end of the stream and a reset. A read and exception set naming the same
// socket also aborts Wine's server (8.0) when the peer's close arrives as
// the wait begins, and every Windows program under that server with it.
int wait_for(socket_handle s, bool write, int timeout_ms, int* error)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    if (write)
        FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, write ? &failed : nullptr,
                   &tv);
    if (n == SOCKET_ERROR) {
        *error = last_socket_error();
        return -1;
    }
    return n > 0 ? 1 : 0;
}

}  // namespace

int start_socket_library()
{
    // Version 2.2, since both programs use what only Windows Sockets 2
    // provides: WSAPoll, getaddrinfo, SO_EXCLUSIVEADDRUSE and receive time
    // limits (SO_RCVTIMEO, which 1.1 does not support). A library that
    // offers less is refused rather than used beyond what it promises.
    constexpr WORD version = MAKEWORD(2, 2);
    WSADATA data;
    int err = WSAStartup(version, &data);
    if (err != 0)
        return windows_code(static_cast<DWORD>(err));
    if (data.wVersion != version) {
        WSACleanup();
        return windows_code(WSAVERNOTSUPPORTED);
    }
    return 0;
}

socket_handle listen_ipv4(std::uint16_t port, int backlog, int* error)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *error = last_socket_error();
        return invalid_socket;
    }
    // No SO_REUSEADDR, and SO_EXCLUSIVEADDRUSE: otherwise another program
    // could bind the same port, on all addresses with SO_REUSEADDR or on
    // one address even without it, and take connections meant for this one.
    BOOL exclusive = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
        *error = last_socket_error();
        closesocket(s);
        return invalid_socket;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0) {
        *error = last_socket_error();
        closesocket(s);
        return invalid_socket;
    }
    return s;
}

int bound_port(socket_handle s, std::uint16_t* port)
{
    sockaddr_in addr{};
    int len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return last_socket_error();
    *port = ntohs(addr.sin_port);
    return 0;
}

socket_handle accept_connection(socket_handle listener, std::uint32_t* peer, int* error)
{
    sockaddr_in from{};
    int len = sizeof from;
    SOCKET c = accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
    if (c == INVALID_SOCKET) {
        *error = last_socket_error();
        return invalid_socket;
    }
    *peer = ntohl(from.sin_addr.s_addr);
    return c;
}

void close_socket(socket_handle s) { closesocket(s); }

int set_receive_timeout(socket_handle s, int timeout_ms)
{
    // Milliseconds here; 0 would mean "wait for ever".
    DWORD ms = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 1;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) ==
                   0
               ? 0
               : last_socket_error();
}

namespace {

// The sockets whose receives are to end at once, as at the end of the
// stream (interrupt_receiving): neither a shutdown nor a close from another
// thread is known to wake a wait in every Windows (Wine wakes for neither),
// so receives wait in slices and look here in between. Only the orderly
// stop interrupts, and the process ends after it, so the set only grows.
std::mutex& interrupted_lock()
{
    // Never destroyed: other threads may run during exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::set<socket_handle>& interrupted_sockets()
{
    static auto* sockets = new std::set<socket_handle>;
    return *sockets;
}

bool is_interrupted(socket_handle s)
{
    std::lock_guard<std::mutex> hold(interrupted_lock());
    return interrupted_sockets().count(s) != 0;
}

// How long a receive waits before it looks for an interruption again.
constexpr int receive_wait_slice_ms = 100;

// SO_RCVTIMEO bounds a blocking recv, but runs over by about half a second
// on some versions of Windows, which would stretch a caller's time limit.
// So polls wait for exactly the time the socket's limit names (or, with no
// limit, only look), and recv then takes what is there; the option itself
// stays as a backstop.
//
// The poll also tells a failed connection (POLLERR): after a wait has seen
// a reset, Wine's recv reports an orderly end instead, so the reset is
// taken from the poll.
receive_result receive_with(socket_handle s, void* buf, std::size_t len, int flags)
{
    DWORD limit_ms = 0;
    int size = sizeof limit_ms;
    if (getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&limit_ms), &size) != 0)
        return {receive_status::failed, 0, last_socket_error()};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    WSAPOLLFD watched{};
    watched.fd = s;
    watched.events = POLLRDNORM;
    for (;;) {
        if (is_interrupted(s))
            return {receive_status::closed, 0, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int wait_ms = limit_ms == 0 || left.count() <= 0 ? 0
                      : left.count() < receive_wait_slice_ms ? static_cast<int>(left.count())
                                                             : receive_wait_slice_ms;
        watched.revents = 0;
        int ready = WSAPoll(&watched, 1, wait_ms);
        if (ready == SOCKET_ERROR)
            return {receive_status::failed, 0, last_socket_error()};
        if (ready > 0 || limit_ms == 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return {receive_status::timed_out, 0, windows_code(WSAETIMEDOUT)};
    }
    const bool connection_failed = (watched.revents & POLLERR) != 0;
    int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
        int n = recv(s, static_cast<char*>(buf), want, flags);
        if (n > 0)
            return {receive_status::data, static_cast<std::size_t>(n), 0};
        if (n == 0 && connection_failed)
            return {receive_status::failed, 0, windows_code(WSAECONNRESET)};
        if (n == 0)
            return {receive_status::closed, 0, 0};
        int err = WSAGetLastError();
        // A time-out on a blocking socket; nothing yet on a non-blocking one.
        if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK)
            return {receive_status::timed_out, 0, windows_code(static_cast<DWORD>(err))};
        if (err != WSAEINTR)
            return {receive_status::failed, 0, windows_code(static_cast<DWORD>(err))};
    }
}

}  // namespace

receive_result receive_some(socket_handle s, void* buf, std::size_t len)
{
    return receive_with(s, buf, len, 0);
}

receive_result peek_some(socket_handle s, void* buf, std::size_t len)
{
    return receive_with(s, buf, len, MSG_PEEK);
}

void discard_received(socket_handle s, std::size_t limit)
{
    char dropped[4096];
    while (limit > 0) {
        WSAPOLLFD watched{};
        watched.fd = s;
        watched.events = POLLRDNORM;
        if (WSAPoll(&watched, 1, 0) <= 0 || (watched.revents & POLLRDNORM) == 0)
            return;
        int n = recv(
            s, dropped,
            limit < sizeof dropped ? static_cast<int>(limit) : static_cast<int>(sizeof dropped), 0);
        if (n <= 0)
            return;
        limit -= static_cast<std::size_t>(n);
    }
}

int reset_on_close(socket_handle s)
{
    linger abort_at_close{1, 0};
    return setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_at_close),
                      sizeof abort_at_close) == 0
               ? 0
               : last_socket_error();
}

void interrupt_receiving(socket_handle s)
{
    {
        std::lock_guard<std::mutex> hold(interrupted_lock());
        interrupted_sockets().insert(s);
    }
    // Where the system wakes a waiting receive for it, sooner than the
    // next look at the set.
    shutdown(s, SD_RECEIVE);
}


socket_handle start_connect_ipv4(const ipv4_endpoint& to, int* error)
{
    // Non-blocking from the start: the caller bounds the wait for the
    // connection, and every later send returns at once, so that it can
    // show progress and notice a peer that stopped taking data.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *error = last_socket_error();
        return invalid_socket;
    }
    u_long on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to.address);
    addr.sin_port = htons(to.port);
    int err = 0;
    if (ioctlsocket(s, FIONBIO, &on) != 0)
        err = last_socket_error();
    else if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
             WSAGetLastError() != WSAEWOULDBLOCK)
        err = last_socket_error();
    if (err != 0) {
        closesocket(s);
        *error = err;
        return invalid_socket;
    }
    return s;
}

int wait_connected(socket_handle s, int timeout_ms, bool* connected)
{
    *connected = false;
    int err = 0;
    int waited = wait_for(s, true, timeout_ms, &err);
    if (waited < 0)
        return err;
    if (waited == 0)
        return 0;
    int so_error = 0;
    int len = sizeof so_error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
        return last_socket_error();
    *connected = so_error == 0;
    return so_error == 0 ? 0 : windows_code(static_cast<DWORD>(so_error));
}

int connect_timed_out_error() { return windows_code(WSAETIMEDOUT); }

namespace {

// Waits for room in the send buffer, or for bytes from the peer, which
// are told first. Returns sent (of 0 bytes) when there is room or an error
// that the next send reports, answered, timed_out, or failed with the
// error of the wait itself. A connected socket's failure shows in WSAPoll
// as it does in select's exception set.
send_result wait_to_send(socket_handle s, int timeout_ms)
{
    WSAPOLLFD watched{};
    watched.fd = s;
    watched.events = POLLWRNORM | POLLRDNORM;
    int ready = WSAPoll(&watched, 1, timeout_ms);
    if (ready > 0 && (watched.revents & POLLRDNORM) != 0) {
        char byte;
        int n = recv(s, &byte, 1, MSG_PEEK);
        if (n > 0)
            return {send_status::answered, 0, 0};
        // The end of the peer's stream stays readable: from then on only
        // room in the buffer ends the wait.
        if (n == 0 && (watched.revents & (POLLWRNORM | POLLERR | POLLHUP)) == 0) {
            watched.events = POLLWRNORM;
            watched.revents = 0;
            ready = WSAPoll(&watched, 1, timeout_ms);
        }
    }
    if (ready == SOCKET_ERROR)
        return {send_status::failed, 0, last_socket_error()};
    return {ready == 0 ? send_status::timed_out : send_status::sent, 0, 0};
}

send_result sent_or_failed(int n)
{
    if (n != SOCKET_ERROR)
        return {send_status::sent, static_cast<std::size_t>(n), 0};
    if (WSAGetLastError() == WSAEWOULDBLOCK)
        return {send_status::timed_out, 0, 0};
    return {send_status::failed, 0, last_socket_error()};
}

int clamp_to_int(std::size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

}  // namespace

send_result send_some(socket_handle s, const void* data, std::size_t len, int timeout_ms)
{
    send_result waited = wait_to_send(s, timeout_ms);
    if (waited.status != send_status::sent)
        return waited;
    return sent_or_failed(send(s, static_cast<const char*>(data), clamp_to_int(len), 0));
}

send_result send_file_some(socket_handle s, int file, std::uint64_t offset, std::size_t len,
                           int timeout_ms)
{
    send_result waited = wait_to_send(s, timeout_ms);
    if (waited.status != send_status::sent)
        return waited;
    // What the socket does not take is read again from offset next time.
    char buf[65536];
    if (_lseeki64(file, static_cast<__int64>(offset), SEEK_SET) < 0)
        return {send_status::failed, 0, errno};
    int got = _read(file, buf, len < sizeof buf ? static_cast<unsigned>(len) : sizeof buf);
    if (got < 0)
        return {send_status::failed, 0, errno};
    if (got == 0)
        return {send_status::file_ended, 0, 0};
    return sent_or_failed(send(s, buf, got, 0));
}

int unacknowledged_bytes(socket_handle, std::uint64_t*) { return windows_code(WSAEOPNOTSUPP); }

bool is_connection_reset(int code)
{
    return code == windows_code(WSAECONNRESET) || code == windows_code(WSAECONNABORTED) ||
           code == windows_code(WSAESHUTDOWN);
}

bool is_unreachable(int code)
{
    return code == windows_code(WSAETIMEDOUT) || code == windows_code(WSAEHOSTUNREACH) ||
           code == windows_code(WSAENETUNREACH);
}

int shut_down_sending(socket_handle s)
{
    return shutdown(s, SD_SEND) == 0 ? 0 : last_socket_error();
}

int wait_readable(socket_handle s, int timeout_ms, bool* ready)
{
    int err = 0;
    int waited = wait_for(s, false, timeout_ms, &err);
    if (waited < 0)
        return err;
    *ready = waited > 0;
    return 0;
}

