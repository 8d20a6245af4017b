#include "pids_cgroup.h"

#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The mount point of the first file system in /proc/self/mountinfo of
// that type whose super options hold option ("" for any), or "".
fs::path mount_point(const std::string& type, const std::string& option)
{
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
        std::string id, parent, device, root, point, fstype, source, options;
        before >> id >> parent >> device >> root >> point;
        after >> fstype >> source >> options;
        if (fstype == type &&
            (option.empty() || ("," + options + ",").find("," + option + ",") != std::string::npos))
            return point;
    }
    return "";
}

// The test process's cgroup in the hierarchy whose /proc/self/cgroup
// entry has these controllers ("" for v2), or "" with none.
std::string own_cgroup(const std::string& controllers)
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        std::string names = line.substr(first + 1, second - first - 1);
        if (("," + names + ",").find("," + controllers + ",") != std::string::npos ||
            names == controllers)
            return line.substr(second + 1);
    }
    return "";
}

bool holds_word(const fs::path& file, const std::string& word)
{
    std::istringstream words(read_file(file));
    std::string w;
    while (words >> w)
        if (w == word)
            return true;
    return false;
}

// Writes text to a cgroup file; 0 or the error.
int write_control(const fs::path& file, const std::string& text)
{
    std::ofstream out(file);
    out << text;
    out.flush();
    return out ? 0 : (errno != 0 ? errno : EIO);
}

}  // namespace

pids_cgroup::pids_cgroup()
{
    if (geteuid() != 0) {
        reason = "a pids cgroup of the test's own needs root";
        return;
    }
    const std::string name = "filerecv-test-" + std::to_string(getpid());
    fs::path parent;
    const fs::path v2 = mount_point("cgroup2", "");
    const std::string v2_own = own_cgroup("");
    if (!v2.empty() && !v2_own.empty() &&
        holds_word(v2 / v2_own.substr(1) / "cgroup.subtree_control", "pids"))
        parent = v2 / v2_own.substr(1);
    const fs::path v1 = mount_point("cgroup", "pids");
    const std::string v1_own = own_cgroup("pids");
    if (parent.empty() && !v1.empty() && !v1_own.empty())
        parent = v1 / v1_own.substr(1);
    if (parent.empty()) {
        reason =
            "no pids controller to make a group with: cgroup v2 does not hand it to this test's "
            "cgroup (" +
            (v2.empty() ? std::string("not mounted") : v2_own) +
            "), and there is no v1 pids hierarchy";
        return;
    }
    std::error_code ec;
    if (!fs::create_directory(parent / name, ec) || !fs::exists(parent / name / "pids.max")) {
        reason = "cannot make a pids cgroup in " + parent.string() + ": " +
                 (ec ? ec.message() : "no pids.max");
        fs::remove(parent / name, ec);
        return;
    }
    dir = parent / name;
}

pids_cgroup::~pids_cgroup()
{
    if (dir.empty())
        return;
    // The group's processes were stopped and waited for; their tasks may
    // take a moment to leave it.
    std::error_code ec;
    wait_until([&] { return fs::remove(dir, ec); }, 5s);
    if (fs::exists(dir))
        ADD_FAILURE() << "cannot remove " << dir << ": " << ec.message();
}

bool pids_cgroup::add(pid_t pid)
{
    if (int err = write_control(dir / "cgroup.procs", std::to_string(pid))) {
        ADD_FAILURE() << "cannot move " << pid << " into " << dir << ": " << std::strerror(err);
        return false;
    }
    return true;
}

long pids_cgroup::current() const
{
    std::istringstream in(read_file(dir / "pids.current"));
    long n = -1;
    in >> n;
    return n;
}

bool pids_cgroup::set_max(long tasks)
{
    if (int err = write_control(dir / "pids.max", std::to_string(tasks))) {
        ADD_FAILURE() << "cannot limit " << dir << " to " << tasks
                      << " tasks: " << std::strerror(err);
        return false;
    }
    return true;
}
