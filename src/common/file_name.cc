/*
 * Makes names fit for disk or for a terminal. Cleaning goes byte by byte, which leaves multi-byte
 * UTF-8 intact because the replaced bytes are all ASCII. The console form and the control check
 * instead walk whole characters, stepping one byte past invalid input so that their loops always
 * advance.
 */
#include "common/file_name.h"

#include "common/transfer_format.h"
#include "common/utf8.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string_view>

void remove_illegal_chars(char* name)
{
    for (char* p = name; *p != '\0'; ++p) {
        if (std::strchr("\n\r\"*/:<>?\\|", *p) != nullptr)
            *p = ' ';
    }
}

namespace {

// C0 controls but tab, DEL, and the C1 controls that many terminals also
// act on (U+009B is CSI).
bool is_control(std::uint32_t c) { return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string* shown, std::string_view bytes)
{
    // Unsigned, so that 0x9B prints as \x9b without sign extension; U+009B, bytes C2 9B, becomes
    // \xc2\x9b.
    for (unsigned char c : bytes) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        *shown += escaped;
    }
}

}  // namespace

std::string console_name(const std::string& name)
{
    std::string shown;
    shown.reserve(name.size());
    std::string_view rest(name);
    while (!rest.empty()) {
        std::uint32_t c = 0;
        std::size_t n = utf8_character_length(rest, &c);
        // A byte that starts no valid character is escaped alone; the
        // bytes after it are looked at afresh.
        std::size_t taken = n == 0 ? 1 : n;
        if (n == 0 || is_control(c))
            append_escaped(&shown, rest.substr(0, taken));
        else
            shown.append(rest.substr(0, taken));
        rest.remove_prefix(taken);
    }
    return shown;
}

std::string stored_name(const std::string& sent)
{
    // The zero fill ends the name, since copy adds no NUL; a NUL within sent cuts it short.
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

// Each escape turns one byte into four, so the forms differ exactly when something was escaped.
bool has_control_bytes(const std::string& name) { return console_name(name) != name; }

bool has_control_characters(const std::string& name)
{
    std::string_view rest(name);
    while (!rest.empty()) {
        std::uint32_t c = 0;
        std::size_t n = utf8_character_length(rest, &c);
        // n comes first: c is still 0 after an invalid byte, and 0 counts as a control.
        if (n != 0 && is_control(c))
            return true;
        rest.remove_prefix(n == 0 ? 1 : n);
    }
    return false;
}
