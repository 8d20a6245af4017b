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

pid_t spawn_child(const child_spec& spec)
{
    std::vector<std::string> args = spec.argv;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), spec.environment.begin(), spec.environment.end());
    std::vector<char*> argv = pointers(args), envp = pointers(env);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here to exec.
    if (!place_standard(spec.standard))
        _exit(127);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0)
        _exit(127);
    close_all_but_standard();
    default_signals();
    if (spec.umask_bits)
        umask(*spec.umask_bits);
    for (const auto& [resource, value] : spec.limits) {
        rlimit rl{value, value};
        if (setrlimit(resource, &rl) != 0)
            _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}
