// TCP over IPv4: listening sockets and the connections they accept, and
// connections made to a listener.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using socket_handle = std::uintptr_t;  // SOCKET
#else
using socket_handle = int;
#endif

constexpr socket_handle invalid_socket = static_cast<socket_handle>(-1);

// Starts the socket library where the platform needs it (Windows Sockets
// 2.2); does nothing elsewhere. Returns an error code.
int start_socket_library();

// Returns a socket listening on all local IPv4 addresses at port, or
// invalid_socket with *error set.
socket_handle listen_ipv4(std::uint16_t port, int backlog, int* error);

// The local port that s is bound to: the one the system picked when s was
// bound to port 0. Returns an error code.
int bound_port(socket_handle s, std::uint16_t* port);

// Returns the next accepted connection, with the IPv4 address it comes
// from in *peer (host byte order), or invalid_socket with *error set.
socket_handle accept_connection(socket_handle listener, std::uint32_t* peer, int* error);

void close_socket(socket_handle s);

// Owns one socket and closes it when it goes out of scope.
struct owned_socket {
    socket_handle handle = invalid_socket;

    owned_socket() = default;
    explicit owned_socket(socket_handle s) : handle(s) {}
    owned_socket(owned_socket&& other) noexcept : handle(other.handle)
    {
        other.handle = invalid_socket;
    }
    owned_socket& operator=(owned_socket&& other) noexcept
    {
        if (this != &other) {
            if (handle != invalid_socket)
                close_socket(handle);
            handle = other.handle;
            other.handle = invalid_socket;
        }
        return *this;
    }
    owned_socket(const owned_socket&) = delete;
    owned_socket& operator=(const owned_socket&) = delete;
    ~owned_socket()
    {
        if (handle != invalid_socket)
            close_socket(handle);
    }
};

// Bounds every later receive on s: one that waits longer than timeout_ms
// for its first byte ends as timed_out. Returns an error code.
int set_receive_timeout(socket_handle s, int timeout_ms);

enum class receive_status { data, closed, timed_out, failed };

struct receive_result {
    receive_status status;
    std::size_t count;  // bytes received, with data
    int error;          // with failed
};

// One receive of at most len bytes, retried when a signal interrupts it.
receive_result receive_some(socket_handle s, void* buf, std::size_t len);

// The same, but the bytes stay in the socket, for the next receive.
receive_result peek_some(socket_handle s, void* buf, std::size_t len);

// Reads and drops what has arrived on s already, up to limit bytes,
// without waiting for more.
void discard_received(socket_handle s, std::size_t limit);

// Makes the close of s abort the connection: the peer sees a reset, not an
// orderly end, whatever was or was not read. Returns an error code.
int reset_on_close(socket_handle s);

// Makes a receive blocked on s, now or later, end at once as at the end of
// the stream, so that the thread that waits there can go on.
void interrupt_receiving(socket_handle s);

struct ipv4_endpoint {
    std::uint32_t address;  // host byte order
    std::uint16_t port;
};

// Begins a connection to the endpoint, without waiting for it: returns a
// socket on which sends never block (see send_some), whose connection
// wait_connected then waits for, or invalid_socket with *error set.
socket_handle start_connect_ipv4(const ipv4_endpoint& to, int* error);

// Waits at most timeout_ms for the connection begun on s. Returns 0 with
// *connected telling whether it is made (false: the wait ran out, and a
// later wait may still see it made), or the error it failed with.
int wait_connected(socket_handle s, int timeout_ms, bool* connected);

// The error code of a connection that nothing answered in time, for the
// caller whose own limit on the waits ran out; is_unreachable holds for it.
int connect_timed_out_error();

// answered: bytes from the peer wait to be received; nothing was sent.
enum class send_status { sent, timed_out, file_ended, answered, failed };

struct send_result {
    send_status status;
    std::size_t count;  // bytes sent, with sent
    int error;          // with failed; a peer's reset or close shows here
};

// Waits at most timeout_ms for room in the socket's send buffer, then sends
// as much of data as fits there; bytes from the peer, there before or
// arriving during the wait, end it at once as answered.
send_result send_some(socket_handle s, const void* data, std::size_t len, int timeout_ms);

// The same for up to len bytes of file from offset, straight from the file
// (sendfile) where the platform can, by a read and a send otherwise.
// file_ended when offset is at or past the end of the file.
send_result send_file_some(socket_handle s, int file, std::uint64_t offset, std::size_t len,
                           int timeout_ms);

// The number of bytes written to s that the peer has not acknowledged yet;
// after shut_down_sending, an unacknowledged end of stream counts as one
// more. Returns an error code where the platform cannot tell.
int unacknowledged_bytes(socket_handle s, std::uint64_t* count);

// True when a send or receive failed with code because the peer closed or
// reset the connection.
bool is_connection_reset(int code);

// True when a connection failed with code because nothing answered in
// time, or the network said the host cannot be reached: unlike a refused
// connection, one that takes the whole wait, or says the same of the
// next one.
bool is_unreachable(int code);

// Half-close: the peer reads end of stream, and s can still receive.
// Returns an error code.
int shut_down_sending(socket_handle s);

// Waits at most timeout_ms until s has something to receive: data, end of
// stream or an error. *ready tells which happened. Returns an error code.
int wait_readable(socket_handle s, int timeout_ms, bool* ready);
