// POSIX side of the platform layer: directory trees, as they are read,
// each entry looked at relative to its directory's descriptor.
#include "platform/tree.h"

#include "platform/features.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

struct tree_directory {
    int fd;
};

namespace {

entry_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return entry_kind::regular;
    if (S_ISDIR(mode))
        return entry_kind::directory;
    if (S_ISLNK(mode))
        return entry_kind::symlink;
    if (S_ISFIFO(mode))
        return entry_kind::fifo;
    if (S_ISSOCK(mode))
        return entry_kind::socket;
    if (S_ISCHR(mode))
        return entry_kind::character_device;
    if (S_ISBLK(mode))
        return entry_kind::block_device;
    return entry_kind::other;
}

void fill_facts(const struct stat& st, entry_facts* facts)
{
    facts->kind = kind_of(st.st_mode);
    facts->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    facts->size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    facts->modified = static_cast<std::int64_t>(st.st_mtime);
    facts->user = static_cast<std::uint64_t>(st.st_uid);
    facts->group = static_cast<std::uint64_t>(st.st_gid);
    facts->device = static_cast<std::uint64_t>(st.st_dev);
    facts->file_id = static_cast<std::uint64_t>(st.st_ino);
    // st_blocks counts 512-byte units on every system that has holes.
    facts->dense =
        st.st_blocks < 0 || static_cast<std::uint64_t>(st.st_blocks) * 512 >= facts->size;
}

int open_retrying(int dir, const char* name, int flags)
{
    int fd;
    do
        fd = openat(dir, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Wraps an open directory's descriptor, which it closes on failure.
int hold_directory(int fd, tree_directory** dir, entry_facts* facts)
{
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    tree_directory* held = err == 0 ? new (std::nothrow) tree_directory{fd} : nullptr;
    if (err == 0 && held == nullptr)
        err = ENOMEM;
    if (err != 0) {
        close(fd);
        return err;
    }
    fill_facts(st, facts);
    *dir = held;
    return 0;
}

struct directory_closer {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

int describe_target(const std::string& path, entry_facts* facts)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno;
    fill_facts(st, facts);
    return 0;
}

int open_top_directory(const std::string& path, tree_directory** dir, entry_facts* facts)
{
    int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    return hold_directory(fd, dir, facts);
}

int open_directory_in(tree_directory* dir, const std::string& name, tree_directory** opened,
                      entry_facts* facts)
{
    int fd = open_retrying(dir->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    return hold_directory(fd, opened, facts);
}

void close_tree_directory(tree_directory* dir)
{
    if (dir == nullptr)
        return;
    close(dir->fd);
    delete dir;
}

int list_tree_directory(tree_directory* dir, std::vector<std::string>* names)
{
    // A descriptor of its own, which closedir takes; dir's stays for the
    // entries' lookups.
    int fd = open_retrying(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    std::unique_ptr<DIR, directory_closer> d(fdopendir(fd));
    if (!d) {
        int err = errno;
        close(fd);
        return err;
    }
    names->clear();
    for (;;) {
        // readdir tells its end from a failure only through errno.
        errno = 0;
        const dirent* e = readdir(d.get());
        if (e == nullptr)
            return errno;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
    }
}

int describe_entry_in(tree_directory* dir, const std::string& name, entry_facts* facts)
{
    struct stat st;
    if (fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    fill_facts(st, facts);
    return 0;
}

int check_readable_in(tree_directory* dir, const std::string& name, const entry_facts& facts)
{
    static const std::uint64_t user = static_cast<std::uint64_t>(geteuid());
    if (facts.user == user && (facts.mode & S_IRUSR) != 0)
        return 0;
    // As the open would check it: with the effective user and groups.
    return faccessat(dir->fd, name.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int read_link_in(tree_directory* dir, const std::string& name, std::string* target)
{
    // The size lstat shows is not to be trusted (0 under /proc); grow
    // until the target fits with room to spare.
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlinkat(dir->fd, name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            *target = std::move(buffer);
            return 0;
        }
        if (buffer.size() >= (std::size_t{1} << 20))
            return ENAMETOOLONG;
        buffer.resize(buffer.size() * 2);
    }
}

int open_file_in(tree_directory* dir, const std::string& name, int* file, entry_facts* facts)
{
    // O_NONBLOCK keeps a FIFO put in its place from holding the open up;
    // a regular file's reads never wait, so it stays on.
    int fd = open_retrying(dir->fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? EINVAL : errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        close(fd);
        return err;
    }
    fill_facts(st, facts);
    *file = fd;
    return 0;
}

std::size_t open_files_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

int size_now(int file, std::uint64_t* size)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return errno;
    *size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return 0;
}

int directory_own_name(const std::string& path, std::string* name)
{
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    struct stat self;
    int parent =
        fstat(dir, &self) == 0 ? openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    int err = parent < 0 ? errno : 0;
    close(dir);
    if (parent < 0)
        return err;
    struct stat up;
    if (fstat(parent, &up) != 0) {
        err = errno;
        close(parent);
        return err;
    }
    if (up.st_dev == self.st_dev && up.st_ino == self.st_ino) {
        close(parent);
        name->clear();
        return 0;
    }
    // The entry above that is this directory; a mount point's entry shows
    // the mounted directory, as a lookup of its name does.
    std::unique_ptr<DIR, directory_closer> d(fdopendir(parent));
    if (!d) {
        err = errno;
        close(parent);
        return err;
    }
    while (const dirent* e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
            *name = e->d_name;
            return 0;
        }
    }
    return ENOENT;  // no longer listed: removed
}

int find_data(int file, std::uint64_t from, std::uint64_t* data, std::uint64_t* hole)
{
#if FILERECV_HAVE_SEEK_DATA
    struct stat st;
    if (fstat(file, &st) != 0)
        return errno;
    const auto end = static_cast<std::uint64_t>(st.st_size);
    off_t d = lseek(file, static_cast<off_t>(from), SEEK_DATA);
    if (d < 0 && errno == ENXIO) {
        *data = *hole = end > from ? end : from;
        return 0;
    }
    // A file system that cannot tell holes says so; then all is data.
    if (d < 0) {
        *data = from;
        *hole = UINT64_MAX;
        return 0;
    }
    off_t h = lseek(file, d, SEEK_HOLE);
    *data = static_cast<std::uint64_t>(d);
    *hole = h < 0 ? UINT64_MAX : static_cast<std::uint64_t>(h);
    return 0;
#else
    (void)file;
    *data = from;
    *hole = UINT64_MAX;
    return 0;
#endif
}
