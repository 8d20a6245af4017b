// Windows side of the platform layer: directory trees, as they are read,
// by wide names. Windows has no permission bits and no owners: a
// directory shows as 0755, a file as 0644, or 0444 when it is read-only.
// Symbolic links and junctions (reparse points) show as other entries
// (entry_kind::other).
#include "platform/win32/internal.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/tree.h"

#include <cerrno>
#include <cwchar>

namespace {

// 100-nanosecond intervals from 1601 to 1970.
constexpr std::int64_t windows_epoch_offset = 116444736000000000;
constexpr std::int64_t intervals_a_second = 10000000;

std::int64_t unix_seconds(const FILETIME& t)
{
    const std::int64_t intervals =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (intervals - windows_epoch_offset) / intervals_a_second;
}

void fill_facts(DWORD attributes, const FILETIME& written, DWORD size_high, DWORD size_low, entry_facts* facts)
{
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        facts->kind = entry_kind::other;
    else
        facts->kind = directory ? entry_kind::directory : entry_kind::regular;
    facts->mode = directory ? 0755 : (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    facts->size = directory ? 0 : (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    facts->modified = unix_seconds(written);
    facts->user = 0;
    facts->group = 0;
}

struct find_closer {
    HANDLE h;
    ~find_closer() { FindClose(h); }
};

}  // namespace

int list_directory(const std::string& path, std::vector<std::string>* names)
{
    const std::wstring pattern = to_wide(path) + L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return windows_code(GetLastError());
    find_closer closer{h};
    names->clear();
    do {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0)
            names->push_back(to_utf8(found.cFileName, std::wcslen(found.cFileName)));
    } while (FindNextFileW(h, &found));
    DWORD err = GetLastError();
    return err == ERROR_NO_MORE_FILES ? 0 : windows_code(err);
}

int describe_entry(const std::string& path, entry_facts* facts)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data))
        return windows_code(GetLastError());
    fill_facts(data.dwFileAttributes, data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow, facts);
    return 0;
}

int describe_target(const std::string& path, entry_facts* facts)
{
    // Opening follows links and junctions to what they name.
    HANDLE h = CreateFileW(to_wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return windows_code(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok)
        return windows_code(err);
    fill_facts(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), info.ftLastWriteTime,
               info.nFileSizeHigh, info.nFileSizeLow, facts);
    return 0;
}

int read_link(const std::string&, std::string*) { return ENOTSUP; }

int open_regular_file(const std::string& path, int* file)
{
    entry_facts facts{};
    if (int err = describe_entry(path, &facts))
        return err;
    if (facts.kind != entry_kind::regular)
        return EINVAL;
    int fd = _wopen(to_wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return errno;
    *file = fd;
    return 0;
}

int absolute_path(const std::string& path, std::string* absolute)
{
    const std::wstring wide = to_wide(path);
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return windows_code(GetLastError());
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size())
        return windows_code(GetLastError());
    *absolute = to_utf8(full.data(), n);
    return 0;
}

int find_data(int, std::uint64_t from, std::uint64_t* data, std::uint64_t* hole)
{
    *data = from;
    *hole = UINT64_MAX;
    return 0;
}
