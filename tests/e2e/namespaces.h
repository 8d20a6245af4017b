// Linux namespaces for the tests of several receivers: a receiver as the
// first process of a PID namespace of its own, as in a container, and
// network namespaces that stand in for other machines. Making them needs
// root; a test that cannot have them skips, saying why.
#pragma once

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// Why receivers cannot run in PID namespaces of their own here (not root,
// unshare or setpriv missing, or the system refuses), or "" when they can.
std::string pid_namespaces_unavailable();
// The same for network namespaces with nftables in them: also ip and nft.
std::string network_namespaces_unavailable();

// The receiver_options::wrapper that starts a receiver as PID 1 of a PID
// namespace of its own, inside the named network namespace when one is
// given. However the test process ends, the receiver ends with it: setpriv
// gives unshare a parent-death signal, which follows the thread that
// started it (start receivers from the test's own thread), and unshare
// kills the receiver when it dies itself.
std::vector<std::string> in_own_pid_namespace(const std::string& network_namespace = "");

// The wrapper that runs a program in the named network namespace.
std::vector<std::string> in_network_namespace(const std::string& network_namespace);

// Runs argv[0] with its arguments to its end, at most limit (then it is
// killed, and the test fails); its exit status, or -1. What it wrote to
// standard output and error goes into *output.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr,
                std::chrono::milliseconds limit = 30s);

// Runs each command; false at the first that fails, which is reported.
bool run_all(const std::vector<std::vector<std::string>>& commands);

// Moves this test process into a network namespace of its own, with its
// loopback up, so that what it configures there dies with it; false on
// failure, which is reported to the test. Only the calling thread and
// what it starts from then on are in it.
bool enter_own_network_namespace();

// Mounts an empty tmpfs on dir (made if missing) in a mount namespace of
// this test process's own (can_mount), so that what programs it starts
// leave there ends with the test: /run/netns keeps even the names of the
// test's network namespaces from outliving it. False on failure, which is
// reported to the test.
bool private_runtime_directory(const std::string& dir);

// Named network namespaces, made with `ip netns add` (named after this
// process, so that tests run side by side do not meet) and removed by the
// destructor.
struct network_namespaces {
    std::vector<std::string> names;
    network_namespaces() = default;
    network_namespaces(const network_namespaces&) = delete;
    network_namespaces& operator=(const network_namespaces&) = delete;
    ~network_namespaces();
    // Makes "filerecv-PID-suffix" with its loopback up; its name, or "" on
    // failure, which is reported to the test.
    std::string add(const std::string& suffix);
};
