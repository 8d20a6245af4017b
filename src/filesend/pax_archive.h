// The archive a directory is sent as: the POSIX pax interchange format,
// that is ustar headers, with pax extended records for what a ustar
// header cannot hold (long or non-ASCII names, sizes of 8 GiB and more,
// large owners, times before 1970 or far ahead), written block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t archive_block = 512;
// Readers expect the archive to end on a record of 20 blocks, as tar
// writes it.
constexpr std::size_t archive_record = 20 * archive_block;

enum class member_kind { file, directory, symlink };

struct archive_member {
    std::string name;  // "photos/2024/a.jpg"; a directory's without its final '/'
    member_kind kind = member_kind::file;
    std::uint32_t mode = 0;  // permission bits, 07777
    std::uint64_t size = 0;  // of a file's content
    std::int64_t modified = 0;  // seconds since 1970
    std::uint64_t user = 0, group = 0;
    std::string link_target;  // of a symlink
};

// What goes before member's content: a pax extended header when a ustar
// header cannot hold every field, then the ustar header; a whole number of
// blocks.
std::string member_headers(const archive_member& member);

// The zeros after content of size bytes, to the end of its last block.
std::uint64_t content_padding(std::uint64_t size);

// The bytes that end an archive of written bytes: two blocks of zeros,
// then zeros to the end of the record.
std::uint64_t archive_end_size(std::uint64_t written);

// The bytes member takes in the archive: its headers, its content and the
// padding after it.
std::uint64_t member_bytes(const archive_member& member);

// The bytes of the whole archive of members, in that order.
std::uint64_t archive_size(const std::vector<archive_member>& members);
