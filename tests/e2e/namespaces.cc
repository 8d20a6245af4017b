#include "namespaces.h"

#include "child_process.h"
#include "receiver_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// What is missing of programs, each named with its Debian package.
std::string missing_programs(const std::vector<std::pair<std::string, std::string>>& programs)
{
    for (const auto& [program, package] : programs) {
        if (command_path(program).empty())
            return program + " is not installed (Debian: " + package + ")";
    }
    return "";
}

// "" when argv runs with status 0, else why not.
std::string refusal(const std::vector<std::string>& argv)
{
    std::string output;
    int status = run_command(argv, &output, 20s);
    if (status == 0)
        return "";
    std::string command;
    for (const auto& a : argv)
        command += (command.empty() ? "" : " ") + fs::path(a).filename().string();
    return command + " fails here (status " + std::to_string(status) + "): " + output;
}

}  // namespace

std::string pid_namespaces_unavailable()
{
    static const std::string reason = [] {
        if (geteuid() != 0)
            return std::string("making PID namespaces needs root");
        std::string missing =
            missing_programs({{"unshare", "util-linux"}, {"setpriv", "util-linux"}});
        if (!missing.empty())
            return missing;
        return refusal({command_path("unshare"), "--pid", "--fork", "--kill-child", "true"});
    }();
    return reason;
}

std::string network_namespaces_unavailable()
{
    static const std::string reason = [] {
        std::string pid = pid_namespaces_unavailable();
        if (!pid.empty())
            return pid;
        std::string missing = missing_programs({{"ip", "iproute2"}, {"nft", "nftables"}});
        if (!missing.empty())
            return missing;
        // nftables needs the kernel's nf_tables, which a container may lack.
        return refusal(
            {command_path("unshare"), "--net", command_path("nft"), "add", "table", "ip", "probe"});
    }();
    return reason;
}

bool run_all(const std::vector<std::vector<std::string>>& commands)
{
    for (const auto& argv : commands) {
        std::string output;
        if (run_command(argv, &output) != 0) {
            std::string shown;
            for (const auto& a : argv)
                shown += a + " ";
            ADD_FAILURE() << shown << ": " << output;
            return false;
        }
    }
    return true;
}

std::vector<std::string> in_network_namespace(const std::string& network_namespace)
{
    return {command_path("ip"), "netns", "exec", network_namespace};
}

std::vector<std::string> in_own_pid_namespace(const std::string& network_namespace)
{
    std::vector<std::string> wrapper = {command_path("setpriv"), "--pdeathsig", "KILL"};
    if (!network_namespace.empty()) {
        auto netns = in_network_namespace(network_namespace);
        wrapper.insert(wrapper.end(), netns.begin(), netns.end());
    }
    wrapper.insert(wrapper.end(), {command_path("unshare"), "--pid", "--fork", "--kill-child"});
    return wrapper;
}

int run_command(const std::vector<std::string>& argv, std::string* output,
                std::chrono::milliseconds limit)
{
    char pattern[] = "/tmp/filerecv-command-XXXXXX";
    int log = mkstemp(pattern);
    if (log < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return -1;
    }
    unlink(pattern);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    child_plan plan;
    plan.argv = argv;
    plan.standard[0] = in;
    plan.standard[1] = log;
    plan.standard[2] = log;
    pid_t pid = in >= 0 ? spawn_child(plan) : -1;
    if (in >= 0)
        ::close(in);
    int result = -1;
    if (pid > 0) {
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (ended) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else {
            ADD_FAILURE() << argv[0] << " still running after " << limit.count() << " ms; killed";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    if (output != nullptr) {
        output->clear();
        char buf[4096];
        ssize_t n;
        while ((n = pread(log, buf, sizeof buf, static_cast<off_t>(output->size()))) > 0)
            output->append(buf, static_cast<std::size_t>(n));
    }
    ::close(log);
    return result;
}

bool enter_own_network_namespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        return false;
    }
    std::string output;
    if (run_command({command_path("ip"), "link", "set", "lo", "up"}, &output) != 0) {
        ADD_FAILURE() << "ip link set lo up: " << output;
        return false;
    }
    return true;
}

bool private_runtime_directory(const std::string& dir)
{
    if (!can_mount()) {
        ADD_FAILURE() << "no mount namespace of this process's own";
        return false;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (mount("filerecv-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=0755") != 0) {
        ADD_FAILURE() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

std::string network_namespaces::add(const std::string& suffix)
{
    const std::string name = "filerecv-" + std::to_string(getpid()) + "-" + suffix;
    std::string output;
    if (run_command({command_path("ip"), "netns", "add", name}, &output) != 0) {
        ADD_FAILURE() << "ip netns add " << name << ": " << output;
        return "";
    }
    names.push_back(name);
    if (run_command({command_path("ip"), "-n", name, "link", "set", "lo", "up"}, &output) != 0) {
        ADD_FAILURE() << "ip -n " << name << " link set lo up: " << output;
        return "";
    }
    return name;
}

// A namespace outlives its name while processes are in it; the tests stop
// theirs before this runs.
network_namespaces::~network_namespaces()
{
    for (const auto& name : names) {
        std::string output;
        if (run_command({command_path("ip"), "netns", "delete", name}, &output) != 0)
            ADD_FAILURE() << "ip netns delete " << name << ": " << output;
    }
}
