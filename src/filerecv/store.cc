// The staging files: made, filled, committed under their names or kept
// as incomplete data.
#include "filerecv/store.h"

#include "filerecv/staging_names.h"
#include "filerecv/storable_names.h"
#include "filerecv/transfers.h"
#include "platform/directory.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>

namespace {

std::mutex working_directory_lock;
std::string working_directory;

// Goes back to the directory remember_working_directory saw, by its path.
// Returns an error code.
int return_to_working_directory()
{
    std::lock_guard<std::mutex> hold(working_directory_lock);
    if (working_directory.empty())
        return ENOENT;
    return change_directory(working_directory);
}

// Every this many bytes the system is asked to start writing the file
// out, so that the flush before the rename waits only for the last few.
constexpr std::uint64_t write_out_every = std::uint64_t{8} << 20;

// What a receive that brought no data means for the content.
move_status move_status_of(const receive_result& r)
{
    switch (r.status) {
    case receive_status::data:
        return move_status::moved;
    case receive_status::closed:
        return move_status::closed;
    case receive_status::timed_out:
        return move_status::timed_out;
    case receive_status::failed:
        break;
    }
    return move_status::receive_failed;
}

// The receive buffer, taken on first use. Returns an error code.
int take_buffer(staged_file* file)
{
    if (!file->buffer)
        file->buffer.reset(new (std::nothrow) char[receive_buffer_size]);
    return file->buffer ? 0 : ENOMEM;
}

move_result receive_through_buffer(socket_handle s, staged_file* file, std::uint64_t len)
{
    if (int err = take_buffer(file))
        return {move_status::write_failed, 0, err};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, receive_buffer_size));
    receive_result r = receive_some(s, file->buffer.get(), want);
    if (r.status != receive_status::data)
        return {move_status_of(r), 0, r.status == receive_status::failed ? r.error : 0};
    if (int err = write_staged_file(file, file->buffer.get(), r.count))
        return {move_status::write_failed, 0, err};
    return {move_status::moved, r.count, 0};
}

// Inside the system where it can, through the buffer where it cannot.
move_result receive_by_fastest_path(socket_handle s, staged_file* file, std::uint64_t len)
{
    if (!file->copy_only && !file->copy) {
        file->copy.reset(open_kernel_copy());
        file->copy_only = !file->copy;
    }
    if (!file->copy_only) {
        move_result r = receive_into_file(s, file->file.fd, file->copy.get(), len);
        if (r.status != move_status::refused)
            return r;
        file->copy_only = true;
        file->copy.reset();
    }
    return receive_through_buffer(s, file, len);
}

// The stop no longer looks for the file under its staging name: it is
// moved, or removed next.
void forget_staging_name(staged_file* file)
{
    if (file->connection != invalid_socket && !file->name.empty())
        note_staging_file(file->connection, "", -1);
}

// Closes and removes a file that still has its staging name.
void drop_staged_file(staged_file* file)
{
    forget_staging_name(file);
    file->copy.reset();
    if (file->file.fd >= 0 && !file->name.empty())
        remove_new_file(file->file.release(), file->name);
    file->name.clear();
}

// Closes the file once it is where it belongs. Returns an error code.
int close_moved_file(staged_file* file)
{
    forget_staging_name(file);
    file->name.clear();
    file->copy.reset();
    return close_file(file->file.release());
}

}  // namespace

staged_file::~staged_file() { drop_staged_file(this); }

int remember_working_directory()
{
    std::string path;
    if (int err = current_directory(&path))
        return err;
    std::lock_guard<std::mutex> hold(working_directory_lock);
    working_directory = std::move(path);
    return 0;
}

namespace {

// Creates a new file under a new staging name and takes its lock. EAGAIN
// when another receiver's sweep took the file between its creation and
// the lock: the sweep removes it, and another name is tried. Returns an
// error code.
int create_locked_file(owned_file* file, std::string* name)
{
    if (int err = new_staging_name(name))
        return err;
    int fd = -1;
    if (int err = create_new_file(*name, &fd))
        return err;
    owned_file created(fd);
    // A file system without locks keeps its files unlocked; the sweep
    // then removes none, since it cannot lock them either.
    int err = lock_open_file(fd);
    if (err == EBUSY)
        return EAGAIN;
    if (err != 0 && err != ENOLCK)
        return err;
    // Locked, but perhaps only after a sweep removed the name and let go.
    if (!open_file_is_named(fd, *name))
        return EAGAIN;
    *file = std::move(created);
    return 0;
}

}  // namespace

int create_staged_file(staged_file* file, content_path path, socket_handle connection)
{
    file->copy_only = path == content_path::portable;
    bool returned = false;
    // A name that is taken, and a file that a sweep took, are each tried
    // again under a new name.
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        owned_file created;
        std::string name;
        int err = create_locked_file(&created, &name);
        if (err == 0) {
            file->file = std::move(created);
            file->name = std::move(name);
            file->connection = connection;
            note_staging_file(connection, file->name, file->file.fd);
            return 0;
        }
        // A working directory that was removed and made again is served
        // again.
        if (err == ENOENT && !returned && return_to_working_directory() == 0) {
            returned = true;
            continue;
        }
        if (err != EEXIST && err != EAGAIN)
            return err;
    }
    return EEXIST;
}

int prepare_staged_file(staged_file* file) { return file->copy_only ? take_buffer(file) : 0; }

int write_staged_file(staged_file* file, const void* data, std::size_t len)
{
    return write_file_all(file->file.fd, data, len);
}

move_result receive_into_staged_file(socket_handle s, staged_file* file, std::uint64_t len)
{
    move_result r = receive_by_fastest_path(s, file, len);
    if (r.status == move_status::moved) {
        file->size += r.count;
        if (file->size - file->written_out_to >= write_out_every) {
            start_writing_out(file->file.fd, file->written_out_to,
                              file->size - file->written_out_to);
            file->written_out_to = file->size;
        }
    }
    return r;
}

void take_held_byte(socket_handle s)
{
    char byte;
    receive_some(s, &byte, 1);
}

move_result receive_next_content(staged_file* file, std::uint64_t size, std::uint64_t* received)
{
    const socket_handle s = file->connection;
    if (!file->header_byte_taken) {
        take_held_byte(s);  // the content's last byte is held instead
        file->header_byte_taken = true;
    }
    if (*received + 1 < size) {
        move_result r = receive_into_staged_file(s, file, size - 1 - *received);
        if (r.status == move_status::moved)
            *received += r.count;
        return r;
    }
    char last_byte;
    receive_result last = peek_some(s, &last_byte, 1);
    if (last.status != receive_status::data)
        return {move_status_of(last), 0, last.error};
    if (int err = write_staged_file(file, &last_byte, 1))
        return {move_status::write_failed, 0, err};
    *received = size;
    return {move_status::moved, 1, 0};
}

int commit_staged_file(staged_file* file, const std::string& name)
{
    // The content is on the disk before the name points at it; content
    // that is not known to be there is not kept either.
    if (int err = flush_file(file->file.fd)) {
        drop_staged_file(file);
        return err;
    }
    // Checked just before the rename, since it can appear while the
    // content arrives.
    if (int err = alias_reason(name))
        return err;
    if (int err = rename_open_file(file->file.fd, file->name, name))
        return err;
    // close reports delayed write errors (NFS, quota); a file whose close
    // failed is not known to hold what was written.
    if (int err = close_moved_file(file))
        return err;
    return flush_working_directory();
}

int keep_incomplete_file(staged_file* file, const std::string& name)
{
    int err = make_directory(incomplete_directory);
    if (err == 0 || err == EEXIST)
        err = rename_open_file_into(file->file.fd, file->name, incomplete_directory, name);
    if (err != 0) {
        // Now, not when the transfer's frame ends: the line that says the
        // data was dropped is true once it is written.
        drop_staged_file(file);
        return err;
    }
    return close_moved_file(file);
}

void drop_incomplete_file(const std::string& name) { remove_file_in(incomplete_directory, name); }
