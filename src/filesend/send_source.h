// What one FILE argument of the sender sends: an open file, where in it to
// start, how many bytes, and the name the receiver gets; or a directory,
// sent as the archive of its tree.
#pragma once

#include "filesend/archive_stream.h"
#include "filesend/tree_scan.h"
#include "platform/files.h"

#include <cstdint>
#include <optional>
#include <string>

struct send_source {
    std::string path;   // as given; "-" is standard input
    std::string shown;  // path as it may be shown on the console
    std::string name;   // the name sent
    int file = -1;
    owned_file owned;   // what was opened here; standard input stays open
    // Sent straight from the file, size bytes from offset: a regular file
    // whose size can be believed. Anything else is read to its end first.
    bool regular = false;
    bool spooled = false;  // file is a temporary copy
    bool size_reliable = false;  // the file's size tells what it holds
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool directory = false;  // sent as the archive of tree, size bytes
    scanned_tree tree;
    archive_stream stream;
};

// The extension of the name that a directory's archive is sent under.
constexpr const char* archive_extension = ".tar";

// The last component of a path.
std::string base_name(const std::string& path);

// The name path is sent under: name when it is given; else its base name,
// or for a directory its name and archive_extension; empty for the root
// directory, which has no name.
std::string sent_name(const std::string& path, const std::optional<std::string>& name);

// Opens path, or takes standard input for "-", and learns its size; a
// directory's tree is scanned and its archive's size computed. The source
// is sent as sent_name(path, name). Reports a failure (messages.h) and
// returns false then: a missing or unreadable file, a directory with an
// entry that cannot be read.
bool open_source(const std::string& path, const std::optional<std::string>& name,
                 send_source* source);

// Checks the name to be sent: refuses (on standard error, returning false)
// a name the receiver cannot take, and warns when it will store the file
// under another name.
bool check_sent_name(const std::string& shown, const std::string& name);

// Input that is not a regular file (a pipe, a device, a terminal) does
// not tell its size, which the header carries up front, and a regular file
// whose size reads 0 (as under /proc) may hold data all the same: each is
// read to its end into a temporary file first, which is sent instead.
// Input that ends at once is sent as empty, with no temporary file.
// Reports failures; returns false then.
bool spool_if_needed(send_source* source);

// True when the file that source sent from holds more now than the bytes
// sent: it grew while being sent.
bool source_grew(const send_source& source);
