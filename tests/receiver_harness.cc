#include "receiver_harness.h"

#include "transfer_format.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

std::string from_environment(const char* variable, const char* built)
{
    const char* named = std::getenv(variable);
    return named != nullptr && *named != '\0' ? named : built;
}

}  // namespace

std::string receiver_binary() { return from_environment("FILERECV_TEST_BINARY", FILERECV_BINARY); }

std::string short_limits_binary()
{
    return from_environment("FILERECV_TEST_SHORT_LIMITS_BINARY", FILERECV_SHORT_LIMITS_BINARY);
}

std::string sender_binary() { return from_environment("FILESEND_TEST_BINARY", FILESEND_BINARY); }

std::string sender_short_limits_binary()
{
    return from_environment("FILESEND_TEST_SHORT_LIMITS_BINARY", FILESEND_SHORT_LIMITS_BINARY);
}

namespace {

bool set_in_environment(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// The console text as a POSIX program writes it: a Windows program's
// CR LF line ends become LF.
std::string console_text(std::string text, bool from_windows)
{
    if (!from_windows)
        return text;
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lf += text[i];
    }
    return lf;
}

}  // namespace

bool windows_receiver() { return set_in_environment("FILERECV_TEST_WINDOWS"); }
bool windows_sender() { return set_in_environment("FILESEND_TEST_WINDOWS"); }

std::string valgrind_binary() { return from_environment("FILERECV_TEST_VALGRIND", ""); }

bool can_mount()
{
    // Mounts made after this are private to this process and the
    // receivers it starts, and end with them.
    static const bool allowed = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return allowed;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::uint16_t free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot find a free port: " << std::strerror(errno);
        if (s >= 0)
            ::close(s);
        return 0;
    }
    ::close(s);
    return ntohs(addr.sin_port);
}

bool port_is_listening(std::uint16_t port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // column titles
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.find(':');
        if (colon != std::string::npos && state == "0A" &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

std::size_t virtual_size(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key && key != "VmSize:")
        status.ignore(4096, '\n');
    status >> kib;
    return kib * 1024;
}

std::size_t thread_stack_size()
{
    rlimit rl{};
    getrlimit(RLIMIT_STACK, &rl);
    return rl.rlim_cur == RLIM_INFINITY ? 0 : rl.rlim_cur;
}

bool limit_address_space(pid_t pid, std::size_t bytes)
{
    rlimit rl{};
    if (prlimit(pid, RLIMIT_AS, nullptr, &rl) != 0)
        return false;
    rl.rlim_cur = bytes == 0 ? rl.rlim_max : bytes;
    return prlimit(pid, RLIMIT_AS, &rl, nullptr) == 0;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

machine_lock::machine_lock(const std::string& name, std::chrono::milliseconds limit)
{
    fd = open(("/tmp/filerecv-test-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open the lock " << name << ": " << std::strerror(errno);
        return;
    }
    held = wait_until([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, limit);
}

machine_lock::~machine_lock()
{
    if (fd >= 0)
        ::close(fd);  // releases the lock
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string header_bytes(const std::string& name, std::uint64_t size, std::uint16_t magic)
{
    header_packet header{};
    header.magic = magic;
    std::memcpy(header.file_name, name.data(), std::min(name.size(), sizeof header.file_name));
    header.file_size = size;
    unsigned char bytes[header_size];
    encode_header(header, bytes);
    return std::string(reinterpret_cast<char*>(bytes), header_size);
}

std::string pattern_bytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return s;
}

namespace {

// The child starts with only the three standard descriptors, as from a
// shell; the test's own sockets stay here.
void close_all_but_standard()
{
    for (int fd = 3; fd < 4096; ++fd)
        ::close(fd);
}

// Starts the binary with its working directory, logs and limits set up
// before exec; only async-signal-safe calls run in the child.
pid_t spawn(const receiver_options& options, const std::vector<std::string>& args, const test_receiver& rx)
{
    std::vector<std::string> prefix;
    if (std::string valgrind = valgrind_binary(); !valgrind.empty())
        prefix = {valgrind, "--leak-check=full", "--error-exitcode=1",
                  "--suppressions=" FILERECV_VALGRIND_SUPPRESSIONS,
                  "--log-file=" + (rx.root / "valgrind.%p.log").string()};
    std::vector<char*> argv;
    for (const auto& p : prefix)
        argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(const_cast<char*>(options.binary.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string dir = rx.dir.string(), out = rx.out_log.string(), err = rx.err_log.string();

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Appended to, so that a restarted receiver adds to the same logs.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    close_all_but_standard();
    if (options.umask_bits)
        umask(*options.umask_bits);
    if (options.file_size_limit) {
        rlimit rl{*options.file_size_limit, *options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: writes fail with EFBIG
    }
    if (options.open_files_limit) {
        rlimit rl{*options.open_files_limit, *options.open_files_limit};
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    execv(argv[0], argv.data());
    _exit(127);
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

// Listening on rx.port, or the process ended (then with exit_status set).
// valgrind takes seconds to start, more on a busy machine.
bool wait_listening(test_receiver& rx)
{
    std::uint16_t port = rx.port;
    auto limit = valgrind_binary().empty() ? 10s : 60s;
    return wait_until([&] { return port_is_listening(port) || rx.wait_exit(0ms); }, limit) && !rx.exit_status;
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
        rx.dir = rx.root / "store";
        fs::create_directory(rx.dir);
        rx.out_log = rx.root / "stdout";
        rx.err_log = rx.root / "stderr";
        if (options.tmpfs) {
            rx.mounted = mount_tmpfs(rx.dir, *options.tmpfs);
            if (!rx.mounted)
                return rx;
        }
        rx.port = options.port ? *options.port : free_port();
        rx.options = options;
        rx.args = options.args ? *options.args : std::vector<std::string>{std::to_string(rx.port)};
        rx.pid = spawn(options, rx.args, rx);
        if (!options.wait_until_listening || wait_listening(rx))
            return rx;
        // Another process took the free port in the meantime: try another.
        bool port_taken = rx.exit_status && rx.err().find("Cannot listen") != std::string::npos;
        if (!port_taken || options.port || attempt == attempts) {
            ADD_FAILURE() << "receiver did not start listening on port " << rx.port << ": " << rx.err();
            return rx;
        }
    }
}

test_receiver::test_receiver(test_receiver&& other) noexcept
    : pid(other.pid), port(other.port), root(std::move(other.root)), dir(std::move(other.dir)),
      out_log(std::move(other.out_log)), err_log(std::move(other.err_log)), exit_status(other.exit_status),
      options(std::move(other.options)), args(std::move(other.args)), mounted(other.mounted)
{
    other.pid = -1;
    other.root.clear();
}

test_receiver::~test_receiver()
{
    stop();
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

std::string test_receiver::out() const { return console_text(read_file(out_log), windows_receiver()); }
std::string test_receiver::err() const { return console_text(read_file(err_log), windows_receiver()); }

bool test_receiver::wait_out(const std::string& text, std::chrono::milliseconds limit) const
{
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
}

bool test_receiver::wait_err(const std::string& text, std::chrono::milliseconds limit) const
{
    return wait_until([&] { return err().find(text) != std::string::npos; }, limit);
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

void test_receiver::stop()
{
    if (pid < 0)
        return;
    kill(pid, SIGTERM);
    if (!wait_exit(10s)) {
        kill(pid, SIGKILL);
        wait_exit(10s);
    }
}

void test_receiver::kill_now()
{
    if (pid < 0)
        return;
    kill(pid, SIGKILL);
    wait_exit(10s);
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

test_connection::test_connection(std::uint16_t port)
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
        close();
        return;
    }
    // Each send leaves at once, so tests control how bytes are split.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

test_connection::~test_connection() { close(); }

void test_connection::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool test_connection::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void test_connection::shut_write() { shutdown(fd, SHUT_WR); }

bool test_connection::wait_closed(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

bool send_transfer(std::uint16_t port, const std::string& name, const std::string& content, bool close_after)
{
    test_connection c(port);
    bool sent = c.send(header_bytes(name, content.size()) + content);
    if (close_after)
        c.shut_write();
    return c.wait_closed(60s) && sent;
}

namespace {

struct sender_child {
    pid_t pid = -1;
    int terminal = -1;    // our side of the pseudo-terminal, with stderr_terminal
    int stdin_feed = -1;  // our end of the pipe, with stdin_pipe
};

// Only async-signal-safe calls run in the child, between fork and exec.
sender_child spawn_sender(const std::vector<std::string>& args, const sender_options& options, const fs::path& logs)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.binary.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = (logs / "stdout").string(), err = (logs / "stderr").string();
    std::string cwd = options.cwd.string();
    std::string in = options.stdin_file ? options.stdin_file->string() : "/dev/null";

    sender_child child;
    int pty_slave = -1, pipe_fds[2] = {-1, -1};
    if (options.stderr_terminal) {
        termios raw{};
        cfmakeraw(&raw);  // the bytes the program writes, as they are
        if (openpty(&child.terminal, &pty_slave, nullptr, &raw, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return child;
        }
    }
    if (options.stdin_pipe && pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        int i = options.stdin_pipe ? pipe_fds[0] : open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = options.stderr_terminal ? pty_slave : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        close_all_but_standard();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pty_slave >= 0)
        ::close(pty_slave);
    if (pipe_fds[0] >= 0)
        ::close(pipe_fds[0]);
    child.stdin_feed = pipe_fds[1];
    return child;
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
    // A sender that exits before reading all its input must not kill us.
    signal(SIGPIPE, SIG_IGN);
    sender_child child = spawn_sender(args, options, logs);
    std::thread feeder;
    if (child.stdin_feed >= 0) {
        feeder = std::thread([fd = child.stdin_feed, bytes = *options.stdin_pipe] {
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
    if (child.pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + options.limit;
        bool terminal_open = child.terminal >= 0;
        for (;;) {
            int status = 0;
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "sender still running after " << options.limit.count() << " ms; killed";
                kill(child.pid, SIGKILL);
                waitpid(child.pid, &status, 0);
                break;
            }
            if (terminal_open)
                terminal_open = read_terminal(child.terminal, &run.err, 10ms) >= 0;
            else
                std::this_thread::sleep_for(10ms);
        }
        // What the sender wrote last may still be waiting to be read.
        constexpr int drain_reads = 1000;
        for (int i = 0; terminal_open && i < drain_reads; ++i)
            terminal_open = read_terminal(child.terminal, &run.err, 0ms) > 0;
    }
    if (feeder.joinable())
        feeder.join();
    if (child.terminal >= 0)
        ::close(child.terminal);
    run.out = read_file(logs / "stdout");
    if (!options.stderr_terminal)
        run.err = read_file(logs / "stderr");
    run.out = console_text(run.out, windows_sender());
    run.err = console_text(run.err, windows_sender());
    std::error_code ignored;
    fs::remove_all(logs, ignored);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    return run;
}
