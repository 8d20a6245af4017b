#include "filerecv/staging_names.h"

#include "platform/files.h"
#include "platform/process.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace {

char separator() { return names_may_hold_colon() ? ':' : '-'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A run of decimal digits at the start of text, as a number; *end is set
// past it. False when there is none or it is too long for a number.
bool read_number(const char* text, unsigned long* value, const char** end)
{
    const char* p = text;
    unsigned long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (p - text >= 10)
            return false;
        n = n * 10 + static_cast<unsigned long>(*p - '0');
    }
    *value = n;
    *end = p;
    return p != text;
}

}  // namespace

std::string staging_prefix() { return std::string(".filerecv") + separator(); }

std::string next_staging_name()
{
    static std::atomic<unsigned long> counter{0};
    const char sep = separator();
    return staging_prefix() + std::to_string(current_process_id()) + sep + std::to_string(counter.fetch_add(1));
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

unsigned long staging_name_process(const std::string& name)
{
    const std::string prefix = staging_prefix();
    if (name.compare(0, prefix.size(), prefix) != 0 && !looks_like_staging_name(name))
        return 0;
    const char* p = name.c_str() + prefix.size();
    unsigned long pid = 0, count = 0;
    const char* end = nullptr;
    if (!read_number(p, &pid, &end) || pid == 0 || *end != separator())
        return 0;
    if (!read_number(end + 1, &count, &end) || *end != '\0')
        return 0;
    return pid;
}

int staging_alias_reason(const std::string& name)
{
    std::string long_name;
    if (int err = long_name_of(name, &long_name))
        return err;
    const std::string base = long_name.substr(last_component_start(long_name));
    return base != name && looks_like_staging_name(base) ? invalid_name_error() : 0;
}
