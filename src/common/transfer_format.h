// The bytes of one transfer: a fixed 528-byte header, then the content.
// All multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::uint16_t header_magic = 0x973D;

constexpr std::size_t magic_offset = 0;
constexpr std::size_t file_name_offset = 2;
constexpr std::size_t file_name_size = 518;
constexpr std::size_t file_size_offset = 520;
constexpr std::size_t header_size = 528;

// The receiver ends the name at the last byte of file_name, so a name has
// at most 517 bytes.
constexpr std::size_t longest_sent_name = file_name_size - 1;

constexpr std::uint16_t default_port = 46327;

struct header_packet {
    std::uint16_t magic;
    char file_name[file_name_size];
    std::uint64_t file_size;
};

// The header that sends name (at most longest_sent_name bytes; longer ones
// are cut) and size: every byte after the name is NUL.
header_packet make_header(const std::string& name, std::uint64_t size);

// Decodes the 528 wire bytes. file_name is copied as it came; its last
// byte is not forced to NUL here.
header_packet decode_header(const unsigned char (&bytes)[header_size]);

// Encodes header into 528 wire bytes.
void encode_header(const header_packet& header, unsigned char (&bytes)[header_size]);
