#include "child_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

// The child starts with only the standard descriptors, as from a shell;
// the test's own sockets and files stay here.
void close_all_but_standard()
{
    for (int fd = 3; fd < 4096; ++fd)
        ::close(fd);
}

// A test process may ignore or block signals for itself (a write to a
// closed pipe, say); what it ignores would stay ignored across exec, so
// the program would be shielded from what a user's shell gives it.
void default_signals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Moves the three descriptors to 0, 1, 2 through copies above them, so
// that one already sitting at 0, 1 or 2 is not lost on the way.
bool place_standard(const int (&standard)[3])
{
    int copies[3];
    for (int i = 0; i < 3; ++i)
        copies[i] = standard[i] < 0 ? -1 : fcntl(standard[i], F_DUPFD, 10);
    for (int i = 0; i < 3; ++i) {
        if (copies[i] >= 0 ? dup2(copies[i], i) < 0 : (::close(i), false))
            return false;
    }
    return true;
}

}  // namespace

pid_t spawn_child(const child_plan& plan)
{
    std::vector<std::string> args = plan.argv;
    // The test's environment, with plan's values in place of its own.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& added : plan.environment)
            replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), plan.environment.begin(), plan.environment.end());
    std::vector<char*> argv = pointers(args), envp = pointers(env);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here to exec.
    if (!place_standard(plan.standard))
        _exit(127);
    if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0)
        _exit(127);
    close_all_but_standard();
    default_signals();
    for (int sig : plan.ignored_signals)
        signal(sig, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : plan.blocked_signals)
        sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (plan.umask_bits)
        umask(*plan.umask_bits);
    for (const auto& [resource, value] : plan.limits) {
        rlimit rl{value, value};
        if (setrlimit(resource, &rl) != 0)
            _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}
