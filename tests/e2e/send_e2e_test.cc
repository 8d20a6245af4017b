// filesend sending files to the real filerecv, each in a temporary
// directory, over real sockets on 127.0.0.1: what arrives, and the lines.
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

// --- Sending files ---------------------------------------------------------

TEST(Send, OneFileWithItsSummaryLine)
{
    test_receiver rx = start_receiver();
    fs::path f = file_to_send(rx, "a.txt", "hello world\n");
    sender_run run = run_sender({receiver_address(rx), f.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // Standard error is not a terminal: the summary line alone, no progress.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(summary_pattern("a.txt", "12 bytes") + "\n")))
        << run.err;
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
    sender_run run = run_sender(
        {receiver_address(rx), good1.string(), missing.string(), dir.string(), good2.string()});
    EXPECT_EQ(run.status, 1);
    // Each file counted on its lines, errors too; after the last, the
    // tally of all. The empty directory goes as an archive of one block
    // for itself and the two that end it, in a record of 20 blocks.
    EXPECT_TRUE(
        std::regex_match(run.err, std::regex(summary_pattern("[1/4] good1", "5 bytes") + "\n" +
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
        {"/proc/version", "version", 0},  // a regular file that says it holds 0 bytes
        {"/sys/class/net/lo/address", "address", 4096},  // one that says 4096
        {"/dev/null", "null", 0},  // a device, read to its end as standard input is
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
            const std::string shrank = "filesend: " + c.path +
                                       ": shrank while sent: it ended after " +
                                       std::to_string(content.size()) + " bytes";
            EXPECT_TRUE(has_line(run.err, literal(shrank))) << run.err;
            EXPECT_FALSE(fs::exists(rx.dir / c.stored)) << c.path;
            continue;
        }
        EXPECT_EQ(run.status, 0) << c.path << ": " << run.err;
        EXPECT_TRUE(
            has_line(run.err, summary_pattern(c.stored, std::to_string(content.size()) + " bytes")))
            << run.err;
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
            std::ofstream(log, std::ios::binary | std::ios::app)
                << "a line added while the file is sent\n";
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
