// A scanned tree sent as its archive, exactly the size recorded when the
// tree was scanned, so that the archive is as long as its header said.
// Small files go with the headers and padding, read into one buffer that
// is sent in large writes; a large file goes straight from the file. Each
// file is opened once, in its directory as the scan saw it, and only when
// it is the very file scanned.
#pragma once

#include "filesend/directory_chain.h"
#include "filesend/progress.h"
#include "filesend/tree_scan.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Files up to this size are read into the buffer; larger ones are sent
// from the file.
constexpr std::uint64_t small_member = 64 * 1024;

// The buffer is filled up to about this much before it goes out.
constexpr std::size_t batch_bytes = std::size_t{1} << 20;

// What goes next: bytes in memory, or a range of an open file.
struct stream_piece {
    const char* bytes = nullptr;
    int file = -1;
    std::uint64_t offset = 0;  // in file
    std::size_t size = 0;      // 0 at the end of the archive
};

struct archive_stream {
    const scanned_tree* tree = nullptr;
    progress_line* progress = nullptr;
    directory_chain chain;
    std::size_t next = 0;   // the entry whose headers go next
    std::string buffer;     // headers, small files and padding, ready to go
    std::size_t buffer_at = 0;
    const tree_entry* reading = nullptr;  // the large file whose content goes now
    owned_file file;
    std::uint64_t content_sent = 0;
    // Up to where the content is known to be data, or zeros: a hole of a
    // sparse file, or what stands for content that could not be read.
    std::uint64_t known_until = 0;
    bool zeros = false;
    bool dense = true;        // no holes to look for
    bool unreadable = false;  // zeros to the end, the file not read
    bool ended = false;
    // False once a file's content in the archive is not what the file
    // holds: it changed size, could not be read, or is not the one scanned.
    bool faithful = true;

    archive_stream() = default;
    archive_stream(const archive_stream&) = delete;
    archive_stream& operator=(const archive_stream&) = delete;
    ~archive_stream() { end_chain(&chain); }
};

void start_stream(archive_stream* s, const scanned_tree* tree, progress_line* progress);

// The next piece of the archive, at most largest bytes; size 0 after the
// last one.
stream_piece next_piece(archive_stream* s, std::size_t largest);

// n bytes of the piece last returned were sent.
void piece_sent(archive_stream* s, std::size_t n);

// The file of the piece last returned ended before its recorded size:
// zeros stand for the rest, and a warning tells of it.
void file_ended_early(archive_stream* s);
