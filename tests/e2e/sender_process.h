// Runs the real sender binary and collects what it wrote, standard error
// on a pseudo-terminal when a test asks for it.
#pragma once

#include <sys/resource.h>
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


// The sender binaries under test: the build's own, unless the environment
// names others (FILESEND_TEST_BINARY, FILESEND_TEST_SHORT_LIMITS_BINARY).
std::string sender_binary();
std::string
sender_short_limits_binary();  // waits 2 s to connect, gives up after 2 s without progress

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
    unsigned short columns = 80;            // of that terminal, 24 rows high
    // Once resize_when holds for what the terminal has shown so far, it is
    // resized to resize_to columns, as a window is (SIGWINCH included).
    std::function<bool(const std::string& shown)> resize_when;
    unsigned short resize_to = 0;
    std::vector<std::string> environment;   // NAME=value, added to this process's
    std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE in bytes, as ulimit -f sets it
    std::chrono::milliseconds limit = 120s; // then it is killed
};

struct sender_run {
    int status = -1;  // exit status, 128 + signal, or -1 when killed at the limit
    std::string out, err;
    std::size_t resized_at = std::string::npos;  // how much of err was shown before the resize
};

// Runs the program with args after its name and waits for it to end; fails
// the test if a sanitizer reported anything.
sender_run run_sender(const std::vector<std::string>& args, const sender_options& options = {});
