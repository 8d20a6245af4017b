// Windows side of the platform layer: staging files through the wide
// Win32 functions, the names Windows keeps, and what a receiver that is
// gone left behind.
#include "platform/win32_codes.h"
#include "platform/win32_text.h"

#include <fcntl.h>
#include <io.h>

#include "platform/staging_internal.h"
#include "platform/windows_names.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// Windows allows none of the bytes that cleaning removes, so a staging name
// cannot be kept from received names the way ':' does it on POSIX; instead
// received names with this prefix, in any case, are refused.
constexpr char staging_prefix[] = ".filerecv-";
constexpr std::size_t staging_prefix_size = sizeof staging_prefix - 1;

bool has_staging_prefix(const std::string& name)
{
    return name.size() >= staging_prefix_size && _strnicmp(name.c_str(), staging_prefix, staging_prefix_size) == 0;
}

bool has_staging_prefix(const std::wstring& name)
{
    if (name.size() < staging_prefix_size)
        return false;
    for (std::size_t i = 0; i < staging_prefix_size; ++i) {
        wchar_t c = name[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != static_cast<wchar_t>(staging_prefix[i]))
            return false;
    }
    return true;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Whether the system deletes the file once its last handle is closed, which
// it also does for a process that is killed or dies: so a staging file is
// marked from its creation until its move, and no kill leaves it behind.
int set_delete_on_close(int fd, bool on)
{
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(on ? TRUE : FALSE)};
    return SetFileInformationByHandle(handle_of(fd), FileDispositionInfo, &disposition, sizeof disposition)
               ? 0
               : windows_code(GetLastError());
}

// The errors with which Windows refuses a move for a moment while another
// program has one of the files open: antivirus, the search indexer and
// backup tools open a file right after it is written or replaced.
bool is_passing_refusal(DWORD code)
{
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// How long a move is tried again after such a refusal, and how often.
constexpr std::chrono::milliseconds move_retry_limit{1000};
constexpr DWORD move_retry_pause_ms = 50;

// An error code when target is, through an 8.3 short name (FILERE~1), a file
// whose own name has the staging prefix: another transfer's staging file,
// or one that a receiver which is gone left. 0 when it is not, or nothing
// is there.
int staging_alias_reason(const std::wstring& target)
{
    std::wstring long_name(MAX_PATH, L'\0');
    DWORD n = GetLongPathNameW(target.c_str(), long_name.data(), static_cast<DWORD>(long_name.size()));
    if (n >= long_name.size()) {
        long_name.resize(n);
        n = GetLongPathNameW(target.c_str(), long_name.data(), static_cast<DWORD>(long_name.size()));
    }
    if (n == 0) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : windows_code(code);
    }
    long_name.resize(n);
    std::size_t separator = long_name.find_last_of(L"\\/");
    std::wstring base = separator == std::wstring::npos ? long_name : long_name.substr(separator + 1);
    return has_staging_prefix(base) ? windows_code(ERROR_INVALID_NAME) : 0;
}

// What at target the move must not replace: a directory, which Windows
// refuses to replace and Wine replaces, contents and all; or a staging file
// under a short name. Checked again just before the move, since either can
// appear while the content arrives.
int move_target_reason(const std::wstring& target)
{
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    return staging_alias_reason(target);
}

// Moves the open staging file onto target, replacing a file there, and
// tries again for up to about a second while Windows refuses for a moment.
// The file stays marked for deletion but during each try, so that a
// receiver killed meanwhile leaves nothing behind. Returns an error code.
int move_staged_file(staged_file* file, const std::wstring& target, DWORD flags)
{
    const std::wstring source = to_wide(file->path);
    const auto deadline = std::chrono::steady_clock::now() + move_retry_limit;
    for (;;) {
        if (int err = set_delete_on_close(file->fd, false))
            return err;
        // The handle stays open: it shares deletion, which the move needs,
        // and keeps the file's disposition in reach should the move fail.
        if (MoveFileExW(source.c_str(), target.c_str(), flags))
            return 0;
        DWORD code = GetLastError();
        // Unmarked, the file would outlive a failure; the destructor
        // removes it by name if this fails too.
        if (set_delete_on_close(file->fd, true) != 0 || !is_passing_refusal(code) ||
            std::chrono::steady_clock::now() >= deadline)
            return windows_code(code);
        Sleep(move_retry_pause_ms);
    }
}

// Closes the file once it is where it belongs. Returns an error code.
int close_moved_file(staged_file* file)
{
    file->path.clear();
    int fd = file->fd;
    file->fd = -1;
    return _close(fd) == 0 ? 0 : errno;
}

}  // namespace

staged_file::~staged_file()
{
    // Marked for deletion: the close removes it.
    if (fd >= 0)
        _close(fd);
    // Only where the mark could not be set back after a failed move.
    if (!path.empty())
        DeleteFileW(to_wide(path).c_str());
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
    // Shared for reading, so that a scanner may look in, and for deletion,
    // so that the move at the commit can take it while it is open.
    HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // The caller tells a name that is taken from every other failure.
        errno = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? EEXIST : windows_code(code);
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        int err = errno;
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(h);
        errno = err;
        return -1;
    }
    if (int err = set_delete_on_close(fd, true)) {
        _close(fd);
        DeleteFileW(to_wide(path).c_str());
        errno = err;
        return -1;
    }
    return fd;
}

// Content goes through the receive buffer: a plain receive, then a write.
move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size)
{
    return receive_through_buffer(s, file, len, buffer, buffer_size);
}

int commit_staged_file(staged_file* file, const std::string& name)
{
    // The content is on the disk before the name points at it.
    if (!FlushFileBuffers(handle_of(file->fd)))
        return windows_code(GetLastError());
    const std::wstring target = to_wide(name);
    if (int err = move_target_reason(target))
        return err;
    // Replaces a file of that name in one step: a reader sees the old file
    // or the new one, never a part; and returns once the move is on disk.
    if (int err = move_staged_file(file, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return err;
    return close_moved_file(file);
}

int keep_incomplete_file(staged_file* file, const std::string& name)
{
    const std::wstring directory = to_wide(incomplete_directory);
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return windows_code(GetLastError());
    DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return ENOTDIR;
    const std::wstring kept = directory + L"\\" + to_wide(name);
    if (int err = move_target_reason(kept))
        return err;
    if (int err = move_staged_file(file, kept, MOVEFILE_REPLACE_EXISTING))
        return err;
    return close_moved_file(file);
}

void drop_incomplete_file(const std::string& name)
{
    const std::wstring directory = to_wide(incomplete_directory);
    DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return;
    DeleteFileW((directory + L"\\" + to_wide(name)).c_str());
}

namespace {

// The process id of a staging name, ".filerecv-PID-N", or 0 for any other.
DWORD staging_name_pid(const std::string& name)
{
    if (!has_staging_prefix(name))
        return 0;
    const char* p = name.c_str() + staging_prefix_size;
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
    // This process has just started and has no staging file yet, so one
    // with its number is an older process's.
    if (pid == GetCurrentProcessId())
        return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no process has that number
    DWORD code = 0;
    bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

}  // namespace

std::vector<leftover_file> find_leftover_staging_files()
{
    // A killed receiver's staging files are gone with it (they are deleted
    // on close); these are what a power loss or a crash of the system left.
    std::vector<leftover_file> found;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(L".filerecv-*", &entry);
    if (search == INVALID_HANDLE_VALUE)
        return found;
    do {
        std::string name = to_utf8(entry.cFileName, std::wcslen(entry.cFileName));
        DWORD pid = staging_name_pid(name);
        if (pid != 0 && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && process_is_gone(pid))
            found.push_back({name, (std::uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow});
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

int remove_file(const std::string& name)
{
    return DeleteFileW(to_wide(name).c_str()) ? 0 : windows_code(GetLastError());
}

// Windows does not let a directory that a process works in be removed, so
// there is nothing to come back to.
int remember_working_directory() { return 0; }
int return_to_working_directory() { return ENOENT; }

std::size_t longest_file_name()
{
    // NTFS, FAT32, exFAT and ReFS all take names of up to 255 characters.
    constexpr std::size_t longest_component = 255;
    // And the whole path, this directory and a separator included, must
    // stay below MAX_PATH characters. These count UTF-16 units; names count
    // bytes, never fewer than their units, so a name that fits here fits.
    wchar_t dir[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
    if (n == 0 || n >= MAX_PATH)
        return 0;
    std::size_t used = n + (dir[n - 1] == L'\\' ? 0 : 1);
    std::size_t room = used < MAX_PATH - 1 ? MAX_PATH - 1 - used : 0;
    return room < longest_component ? room : longest_component;
}

int reserved_name_reason(const std::string& name)
{
    if (is_reserved_windows_name(name))
        return windows_code(ERROR_INVALID_NAME);
    const std::wstring wide = to_wide(name);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    // A directory is left to is_directory, which refuses it as one,
    // whatever its name (that for incomplete data has the staging prefix).
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    if (has_staging_prefix(name))
        return windows_code(ERROR_INVALID_NAME);
    if (int err = staging_alias_reason(wide))
        return err;
    // Windows refuses to replace a read-only file, and would only say so
    // once the whole content had come. The flag is the owner's word that
    // the file stays as it is, so it is kept, and the transfer refused now.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return windows_code(ERROR_FILE_READ_ONLY);
    return 0;
}

bool is_directory(const std::string& name)
{
    DWORD attributes = GetFileAttributesW(to_wide(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
