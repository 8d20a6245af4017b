// What the real receiver does and says as it starts: which leftovers it
// removes, how it reads its port argument and when it says it listens,
// the incomplete data it tells of, and the stop signals that a parent
// left blocked.
#include "receiver_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

using names = std::vector<std::string>;

namespace {

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The staging prefix of the receiver under test, and the other one.
std::string staging_prefix() { return windows_receiver() ? ".filerecv-" : ".filerecv:"; }
std::string other_prefix() { return windows_receiver() ? ".filerecv:" : ".filerecv-"; }

// The port of the "Listening on port N" line in out, or nullopt.
std::optional<std::uint16_t> listening_port(const std::string& out)
{
    const std::string head = "Listening on port ";
    for (const std::string& line : lines_of(out)) {
        if (line.rfind(head, 0) == 0 && line.size() > head.size() &&
            line.find_first_not_of("0123456789", head.size()) == std::string::npos)
            return static_cast<std::uint16_t>(std::stoul(line.substr(head.size())));
    }
    return std::nullopt;
}

// A socket of the test's own bound to port on all addresses and
// listening, as another program holding the port would be; -1 on failure.
int hold_port(std::uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, 5) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    return s;
}

}  // namespace

// --- Leftovers: only the staging form goes -----------------------------------

// A receiver killed mid-transfer leaves its staging file (on POSIX; on
// Windows the system removes it); the next one, started in a directory
// that also holds files whose names only resemble a staging name, removes
// the real leftover and one more of the exact form, and leaves every
// other file as it was.
TEST(Leftovers, OnlyNamesOfTheExactStagingFormAreRemoved)
{
    const std::string p = staging_prefix();
    const std::string digits = "0123456789abcdef";
    std::vector<std::string> stay = {
        p + "notes.txt",
        p + digits.substr(0, 15),  // shorter
        p + digits + "0",          // longer
        p + "0123456789ABCDEF",    // upper case: the receiver writes lower case
        p + "0123456789abcdeF",
        p + digits + ".txt",     // a suffix
        p + "0123456789abcdeg",  // not hexadecimal
        p + " 123456789abcdef",
        p,                      // the prefix alone
        ".filerecv" + digits,   // no separator
        ".filerecv_" + digits,  // a similar prefix
        ".filerecv" + p.substr(9) + p.substr(9) + digits,
        "x" + p + digits,
        ".Filerecv" + p.substr(9) + digits,
    };
    if (!windows_receiver())
        stay.push_back(other_prefix() + digits);  // Windows' form, on POSIX
    const std::string made = p + "fedcba9876543210";

    temporary_directory shared;
    std::string left;
    if (!windows_receiver()) {
        receiver_options o;
        o.dir = shared.path;
        test_receiver killed = start_receiver(o);
        test_connection c(killed.port);
        ASSERT_TRUE(c.send(header_bytes("doc", 1 << 20) + pattern_bytes(5000)));
        ASSERT_TRUE(wait_until(
            [&] {
                for (const std::string& n : staging_files(shared.path)) {
                    std::error_code gone;
                    if (fs::file_size(shared.path / n, gone) == 5000)
                        left = n;
                }
                return !left.empty();
            },
            10s));
        killed.kill_now();
        ASSERT_TRUE(fs::exists(shared.path / left)) << left;
    }
    for (const std::string& name : stay)
        write_file(shared.path / name, "user's " + name);
    write_file(shared.path / made, "8 bytes!");

    receiver_options o;
    o.dir = shared.path;
    test_receiver rx = start_receiver(o);
    const std::string removed_left =
        left.empty() ? "" : "Removed leftover file ... " + left + " ... 5000 bytes.\n";
    const std::string removed_made = "Removed leftover file ... " + made + " ... 8 bytes.\n";
    ASSERT_TRUE(rx.wait_err(removed_left)) << rx.err();
    ASSERT_TRUE(rx.wait_err(removed_made)) << rx.err();
    if (!left.empty()) {
        EXPECT_FALSE(fs::exists(shared.path / left));
    }
    EXPECT_FALSE(fs::exists(shared.path / made));
    for (const std::string& name : stay)
        EXPECT_EQ(read_file(shared.path / name), "user's " + name) << "removed: " << name;
    // Nothing else was removed, nor said to be.
    const std::string e = rx.err();
    EXPECT_EQ(e.size(), removed_left.size() + removed_made.size()) << e;
    ASSERT_TRUE(send_transfer(rx.port, "after", "stored"));
    ASSERT_TRUE(rx.wait_out(received_line("after"))) << rx.err();
}

// --- The port argument and the Listening line --------------------------------

// Each argument against the real binary: the line on standard error says
// how an argument that is not a plain port number was read (and which
// port the system picked for 0), and the Listening line, which comes
// only once the port listens, names a port where a sender is served.
TEST(PortArgument, TheListeningLineNamesThePortThatListens)
{
    // Free ports, each spelled as an argument that reads as it.
    const std::uint16_t free = free_port();
    struct port_case {
        std::optional<std::string> arg;  // none: no argument
        std::uint16_t port;              // 0: the system picks
        bool told;                       // the reading is told on standard error
    };
    const port_case cases[] = {
        {std::nullopt, 46327, false},
        {std::to_string(free), free, false},
        {"0" + std::to_string(free), free, false},
        {std::to_string(free) + "abc", free, true},
        {"-" + std::to_string(65536 - free), free, true},
        {std::to_string(65536 + free), free, true},
        {" " + std::to_string(free), free, true},
        {"+" + std::to_string(free), free, true},
        {"0", 0, true},
        {"abc", 0, true},
        {"--port=9000", 0, true},
        {"65536", 0, true},
        {"", 0, true},
    };
    // Every run of a test on the machine that wants the default port waits
    // its turn.
    machine_lock default_port("default-port", 60s);
    ASSERT_TRUE(default_port.held);
    for (const port_case& c : cases) {
        const std::string shown = c.arg ? "\"" + *c.arg + "\"" : "(none)";
        SCOPED_TRACE(shown);
        if (c.port != 0 && port_is_listening(c.port)) {
            std::cout << "skipped " << shown << ": port " << c.port << " is in use\n";
            continue;
        }
        receiver_options o;
        o.args = c.arg ? std::vector<std::string>{*c.arg} : std::vector<std::string>{};
        o.wait_until_listening = false;
        test_receiver rx = start_receiver(o);
        ASSERT_TRUE(rx.wait_out("Listening on port ")) << rx.err();
        // On seeing the line, a sender finds the port open.
        std::optional<std::uint16_t> port = listening_port(rx.out());
        ASSERT_TRUE(port) << rx.out();
        ASSERT_TRUE(send_transfer(*port, "doc", "served")) << rx.err();
        ASSERT_TRUE(rx.wait_out(received_line("doc"))) << rx.err();
        EXPECT_EQ(rx.file("doc"), "served");
        EXPECT_EQ(rx.out().rfind(listening_line(*port), 0), 0u) << rx.out();
        if (c.port != 0)
            EXPECT_EQ(*port, c.port);
        else
            EXPECT_NE(*port, 0);
        std::string told;
        if (c.told && c.port == 0)
            told = "The port argument \"" + *c.arg + "\" is read as 0; the system picked " +
                   std::to_string(*port) + ".\n";
        else if (c.told)
            told =
                "The port argument \"" + *c.arg + "\" is read as " + std::to_string(c.port) + ".\n";
        EXPECT_EQ(rx.err(), told);
    }
}

// Another program holds the port: no Listening line, only the reason, and
// status 1; an argument that is not plain is told as it is read first.
TEST(PortArgument, APortTakenGivesNoListeningLine)
{
    std::uint16_t port = 0;
    int held = -1;
    for (int attempt = 0; attempt < 20 && held < 0; ++attempt) {
        port = free_port();
        held = hold_port(port);
    }
    ASSERT_GE(held, 0) << "no port to hold";
    const std::string cannot =
        "Cannot listen on port " + std::to_string(port) + ": " + reason_text(EADDRINUSE) + "\n";
    for (const std::string& arg : {std::to_string(port), std::to_string(port) + "x"}) {
        SCOPED_TRACE(arg);
        receiver_options o;
        o.args = std::vector<std::string>{arg};
        o.wait_until_listening = false;
        test_receiver rx = start_receiver(o);
        EXPECT_EQ(rx.wait_exit(10s), std::optional<int>(1)) << rx.err();
        EXPECT_EQ(rx.out(), "");
        std::string told;
        if (arg != std::to_string(port))
            told = "The port argument \"" + arg + "\" is read as " + std::to_string(port) + ".\n";
        if (windows_receiver()) {
            // The system's text for WSAEADDRINUSE, or its number where Wine has none.
            const std::string head = told + "Cannot listen on port " + std::to_string(port) + ": ";
            EXPECT_EQ(rx.err().rfind(head, 0), 0u) << rx.err();
            EXPECT_GT(rx.err().size(), head.size() + 1) << rx.err();
        } else {
            EXPECT_EQ(rx.err(), told + cannot);
        }
    }
    ::close(held);
}

// --- Incomplete data kept ------------------------------------------------------

// A start in a directory whose .filerecv-partial holds incomplete data
// tells how much, after the leftover lines; an empty or absent directory,
// or something else at its name, is told nothing.
TEST(KeptData, TheStartTellsHowMuchIncompleteDataIsKept)
{
    struct kept_case {
        const char* what;
        std::vector<std::pair<std::string, std::uint64_t>> files;  // sizes; sparse
        std::string line;                                          // "" for none
    };
    const kept_case cases[] = {
        {"three transfers",
         {{"a", 1024ull << 20}, {"b", 1100ull << 20}, {"c", 100}},
         "Incomplete data of 3 transfers (2.1 GiB) is kept in .filerecv-partial.\n"},
        {"one transfer",
         {{"only", 1}},
         "Incomplete data of 1 transfer (1 byte) is kept in .filerecv-partial.\n"},
        {"one empty",
         {{"empty", 0}},
         "Incomplete data of 1 transfer (0 bytes) is kept in .filerecv-partial.\n"},
        {"kilobytes",
         {{"x", 1536}, {"y", 500}},
         "Incomplete data of 2 transfers (2.0 KiB) is kept in .filerecv-partial.\n"},
        {"empty directory", {}, ""},
    };
    for (const kept_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_directory dir;
        fs::create_directory(dir.path / ".filerecv-partial");
        for (const auto& [name, size] : c.files) {
            write_file(dir.path / ".filerecv-partial" / name, "");
            fs::resize_file(dir.path / ".filerecv-partial" / name, size);
        }
        // Neither a directory inside nor a link counts as a transfer's data
        // (Wine shows a POSIX link as the file it names).
        fs::create_directory(dir.path / ".filerecv-partial" / "a directory");
        if (!windows_receiver())
            fs::create_symlink("/etc/passwd", dir.path / ".filerecv-partial" / "a link");
        // A leftover, whose line comes first.
        const std::string leftover = staging_prefix() + "00000000000000ff";
        write_file(dir.path / leftover, "left");
        receiver_options o;
        o.dir = dir.path;
        test_receiver rx = start_receiver(o);
        const std::string removed = "Removed leftover file ... " + leftover + " ... 4 bytes.\n";
        ASSERT_TRUE(rx.wait_err(removed + c.line)) << rx.err();
        ASSERT_TRUE(send_transfer(rx.port, "after", "stored"));
        ASSERT_TRUE(rx.wait_out(received_line("after"))) << rx.err();
        EXPECT_EQ(rx.err(), removed + c.line);
    }
    // Absent, and a file or a link to a directory at the name.
    for (const char* what : {"absent", "a file", "a link"}) {
        SCOPED_TRACE(what);
        if (windows_receiver() && std::string(what) == "a link")
            continue;  // Wine shows a POSIX link as the directory it names
        temporary_directory dir;
        temporary_directory elsewhere;
        write_file(elsewhere.path / "big", "not ours to count");
        if (std::string(what) == "a file")
            write_file(dir.path / ".filerecv-partial", "a file");
        else if (std::string(what) == "a link")
            fs::create_directory_symlink(elsewhere.path, dir.path / ".filerecv-partial");
        receiver_options o;
        o.dir = dir.path;
        test_receiver rx = start_receiver(o);
        ASSERT_TRUE(send_transfer(rx.port, "after", "stored"));
        ASSERT_TRUE(rx.wait_out(received_line("after"))) << rx.err();
        EXPECT_EQ(rx.err(), "");
    }
}

// What a stop keeps, the next start tells.
TEST(KeptData, WhatAStopKeptIsToldAtTheNextStart)
{
    if (windows_receiver())
        GTEST_SKIP() << "the harness's stop is a POSIX signal";
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", 1 << 20) + pattern_bytes(3000)));
    ASSERT_TRUE(wait_until([&] { return staging_files(rx.dir).size() == 1; }, 10s));
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code gone;
            return fs::file_size(rx.dir / staging_files(rx.dir).front(), gone) == 3000;
        },
        10s));
    ASSERT_TRUE(rx.restart());
    EXPECT_EQ(read_file(kept_incomplete(rx, "doc")), pattern_bytes(3000));
    const std::string line =
        "Incomplete data of 1 transfer (2.9 KiB) is kept in .filerecv-partial.\n";
    ASSERT_TRUE(rx.wait_err(line)) << rx.err();
    EXPECT_EQ(rx.err().substr(rx.err().size() - line.size()), line) << rx.err();
}

// Where the directory cannot be read, the start says so: here no
// descriptor is left for it (nor for the port).
TEST(KeptData, ADirectoryThatCannotBeReadIsTold)
{
    if (windows_receiver())
        GTEST_SKIP() << "the descriptor limit is the POSIX harness's";
    temporary_directory dir;
    fs::create_directory(dir.path / ".filerecv-partial");
    write_file(dir.path / ".filerecv-partial" / "a", "kept");
    receiver_options o;
    o.dir = dir.path;
    // 0 to 2 and the stop's pipe: nothing more can be opened.
    o.open_files_limit = 5;
    // The leak check at the exit needs descriptors of its own.
    o.environment = {asan_options_with("detect_leaks=0")};
    o.wait_until_listening = false;
    test_receiver rx = start_receiver(o);
    EXPECT_EQ(rx.wait_exit(10s), std::optional<int>(1));
    const std::string line =
        "Cannot tell what .filerecv-partial holds: " + reason_text(EMFILE) + "\n";
    EXPECT_TRUE(has(rx.err(), line)) << rx.err();
}

// --- Stop signals blocked by the parent -----------------------------------------

// A parent that blocks SIGINT, SIGTERM and SIGHUP before it starts the
// receiver leaves them blocked in it: each still stops it in order, with
// a transfer in flight, as it does normally.
TEST(BlockedSignals, EachStopSignalStopsAReceiverStartedWithThemBlocked)
{
    if (windows_receiver())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string signal_name = sig == SIGINT    ? "SIGINT"
                                        : sig == SIGTERM ? "SIGTERM"
                                                         : "SIGHUP";
        SCOPED_TRACE(signal_name);
        receiver_options o;
        o.blocked_signals = {SIGINT, SIGTERM, SIGHUP};
        test_receiver rx = start_receiver(o);
        write_file(rx.dir / "doc", "the good old file");
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("doc", 1 << 20) + pattern_bytes(1000)));
        ASSERT_TRUE(rx.wait_out(receiving_line("doc", 1 << 20)));
        ASSERT_TRUE(wait_until(
            [&] {
                auto staged = staging_files(rx.dir);
                std::error_code gone;
                return staged.size() == 1 && fs::file_size(rx.dir / staged.front(), gone) == 1000;
            },
            5s));
        auto start = std::chrono::steady_clock::now();
        kill(rx.pid, sig);
        std::optional<int> status = rx.wait_exit(5s);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(status, std::optional<int>(0)) << rx.err();
        EXPECT_LT(took, 2s);
        EXPECT_TRUE(rx.wait_out("Stopping on " + signal_name + ".\n")) << rx.out();
        const std::string kept = incomplete_line("doc", 1000, 1 << 20, "the receiver is stopping");
        EXPECT_TRUE(rx.wait_err(kept)) << rx.err();
        std::string back;
        EXPECT_EQ(c.wait_end(&back, 5s), test_connection::end::reset);
        EXPECT_EQ(rx.file("doc"), "the good old file");
        EXPECT_EQ(read_file(kept_incomplete(rx, "doc")), pattern_bytes(1000));
        EXPECT_EQ(rx.listing(), (names{".filerecv-partial", "doc"}));
    }
}

// SIGHUP both ignored and blocked, as under nohup from such a parent:
// it stays ignored; SIGTERM still stops.
TEST(BlockedSignals, AHangupIgnoredAndBlockedStaysIgnored)
{
    if (windows_receiver())
        GTEST_SKIP() << "POSIX signals";
    receiver_options o;
    o.ignored_signals = {SIGHUP};
    o.blocked_signals = {SIGINT, SIGTERM, SIGHUP};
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
    kill(rx.pid, SIGTERM);
    EXPECT_EQ(rx.wait_exit(5s), std::optional<int>(0)) << rx.err();
    EXPECT_TRUE(has(rx.out(), "Stopping on SIGTERM.\n")) << rx.out();
}
