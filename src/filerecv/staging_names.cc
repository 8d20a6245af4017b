#include "filerecv/staging_names.h"

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/process.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string staging_prefix()
{
    return std::string(".filerecv") + (names_may_hold_colon() ? ':' : '-');
}

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::size_t random_digits = 16;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

int new_staging_name(std::string* name)
{
    unsigned char random[random_digits / 2];
    if (int err = random_bytes(random, sizeof random))
        return err;
    std::string n = staging_prefix();
    for (unsigned char b : random) {
        n += hex_digits[b >> 4];
        n += hex_digits[b & 0xF];
    }
    *name = std::move(n);
    return 0;
}

bool is_staging_name(const std::string& name)
{
    const std::string prefix = staging_prefix();
    if (name.size() != prefix.size() + random_digits || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (!is_hex_digit(name[i]))
            return false;
    }
    return true;
}

bool looks_like_staging_name(const std::string& name)
{
    if (names_may_hold_colon())
        return false;
    const std::string prefix = staging_prefix();
    if (name.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(name[i]) != prefix[i])
            return false;
    }
    return true;
}
