// Windows side of the platform layer: error texts, for errno values, for
// the codes of Windows Sockets and of the system, and for the Windows
// side's own reasons.
#include "platform/win32/internal.h"

#include "platform/errors.h"

#include <cstdio>
#include <cstring>
#include <iterator>

std::string error_text(int code)
{
    switch (code) {
    case short_name_reason:
        return "The name is the short (8.3) name of another file";
    case inexact_name_reason: {
        const UINT code_page = GetACP();
        char buf[128];
        if (code_page == CP_UTF8)
            std::snprintf(buf, sizeof buf,
                          "The name is not valid UTF-8, and the ANSI code page is UTF-8 too (%u)",
                          code_page);
        else
            std::snprintf(buf, sizeof buf,
                          "The name is neither UTF-8 nor convertible one to one through the ANSI "
                          "code page (%u)",
                          code_page);
        return buf;
    }
    default:
        break;
    }
    if ((code & windows_code_flag) == 0) {
        // The C runtime keeps strerror's text per thread.
        return std::strerror(code);
    }
    DWORD windows = static_cast<DWORD>(code & ~windows_code_flag);
    // The wide text, as UTF-8: the ...A text would be in the ANSI code
    // page, and a line with a UTF-8 name and such a reason would be in two
    // encodings at once.
    wchar_t text[512];
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, windows, 0, text, static_cast<DWORD>(std::size(text)), nullptr);
    // The system's texts end in a period and a line break or a space; the
    // line has its own end, and its reason may be followed by more (";
    // kept in ..."), as strerror's texts are.
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' ||
                     text[n - 1] == L'.'))
        --n;
    if (n == 0) {
        // Without a text (Wine has none for Windows Sockets), the number.
        bool sockets = windows >= WSABASEERR && windows < WSABASEERR + 1100;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s error %lu", sockets ? "Windows Sockets" : "Windows",
                      static_cast<unsigned long>(windows));
        return buf;
    }
    return to_utf8(text, n);
}
