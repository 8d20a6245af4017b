// What one FILE argument of the sender sends: an open file, where in it to
// start, how many bytes, and the name the receiver gets.
#pragma once

#include "filesend/progress.h"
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
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The name a path is sent under: its last component.
std::string base_name(const std::string& path);

// Opens path, or takes standard input for "-", and learns its size; name
// replaces the base name. Reports a failure on standard error and returns
// false then: a missing or unreadable file, or a directory.
bool open_source(const std::string& path, const std::optional<std::string>& name, send_source* source);

// Checks the name to be sent: refuses (on standard error, returning false)
// a name the receiver cannot take, and warns when it will store the file
// under another name.
bool check_sent_name(const send_source& source);

// Input that is not a regular file (a pipe, a device, a terminal) does
// not tell its size, which the header carries up front, and a regular file
// whose size reads 0 (as under /proc) may hold data all the same: each is
// read to its end into a temporary file first, which is sent instead.
// Input that ends at once is sent as empty, with no temporary file.
// Reports failures; returns false then.
bool spool_if_needed(send_source* source, progress_line* progress);

// True when the file that source sent from holds more now than the bytes
// sent: it grew while being sent.
bool source_grew(const send_source& source);
