// Windows side of the platform layer: staging files through the C
// runtime and the Win32 rename, and the names Windows keeps.
#include "platform/win32_codes.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/staging_internal.h"
#include "platform/windows_names.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Windows allows none of the bytes that cleaning removes, so a staging name
// cannot be kept from received names the way ':' does it on POSIX; instead
// received names with this prefix, in any case, are refused.
constexpr char staging_prefix[] = ".filerecv-";

bool has_staging_prefix(const std::string& name)
{
    constexpr std::size_t n = sizeof staging_prefix - 1;
    return name.size() >= n && _strnicmp(name.c_str(), staging_prefix, n) == 0;
}

}  // namespace

staged_file::~staged_file()
{
    if (fd >= 0)
        _close(fd);
    if (!path.empty())
        DeleteFileA(path.c_str());
}

std::string next_staging_name()
{
    static std::atomic<unsigned long> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "%s%lu-%lu", staging_prefix, static_cast<unsigned long>(GetCurrentProcessId()),
                  counter.fetch_add(1));
    return name;
}

int create_new_file(const std::string& path)
{
    return _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// Content goes through the receive buffer: a plain receive, then a write.
move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size)
{
    return receive_through_buffer(s, file, len, buffer, buffer_size);
}

int commit_staged_file(staged_file* file, const std::string& name)
{
    int fd = file->fd;
    file->fd = -1;
    if (_close(fd) != 0)
        return errno;
    // Replaces a file of that name in one step: a reader sees the old file
    // or the new one, never a part.
    if (!MoveFileExA(file->path.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING))
        return windows_code(GetLastError());
    file->path.clear();
    return 0;
}

std::size_t longest_file_name()
{
    // NTFS, FAT32, exFAT and ReFS all take names of up to 255 characters.
    constexpr std::size_t longest_component = 255;
    // And the whole path, this directory and a separator included, must
    // stay below MAX_PATH characters.
    char dir[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir)
        return 0;
    std::size_t used = n + (dir[n - 1] == '\\' ? 0 : 1);
    std::size_t room = used < MAX_PATH - 1 ? MAX_PATH - 1 - used : 0;
    return room < longest_component ? room : longest_component;
}

int reserved_name_reason(const std::string& name)
{
    if (is_reserved_windows_name(name) || has_staging_prefix(name))
        return windows_code(ERROR_INVALID_NAME);
    return 0;
}

bool is_directory(const std::string& name)
{
    DWORD attributes = GetFileAttributesA(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
