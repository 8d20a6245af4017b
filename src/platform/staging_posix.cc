// POSIX side of the platform layer: staging files and the names the
// working directory takes.
#include "platform/staging_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

// Linux can move content from socket to file with splice(2); other
// systems copy it through the receive buffer.
#if defined(__linux__)
#define FILERECV_SPLICE 1
#else
#define FILERECV_SPLICE 0
#endif

// ':' is always cleaned out of received names, so no transfer can be
// stored under a staging name and overwrite another's work in progress.
std::string next_staging_name()
{
    static std::atomic<unsigned long> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, ".filerecv:%ld:%lu", static_cast<long>(getpid()), counter.fetch_add(1));
    return name;
}

int create_new_file(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

staged_file::~staged_file()
{
    if (pipe_read >= 0)
        close(pipe_read);
    if (pipe_write >= 0)
        close(pipe_write);
    if (fd >= 0)
        close(fd);
    if (!path.empty())
        unlink(path.c_str());
}

#if FILERECV_SPLICE

namespace {

// A pipe of 16 pages (the default) holds 64 KiB, so each splice pair would
// move no more than that; 1 MiB (the most an unprivileged process may ask
// for) takes what a fast sender has queued in one pair, and took about
// 40% less CPU time per GiB than 64 KiB in bench/throughput. Where the system refuses (the
// user's pipe quota is spent), a smaller pipe works as well, only with
// more calls. Its pages are taken only while content passes through.
constexpr int splice_pipe_size = 1 << 20;

// The most one splice is asked to move; the pipe's free space bounds it.
constexpr std::size_t largest_splice = std::size_t{1} << 30;

// Makes the pipe on first use. False when none can be had, in which case
// the transfer copies through the buffer instead.
bool open_splice_pipe(staged_file* file)
{
    if (file->pipe_read >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        file->copy_only = true;
        return false;
    }
    fcntl(fds[1], F_SETPIPE_SZ, splice_pipe_size);
    file->pipe_read = fds[0];
    file->pipe_write = fds[1];
    return true;
}

// Writes the n bytes waiting in the pipe to the file. A file that refuses
// splice (opened for appending, or a file system without it) gets them
// through the buffer, and so does the rest of the transfer.
int drain_splice_pipe(staged_file* file, std::size_t n, char* buffer, std::size_t buffer_size)
{
    while (n > 0 && !file->copy_only) {
        ssize_t w = splice(file->pipe_read, nullptr, file->fd, nullptr, n, 0);
        if (w > 0)
            n -= static_cast<std::size_t>(w);
        else if (w == 0)
            return ENOSPC;
        else if (errno == EINVAL)
            file->copy_only = true;
        else if (errno != EINTR)
            return errno;
    }
    while (n > 0) {
        ssize_t r = read(file->pipe_read, buffer, std::min(n, buffer_size));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r < 0 ? errno : EIO;
        if (int err = write_staged_file(file, buffer, static_cast<std::size_t>(r)))
            return err;
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}

move_result receive_by_splice(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size)
{
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, largest_splice));
    ssize_t n;
    do {
        // The pipe is empty here, so this waits only for the socket, and
        // SO_RCVTIMEO bounds that wait as it bounds recv.
        n = splice(s, nullptr, file->pipe_write, nullptr, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return {move_status::closed, 0, 0};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return {move_status::timed_out, 0, 0};
    if (n < 0 && errno == EINVAL) {
        file->copy_only = true;
        return receive_through_buffer(s, file, len, buffer, buffer_size);
    }
    if (n < 0)
        return {move_status::receive_failed, 0, errno};
    if (int err = drain_splice_pipe(file, static_cast<std::size_t>(n), buffer, buffer_size))
        return {move_status::write_failed, 0, err};
    return {move_status::moved, static_cast<std::size_t>(n), 0};
}

}  // namespace

move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size)
{
    if (file->copy_only || !open_splice_pipe(file))
        return receive_through_buffer(s, file, len, buffer, buffer_size);
    return receive_by_splice(s, file, len, buffer, buffer_size);
}

#else

move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size)
{
    return receive_through_buffer(s, file, len, buffer, buffer_size);
}

#endif

int commit_staged_file(staged_file* file, const std::string& name)
{
    int fd = file->fd;
    file->fd = -1;
    // close reports delayed write errors (NFS, quota); a file whose close
    // failed is not known to hold what was written.
    if (close(fd) != 0)
        return errno;
    if (rename(file->path.c_str(), name.c_str()) != 0)
        return errno;
    file->path.clear();
    return 0;
}

std::size_t longest_file_name()
{
    long n = pathconf(".", _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : 255;
}

int reserved_name_reason(const std::string&) { return 0; }

bool is_directory(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
