// POSIX side of the platform layer: staging files and the names the
// working directory takes.
#include "platform/staging_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

move_result receive_by_fastest_path(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                                    std::size_t buffer_size)
{
    if (file->copy_only || !open_splice_pipe(file))
        return receive_through_buffer(s, file, len, buffer, buffer_size);
    return receive_by_splice(s, file, len, buffer, buffer_size);
}

#else

move_result receive_by_fastest_path(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                                    std::size_t buffer_size)
{
    return receive_through_buffer(s, file, len, buffer, buffer_size);
}

#endif

namespace {

// Every this many bytes the system is asked to start writing the file
// out, so that the flush before the rename waits only for the last few.
constexpr std::uint64_t writeback_every = std::uint64_t{8} << 20;

void start_writeback(staged_file* file)
{
#ifdef __linux__
    if (file->size - file->unsynced_from < writeback_every)
        return;
    // Only a hint: the flush at the commit is what counts.
    sync_file_range(file->fd, static_cast<off_t>(file->unsynced_from),
                    static_cast<off_t>(file->size - file->unsynced_from), SYNC_FILE_RANGE_WRITE);
    file->unsynced_from = file->size;
#else
    (void)file;
#endif
}

// Flushes the file's data, and the metadata needed to read it back.
int flush_file(int fd)
{
#ifdef __linux__
    int r = fdatasync(fd);
#else
    int r = fsync(fd);
#endif
    while (r != 0 && errno == EINTR)
        r = fsync(fd);
    return r == 0 ? 0 : errno;
}

// Flushes the directory entries of path's directory (the rename).
int flush_directory(const char* path)
{
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    int err = fsync(dir) == 0 ? 0 : errno;
    // Some file systems cannot flush a directory and need not: not a failure.
    if (err == EINVAL || err == ENOTSUP)
        err = 0;
    close(dir);
    return err;
}

}  // namespace

move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size)
{
    move_result r = receive_by_fastest_path(s, file, len, buffer, buffer_size);
    if (r.status == move_status::moved) {
        file->size += r.count;
        start_writeback(file);
    }
    return r;
}

int commit_staged_file(staged_file* file, const std::string& name)
{
    int fd = file->fd;
    file->fd = -1;
    int err = flush_file(fd);
    // close reports delayed write errors (NFS, quota); a file whose close
    // failed is not known to hold what was written.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        return err;
    if (rename(file->path.c_str(), name.c_str()) != 0)
        return errno;
    file->path.clear();
    return flush_directory(".");
}

namespace {

// The directory for incomplete data, opened without following a link, so
// that nothing but a real directory of that name is written into.
int open_incomplete_directory(bool make)
{
    if (make && mkdir(incomplete_directory, 0777) != 0 && errno != EEXIST)
        return -1;
    int dir = open(incomplete_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && (errno == ELOOP || errno == ENOTDIR))
        errno = ENOTDIR;
    return dir;
}

}  // namespace

int keep_incomplete_file(staged_file* file, const std::string& name)
{
    int fd = file->fd;
    file->fd = -1;
    if (close(fd) != 0)
        return errno;
    int dir = open_incomplete_directory(true);
    if (dir < 0)
        return errno;
    int err = renameat(AT_FDCWD, file->path.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
    close(dir);
    if (err == 0)
        file->path.clear();
    return err;
}

void drop_incomplete_file(const std::string& name)
{
    int dir = open_incomplete_directory(false);
    if (dir < 0)
        return;
    unlinkat(dir, name.c_str(), 0);
    close(dir);
}

namespace {

// The process id of a staging name, ".filerecv:PID:N", or -1 for any
// other name.
long staging_name_pid(const char* name)
{
    constexpr char prefix[] = ".filerecv:";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0)
        return -1;
    const char* p = name + sizeof prefix - 1;
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(p, &end, 10);
    if (end == p || *end != ':' || errno != 0 || pid <= 0 || p[0] < '0' || p[0] > '9')
        return -1;
    const char* n = end + 1;
    if (*n == '\0')
        return -1;
    for (; *n != '\0'; ++n) {
        if (*n < '0' || *n > '9')
            return -1;
    }
    return pid;
}

bool process_is_gone(long pid)
{
    // This process has just started and has no staging file yet, so one
    // with its number is an older process's (the numbers begin again after
    // a restart of the machine).
    if (pid == static_cast<long>(getpid()))
        return true;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<leftover_file> find_leftover_staging_files()
{
    std::vector<leftover_file> found;
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return found;
    while (dirent* e = readdir(dir)) {
        long pid = staging_name_pid(e->d_name);
        struct stat st;
        if (pid > 0 && process_is_gone(pid) && lstat(e->d_name, &st) == 0 && S_ISREG(st.st_mode))
            found.push_back({e->d_name, static_cast<std::uint64_t>(st.st_size)});
    }
    closedir(dir);
    return found;
}

int remove_file(const std::string& name) { return unlink(name.c_str()) == 0 ? 0 : errno; }

namespace {

std::mutex working_directory_lock;
std::string working_directory;

}  // namespace

int remember_working_directory()
{
    std::vector<char> path(4096);
    while (getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE || path.size() > (1u << 20))
            return errno;
        path.resize(path.size() * 2);
    }
    std::lock_guard<std::mutex> hold(working_directory_lock);
    working_directory = path.data();
    return 0;
}

int return_to_working_directory()
{
    std::lock_guard<std::mutex> hold(working_directory_lock);
    if (working_directory.empty())
        return ENOENT;
    return chdir(working_directory.c_str()) == 0 ? 0 : errno;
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
