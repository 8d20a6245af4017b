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
    // _commit is FlushFileBuffers: the content is on the disk before the
    // name points at it.
    int err = _commit(fd) == 0 ? 0 : errno;
    if (_close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        return err;
    // Replaces a file of that name in one step: a reader sees the old file
    // or the new one, never a part; and returns once the move is on disk.
    if (!MoveFileExA(file->path.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return windows_code(GetLastError());
    file->path.clear();
    return 0;
}

int keep_incomplete_file(staged_file* file, const std::string& name)
{
    int fd = file->fd;
    file->fd = -1;
    if (_close(fd) != 0)
        return errno;
    if (!CreateDirectoryA(incomplete_directory, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return windows_code(GetLastError());
    DWORD attributes = GetFileAttributesA(incomplete_directory);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return ENOTDIR;
    std::string kept = std::string(incomplete_directory) + "\\" + name;
    if (!MoveFileExA(file->path.c_str(), kept.c_str(), MOVEFILE_REPLACE_EXISTING))
        return windows_code(GetLastError());
    file->path.clear();
    return 0;
}

void drop_incomplete_file(const std::string& name)
{
    DWORD attributes = GetFileAttributesA(incomplete_directory);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return;
    DeleteFileA((std::string(incomplete_directory) + "\\" + name).c_str());
}

namespace {

// The process id of a staging name, ".filerecv-PID-N", or 0 for any other.
DWORD staging_name_pid(const char* name)
{
    constexpr std::size_t n = sizeof staging_prefix - 1;
    if (_strnicmp(name, staging_prefix, n) != 0)
        return 0;
    const char* p = name + n;
    unsigned long pid = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits)
        pid = pid * 10 + static_cast<unsigned long>(*p - '0');
    if (digits == 0 || *p != '-' || p[1] == '\0')
        return 0;
    for (++p; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
    }
    return static_cast<DWORD>(pid);
}

bool process_is_gone(DWORD pid)
{
    if (pid == GetCurrentProcessId())
        return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

}  // namespace

std::vector<leftover_file> find_leftover_staging_files()
{
    std::vector<leftover_file> found;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(".filerecv-*", &entry);
    if (search == INVALID_HANDLE_VALUE)
        return found;
    do {
        DWORD pid = staging_name_pid(entry.cFileName);
        if (pid != 0 && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && process_is_gone(pid))
            found.push_back({entry.cFileName, (std::uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow});
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return found;
}

int remove_file(const std::string& name) { return DeleteFileA(name.c_str()) ? 0 : windows_code(GetLastError()); }

// Windows does not let a directory that a process works in be removed, so
// there is nothing to come back to.
int remember_working_directory() { return 0; }
int return_to_working_directory() { return ENOENT; }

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
