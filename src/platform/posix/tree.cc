// POSIX side of the platform layer: directory trees, as they are read.
#include "platform/tree.h"

#include "platform/features.h"
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
}

struct directory_closer {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

int list_directory(const std::string& path, std::vector<std::string>* names)
{
    int fd;
    do
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    std::unique_ptr<DIR, directory_closer> dir(fdopendir(fd));
    if (!dir) {
        int err = errno;
        close(fd);
        return err;
    }
    names->clear();
    for (;;) {
        // readdir tells its end from a failure only through errno.
        errno = 0;
        const dirent* e = readdir(dir.get());
        if (e == nullptr)
            return errno;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
    }
}

int describe_entry(const std::string& path, entry_facts* facts)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno;
    fill_facts(st, facts);
    return 0;
}

int describe_target(const std::string& path, entry_facts* facts)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno;
    fill_facts(st, facts);
    return 0;
}

int read_link(const std::string& path, std::string* target)
{
    // The size lstat shows is not to be trusted (0 under /proc); grow
    // until the target fits with room to spare.
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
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

int open_regular_file(const std::string& path, int* file)
{
    int fd;
    do
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ELOOP ? EINVAL : errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        close(fd);
        return err;
    }
    // Reads of a regular file never wait; without O_NONBLOCK it stays as
    // any file opened for reading is.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *file = fd;
    return 0;
}

int absolute_path(const std::string& path, std::string* absolute)
{
    std::string full = path;
    if (path.empty() || path[0] != '/') {
        std::string here;
        if (int err = current_directory(&here))
            return err;
        full = here + "/" + path;
    }
    // "." and ".." as the names say, as Windows' GetFullPathName takes
    // them, and empty names between two slashes gone.
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= full.size();) {
        std::size_t slash = full.find('/', at);
        if (slash == std::string::npos)
            slash = full.size();
        const std::string name = full.substr(at, slash - at);
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        at = slash + 1;
    }
    std::string joined;
    for (const std::string& name : names) {
        joined.push_back('/');
        joined += name;
    }
    if (joined.empty())
        joined.push_back('/');
    *absolute = std::move(joined);
    return 0;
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
