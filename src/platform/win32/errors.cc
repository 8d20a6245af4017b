// Windows side of the platform layer: error texts, for errno values and
// for the codes of Windows Sockets and of the system.
#include "platform/win32/internal.h"

#include "platform/errors.h"

#include <cstdio>
#include <cstring>

std::string error_text(int code)
{
    if ((code & windows_code_flag) == 0) {
        // The C runtime keeps strerror's text per thread.
        return std::strerror(code);
    }
    DWORD windows = static_cast<DWORD>(code & ~windows_code_flag);
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, windows, 0, buf, sizeof buf, nullptr);
    // The system's texts end in a line break or a space; the line has its own.
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' '))
        --n;
    if (n == 0) {
        // Without a text (Wine has none for Windows Sockets), the number.
        bool sockets = windows >= WSABASEERR && windows < WSABASEERR + 1100;
        std::snprintf(buf, sizeof buf, "%s error %lu", sockets ? "Windows Sockets" : "Windows",
                      static_cast<unsigned long>(windows));
        return buf;
    }
    return std::string(buf, n);
}

