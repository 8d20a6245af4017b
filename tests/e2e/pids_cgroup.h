// A pids cgroup of the test's own, as a service's TasksMax= makes one:
// the tasks (processes and threads) of the processes put into it are
// counted, and a new one beyond its limit cannot be started. Made under
// the test process's own cgroup, with the cgroup v2 pids controller where
// that cgroup hands it to its children, else with the v1 pids hierarchy;
// that needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

struct pids_cgroup {
    fs::path dir;        // empty when none could be made
    std::string reason;  // why not, then

    pids_cgroup();
    pids_cgroup(const pids_cgroup&) = delete;
    pids_cgroup& operator=(const pids_cgroup&) = delete;
    // Removes the group; its processes must have ended by then.
    ~pids_cgroup();

    // Moves process pid, all its threads, into the group; false on
    // failure, which is reported to the test.
    bool add(pid_t pid);
    // The tasks in the group now, or -1.
    long current() const;
    // Sets the most tasks the group may have; false on failure, reported.
    bool set_max(long tasks);
};
