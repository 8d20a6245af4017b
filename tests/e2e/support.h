// What every end-to-end test needs beside the programs: waiting with a
// deadline, free ports, files, test data and a machine-wide lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);
std::uint16_t free_port();
// A new empty directory for what a test sends, named after what and this
// process, under the system's temporary directory.
fs::path work_directory(const std::string& what);
// A free port held bound, with SO_REUSEADDR and not listening, so that no
// other process is handed it while a receiver that sets SO_REUSEADDR
// starts listening on it; released when the holder goes.
struct reserved_port {
    std::uint16_t port = 0;
    int fd = -1;
    reserved_port() = default;
    reserved_port(const reserved_port&) = delete;
    reserved_port& operator=(const reserved_port&) = delete;
    ~reserved_port();
};
// Reserves a port on every address; port 0 (reported) on failure.
void reserve_free_port(reserved_port* r);
// True when a socket listens on port in the network namespace of process
// in_namespace_of (0: this process's own).
bool port_is_listening(std::uint16_t port, pid_t in_namespace_of = 0);

// Virtual memory of a process, in bytes (VmSize).
std::size_t virtual_size(pid_t pid);
// The address space that a new thread of program takes for its stack:
// built with glibc, RLIMIT_STACK (0 when that is unlimited); with musl
// (musl_programs), the stack size the program's PT_GNU_STACK header asks
// for, from 128 KiB to 8 MiB, and a guard of 8 KiB.
std::size_t thread_stack_size(const std::string& program);
// Sets the soft RLIMIT_AS of a running process; 0 lifts it.
bool limit_address_space(pid_t pid, std::size_t bytes);

// A lock held by one test process on the machine at a time, for tests that
// need a fixed resource (the default port): the same test of the other
// build, or of another checkout, waits its turn. held is false when the
// turn did not come within the limit.
struct machine_lock {
    int fd = -1;
    bool held = false;
    machine_lock(const std::string& name, std::chrono::milliseconds limit);
    machine_lock(const machine_lock&) = delete;
    machine_lock& operator=(const machine_lock&) = delete;
    ~machine_lock();
};


// Random-looking bytes, the same for the same seed.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);
// The lines of text, each without its line feed; text after the last line
// feed is a line too.
std::vector<std::string> lines_of(const std::string& text);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// A file held as a running receiver holds its staging file: open, with a
// write lock on the whole of it that belongs to the open file. The test
// fails when the lock cannot be had.
struct held_file {
    int fd = -1;
    explicit held_file(const fs::path& path);
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;
    ~held_file();
};

// A regular file that process pid holds open (Linux: /proc/PID/fd) and
// whose whole content is content, and its name in dir: "" when it has none
// there, such as a file made without a name or whose name was removed.
struct open_file {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
};
std::optional<open_file> held_open_file(pid_t pid, const fs::path& dir, const std::string& content);
// True when name in dir is still the entry of that very file.
bool still_named(const fs::path& dir, const open_file& file);

// A new directory under /tmp, removed with all it holds by the destructor.
struct temporary_directory {
    fs::path path;
    temporary_directory();
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;
    ~temporary_directory();
};

// The names in dir that a receiver's staging files have: hidden, starting
// with .filerecv, and not the directory of incomplete data. Sorted.
std::vector<std::string> staging_files(const fs::path& dir);

// The path of the program of that name on PATH, or "" when there is none.
std::string command_path(const std::string& name);

// ASAN_OPTIONS=... with the test's own options and more after them.
std::string asan_options_with(const std::string& more);

// The environment's value of variable, or fallback when it is unset or empty.
std::string from_environment(const char* variable, const std::string& fallback);

// A console text as a POSIX program writes it: a Windows program's CR LF
// line ends become LF.
std::string console_text(std::string text, bool from_windows);

// True when the programs under test use nothing beyond POSIX.1-2008 (a
// build configured with FILERECV_GENERIC_POSIX, unless
// FILERECV_TEST_GENERIC_POSIX says 0 or 1 for other programs): they flush
// with fsync, and cannot tell what the peer acknowledged, the terminal's
// width, nor which files' sizes are made up; the tests expect what they do
// instead.
bool generic_posix_programs();

// True when the program at path is a static ELF executable, which loads
// no library, so none can be preloaded into it.
bool is_static_program(const std::string& path);

// True when the programs under test are built with musl, which
// FILERECV_TEST_C_LIBRARY=musl says (tests/musl/run sets it), rather than
// with the tests' own C library.
bool musl_programs();

// The reason that the programs under test give for code: strerror's text,
// in the words of their C library (musl words some otherwise than glibc).
std::string reason_text(int code);
