// Files, as plain descriptors (on Windows those of the C runtime): opened
// by path and read, described, spooled to a temporary file that has no
// name, written and closed. (The entries of the working directory are in
// directory.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int standard_input = 0;
constexpr int standard_error = 2;

struct file_facts {
    bool regular;
    bool directory;
    std::uint64_t size;
    std::uint64_t position;  // where reading goes on, for an open regular file
    // False for a regular file on a file system that makes its sizes up,
    // such as Linux's /sys, whose files say 4096 bytes whatever they hold.
    bool size_reliable;
};

// Where the last component of path starts: after its last '/', and on
// Windows also after its last '\\' or a drive ("C:"). Bytes, not
// characters, are looked at: no byte of a multi-byte UTF-8 character is
// ASCII, so a cut there never falls inside one.
std::size_t last_component_start(const std::string& path);

// Opens path for reading. Returns an error code.
int open_for_reading(const std::string& path, int* file);
int describe_file(int file, file_facts* facts);

// Closes file. Returns an error code: a close can report a write that
// failed late (NFS, quotas).
int close_file(int file);

// Creates a temporary file that has no name from the start, so it is gone
// once closed, however the process ends; where the system gives it a name
// for a while, that name begins with prefix. *directory is set to where it
// is (or would have been), for messages. Returns an error code.
int create_spool_file(const std::string& prefix, int* file, std::string* directory);

// One read of at most len bytes; *got is 0 at the end of the file. Returns
// an error code.
int read_file_some(int file, void* buf, std::size_t len, std::size_t* got);

// One write of at most len bytes; *wrote may be less than len. Returns an
// error code.
int write_file_some(int file, const void* data, std::size_t len, std::size_t* wrote);

// Writes all len bytes, or returns the error that stopped it (ENOSPC for a
// write that takes nothing).
int write_file_all(int file, const void* data, std::size_t len);

// Owns one open file and closes it when it goes out of scope.
struct owned_file {
    int fd = -1;

    owned_file() = default;
    explicit owned_file(int f) : fd(f) {}
    owned_file(owned_file&& other) noexcept : fd(other.fd) { other.fd = -1; }
    owned_file& operator=(owned_file&& other) noexcept
    {
        if (this != &other) {
            if (fd >= 0)
                close_file(fd);
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    owned_file(const owned_file&) = delete;
    owned_file& operator=(const owned_file&) = delete;
    ~owned_file()
    {
        if (fd >= 0)
            close_file(fd);
    }

    // Gives the descriptor up, for a close whose result counts.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};
