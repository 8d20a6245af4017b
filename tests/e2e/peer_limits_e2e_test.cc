// What one peer can take from the receiver: at most 8 transfers from one
// address at once, a floor under how slowly content may come, and one line
// for a burst of connections whose workers cannot start. Other loopback
// addresses (127.0.0.2, ...) stand for other machines; a pids cgroup
// stands for a service's TasksMax=.
#include "namespaces.h"
#include "pids_cgroup.h"
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t per_address = 8;
constexpr std::uint64_t one_gigabyte = 1'000'000'000;

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string address_full_line(const std::string& address)
{
    return "Connection from " + address +
           " reset: 8 transfers from that address are running, the most one address may have.\n";
}

std::string burst_line(std::size_t reset)
{
    return reset == 1
               ? "1 connection was reset while no worker could start.\n"
               : std::to_string(reset) + " connections were reset while no worker could start.\n";
}

// True once the receiver has ended c, in order or with a reset; reads
// nothing that is still to come. The system reports a reset once, so it
// is noted in c for wait_end.
bool ended_by_receiver(test_connection& c)
{
    char byte;
    ssize_t n = recv(c.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && errno == ECONNRESET)
        c.reset_seen = true;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The threads of a process, from /proc.
long thread_count(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

// A connection from address that sends a header announcing size and the
// first bytes of content, and that the receiver has taken (its Receiving
// line is out) or ended (reset) when this returns; nullptr when neither
// came within limit.
std::unique_ptr<test_connection> taken_connection(const test_receiver& rx,
                                                  const std::string& address,
                                                  const std::string& name, std::uint64_t size,
                                                  const std::string& first,
                                                  std::chrono::milliseconds limit = 10s)
{
    auto c = std::make_unique<test_connection>(rx.port, address);
    c->send(header_bytes(name, size) + first);
    if (!wait_until(
            [&] {
                return rx.out().find(receiving_line(name, size)) != std::string::npos ||
                       ended_by_receiver(*c);
            },
            limit))
        return nullptr;
    return c;
}

// Sends content in pieces of piece bytes, one every interval, by the
// clock, until all is sent or the receiver ends the connection.
void send_paced(test_connection& c, const std::string& content, std::size_t piece,
                std::chrono::milliseconds interval)
{
    auto next = steady::now();
    for (std::size_t at = 0; at < content.size(); at += piece) {
        std::this_thread::sleep_until(next);
        next += interval;
        if (ended_by_receiver(c) || !c.send(content.substr(at, piece)))
            return;
    }
}

}  // namespace

// --- What one address may hold -----------------------------------------------

// One address fills its 8 transfers; its ninth connection is reset when it
// is accepted, without a worker, and one line names the address and the
// limit. Meanwhile other addresses are served, the 8 go on, and once one of
// them ends, its sender is served again at once.
TEST(PerAddress, TheNinthIsResetWhileOthersAreServed)
{
    test_receiver rx = start_receiver();  // 10 s for the header, pauses of 120 s
    std::vector<std::unique_ptr<test_connection>> held;
    for (std::size_t i = 0; i + 1 < per_address; ++i) {
        held.push_back(
            taken_connection(rx, "127.0.0.2", "held-" + std::to_string(i), one_gigabyte, "x"));
        ASSERT_TRUE(held.back() && !ended_by_receiver(*held.back())) << i << rx.err();
    }
    auto finishing = taken_connection(rx, "127.0.0.2", "finishing", 6, "abc");
    ASSERT_TRUE(finishing && !ended_by_receiver(*finishing)) << rx.err();
    const long threads = thread_count(rx.pid);

    auto start = steady::now();
    test_connection ninth(rx.port, "127.0.0.2");
    ninth.send(header_bytes("ninth", 3) + "abc");
    std::string got;
    EXPECT_EQ(ninth.wait_end(&got, 5s), test_connection::end::reset);
    EXPECT_LT(steady::now() - start, 2500ms);  // at its accept, one a second
    ASSERT_TRUE(rx.wait_err(address_full_line("127.0.0.2"))) << rx.err();
    EXPECT_EQ(rx.out().find("ninth"), std::string::npos);
    EXPECT_EQ(thread_count(rx.pid), threads);
    EXPECT_FALSE(fs::exists(rx.dir / "ninth"));

    // Other addresses: a connection of the test's, and filesend from 127.0.0.1.
    test_connection other(rx.port, "127.0.0.3");
    ASSERT_TRUE(other.send(header_bytes("other", 5) + "hello"));
    other.shut_write();
    EXPECT_EQ(other.wait_end(&got, 10s), test_connection::end::in_order);
    EXPECT_EQ(rx.file("other"), "hello");
    sender_run run =
        run_sender({receiver_address(rx), file_to_send(rx, "sent", "one line\n").string()});
    EXPECT_EQ(run.status, 0) << run.err << rx.err();
    EXPECT_EQ(rx.file("sent"), "one line\n");

    // The transfers in flight go on; the one that ends gives its place back.
    ASSERT_TRUE(finishing->send("def"));
    finishing->shut_write();
    EXPECT_EQ(finishing->wait_end(&got, 10s), test_connection::end::in_order);
    EXPECT_EQ(rx.file("finishing"), "abcdef");
    test_connection again(rx.port, "127.0.0.2");
    ASSERT_TRUE(again.send(header_bytes("again", 5) + "again"));
    again.shut_write();
    EXPECT_EQ(again.wait_end(&got, 10s), test_connection::end::in_order) << rx.err();
    EXPECT_EQ(rx.file("again"), "again");
    for (const auto& c : held)
        EXPECT_FALSE(ended_by_receiver(*c));
    EXPECT_EQ(count_of(rx.err(), "Connection from "), 1u) << rx.err();
}

// The measurement of a receiver whose tasks are limited as a service's
// are: 40 tasks, the main thread and the console's writer among them. One
// address opens 45 connections at the receiver's pace, each announcing
// 1 GB and sending one byte, as a peer that then sends a byte every two
// minutes would; a file from another address is then stored all the same,
// since the one address holds 8 workers, however long it goes on.
TEST(PerAddress, OneAddressCannotTakeTheTasksOfAnother)
{
    if (windows_receiver())
        GTEST_SKIP() << "a pids cgroup is Linux's";
    pids_cgroup group;
    if (group.dir.empty())
        GTEST_SKIP() << group.reason;
    test_receiver rx = start_receiver();
    ASSERT_TRUE(group.add(rx.pid));
    const long idle_tasks = group.current();
    ASSERT_GE(idle_tasks, 2);
    ASSERT_TRUE(group.set_max(idle_tasks + 38));

    std::vector<std::unique_ptr<test_connection>> peer;
    std::size_t taken = 0, reset = 0;
    for (int i = 0; i < 45; ++i) {
        const std::string name = "peer-" + std::to_string(i);
        peer.push_back(taken_connection(rx, "127.0.0.2", name, one_gigabyte, "x"));
        ASSERT_TRUE(peer.back()) << name << ": neither taken nor reset\n" << rx.err();
        if (ended_by_receiver(*peer.back()))
            ++reset;
        else
            ++taken;
    }
    EXPECT_EQ(taken, per_address);
    EXPECT_EQ(reset, 45 - per_address);
    const long tasks = group.current();
    EXPECT_LE(tasks, idle_tasks + static_cast<long>(per_address)) << "tasks in the group";
    std::cout << "after 45 connections from one address: " << taken << " taken, " << reset
              << " reset, " << tasks << " of " << idle_tasks + 38 << " tasks in use\n";

    sender_run run =
        run_sender({receiver_address(rx), file_to_send(rx, "line", "one line\n").string()});
    EXPECT_EQ(run.status, 0) << run.err << rx.err();
    EXPECT_EQ(rx.file("line"), "one line\n");
    EXPECT_EQ(count_of(rx.err(), address_full_line("127.0.0.2")), 45 - per_address);
    EXPECT_EQ(rx.err().find("Cannot start worker"), std::string::npos) << rx.err();
    std::size_t still_held = 0;
    for (const auto& c : peer)
        still_held += ended_by_receiver(*c) ? 0 : 1;
    EXPECT_EQ(still_held, per_address);
}

// --- Workers that cannot start ---------------------------------------------

// With no task to be had, every connection is reset; the first says why,
// the rest are counted, and the count is told once a worker starts again,
// or at the stop.
TEST(WorkerFailures, ABurstIsToldOnceWithItsCount)
{
    if (windows_receiver())
        GTEST_SKIP() << "a pids cgroup is Linux's";
    pids_cgroup group;
    if (group.dir.empty())
        GTEST_SKIP() << group.reason;
    test_receiver rx = start_receiver();
    ASSERT_TRUE(group.add(rx.pid));
    const long idle_tasks = group.current();
    const std::string no_worker = "Cannot start worker: " + reason_text(EAGAIN) + "\n";

    struct {
        std::size_t connections;
        bool stop_during;
    } bursts[] = {{3, false}, {1, false}, {2, true}};
    std::size_t lines_of_bursts = 0;
    for (const auto& b : bursts) {
        ASSERT_TRUE(group.set_max(idle_tasks));
        for (std::size_t i = 0; i < b.connections; ++i) {
            auto c = taken_connection(rx, "", "never-" + std::to_string(i), 3, "abc");
            ASSERT_TRUE(c) << rx.err();
            std::string got;
            EXPECT_EQ(c->wait_end(&got, 5s), test_connection::end::reset);
        }
        ++lines_of_bursts;
        ASSERT_TRUE(
            wait_until([&] { return count_of(rx.err(), no_worker) == lines_of_bursts; }, 5s))
            << rx.err();
        ASSERT_TRUE(group.set_max(idle_tasks + 10));
        if (b.stop_during) {
            kill(rx.pid, SIGTERM);
            EXPECT_EQ(rx.wait_exit(5s), std::optional<int>(0));
        } else {
            ASSERT_TRUE(send_transfer(rx.port, "after", "abc"));
            ASSERT_TRUE(rx.wait_out(received_line("after")));
        }
        ASSERT_TRUE(rx.wait_err(burst_line(b.connections))) << rx.err();
    }
    // Each burst said why once, and how many it reset once.
    const std::string err = rx.err();
    EXPECT_EQ(err,
              no_worker + burst_line(3) + no_worker + burst_line(1) + no_worker + burst_line(2))
        << err;
    EXPECT_EQ(rx.listing(), std::vector<std::string>{"after"});
}

// --- A floor under how slowly content may come -------------------------------

// Against the short limits: content must bring 4096 bytes in each window
// of 5 s from its first byte on, and may pause up to 3 s. A peer that
// trickles, never pausing that long, is ended at its first window, its
// data kept; a slow but real link, 4 KiB/s over more than one window, and
// one that pauses for nearly the pause limit, are stored.
TEST(RateFloor, TricklesEndAndSlowLinksPass)
{
    struct {
        std::string name;
        std::size_t size, sent, piece;
        std::chrono::milliseconds interval;
        bool stored;
    } cases[] = {
        {"trickle", 100000, 1500, 100, 1000ms, false},  // 100 B/s, for at most 15 s
        {"slow-link", 24576, 24576, 512, 125ms, true},  // 4 KiB/s for 6 s
        {"pauses", 24576, 24576, 8192, 2500ms, true},   // 8 KiB, then 2.5 s of nothing, twice
    };
    receiver_options o;
    o.binary = short_limits_binary();
    test_receiver rx = start_receiver(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern_bytes(c.sent, 7);
        test_connection conn(rx.port);
        ASSERT_TRUE(conn.send(header_bytes(c.name, c.size)));
        ASSERT_TRUE(rx.wait_out(receiving_line(c.name, c.size)));
        const auto start = steady::now();
        send_paced(conn, content, c.piece, c.interval);
        std::string got;
        const test_connection::end end = conn.wait_end(&got, 10s);
        if (c.stored) {
            EXPECT_EQ(end, test_connection::end::in_order) << rx.err();
            ASSERT_TRUE(rx.wait_out(received_line(c.name))) << rx.err();
            EXPECT_TRUE(rx.file(c.name) == content);
            continue;
        }
        EXPECT_EQ(end, test_connection::end::reset);
        const auto ended = steady::now() - start;
        // At its first window's end; with no floor it would go on until the
        // trickle stops at 15 s, and end 3 s later.
        EXPECT_GE(ended, 4500ms);
        EXPECT_LT(ended, 14s);
        // File ... NAME ... incomplete: GOT of SIZE bytes (WHY); kept in ...
        const std::string head = "File ... " + c.name + " ... incomplete: ";
        const std::string tail =
            " of " + std::to_string(c.size) +
            " bytes (the sender sent less than 4096 bytes in 5 s); kept in .filerecv-partial/" +
            c.name + ".\n";
        std::size_t kept = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string err = rx.err();
                const std::size_t at = err.find(head), digits = at + head.size();
                const std::size_t after = err.find_first_not_of("0123456789", digits);
                if (at == std::string::npos || after == std::string::npos || after == digits ||
                    err.compare(after, tail.size(), tail) != 0)
                    return false;
                kept = std::stoul(err.substr(digits, after - digits));
                return true;
            },
            5s))
            << rx.err();
        EXPECT_GE(kept, 400u);
        EXPECT_LT(kept, 4096u);
        EXPECT_TRUE(read_file(kept_incomplete(rx, c.name)) == content.substr(0, kept));
        EXPECT_FALSE(fs::exists(rx.dir / c.name));
    }
}

// filesend over a link that carries 4000 bytes a second toward the
// receiver, and its acknowledgements back at once (a token bucket class
// for the receiver's port on the loopback of a network namespace of the
// test's own, whose queue holds the whole file, so that nothing is
// dropped): its file, longer than a window of the short limits, is stored,
// and filesend says so.
TEST(RateFloor, FilesendOverAFourKibibyteLinkIsStored)
{
    if (windows_receiver())
        GTEST_SKIP() << "network namespaces are Linux's";
    const std::string missing = network_namespaces_unavailable();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const std::string tc = command_path("tc");
    if (tc.empty())
        GTEST_SKIP() << "tc is not installed (Debian: iproute2)";
    ASSERT_TRUE(enter_own_network_namespace());
    receiver_options o;
    o.binary = short_limits_binary();
    test_receiver rx = start_receiver(o);
    std::string output;
    // Packets of an Ethernet's size, never merged into larger ones, so
    // that the bucket paces each; only those to the receiver's port go
    // through it.
    // Send buffers as small as on a slow link's host, so that no more
    // than a second's worth waits in the bucket's queue (this namespace's
    // own setting).
    write_file("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096");
    ASSERT_EQ(read_file("/proc/sys/net/ipv4/tcp_wmem"), "4096\t4096\t4096\n");
    const std::vector<std::vector<std::string>> link = {
        {command_path("ip"), "link", "set", "lo", "mtu", "1500", "gso_max_size", "1500",
         "gso_max_segs", "1"},
        {tc, "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "2"},
        {tc, "class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "32kbit",
         "burst", "3000", "quantum", "1514"},
        {tc, "class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", "10gbit",
         "quantum", "60000"},
        {tc, "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "u32", "match", "ip",
         "dport", std::to_string(rx.port), "0xffff", "flowid", "1:1"},
    };
    for (const auto& argv : link)
        ASSERT_EQ(run_command(argv, &output), 0) << argv[1] << " " << argv[2] << ": " << output;
    const std::string content = pattern_bytes(32768, 3);
    const auto start = steady::now();
    sender_run run =
        run_sender({receiver_address(rx), file_to_send(rx, "over-the-link", content).string()});
    const auto took = steady::now() - start;
    EXPECT_EQ(run.status, 0) << run.err << rx.err();
    EXPECT_TRUE(rx.file("over-the-link") == content);
    // Longer than a window: the link carried its 4000 bytes a second.
    EXPECT_GE(took, 6500ms) << "the link was not as slow as it should be";
    EXPECT_EQ(rx.err(), "");
}
