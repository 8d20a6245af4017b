// A directory as the sender sends it: every entry of its tree, found and
// checked before anything is sent, so that the archive's size is known
// for the header and no entry that cannot be read is found halfway. Each
// entry is looked at in its directory, which is opened from the one above
// it without following a link, and is recorded with its identity, so that
// what is sent later can be checked to be what was scanned.
#pragma once

#include "filesend/directory_chain.h"
#include "filesend/pax_archive.h"

#include <cstdint>
#include <string>
#include <vector>

struct tree_entry {
    archive_member member;
    std::string path;       // for messages: the path given, then the names
    std::size_t directory;  // where it is, in scanned_tree::directories; no_parent for the top
    std::string name;       // in that directory
    std::uint64_t device = 0, file_id = 0;
};

struct scanned_tree {
    // Each directory before what it holds, its names in byte order.
    std::vector<tree_entry> entries;
    std::vector<chain_directory> directories;  // the first is the top
    std::uint64_t members_bytes = 0;  // of the archive before its end
    std::uint64_t archive_bytes = 0;
};

// The name a directory's members go under: the last component of path;
// for "." and "..", and a path that ends in one, the name of the
// directory the system reaches by it (its resolved path's last
// component). Empty for the root. *err tells why there is none otherwise:
// ENOENT when the directory no longer exists.
std::string directory_name(const std::string& path, int* err = nullptr);

// Scans the directory at path into *tree, its members named under top.
// What is neither a regular file, a directory nor a symbolic link (a
// device, a socket, a FIFO) is left out with a warning, and so is an entry
// that is gone before it is looked at. Every entry that cannot be read (a
// file that this process may not open, a directory that cannot be listed,
// a link whose target cannot be read) is reported; returns false then.
bool scan_tree(const std::string& path, const std::string& top, scanned_tree* tree);
