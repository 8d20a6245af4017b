// A scanned tree sent as its archive: headers and padding from memory,
// each file's content straight from the file, exactly the size recorded
// when the tree was scanned, so that the archive is as long as its header
// said.
#pragma once

#include "filesend/progress.h"
#include "filesend/tree_scan.h"
#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <string>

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
    std::size_t next = 0;   // the entry whose headers go next
    std::string buffer;     // headers and padding, ready to go
    std::size_t buffer_at = 0;
    const tree_entry* reading = nullptr;  // the file whose content goes now
    owned_file file;
    std::uint64_t content_sent = 0;
    // Up to where the content is known to be data, or zeros: a hole of a
    // sparse file, or what stands for content that could not be read.
    std::uint64_t known_until = 0;
    bool zeros = false;
    bool unreadable = false;  // zeros to the end, the file not read
    bool ended = false;
    // False once a file's content in the archive is not what the file
    // holds: it changed size or could not be read while it was sent.
    bool faithful = true;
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
