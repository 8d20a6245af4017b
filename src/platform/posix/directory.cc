// POSIX side of the platform layer: the entries of the working directory,
// files created, locked, flushed, renamed, listed and removed there, and
// what the system's names are.
#include "platform/directory.h"

#include "platform/features.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int create_new_file(const std::string& name, int* file)
{
    int fd;
    do
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    *file = fd;
    return 0;
}

namespace {

// What a failed lock says: held by another (EBUSY), no locks on this file
// system (ENOLCK), or the error itself.
int lock_refusal(int err)
{
    if (err == EAGAIN || err == EACCES)
        return EBUSY;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL)
        return ENOLCK;
    return err;
}

// A lock of the whole file, of type F_WRLCK (which needs the file open for
// writing) or F_RDLCK (for reading), taken without waiting. An
// open-file-description lock belongs to the open file, not the process,
// so that one process's locks conflict with each other as with anyone's;
// a kernel without them refuses with EINVAL, and a process's fcntl lock
// does then, which conflicts with both kinds in other processes.
int lock_whole_file(int fd, short type)
{
    struct flock whole{};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
#if FILERECV_HAVE_OFD_LOCKS
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0)
        return 0;
    if (errno != EINVAL)
        return lock_refusal(errno);
#endif
    return fcntl(fd, F_SETLK, &whole) == 0 ? 0 : lock_refusal(errno);
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int lock_open_file(int file) { return lock_whole_file(file, F_WRLCK); }

bool open_file_is_named(int file, const std::string& name)
{
    struct stat open_one, named;
    return fstat(file, &open_one) == 0 && lstat(name.c_str(), &named) == 0 &&
           same_file(open_one, named);
}

int remove_file_if_open(const std::string& name, int file)
{
    if (!open_file_is_named(file, name))
        return ENOENT;
    return unlink(name.c_str()) == 0 ? 0 : errno;
}

int remove_new_file(int file, const std::string& name)
{
    int err = remove_file_if_open(name, file);
    close(file);
    return err;
}

int remove_unheld_file(const std::string& name)
{
    // For reading, which every reader of the directory may: a read lock is
    // refused while another process holds its write lock (lock_open_file),
    // and that is all there is to know. Never a link, and never a wait on a FIFO.
    int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP || errno == ENXIO || errno == EISDIR ? ENOENT : errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? ENOENT : 0;
    if (err == 0)
        err = lock_whole_file(fd, F_RDLCK);
    if (err == 0)
        err = remove_file_if_open(name, fd);
    close(fd);
    return err;
}

namespace {

// On macOS, fsync hands what was written to the drive, which may keep it
// in a cache of its own; F_FULLFSYNC has the drive write that out too.
// Returns an error code: ENOTSUP where it cannot be done (no F_FULLFSYNC,
// or a file system that refuses it), and fsync is then the most there is.
int flush_with_drive_cache(int fd)
{
#if FILERECV_HAVE_F_FULLFSYNC
    int r;
    do
        r = fcntl(fd, F_FULLFSYNC);
    while (r == -1 && errno == EINTR);
    if (r != -1)
        return 0;
    return errno == EINVAL || errno == ENOTTY || errno == ENOTSUP ? ENOTSUP : errno;
#else
    (void)fd;
    return ENOTSUP;
#endif
}

// fdatasync leaves out what reading the data back does not need (the
// modification time), and so writes less than fsync.
int flush_data(int fd)
{
#if FILERECV_HAVE_FDATASYNC
    return fdatasync(fd);
#else
    return fsync(fd);
#endif
}

}  // namespace

int flush_file(int file)
{
    if (int err = flush_with_drive_cache(file); err != ENOTSUP)
        return err;
    int r = flush_data(file);
    while (r != 0 && errno == EINTR)
        r = fsync(file);
    return r == 0 ? 0 : errno;
}

#if FILERECV_HAVE_SYNC_FILE_RANGE

void start_writing_out(int file, std::uint64_t offset, std::uint64_t length)
{
    sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

#else

void start_writing_out(int, std::uint64_t, std::uint64_t) {}

#endif

int rename_open_file(int file, const std::string& from, const std::string& to)
{
    if (!open_file_is_named(file, from))
        return ENOENT;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// dir, opened without following a link, so that nothing but a real
// directory of that name is written into; -1 with errno set (ENOTDIR for
// a link or anything else that is not a directory).
int open_real_directory(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
        errno = ENOTDIR;
    return fd;
}

}  // namespace

int rename_open_file_into(int file, const std::string& from, const std::string& dir,
                          const std::string& to)
{
    if (!open_file_is_named(file, from))
        return ENOENT;
    int d = open_real_directory(dir);
    if (d < 0)
        return errno;
    int err = renameat(AT_FDCWD, from.c_str(), d, to.c_str()) == 0 ? 0 : errno;
    close(d);
    return err;
}

int flush_working_directory()
{
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    int err = flush_with_drive_cache(dir);
    if (err == ENOTSUP)
        err = fsync(dir) == 0 ? 0 : errno;
    // Some file systems cannot flush a directory and need not: not a failure.
    if (err == EINVAL || err == ENOTSUP)
        err = 0;
    close(dir);
    return err;
}

int make_directory(const std::string& dir) { return mkdir(dir.c_str(), 0777) == 0 ? 0 : errno; }

int remove_file_in(const std::string& dir, const std::string& name)
{
    int d = open_real_directory(dir);
    if (d < 0)
        return errno;
    int err = unlinkat(d, name.c_str(), 0) == 0 ? 0 : errno;
    close(d);
    return err;
}

int list_working_directory(const std::string& prefix, std::vector<directory_entry>* entries)
{
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return errno;
    errno = 0;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st;
        bool regular = lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        entries->push_back({name, regular, regular ? static_cast<std::uint64_t>(st.st_size) : 0});
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    return err;
}

int list_directory_in(const std::string& dir, std::vector<directory_entry>* entries)
{
    int d = open_real_directory(dir);
    if (d < 0)
        return errno;
    DIR* listing = fdopendir(d);
    if (listing == nullptr) {
        int err = errno;
        close(d);
        return err;
    }
    errno = 0;
    while (dirent* e = readdir(listing)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        bool regular =
            fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        entries->push_back({name, regular, regular ? static_cast<std::uint64_t>(st.st_size) : 0});
        errno = 0;
    }
    int err = errno;
    closedir(listing);
    return err;
}

bool is_directory(const std::string& name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int current_directory(std::string* path)
{
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return errno;
        buffer.resize(buffer.size() * 2);
    }
    *path = buffer.data();
    return 0;
}

int change_directory(const std::string& path) { return chdir(path.c_str()) == 0 ? 0 : errno; }

std::size_t longest_file_name()
{
    long n = pathconf(".", _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : 255;
}

bool names_may_hold_colon() { return true; }

int system_reserved_name(const std::string&) { return 0; }

int invalid_name_error() { return EINVAL; }

int long_name_of(const std::string& name, std::string* long_name)
{
    *long_name = name;
    return 0;
}

bool same_name(const std::string& a, const std::string& b) { return a == b; }

int short_name_error() { return EEXIST; }

int inexact_system_name(const std::string&) { return 0; }

int replace_refusal(const std::string&) { return 0; }
