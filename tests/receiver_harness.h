// Starts the real receiver binary in a temporary directory on a free port
// and speaks to it over real sockets on 127.0.0.1; runs the real sender
// against it.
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

// The receiver binaries under test: the build's own, unless the
// environment names others (FILERECV_TEST_BINARY,
// FILERECV_TEST_SHORT_LIMITS_BINARY), so that one test program can be run
// against each build of the receiver.
std::string receiver_binary();
std::string short_limits_binary();  // 2 s header limit, 3 s idle limit

// True when the receivers under test are Windows programs run under Wine
// (FILERECV_TEST_WINDOWS is set). Their lines end in CR LF, which out()
// and err() turn back into LF; tests of what only POSIX has skip, and
// tests of names expect what Windows does.
bool windows_receiver();

// When FILERECV_TEST_VALGRIND names valgrind, every receiver runs under it
// (--leak-check=full --error-exitcode=1), and a test fails when valgrind
// reports an error or a leak.
std::string valgrind_binary();

// True when this test process may mount file systems (it runs as root in a
// mount namespace it may make its own): the condition of receiver_options::tmpfs.
bool can_mount();

struct receiver_options {
    std::string binary = receiver_binary();
    // Arguments after the program name; empty means "the free port chosen".
    std::optional<std::vector<std::string>> args;
    std::optional<unsigned> umask_bits;
    std::optional<unsigned long> file_size_limit;  // RLIMIT_FSIZE
    std::optional<unsigned long> open_files_limit; // RLIMIT_NOFILE
    std::optional<std::uint16_t> port;             // instead of a free one
    // The working directory is a tmpfs mounted with these options
    // ("size=1m", "nr_inodes=4"), in a mount namespace of this test
    // process's own (see can_mount).
    std::optional<std::string> tmpfs;
    bool wait_until_listening = true;
};

// One running receiver: its own directory, port and console logs. The
// destructor stops it and removes the directory, and fails the test if a
// sanitizer reported anything.
struct test_receiver {
    pid_t pid = -1;
    std::uint16_t port = 0;
    fs::path root;  // holds dir and the logs
    fs::path dir;   // the receiver's working directory
    fs::path out_log, err_log;
    std::optional<int> exit_status;
    receiver_options options;
    std::vector<std::string> args;
    bool mounted = false;  // dir is a tmpfs

    test_receiver() = default;
    test_receiver(test_receiver&& other) noexcept;
    test_receiver& operator=(test_receiver&&) = delete;
    ~test_receiver();

    std::string out() const;
    std::string err() const;
    // Waits until standard output or error holds text; false on time-out.
    bool wait_out(const std::string& text, std::chrono::milliseconds limit = 10s) const;
    bool wait_err(const std::string& text, std::chrono::milliseconds limit = 10s) const;
    // Waits for the process to end by itself; its status, or nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void stop();
    // Ends the process at once with SIGKILL, as a crash or the OOM killer
    // would, and waits for it.
    void kill_now();
    // Starts the same binary again in the same directory on the same port;
    // false when it does not listen.
    bool restart();
    // The entries of dir, sorted, each a file name.
    std::vector<std::string> listing() const;
    std::string file(const std::string& name) const;
};

test_receiver start_receiver(receiver_options options = {});

std::uint16_t free_port();
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);
bool port_is_listening(std::uint16_t port);

// Virtual memory of a process, in bytes (VmSize).
std::size_t virtual_size(pid_t pid);
// The stack size of a new thread (RLIMIT_STACK), or 0 when unlimited.
std::size_t thread_stack_size();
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

// The 528 header bytes for name and size, magic as given.
std::string header_bytes(const std::string& name, std::uint64_t size, std::uint16_t magic = 0x973D);
// Random-looking bytes, the same for the same seed.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);
// The lines of text, each without its line feed; text after the last line
// feed is a line too.
std::vector<std::string> lines_of(const std::string& text);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// A sender's connection to 127.0.0.1:port. The destructor closes it.
struct test_connection {
    int fd = -1;
    test_connection() = default;
    explicit test_connection(std::uint16_t port);
    test_connection(test_connection&& other) noexcept : fd(other.fd) { other.fd = -1; }
    test_connection& operator=(test_connection&&) = delete;
    ~test_connection();

    bool send(const std::string& bytes);
    void shut_write();  // half-close: the receiver sees end of stream
    void close();
    // Waits until the receiver closes the connection (end of stream or a
    // reset), reading and dropping anything; false on time-out.
    bool wait_closed(std::chrono::milliseconds limit = 10s);
};

// Sends a whole transfer and waits for the receiver to close. The sender
// half-closes only when close_after is set.
bool send_transfer(std::uint16_t port, const std::string& name, const std::string& content,
                   bool close_after = true);

// --- The sender -------------------------------------------------------------

// The sender binaries under test: the build's own, unless the environment
// names others (FILESEND_TEST_BINARY, FILESEND_TEST_SHORT_LIMITS_BINARY).
std::string sender_binary();
std::string sender_short_limits_binary();  // gives up after 2 s without progress

// True when the senders under test are Windows programs run under Wine
// (FILESEND_TEST_WINDOWS is set); as with windows_receiver, their CR LF
// line ends become LF.
bool windows_sender();

struct sender_options {
    std::string binary = sender_binary();
    fs::path cwd;                           // where it runs; empty: here
    std::optional<std::string> stdin_pipe;  // fed to standard input through a pipe
    std::optional<fs::path> stdin_file;     // standard input read from this file
    bool stderr_terminal = false;           // standard error on a pseudo-terminal
    std::vector<std::string> environment;   // NAME=value, added to this process's
    std::chrono::milliseconds limit = 120s; // then it is killed
};

struct sender_run {
    int status = -1;  // exit status, 128 + signal, or -1 when killed at the limit
    std::string out, err;
};

// Runs the program with args after its name and waits for it to end; fails
// the test if a sanitizer reported anything.
sender_run run_sender(const std::vector<std::string>& args, const sender_options& options = {});
