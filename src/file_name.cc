#include "file_name.h"

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void remove_illegal_chars(char* name)
{
    for (char* p = name; *p != '\0'; ++p) {
        if (std::strchr("\n\r\"*/:<>?\\|", *p) != nullptr)
            *p = ' ';
    }
}

std::string console_name(const std::string& name)
{
    std::string shown;
    shown.reserve(name.size());
    for (unsigned char c : name) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

int unstorable_reason(const std::string& name)
{
    if (name.empty())
        return ENOENT;
    if (name == "." || name == "..")
        return EISDIR;
    if (name.size() > longest_file_name())
        return ENAMETOOLONG;
    if (int err = reserved_name_reason(name))
        return err;
    if (is_directory(name))
        return EISDIR;
    return 0;
}
