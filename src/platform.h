// The one place that knows which operating system we run on: sockets,
// threads, file staging, the files a sender reads, and error texts.
// Everything else calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    // Where the platform can move content into the file without copying it
    // through user space, the pipe it passes through (Linux); made on the
    // first receive_into_file, closed with the file. Unused elsewhere.
    int pipe_read = -1;
    int pipe_write = -1;
    bool copy_only = false;  // splice was refused: copy through the buffer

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

enum class move_status { moved, closed, timed_out, receive_failed, write_failed };

struct move_result {
    move_status status;
    std::size_t count;  // bytes added to the file, with moved
    int error;          // with receive_failed and write_failed
};

// One receive from s of at most len bytes, all of which are then written to
// the end of file; nothing read is left unwritten. Where the platform can,
// the bytes go from socket to file inside the kernel (Linux: splice through
// a pipe, up to the pipe's capacity at a time); otherwise, and wherever that
// is refused, they pass through buffer, up to buffer_size at a time.
// Performance-critical: please benchmark any change (bench/throughput).
move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size);

// The per-platform pieces of create_staged_file: the next staging name to
// try (one no received name can take), and an exclusive create of a new
// file for writing, returning its descriptor or -1 with errno set.
std::string next_staging_name();
int create_new_file(const std::string& path);

// receive_into_file as every platform can do it: one receive_some into
// buffer, then write_staged_file.
move_result receive_through_buffer(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                                   std::size_t buffer_size);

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

// --- What the sender needs -------------------------------------------------

// Keeps a write to a connection that the peer has closed from killing the
// process (SIGPIPE); the write fails with an error code instead.
void ignore_broken_pipe();

struct ipv4_endpoint {
    std::uint32_t address;  // host byte order
    std::uint16_t port;
};

// Looks host up, a name or a dotted IPv4 address, as IPv4 endpoints at
// port. Returns 0, or a lookup error code that lookup_error_text describes.
int resolve_ipv4(const std::string& host, std::uint16_t port, std::vector<ipv4_endpoint>* found);
std::string lookup_error_text(int code);

// Connects to the endpoint, waiting at most timeout_ms. Returns a connected
// socket on which sends never block (see send_some), or invalid_socket with
// *error set.
socket_handle connect_ipv4(const ipv4_endpoint& to, int timeout_ms, int* error);

enum class send_status { sent, timed_out, file_ended, failed };

struct send_result {
    send_status status;
    std::size_t count;  // bytes sent, with sent
    int error;          // with failed; a peer's reset or close shows here
};

// Waits at most timeout_ms for room in the socket's send buffer, then sends
// as much of data as fits there.
send_result send_some(socket_handle s, const void* data, std::size_t len, int timeout_ms);

// The same for up to len bytes of file from offset, straight from the file
// (sendfile) where the platform can, by a read and a send otherwise.
// file_ended when offset is at or past the end of the file.
send_result send_file_some(socket_handle s, int file, std::uint64_t offset, std::size_t len, int timeout_ms);

// The number of bytes written to s that the peer has not acknowledged yet;
// after shut_down_sending, an unacknowledged end of stream counts as one
// more. Returns an error code where the platform cannot tell.
int unacknowledged_bytes(socket_handle s, std::uint64_t* count);

// True when a send or receive failed with code because the peer closed or
// reset the connection.
bool is_connection_reset(int code);

// Half-close: the peer reads end of stream, and s can still receive.
// Returns an error code.
int shut_down_sending(socket_handle s);

// Waits at most timeout_ms until s has something to receive: data, end of
// stream or an error. *ready tells which happened. Returns an error code.
int wait_readable(socket_handle s, int timeout_ms, bool* ready);

// Files are plain descriptors (on Windows those of the C runtime).
constexpr int standard_input = 0;
constexpr int standard_error = 2;

struct file_facts {
    bool regular;
    bool directory;
    std::uint64_t size;
    std::uint64_t position;  // where reading goes on, for an open regular file
};

// Opens path for reading. Returns an error code.
int open_for_reading(const std::string& path, int* file);
int describe_file(int file, file_facts* facts);
void close_file(int file);

// Creates a temporary file that has no name from the start, so it is gone
// once closed, however the process ends. Returns an error code.
int create_spool_file(int* file);

// One read of at most len bytes; *got is 0 at the end of the file. Returns
// an error code.
int read_file_some(int file, void* buf, std::size_t len, std::size_t* got);

// Writes all len bytes, or returns the error that stopped it.
int write_file_all(int file, const void* data, std::size_t len);

bool is_terminal(int file);

// Owns one open file and closes it when it goes out of scope.
struct owned_file {
    int fd = -1;

    owned_file() = default;
    explicit owned_file(int f) : fd(f) {}
    owned_file(owned_file&& other) noexcept : fd(other.fd) { other.fd = -1; }
    owned_file& operator=(owned_file&& other) noexcept
    {
        if (this != &other) {
            if (fd >= 0)
                close_file(fd);
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    owned_file(const owned_file&) = delete;
    owned_file& operator=(const owned_file&) = delete;
    ~owned_file()
    {
        if (fd >= 0)
            close_file(fd);
    }
};
