// The real filesend against the real filerecv (or, where a misbehaving
// receiver is needed, a small one here), all on 127.0.0.1.
#include "filesend/progress.h"
#include "receiver_process.h"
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

namespace {

constexpr std::size_t header_size_on_wire = 528;


// text, as a regular expression that matches it alone.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The summary of a file sent whole, whatever the time, the rate and the
// time it waited or stalled: one line, or two when it did both.
std::string summary_pattern(const std::string& name, const std::string& size)
{
    return literal(name) + ": " + size +
           R"( sent in [0-9.:]+( s)?( \([0-9.]+ [A-Za-z]+/s\))?( plus [0-9.:]+( s)? waiting)?)"
           R"(( plus [0-9.:]+( s)? stalled)?(\n)" +
           literal(name) + R"(: plus [0-9.:]+( s)? waiting and [0-9.:]+( s)? stalled)?)";
}

// The seconds that a summary says the file waited for the receiver, or
// stalled ("waiting", "stalled"); 0 when it says nothing of it.
double summary_seconds(const std::string& summary, const std::string& what)
{
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex("([0-9.]+) s " + what)))
        return 0;
    return std::stod(m[1].str());
}

// The tally line after several files.
std::string tally_pattern(std::size_t files, std::size_t stored, const std::string& bytes)
{
    return std::to_string(files) + " files: " + std::to_string(stored) + " stored, " +
           std::to_string(files - stored) + " failed; " + literal(bytes) + " in [0-9.:]+( s)?";
}

bool has_line(const std::string& text, const std::string& pattern)
{
    std::regex line("(^|\n)" + pattern + "\n");
    return std::regex_search(text, line);
}

// A receiver that misbehaves on purpose: it accepts one connection, reads
// at most take bytes (pausing after each read, if asked) and closes it; or,
// with hold, reads everything but keeps the connection open, poking the
// sender now and then, until the sender has closed its socket (the poke
// fails) or the time runs out.
struct odd_receiver {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread worker;
    std::atomic<std::uint64_t> received{0};
    std::string bytes;  // the first MiB received; read it after finish()

    std::atomic<bool> stopping{false};

    // Reads take bytes, then closes, with whatever else came unread; with
    // an answer, writes it after take bytes; with hold, goes on reading
    // (and keeps the connection open) until the test finishes. Once it
    // has stall_at bytes, it reads nothing for stall_for.
    odd_receiver(std::uint64_t take, bool hold, std::chrono::milliseconds pause = 0ms, std::string answer = "",
                 std::uint64_t stall_at = ~std::uint64_t{0}, std::chrono::milliseconds stall_for = 0ms)
    {
        listener = listen_on_loopback(&port);
        if (listener < 0)
            return;
        worker = std::thread([this, take, hold, pause, answer, stall_at, stall_for] {
            serve(take, hold, pause, answer, stall_at, stall_for);
        });
    }

    void serve(std::uint64_t take, bool hold, std::chrono::milliseconds pause, std::string answer,
               std::uint64_t stall_at, std::chrono::milliseconds stall_for)
    {
        int c = accept_within(listener, 20s);
        if (c < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char buf[65536];
        bool sender_done = false;
        while (std::chrono::steady_clock::now() < deadline && !stopping) {
            bool reading_on = hold || !answer.empty();
            if (!reading_on && received >= take)
                break;
            if (sender_done) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1)
                continue;
            std::uint64_t want = reading_on ? sizeof buf : std::min<std::uint64_t>(sizeof buf, take - received);
            ssize_t n = recv(c, buf, want, 0);
            if (n < 0 || (n == 0 && !hold))
                break;
            sender_done = n == 0;
            received += static_cast<std::uint64_t>(n);
            if (bytes.size() < (1u << 20))
                bytes.append(buf, static_cast<std::size_t>(n));
            if (!answer.empty() && received >= take) {
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                answer.clear();
                if (!hold)
                    break;
            }
            std::this_thread::sleep_for(pause);
            if (received >= stall_at) {
                std::this_thread::sleep_for(stall_for);
                stall_at = ~std::uint64_t{0};
            }
        }
        ::close(c);
    }

    void finish()
    {
        if (worker.joinable())
            worker.join();
    }

    ~odd_receiver()
    {
        stopping = true;
        finish();
        if (listener >= 0)
            ::close(listener);
    }
};

}  // namespace

// --- Sending files ---------------------------------------------------------

TEST(Send, OneFileWithItsSummaryLine)
{
    test_receiver rx = start_receiver();
    fs::path f = file_to_send(rx, "a.txt", "hello world\n");
    sender_run run = run_sender({receiver_address(rx), f.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // Standard error is not a terminal: the summary line alone, no progress.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(summary_pattern("a.txt", "12 bytes") + "\n"))) << run.err;
    EXPECT_EQ(run.out, "");
    // The sender ended only after the receiver had closed: the file is there.
    EXPECT_EQ(rx.file("a.txt"), "hello world\n");
    ASSERT_TRUE(rx.wait_out(received_line("a.txt")));
    EXPECT_EQ(rx.listing(), names{"a.txt"});
}

TEST(Send, SeveralFilesInOneCallByHostName)
{
    test_receiver rx = start_receiver();
    std::vector<std::pair<std::string, std::string>> files = {
        {"one.bin", pattern_bytes(300000, 1)}, {"empty", ""}, {"three.txt", "three"}};
    args a = {"-p", std::to_string(rx.port), "localhost"};
    for (const auto& [name, content] : files)
        a.push_back(file_to_send(rx, name, content).string());
    sender_run run = run_sender(a);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.err, summary_pattern("[1/3] one.bin", "293.0 KiB"))) << run.err;
    EXPECT_TRUE(has_line(run.err, summary_pattern("[2/3] empty", "0 bytes"))) << run.err;
    EXPECT_TRUE(has_line(run.err, summary_pattern("[3/3] three.txt", "5 bytes"))) << run.err;
    EXPECT_TRUE(has_line(run.err, tally_pattern(3, 3, "293.0 KiB"))) << run.err;
    for (const auto& [name, content] : files)
        EXPECT_TRUE(rx.file(name) == content) << name;
    EXPECT_EQ(rx.listing(), (names{"empty", "one.bin", "three.txt"}));
    // One connection a file, one after another.
    EXPECT_TRUE(rx.wait_out(receiving_line("one.bin", 300000) + received_line("one.bin") +
                            receiving_line("empty", 0) + received_line("empty") +
                            receiving_line("three.txt", 5) + received_line("three.txt")))
        << rx.out();
}

TEST(Send, StandardInputFromAPipeOrAFile)
{
    test_receiver rx = start_receiver();
    fs::path spool_dir = rx.root / "tmp";
    fs::create_directory(spool_dir);
    const std::string piped = pattern_bytes(3 << 20, 7);
    sender_options o;
    o.stdin_pipe = piped;
    // A Windows sender spools where Windows keeps temporary files (Wine's
    // are inside its prefix), and Wine would take TMPDIR for its own use.
    if (!windows_sender())
        o.environment = {"TMPDIR=" + spool_dir.string()};
    sender_run run = run_sender({"-n", "piped.bin", receiver_address(rx), "-"}, o);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.err, summary_pattern("piped.bin", "3.0 MiB"))) << run.err;
    EXPECT_TRUE(rx.file("piped.bin") == piped);
    EXPECT_TRUE(fs::is_empty(spool_dir));  // the spool file is gone

    sender_options f;
    f.stdin_file = file_to_send(rx, "source", "from a regular file");
    run = run_sender({"-n", "redirected.txt", receiver_address(rx), "-"}, f);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rx.file("redirected.txt"), "from a regular file");
}

TEST(Send, NameOptionStoresUnderAnotherName)
{
    test_receiver rx = start_receiver();
    fs::path f = file_to_send(rx, "local-name.txt", "content");
    sender_run run = run_sender({"-n", "remote-name.txt", receiver_address(rx), f.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.err, summary_pattern("remote-name.txt", "7 bytes"))) << run.err;
    EXPECT_EQ(rx.listing(), names{"remote-name.txt"});
    EXPECT_EQ(rx.file("remote-name.txt"), "content");
}

TEST(Send, NamesTheReceiverChangesAreWarnedAbout)
{
    if (windows_sender())
        GTEST_SKIP() << "no Windows file can have these names";
    struct {
        std::string file;  // on disk here, and sent as it is
        std::string stored;
        std::string warning;
        bool posix_receiver_only;  // a Windows receiver refuses control bytes
    } cases[] = {
        {"dir:a?b.txt", "dir a b.txt", "warning: the receiver stores it as \"dir a b.txt\"", false},
        {"a\\b|c", "a b c", "warning: the receiver stores it as \"a b c\"", false},
        {"bell\x07", "bell\x07", "warning: control bytes, shown escaped", true},
    };
    test_receiver rx = start_receiver();
    std::size_t stored = 0;
    for (const auto& c : cases) {
        if (c.posix_receiver_only && windows_receiver())
            continue;
        fs::path f = file_to_send(rx, c.file, "x");
        sender_run run = run_sender({receiver_address(rx), f.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(c.warning + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\x07'), std::string::npos);  // never raw on the console
        EXPECT_EQ(rx.file(c.stored), "x") << c.stored;
        ++stored;
    }
    EXPECT_EQ(rx.listing().size(), stored);
}

TEST(Send, MissingFileAndDirectoryAmongGoodOnes)
{
    test_receiver rx = start_receiver();
    fs::path good1 = file_to_send(rx, "good1", "first");
    fs::path good2 = file_to_send(rx, "good2", "second");
    fs::path missing = rx.root / "send" / "missing";
    fs::path dir = rx.root / "send" / "adir";
    fs::create_directory(dir);
    sender_run run = run_sender({receiver_address(rx), good1.string(), missing.string(), dir.string(), good2.string()});
    EXPECT_EQ(run.status, 1);
    // Each file counted on its lines, errors too; after the last, the
    // tally of all. The empty directory goes as an archive of one block
    // for itself and the two that end it, in a record of 20 blocks.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(summary_pattern("[1/4] good1", "5 bytes") + "\n" +
                                                     literal("filesend: [2/4] " + missing.string()) +
                                                     ": No such file or directory\n" +
                                                     summary_pattern("[3/4] adir.tar", "10.0 KiB") + "\n" +
                                                     summary_pattern("[4/4] good2", "6 bytes") + "\n" +
                                                     tally_pattern(4, 3, "10.0 KiB") + "\n")))
        << run.err;
    EXPECT_EQ(rx.file("good1"), "first");
    EXPECT_EQ(rx.file("good2"), "second");
    EXPECT_EQ(rx.file("adir.tar").size(), 10240u);
    EXPECT_EQ(rx.listing(), (names{"adir.tar", "good1", "good2"}));
}

TEST(Send, TwoHundredFiftySixMebibytesByteForByte)
{
    test_receiver rx = start_receiver();
    fs::path f = rx.root / "big.bin";
    {
        std::ofstream out(f, std::ios::binary);
        for (unsigned chunk = 0; chunk < 256; ++chunk)
            out << pattern_bytes(1 << 20, chunk);
    }
    sender_run run = run_sender({receiver_address(rx), f.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.err, summary_pattern("big.bin", "256.0 MiB"))) << run.err;
    std::cout << run.err;  // the rate, for the record
    ASSERT_TRUE(rx.wait_out(received_line("big.bin")));
    ASSERT_EQ(fs::file_size(rx.dir / "big.bin"), 256u << 20);
    std::ifstream a(f, std::ios::binary), b(rx.dir / "big.bin", std::ios::binary);
    std::string x(1 << 20, '\0'), y(1 << 20, '\0');
    for (unsigned chunk = 0; chunk < 256; ++chunk) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        ASSERT_TRUE(x == y) << "first difference in MiB " << chunk;
    }
}

TEST(Send, FilesThatDoNotTellTheirSizeArriveWhole)
{
    if (windows_sender())
        GTEST_SKIP() << "a Windows program has no /proc, /sys or /dev";
    struct {
        std::string path;
        std::string stored;
        std::uint64_t size_shown;  // a size made up, or 0
    } cases[] = {
        {"/proc/version", "version", 0},                 // a regular file that says it holds 0 bytes
        {"/sys/class/net/lo/address", "address", 4096},  // one that says 4096
        {"/dev/null", "null", 0},                        // a device, read to its end as standard input is
    };
    test_receiver rx = start_receiver();
    for (const auto& c : cases) {
        if (!fs::exists(c.path)) {
            std::cout << "skipped " << c.path << ": not on this machine\n";
            continue;
        }
        const std::string content = read_file(c.path);
        sender_run run = run_sender({receiver_address(rx), c.path});
        if (c.size_shown > 0 && generic_posix_programs()) {
            // A sender that cannot tell Linux's kernel file systems takes
            // the size shown, and fails honestly when the file ends early.
            EXPECT_EQ(run.status, 1) << c.path << ": " << run.err;
            const std::string shrank = "filesend: " + c.path + ": shrank while sent: it ended after " +
                                       std::to_string(content.size()) + " bytes";
            EXPECT_TRUE(has_line(run.err, literal(shrank))) << run.err;
            EXPECT_FALSE(fs::exists(rx.dir / c.stored)) << c.path;
            continue;
        }
        EXPECT_EQ(run.status, 0) << c.path << ": " << run.err;
        EXPECT_TRUE(has_line(run.err, summary_pattern(c.stored, std::to_string(content.size()) + " bytes"))) << run.err;
        ASSERT_TRUE(fs::exists(rx.dir / c.stored)) << c.path;
        EXPECT_EQ(rx.file(c.stored), content) << c.path;
    }
}

TEST(Send, FileThatGrowsWhileBeingSentIsWarnedAbout)
{
    // A receiver that reads 64 KiB every 20 ms takes two seconds for
    // 6 MiB; the file grows as soon as the first bytes have arrived.
    const std::size_t size = 6u << 20;
    const std::string content = pattern_bytes(size, 9);
    odd_receiver slow(header_size_on_wire + size, false, 20ms);
    fs::path dir = fs::temp_directory_path() / ("filesend-grow-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path log = dir / "log";
    write_file(log, content);
    std::thread appender([&] {
        if (wait_until([&] { return slow.received > 0; }, 20s))
            std::ofstream(log, std::ios::binary | std::ios::app) << "a line added while the file is sent\n";
    });
    sender_run run = run_sender({"127.0.0.1:" + std::to_string(slow.port), log.string()});
    appender.join();
    slow.finish();
    fs::remove_all(dir);
    // What was sent was stored: the transfer counts as sent.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line(run.err, literal("filesend: " + log.string() +
                                          ": warning: grew while sent; cut to 6291456 bytes")))
        << run.err;
    EXPECT_TRUE(has_line(run.err, summary_pattern("log", "6.0 MiB"))) << run.err;
    EXPECT_EQ(slow.received, header_size_on_wire + size);
    EXPECT_TRUE(slow.bytes == (header_bytes("log", size) + content).substr(0, slow.bytes.size()));
}

// --- Failures --------------------------------------------------------------

TEST(Fail, ReceiverNotRunning)
{
    std::uint16_t port = free_port();
    fs::path dir = fs::temp_directory_path() / ("filesend-none-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    sender_run run = run_sender({"127.0.0.1:" + std::to_string(port), (dir / "a").string(), (dir / "b").string()});
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 1);
    // Every file is tried, each with its own line; on Windows the reason is
    // the system's text, which Wine words its own way.
    std::string refused = literal(": 127.0.0.1:" + std::to_string(port) + ": ") +
                          (windows_sender() ? "[^\n]+\n" : "Connection refused\n");
    EXPECT_TRUE(std::regex_match(run.err, std::regex("filesend: \\[1/2\\] " + literal((dir / "a").string()) + refused +
                                                     "filesend: \\[2/2\\] " + literal((dir / "b").string()) +
                                                     refused + tally_pattern(2, 0, "0 bytes") + "\n")))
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
    EXPECT_TRUE(std::regex_match(run.err, std::regex("filesend: \\[1/3\\] " + literal((dir / "a").string()) +
                                                     timed_out + "filesend: \\[2/3\\] " +
                                                     literal((dir / "b").string()) + timed_out +
                                                     "filesend: \\[3/3\\] " + literal((dir / "c").string()) +
                                                     timed_out + tally_pattern(3, 0, "0 bytes") + "\n")))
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
    if (command_path("nft").empty() || command_path("ip").empty() || access("/usr/bin/unshare", X_OK) != 0)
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
        "{ cd '" + dir.string() + "' && exec '" + receiver_binary() + "' 47999 >/dev/null 2>&1; } & "
        "rx=$!; for i in $(seq 100); do grep -q ':BB7F 00000000:0000 0A' /proc/net/tcp && break; sleep 0.05; done; "
        "'" + sender_short_limits_binary() + "' 127.0.0.1:47999 '" + (dir / "small").string() + "'; "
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
    sender_run run = run_sender({"-n", sender_binary(), "no-such-host.invalid", "/etc/hostname"}, o);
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
        EXPECT_EQ(run.err, "filesend: /dev/zero: cannot spool: " + spool.string() + ": " + c.reason + "\n")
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
        EXPECT_EQ(run.err, "filesend: " + f.string() + ": cannot send as \"" + c.name + "\": " + c.reason + "\n");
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
        {"refused name, 0 bytes", "taken0", 0, "Cannot create file ... taken0 ...: Is a directory\n"},
        {"refused name, 1 byte", "taken1", 1, "Cannot create file ... taken1 ...: Is a directory\n"},
        {"refused name, 100000 bytes", "taken", 100000, "Cannot create file ... taken ...: Is a directory\n"},
        {"over the file size limit", "big", 200000, "Cannot write file ... big ...: File too large"},
        {"just over the file size limit", "edge", 65537, "Cannot write file ... edge ...: File too large"},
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
        EXPECT_NE(run.err.find("filesend: " + f.string() + ": not stored: see the receiver's console\n"),
                  std::string::npos)
            << c.what << ": " << run.err;
        EXPECT_EQ(run.err.find(" sent in "), std::string::npos) << c.what << ": " << run.err;
        EXPECT_TRUE(rx.wait_err(c.receiver_line)) << c.what << ": " << rx.err();
        EXPECT_FALSE(fs::is_regular_file(rx.dir / c.name)) << c.what;
    }
}

TEST(Fail, ReceiverThatMisbehaves)
{
    const std::string http_answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct {
        const char* what;
        std::uint64_t take;
        bool hold;
        std::string answer;
        std::size_t size;
        std::string message;
    } cases[] = {
        {"closes after 64 KiB of 8 MiB", 528 + 65536, false, "", 8u << 20, "not stored: see the receiver's console"},
        {"closes with bytes unread", 528 + 10, false, "", 100, "not stored: see the receiver's console"},
        {"reads all, never closes", 0, true, "", 1000, "all sent, but the receiver did not close in 2.00 s"},
        {"answers and keeps reading", 528, true, "?", 1000, "answered with data: not a filerecv receiver"},
        {"a web server, small file", 528, false, http_answer, 10, "answered with data: not a filerecv receiver"},
        {"a web server, 8 MiB file", 528, false, http_answer, 8u << 20, "answered with data: not a filerecv receiver"},
    };
    for (const auto& c : cases) {
        odd_receiver odd(c.take, c.hold, 0ms, c.answer);
        fs::path dir = fs::temp_directory_path() / ("filesend-odd-" + std::to_string(getpid()));
        fs::create_directories(dir);
        write_file(dir / "x", pattern_bytes(c.size));
        sender_options o;
        o.binary = sender_short_limits_binary();  // gives up after 2 s
        auto start = std::chrono::steady_clock::now();
        sender_run run = run_sender({"127.0.0.1:" + std::to_string(odd.port), (dir / "x").string()}, o);
        auto took = std::chrono::steady_clock::now() - start;
        fs::remove_all(dir);
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        if (c.message.find("answered") != std::string::npos) {
            EXPECT_NE(run.err.find("filesend: 127.0.0.1:" + std::to_string(odd.port) + ": answered"), std::string::npos)
                << run.err;
        }
        EXPECT_LT(took, 10s) << c.what;
    }
}

TEST(Wire, TheHeaderThenTheContentAsTheReceiverReadsThem)
{
    const std::string content = pattern_bytes(1000, 5);
    odd_receiver peer(header_size_on_wire + content.size(), false);
    fs::path dir = fs::temp_directory_path() / ("filesend-wire-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "wire.bin", content);
    sender_run run = run_sender({"127.0.0.1:" + std::to_string(peer.port), (dir / "wire.bin").string()});
    fs::remove_all(dir);
    peer.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(peer.bytes.size(), header_size_on_wire + content.size());
    EXPECT_EQ(peer.bytes.substr(0, 2), "\x3d\x97");                              // magic, little-endian
    EXPECT_EQ(peer.bytes.substr(2, 9), std::string("wire.bin\0", 9));            // the base name, ended
    EXPECT_EQ(peer.bytes.substr(520, 8), std::string("\xe8\x03\0\0\0\0\0\0", 8)); // 1000, little-endian
    EXPECT_TRUE(peer.bytes == header_bytes("wire.bin", content.size()) + content);
}

// --- Progress on a terminal ------------------------------------------------

namespace {

// Wine puts a Windows program's console on a terminal through an emulation
// that redraws it with escape sequences of its own, character by character.
constexpr const char* wine_draws_its_own_terminal = "under Wine the terminal shows Wine's console emulation";

// The lines drawn on the terminal: each is redrawn in place, after a
// carriage return.
std::vector<std::string> drawn_lines(const std::string& err)
{
    std::vector<std::string> drawn;
    for (std::size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
        std::size_t end = err.find('\r', at + 1);
        drawn.push_back(err.substr(at + 1, end == std::string::npos ? end : end - at - 1));
    }
    return drawn;
}

std::size_t count_matching(const std::vector<std::string>& lines, const std::string& pattern)
{
    std::regex r(pattern);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, r); }));
}

}  // namespace

TEST(Progress, WaitingInTheReceiversBacklog)
{
    if (windows_sender())
        GTEST_SKIP() << wine_draws_its_own_terminal;
    test_receiver rx = start_receiver();
    // Made first: in a sanitizer build on a slow machine, making it takes
    // longer than the receiver needs to take the connections ahead.
    fs::path f = rx.root / "big.bin";
    write_file(f, pattern_bytes(64u << 20, 3));
    // Two connections ahead of the sender's keep it in the receiver's
    // backlog for about two seconds: one new connection a second.
    test_connection ahead1(rx.port), ahead2(rx.port);
    sender_options o;
    o.stderr_terminal = true;
    sender_run run = run_sender({receiver_address(rx), f.string()}, o);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> drawn = drawn_lines(run.err);
    ASSERT_GE(drawn.size(), 3u) << run.err;
    EXPECT_GE(count_matching(drawn, "^big\\.bin  connecting to 127\\.0\\.0\\.1:[0-9]+ 0:00 \\(gives up at 0:30\\) *$"),
              1u)
        << run.err;
    const std::string waiting = "^big\\.bin  +[0-9.]+ [KM]iB of 64\\.0 MiB +[0-9]+%  waiting for the receiver *$";
    EXPECT_GE(count_matching(drawn, waiting), 1u) << run.err;
    // What the receiving machine took into its buffers before the receiver
    // read a byte makes no rate and no time left.
    auto first_waiting = std::find_if(drawn.begin(), drawn.end(),
                                      [&](const std::string& l) { return std::regex_search(l, std::regex(waiting)); });
    EXPECT_EQ(count_matching(std::vector<std::string>(drawn.begin(), first_waiting), "/s|left"), 0u) << run.err;
    // The live line is wiped before the summary, which stays, and tells
    // the second or more in the receiver's queue apart from the sending.
    ASSERT_TRUE(std::regex_search(drawn.back(), std::regex("^" + summary_pattern("big.bin", "64.0 MiB") + "\n$")))
        << run.err;
    EXPECT_GE(summary_seconds(drawn.back(), "waiting"), 1.0) << run.err;  // " plus 1.95 s waiting"
    EXPECT_TRUE(rx.file("big.bin").size() == 64u << 20);
}

TEST(Progress, RateAndTimeLeftWhileTheReceiverReads)
{
    if (windows_sender())
        GTEST_SKIP() << wine_draws_its_own_terminal;
    // A receiver that reads 64 KiB every 20 ms, about 3 MiB/s: the transfer
    // of 10 MiB takes three seconds or so, the first of which shows no rate
    // yet, so that even a loaded machine draws several lines with one. A
    // sender that cannot tell what the receiving machine acknowledged
    // counts what it handed to the socket, which runs some MiB ahead, into
    // the buffers: it is given 16 MiB.
    const unsigned mebibytes = generic_posix_programs() ? 16 : 10;
    const std::size_t size = std::size_t{mebibytes} << 20;
    odd_receiver slow(header_size_on_wire + size, false, 20ms);
    fs::path dir = fs::temp_directory_path() / ("filesend-slow-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "slow.bin", pattern_bytes(size));
    sender_options o;
    o.stderr_terminal = true;
    sender_run run = run_sender({"127.0.0.1:" + std::to_string(slow.port), (dir / "slow.bin").string()}, o);
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> drawn = drawn_lines(run.err);
    const std::string total = std::to_string(mebibytes) + "\\.0 MiB";
    const std::string rate_line =
        "^slow\\.bin  +[0-9.]+ [KM]iB of " + total + " +([0-9]+)%  +[0-9.]+ [KM]iB/s  +[0-9]+:[0-9]{2} left *$";
    EXPECT_GE(count_matching(drawn, rate_line), 3u) << run.err;
    // The percentage only grows.
    int last = -1;
    std::smatch m;
    std::regex r(rate_line);
    for (const auto& l : drawn) {
        if (!std::regex_search(l, m, r))
            continue;
        EXPECT_GE(std::stoi(m[1]), last) << l;
        last = std::stoi(m[1]);
    }
    const std::string summary = summary_pattern("slow.bin", std::to_string(mebibytes) + ".0 MiB");
    EXPECT_TRUE(std::regex_search(drawn.back(), std::regex("^" + summary + "\n$"))) << run.err;
    // Every field holds its room: the percent and the rate stay in their
    // columns as the counts grow.
    std::set<std::size_t> percent_columns, rate_columns;
    for (const auto& l : drawn) {
        if (l.find(" of " + std::to_string(mebibytes) + ".0 MiB") == std::string::npos)
            continue;
        percent_columns.insert(l.find('%'));
        if (l.find("/s") != std::string::npos)
            rate_columns.insert(l.find("/s"));
    }
    EXPECT_EQ(percent_columns.size(), 1u) << run.err;
    EXPECT_EQ(rate_columns.size(), 1u) << run.err;
}

TEST(Progress, AStallSaysHowLongAndWhenTheSenderGivesUp)
{
    if (windows_sender())
        GTEST_SKIP() << wine_draws_its_own_terminal;
    if (generic_posix_programs())
        GTEST_SKIP() << "a sender that counts the bytes it wrote sees the buffers fill, not the stall";
    // About 3 MiB/s for 4 MiB, then nothing for 3.5 s, then the rest.
    const std::size_t size = 8u << 20;
    odd_receiver stalling(header_size_on_wire + size, false, 20ms, "", 4u << 20, 3500ms);
    fs::path dir = fs::temp_directory_path() / ("filesend-stall-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "stall.bin", pattern_bytes(size));
    sender_options o;
    o.stderr_terminal = true;
    sender_run run = run_sender({"127.0.0.1:" + std::to_string(stalling.port), (dir / "stall.bin").string()}, o);
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> drawn = drawn_lines(run.err);
    const std::string stalled =
        "^stall\\.bin  +[0-9.]+ [KM]iB of 8\\.0 MiB +[0-9]+%  no progress for 0:0[1-3] \\(gives up at 2:00\\) *$";
    EXPECT_GE(count_matching(drawn, stalled), 3u) << run.err;
    // The summary tells the stall apart from waiting for the receiver.
    ASSERT_TRUE(std::regex_search(drawn.back(), std::regex("^" + summary_pattern("stall.bin", "8.0 MiB") + "\n$")))
        << run.err;
    EXPECT_GE(summary_seconds(drawn.back(), "stalled"), 2.5) << run.err;  // " plus 3.40 s stalled"
}

namespace {

// A piece of what the terminal showed: its place in the text, and whether
// a carriage return ended it, so that the next one is drawn over it.
struct shown_piece {
    std::size_t at;
    std::string text;
    bool redrawn;
};

std::vector<shown_piece> shown_pieces(const std::string& err)
{
    std::vector<shown_piece> pieces;
    std::size_t start = 0;
    for (std::size_t at = err.find_first_of("\r\n"); at != std::string::npos; at = err.find_first_of("\r\n", start)) {
        pieces.push_back({start, err.substr(start, at - start), err[at] == '\r'});
        start = at + 1;
    }
    pieces.push_back({start, err.substr(start), false});
    return pieces;
}

}  // namespace

TEST(Progress, OneRowAtEveryWidthAndAfterAResize)
{
    if (windows_sender())
        GTEST_SKIP() << wine_draws_its_own_terminal;
    const std::string name = "a-rather-long-file-name-that-does-not-fit-beside-the-numbers-0123.bin";
    const std::size_t size = 10u << 20;
    fs::path dir = fs::temp_directory_path() / ("filesend-widths-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / name, pattern_bytes(size));
    struct {
        unsigned short columns, resized;
    } cases[] = {{200, 40}, {40, 80}, {80, 200}};
    // A sender that cannot tell the terminal's width draws for the width
    // it assumes, whatever the terminal's.
    const bool width_known = !generic_posix_programs();
    for (const auto& c : cases) {
        // About 3 MiB/s: three seconds or so, most of it after the resize.
        odd_receiver slow(header_size_on_wire + size, false, 20ms);
        sender_options o;
        o.stderr_terminal = true;
        o.columns = c.columns;
        o.resize_to = c.resized;
        o.resize_when = [](const std::string& shown) { return std::count(shown.begin(), shown.end(), '\r') >= 6; };
        sender_run run = run_sender({"127.0.0.1:" + std::to_string(slow.port), (dir / name).string()}, o);
        slow.finish();
        const std::string what = std::to_string(c.columns) + " then " + std::to_string(c.resized) + " columns";
        EXPECT_EQ(run.status, 0) << what << ": " << run.err;
        ASSERT_NE(run.resized_at, std::string::npos) << what << ": ended before the resize: " << run.err;
        // One row: every line drawn in place is narrower than the terminal
        // (one as wide leaves some terminals, the Windows console among
        // them, on the next row), and only the summary ends a line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << ": " << run.err;
        std::size_t drawn_after = 0;
        bool whole_name_before = false, whole_name_after = false;
        for (const shown_piece& p : shown_pieces(run.err)) {
            if (!p.redrawn)
                continue;
            const bool before = p.at < run.resized_at;
            // The line on its way while the terminal was resized was made
            // for the old width.
            std::size_t width = before ? c.columns : drawn_after++ == 0 ? std::max(c.columns, c.resized) : c.resized;
            if (!width_known)
                width = assumed_columns;
            EXPECT_LT(p.text.size(), width) << what << ": \"" << p.text << "\"";
            (before ? whole_name_before : whole_name_after) |= p.text.find(name) != std::string::npos;
        }
        EXPECT_GE(drawn_after, 3u) << what << ": " << run.err;
        // The whole name fits only beside 200 columns, and shows there.
        EXPECT_EQ(whole_name_before, width_known && c.columns == 200) << what << ": " << run.err;
        EXPECT_EQ(whole_name_after, width_known && c.resized == 200) << what << ": " << run.err;
    }
    fs::remove_all(dir);
}

TEST(Progress, CjkAndEmojiNamesKeepToOneRow)
{
    if (windows_sender())
        GTEST_SKIP() << wine_draws_its_own_terminal;
    // 日本語のファイル名-✅⌛⭐⚡-report.pdf: 38 columns, 25 characters.
    const std::string name =
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe5\x90\x8d-"
        "\xe2\x9c\x85\xe2\x8c\x9b\xe2\xad\x90\xe2\x9a\xa1-report.pdf";
    const std::size_t size = 4u << 20;
    fs::path dir = fs::temp_directory_path() / ("filesend-cjk-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / name, pattern_bytes(size));
    // The columns a terminal gives each character, as the C library's
    // table has them: a check that does not use the sender's own.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    auto columns_of = [](const std::string& text) {
        std::mbstate_t state{};
        std::wstring wide(text.size(), L'\0');
        const char* from = text.c_str();
        std::size_t n = std::mbsrtowcs(wide.data(), &from, wide.size(), &state);
        return n == static_cast<std::size_t>(-1) ? -1 : wcswidth(wide.c_str(), n);
    };
    EXPECT_EQ(columns_of(name), 38);
    for (unsigned short columns : {40, 60, 80}) {
        odd_receiver slow(header_size_on_wire + size, false, 20ms);
        sender_options o;
        o.stderr_terminal = true;
        o.columns = columns;
        sender_run run = run_sender({"127.0.0.1:" + std::to_string(slow.port), (dir / name).string()}, o);
        slow.finish();
        EXPECT_EQ(run.status, 0) << columns << ": " << run.err;
        std::size_t drawn = 0;
        for (const shown_piece& p : shown_pieces(run.err)) {
            if (!p.redrawn || p.text.empty())
                continue;
            ++drawn;
            int width = columns_of(p.text);
            EXPECT_GE(width, 0) << p.text;
            // A sender that cannot tell the terminal's width draws for the
            // width it assumes.
            const std::size_t limit = generic_posix_programs() ? assumed_columns : columns;
            EXPECT_LT(static_cast<std::size_t>(width), limit) << columns << ": \"" << p.text << "\"";
        }
        EXPECT_GE(drawn, 3u) << columns << ": " << run.err;
        // Beside 80 columns the whole name fits and shows.
        if (columns == 80 && !generic_posix_programs()) {
            EXPECT_NE(run.err.find(name + "  "), std::string::npos) << run.err;
        }
    }
    std::setlocale(LC_CTYPE, "C");
    fs::remove_all(dir);
}

TEST(Progress, QuietOnATerminalWritesNothing)
{
    test_receiver rx = start_receiver();
    fs::path f = file_to_send(rx, "q", "quiet");
    sender_options o;
    o.stderr_terminal = true;
    sender_run run = run_sender({"-q", receiver_address(rx), f.string()}, o);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(rx.file("q"), "quiet");
}

// --- Command line ------------------------------------------------------------

TEST(CommandLine, HelpVersionAndUsageErrors)
{
    sender_run help = run_sender({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: filesend [-p PORT] [-n NAME] [-q] HOST[:PORT] FILE...\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    // It tells of the end of the options and of the temporary directory.
    EXPECT_NE(help.out.find("\n  --  "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("TMPDIR"), std::string::npos) << help.out;
    sender_run h = run_sender({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);

    sender_run version = run_sender({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("filesend [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;

    struct {
        args a;
        std::string error;
    } cases[] = {
        {{}, "no receiver given"},
        {{"127.0.0.1"}, "no file given"},
        {{"127.0.0.1", "-"}, "standard input (-) needs a name: -n NAME"},
        {{"-n", "x", "127.0.0.1", "a", "b"}, "-n names one file, but 2 are given"},
        {{"127.0.0.1:0", "a"}, "invalid port: 0"},
        {{"-z", "127.0.0.1", "a"}, "unknown option -z"},
        {{"::1", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"[::1]", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"[::1]:47811", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"fe80::1%lo", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
    };
    for (const auto& c : cases) {
        sender_run run = run_sender(c.a);
        EXPECT_EQ(run.status, 2) << c.error;
        EXPECT_EQ(run.err, "filesend: " + c.error + "\nUsage: filesend [-p PORT] [-n NAME] [-q] HOST[:PORT] FILE...\n"
                           "Try 'filesend --help' for more.\n");
        EXPECT_EQ(run.out, "");
    }
}

// Arguments that the receiver would store under one name, one over the
// other, are refused before anything is sent, each pair named.
TEST(CommandLine, NamesThatWouldOverwriteEachOtherAreRefused)
{
    test_receiver rx = start_receiver();
    fs::path a = rx.root / "send" / "a", b = rx.root / "send" / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    write_file(a / "x.txt", "a");
    write_file(b / "x.txt", "b");
    fs::create_directories(a / "photos");
    write_file(b / "photos.tar", "an archive already");
    struct {
        args files;
        std::string error;
    } cases[] = {
        {{(a / "x.txt").string(), (b / "x.txt").string()},
         (a / "x.txt").string() + " and " + (b / "x.txt").string() + " would both be stored as \"x.txt\""},
        {{(a / "photos").string(), (b / "photos.tar").string()},
         (a / "photos").string() + " and " + (b / "photos.tar").string() + " would both be stored as \"photos.tar\""},
        {{(a / "x.txt").string(), (a / "x.txt").string()},
         (a / "x.txt").string() + " and " + (a / "x.txt").string() + " would both be stored as \"x.txt\""},
    };
    for (const auto& c : cases) {
        args line = {receiver_address(rx)};
        line.insert(line.end(), c.files.begin(), c.files.end());
        sender_run run = run_sender(line);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, "filesend: " + c.error + "\n");
    }
    if (!windows_sender()) {
        // As the receiver cleans them: both are stored as "a b".
        write_file(a / "a:b", "colon");
        write_file(b / "a?b", "question mark");
        sender_run run = run_sender({receiver_address(rx), (a / "a:b").string(), (b / "a?b").string()});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, "filesend: " + (a / "a:b").string() + " and " + (b / "a?b").string() +
                               " would both be stored as \"a b\"\n");
    }
    EXPECT_EQ(rx.out(), listening_line(rx.port));  // nothing was sent
}
