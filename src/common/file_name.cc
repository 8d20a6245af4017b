#include "common/file_name.h"

#include "common/transfer_format.h"
#include "platform/staging.h"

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

namespace {

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

std::string console_name(const std::string& name)
{
    std::string shown;
    shown.reserve(name.size());
    for (unsigned char c : name) {
        if (is_control(c)) {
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

std::string stored_name(const std::string& sent)
{
    char name[longest_sent_name + 1] = {};
    sent.copy(name, longest_sent_name);
    remove_illegal_chars(name);
    return name;
}

const char* unsendable_reason(const std::string& name)
{
    if (name.empty())
        return "the name is empty";
    if (name.size() > longest_sent_name)
        return "the name is longer than 517 bytes";
    if (name == "." || name == "..")
        return "the receiver cannot store a file of that name";
    return nullptr;
}

bool has_control_bytes(const std::string& name)
{
    for (unsigned char c : name) {
        if (is_control(c))
            return true;
    }
    return false;
}
