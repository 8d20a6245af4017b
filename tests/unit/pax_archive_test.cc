#include "filesend/pax_archive.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::uint64_t octal_field(const std::string& block, std::size_t at, std::size_t size)
{
    return std::stoull(block.substr(at, size).c_str(), nullptr, 8);
}

std::string text_field(const std::string& block, std::size_t at, std::size_t size)
{
    std::string f = block.substr(at, size);
    return f.substr(0, f.find('\0'));
}

// The checksum as readers check it: the sum of the block's bytes with the
// checksum's own eight as spaces.
bool checksum_holds(const std::string& block)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < block.size(); ++i)
        sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(block[i]);
    return octal_field(block, 148, 8) == sum;
}

// The records of an extended header's data, each "LENGTH KEY=VALUE\n"
// with LENGTH its own length; empty when one is malformed.
std::map<std::string, std::string> records_of(const std::string& data)
{
    std::map<std::string, std::string> found;
    for (std::size_t at = 0; at < data.size();) {
        std::size_t space = data.find(' ', at);
        if (space == std::string::npos)
            return {};
        std::size_t length = std::stoul(data.substr(at, space - at));
        std::string record = data.substr(at, length);
        if (record.size() != length || record.back() != '\n')
            return {};
        std::size_t equals = record.find('=');
        found[record.substr(space - at + 1, equals - (space - at + 1))] =
            record.substr(equals + 1, record.size() - equals - 2);
        at += length;
    }
    return found;
}

struct parsed {
    std::map<std::string, std::string> records;  // of the extended header, if any
    std::string header;                          // the ustar header of the member
};

parsed parse(const std::string& headers)
{
    parsed p;
    EXPECT_EQ(headers.size() % archive_block, 0u);
    std::string first = headers.substr(0, archive_block);
    EXPECT_TRUE(checksum_holds(first));
    if (first[156] == 'x') {
        std::uint64_t size = octal_field(first, 124, 12);
        p.records = records_of(headers.substr(archive_block, size));
        EXPECT_FALSE(p.records.empty());
        std::size_t data_blocks = (size + archive_block - 1) / archive_block;
        p.header = headers.substr(archive_block * (1 + data_blocks), archive_block);
        EXPECT_EQ(headers.size(), archive_block * (2 + data_blocks));
    } else {
        p.header = first;
        EXPECT_EQ(headers.size(), archive_block);
    }
    EXPECT_TRUE(checksum_holds(p.header));
    EXPECT_EQ(p.header.substr(257, 8), std::string("ustar\0" "00", 8));
    return p;
}

archive_member file(const std::string& name, std::uint64_t size = 5)
{
    archive_member m;
    m.name = name;
    m.mode = 0640;
    m.size = size;
    m.modified = 1000000000;
    m.user = 1000;
    m.group = 100;
    return m;
}

}  // namespace

TEST(PaxArchive, AShortNameTakesOneUstarHeader)
{
    parsed p = parse(member_headers(file("photos/a.txt")));
    EXPECT_TRUE(p.records.empty());
    EXPECT_EQ(text_field(p.header, 0, 100), "photos/a.txt");
    EXPECT_EQ(octal_field(p.header, 100, 8), 0640u);
    EXPECT_EQ(octal_field(p.header, 108, 8), 1000u);
    EXPECT_EQ(octal_field(p.header, 116, 8), 100u);
    EXPECT_EQ(octal_field(p.header, 124, 12), 5u);
    EXPECT_EQ(octal_field(p.header, 136, 12), 1000000000u);
    EXPECT_EQ(p.header[156], '0');
}

TEST(PaxArchive, WhatUstarCannotHoldGoesInPaxRecords)
{
    const std::string component150(150, 'c');
    const std::string dir120(120, 'd');
    archive_member big = file("top/sparse", 8ull << 30);
    archive_member largest_octal = file("top/just-below", (8ull << 30) - 1);
    archive_member old = file("top/old");
    old.modified = -86400;
    archive_member owner = file("top/owner");
    owner.user = 1u << 22;
    archive_member link;
    link.name = "top/link";
    link.kind = member_kind::symlink;
    link.mode = 0777;
    link.link_target = "../" + std::string(120, 't');
    archive_member dir;
    dir.name = "top/" + std::string(95, 'd');  // 100 bytes with its final slash
    dir.kind = member_kind::directory;
    dir.mode = 0755;
    struct {
        const char* what;
        archive_member member;
        std::map<std::string, std::string> records;
        std::string ustar_name, ustar_prefix;
    } cases[] = {
        {"a path split at a slash", file("top/" + dir120 + "/file"), {}, "file", "top/" + dir120},
        {"a component over 100 bytes",
         file("top/" + component150),
         {{"path", "top/" + component150}},
         "",
         ""},
        {"UTF-8",
         file("top/caf\xc3\xa9 \xe2\x9c\x85.txt"),
         {{"path", "top/caf\xc3\xa9 \xe2\x9c\x85.txt"}},
         "",
         ""},
        // Bytes that are not UTF-8 go as they are where ustar holds them,
        // else with the character set said to be binary.
        {"not UTF-8, short", file("top/bad\xff\xfe"), {}, "top/bad\xff\xfe", ""},
        {"not UTF-8, long",
         file("top/\xff" + component150),
         {{"hdrcharset", "BINARY"}, {"path", "top/\xff" + component150}},
         "",
         ""},
        {"8 GiB", big, {{"size", std::to_string(8ull << 30)}}, "top/sparse", ""},
        {"8 GiB less a byte", largest_octal, {}, "top/just-below", ""},
        {"before 1970", old, {{"mtime", "-86400"}}, "top/old", ""},
        {"a large owner", owner, {{"uid", std::to_string(1u << 22)}}, "top/owner", ""},
        {"a long link", link, {{"linkpath", link.link_target}}, "top/link", ""},
        {"a directory", dir, {}, dir.name + "/", ""},
    };
    for (const auto& c : cases) {
        parsed p = parse(member_headers(c.member));
        EXPECT_EQ(p.records, c.records) << c.what;
        if (!c.ustar_name.empty()) {
            EXPECT_EQ(text_field(p.header, 0, 100), c.ustar_name) << c.what;
            EXPECT_EQ(text_field(p.header, 345, 155), c.ustar_prefix) << c.what;
        }
    }
    EXPECT_EQ(member_headers(dir)[156], '5');
    EXPECT_EQ(member_headers(link)[156 + 1024], '2');
}

TEST(PaxArchive, SizesAddUpToWholeRecords)
{
    const archive_member members[] = {file("t/a", 0), file("t/b", 1), file("t/c", 512),
                                      file("t/d", 513), file("t/" + std::string(150, 'e'), 4096)};
    std::vector<archive_member> all(std::begin(members), std::end(members));
    std::uint64_t expected = 0;
    for (const archive_member& m : all) {
        std::uint64_t content = (m.size + archive_block - 1) / archive_block * archive_block;
        EXPECT_EQ(member_bytes(m), member_headers(m).size() + content) << m.name;
        expected += member_bytes(m);
    }
    std::uint64_t total = archive_size(all);
    EXPECT_EQ(total % archive_record, 0u);
    EXPECT_GE(total - expected, 2 * archive_block);
    EXPECT_LT(total - expected, 2 * archive_block + archive_record);
    EXPECT_EQ(archive_end_size(archive_record - 2 * archive_block), 2 * archive_block);
    EXPECT_EQ(archive_end_size(archive_record - archive_block),
              2 * archive_block + archive_record - archive_block);
}
