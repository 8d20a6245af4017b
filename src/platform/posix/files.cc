// POSIX side of the platform layer: files opened by path, read, spooled
// and written.
#include "platform/files.h"

#include "platform/features.h"
#include "platform/posix/internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if FILERECV_HAVE_LINUX_STATFS
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

std::size_t last_component_start(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

int open_for_reading(const std::string& path, int* file)
{
    int fd;
    do
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    *file = fd;
    return 0;
}

namespace {

// Linux's kernel file systems show their files as regular, with a size
// of 0 (/proc) or of a page (/sys) whatever the file holds.
bool sizes_made_up(int file)
{
#if FILERECV_HAVE_LINUX_STATFS
    struct statfs fs;
    return fstatfs(file, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
#else
    (void)file;
    return false;
#endif
}

}  // namespace

int describe_file(int file, file_facts* facts)
{
    struct stat st;
    if (fstat(file, &st) != 0)
        return errno;
    facts->regular = S_ISREG(st.st_mode);
    facts->directory = S_ISDIR(st.st_mode);
    facts->size = facts->regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    off_t at = facts->regular ? lseek(file, 0, SEEK_CUR) : 0;
    facts->position = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    facts->size_reliable = !facts->regular || !sizes_made_up(file);
    return 0;
}

int close_file(int file) { return close(file) == 0 ? 0 : errno; }

namespace {

// mkstemp's file, close-on-exec; -1 with errno set.
int make_temporary_file(std::string* pattern)
{
#if FILERECV_HAVE_MKOSTEMP
    return mkostemp(pattern->data(), O_CLOEXEC);
#else
    int fd = mkstemp(pattern->data());
    if (fd < 0)
        return -1;
    if (int err = set_close_on_exec(fd)) {
        unlink(pattern->c_str());
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
#endif
}

}  // namespace


int create_spool_file(const std::string& prefix, int* file, std::string* directory)
{
    const char* dir = std::getenv("TMPDIR");
    *directory = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    std::string pattern = *directory + "/" + prefix + "XXXXXX";
    int fd = make_temporary_file(&pattern);
    if (fd < 0)
        return errno;
    // Nameless from here on: nothing is left behind, not even after a kill.
    if (unlink(pattern.c_str()) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *file = fd;
    return 0;
}

int read_file_some(int file, void* buf, std::size_t len, std::size_t* got)
{
    ssize_t n;
    do
        n = read(file, buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    *got = static_cast<std::size_t>(n);
    return 0;
}

int write_file_some(int file, const void* data, std::size_t len, std::size_t* wrote)
{
    ssize_t n;
    do
        n = write(file, data, len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    *wrote = static_cast<std::size_t>(n);
    return 0;
}
