#include "sender_process.h"

#include "child_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

std::string sender_binary() { return from_environment("FILESEND_TEST_BINARY", FILESEND_BINARY); }

std::string sender_short_limits_binary()
{
    return from_environment("FILESEND_TEST_SHORT_LIMITS_BINARY", FILESEND_SHORT_LIMITS_BINARY);
}

bool windows_sender() { return !from_environment("FILESEND_TEST_WINDOWS", "").empty(); }

namespace {

struct sender_child {
    pid_t pid = -1;
    int terminal = -1;    // our side of the pseudo-terminal, with stderr_terminal
    int stdin_feed = -1;  // our end of the pipe, with stdin_pipe
};

// The descriptors that become the sender's standard input, output and
// error, opened here; the parts that stay with the test go into *child.
bool open_standard(const sender_options& options, const fs::path& logs, int (&standard)[3],
                   sender_child* child)
{
    int pipe_fds[2] = {-1, -1};
    if (options.stdin_pipe) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return false;
        standard[0] = pipe_fds[0];
        child->stdin_feed = pipe_fds[1];
    } else {
        std::string in = options.stdin_file ? options.stdin_file->string() : "/dev/null";
        standard[0] = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    }
    standard[1] = open((logs / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.stderr_terminal) {
        termios raw{};
        cfmakeraw(&raw);  // the bytes the program writes, as they are
        winsize size{};
        size.ws_row = 24;
        size.ws_col = options.columns;
        if (openpty(&child->terminal, &standard[2], nullptr, &raw, &size) != 0)
            return false;
    } else {
        standard[2] =
            open((logs / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    return standard[0] >= 0 && standard[1] >= 0 && standard[2] >= 0;
}

sender_child spawn_sender(const std::vector<std::string>& args, const sender_options& options,
                          const fs::path& logs)
{
    sender_child child;
    child_plan plan;
    plan.argv.push_back(options.binary);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.environment = options.environment;
    plan.cwd = options.cwd.string();
    if (options.file_size_limit)
        plan.limits.emplace_back(RLIMIT_FSIZE, *options.file_size_limit);
    if (open_standard(options, logs, plan.standard, &child))
        child.pid = spawn_child(plan);
    else
        ADD_FAILURE() << "cannot set up the sender's standard descriptors: "
                      << std::strerror(errno);
    for (int fd : plan.standard) {
        if (fd >= 0)
            ::close(fd);
    }
    return child;
}

// Writes bytes into the sender's standard input from a thread of its own,
// then closes it.
std::thread start_feeder(int fd, const std::string& bytes)
{
    // A sender that exits before reading all its input must not kill this
    // test process; the sender itself starts with SIGPIPE at its default.
    signal(SIGPIPE, SIG_IGN);
    return std::thread([fd, bytes] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
}

// Reads what the sender wrote to the terminal, waiting at most limit for
// it. Returns the count read, 0 when nothing came, -1 once the sender's
// side is closed.
long read_terminal(int fd, std::string* into, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return 0;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
        return 0;
    if (n <= 0)
        return -1;  // EIO: no descriptor of the slave is open
    into->append(buf, static_cast<std::size_t>(n));
    return n;
}

// Resizes the terminal once options.resize_when holds for what it has
// shown, after reading everything written before, so that all of that
// was drawn for the old width. Returns false when the terminal is closed.
bool resize_when_due(const sender_child& child, const sender_options& options,
                     std::string* terminal_text, std::size_t* resized_at)
{
    if (*resized_at != std::string::npos || !options.resize_when ||
        !options.resize_when(*terminal_text))
        return true;
    long got;
    while ((got = read_terminal(child.terminal, terminal_text, 0ms)) > 0) {
    }
    winsize size{};
    size.ws_row = 24;
    size.ws_col = options.resize_to;
    if (ioctl(child.terminal, TIOCSWINSZ, &size) != 0)
        ADD_FAILURE() << "cannot resize the terminal: " << std::strerror(errno);
    kill(child.pid, SIGWINCH);
    *resized_at = terminal_text->size();
    return got == 0;
}

// Waits for the sender to end, at most limit, reading its terminal
// meanwhile; kills it at the limit. Returns its status as sender_run has it.
int wait_for_sender(const sender_child& child, const sender_options& options,
                    std::string* terminal_text, std::size_t* resized_at)
{
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    bool terminal_open = child.terminal >= 0;
    int result = -1;
    for (;;) {
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "sender still running after " << options.limit.count()
                          << " ms; killed";
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            break;
        }
        if (terminal_open)
            terminal_open = read_terminal(child.terminal, terminal_text, 10ms) >= 0 &&
                            resize_when_due(child, options, terminal_text, resized_at);
        else
            std::this_thread::sleep_for(10ms);
    }
    // What the sender wrote last may still be waiting to be read.
    constexpr int drain_reads = 1000;
    for (int i = 0; terminal_open && i < drain_reads; ++i)
        terminal_open = read_terminal(child.terminal, terminal_text, 0ms) > 0;
    return result;
}

}  // namespace

sender_run run_sender(const std::vector<std::string>& args, const sender_options& options)
{
    sender_run run;
    char pattern[] = "/tmp/filesend-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return run;
    }
    const fs::path logs = pattern;
    sender_child child = spawn_sender(args, options, logs);
    std::thread feeder;
    if (child.stdin_feed >= 0)
        feeder = start_feeder(child.stdin_feed, *options.stdin_pipe);
    if (child.pid > 0)
        run.status = wait_for_sender(child, options, &run.err, &run.resized_at);
    if (feeder.joinable())
        feeder.join();
    if (child.terminal >= 0)
        ::close(child.terminal);
    run.out = console_text(read_file(logs / "stdout"), windows_sender());
    run.err = console_text(options.stderr_terminal ? run.err : read_file(logs / "stderr"),
                           windows_sender());
    std::error_code ignored;
    fs::remove_all(logs, ignored);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    return run;
}
