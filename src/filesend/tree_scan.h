// A directory as the sender sends it: every entry of its tree, found and
// checked before anything is sent, so that the archive's size is known
// for the header and no entry that cannot be read is found halfway.
#pragma once

#include "filesend/pax_archive.h"
#include "filesend/progress.h"

#include <cstdint>
#include <string>
#include <vector>

struct tree_entry {
    archive_member member;
    std::string path;  // where a file's content is read from
};

struct scanned_tree {
    // Each directory before what it holds, its names in byte order.
    std::vector<tree_entry> entries;
    std::uint64_t members_bytes = 0;  // of the archive before its end
    std::uint64_t archive_bytes = 0;
};

// The name a directory's members go under: the last component of path,
// or of its absolute form for "." and ".."; empty for the root.
std::string directory_name(const std::string& path);

// Scans the directory at path into *tree, its members named under top.
// What is neither a regular file, a directory nor a symbolic link (a
// device, a socket, a FIFO) is left out with a warning, and so is an entry
// that is gone before it is looked at. Every entry that cannot be read (a
// file that cannot be opened, a directory that cannot be listed, a link
// whose target cannot be read) is reported; returns false then.
bool scan_tree(const std::string& path, const std::string& top, progress_line* progress, scanned_tree* tree);
