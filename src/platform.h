// The one place that knows which operating system we run on: sockets,
// threads, file staging and error texts. Everything else calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
using socket_handle = std::uintptr_t;  // SOCKET
#else
using socket_handle = int;
#endif

constexpr socket_handle invalid_socket = static_cast<socket_handle>(-1);

// Error codes are the platform's own: errno values everywhere, and on
// Windows also the codes of Windows Sockets and of the system. 0 means
// success. error_text turns one into the system's message.
std::string error_text(int code);

// Makes every line written to standard output reach its destination, a
// pipe or a file included, as soon as it is written.
void set_console_buffering();

// Starts the socket library where the platform needs it (Windows Sockets
// 1.1); does nothing elsewhere. Returns an error code.
int start_socket_library();

// Returns a socket listening on all local IPv4 addresses at port, or
// invalid_socket with *error set.
socket_handle listen_ipv4(std::uint16_t port, int backlog, int* error);

// Returns the next accepted connection, or invalid_socket with *error set.
socket_handle accept_connection(socket_handle listener, int* error);

void close_socket(socket_handle s);

// Owns one socket and closes it when it goes out of scope.
struct owned_socket {
    socket_handle handle = invalid_socket;

    owned_socket() = default;
    explicit owned_socket(socket_handle s) : handle(s) {}
    owned_socket(owned_socket&& other) noexcept : handle(other.handle) { other.handle = invalid_socket; }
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

// Starts body(s) on a new detached thread. Returns an error code; on
// failure the caller still owns s.
int start_detached_thread(void (*body)(socket_handle), socket_handle s);

void sleep_seconds(unsigned seconds);

// A file being received: created under a hidden name that no received name
// can take, and moved onto its real name only when it is complete. Until
// then, or when that fails, the destructor closes and removes it, so no
// temporary file outlives its transfer.
struct staged_file {
    int fd = -1;
    std::string path;

    staged_file() = default;
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    ~staged_file();
};

// Creates a new empty staging file in the working directory, exclusively,
// with permission bits 0666 less the umask. Returns an error code.
int create_staged_file(staged_file* file);

// Writes all len bytes, or returns the error that stopped it.
int write_staged_file(staged_file* file, const void* data, std::size_t len);

// Closes the file and renames it onto name, replacing any file, link or
// other entry of that name without following it. On any failure the
// staging file is removed. Returns an error code.
int commit_staged_file(staged_file* file, const std::string& name);

// The longest file name, in bytes, that the working directory accepts.
std::size_t longest_file_name();

// Returns 0 when the platform lets name be an ordinary file, or the error
// code that says why not. POSIX has no such names; Windows keeps device
// names (CON, NUL, COM1, ...) and names it would store otherwise than
// given (a trailing dot or space, control bytes), and the staging names.
int reserved_name_reason(const std::string& name);

// True when name is a directory, which no file can replace. On POSIX a
// link to a directory is not one (the rename replaces the link); on
// Windows directory links and junctions are.
bool is_directory(const std::string& name);
