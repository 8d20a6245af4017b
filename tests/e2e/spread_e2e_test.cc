// Three receivers behind one port, over one directory, with the rule sets
// of contrib/ loaded as they are: the kernel's address translation spreads
// the connections, and each receiver is the first process of a PID
// namespace of its own, as in a container. The senders run on another
// machine: a network namespace joined to this test's own by a veth pair.
// What must hold: each file stored once, byte for byte; a refused file
// still fails its sender; a receiver restarted mid-run costs no file that
// was reported stored; and three receivers take connections three times as
// fast as one, which takes one a second.
#include "namespaces.h"
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

namespace {

// Addresses of the rule sets and of documentation ranges: the senders'
// side, the machine in front, and the receivers' machines.
constexpr char front_address[] = "198.51.100.1";
constexpr char peer_address[] = "198.51.100.2/24";
constexpr std::uint16_t public_port = 46327;
constexpr std::size_t receiver_count = 3;

enum class layout { one_host, across_hosts };

// The machines: this test's own network namespace is the one in front,
// which the rule set is loaded into; the senders' machine is joined to it
// by a veth pair; across hosts, each receiver's machine hangs off a bridge
// of the front one, which forwards. Returns the senders' namespace, or ""
// on failure (reported).
std::string build_machines(layout kind, network_namespaces* nets,
                           std::vector<std::string>* receiver_machines)
{
    const std::string ip = command_path("ip");
    if (!enter_own_network_namespace())
        return "";
    const std::string peer = nets->add("peer");
    if (peer.empty())
        return "";
    if (!run_all(
            {{ip, "link", "add", "front0", "type", "veth", "peer", "name", "eth0", "netns", peer},
             {ip, "addr", "add", std::string(front_address) + "/24", "dev", "front0"},
             {ip, "link", "set", "front0", "up"},
             {ip, "-n", peer, "addr", "add", peer_address, "dev", "eth0"},
             {ip, "-n", peer, "link", "set", "eth0", "up"}}))
        return "";
    fs::path rule_set = fs::path(FILERECV_CONTRIB_DIR) / "spread-one-host.nft";
    if (kind == layout::across_hosts) {
        rule_set = fs::path(FILERECV_CONTRIB_DIR) / "spread-across-hosts.nft";
        if (!run_all({{ip, "link", "add", "br0", "type", "bridge"},
                      {ip, "addr", "add", "192.0.2.1/24", "dev", "br0"},
                      {ip, "link", "set", "br0", "up"}}))
            return "";
        for (std::size_t i = 1; i <= receiver_count; ++i) {
            const std::string machine = nets->add("receiver" + std::to_string(i));
            const std::string port = "port" + std::to_string(i);
            if (machine.empty() ||
                !run_all({{ip, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                           machine},
                          {ip, "link", "set", port, "master", "br0"},
                          {ip, "link", "set", port, "up"},
                          {ip, "-n", machine, "addr", "add",
                           "192.0.2.1" + std::to_string(i) + "/24", "dev", "eth0"},
                          {ip, "-n", machine, "link", "set", "eth0", "up"}}))
                return "";
            receiver_machines->push_back(machine);
        }
        // This namespace's own setting: a new one does not forward.
        write_file("/proc/sys/net/ipv4/ip_forward", "1");
        if (read_file("/proc/sys/net/ipv4/ip_forward") != "1\n") {
            ADD_FAILURE() << "cannot turn on forwarding";
            return "";
        }
    }
    if (!run_all({{command_path("nft"), "-f", rule_set.string()}}))
        return "";
    return peer;
}

// Runs filesend on the senders' machine with args after its name.
sender_run send_from(const std::string& machine, const std::vector<std::string>& args)
{
    const std::vector<std::string> wrapper = in_network_namespace(machine);
    sender_options o;
    o.binary = wrapper[0];
    std::vector<std::string> full(wrapper.begin() + 1, wrapper.end());
    full.push_back(sender_binary());
    full.insert(full.end(), args.begin(), args.end());
    return run_sender(full, o);
}

// The names in every received line of the receivers.
names all_received(const std::vector<test_receiver>& receivers)
{
    names all;
    for (const auto& rx : receivers) {
        names got = received_names(rx.out());
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

// How many received lines all receivers have written for name.
std::size_t times_received(const std::vector<test_receiver>& receivers, const std::string& name)
{
    names all = all_received(receivers);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
}

// How many of files the receivers have stored so far, by their lines.
std::size_t received_of(const std::vector<test_receiver>& receivers,
                        const std::map<std::string, std::string>& files)
{
    names all = all_received(receivers);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& name) { return files.count(name) > 0; }));
}

// Writes each file into dir; their paths, in order, for the command line.
std::vector<std::string> files_to_send(const fs::path& dir,
                                       const std::map<std::string, std::string>& files)
{
    std::vector<std::string> paths;
    for (const auto& [name, content] : files) {
        write_file(dir / name, content);
        paths.push_back((dir / name).string());
    }
    return paths;
}

std::map<std::string, std::string> numbered_files(const std::string& prefix, std::size_t count,
                                                  unsigned seed)
{
    std::map<std::string, std::string> files;
    for (std::size_t i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%02zu", prefix.c_str(), i);
        files[name] = pattern_bytes(1000 + i, seed + static_cast<unsigned>(i));
    }
    return files;
}

void check_spread(layout kind)
{
    if (windows_receiver() || windows_sender())
        GTEST_SKIP()
            << "namespaces and nftables are Linux's; the programs under test run under Wine";
    if (std::string reason = network_namespaces_unavailable(); !reason.empty())
        GTEST_SKIP() << reason;

    // Declared first, so that they go after the receivers have stopped.
    temporary_directory shared, outbox;
    network_namespaces nets;
    std::vector<std::string> receiver_machines;
    const std::string peer = build_machines(kind, &nets, &receiver_machines);
    ASSERT_FALSE(peer.empty());

    std::vector<test_receiver> receivers;
    receivers.reserve(receiver_count);
    for (std::size_t i = 0; i < receiver_count; ++i) {
        receiver_options o;
        o.dir = shared.path;
        if (kind == layout::one_host) {
            o.port = static_cast<std::uint16_t>(public_port + 1 + i);
            o.wrapper = in_own_pid_namespace();
        } else {
            o.port = public_port;
            o.wrapper = in_own_pid_namespace(receiver_machines[i]);
        }
        receivers.push_back(start_receiver(o));
        ASSERT_GT(receivers.back().pid, 0);
    }
    std::map<std::string, std::string> all;  // every file a sender was told is stored

    // Twelve files in one run: one receiver would take eleven seconds
    // (the first connection at once, then one a second); three take four
    // rounds, about three seconds.
    const auto twelve = numbered_files("f", 12, 100);
    const auto start = std::chrono::steady_clock::now();
    sender_run run = send_from(peer, [&] {
        std::vector<std::string> args = {front_address};
        for (const auto& p : files_to_send(outbox.path, twelve))
            args.push_back(p);
        return args;
    }());
    const auto took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("12 files through %zu receivers: %.2f s\n", receiver_count, took);
    testing::Test::RecordProperty("twelve_files_ms", static_cast<int>(took * 1000));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LT(took, 6.0) << "well under the 11 s that one receiver needs";
    for (const auto& [name, content] : twelve) {
        EXPECT_TRUE(read_file(shared.path / name) == content)
            << name << " does not hold what was sent";
        EXPECT_EQ(times_received(receivers, name), 1u) << name;
    }
    for (const auto& rx : receivers)  // one connection after the other: four each
        EXPECT_EQ(received_names(rx.out()).size(), 4u) << rx.out();
    all.insert(twelve.begin(), twelve.end());

    // A refused file: a directory stands at its name. Its receiver resets
    // the connection, and the reset reaches the sender.
    fs::create_directory(shared.path / "refused");
    write_file(outbox.path / "refused", "never stored");
    run = send_from(peer, {front_address, (outbox.path / "refused").string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("filesend: " + (outbox.path / "refused").string() + ": "),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(wait_until(
        [&] {
            return std::any_of(receivers.begin(), receivers.end(), [](const test_receiver& rx) {
                return rx.err().find("Cannot create file ... refused ...: Is a directory\n") !=
                       std::string::npos;
            });
        },
        5s));
    EXPECT_EQ(times_received(receivers, "refused"), 0u);

    // A sender on the front machine itself goes through the output chain;
    // across hosts it names the front's address, since loopback packets
    // may not leave a machine.
    write_file(outbox.path / "local", "sent from the front machine");
    sender_run local = run_sender(
        {kind == layout::one_host ? "127.0.0.1" : front_address, (outbox.path / "local").string()});
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(read_file(shared.path / "local"), "sent from the front machine");
    all["local"] = "sent from the front machine";

    // One receiver stopped and started again while files go: those routed
    // to it while it is down fail, and say so; every other is stored.
    const auto fifteen = numbered_files("r", 15, 200);
    const std::vector<std::string> paths = files_to_send(outbox.path, fifteen);
    sender_run restarted_run;
    std::thread sending([&] {
        std::vector<std::string> args = {front_address};
        args.insert(args.end(), paths.begin(), paths.end());
        restarted_run = send_from(peer, args);
    });
    test_receiver& middle = receivers[1];
    EXPECT_TRUE(wait_until([&] { return received_of(receivers, fifteen) >= 3; }, 10s));
    middle.stop();
    EXPECT_EQ(middle.exit_status, std::optional<int>(0)) << middle.err();
    // Three more stored by the other two: among three of their turns in a
    // row there is always one of the stopped receiver's between them.
    const std::size_t before = received_of(receivers, fifteen);
    EXPECT_TRUE(wait_until([&] { return received_of(receivers, fifteen) >= before + 3; }, 10s));
    const std::size_t lines_before_restart = received_names(middle.out()).size();
    EXPECT_TRUE(middle.restart()) << middle.err();
    sending.join();
    EXPECT_EQ(restarted_run.status, 1)
        << "some file went to the stopped receiver: " << restarted_run.err;
    std::set<std::string> failed;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string name = fs::path(paths[i]).filename().string();
        // Its lines carry its number among the fifteen: "filesend: [ 3/15] PATH: ".
        if (restarted_run.err.find("] " + paths[i] + ": ") != std::string::npos) {
            failed.insert(name);
            EXPECT_FALSE(fs::exists(shared.path / name)) << name << " was reported as not stored";
            EXPECT_EQ(times_received(receivers, name), 0u) << name;
        } else {
            EXPECT_TRUE(read_file(shared.path / name) == fifteen.at(name))
                << name << " was reported as stored, and does not hold what was sent";
            EXPECT_EQ(times_received(receivers, name), 1u) << name;
            all[name] = fifteen.at(name);
        }
    }
    EXPECT_GE(failed.size(), 1u) << restarted_run.err;
    EXPECT_GT(received_names(middle.out()).size(), lines_before_restart)
        << "the restarted receiver took no file: " << middle.out();

    // Each stops in order, and nothing but what was stored stays.
    for (auto& rx : receivers) {
        rx.stop();
        EXPECT_EQ(rx.exit_status, std::optional<int>(0)) << rx.err();
    }
    names expected = {"refused"};
    for (const auto& [name, content] : all)
        expected.push_back(name);
    // A transfer in flight when the middle receiver stopped keeps its data
    // apart, and its sender was told it failed.
    if (fs::exists(shared.path / ".filerecv-partial")) {
        expected.push_back(".filerecv-partial");
        for (const auto& entry : fs::directory_iterator(shared.path / ".filerecv-partial"))
            EXPECT_EQ(failed.count(entry.path().filename().string()), 1u)
                << entry.path() << " is kept as incomplete, but its sender was told it was stored";
    }
    std::sort(expected.begin(), expected.end());
    names listing;
    for (const auto& entry : fs::directory_iterator(shared.path))
        listing.push_back(entry.path().filename().string());
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(listing, expected);
    EXPECT_EQ(staging_files(shared.path), names{});
}

}  // namespace

// contrib/spread-one-host.nft: three receivers on ports 46328-46330 of one
// machine, behind its port 46327.
TEST(Spread, ThreeReceiversOnOneHostBehindOnePort) { check_spread(layout::one_host); }

// contrib/spread-across-hosts.nft: three machines each with a receiver on
// port 46327, behind a fourth one's.
TEST(Spread, ThreeHostsBehindOneAddress) { check_spread(layout::across_hosts); }
