// The receiver in the surroundings that users' shells and supervisors give
// it: a console pipe that goes away, closed standard descriptors, the stop
// signals, and a working directory removed under it.
#include "receiver_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

namespace {

// What the pipe holds within limit, read until a line ends with until.
std::string read_pipe_until(int fd, const std::string& until, std::chrono::milliseconds limit)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

bool stores(const test_receiver& rx, const std::string& name, const std::string& content)
{
    return send_transfer(rx.port, name, content) &&
           wait_until([&] { return fs::exists(rx.dir / name) && rx.file(name) == content; }, 10s);
}

}  // namespace

// `filerecv | tee log`, and tee goes away: the receiver goes on serving.
TEST(Surroundings, ConsolePipeWhoseReaderIsGone)
{
    if (windows_receiver())
        GTEST_SKIP() << "the pipe is the POSIX harness's";
    receiver_options o;
    o.stdout_pipe = true;
    test_receiver rx = start_receiver(o);
    ASSERT_TRUE(stores(rx, "before", "while the pipe is read"));
    EXPECT_NE(read_pipe_until(rx.stdout_reader, received_line("before"), 10s)
                  .find(received_line("before")),
              std::string::npos);
    ::close(rx.stdout_reader);
    rx.stdout_reader = -1;
    // Every line now fails with EPIPE; none of it stops a transfer.
    for (const std::string name : {"after1", "after2"})
        ASSERT_TRUE(stores(rx, name, "stored after the reader left: " + name)) << rx.err();
    EXPECT_FALSE(rx.wait_exit(200ms)) << "the receiver ended: " << rx.err();
    EXPECT_EQ(rx.listing(), (names{"after1", "after2", "before"}));
}

// A name whose shown form is about a kilobyte (each control byte shows as
// \xHH), so that a few lines fill a pipe of one page.
std::string noisy_name(int i) { return std::string(250, '\x01') + "-" + std::to_string(i); }

// A console that nobody reads (a pager being scrolled, Ctrl-S, a journal
// that falls behind), on standard output or on standard error: every
// transfer goes on and its sender is told the truth, and the stop still
// ends the process at once.
TEST(Surroundings, AConsoleThatIsNotReadHoldsUpNoTransferNorTheStop)
{
    if (windows_receiver())
        GTEST_SKIP() << "the pipe is the POSIX harness's";
    for (bool on_stderr : {false, true}) {
        SCOPED_TRACE(on_stderr ? "standard error" : "standard output");
        receiver_options o;
        o.binary = short_limits_binary();  // its console lines take at most 4 KiB
        (on_stderr ? o.stderr_pipe : o.stdout_pipe) = true;
        o.pipe_size = 4096;
        test_receiver rx = start_receiver(o);
        // Standard error gets the lines of refused transfers: a directory
        // at each name.
        for (int i = 0; i < 6; ++i) {
            const std::string name = noisy_name(i);
            if (on_stderr)
                fs::create_directory(rx.dir / name);
            test_connection c(rx.port);
            ASSERT_TRUE(c.send(header_bytes(name, 5) + "12345"));
            c.shut_write();
            std::string got;
            EXPECT_EQ(c.wait_end(&got, 5s),
                      on_stderr ? test_connection::end::reset : test_connection::end::in_order)
                << i;
            if (!on_stderr) {
                EXPECT_EQ(read_file(rx.dir / name), "12345") << i;
            }
        }
        // And a plain transfer after them all.
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("plain", 3) + "abc"));
        c.shut_write();
        std::string got;
        EXPECT_EQ(c.wait_end(&got, 5s), test_connection::end::in_order);
        EXPECT_EQ(rx.file("plain"), "abc");
        auto start = std::chrono::steady_clock::now();
        kill(rx.pid, SIGTERM);
        EXPECT_EQ(rx.wait_exit(5s), std::optional<int>(0));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

// Lines that did not fit while the console was not read are counted, and
// once it is read again, one line says how many were dropped.
TEST(Surroundings, DroppedConsoleLinesAreCountedOnceTheConsoleIsReadAgain)
{
    if (windows_receiver())
        GTEST_SKIP() << "the pipe is the POSIX harness's";
    receiver_options o;
    o.binary = short_limits_binary();
    o.stdout_pipe = true;
    o.pipe_size = 4096;
    test_receiver rx = start_receiver(o);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(send_transfer(rx.port, noisy_name(i), "content"));
    // Now read, and send once more.
    std::string shown;
    std::thread reader(
        [&] { shown = read_pipe_until(rx.stdout_reader, received_line("after"), 20s); });
    ASSERT_TRUE(send_transfer(rx.port, "after", "content"));
    reader.join();
    EXPECT_NE(shown.find(received_line("after")), std::string::npos);
    ASSERT_TRUE(rx.wait_err(" console lines were dropped while the console was not read.\n"))
        << rx.err();
    const std::string e = rx.err();
    EXPECT_EQ(e.find(" console lines were dropped"), e.find_first_not_of("0123456789")) << e;
    EXPECT_GT(std::stoul(e), 0u) << e;
    for (const auto& line : lines_of(shown))
        EXPECT_TRUE(line.empty() || line.rfind("Listening on port ", 0) == 0 ||
                    line.rfind("Receiving ... ", 0) == 0 || line.rfind("File ... ", 0) == 0)
            << "not a whole line: " << line.substr(0, 80);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(read_file(rx.dir / noisy_name(i)), "content") << i;
}

// Started with standard descriptors closed, as some supervisors do: no
// line ever reaches a socket or a file, and serving goes on.
TEST(Surroundings, ClosedStandardDescriptors)
{
    if (windows_receiver())
        GTEST_SKIP() << "closing descriptors is the POSIX harness's";
    const std::vector<int> cases[] = {{1}, {2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        receiver_options o;
        o.closed_standard = closed;
        test_receiver rx = start_receiver(o);
        const std::string content = pattern_bytes(100000);
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("file", content.size()) + content));
        c.shut_write();
        std::string back;
        EXPECT_EQ(c.wait_end(&back), test_connection::end::in_order) << closed.size();
        EXPECT_EQ(back, "");  // the receiver never writes to a connection
        // A refused header writes its line, somewhere harmless.
        test_connection bad(rx.port);
        ASSERT_TRUE(bad.send(header_bytes("bad", 1, 0x1234)));
        EXPECT_EQ(bad.wait_end(&back), test_connection::end::reset);
        EXPECT_EQ(back, "");
        EXPECT_TRUE(rx.file("file") == content);
        EXPECT_FALSE(rx.wait_exit(200ms)) << "the receiver ended";
    }
}

// Ctrl-C, SIGTERM or a hangup (the terminal closed, the SSH session
// dropped) mid-transfer: the transfer ends as incomplete with its data kept, the sender sees a
// reset, no staging file stays, and the receiver exits with status 0 well within two seconds.
TEST(Stop, SignalMidTransferEndsItInOrder)
{
    if (windows_receiver())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string signal_name = sig == SIGINT    ? "SIGINT"
                                        : sig == SIGTERM ? "SIGTERM"
                                                         : "SIGHUP";
        test_receiver rx = start_receiver();
        write_file(rx.dir / "doc", "the good old file");
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("doc", 1 << 20) + pattern_bytes(1000)));
        ASSERT_TRUE(rx.wait_out(receiving_line("doc", 1 << 20)));
        ASSERT_TRUE(
            wait_until([&] { return rx.listing().size() == 2; }, 5s));  // the staging file is there
        test_connection silent(rx.port);  // still in the backlog, or waiting for its header
        auto start = std::chrono::steady_clock::now();
        kill(rx.pid, sig);
        std::optional<int> status = rx.wait_exit(5s);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(status, std::optional<int>(0)) << signal_name << ": " << rx.err();
        EXPECT_LT(took, 2s) << signal_name;
        EXPECT_TRUE(rx.wait_out("Stopping on " + signal_name + ".\n")) << rx.out();
        EXPECT_TRUE(rx.wait_err(incomplete_line("doc", 1000, 1 << 20, "the receiver is stopping")))
            << rx.err();
        std::string back;
        EXPECT_EQ(c.wait_end(&back, 5s), test_connection::end::reset) << signal_name;
        EXPECT_EQ(rx.file("doc"), "the good old file");
        EXPECT_EQ(read_file(kept_incomplete(rx, "doc")), pattern_bytes(1000));
        EXPECT_EQ(rx.listing(), (names{".filerecv-partial", "doc"})) << signal_name;
        EXPECT_FALSE(port_is_listening(rx.port));
    }
}

// Started with SIGHUP ignored, as nohup starts it: a hangup stays ignored,
// and the transfer in flight goes on to the end.
TEST(Stop, HangupIgnoredAtTheStartStaysIgnored)
{
    if (windows_receiver())
        GTEST_SKIP() << "POSIX signals";
    receiver_options o;
    o.ignored_signals = {SIGHUP};
    test_receiver rx = start_receiver(o);
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", 10) + "12345"));
    ASSERT_TRUE(rx.wait_out(receiving_line("doc", 10)));
    kill(rx.pid, SIGHUP);
    EXPECT_FALSE(rx.wait_exit(500ms)) << rx.err();
    ASSERT_TRUE(c.send("67890"));
    c.shut_write();
    std::string got;
    EXPECT_EQ(c.wait_end(&got), test_connection::end::in_order);
    EXPECT_EQ(rx.file("doc"), "1234567890");
    EXPECT_EQ(rx.out().find("Stopping"), std::string::npos) << rx.out();
}

// A transfer stuck in its final flush (made to take 5 s) holds the stop
// no longer than its limit, and its staging file goes; a second signal
// ends the process at once.
TEST(Stop, BoundedEvenWhenAFlushHangsAndASecondSignalEndsAtOnce)
{
    if (windows_receiver() || !valgrind_binary().empty())
        GTEST_SKIP() << "the slow flush is loaded into the POSIX receiver";
    if (is_static_program(receiver_binary()))
        GTEST_SKIP() << "the receiver is a static program: nothing can be preloaded into it";
    for (bool second_signal : {false, true}) {
        receiver_options o;
        // ASan wants to come first among the loaded libraries; here it
        // cannot, and need not.
        o.environment = {"LD_PRELOAD=" FILERECV_SLOW_FLUSH_LIBRARY,
                         asan_options_with("verify_asan_link_order=0")};
        test_receiver rx = start_receiver(o);
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("slow", 5) + "12345"));
        c.shut_write();
        ASSERT_TRUE(rx.wait_out(receiving_line("slow", 5)));
        std::this_thread::sleep_for(300ms);  // into the flush
        pid_t program = rx.pid;
        auto start = std::chrono::steady_clock::now();
        kill(program, SIGTERM);
        if (second_signal) {
            std::this_thread::sleep_for(200ms);
            kill(program, SIGTERM);
        }
        std::optional<int> status = rx.wait_exit(10s);
        auto took = std::chrono::steady_clock::now() - start;
        if (second_signal) {
            EXPECT_EQ(status, std::optional<int>(128 + SIGTERM)) << rx.err();
            EXPECT_LT(took, 1200ms);
        } else {
            EXPECT_EQ(status, std::optional<int>(0)) << rx.err();
            EXPECT_LT(took, 2500ms);
            EXPECT_TRUE(rx.wait_err(
                "Stopped with transfers still running (1); their staging files are removed.\n"))
                << rx.err();
            EXPECT_EQ(rx.listing(), names{});
        }
        EXPECT_EQ(rx.out().find("received"), std::string::npos);
    }
}

// The working directory removed and made again: once it is there again,
// the receiver stores into it.
TEST(Directory, RemovedAndMadeAgainIsServedAgain)
{
    if (windows_receiver())
        GTEST_SKIP() << "Windows does not let a working directory be removed";
    test_receiver rx = start_receiver();
    ASSERT_TRUE(stores(rx, "first", "into the first directory"));
    fs::remove_all(rx.dir);
    ASSERT_TRUE(send_transfer(rx.port, "lost", "nowhere to go"));
    ASSERT_TRUE(rx.wait_err("Cannot create file ... lost ...: No such file or directory\n"))
        << rx.err();
    fs::create_directory(rx.dir);
    ASSERT_TRUE(stores(rx, "second", "into the directory made again")) << rx.err();
    EXPECT_EQ(rx.listing(), names{"second"});
}
