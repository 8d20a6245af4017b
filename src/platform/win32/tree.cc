// Windows side of the platform layer: directory trees, as they are read,
// by wide names. Windows has no permission bits and no owners: a
// directory shows as 0755, a file as 0644, or 0444 when it is read-only.
// Symbolic links and junctions (reparse points) show as other entries
// (entry_kind::other); no entry is opened through one. A directory
// is held open by a handle that lets no one rename or remove it, so the
// names under it stay its own; each entry opened is checked by its volume
// and file index all the same.
#include "platform/win32/internal.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/tree.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <new>

struct tree_directory {
    HANDLE handle;
    std::wstring path;  // ends without a separator
};

namespace {

// 100-nanosecond intervals from 1601 to 1970.
constexpr std::int64_t windows_epoch_offset = 116444736000000000;
constexpr std::int64_t intervals_a_second = 10000000;

std::int64_t unix_seconds(const FILETIME& t)
{
    const std::int64_t intervals = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (intervals - windows_epoch_offset) / intervals_a_second;
}

void fill_facts(const BY_HANDLE_FILE_INFORMATION& info, entry_facts* facts)
{
    const DWORD attributes = info.dwFileAttributes;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        facts->kind = entry_kind::other;
    else
        facts->kind = directory ? entry_kind::directory : entry_kind::regular;
    facts->mode = directory ? 0755 : (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    facts->size =
        directory ? 0 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts->modified = unix_seconds(info.ftLastWriteTime);
    facts->user = 0;
    facts->group = 0;
    facts->device = info.dwVolumeSerialNumber;
    facts->file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts->dense = true;  // holes are read as data here
}

// Opens path for access, sharing as given, the reparse point itself
// unless follow; the facts of what was opened. Returns an error code.
int open_handle(const std::wstring& path, DWORD access, DWORD share, bool follow, HANDLE* h,
                entry_facts* facts)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE opened =
        CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return windows_code(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(opened, &info)) {
        DWORD err = GetLastError();
        CloseHandle(opened);
        return windows_code(err);
    }
    fill_facts(info, facts);
    *h = opened;
    return 0;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Others may read and write in it, but not rename or remove it.
constexpr DWORD share_but_delete = FILE_SHARE_READ | FILE_SHARE_WRITE;

int hold_directory(const std::wstring& path, bool follow, tree_directory** dir, entry_facts* facts)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    if (int err = open_handle(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share_but_delete,
                              follow, &h, facts))
        return err;
    if (facts->kind != entry_kind::directory) {
        CloseHandle(h);
        return ENOTDIR;
    }
    auto* held = new (std::nothrow) tree_directory{h, path};
    if (held == nullptr) {
        CloseHandle(h);
        return ENOMEM;
    }
    while (!held->path.empty() && (held->path.back() == L'\\' || held->path.back() == L'/'))
        held->path.pop_back();
    *dir = held;
    return 0;
}

std::wstring path_in(const tree_directory* dir, const std::string& name)
{
    return dir->path + L"\\" + to_wide(name);
}

struct find_closer {
    HANDLE h;
    ~find_closer() { FindClose(h); }
};

}  // namespace

int describe_target(const std::string& path, entry_facts* facts)
{
    // Opening follows links and junctions to what they name.
    HANDLE h = INVALID_HANDLE_VALUE;
    if (int err = open_handle(to_wide(path), FILE_READ_ATTRIBUTES, share_all, true, &h, facts))
        return err;
    CloseHandle(h);
    // What a link leads to is what counts, not that it was reached by one.
    if (facts->kind == entry_kind::other)
        facts->kind = facts->mode == 0755 ? entry_kind::directory : entry_kind::regular;
    return 0;
}

int open_top_directory(const std::string& path, tree_directory** dir, entry_facts* facts)
{
    return hold_directory(to_wide(path), true, dir, facts);
}

int open_directory_in(tree_directory* dir, const std::string& name, tree_directory** opened,
                      entry_facts* facts)
{
    return hold_directory(path_in(dir, name), false, opened, facts);
}

void close_tree_directory(tree_directory* dir)
{
    if (dir == nullptr)
        return;
    CloseHandle(dir->handle);
    delete dir;
}

int list_tree_directory(tree_directory* dir, std::vector<std::string>* names)
{
    const std::wstring pattern = dir->path + L"\\*";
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

int describe_entry_in(tree_directory* dir, const std::string& name, entry_facts* facts)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    if (int err =
            open_handle(path_in(dir, name), FILE_READ_ATTRIBUTES, share_all, false, &h, facts))
        return err;
    CloseHandle(h);
    return 0;
}

int check_readable_in(tree_directory* dir, const std::string& name, const entry_facts&)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    entry_facts facts{};
    if (int err = open_handle(path_in(dir, name), GENERIC_READ, share_all, false, &h, &facts))
        return err;
    CloseHandle(h);
    return 0;
}

int read_link_in(tree_directory*, const std::string&, std::string*) { return ENOTSUP; }

int open_file_in(tree_directory* dir, const std::string& name, int* file, entry_facts* facts)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    if (int err = open_handle(path_in(dir, name), GENERIC_READ, share_all, false, &h, facts))
        return err;
    if (facts->kind != entry_kind::regular) {
        CloseHandle(h);
        return EINVAL;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return EMFILE;
    }
    *file = fd;
    return 0;
}

std::size_t open_files_limit() { return static_cast<std::size_t>(_getmaxstdio()); }

int size_now(int file, std::uint64_t* size)
{
    struct _stati64 st;
    if (_fstati64(file, &st) != 0)
        return errno;
    *size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return 0;
}

int directory_own_name(const std::string& path, std::string* name)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    entry_facts facts{};
    if (int err = open_handle(to_wide(path), FILE_READ_ATTRIBUTES, share_all, true, &h, &facts))
        return err;
    DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    std::wstring full(n, L'\0');
    if (n > 0)
        n = GetFinalPathNameByHandleW(h, full.data(), n, FILE_NAME_NORMALIZED);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= full.size())
        return windows_code(err);
    full.resize(n);
    while (!full.empty() && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    const std::size_t cut = full.find_last_of(L"\\/");
    std::wstring last = cut == std::wstring::npos ? full : full.substr(cut + 1);
    // "\\?\C:\" is a volume's root: it has no name of its own.
    if (last.empty() || last.back() == L':')
        last.clear();
    *name = to_utf8(last.data(), last.size());
    return 0;
}

int find_data(int, std::uint64_t from, std::uint64_t* data, std::uint64_t* hole)
{
    *data = from;
    *hole = UINT64_MAX;
    return 0;
}
