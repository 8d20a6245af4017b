// How the receiver stores a file: content goes into a hidden staging file
// that is moved onto its name only when it is complete; and which names
// the working directory can take.
#pragma once

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>

// How content reaches the file: the fastest way the platform has (Linux:
// splice, socket to file inside the kernel), or through the receive buffer
// with a plain receive and write, as every platform can.
enum class content_path { fastest, portable };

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
    bool copy_only = false;  // the portable path, asked for or forced by a refusal

    staged_file() = default;
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    ~staged_file();
};

// Creates a new empty staging file in the working directory, exclusively,
// with permission bits 0666 less the umask, whose content arrives by path.
// Returns an error code.
int create_staged_file(staged_file* file, content_path path);

enum class move_status { moved, closed, timed_out, receive_failed, write_failed };

struct move_result {
    move_status status;
    std::size_t count;  // bytes added to the file, with moved
    int error;          // with receive_failed and write_failed
};

// One receive from s of at most len bytes, all of which are then written to
// the end of file; nothing read is left unwritten. On the fastest path the
// bytes go from socket to file inside the kernel where the platform can
// (Linux: splice through a pipe, up to the pipe's capacity at a time);
// otherwise, and wherever that is refused, they pass through buffer, up to
// buffer_size at a time.
// Performance-critical: please benchmark any change (bench/throughput).
move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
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
