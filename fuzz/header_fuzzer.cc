// The header decoder and the name cleaning on arbitrary bytes: decoding
// reads each field from its offset, little-endian, and encoding gives the
// same 528 bytes back; cleaning replaces exactly the eleven bytes and keeps
// the length; the console form has no control byte but tab and can be read
// back into the cleaned name.
#include "common/file_name.h"
#include "common/transfer_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char cleaned_bytes[] = "\n\r\"*/:<>?\\|";

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "header_fuzzer: invariant broken: %s\n", what);
    std::abort();
}

void check_decode(const std::uint8_t* data, std::size_t size)
{
    unsigned char bytes[header_size] = {};
    std::memcpy(bytes, data, size < header_size ? size : header_size);
    header_packet header = decode_header(bytes);
    if (header.magic != (bytes[0] | bytes[1] << 8))
        broken("magic is not the first two bytes, little-endian");
    if (std::memcmp(header.file_name, bytes + file_name_offset, file_name_size) != 0)
        broken("file_name is not bytes 2 to 519 as they came");
    std::uint64_t size_field = 0;
    for (int i = 7; i >= 0; --i)
        size_field = size_field << 8 | bytes[file_size_offset + i];
    if (header.file_size != size_field)
        broken("file_size is not bytes 520 to 527, little-endian");
    unsigned char again[header_size];
    encode_header(header, again);
    if (std::memcmp(again, bytes, header_size) != 0)
        broken("encoding the decoded header does not give the same bytes");
}

// The console form back into the name: \xHH is the only escape, and a
// backslash never survives cleaning.
std::string unescape(const std::string& shown)
{
    std::string name;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            name += shown[i];
            continue;
        }
        if (i + 3 >= shown.size())
            broken("an escape is cut short");
        if (shown[i + 1] != 'x')
            broken("a backslash that does not start \\x");
        name += static_cast<char>(std::strtol(shown.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
    }
    return name;
}

void check_cleaning(const std::uint8_t* data, std::size_t size)
{
    std::string raw(reinterpret_cast<const char*>(data), size);
    raw = raw.substr(0, raw.find('\0'));
    std::string name = raw;
    remove_illegal_chars(name.data());
    if (name.size() != raw.size() || std::strlen(name.c_str()) != raw.size())
        broken("cleaning changed the length");
    for (std::size_t i = 0; i < raw.size(); ++i) {
        bool cleaned = std::strchr(cleaned_bytes, raw[i]) != nullptr;
        if (name[i] != (cleaned ? ' ' : raw[i]))
            broken(cleaned ? "a cleaned byte was kept" : "a byte that is allowed was changed");
    }
    std::string twice = name;
    remove_illegal_chars(twice.data());
    if (twice != name)
        broken("cleaning a cleaned name changed it");

    std::string shown = console_name(name);
    for (unsigned char c : shown) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            broken("a control byte reaches the console");
    }
    if (unescape(shown) != name)
        broken("the console form does not read back into the name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_decode(data, size);
    check_cleaning(data, size);
    return 0;
}
