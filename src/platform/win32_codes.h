// Inside the Windows side of the platform layer: the Windows headers, and
// how Windows' own error codes become the layer's error codes.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <windows.h>

// errno values and Windows codes overlap (2 is ENOENT and also
// ERROR_FILE_NOT_FOUND), so a code from Windows Sockets or the system
// carries this bit, which no errno value and no Windows code has.
constexpr int windows_code_flag = 1 << 29;

inline int windows_code(DWORD code) { return windows_code_flag | static_cast<int>(code & ~static_cast<DWORD>(windows_code_flag)); }

inline int last_socket_error() { return windows_code(static_cast<DWORD>(WSAGetLastError())); }
