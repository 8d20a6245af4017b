// Windows side of the platform layer: files opened by path, read, spooled
// and written, through the C runtime, by their wide names.
#include "platform/win32/internal.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/win32/names.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>

std::size_t last_component_start(const std::string& path)
{
    return windows_last_component_start(path);
}

int open_for_reading(const std::string& path, int* file)
{
    const std::wstring wide = to_wide(path);
    // The C runtime cannot open a directory at all; say what it is.
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return errno;
    *file = fd;
    return 0;
}

int describe_file(int file, file_facts* facts)
{
    // Standard input starts in text mode, which would turn CR LF into LF
    // and end at a Ctrl-Z: every file is read as bytes.
    if (_setmode(file, _O_BINARY) == -1)
        return errno;
    struct _stati64 st;
    if (_fstati64(file, &st) != 0)
        return errno;
    facts->regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    facts->directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    facts->size = facts->regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    __int64 at = facts->regular ? _telli64(file) : 0;
    facts->position = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    facts->size_reliable = true;
    return 0;
}

int close_file(int file) { return _close(file) == 0 ? 0 : errno; }

// GetTempPath looks at TMP first, then TEMP.

int create_spool_file(const std::string& prefix, int* file, std::string* directory)
{
    // Wide: the user's name in %TEMP% may have characters that the ANSI
    // code page lacks.
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0)
        return windows_code(GetLastError());
    if (n > MAX_PATH)
        return ENAMETOOLONG;
    *directory = to_utf8(dir, n);
    const std::wstring start = std::wstring(dir, n) + to_wide(prefix);
    static std::atomic<unsigned long> counter{0};
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        wchar_t unique[64];
        std::swprintf(unique, 64, L"%lu-%lu.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      counter.fetch_add(1));
        const std::wstring path = start + unique;
        // Deleted by the system when it is closed, however the process ends.
        int fd = _wopen(path.c_str(),
                        _O_RDWR | _O_BINARY | _O_CREAT | _O_EXCL | _O_TEMPORARY | _O_SHORT_LIVED |
                            _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            *file = fd;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int read_file_some(int file, void* buf, std::size_t len, std::size_t* got)
{
    int n = _read(file, buf, len > INT_MAX ? INT_MAX : static_cast<unsigned>(len));
    if (n < 0)
        return errno;
    *got = static_cast<std::size_t>(n);
    return 0;
}

int write_file_some(int file, const void* data, std::size_t len, std::size_t* wrote)
{
    int n = _write(file, data, len > INT_MAX ? INT_MAX : static_cast<unsigned>(len));
    if (n < 0)
        return errno;
    *wrote = static_cast<std::size_t>(n);
    return 0;
}
