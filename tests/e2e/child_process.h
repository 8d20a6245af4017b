// Starts a program under test as a user's shell would: the arguments, a
// working directory, three standard descriptors, signals at their
// defaults (or ignored, as nohup does, or blocked, where the plan says),
// nothing else inherited from the test.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct child_plan {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // NAME=value, in place of the test's own
    std::string cwd;                       // empty: the test's
    // Descriptors of the test that become the child's 0, 1 and 2; -1
    // leaves that one closed, as `prog >&-` does.
    int standard[3] = {-1, -1, -1};
    std::optional<unsigned> umask_bits;
    std::vector<std::pair<int, rlim_t>> limits;  // resource, soft and hard limit
    // Signals the program starts with ignored, as `nohup prog` starts it
    // with SIGHUP; every other signal is at its default.
    std::vector<int> ignored_signals;
    // Signals the program starts with blocked, as a parent that blocked
    // them leaves them through the inherited signal mask.
    std::vector<int> blocked_signals;
};

// Forks and execs; returns the child's pid, or -1 when fork failed. The
// descriptors in plan.standard stay open here: the caller closes them.
pid_t spawn_child(const child_plan& plan);
