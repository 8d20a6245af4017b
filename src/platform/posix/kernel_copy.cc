// POSIX side of the platform layer: socket to file inside the kernel,
// where the system has splice (Linux).
#include "platform/kernel_copy.h"

#include "platform/features.h"
#include "platform/files.h"
#include "platform/posix/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

#if FILERECV_HAVE_SPLICE

struct kernel_copy {
    int read_end = -1;
    int write_end = -1;
    bool refused = false;  // the file or socket took no splice: never again
};

namespace {

// A pipe of 16 pages (the default) holds 64 KiB, so each splice pair would
// move no more than that; 1 MiB (the most an unprivileged process may ask
// for) takes what a fast peer has queued in one pair, and took about
// 40% less CPU time per GiB than 64 KiB in bench/throughput. Where the
// system refuses (the user's pipe quota is spent), a smaller pipe works as
// well, only with more calls. Its pages are taken only while content
// passes through.
constexpr int pipe_size = 1 << 20;

// The most one splice is asked to move; the pipe's free space bounds it.
constexpr std::size_t largest_splice = std::size_t{1} << 30;

// Widens the pipe where the system lets a program choose its size; a
// pipe of the default size works as well, only with more calls.
void widen_pipe(int fd)
{
#if FILERECV_HAVE_F_SETPIPE_SZ
    fcntl(fd, F_SETPIPE_SZ, pipe_size);
#else
    (void)fd;
#endif
}

// Writes n bytes that a file refused to take by splice from the pipe, by
// reading them out and writing them. Returns an error code.
int copy_out_of_pipe(kernel_copy* copy, int file, std::size_t n)
{
    constexpr std::size_t chunk = 65536;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
    if (!buffer)
        return ENOMEM;
    while (n > 0) {
        ssize_t r = read(copy->read_end, buffer.get(), std::min(n, chunk));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r < 0 ? errno : EIO;
        if (int err = write_file_all(file, buffer.get(), static_cast<std::size_t>(r)))
            return err;
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}

// Writes the n bytes waiting in the pipe to the file. A file that refuses
// splice (a file system without it) gets them by a copy. Returns an error
// code.
int drain_pipe(kernel_copy* copy, int file, std::size_t n)
{
    while (n > 0) {
        ssize_t w = splice(copy->read_end, nullptr, file, nullptr, n, 0);
        if (w > 0)
            n -= static_cast<std::size_t>(w);
        else if (w == 0)
            return ENOSPC;
        else if (errno == EINVAL) {
            copy->refused = true;
            return copy_out_of_pipe(copy, file, n);
        } else if (errno != EINTR)
            return errno;
    }
    return 0;
}

}  // namespace

kernel_copy* open_kernel_copy()
{
    int fds[2];
    if (open_pipe(fds) != 0)
        return nullptr;
    auto* copy = new (std::nothrow) kernel_copy{fds[0], fds[1], false};
    if (copy == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    widen_pipe(fds[1]);
    return copy;
}

void close_kernel_copy(kernel_copy* copy)
{
    if (copy == nullptr)
        return;
    close(copy->read_end);
    close(copy->write_end);
    delete copy;
}

move_result receive_into_file(socket_handle s, int file, kernel_copy* copy, std::uint64_t len)
{
    if (copy->refused)
        return {move_status::refused, 0, 0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, largest_splice));
    ssize_t n;
    do {
        // The pipe is empty here, so this waits only for the socket, and
        // SO_RCVTIMEO bounds that wait as it bounds recv.
        n = splice(s, nullptr, copy->write_end, nullptr, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return {move_status::closed, 0, 0};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return {move_status::timed_out, 0, 0};
    if (n < 0 && errno == EINVAL) {
        copy->refused = true;
        return {move_status::refused, 0, 0};
    }
    if (n < 0)
        return {move_status::receive_failed, 0, errno};
    if (int err = drain_pipe(copy, file, static_cast<std::size_t>(n)))
        return {move_status::write_failed, 0, err};
    return {move_status::moved, static_cast<std::size_t>(n), 0};
}

#else

// Without splice there is nothing to move through: the caller copies.
kernel_copy* open_kernel_copy() { return nullptr; }

void close_kernel_copy(kernel_copy*) {}

move_result receive_into_file(socket_handle, int, kernel_copy*, std::uint64_t)
{
    return {move_status::refused, 0, 0};
}

#endif
