// The listener: its port and arguments, restarts, and what it does when
// an accept, a worker or a buffer fails.
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

// --- Listener --------------------------------------------------------------

TEST(Listener, PortTakenIsReportedWithStatus1)
{
    test_receiver holder = start_receiver();
    receiver_options o;
    o.port = holder.port;
    o.wait_until_listening = false;
    test_receiver rx = start_receiver(o);
    ASSERT_EQ(rx.wait_exit(10s), std::optional<int>(1));
    EXPECT_EQ(rx.out(), "");  // it never listened
    const std::string line = "Cannot listen on port " + std::to_string(rx.port) + ": ";
    if (windows_receiver()) {
        // The system's text for WSAEADDRINUSE, or its number where Wine has no text.
        EXPECT_EQ(rx.err().rfind(line, 0), 0u) << rx.err();
        EXPECT_GT(rx.err().size(), line.size() + 1) << rx.err();
    } else {
        EXPECT_EQ(rx.err(), line + reason_text(EADDRINUSE) + "\n");
    }
}

TEST(Listener, RestartsOnTheSamePortRightAfterTransfers)
{
    std::uint16_t port;
    {
        test_receiver rx = start_receiver();
        port = rx.port;
        ASSERT_TRUE(send_transfer(port, "a", "1"));
        ASSERT_TRUE(rx.wait_out("received"));
    }
    // The old receiver closed its connection first: its TIME_WAIT holds the port.
    receiver_options o;
    o.port = port;
    test_receiver again = start_receiver(o);
    EXPECT_FALSE(again.exit_status);
    ASSERT_TRUE(send_transfer(port, "b", "2"));
    ASSERT_TRUE(again.wait_out(received_line("b")));
}

TEST(Listener, PortArguments)
{
    struct {
        std::vector<std::string> args;
        std::string line;
        std::uint16_t port;  // 0: any port the system picked
    } cases[] = {
        {{}, "Listening on port 46327\n", 46327},
        {{"abc"}, "Listening on port ", 0},
    };
    // Every run of this test on the machine wants the default port.
    machine_lock default_port("default-port", 60s);
    ASSERT_TRUE(default_port.held);
    for (const auto& c : cases) {
        if (c.port != 0 && port_is_listening(c.port)) {
            std::cout << "skipped " << c.port << ": in use on this machine\n";
            continue;
        }
        receiver_options o;
        o.args = c.args;
        o.wait_until_listening = false;
        test_receiver rx = start_receiver(o);
        ASSERT_TRUE(rx.wait_out(c.line));
        if (c.port != 0) {
            EXPECT_TRUE(wait_until([&] { return port_is_listening(c.port); }, 5s));
        } else {
            // The port the system picked, listening as the line is seen.
            const std::string out = rx.out();
            const unsigned long picked = std::stoul(out.substr(c.line.size()));
            EXPECT_NE(picked, 0u) << out;
            EXPECT_TRUE(port_is_listening(static_cast<std::uint16_t>(picked))) << out;
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(rx.wait_exit(0ms)) << rx.err();
    }
}

// -h, --help and --version answer and exit 0, listening nowhere; any
// other first argument is a port, whatever it holds.
TEST(Listener, HelpAndVersionAnswerWithoutListening)
{
    struct {
        std::string arg;
        std::string starts;
    } cases[] = {
        {"-h", "Usage: filerecv [PORT]\n"},
        {"--help", "Usage: filerecv [PORT]\n"},
        {"--version", "filerecv "},
    };
    for (const auto& c : cases) {
        receiver_options o;
        o.args = std::vector<std::string>{c.arg};
        o.wait_until_listening = false;
        test_receiver rx = start_receiver(o);
        EXPECT_EQ(rx.wait_exit(10s), std::optional<int>(0)) << c.arg;
        EXPECT_EQ(rx.out().rfind(c.starts, 0), 0u) << c.arg << ": " << rx.out();
        EXPECT_EQ(rx.out().find("Listening"), std::string::npos) << c.arg;
        EXPECT_EQ(rx.err(), "") << c.arg;
        EXPECT_EQ(rx.listing(), names{}) << c.arg;
        if (c.arg != "--version") {
            EXPECT_NE(rx.out().find("working directory"), std::string::npos) << rx.out();
            EXPECT_NE(rx.out().find("filerecv(1)"), std::string::npos) << rx.out();
        }
    }
}

TEST(Listener, FailedAcceptIsReportedAndServingGoesOn)
{
    if (windows_receiver())
        GTEST_SKIP() << "RLIMIT_NOFILE is POSIX";
    receiver_options o;
    o.open_files_limit = 8;  // 0-2, the stop pipe, the listener, one connection, one file
    test_receiver rx = start_receiver(o);
    test_connection a(rx.port);
    ASSERT_TRUE(a.send(header_bytes("first", 4) + "ab"));
    ASSERT_TRUE(rx.wait_out("Receiving ... first"));
    test_connection b(rx.port);
    ASSERT_TRUE(b.send(header_bytes("second", 2) + "cd"));
    ASSERT_TRUE(rx.wait_err("Cannot accept connection: " + reason_text(EMFILE) + "\n", 5s))
        << rx.err();
    ASSERT_TRUE(a.send("ab"));
    ASSERT_TRUE(a.wait_closed());
    ASSERT_TRUE(b.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("second")));
    EXPECT_EQ(rx.file("first"), "abab");
    EXPECT_EQ(rx.file("second"), "cd");
}

// A running receiver's address space is capped from outside (prlimit), so
// that a thread stack cannot be had: nothing is stored, the connection is
// reset, so that the sender cannot take it for stored (filesend exits 1,
// an empty file too); the first such connection says why, the rest are
// counted, and the count is told once a worker starts again. With a
// little more room, memory runs out within the worker (its receive buffer,
// or any of its allocations): the transfer is refused with a line that
// says so, or stored, and never looks stored when it is not; the receiver
// runs on. Once the cap is lifted it serves again.
TEST(Listener, WorkerAndBufferFailuresCloseTheConnection)
{
    if (windows_receiver())
        GTEST_SKIP() << "RLIMIT_AS is POSIX";
    test_receiver rx = start_receiver();
    std::size_t size = virtual_size(rx.pid);
    std::size_t stack = thread_stack_size(receiver_binary());
    if (size > (std::size_t{1} << 40) || stack == 0)
        GTEST_SKIP() << "address space is reserved by a sanitizer, or thread stacks are unlimited";
    const std::string no_worker = "Cannot start worker: " + reason_text(EAGAIN);
    ASSERT_TRUE(limit_address_space(rx.pid, size + stack / 2));
    test_connection conn(rx.port);
    // The reset may come before the bytes go: the worker's start fails as
    // soon as the connection is accepted.
    conn.send(header_bytes("never", 3) + "abc");
    std::string got;
    EXPECT_EQ(conn.wait_end(&got), test_connection::end::reset);
    ASSERT_TRUE(rx.wait_err(no_worker + "\n")) << rx.err();
    std::this_thread::sleep_for(1s);  // the next accept
    // filesend is told so, for an empty file too.
    sender_run run = run_sender({receiver_address(rx), file_to_send(rx, "empty", "").string()});
    EXPECT_EQ(run.status, 1) << run.err;
    std::size_t resets = 2;
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(limit_address_space(rx.pid, size + stack + 8 * 1024));
    names stored;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "tight" + std::to_string(i);
        test_connection tight(rx.port);
        tight.send(header_bytes(name, 3) + "abc");  // as above, a reset may come first
        tight.shut_write();
        test_connection::end end = tight.wait_end(&got);
        if (end == test_connection::end::in_order) {
            EXPECT_TRUE(rx.wait_out(received_line(name))) << rx.out();
            EXPECT_EQ(rx.file(name), "abc");
            stored.push_back(name);
        } else {
            EXPECT_EQ(end, test_connection::end::reset);
            EXPECT_FALSE(fs::exists(rx.dir / name));
            ++resets;
        }
        EXPECT_FALSE(rx.wait_exit(0ms)) << rx.err();
        std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(limit_address_space(rx.pid, 0));
    ASSERT_TRUE(send_transfer(rx.port, "after", "abc"));
    ASSERT_TRUE(rx.wait_out(received_line("after")));
    stored.insert(stored.begin(), "after");
    EXPECT_EQ(rx.listing(), stored);
    // Every reset is told: by a refusal of its own, or in a burst of
    // workers that could not start, which says why once and then its
    // count, once a worker started again.
    // "N connections were reset while ...", or "1 connection was reset ..."
    auto burst_count = [](const std::string& line) -> std::size_t {
        const std::string tail = " reset while no worker could start.";
        std::size_t digits = line.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos || !line.ends_with(tail))
            return 0;
        const std::string middle = line.substr(digits, line.size() - tail.size() - digits);
        if (middle != " connections were" && middle != " connection was")
            return 0;
        return std::stoul(line.substr(0, digits));
    };
    std::size_t told = 0, bursts_begun = 0, bursts_ended = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            told = bursts_begun = bursts_ended = 0;
            for (const std::string& line : lines_of(rx.err())) {
                if (line == no_worker) {
                    ++bursts_begun;
                } else if (std::size_t n = burst_count(line)) {
                    ++bursts_ended;
                    told += n;
                } else if (line == "Cannot allocate receive buffer" ||
                           line == "Cannot allocate memory for a transfer" ||
                           line.rfind("Cannot create file ... tight", 0) == 0) {
                    ++told;
                } else if (!line.empty()) {
                    ADD_FAILURE() << line;
                }
            }
            return bursts_ended == bursts_begun && told == resets;
        },
        5s))
        << rx.err();
    EXPECT_GE(bursts_begun, 1u);
}
