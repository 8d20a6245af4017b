// The entries of the working directory, by name: files created there as
// new, locked, flushed, renamed, listed and removed, directories made
// there, and which names the system takes. Names are names of entries in
// the working directory; dir names a directory there. Files are plain
// descriptors, as in files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates name for writing, as a new file (an entry of that name already
// there, a link included, is EEXIST), with permission bits 0666 less the
// umask. Where the system can (Windows), the file is marked so that the
// system removes it once its last handle is closed, as it is when the
// process ends in any way, until rename_open_file moves it; elsewhere a
// killed process leaves it. Returns an error code.
int create_new_file(const std::string& name, int* file);

// Takes an exclusive lock on file, which create_new_file made, without
// waiting; it holds for as long as the file is open, and tells every
// other process that the file is in use (remove_unheld_file). POSIX: an
// open-file-description lock where the system has them, a process's
// fcntl lock otherwise; Windows: the share mode that create_new_file
// opened it with keeps every other opener out already, and this does
// nothing. EBUSY when another process holds a lock on it, ENOLCK where
// the file system has no locks. Returns an error code.
int lock_open_file(int file);

// True when name is the file open as file: the same file (device and
// inode, or volume and file index), not only a file of that name.
bool open_file_is_named(int file, const std::string& name);

// Removes name when it is the file open as file; ENOENT when it is not.
// Returns an error code.
int remove_file_if_open(const std::string& name, int file);

// Closes a file that create_new_file made as name, and removes it where
// name is still that file. Returns an error code.
int remove_new_file(int file, const std::string& name);

// Removes name, a regular file, only when no process holds it: when this
// process can take a lock on it itself, without waiting (Windows: open it
// sharing nothing). EBUSY when another process holds it, ENOLCK where the
// file system has no locks, ENOENT when name is gone or is not a regular
// file; a link is never followed. Returns an error code.
int remove_unheld_file(const std::string& name);

// Flushes the file's data, and what reading it back needs, to stable
// storage (macOS: out of the drive's cache too). Returns an error code.
int flush_file(int file);

// Asks the system to begin writing length bytes of the file from offset
// out to the disk now, so that a later flush_file waits only for what
// came after (Linux). A hint only; nothing where the system has no such
// call.
void start_writing_out(int file, std::uint64_t offset, std::uint64_t length);

// Renames the open file, which was created as from, onto to, replacing a
// file, a link or any other entry of that name except a directory
// (EISDIR), without following it. Only that file is moved: ENOENT when
// from no longer names it. On Windows a refusal while another
// program has either file open is tried again for about a second, and the
// file stays marked for removal but during each try. Returns an error
// code.
int rename_open_file(int file, const std::string& from, const std::string& to);

// The same, onto to inside dir, which must be a directory itself and not a
// link to one (ENOTDIR otherwise).
int rename_open_file_into(int file, const std::string& from, const std::string& dir,
                          const std::string& to);

// Flushes the working directory's entries (a rename in it) to stable
// storage, where the system has such a flush; does nothing elsewhere.
// Returns an error code.
int flush_working_directory();

// Makes directory dir; EEXIST when something is at that name already.
// Returns an error code.
int make_directory(const std::string& dir);

// Removes name inside dir without following a link at dir. Returns an
// error code.
int remove_file_in(const std::string& dir, const std::string& name);

struct directory_entry {
    std::string name;
    bool regular;        // a regular file, not a link to one
    std::uint64_t size;  // of a regular file
};

// The entries of the working directory whose names begin with prefix (on
// Windows in any case, as Windows compares names). Returns an error code.
int list_working_directory(const std::string& prefix, std::vector<directory_entry>* entries);

// Every entry of dir, a directory inside the working directory, which
// must be a directory itself and not a link to one (ENOTDIR otherwise).
// Returns an error code.
int list_directory_in(const std::string& dir, std::vector<directory_entry>* entries);

// True when name is a directory, which no file can replace. On POSIX a
// link to a directory is not one (a rename replaces the link); on Windows
// directory links and junctions are.
bool is_directory(const std::string& name);

// The working directory's absolute path. Returns an error code.
int current_directory(std::string* path);

// Makes path the working directory. Returns an error code.
int change_directory(const std::string& path);

// What the system's file names are.

// The longest name, in bytes, that the working directory takes.
std::size_t longest_file_name();

// True where a file name may hold ':' (POSIX; not Windows).
bool names_may_hold_colon();

// An error code when the system does not let name be an ordinary file
// (Windows: device names such as CON, NUL or COM1, a trailing dot or space,
// control bytes); 0 elsewhere and otherwise.
int system_reserved_name(const std::string& name);

// The error code the system gives for a name it does not take.
int invalid_name_error();

// name as the system spells it when another spelling refers to it: on
// Windows the long name behind an 8.3 short name (FILERE~1), or name itself
// when nothing is there; name itself elsewhere. Returns an error code.
int long_name_of(const std::string& name, std::string* long_name);

// True when the system takes a and b for one name in a directory: on
// Windows the same characters but for case, as Windows compares names; the
// same bytes elsewhere.
bool same_name(const std::string& a, const std::string& b);

// The error code for a name that is the short (8.3) name of a file whose
// own name is another; its text says so.
int short_name_error();

// An error code when the system has no spelling of name that is its
// alone, so that other bytes would reach the same file (Windows: bytes
// that are not UTF-8 and do not convert one to one through the ANSI code
// page, or any such bytes where that code page is UTF-8); 0 elsewhere and
// otherwise.
int inexact_system_name(const std::string& name);

// An error code when a rename could not replace the file at name although
// it is not a directory (Windows: a read-only file); 0 otherwise.
int replace_refusal(const std::string& name);
