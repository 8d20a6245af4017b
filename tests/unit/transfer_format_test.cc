#include "common/transfer_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

void put_magic_and_size(unsigned char (&bytes)[header_size], unsigned char m0, unsigned char m1,
                        std::uint64_t size)
{
    bytes[0] = m0;
    bytes[1] = m1;
    for (int i = 0; i < 8; ++i)
        bytes[520 + i] = static_cast<unsigned char>(size >> (8 * i));
}

}  // namespace

TEST(DecodeHeader, ReadsLittleEndianFields)
{
    struct {
        unsigned char m0, m1;
        std::uint16_t magic;
        std::uint64_t size;
    } cases[] = {
        {0x3D, 0x97, 0x973D, 5},
        {0x97, 0x3D, 0x3D97, 5},  // magic in network byte order is another value
        {0x34, 0x12, 0x1234, 0},
        {0x3D, 0x97, 0x973D, 0x8000000000000000ull},
        {0x3D, 0x97, 0x973D, 0x0102030405060708ull},
        {0x3D, 0x97, 0x973D, ~0ull},
    };
    for (const auto& c : cases) {
        unsigned char bytes[header_size] = {};
        put_magic_and_size(bytes, c.m0, c.m1, c.size);
        header_packet h = decode_header(bytes);
        EXPECT_EQ(h.magic, c.magic);
        EXPECT_EQ(h.file_size, c.size);
    }
}

TEST(DecodeHeader, CopiesAllNameBytesWithoutNul)
{
    unsigned char bytes[header_size] = {};
    for (std::size_t i = 0; i < file_name_size; ++i)
        bytes[file_name_offset + i] = static_cast<unsigned char>('a' + i % 26);
    header_packet h = decode_header(bytes);
    EXPECT_EQ(std::string(h.file_name, file_name_size),
              std::string(reinterpret_cast<char*>(bytes + 2), 518));
}

TEST(EncodeHeader, PutsFieldsAtTheirOffsets)
{
    header_packet h{};
    h.magic = header_magic;
    std::strcpy(h.file_name, "a.txt");
    h.file_size = 0x0102030405060708ull;
    unsigned char bytes[header_size];
    encode_header(h, bytes);
    EXPECT_EQ(bytes[0], 0x3D);
    EXPECT_EQ(bytes[1], 0x97);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 2)), "a.txt");
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[520 + i], 8 - i);

    header_packet back = decode_header(bytes);
    EXPECT_EQ(back.magic, h.magic);
    EXPECT_EQ(back.file_size, h.file_size);
    EXPECT_EQ(std::memcmp(back.file_name, h.file_name, file_name_size), 0);
}

// What the sender encodes, the receiver's decoder reads back field by field.
TEST(MakeHeader, DecodesToWhatWasEncoded)
{
    struct {
        std::string name;
        std::uint64_t size;
    } cases[] = {
        {"a.txt", 5},
        {"", 0},
        {"x", 1},
        {std::string(longest_sent_name, 'n'), 0xFFFFFFFFull},
        {"caf\xc3\xa9 \x01\x7f\xff", 0x100000000ull},
        {"dir/sub\\file:1.txt", 0x8000000000000000ull},
        {"big", ~0ull},
    };
    for (const auto& c : cases) {
        unsigned char bytes[header_size];
        std::memset(bytes, 0xAA, sizeof bytes);  // every byte must be written
        encode_header(make_header(c.name, c.size), bytes);
        EXPECT_EQ(bytes[0], 0x3D);
        EXPECT_EQ(bytes[1], 0x97);
        header_packet back = decode_header(bytes);
        EXPECT_EQ(back.magic, header_magic);
        EXPECT_EQ(back.file_size, c.size);
        EXPECT_EQ(std::string(back.file_name, c.name.size()), c.name);
        // After the name, NUL up to the end of the field: the receiver's
        // name ends where the sender's did.
        EXPECT_EQ(std::string(back.file_name + c.name.size(), file_name_size - c.name.size()),
                  std::string(file_name_size - c.name.size(), '\0'))
            << c.name;
    }
}

TEST(MakeHeader, CutsANameTooLongForTheField)
{
    header_packet h = make_header(std::string(600, 'z'), 1);
    EXPECT_EQ(std::string(h.file_name, longest_sent_name), std::string(longest_sent_name, 'z'));
    EXPECT_EQ(h.file_name[longest_sent_name], '\0');
}
