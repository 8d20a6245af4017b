// Directory trees, as they are read: the entries of a directory,
// the facts of an entry without following a symbolic link, a link's
// target, and a file opened only while it is still a regular file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class entry_kind { regular, directory, symlink, fifo, socket, character_device, block_device, other };

struct entry_facts {
    entry_kind kind;
    std::uint32_t mode;  // the permission bits, 07777
    std::uint64_t size;  // of a regular file; of a link, its target's length
    std::int64_t modified;  // seconds since 1970, UTC
    std::uint64_t user, group;  // numeric owner and group; 0 where there are none
};

// The names in directory path, without "." and "..", in the order the
// system gives them. Returns an error code.
int list_directory(const std::string& path, std::vector<std::string>* names);

// The facts of path itself: a symbolic link is described, not followed.
// Returns an error code.
int describe_entry(const std::string& path, entry_facts* facts);

// The facts of what path names, a symbolic link followed. Returns an error
// code.
int describe_target(const std::string& path, entry_facts* facts);

// The target of the symbolic link path, as it is stored. Returns an error
// code.
int read_link(const std::string& path, std::string* target);

// Opens path for reading if it is a regular file, without following a
// symbolic link and without waiting (a FIFO put in its place is refused,
// not waited on). Returns an error code; EINVAL when path is no longer a
// regular file.
int open_regular_file(const std::string& path, int* file);

// path as an absolute path with no "." or ".." in it, taken as the names
// say (".." after a symbolic link goes back over the link's name, as a
// shell's cd does, and as Windows takes it). Returns an error code.
int absolute_path(const std::string& path, std::string* absolute);

// Where the bytes of file at or after from are data, and where they are a
// hole that reads as zeros: *data is where the next data starts (the
// file's end when only a hole is left), *hole where the hole after that
// data starts. Where the system cannot tell, all is data: *data is from,
// *hole the largest offset. Returns an error code.
int find_data(int file, std::uint64_t from, std::uint64_t* data, std::uint64_t* hole);
