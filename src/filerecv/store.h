// The receiver's working directory and its rules: content goes into a
// hidden staging file that no received name can take, which becomes the
// file under its name only once it is complete and flushed; what an
// incomplete transfer brought is kept apart; what a receiver that is gone
// left behind is cleared at the start; and only names that can be plain
// files are stored. Written once, for every system, over the platform
// layer's files.
#pragma once

#include "filerecv/settings.h"
#include "platform/files.h"
#include "platform/kernel_copy.h"
#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The buffer that content is copied through where it is not moved inside
// the system.
constexpr std::size_t receive_buffer_size = 131072;

// Where the content of incomplete transfers is kept, a directory inside
// the working directory: no transfer can name a path inside it, so what
// is kept there can neither replace a received file nor be replaced by one.
constexpr char incomplete_directory[] = ".filerecv-partial";

// A file being received, under its staging name. Until it is committed
// or kept, or when that fails, the destructor closes and removes it, so
// no staging file outlives its transfer.
struct staged_file {
    owned_file file;
    std::string name;  // the staging name; empty once the file is moved
    // Content moves inside the system where it can (kernel_copy), and
    // through the receive buffer otherwise and from the first refusal on:
    // the buffer is taken only then, so that a transfer that never copies
    // (or waits for its content) costs none of it.
    owned_kernel_copy copy;
    bool copy_only = false;
    std::unique_ptr<char[]> buffer;
    // How far the file is written, and up to where the system has been
    // asked to write it out, so that the flush at the end does not wait
    // for the whole file.
    std::uint64_t size = 0;
    std::uint64_t written_out_to = 0;

    staged_file() = default;
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    ~staged_file();
};

// Creates a new empty staging file in the working directory, exclusively,
// with permission bits 0666 less the umask, whose content arrives by path.
// A working directory that was removed and made again at its path is
// gone back to. Returns an error code.
int create_staged_file(staged_file* file, content_path path);

// Writes all len bytes to the end of the file, or returns the error that
// stopped it.
int write_staged_file(staged_file* file, const void* data, std::size_t len);

// Takes the receive buffer where the content path is the portable one, so
// that a lack of memory is told before any content is read; the fastest
// path takes it only when the system refuses to move content itself.
// ENOMEM when it cannot be had. Returns an error code.
int prepare_staged_file(staged_file* file);

// One receive from s of at most len bytes, all of which are then written to
// the end of file; nothing read is left unwritten. On the fastest path the
// bytes go from socket to file inside the system where it can; otherwise,
// and from the first refusal on, they pass through the receive buffer, up
// to receive_buffer_size at a time (taken then; write_failed with ENOMEM
// when it cannot be). Never refused.
// Performance-critical: please benchmark any change (bench/throughput).
move_result receive_into_staged_file(socket_handle s, staged_file* file, std::uint64_t len);

// Flushes the file's content to stable storage and renames it onto name,
// replacing any file, link or other entry of that name without following
// it, then flushes the directory, so that the name survives a power loss.
// An entry of that name stays as it was on every failure before the
// rename: a failed flush removes the staging file; a failed rename leaves
// it staged (name still set), for keep_incomplete_file. Returns an error
// code.
int commit_staged_file(staged_file* file, const std::string& name);

// Moves the file to name inside incomplete_directory (made when missing),
// replacing what an earlier incomplete transfer of that name left.
// ENOTDIR when something that is not a directory is in the way. On any
// failure the staging file is removed. Returns an error code.
int keep_incomplete_file(staged_file* file, const std::string& name);

// Removes what an incomplete transfer of name left in
// incomplete_directory, once name has arrived whole.
void drop_incomplete_file(const std::string& name);

// Returns 0 when name can be stored as a plain file in the working
// directory, or the error code that says why not: empty, "." or "..",
// longer than the file system allows, a name the system reserves (on
// Windows: device names, a trailing dot or space, control bytes), bytes
// the system cannot spell as theirs alone (Windows: not UTF-8, and not one
// to one in the ANSI code page), an existing directory, a name that can be
// taken for a staging file's, another spelling of another file (Windows:
// an 8.3 short name), or a file the system would not let a rename replace.
int unstorable_reason(const std::string& name);

// A staging file that a receiver which no longer runs left behind
// (killed, or the machine lost power), and whether it was removed.
struct leftover_file {
    std::string name;
    std::uint64_t size;
    int error;  // 0 when it was removed
};

struct leftover_sweep {
    std::vector<leftover_file> files;
    // ENOLCK or the like where the working directory's files cannot be
    // locked: then no receiver can tell its files from those of a receiver
    // that is gone, and none is removed.
    int lock_error = 0;
};

// Removes the staging files in the working directory that no receiver
// holds: regular files named exactly as staging files are (the prefix and
// 16 hexadecimal digits) whose lock this receiver takes itself, without
// waiting; every other name stays, whatever it begins with. Those of receivers that run, in any
// process namespace or on any host sharing the directory, are held and
// stay; no decision is made from a process number.
leftover_sweep remove_leftover_staging_files();

// What incomplete_directory holds: its regular files (one for each name
// whose transfer ended early) and their sizes. None, with no error, when
// the directory is absent or something else is at its name.
struct kept_incomplete_data {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    int error = 0;  // the directory cannot be read
};
kept_incomplete_data count_incomplete_data();

// Remembers the working directory by its path, so that a receiver whose
// directory was removed can serve the one of the same path once it exists
// again. Returns an error code.
int remember_working_directory();
