#include "platform/win32/names.h"

#include <cstddef>
#include <string_view>

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i]))
            return false;
    }
    return true;
}

// The digits after COM and LPT: 0-9, and the superscripts 1, 2 and 3 as
// the Western code page (B9, B2, B3) and as UTF-8 (C2 B9, C2 B2, C2 B3)
// spell them, since the bytes reach Windows in whichever the system uses.
bool is_port_number(std::string_view s)
{
    if (s.size() == 1)
        return (s[0] >= '0' && s[0] <= '9') || s[0] == '\xB9' || s[0] == '\xB2' || s[0] == '\xB3';
    return s.size() == 2 && s[0] == '\xC2' && (s[1] == '\xB9' || s[1] == '\xB2' || s[1] == '\xB3');
}

bool is_device_name(std::string_view base)
{
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equal_ignoring_case(base, device))
            return true;
    }
    return base.size() > 3 &&
           (equal_ignoring_case(base.substr(0, 3), "COM") ||
            equal_ignoring_case(base.substr(0, 3), "LPT")) &&
           is_port_number(base.substr(3));
}

}  // namespace

bool is_reserved_windows_name(const std::string& name)
{
    if (name.empty())
        return false;
    if (name.back() == '.' || name.back() == ' ')
        return true;
    for (unsigned char c : name) {
        if (c >= 0x01 && c <= 0x1F)
            return true;
    }
    // Windows looks at the part before the first dot, less trailing spaces:
    // "nul.txt", "Com1.tar.gz" and "aux .c" all name devices.
    std::string_view base(name);
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    return is_device_name(base);
}

std::size_t windows_last_component_start(std::string_view path)
{
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    const std::size_t after_drive = drive ? 2 : 0;
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos || separator + 1 < after_drive ? after_drive
                                                                              : separator + 1;
}
