#include "common/transfer_format.h"

#include <algorithm>
#include <cstring>

static_assert(file_name_offset + file_name_size == file_size_offset);
static_assert(file_size_offset + sizeof(std::uint64_t) == header_size);

header_packet make_header(const std::string& name, std::uint64_t size)
{
    header_packet header{};
    header.magic = header_magic;
    std::memcpy(header.file_name, name.data(), std::min(name.size(), longest_sent_name));
    header.file_size = size;
    return header;
}

header_packet decode_header(const unsigned char (&bytes)[header_size])
{
    header_packet header{};
    header.magic = static_cast<std::uint16_t>(bytes[magic_offset] | bytes[magic_offset + 1] << 8);
    std::memcpy(header.file_name, bytes + file_name_offset, file_name_size);
    for (std::size_t i = 0; i < sizeof header.file_size; ++i)
        header.file_size |= std::uint64_t{bytes[file_size_offset + i]} << (8 * i);
    return header;
}

void encode_header(const header_packet& header, unsigned char (&bytes)[header_size])
{
    bytes[magic_offset] = static_cast<unsigned char>(header.magic & 0xFF);
    bytes[magic_offset + 1] = static_cast<unsigned char>(header.magic >> 8);
    std::memcpy(bytes + file_name_offset, header.file_name, file_name_size);
    for (std::size_t i = 0; i < sizeof header.file_size; ++i)
        bytes[file_size_offset + i] = static_cast<unsigned char>(header.file_size >> (8 * i));
}
