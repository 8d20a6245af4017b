#include "filesend/pax_archive.h"

#include "common/utf8.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

// The fields of a ustar header: offset and size.
struct ustar_field {
    std::size_t at, size;
};
constexpr ustar_field name_field{0, 100};
constexpr ustar_field mode_field{100, 8};
constexpr ustar_field user_field{108, 8};
constexpr ustar_field group_field{116, 8};
constexpr ustar_field size_field{124, 12};
constexpr ustar_field modified_field{136, 12};
constexpr ustar_field checksum_field{148, 8};
constexpr ustar_field type_field{156, 1};
constexpr ustar_field link_field{157, 100};
constexpr ustar_field magic_field{257, 6};
constexpr ustar_field version_field{263, 2};
constexpr ustar_field major_field{329, 8};
constexpr ustar_field minor_field{337, 8};
constexpr ustar_field prefix_field{345, 155};

constexpr char regular_type = '0';
constexpr char symlink_type = '2';
constexpr char directory_type = '5';
constexpr char extended_type = 'x';

// The largest value of a numeric field: octal digits in all but its last
// byte, which is NUL.
constexpr std::uint64_t largest_octal(ustar_field f)
{
    return (std::uint64_t{1} << (3 * (f.size - 1))) - 1;
}

void put_text(std::string* block, ustar_field f, std::string_view text)
{
    block->replace(f.at, std::min(text.size(), f.size), text.substr(0, f.size));
}

void put_octal(std::string* block, ustar_field f, std::uint64_t value)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(f.size - 1),
                  static_cast<unsigned long long>(value));
    put_text(block, f, digits);
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits name into a ustar prefix and name, at a '/', when it does not fit
// the name field alone. False when no split fits.
bool split_name(const std::string& name, std::string* prefix, std::string* rest)
{
    if (name.size() <= name_field.size) {
        prefix->clear();
        *rest = name;
        return true;
    }
    for (std::size_t slash = name.find('/');
         slash != std::string::npos && slash <= prefix_field.size;
         slash = name.find('/', slash + 1)) {
        if (name.size() - slash - 1 <= name_field.size && slash + 1 < name.size()) {
            *prefix = name.substr(0, slash);
            *rest = name.substr(slash + 1);
            return true;
        }
    }
    return false;
}

// One pax record, "LENGTH KEY=VALUE\n", its length counting its own digits.
std::string pax_record(const std::string& key, const std::string& value)
{
    const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
    std::size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length)
        ++length;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

void put_checksum(std::string* block)
{
    block->replace(checksum_field.at, checksum_field.size, checksum_field.size, ' ');
    unsigned sum = 0;
    for (char c : *block)
        sum += static_cast<unsigned char>(c);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    block->replace(checksum_field.at, 7, std::string(digits, 6) + '\0');
}

std::string ustar_header(const std::string& name, const std::string& prefix, char type,
                         std::uint32_t mode, std::uint64_t user, std::uint64_t group,
                         std::uint64_t size, std::uint64_t modified, const std::string& link)
{
    std::string block(archive_block, '\0');
    put_text(&block, name_field, name);
    put_octal(&block, mode_field, mode & 07777);
    put_octal(&block, user_field, std::min(user, largest_octal(user_field)));
    put_octal(&block, group_field, std::min(group, largest_octal(group_field)));
    put_octal(&block, size_field, size);
    put_octal(&block, modified_field, modified);
    block[type_field.at] = type;
    put_text(&block, link_field, link);
    put_text(&block, magic_field, std::string_view("ustar\0", 6));
    put_text(&block, version_field, "00");
    put_octal(&block, major_field, 0);
    put_octal(&block, minor_field, 0);
    put_text(&block, prefix_field, prefix);
    put_checksum(&block);
    return block;
}

std::string zero_padded(std::string bytes)
{
    bytes.append(static_cast<std::size_t>(content_padding(bytes.size())), '\0');
    return bytes;
}

// The name of the extended header itself, for readers that know no pax:
// the member's last component in ASCII, under PaxHeaders/.
std::string extended_header_name(const std::string& name)
{
    const std::size_t slash = name.find_last_of('/');
    std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
    for (char& c : last) {
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '_';
    }
    return "PaxHeaders/" + last.substr(0, name_field.size - 11);
}

}  // namespace

std::string member_headers(const archive_member& m)
{
    const std::string name = m.kind == member_kind::directory ? m.name + "/" : m.name;
    const char type = m.kind == member_kind::directory ? directory_type
                      : m.kind == member_kind::symlink ? symlink_type
                                                       : regular_type;
    const std::uint64_t size = m.kind == member_kind::file ? m.size : 0;

    // Names go in the ustar fields as their bytes when they fit there and
    // are ASCII, or are not UTF-8, which pax records can carry only with
    // hdrcharset=BINARY, a record that some readers warn about. Otherwise
    // pax records carry them, UTF-8 or (with hdrcharset) the bytes.
    std::string records, path_records;
    std::string prefix, rest;
    bool binary = false;
    const bool name_in_ustar =
        (is_ascii(name) || !is_valid_utf8(name)) && split_name(name, &prefix, &rest);
    if (!name_in_ustar) {
        path_records += pax_record("path", name);
        binary |= !is_valid_utf8(name);
        prefix.clear();
        rest = name.substr(0, name_field.size);
    }
    std::string link = m.link_target;
    const bool link_in_ustar =
        (is_ascii(link) || !is_valid_utf8(link)) && link.size() <= link_field.size;
    if (!link_in_ustar) {
        path_records += pax_record("linkpath", link);
        binary |= !is_valid_utf8(link);
        link = link.substr(0, link_field.size);
    }
    // A reader takes the records in order: the character set comes first.
    if (binary)
        records += pax_record("hdrcharset", "BINARY");
    records += path_records;
    std::uint64_t size_shown = size;
    if (size > largest_octal(size_field)) {
        records += pax_record("size", std::to_string(size));
        size_shown = 0;
    }
    std::uint64_t modified_shown = static_cast<std::uint64_t>(m.modified);
    if (m.modified < 0 || static_cast<std::uint64_t>(m.modified) > largest_octal(modified_field)) {
        records += pax_record("mtime", std::to_string(m.modified));
        modified_shown = m.modified < 0 ? 0 : largest_octal(modified_field);
    }
    if (m.user > largest_octal(user_field))
        records += pax_record("uid", std::to_string(m.user));
    if (m.group > largest_octal(group_field))
        records += pax_record("gid", std::to_string(m.group));

    std::string headers;
    if (!records.empty()) {
        headers = ustar_header(extended_header_name(m.name), "", extended_type, 0644, 0, 0,
                               records.size(), modified_shown, "");
        headers += zero_padded(records);
    }
    headers +=
        ustar_header(rest, prefix, type, m.mode, m.user, m.group, size_shown, modified_shown, link);
    return headers;
}

std::uint64_t content_padding(std::uint64_t size)
{
    return (archive_block - size % archive_block) % archive_block;
}

std::uint64_t archive_end_size(std::uint64_t written)
{
    const std::uint64_t ended = written + 2 * archive_block;
    return 2 * archive_block + (archive_record - ended % archive_record) % archive_record;
}

std::uint64_t member_bytes(const archive_member& m)
{
    std::uint64_t bytes = member_headers(m).size();
    if (m.kind == member_kind::file)
        bytes += m.size + content_padding(m.size);
    return bytes;
}

std::uint64_t archive_size(const std::vector<archive_member>& members)
{
    std::uint64_t total = 0;
    for (const archive_member& m : members)
        total += member_bytes(m);
    return total + archive_end_size(total);
}
