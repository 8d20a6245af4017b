// How the receiver stores a file: content goes into a hidden staging file
// that is moved onto its name only when it is complete; and which names
// the working directory can take.
#pragma once

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    // How far the file is written, and from where the system has not yet
    // been asked to write it out, so that the flush at the end does not
    // wait for the whole file (Linux).
    std::uint64_t size = 0;
    std::uint64_t unsynced_from = 0;

    staged_file() = default;
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    ~staged_file();
};

// Creates a new empty staging file in the working directory, exclusively,
// with permission bits 0666 less the umask, whose content arrives by path.
// Returns an error code.
int create_staged_file(staged_file* file, content_path path);

// Writes all len bytes to the end of the file, or returns the error that
// stopped it.
int write_staged_file(staged_file* file, const void* data, std::size_t len);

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

// Flushes the file's content to stable storage, closes it and renames it
// onto name, replacing any file, link or other entry of that name without
// following it, then flushes the directory, so that the name survives a
// power loss. On a failure before the rename the staging file is removed
// and an entry of that name stays as it was. Returns an error code.
int commit_staged_file(staged_file* file, const std::string& name);

// Where the content of incomplete transfers is kept, a directory inside
// the working directory: no transfer can name a path inside it, so what
// is kept there can neither replace a received file nor be replaced by one.
constexpr char incomplete_directory[] = ".filerecv-partial";

// Closes the file and moves it to name inside incomplete_directory (made
// when missing), replacing what an earlier incomplete transfer of that name
// left. ENOTDIR when something that is not a directory is in the way. On
// any failure the staging file is removed. Returns an error code.
int keep_incomplete_file(staged_file* file, const std::string& name);

// Removes what an incomplete transfer of name left in
// incomplete_directory, once name has arrived whole.
void drop_incomplete_file(const std::string& name);

struct leftover_file {
    std::string name;
    std::uint64_t size;
};

// The staging files in the working directory that a receiver which no
// longer runs left behind (killed, or the machine lost power): regular
// files of the staging pattern whose process is gone. Those of a running
// receiver are not among them.
std::vector<leftover_file> find_leftover_staging_files();

// Removes a file of the working directory. Returns an error code.
int remove_file(const std::string& name);

// Remembers the working directory by its path, so that a receiver whose
// directory was removed can serve the one of the same path once it exists
// again. Returns an error code.
int remember_working_directory();

// Goes back to the directory remember_working_directory saw, by its path.
// Returns an error code.
int return_to_working_directory();

// The longest file name, in bytes, that the working directory accepts.
std::size_t longest_file_name();

// Returns 0 when the platform lets name be an ordinary file, or the error
// code that says why not. POSIX has no such names; Windows keeps device
// names (CON, NUL, COM1, ...) and names it would store otherwise than
// given (a trailing dot or space, control bytes), and the staging names,
// also as short (8.3) names; and it refuses a read-only file at the name.
int reserved_name_reason(const std::string& name);

// True when name is a directory, which no file can replace. On POSIX a
// link to a directory is not one (the rename replaces the link); on
// Windows directory links and junctions are.
bool is_directory(const std::string& name);
