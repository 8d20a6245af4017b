#include "receiver_process.h"

#include "child_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

std::string receiver_binary() { return from_environment("FILERECV_TEST_BINARY", FILERECV_BINARY); }

std::string short_limits_binary()
{
    return from_environment("FILERECV_TEST_SHORT_LIMITS_BINARY", FILERECV_SHORT_LIMITS_BINARY);
}
bool windows_receiver() { return !from_environment("FILERECV_TEST_WINDOWS", "").empty(); }

std::string valgrind_binary() { return from_environment("FILERECV_TEST_VALGRIND", ""); }

bool can_mount()
{
    // Mounts made after this are private to this process and the
    // receivers it starts, and end with them.
    static const bool allowed = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return allowed;
}

bool mount_tmpfs(const fs::path& dir, const std::string& mount_options)
{
    if (!can_mount()) {
        ADD_FAILURE() << "cannot mount a tmpfs: not root, or no mount namespace to be had";
        return false;
    }
    std::string data = mount_options + ",mode=0755";
    if (mount("filerecv-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        ADD_FAILURE() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// Opens path for appending, so that a restarted receiver adds to the same
// log; -1 on failure.
int open_log(const fs::path& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// A pipe whose reading end goes into *reader (closing one held before),
// of the given capacity where asked; its writing end, or -1.
int open_pipe_to_test(int* reader, std::optional<int> size)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    if (size)
        fcntl(ends[1], F_SETPIPE_SZ, *size);
    if (*reader >= 0)
        ::close(*reader);
    *reader = ends[0];
    return ends[1];
}

// Starts the binary in rx.dir with its logs, limits and umask.
pid_t spawn(const receiver_options& options, const std::vector<std::string>& args,
            test_receiver& rx)
{
    child_plan plan;
    plan.argv = options.wrapper;
    if (std::string valgrind = valgrind_binary(); !valgrind.empty())
        plan.argv.insert(plan.argv.end(), {valgrind, "--leak-check=full", "--error-exitcode=1",
                                           "--suppressions=" FILERECV_VALGRIND_SUPPRESSIONS,
                                           "--log-file=" + (rx.root / "valgrind.%p.log").string()});
    plan.argv.push_back(options.binary);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.cwd = rx.dir.string();
    plan.environment = options.environment;
    plan.umask_bits = options.umask_bits;
    if (options.file_size_limit)
        plan.limits.emplace_back(RLIMIT_FSIZE, *options.file_size_limit);
    if (options.open_files_limit)
        plan.limits.emplace_back(RLIMIT_NOFILE, *options.open_files_limit);
    plan.ignored_signals = options.ignored_signals;
    plan.blocked_signals = options.blocked_signals;
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = options.stdout_pipe ? open_pipe_to_test(&rx.stdout_reader, options.pipe_size)
                                  : open_log(rx.out_log);
    int err = options.stderr_pipe ? open_pipe_to_test(&rx.stderr_reader, options.pipe_size)
                                  : open_log(rx.err_log);
    pid_t pid = -1;
    if (in >= 0 && out >= 0 && err >= 0) {
        plan.standard[0] = in;
        plan.standard[1] = out;
        plan.standard[2] = err;
        for (int closed : options.closed_standard)
            plan.standard[closed] = -1;
        pid = spawn_child(plan);
    } else {
        ADD_FAILURE() << "cannot open the receiver's logs in " << rx.root << ": "
                      << std::strerror(errno);
    }
    for (int fd : {in, out, err}) {
        if (fd >= 0)
            ::close(fd);
    }
    return pid;
}


// Listening on rx.port, or the process ended (then with exit_status set).
// valgrind takes seconds to start, more on a busy machine.
bool wait_listening(test_receiver& rx)
{
    std::uint16_t port = rx.port;
    auto limit = valgrind_binary().empty() ? 10s : 60s;
    auto listening = [&] {
        pid_t program = rx.program_pid();
        return port_is_listening(port, program > 0 ? program : 0);
    };
    return wait_until([&] { return listening() || rx.wait_exit(0ms); }, limit) && !rx.exit_status;
}

// Under Wine the receiver's listening socket belongs to Wine's server,
// which closes it a moment after the receiver's process has ended; until
// then the port still listens, and a receiver started next on it would be
// taken for listening while senders reach the dead one's socket.
void wait_until_port_closed(std::uint16_t port)
{
    if (windows_receiver() && !wait_until([&] { return !port_is_listening(port); }, 10s))
        ADD_FAILURE() << "port " << port << " still listens 10 s after its receiver ended";
}

// Every valgrind log in dir shows no error and no leak.
void check_valgrind_logs(const fs::path& dir)
{
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("valgrind.", 0) != 0)
            continue;
        std::string log = read_file(entry.path());
        EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    }
}

}  // namespace

test_receiver start_receiver(receiver_options options)
{
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        test_receiver rx;
        char pattern[] = "/tmp/filerecv-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return rx;
        }
        rx.root = pattern;
        rx.dir = options.dir ? *options.dir : rx.root / "store";
        if (!options.dir)
            fs::create_directory(rx.dir);
        rx.out_log = options.stdout_file ? *options.stdout_file : rx.root / "stdout";
        rx.err_log = options.stderr_file ? *options.stderr_file : rx.root / "stderr";
        if (options.tmpfs) {
            rx.mounted = mount_tmpfs(rx.dir, *options.tmpfs);
            if (!rx.mounted)
                return rx;
        }
        // A Windows receiver binds its port exclusively, so it cannot
        // share a reservation.
        reserved_port reserved;
        if (!options.port && !windows_receiver())
            reserve_free_port(&reserved);
        rx.port = options.port ? *options.port : reserved.port ? reserved.port : free_port();
        rx.options = options;
        rx.args = options.args ? *options.args : std::vector<std::string>{std::to_string(rx.port)};
        rx.pid = spawn(options, rx.args, rx);
        if (!options.wait_until_listening || wait_listening(rx))
            return rx;
        // Another process took the free port in the meantime: try another.
        // A receiver without standard error cannot say so; its status 1
        // at start is that failure.
        const bool no_stderr =
            std::find(options.closed_standard.begin(), options.closed_standard.end(), 2) !=
            options.closed_standard.end();
        bool port_taken = rx.exit_status && (rx.err().find("Cannot listen") != std::string::npos ||
                                             (no_stderr && *rx.exit_status == 1));
        if (!port_taken || options.port || attempt == attempts) {
            ADD_FAILURE() << "receiver did not start listening on port " << rx.port << ": "
                          << rx.err();
            return rx;
        }
    }
}

test_receiver::test_receiver(test_receiver&& other) noexcept
    : pid(other.pid),
      port(other.port),
      root(std::move(other.root)),
      dir(std::move(other.dir)),
      out_log(std::move(other.out_log)),
      err_log(std::move(other.err_log)),
      exit_status(other.exit_status),
      options(std::move(other.options)),
      args(std::move(other.args)),
      mounted(other.mounted),
      stdout_reader(other.stdout_reader),
      stderr_reader(other.stderr_reader)
{
    other.pid = -1;
    other.stdout_reader = -1;
    other.stderr_reader = -1;
    other.root.clear();
}

test_receiver::~test_receiver()
{
    stop();
    if (stdout_reader >= 0)
        ::close(stdout_reader);
    if (stderr_reader >= 0)
        ::close(stderr_reader);
    if (root.empty())
        return;
    std::string e = err();
    EXPECT_EQ(e.find("Sanitizer"), std::string::npos) << e;
    EXPECT_EQ(e.find("runtime error"), std::string::npos) << e;
    check_valgrind_logs(root);
    if (mounted)
        umount2(dir.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root, ignored);
}

pid_t test_receiver::program_pid() const
{
    if (options.wrapper.empty() || pid < 0)
        return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

std::string test_receiver::out() const
{
    return console_text(read_file(out_log), windows_receiver());
}
std::string test_receiver::err() const
{
    return console_text(read_file(err_log), windows_receiver());
}

namespace {

// Under valgrind the receiver runs tens of times slower, and on a loaded
// machine a line can take longer than a test's limit to come; the limits
// stretch, as the wait for the port does.
std::chrono::milliseconds stretched(std::chrono::milliseconds limit)
{
    return valgrind_binary().empty() ? limit : limit * 4;
}

}  // namespace

bool test_receiver::wait_out(const std::string& text, std::chrono::milliseconds limit) const
{
    return wait_until([&] { return out().find(text) != std::string::npos; }, stretched(limit));
}

bool test_receiver::wait_err(const std::string& text, std::chrono::milliseconds limit) const
{
    return wait_until([&] { return err().find(text) != std::string::npos; }, stretched(limit));
}

std::optional<int> test_receiver::wait_exit(std::chrono::milliseconds limit)
{
    if (exit_status || pid < 0)
        return exit_status;
    wait_until(
        [&] {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != pid)
                return false;
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return true;
        },
        limit);
    return exit_status;
}

// The signal goes to the receiver itself: a wrapper such as strace would
// let go of it and leave it running.
void test_receiver::stop()
{
    if (pid < 0)
        return;
    pid_t program = program_pid();
    kill(program > 0 ? program : pid, SIGTERM);
    if (!wait_exit(10s)) {
        if (program > 0)
            kill(program, SIGKILL);
        kill(pid, SIGKILL);
        wait_exit(10s);
    }
    wait_until_port_closed(port);
}

void test_receiver::kill_now()
{
    if (pid < 0)
        return;
    pid_t program = program_pid();
    kill(program > 0 ? program : pid, SIGKILL);
    if (!wait_exit(10s)) {
        kill(pid, SIGKILL);
        wait_exit(10s);
    }
    wait_until_port_closed(port);
}

bool test_receiver::restart()
{
    stop();
    exit_status.reset();
    pid = spawn(options, args, *this);
    return wait_listening(*this);
}

std::vector<std::string> test_receiver::listing() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string test_receiver::file(const std::string& name) const { return read_file(dir / name); }

std::string listening_line(std::uint16_t port)
{
    return "Listening on port " + std::to_string(port) + "\n";
}

std::string receiving_line(const std::string& name, std::uint64_t size)
{
    return "Receiving ... " + name + " ... " + std::to_string(size) + " bytes.\n";
}

std::string received_line(const std::string& name)
{
    return "File ... " + name + " ... received.\n";
}

std::vector<std::string> received_names(const std::string& out)
{
    std::vector<std::string> found;
    const std::string head = "File ... ", tail = " ... received.";
    for (const std::string& line : lines_of(out)) {
        if (line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            found.push_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
    }
    return found;
}

std::string incomplete_line(const std::string& name, std::uint64_t got, std::uint64_t size,
                            const std::string& reason)
{
    return "File ... " + name + " ... incomplete: " + std::to_string(got) + " of " +
           std::to_string(size) + " bytes (" + reason + "); kept in .filerecv-partial/" + name +
           ".\n";
}

std::string incomplete_dropped_line(const std::string& name, std::uint64_t got, std::uint64_t size,
                                    const std::string& reason, const std::string& why)
{
    return "File ... " + name + " ... incomplete: " + std::to_string(got) + " of " +
           std::to_string(size) + " bytes (" + reason +
           "); dropped: cannot keep it in .filerecv-partial: " + why + ".\n";
}

fs::path kept_incomplete(const test_receiver& rx, const std::string& name)
{
    return rx.dir / ".filerecv-partial" / name;
}

std::string receiver_address(const test_receiver& rx)
{
    return "127.0.0.1:" + std::to_string(rx.port);
}

fs::path file_to_send(const test_receiver& rx, const std::string& name, const std::string& content)
{
    fs::path dir = rx.root / "send";
    fs::create_directories(dir);
    write_file(dir / name, content);
    return dir / name;
}
