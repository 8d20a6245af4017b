// Starts the real receiver binary in a temporary directory on a free
// port, with its console logs, and stops it again.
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

// Mounts a tmpfs with these options ("size=1m") on dir, in that mount
// namespace; fails the test when it cannot.
bool mount_tmpfs(const fs::path& dir, const std::string& mount_options);

struct receiver_options {
    std::string binary = receiver_binary();
    // Arguments after the program name; empty means "the free port chosen".
    std::optional<std::vector<std::string>> args;
    std::optional<unsigned> umask_bits;
    std::optional<unsigned long> file_size_limit;  // RLIMIT_FSIZE
    std::optional<unsigned long> open_files_limit; // RLIMIT_NOFILE
    std::optional<std::uint16_t> port;             // instead of a free one
    // The working directory: one the test made, which other receivers may
    // share and which stays, instead of a new one of the receiver's own.
    // Not with tmpfs.
    std::optional<fs::path> dir;
    // The working directory is a tmpfs mounted with these options
    // ("size=1m", "nr_inodes=4"), in a mount namespace of this test
    // process's own (see can_mount).
    std::optional<std::string> tmpfs;
    bool wait_until_listening = true;
    // A program that runs the receiver, such as strace with its options:
    // then pid is the wrapper's, and program_pid() the receiver's, whose
    // network namespace is where the port is waited for.
    std::vector<std::string> wrapper;
    // Standard output, or standard error, into a pipe whose reading end the
    // test holds (test_receiver::stdout_reader, stderr_reader), as in
    // `filerecv | tee log`; a pipe_size makes it hold only that many bytes
    // (at least a page), as a reader that falls behind would.
    bool stdout_pipe = false;
    bool stderr_pipe = false;
    std::optional<int> pipe_size;
    // Signals the receiver starts with ignored (SIGHUP, as under nohup).
    std::vector<int> ignored_signals;
    // Signals the receiver starts with blocked, from its parent's mask.
    std::vector<int> blocked_signals;
    // Standard output appended to this file (one on a file system the test
    // filled, say) instead of the log in the receiver's own directory;
    // out() reads it; and standard error likewise (the same file for
    // 2>&1), which err() reads.
    std::optional<fs::path> stdout_file;
    std::optional<fs::path> stderr_file;
    // Standard descriptors (0, 1, 2) the receiver starts with closed, as
    // after `filerecv >&-`.
    std::vector<int> closed_standard;
    std::vector<std::string> environment;  // NAME=value, added to the test's own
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
    int stdout_reader = -1;  // with receiver_options::stdout_pipe
    int stderr_reader = -1;  // with receiver_options::stderr_pipe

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
    // The receiver's own process: pid, or under a wrapper its child.
    pid_t program_pid() const;
    // Starts the same binary again in the same directory on the same port;
    // false when it does not listen.
    bool restart();
    // The entries of dir, sorted, each a file name.
    std::vector<std::string> listing() const;
    std::string file(const std::string& name) const;
};

test_receiver start_receiver(receiver_options options = {});


// The receiver's console lines, as it writes them.
std::string listening_line(std::uint16_t port);
std::string receiving_line(const std::string& name, std::uint64_t size);
std::string received_line(const std::string& name);
// The names in the received lines of a receiver's standard output, in order.
std::vector<std::string> received_names(const std::string& out);
// The incomplete line when the data is kept in .filerecv-partial, and when
// it is dropped since it cannot be kept there (why).
std::string incomplete_line(const std::string& name, std::uint64_t got, std::uint64_t size,
                            const std::string& reason);
std::string incomplete_dropped_line(const std::string& name, std::uint64_t got, std::uint64_t size,
                                    const std::string& reason, const std::string& why);

// "127.0.0.1:PORT" of the receiver, as a sender is given it.
std::string receiver_address(const test_receiver& rx);

// A file to send, in the test's directory beside the receiver's.
fs::path file_to_send(const test_receiver& rx, const std::string& name, const std::string& content);

// Where the receiver keeps what an incomplete transfer of name brought.
fs::path kept_incomplete(const test_receiver& rx, const std::string& name);
