// Directory trees, as they are read: each directory opened from the one
// above it without following a link, the entries of an open directory and
// their facts, a link's target, and a file opened in its directory only
// while it is still a regular file, with the facts of what was opened, so
// that the caller can tell whether it is the file it looked at before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class entry_kind {
    regular,
    directory,
    symlink,
    fifo,
    socket,
    character_device,
    block_device,
    other
};

struct entry_facts {
    entry_kind kind;
    std::uint32_t mode;  // the permission bits, 07777
    std::uint64_t size;  // of a regular file; of a link, its target's length
    std::int64_t modified;  // seconds since 1970, UTC
    std::uint64_t user, group;  // numeric owner and group; 0 where there are none
    // Which file it is: device and inode (Windows: volume serial number
    // and file index). Two entries with the same are the same file.
    std::uint64_t device, file_id;
    // False where the file may have holes (fewer bytes stored than its
    // size): only then is it worth asking find_data.
    bool dense;
};

// The facts of what path names, a symbolic link followed. Returns an error
// code.
int describe_target(const std::string& path, entry_facts* facts);

// A directory held open while its entries are looked at.
struct tree_directory;

// Opens the directory at path, following a symbolic link at path, and
// tells what it is. ENOTDIR when it is not a directory. Returns an error
// code.
int open_top_directory(const std::string& path, tree_directory** dir, entry_facts* facts);

// Opens the directory name inside dir without following a link at name
// (ENOTDIR, or ELOOP, when name is not a directory), and tells what it is.
// Returns an error code.
int open_directory_in(tree_directory* dir, const std::string& name, tree_directory** opened,
                      entry_facts* facts);

void close_tree_directory(tree_directory* dir);

// The names in dir, without "." and "..", in the order the system gives
// them. Returns an error code.
int list_tree_directory(tree_directory* dir, std::vector<std::string>* names);

// The facts of name in dir itself: a symbolic link is described, not
// followed. Returns an error code.
int describe_entry_in(tree_directory* dir, const std::string& name, entry_facts* facts);

// 0 when this process may read the regular file name in dir, whose facts
// describe_entry_in gave (nothing is opened), else the error code an open
// would give. The file's owner who may read it by its permission bits
// may, without asking the system: no access list narrows what an owner's
// bits give.
int check_readable_in(tree_directory* dir, const std::string& name, const entry_facts& facts);

// The target of the symbolic link name in dir, as it is stored. Returns an
// error code.
int read_link_in(tree_directory* dir, const std::string& name, std::string* target);

// Opens name in dir for reading, without following a link at name and
// without waiting (a FIFO put in its place is not waited on), and tells
// what was opened. EINVAL when it is not a regular file. Reads of the file
// never wait; its descriptor may still be marked so, and send_file_some
// takes it as it is. Returns an error code.
int open_file_in(tree_directory* dir, const std::string& name, int* file, entry_facts* facts);

// How many files the process may hold open at once (RLIMIT_NOFILE).
std::size_t open_files_limit();

// The size of the open file now. Returns an error code.
int size_now(int file, std::uint64_t* size);

// The name under which the directory that path reaches is listed in the
// directory above it, with every symbolic link, "." and ".." resolved as
// the system opens path; "" for a root directory. Returns an error code;
// ENOENT when that directory, or the one above it, no longer exists.
int directory_own_name(const std::string& path, std::string* name);

// Where the bytes of file at or after from are data, and where they are a
// hole that reads as zeros: *data is where the next data starts (the
// file's end when only a hole is left), *hole where the hole after that
// data starts. Where the system cannot tell, all is data: *data is from,
// *hole the largest offset. Returns an error code.
int find_data(int file, std::uint64_t from, std::uint64_t* data, std::uint64_t* hole);
