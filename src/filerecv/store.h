// The receiver's working directory and its rules: content goes into a
// hidden staging file that no received name can take, which becomes the
// file under its name only once it is complete and flushed; what an
// incomplete transfer brought is kept apart (storable_names.h says where,
// and which names can be stored; leftovers.h clears what a receiver that
// is gone left behind). Written once, for every system, over the platform
// layer's files.
//
// The close tells the sender the outcome (filerecv(1), FILES). So the
// transfer's last byte (the last content byte, or the header's last for
// an empty file) stays unread in the socket until the file is in place: a
// receiver that dies before then leaves it unread, and the system resets
// the connection instead of closing it in order.
#pragma once

#include "filerecv/settings.h"
#include "platform/files.h"
#include "platform/kernel_copy.h"
#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The buffer that content is copied through where it is not moved inside
// the system.
constexpr std::size_t receive_buffer_size = 131072;

// A file being received, under its staging name. Until it is committed
// or kept, or when that fails, the destructor closes and removes it, so
// no staging file outlives its transfer.
struct staged_file {
    owned_file file;
    std::string name;  // the staging name; empty once the file is moved
    // The connection whose content it holds, under which the stop finds
    // the file while it has its staging name (note_staging_file).
    socket_handle connection = invalid_socket;
    bool header_byte_taken = false;  // see receive_next_content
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
// with permission bits 0666 less the umask, whose content arrives from
// connection by path, and counts it as that connection's staging file for
// as long as it has its staging name, so that a stop removes it when the
// worker does not end in time. A working directory that was removed and
// made again at its path is gone back to. Returns an error code.
int create_staged_file(staged_file* file, content_path path, socket_handle connection);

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

// The next content bytes of a transfer of size bytes (more than 0), of
// which *received are in the file, from the file's connection: one receive
// of at most the bytes before the last, or once those are in, the last
// byte, peeked at and written, which stays in the socket for
// take_held_byte. The header's last byte, which its reader left there, is
// taken at the first call, as the content's last takes its place. Adds
// what it wrote to *received.
move_result receive_next_content(staged_file* file, std::uint64_t size, std::uint64_t* received);

// Takes the transfer's held byte from s, once the file is in place under
// its name and that is told: only then may the close be in order. It has
// arrived already.
void take_held_byte(socket_handle s);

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

// Remembers the working directory by its path, so that a receiver whose
// directory was removed can serve the one of the same path once it exists
// again. Returns an error code.
int remember_working_directory();
