// A scanned tree sent as its archive, exactly the size recorded when the
// tree was scanned, so that the archive is as long as its header said.
// The archive is cut into batches: headers, small files and padding up to
// about batch_bytes, read into one buffer that goes out in large sends; or
// the headers of one large file, whose content goes straight from the
// file. A few reader threads fill the batches ahead of the socket, a
// bounded number at a time, each opening files in their directories as the
// scan saw them, and only when they are the very files scanned; the
// sending thread takes the batches in order and tells what the readers
// found. Where descriptors are few, or there are hardly any small files,
// the sending thread fills each batch itself when it comes to it.
#pragma once

#include "filesend/directory_chain.h"
#include "filesend/tree_scan.h"
#include "platform/files.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Files up to this size are read into a batch; larger ones are sent from
// the file.
constexpr std::uint64_t small_member = 64 * 1024;

// A batch holds about this much.
constexpr std::size_t batch_bytes = std::size_t{1} << 20;

// At most this many reader threads.
constexpr std::size_t most_readers = 4;

// What goes next: bytes in memory, or a range of an open file.
struct stream_piece {
    const char* bytes = nullptr;
    int file = -1;
    std::uint64_t offset = 0;  // in file
    std::size_t size = 0;      // 0 at the end of the archive
};

struct batch_warning {
    std::string shown, text;  // the entry as shown, and what is told of it
};

struct archive_batch {
    std::size_t first = 0, last = 0;  // its entries
    bool ends_archive = false;        // the end of the archive comes after them
    // Made by the reader that fills it; the sender's once ready is set.
    std::string bytes;
    std::vector<batch_warning> warnings;
    const tree_entry* large = nullptr;  // the last entry, a file sent from file
    owned_file file;
    bool unreadable = false;  // zeros stand for the large file
    bool dense = true;        // it has no holes to look for
    bool ready = false;
};

struct archive_stream {
    const scanned_tree* tree = nullptr;
    std::vector<archive_batch> batches;

    // Shared with the readers, under lock.
    std::mutex lock;
    std::condition_variable filled, freed;
    std::size_t next_to_fill = 0;
    std::size_t consumed = 0;  // batches sent and released
    std::size_t in_flight = 0; // how many may be filled ahead of consumed
    bool stopping = false;
    std::vector<std::thread> readers;
    directory_chain own_chain;  // when no reader thread could be started

    // The sender's own.
    enum class phase { start, bytes, content, padding } at = phase::start;
    std::size_t current = 0;  // the batch that goes now
    std::size_t bytes_at = 0;
    std::uint64_t content_sent = 0;
    // Up to where the large file's content is known to be data, or zeros: a
    // hole of a sparse file, or what stands for content that could not be
    // read.
    std::uint64_t known_until = 0;
    bool zeros = false;
    std::uint64_t padding_left = 0;
    // False once a file's content in the archive is not what the file
    // holds: it changed size, could not be read, or is not the one scanned.
    bool faithful = true;

    archive_stream() = default;
    archive_stream(const archive_stream&) = delete;
    archive_stream& operator=(const archive_stream&) = delete;
    ~archive_stream();
};

// Plans the batches of tree's archive and starts the readers.
void start_stream(archive_stream* s, const scanned_tree* tree);

// The next piece of the archive, at most largest bytes; size 0 after the
// last one. Waits for a reader to fill the batch it is in.
stream_piece next_piece(archive_stream* s, std::size_t largest);

// n bytes of the piece last returned were sent.
void piece_sent(archive_stream* s, std::size_t n);

// The file of the piece last returned ended before its recorded size:
// zeros stand for the rest, and a warning tells of it.
void file_ended_early(archive_stream* s);
