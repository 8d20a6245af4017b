// A receiver and a sender on two sites joined only through a WireGuard
// tunnel (wireguard-go, in user space, with keys made at test time): the
// tunnel carries the connection's packets, so the receiver's close, or
// its reset, reaches the sender as it is. What must hold: files stored
// byte for byte, a refused file still fails its sender, and a machine
// without the key reaches nothing, neither through a tunnel of its own nor
// past it.
//
// The machines: this test's own network namespace is the network between
// the sites, a bridge; the receiver's site (203.0.113.1, in the tunnel
// 198.51.100.1), the sender's (203.0.113.2, 198.51.100.2) and a stranger
// (203.0.113.3, who claims 198.51.100.2 with a key of its own) hang off it.
// The receiver's site drops the receiver's port on its outside interface.
#include "namespaces.h"
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t port = 46327;
constexpr char receiver_tunnel_address[] = "198.51.100.1";

struct site {
    std::string machine;
    std::string outside;  // its address between the sites
    std::string inside;   // its address in the tunnel
    std::string interface;
    fs::path key;  // private, then public in key + ".pub"
    pid_t tunnel = -1;
};

std::string wireguard_unavailable()
{
    std::string reason = network_namespaces_unavailable();
    if (!reason.empty())
        return reason;
    if (command_path("wireguard-go").empty())
        return "wireguard-go is not installed (Debian: wireguard-go)";
    if (command_path("wg").empty())
        return "wg is not installed (Debian: wireguard-tools)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return std::string("no /dev/net/tun here: ") + std::strerror(errno);
    return "";
}

// What runs a command in a site's network namespace.
std::vector<std::string> in_site(const site& s, std::vector<std::string> args)
{
    std::vector<std::string> argv = in_network_namespace(s.machine);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The sites, their tunnels and the receiver's dropped port; the tunnels
// end with the destructor (or, should the test process die, with it).
struct sites {
    network_namespaces nets;
    std::vector<site> all;  // receiver's, sender's, stranger's
    fs::path keys;

    sites() = default;
    sites(const sites&) = delete;
    sites& operator=(const sites&) = delete;
    ~sites()
    {
        for (auto& s : all) {
            if (s.tunnel <= 0)
                continue;
            // SIGTERM: wireguard-go removes its interface and its socket.
            kill(s.tunnel, SIGTERM);
            int status = 0;
            if (!wait_until([&] { return waitpid(s.tunnel, &status, WNOHANG) == s.tunnel; }, 5s)) {
                ADD_FAILURE() << "wireguard-go "
                              << s.interface << " did not end within 5 s of SIGTERM";
                kill(s.tunnel, SIGKILL);
                waitpid(s.tunnel, &status, 0);
            }
        }
    }
};

std::string public_key(const site& s) { return lines_of(read_file(s.key.string() + ".pub")).at(0); }

// Makes the site's machine, its keys and its tunnel interface, up, with
// no peer yet.
bool make_site(sites* all, site* s)
{
    const std::string ip = command_path("ip");
    s->machine = all->nets.add(s->interface);
    if (s->machine.empty())
        return false;
    s->key = all->keys / s->interface;
    const std::string wg = command_path("wg");
    if (!run_all({{ip, "link", "add", s->interface, "type", "veth", "peer", "name", "eth0", "netns",
                   s->machine},
                  {ip, "link", "set", s->interface, "master", "br0"},
                  {ip, "link", "set", s->interface, "up"},
                  {ip, "-n", s->machine, "addr", "add", s->outside + "/24", "dev", "eth0"},
                  {ip, "-n", s->machine, "link", "set", "eth0", "up"},
                  {"/bin/sh", "-c",
                   "umask 077 && " + wg + " genkey > " + s->key.string() + " && " + wg +
                       " pubkey < " + s->key.string() + " > " + s->key.string() + ".pub"}}))
        return false;
    child_plan plan;
    plan.argv = in_site(*s, {command_path("wireguard-go"), "-f", s->interface});
    plan.argv.insert(plan.argv.begin(), {command_path("setpriv"), "--pdeathsig", "KILL"});
    // This kernel may have no WireGuard module; wireguard-go refuses to
    // run where it takes the kernel to have one unless told.
    plan.environment = {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"};
    const int log = open((all->keys / (s->interface + ".log")).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    plan.standard[0] = in;
    plan.standard[1] = log;
    plan.standard[2] = log;
    s->tunnel = spawn_child(plan);
    ::close(log);
    ::close(in);
    const fs::path socket = fs::path("/run/wireguard") / (s->interface + ".sock");
    if (s->tunnel <= 0 || !wait_until([&] { return fs::exists(socket); }, 20s)) {
        ADD_FAILURE() << "wireguard-go " << s->interface << " made no socket within 20 s: "
                      << read_file(all->keys / (s->interface + ".log"));
        return false;
    }
    return run_all({in_site(*s, {wg, "set", s->interface, "private-key", s->key.string(),
                                 "listen-port", "51820"}),
                    {ip, "-n", s->machine, "addr", "add", s->inside + "/24", "dev", s->interface},
                    {ip, "-n", s->machine, "link", "set", s->interface, "up"}});
}

// Tells s that peer, at its outside address, may send as its inside one.
bool add_peer(const site& s, const site& peer)
{
    return run_all(
        {in_site(s, {command_path("wg"), "set", s.interface, "peer", public_key(peer), "endpoint",
                     peer.outside + ":51820", "allowed-ips", peer.inside + "/32"})});
}

bool build_sites(sites* all, const fs::path& keys)
{
    const std::string ip = command_path("ip");
    all->keys = keys;
    // Names after this process, for the control sockets in /run/wireguard
    // are named after the interfaces; that directory is this test's own.
    const std::string pid = std::to_string(getpid());
    if (!private_runtime_directory("/run/netns") || !private_runtime_directory("/run/wireguard") ||
        !enter_own_network_namespace() ||
        !run_all({{ip, "link", "add", "br0", "type", "bridge"}, {ip, "link", "set", "br0", "up"}}))
        return false;
    all->all = {{"", "203.0.113.1", receiver_tunnel_address, "wgr" + pid, {}, -1},
                {"", "203.0.113.2", "198.51.100.2", "wgs" + pid, {}, -1},
                {"", "203.0.113.3", "198.51.100.2", "wgx" + pid, {}, -1}};
    for (auto& s : all->all) {
        if (!make_site(all, &s))
            return false;
    }
    site& receiving = all->all[0];
    // The receiver knows the sender's key only; the stranger knows the
    // receiver's, as anyone may.
    if (!add_peer(receiving, all->all[1]) || !add_peer(all->all[1], receiving) ||
        !add_peer(all->all[2], receiving))
        return false;
    const std::string nft = command_path("nft");
    return run_all({in_site(receiving, {nft, "add", "table", "inet", "outside"}),
                    in_site(receiving, {nft, "add", "chain", "inet", "outside", "in",
                                        "{ type filter hook input priority 0; }"}),
                    in_site(receiving, {nft, "add", "rule", "inet", "outside", "in", "iifname",
                                        "eth0", "tcp", "dport", std::to_string(port), "drop"})});
}

sender_run send_from(const site& s, const std::string& binary, const std::vector<std::string>& args)
{
    // Ended with the test process, however that ends.
    std::vector<std::string> wrapper = in_network_namespace(s.machine);
    wrapper.insert(wrapper.begin(), {command_path("setpriv"), "--pdeathsig", "KILL"});
    sender_options o;
    o.binary = wrapper[0];
    std::vector<std::string> full(wrapper.begin() + 1, wrapper.end());
    full.push_back(binary);
    full.insert(full.end(), args.begin(), args.end());
    return run_sender(full, o);
}

}  // namespace

TEST(WireGuard, TunnelKeepsTheOutcomeAndKeepsStrangersOut)
{
    if (windows_receiver() || windows_sender())
        GTEST_SKIP()
            << "namespaces and WireGuard are Linux's; the programs under test run under Wine";
    if (std::string reason = wireguard_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;

    temporary_directory keys, outbox;
    sites all;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(build_sites(&all, keys.path));
    std::printf("set-up of the sites and tunnels: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const site& sending = all.all[1];
    const site& stranger = all.all[2];

    receiver_options o;
    o.port = port;
    o.wrapper = in_own_pid_namespace(all.all[0].machine);
    test_receiver rx = start_receiver(o);
    ASSERT_GT(rx.pid, 0);

    const std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"empty", 0}, {"small", 1000}, {"odd", 65537}, {"large", 50u * 1000 * 1000}};
    std::vector<std::string> args = {receiver_tunnel_address};
    for (const auto& [name, size] : sizes) {
        write_file(outbox.path / name, pattern_bytes(size, static_cast<unsigned>(size % 97)));
        args.push_back((outbox.path / name).string());
    }
    const auto sent_at = std::chrono::steady_clock::now();
    sender_run run = send_from(sending, sender_binary(), args);
    std::printf("four files, 50 MB of them, through the tunnel: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count());
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& [name, size] : sizes)
        EXPECT_TRUE(rx.file(name) == pattern_bytes(size, static_cast<unsigned>(size % 97))) << name;

    // A directory at the name: the receiver's reset comes back through
    // the tunnel.
    fs::create_directory(rx.dir / "refused");
    write_file(outbox.path / "refused", "never stored");
    run = send_from(sending, sender_binary(),
                    {receiver_tunnel_address, (outbox.path / "refused").string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(rx.wait_err("Cannot create file ... refused ...: Is a directory\n")) << rx.err();

    // Without the key: the stranger's tunnel has no handshake, and the
    // port is closed past the tunnel, to the stranger and to the sender.
    write_file(outbox.path / "stranger", "from a stranger");
    for (const auto& [from, to] :
         std::vector<std::pair<const site*, std::string>>{{&stranger, receiver_tunnel_address},
                                                          {&stranger, "203.0.113.1"},
                                                          {&sending, "203.0.113.1"}}) {
        run = send_from(*from, sender_short_limits_binary(),
                        {to, (outbox.path / "stranger").string()});
        EXPECT_NE(run.status, 0) << from->interface << " to " << to << ": " << run.err;
    }
    EXPECT_FALSE(fs::exists(rx.dir / "stranger"));
    EXPECT_EQ(rx.out().find("stranger"), std::string::npos) << rx.out();
    std::string shown;
    run_command(
        in_site(all.all[0], {command_path("wg"), "show", all.all[0].interface, "endpoints"}),
        &shown);
    EXPECT_EQ(shown.find("203.0.113.3"), std::string::npos)
        << "the stranger's handshake was taken: " << shown;
}
