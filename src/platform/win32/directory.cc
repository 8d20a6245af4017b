// Windows side of the platform layer: the entries of the working directory,
// files created, flushed, renamed, listed and removed there, through the
// wide Win32 functions, and what Windows' names are.
#include "platform/win32/internal.h"

#include <fcntl.h>
#include <io.h>

#include "common/utf8.h"
#include "platform/directory.h"
#include "platform/win32/names.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Whether the system deletes the file once its last handle is closed, which
// it also does for a process that is killed or dies: so a new file is
// marked from its creation until it is renamed, and no kill leaves it
// behind.
int set_delete_on_close(HANDLE h, bool on)
{
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(on ? TRUE : FALSE)};
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)
               ? 0
               : windows_code(GetLastError());
}

// The errors with which Windows refuses a move for a moment while another
// program has one of the files open: antivirus, the search indexer and
// backup tools open a file right after it is written or replaced.
bool is_passing_refusal(DWORD code)
{
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
           code == ERROR_LOCK_VIOLATION;
}

// How long a move is tried again after such a refusal, and how often.
constexpr std::chrono::milliseconds move_retry_limit{1000};
constexpr DWORD move_retry_pause_ms = 50;

// The ways an open file is moved onto a name, best first. The first two
// rename through the handle held open, so nothing opens the file
// a second time by name (a folder that grants creating files but not
// deleting them refuses that). With POSIX semantics, a file at the name
// that others hold open sharing deletion (indexers, scanners, most
// viewers) is replaced all the same, and they keep reading the old one;
// the other two ways fail while anything holds it open.
enum class move_way { posix_rename, rename, move_by_name };

// The errors of a Windows or a file system that does not have a way:
// ERROR_NOT_SUPPORTED and ERROR_INVALID_PARAMETER, with which file systems
// without FileRenameInfoEx (some ReFS and older NTFS volumes among them),
// Windows before 10 1607 and Wine 8 refuse it; ERROR_INVALID_FUNCTION
// and ERROR_CALL_NOT_IMPLEMENTED, with which drivers and Wine refuse a
// request they do not implement.
bool is_unsupported(DWORD code)
{
    return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER ||
           code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames the file open as h onto target (a path as MoveFileExW takes it,
// which Windows resolves from the working directory), replacing what is
// there. False with the reason in GetLastError.
bool rename_through_handle(HANDLE h, const std::wstring& target, bool posix_semantics)
{
    const std::size_t name_bytes = target.size() * sizeof(WCHAR);
    const std::size_t name_at = offsetof(rename_information, file_name);
    if (name_bytes > MAXDWORD - name_at - sizeof(WCHAR)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // Zeroed, so the terminating NUL is there; operator new aligns it
    // for the HANDLE inside.
    std::vector<unsigned char> buffer(name_at + name_bytes + sizeof(WCHAR));
    auto* info = new (buffer.data()) rename_information{};
    if (posix_semantics)
        info->flags = FILE_RENAME_FLAG_POSIX_SEMANTICS | FILE_RENAME_FLAG_REPLACE_IF_EXISTS;
    else
        info->replace_if_exists = TRUE;
    info->root_directory = nullptr;
    info->file_name_length = static_cast<DWORD>(name_bytes);
    std::memcpy(buffer.data() + name_at, target.data(), name_bytes);
    return SetFileInformationByHandle(h, posix_semantics ? file_rename_info_ex : FileRenameInfo,
                                      buffer.data(), static_cast<DWORD>(buffer.size())) != 0;
}

// One try of way. False with the reason in GetLastError.
bool move_once(HANDLE h, move_way way, const std::wstring& source, const std::wstring& target,
               DWORD move_flags)
{
    switch (way) {
    case move_way::posix_rename:
        return rename_through_handle(h, target, true);
    case move_way::rename:
        return rename_through_handle(h, target, false);
    case move_way::move_by_name:
        break;
    }
    // The handle stays open: it shares deletion, which the move needs.
    return MoveFileExW(source.c_str(), target.c_str(), move_flags) != 0;
}

// Moves the open file, created as source, onto target, replacing a file
// there: by the first way that this Windows and file system have, and
// for up to about a second again while Windows refuses for a moment. A
// directory at target is refused: Windows refuses to replace one, and
// Wine replaces it, contents and all. The file stays marked for deletion
// but during each try, so that a process killed meanwhile leaves nothing
// behind, and it is marked again after every failed one. Returns an error
// code.
int move_open_file(int fd, const std::wstring& source, const std::wstring& target, DWORD move_flags)
{
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    const HANDLE h = handle_of(fd);
    const auto deadline = std::chrono::steady_clock::now() + move_retry_limit;
    move_way way = move_way::posix_rename;
    for (;;) {
        if (int err = set_delete_on_close(h, false))
            return err;
        if (move_once(h, way, source, target, move_flags))
            return 0;
        DWORD code = GetLastError();
        // Unmarked, the file would outlive a failure; remove_new_file
        // removes it by name if this fails too.
        if (set_delete_on_close(h, true) != 0)
            return windows_code(code);
        if (way != move_way::move_by_name && is_unsupported(code)) {
            way = way == move_way::posix_rename ? move_way::rename : move_way::move_by_name;
            continue;
        }
        if (!is_passing_refusal(code) || std::chrono::steady_clock::now() >= deadline)
            return windows_code(code);
        Sleep(move_retry_pause_ms);
    }
}

// dir as a real directory: not missing, not a file, not a link or junction.
bool is_real_directory(const std::wstring& dir)
{
    DWORD attributes = GetFileAttributesW(dir.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

int create_new_file(const std::string& name, int* file)
{
    const std::wstring wide = to_wide(name);
    // Shared for reading, so that a scanner may look in, and for deletion,
    // so that the move at the commit can take it while it is open.
    HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // The caller tells a name that is taken from every other failure.
        return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? EEXIST
                                                                         : windows_code(code);
    }
    if (int err = set_delete_on_close(h, true)) {
        CloseHandle(h);
        DeleteFileW(wide.c_str());
        return err;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        int err = errno;
        CloseHandle(h);  // marked: the close removes it
        return err;
    }
    *file = fd;
    return 0;
}

int lock_open_file(int) { return 0; }

namespace {

// The volume and file index of an open handle: what tells one file from
// another, whatever its names.
bool identity_of(HANDLE h, BY_HANDLE_FILE_INFORMATION* info)
{
    return GetFileInformationByHandle(h, info) != 0;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool open_file_is_named(int file, const std::string& name)
{
    BY_HANDLE_FILE_INFORMATION open_one, named;
    if (!identity_of(handle_of(file), &open_one))
        return false;
    // Only to look: no access, every kind of sharing, the link itself.
    HANDLE h = CreateFileW(
        to_wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool same = identity_of(h, &named) && same_file(open_one, named);
    CloseHandle(h);
    return same;
}

int remove_file_if_open(const std::string& name, int file)
{
    if (!open_file_is_named(file, name))
        return ENOENT;
    return DeleteFileW(to_wide(name).c_str()) ? 0 : windows_code(GetLastError());
}

int remove_new_file(int file, const std::string& name)
{
    // Marked for deletion, the close removes it; only where the mark could
    // not be set back after a failed move is it removed by name.
    if (set_delete_on_close(handle_of(file), true) == 0) {
        _close(file);
        return 0;
    }
    int err = remove_file_if_open(name, file);
    _close(file);
    return err;
}

int remove_unheld_file(const std::string& name)
{
    // Sharing nothing: while any other handle is open on it, the one
    // create_new_file gave above all, this fails with a sharing violation.
    HANDLE h = CreateFileW(to_wide(name).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A file that create_new_file made is marked for deletion until it
        // is renamed, and Windows refuses every open of such a file.
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
            code == ERROR_ACCESS_DENIED)
            return EBUSY;
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                            : windows_code(code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    int err = 0;
    if (!identity_of(h, &info))
        err = windows_code(GetLastError());
    else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
             0)
        err = ENOENT;
    else
        err = set_delete_on_close(h, true);
    CloseHandle(h);
    return err;
}

int flush_file(int file)
{
    return FlushFileBuffers(handle_of(file)) ? 0 : windows_code(GetLastError());
}

void start_writing_out(int, std::uint64_t, std::uint64_t) {}

int rename_open_file(int file, const std::string& from, const std::string& to)
{
    if (!open_file_is_named(file, from))
        return ENOENT;
    // Replaces a file of that name in one step: a reader sees the old file
    // or the new one, never a part. MOVEFILE_WRITE_THROUGH promises only
    // that a move done as a copy and a delete is flushed; this one stays
    // on its volume, where the flag adds nothing documented.
    return move_open_file(file, to_wide(from), to_wide(to),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

int rename_open_file_into(int file, const std::string& from, const std::string& dir,
                          const std::string& to)
{
    if (!open_file_is_named(file, from))
        return ENOENT;
    const std::wstring directory = to_wide(dir);
    if (!is_real_directory(directory))
        return ENOTDIR;
    return move_open_file(file, to_wide(from), directory + L"\\" + to_wide(to),
                          MOVEFILE_REPLACE_EXISTING);
}

// Windows has no flush of a directory's entries; the rename's own
// MOVEFILE_WRITE_THROUGH is what there is.
int flush_working_directory() { return 0; }

int make_directory(const std::string& dir)
{
    if (CreateDirectoryW(to_wide(dir).c_str(), nullptr))
        return 0;
    DWORD code = GetLastError();
    return code == ERROR_ALREADY_EXISTS ? EEXIST : windows_code(code);
}

int remove_file_in(const std::string& dir, const std::string& name)
{
    const std::wstring directory = to_wide(dir);
    if (!is_real_directory(directory))
        return ENOTDIR;
    return DeleteFileW((directory + L"\\" + to_wide(name)).c_str()) ? 0
                                                                    : windows_code(GetLastError());
}

int list_working_directory(const std::string& prefix, std::vector<directory_entry>* entries)
{
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((to_wide(prefix) + L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? 0 : windows_code(code);
    }
    do {
        bool regular = (entry.dwFileAttributes &
                        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
        entries->push_back(
            {to_utf8(entry.cFileName, std::wcslen(entry.cFileName)), regular,
             regular ? (std::uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow : 0});
    } while (FindNextFileW(search, &entry));
    DWORD code = GetLastError();
    FindClose(search);
    return code == ERROR_NO_MORE_FILES ? 0 : windows_code(code);
}

int list_directory_in(const std::string& dir, std::vector<directory_entry>* entries)
{
    const std::wstring directory = to_wide(dir);
    if (!is_real_directory(directory))
        return GetFileAttributesW(directory.c_str()) == INVALID_FILE_ATTRIBUTES ? ENOENT : ENOTDIR;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? 0 : windows_code(code);
    }
    do {
        const std::string name = to_utf8(entry.cFileName, std::wcslen(entry.cFileName));
        if (name == "." || name == "..")
            continue;
        const DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        bool regular = (entry.dwFileAttributes & not_regular) == 0;
        std::uint64_t size = (std::uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow;
        entries->push_back({name, regular, regular ? size : 0});
    } while (FindNextFileW(search, &entry));
    DWORD code = GetLastError();
    FindClose(search);
    return code == ERROR_NO_MORE_FILES ? 0 : windows_code(code);
}

bool is_directory(const std::string& name)
{
    DWORD attributes = GetFileAttributesW(to_wide(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int current_directory(std::string* path)
{
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0)
        return windows_code(GetLastError());
    std::wstring dir(n, L'\0');
    n = GetCurrentDirectoryW(n, dir.data());
    if (n == 0 || n >= dir.size())
        return windows_code(GetLastError());
    *path = to_utf8(dir.data(), n);
    return 0;
}

int change_directory(const std::string& path)
{
    return SetCurrentDirectoryW(to_wide(path).c_str()) ? 0 : windows_code(GetLastError());
}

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

bool names_may_hold_colon() { return false; }

int system_reserved_name(const std::string& name)
{
    return is_reserved_windows_name(name) ? windows_code(ERROR_INVALID_NAME) : 0;
}

int invalid_name_error() { return windows_code(ERROR_INVALID_NAME); }

int long_name_of(const std::string& name, std::string* long_name)
{
    const std::wstring wide = to_wide(name);
    std::wstring found(MAX_PATH, L'\0');
    DWORD n = GetLongPathNameW(wide.c_str(), found.data(), static_cast<DWORD>(found.size()));
    if (n >= found.size()) {
        found.resize(n);
        n = GetLongPathNameW(wide.c_str(), found.data(), static_cast<DWORD>(found.size()));
    }
    if (n == 0) {
        DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return windows_code(code);
        *long_name = name;  // nothing there: no other spelling
        return 0;
    }
    *long_name = to_utf8(found.data(), n);
    return 0;
}

bool same_name(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    const std::wstring wide_a = to_wide(a), wide_b = to_wide(b);
    if (wide_a.empty() || wide_b.empty() || wide_a.size() > INT_MAX || wide_b.size() > INT_MAX)
        return false;
    // Windows' own comparison of names, case folded as the file systems do.
    return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

int short_name_error() { return short_name_reason; }

int inexact_system_name(const std::string& name)
{
    return is_valid_utf8(name) || is_exact_in_ansi_code_page(name) ? 0 : inexact_name_reason;
}

int replace_refusal(const std::string& name)
{
    // Windows refuses to replace a read-only file, and would only say so
    // once the whole content had come.
    DWORD attributes = GetFileAttributesW(to_wide(name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return windows_code(ERROR_FILE_READ_ONLY);
    return 0;
}
