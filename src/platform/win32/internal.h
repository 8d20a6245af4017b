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

// errno values and Windows codes overlap (2 is ENOENT and also
// ERROR_FILE_NOT_FOUND), so a code from Windows Sockets or the system
// carries this bit, which no errno value and no Windows code has.
constexpr int windows_code_flag = 1 << 29;

inline int windows_code(DWORD code) { return windows_code_flag | static_cast<int>(code & ~static_cast<DWORD>(windows_code_flag)); }

inline int last_socket_error() { return windows_code(static_cast<DWORD>(WSAGetLastError())); }

// Bytes as the wide functions take them. Bytes that are valid UTF-8 are
// read as UTF-8, which is how names travel between the programs; any
// others in the ANSI code page, as the ...A functions would read them, so
// that such a name is stored as it was before names were UTF-8.
std::wstring to_wide(const std::string& bytes);

// UTF-16 from the system (the command line, a name) as UTF-8. A lone
// surrogate, which no UTF-8 can hold, becomes U+FFFD.
std::string to_utf8(const wchar_t* text, std::size_t size);
