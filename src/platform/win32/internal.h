// Inside the Windows side of the platform layer: the Windows headers, how
// Windows' own error codes become the layer's error codes, and the
// programs' bytes as Windows' UTF-16.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <string>

// Renaming an open file through its handle with FileRenameInfoEx (Windows
// 10 1607 and later), as Microsoft documents it. MinGW-w64 headers declare
// the class only for some _WIN32_WINNT values, and older ones lack the
// flags and declare FILE_RENAME_INFO without Flags, which shares its first
// field with ReplaceIfExists; so the number, the flags and the layout are
// spelt out here.
constexpr FILE_INFO_BY_HANDLE_CLASS file_rename_info_ex =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif

struct rename_information {
    union {
        BOOLEAN replace_if_exists;  // FileRenameInfo
        DWORD flags;                // FileRenameInfoEx
    };
    HANDLE root_directory;
    DWORD file_name_length;  // in bytes, without the terminating NUL
    WCHAR file_name[1];      // NUL-terminated: some paths of Windows read up to the NUL
};
static_assert(offsetof(rename_information, root_directory) ==
              offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(rename_information, file_name) == offsetof(FILE_RENAME_INFO, FileName));

// errno values and Windows codes overlap (2 is ENOENT and also
// ERROR_FILE_NOT_FOUND), so a code from Windows Sockets or the system
// carries this bit, which no errno value and no Windows code has.
constexpr int windows_code_flag = 1 << 29;

inline int windows_code(DWORD code)
{
    return windows_code_flag | static_cast<int>(code & ~static_cast<DWORD>(windows_code_flag));
}

// Reasons of the Windows side's own, for refusals that Windows has no
// code for; error_text gives their texts. No errno value has this bit, and
// they do not carry windows_code_flag.
constexpr int own_reason_flag = 1 << 28;
constexpr int short_name_reason = own_reason_flag | 1;
constexpr int inexact_name_reason = own_reason_flag | 2;

inline int last_socket_error() { return windows_code(static_cast<DWORD>(WSAGetLastError())); }

// Bytes as the wide functions take them. Bytes that are valid UTF-8 are
// read as UTF-8, which is how names travel between the programs; any
// others in the ANSI code page, as the ...A functions would read them, so
// that such a name is stored as it was before names were UTF-8.
std::wstring to_wide(const std::string& bytes);

// True when bytes that are not UTF-8 convert through the ANSI code page to
// characters that convert back to the very same bytes, with no byte that
// the code page lacks: so no other bytes reach the same name. Never where
// the ANSI code page is UTF-8.
bool is_exact_in_ansi_code_page(const std::string& bytes);

// UTF-16 from the system (the command line, a name) as UTF-8. A lone
// surrogate, which no UTF-8 can hold, becomes U+FFFD.
std::string to_utf8(const wchar_t* text, std::size_t size);
