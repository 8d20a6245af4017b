// How filesend fails: receivers that are not there, gone, or not ours,
// hosts not found, spools that fill up, names that cannot be sent.
#include "odd_receiver.h"
#include "receiver_process.h"
#include "sender_lines.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;
using args = std::vector<std::string>;

// --- Failures --------------------------------------------------------------

TEST(Fail, ReceiverNotRunning)
{
    std::uint16_t port = free_port();
    fs::path dir = fs::temp_directory_path() / ("filesend-none-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    sender_run run = run_sender(
        {"127.0.0.1:" + std::to_string(port), (dir / "a").string(), (dir / "b").string()});
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 1);
    // Every file is tried, each with its own line; on Windows the reason is
    // the system's text, which Wine words its own way.
    std::string refused = literal(": 127.0.0.1:" + std::to_string(port) + ": ") +
                          (windows_sender() ? "[^\n]+\n" : "Connection refused\n");
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("filesend: \\[1/2\\] " + literal((dir / "a").string()) + refused +
                            "filesend: \\[2/2\\] " + literal((dir / "b").string()) + refused +
                            tally_pattern(2, 0, "0 bytes") + "\n")))
        << run.err;
}

// A receiver whose queue is full drops new connections unanswered: the
// first file waits the connect limit (2 s here), and the files after it
// fail at once with the same reason, not after a wait each.
TEST(Fail, UnreachableReceiverFailsTheRemainingFilesAtOnce)
{
    if (windows_sender())
        GTEST_SKIP() << "the queue that drops connections is this test's own, on Linux";
    std::uint16_t port = 0;
    int listener = listen_on_loopback(&port, 0);
    ASSERT_GE(listener, 0);
    test_connection filling(port);  // the one connection a queue of 0 holds
    fs::path dir = fs::temp_directory_path() / ("filesend-unreachable-" + std::to_string(getpid()));
    fs::create_directories(dir);
    args a = {"127.0.0.1:" + std::to_string(port)};
    for (const char* name : {"a", "b", "c"}) {
        write_file(dir / name, name);
        a.push_back((dir / name).string());
    }
    sender_options o;
    o.binary = sender_short_limits_binary();
    auto start = std::chrono::steady_clock::now();
    sender_run run = run_sender(a, o);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(listener);
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 1);
    const std::string timed_out = literal(": 127.0.0.1:" + std::to_string(port) + ": ") +
                                  literal(reason_text(ETIMEDOUT)) + "\n";
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("filesend: \\[1/3\\] " + literal((dir / "a").string()) + timed_out +
                            "filesend: \\[2/3\\] " + literal((dir / "b").string()) + timed_out +
                            "filesend: \\[3/3\\] " + literal((dir / "c").string()) + timed_out +
                            tally_pattern(3, 0, "0 bytes") + "\n")))
        << run.err;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3900ms) << "each file waited";
}

// A receiving machine that is gone after the handshake acknowledges
// nothing: the message says so, instead of "all sent". In a network
// namespace of its own, the receiver's side drops every packet after the
// first of each connection.
TEST(Fail, ReceiverGoneAfterTheHandshakeAcknowledgedNothing)
{
    if (windows_sender() || generic_posix_programs())
        GTEST_SKIP() << "needs a sender that can tell what the peer acknowledged";
    if (windows_receiver())
        GTEST_SKIP() << "the receiver in the namespace is started as it is, not under Wine";
    if (command_path("nft").empty() || command_path("ip").empty() ||
        access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs unshare, ip and nft";
    sender_options probe;
    probe.binary = "/usr/bin/unshare";
    if (run_sender({"-n", "/bin/true"}, probe).status != 0)
        GTEST_SKIP() << "cannot make a network namespace here";
    fs::path dir = fs::temp_directory_path() / ("filesend-gone-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "small", pattern_bytes(4096));
    const std::string script =
        "ip link set lo up && nft add table inet t && "
        "nft add chain inet t out '{ type filter hook output priority 0; }' && "
        "nft add rule inet t out tcp dport 47999 tcp flags != syn drop && "
        "{ cd '" +
        dir.string() + "' && exec '" + receiver_binary() +
        "' 47999 >/dev/null 2>&1; } & "
        "rx=$!; for i in $(seq 100); do grep -q ':BB7F 00000000:0000 0A' /proc/net/tcp && break; "
        "sleep 0.05; done; "
        "'" +
        sender_short_limits_binary() + "' 127.0.0.1:47999 '" + (dir / "small").string() +
        "'; "
        "status=$?; kill $rx; wait $rx; exit $status";
    sender_options o;
    o.binary = "/usr/bin/unshare";
    sender_run run = run_sender({"-n", "bash", "-c", script}, o);
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "filesend: " + (dir / "small").string() +
                           ": no progress for 2.00 s at 0 bytes of 4.0 KiB\n");
}

TEST(Fail, HostNotFound)
{
    // Looked up in a network namespace of its own, which has no network at
    // all: the lookup fails without a packet leaving this process.
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/unshare: host lookup failure not tested";
    sender_options probe;
    probe.binary = "/usr/bin/unshare";
    if (run_sender({"-n", "/bin/true"}, probe).status != 0)
        GTEST_SKIP() << "cannot make a network namespace here (needs root or user namespaces)";
    sender_options o;
    o.binary = "/usr/bin/unshare";
    sender_run run =
        run_sender({"-n", sender_binary(), "no-such-host.invalid", "/etc/hostname"}, o);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("filesend: cannot find host no-such-host.invalid: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(Fail, EndlessSourceIntoASmallSpoolDirectory)
{
    if (windows_sender())
        GTEST_SKIP() << "a Windows sender spools where Windows keeps temporary files";
    struct {
        const char* what;
        bool tmpfs;                     // of 1 MiB, as the spool directory
        std::optional<rlim_t> limit;    // the sender's file size limit
        std::string reason;
    } cases[] = {
        {"a full file system", true, std::nullopt, "No space left on device"},
        // The limit without SIGXFSZ ignored: filesend must not die of it.
        {"a file size limit", false, rlim_t{1} << 20, "File too large"},
    };
    test_receiver rx = start_receiver();
    int n = 0;
    for (const auto& c : cases) {
        if (c.tmpfs && !can_mount()) {
            std::cout << "skipped \"" << c.what << "\": " << "needs root, to mount a tmpfs\n";
            continue;
        }
        fs::path spool = rx.root / ("spool" + std::to_string(n++));
        fs::create_directory(spool);
        if (c.tmpfs && !mount_tmpfs(spool, "size=1m"))
            continue;
        sender_options o;
        o.environment = {"TMPDIR=" + spool.string()};
        o.file_size_limit = c.limit;
        sender_run run = run_sender({receiver_address(rx), "/dev/zero"}, o);
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
        EXPECT_EQ(run.err,
                  "filesend: /dev/zero: cannot spool: " + spool.string() + ": " + c.reason + "\n")
            << c.what << ": " << run.err;
        EXPECT_TRUE(fs::is_empty(spool)) << c.what;
        if (c.tmpfs)
            umount2(spool.c_str(), MNT_DETACH);
    }
    // Nothing was sent.
    EXPECT_EQ(rx.out(), listening_line(rx.port));
}

TEST(Fail, NamesThatCannotBeSentNeverConnect)
{
    struct {
        std::string name;
        std::string reason;
    } cases[] = {
        {std::string(518, 'L'), "the name is longer than 517 bytes"},
        {"", "the name is empty"},
        {"..", "the receiver cannot store a file of that name"},
    };
    test_receiver rx = start_receiver();
    fs::path f = file_to_send(rx, "f", "x");
    for (const auto& c : cases) {
        sender_run run = run_sender({"-n", c.name, receiver_address(rx), f.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "filesend: " + f.string() + ": cannot send as \"" + c.name +
                               "\": " + c.reason + "\n");
    }
    // The first connection the receiver saw is this one.
    ASSERT_EQ(run_sender({receiver_address(rx), f.string()}).status, 0);
    ASSERT_TRUE(rx.wait_out("received.\n"));
    EXPECT_EQ(rx.out(), listening_line(rx.port) + receiving_line("f", 1) + received_line("f"));
}

// The receiver resets the connection on every outcome but a stored file:
// filesend exits 1 and says so, whether the refusal came before any
// content was read (a refused name, with no byte, one byte or many) or
// after the last byte (a full disk, a file size limit).
TEST(Fail, WhatTheReceiverDidNotStoreFailsTheSend)
{
    struct {
        const char* what;
        std::string name;
        std::size_t size;
        std::string receiver_line;
    } cases[] = {
        {"refused name, 0 bytes", "taken0", 0,
         "Cannot create file ... taken0 ...: Is a directory\n"},
        {"refused name, 1 byte", "taken1", 1,
         "Cannot create file ... taken1 ...: Is a directory\n"},
        {"refused name, 100000 bytes", "taken", 100000,
         "Cannot create file ... taken ...: Is a directory\n"},
        {"over the file size limit", "big", 200000,
         "Cannot write file ... big ...: File too large"},
        {"just over the file size limit", "edge", 65537,
         "Cannot write file ... edge ...: File too large"},
    };
    // A file size limit is POSIX's: a Windows program under Wine has no way
    // to ignore the SIGXFSZ that it brings, and is killed by it.
    const bool size_limits = !windows_receiver();
    receiver_options o;
    if (size_limits)
        o.file_size_limit = 64 * 1024;
    test_receiver rx = start_receiver(o);
    for (const auto& c : cases) {
        if (!size_limits && c.receiver_line.find("File too large") != std::string::npos)
            continue;
        if (c.receiver_line.find("Is a directory") != std::string::npos)
            fs::create_directory(rx.dir / c.name);
        fs::path f = file_to_send(rx, c.name, pattern_bytes(c.size));
        sender_run run = run_sender({receiver_address(rx), f.string()});
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
        EXPECT_NE(
            run.err.find("filesend: " + f.string() + ": not stored: see the receiver's console\n"),
            std::string::npos)
            << c.what << ": " << run.err;
        EXPECT_EQ(run.err.find(" sent in "), std::string::npos) << c.what << ": " << run.err;
        EXPECT_TRUE(rx.wait_err(c.receiver_line)) << c.what << ": " << rx.err();
        EXPECT_FALSE(fs::is_regular_file(rx.dir / c.name)) << c.what;
    }
}

TEST(Fail, ReceiverThatMisbehaves)
{
    const std::string http_answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct {
        const char* what;
        std::uint64_t take;
        bool hold;
        std::string answer;
        std::size_t size;
        std::string message;
    } cases[] = {
        {"closes after 64 KiB of 8 MiB", 528 + 65536, false, "", 8u << 20,
         "not stored: see the receiver's console"},
        {"closes with bytes unread", 528 + 10, false, "", 100,
         "not stored: see the receiver's console"},
        {"reads all, never closes", 0, true, "", 1000,
         "all sent, but the receiver did not close in 2.00 s"},
        {"answers and keeps reading", 528, true, "?", 1000,
         "answered with data: not a filerecv receiver"},
        {"a web server, small file", 528, false, http_answer, 10,
         "answered with data: not a filerecv receiver"},
        {"a web server, 8 MiB file", 528, false, http_answer, 8u << 20,
         "answered with data: not a filerecv receiver"},
    };
    for (const auto& c : cases) {
        odd_receiver odd(c.take, c.hold, 0ms, c.answer);
        fs::path dir = fs::temp_directory_path() / ("filesend-odd-" + std::to_string(getpid()));
        fs::create_directories(dir);
        write_file(dir / "x", pattern_bytes(c.size));
        sender_options o;
        o.binary = sender_short_limits_binary();  // gives up after 2 s
        auto start = std::chrono::steady_clock::now();
        sender_run run =
            run_sender({"127.0.0.1:" + std::to_string(odd.port), (dir / "x").string()}, o);
        auto took = std::chrono::steady_clock::now() - start;
        fs::remove_all(dir);
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        if (c.message.find("answered") != std::string::npos) {
            EXPECT_NE(
                run.err.find("filesend: 127.0.0.1:" + std::to_string(odd.port) + ": answered"),
                std::string::npos)
                << run.err;
        }
        EXPECT_LT(took, 10s) << c.what;
    }
}
