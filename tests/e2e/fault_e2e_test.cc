// The real receiver under faults from outside: a full disk, no descriptors
// left, a kill in the middle of a transfer, stalled senders, a directory
// that becomes read-only or disappears. In each it reports what failed,
// keeps the good file, leaves no staging file (unless killed) and goes on
// serving.
#include "receiver_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using names = std::vector<std::string>;

namespace {

constexpr const char* needs_root = "needs root: mounts a tmpfs in a mount namespace of its own";

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Sends a transfer that the receiver may stop reading half-way, so that the
// sending itself may fail; true when the receiver closed the connection.
bool send_until_closed(std::uint16_t port, const std::string& name, const std::string& content)
{
    test_connection c(port);
    c.send(header_bytes(name, content.size()) + content);
    c.shut_write();
    return c.wait_closed(60s);
}

}  // namespace

// --- A full file system ------------------------------------------------------

TEST(DiskFull, CannotWriteKeepsTheOldFileAndTheNextThatFitsIsStored)
{
    if (!can_mount())
        GTEST_SKIP() << needs_root;
    receiver_options o;
    o.tmpfs = "size=1m";
    test_receiver rx = start_receiver(o);
    write_file(rx.dir / "big", "precious");

    ASSERT_TRUE(send_until_closed(rx.port, "big", pattern_bytes(4u << 20)));
    ASSERT_TRUE(rx.wait_err("Cannot write file ... big ...: No space left on device\n"))
        << rx.err();
    EXPECT_EQ(rx.file("big"), "precious");
    EXPECT_EQ(rx.listing(), names{"big"});  // the staging file is gone
    EXPECT_FALSE(has(rx.out(), "received"));

    // The failed transfer gave its space back: one that fits is stored.
    std::string fits = pattern_bytes(512 * 1024, 2);
    ASSERT_TRUE(send_transfer(rx.port, "big", fits));
    ASSERT_TRUE(rx.wait_out(received_line("big"))) << rx.err();
    EXPECT_TRUE(rx.file("big") == fits);
    EXPECT_EQ(rx.listing(), names{"big"});
}

TEST(DiskFull, NoInodeLeftIsReportedAsCannotCreate)
{
    if (!can_mount())
        GTEST_SKIP() << needs_root;
    receiver_options o;
    o.tmpfs = "size=1m,nr_inodes=3";  // the directory and two files
    test_receiver rx = start_receiver(o);
    write_file(rx.dir / "one", "1");
    write_file(rx.dir / "two", "2");

    ASSERT_TRUE(send_transfer(rx.port, "one", "new"));
    ASSERT_TRUE(rx.wait_err("Cannot create file ... one ...: No space left on device\n"))
        << rx.err();
    EXPECT_EQ(rx.file("one"), "1");

    fs::remove(rx.dir / "two");
    ASSERT_TRUE(send_transfer(rx.port, "one", "new"));
    ASSERT_TRUE(rx.wait_out(received_line("one"))) << rx.err();
    EXPECT_EQ(rx.file("one"), "new");
    EXPECT_EQ(rx.listing(), names{"one"});
}

// --- No descriptors left ---------------------------------------------------

// More senders than the descriptor limit allows, all at once and all held
// open: each is either stored whole and reported received, or refused with
// its line; none is reported received that is not there. Once they are
// done, the receiver serves as before.
TEST(Descriptors, ExhaustionIsReportedAndServingResumes)
{
    receiver_options o;
    // 0-2 and the listener leave five: two held transfers (a connection and
    // a file each) and one more connection, whose file cannot be had.
    o.open_files_limit = 9;
    test_receiver rx = start_receiver(o);
    constexpr int senders = 8;
    std::vector<std::unique_ptr<test_connection>> conns;
    for (int i = 0; i < senders; ++i) {
        conns.push_back(std::make_unique<test_connection>(rx.port));
        ASSERT_TRUE(conns.back()->send(header_bytes("held" + std::to_string(i), 10) + "12345"));
    }
    const std::string no_descriptors = reason_text(EMFILE);
    ASSERT_TRUE(rx.wait_err(no_descriptors, 20s)) << rx.err();
    for (auto& c : conns) {
        c->send("67890");  // fails for a refused sender, whose connection is closed
        c->shut_write();
    }
    for (auto& c : conns)
        ASSERT_TRUE(c->wait_closed(30s));

    ASSERT_TRUE(wait_until(
        [&] {
            std::string out = rx.out(), err = rx.err();
            for (int i = 0; i < senders; ++i) {
                std::string n = "held" + std::to_string(i);
                if (!has(out, received_line(n)) &&
                    !has(err, "Cannot create file ... " + n + " ...: "))
                    return false;
            }
            return true;
        },
        20s))
        << rx.out() << rx.err();
    std::string out = rx.out(), err = rx.err();
    int stored = 0;
    for (int i = 0; i < senders; ++i) {
        std::string n = "held" + std::to_string(i);
        if (has(out, received_line(n))) {
            ++stored;
            EXPECT_EQ(rx.file(n), "1234567890") << n;
            EXPECT_FALSE(has(err, "Cannot create file ... " + n + " ...")) << n;
        } else {
            EXPECT_FALSE(fs::exists(rx.dir / n)) << n;
            EXPECT_TRUE(has(err, "Cannot create file ... " + n + " ...: " + no_descriptors + "\n"))
                << err;
        }
    }
    EXPECT_GT(stored, 0);
    EXPECT_FALSE(rx.wait_exit(0ms));
    for (const auto& line : lines_of(err)) {
        EXPECT_TRUE(
            line == "Cannot accept connection: " + no_descriptors ||
            (line.rfind("Cannot create file ... held", 0) == 0 && has(line, ": " + no_descriptors)))
            << line;
    }

    ASSERT_TRUE(send_transfer(rx.port, "after", "fine again"));
    ASSERT_TRUE(rx.wait_out(received_line("after"))) << rx.err();
    EXPECT_EQ(rx.file("after"), "fine again");
}

// --- Killed in the middle of a transfer -------------------------------------

TEST(Killed, SigkillMidTransferKeepsTheExistingFileAndARestartRemovesTheLeftover)
{
    test_receiver rx = start_receiver();
    write_file(rx.dir / "doc", "the good old file");
    std::string content = pattern_bytes(1 << 20);
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", content.size()) + content.substr(0, 300000)));
    // Wait until the staging file holds what was sent, then kill.
    fs::path staging;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& n : rx.listing()) {
                std::error_code gone;
                if (n != "doc" && fs::file_size(rx.dir / n, gone) == 300000)
                    staging = rx.dir / n;
            }
            return !staging.empty();
        },
        10s));
    rx.kill_now();
    EXPECT_TRUE(c.wait_closed(5s));
    EXPECT_EQ(rx.file("doc"), "the good old file");
    // Nothing was there to remove the staging file.
    EXPECT_EQ(rx.listing(), (names{staging.filename().string(), "doc"}));

    // Beside it, what the restart must leave alone: a staging file that a
    // receiver which runs holds (this test stands in for it, holding the
    // lock every receiver takes), and a directory of a staging name.
    const std::string running = ".filerecv:a1b2c3d4e5f60718";
    write_file(rx.dir / running, "another receiver's work in progress");
    held_file held(rx.dir / running);
    const std::string pattern_directory = ".filerecv:9999999999999999";
    fs::create_directory(rx.dir / pattern_directory);

    ASSERT_TRUE(rx.restart()) << rx.err();
    ASSERT_TRUE(rx.wait_err("Removed leftover file ... " + staging.filename().string() +
                            " ... 300000 bytes.\n"))
        << rx.err();
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(rx.file(running), "another receiver's work in progress");
    EXPECT_TRUE(fs::is_directory(rx.dir / pattern_directory));
    ASSERT_TRUE(send_transfer(rx.port, "doc", content));
    ASSERT_TRUE(rx.wait_out(received_line("doc"))) << rx.err();
    EXPECT_TRUE(rx.file("doc") == content);
    names expected{pattern_directory, running, "doc"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rx.listing(), expected);
}

// --- Staging files that are not the receiver's own --------------------------

// A staging file put in the place of the one a transfer writes (by a
// process with its hands in the directory, or a receiver that does not
// keep to the rules) is never renamed onto the name, nor removed: the
// commit moves only the file the worker holds, and the transfer fails.
TEST(Staging, AStagingFileSwappedMidTransferIsNeitherRenamedNorRemoved)
{
    test_receiver rx = start_receiver();
    write_file(rx.dir / "doc", "the good old file");
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", 10) + "12345"));
    fs::path staging;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& n : rx.listing()) {
                std::error_code gone;
                if (n.rfind(".filerecv", 0) == 0 && fs::file_size(rx.dir / n, gone) == 5)
                    staging = rx.dir / n;
            }
            return !staging.empty();
        },
        10s));
    fs::remove(staging);
    write_file(staging, "not this transfer's");
    ASSERT_TRUE(c.send("67890"));
    c.shut_write();
    std::string got;
    EXPECT_EQ(c.wait_end(&got), test_connection::end::reset);
    // Nor is it kept: the worker's own file is no longer in the directory.
    ASSERT_TRUE(rx.wait_err(
        "Cannot write file ... doc ...: " + reason_text(ENOENT) +
        "; dropped: cannot keep it in .filerecv-partial: " + reason_text(ENOENT) + ".\n"))
        << rx.err();
    EXPECT_EQ(rx.out().find(received_line("doc")), std::string::npos) << rx.out();
    EXPECT_EQ(rx.file("doc"), "the good old file");
    EXPECT_EQ(read_file(staging), "not this transfer's");
}

// Where files cannot be locked, no receiver can tell its staging files from
// those of a receiver that is gone: the start says so and removes none,
// and transfers are stored as ever.
TEST(Staging, AFileSystemWithoutLocksIsToldAndNothingIsRemoved)
{
    if (windows_receiver() || !valgrind_binary().empty())
        GTEST_SKIP() << "the failing locks are loaded into the POSIX receiver";
    if (is_static_program(receiver_binary()))
        GTEST_SKIP() << "the receiver is a static program: nothing can be preloaded into it";
    receiver_options o;
    o.environment = {"LD_PRELOAD=" FILERECV_NO_LOCKS_LIBRARY,
                     asan_options_with("verify_asan_link_order=0")};
    test_receiver rx = start_receiver(o);
    rx.stop();
    write_file(rx.dir / ".filerecv:0123456789abcdef", "perhaps another receiver's");
    ASSERT_TRUE(rx.restart()) << rx.err();
    const std::string line = "Cannot lock files in this directory: " + reason_text(ENOLCK) +
                             "; staging files left here are kept.\n";
    ASSERT_TRUE(rx.wait_err(line)) << rx.err();
    ASSERT_TRUE(send_transfer(rx.port, "doc", "stored all the same"));
    ASSERT_TRUE(rx.wait_out(received_line("doc"))) << rx.err();
    EXPECT_EQ(rx.file("doc"), "stored all the same");
    EXPECT_EQ(rx.file(".filerecv:0123456789abcdef"), "perhaps another receiver's");
    EXPECT_EQ(rx.err(), line + line);
}

// A refused transfer's line comes only once its staging file is gone, so
// that whoever reads it finds the directory as it says, even where a
// removal takes its time: each line is awaited, and the directory looked
// at at once.
TEST(Staging, ARefusalIsToldOnlyOnceItsStagingFileIsGone)
{
    if (windows_receiver() || !valgrind_binary().empty())
        GTEST_SKIP() << "the slow removal is loaded into the POSIX receiver";
    if (is_static_program(receiver_binary()))
        GTEST_SKIP() << "the receiver is a static program: nothing can be preloaded into it";
    struct refusal_case {
        const char* what;
        std::optional<unsigned long> file_size_limit;
        std::string in_the_way;  // a file at .filerecv-partial
        std::string name;
        std::uint64_t size;
        std::string content;  // sent, then the sender closes
        std::string line;
        names listing;
    };
    const std::vector<refusal_case> cases = {
        {"incomplete data dropped",
         std::nullopt,
         "a file in the way",
         "doc",
         10,
         "123",
         incomplete_dropped_line("doc", 3, 10, "the sender closed the connection",
                                 reason_text(ENOTDIR)),
         {".filerecv-partial"}},
        {"a write over the file size limit",
         64 * 1024,
         "",
         "big",
         1 << 20,
         pattern_bytes(1 << 20),
         "Cannot write file ... big ...: File too large (over the file size limit)\n",
         {}},
    };
    for (const refusal_case& c : cases) {
        receiver_options o;
        o.environment = {"LD_PRELOAD=" FILERECV_SLOW_REMOVAL_LIBRARY,
                         asan_options_with("verify_asan_link_order=0")};
        o.file_size_limit = c.file_size_limit;
        test_receiver rx = start_receiver(o);
        if (!c.in_the_way.empty())
            write_file(rx.dir / ".filerecv-partial", c.in_the_way);
        test_connection conn(rx.port);
        conn.send(header_bytes(c.name, c.size) + c.content);
        conn.shut_write();
        ASSERT_TRUE(rx.wait_err(c.line)) << c.what << ": " << rx.err();
        EXPECT_EQ(rx.listing(), c.listing) << c.what;
        EXPECT_TRUE(conn.wait_closed(10s)) << c.what;
    }
}

// --- Stalled senders ---------------------------------------------------------

// Silent peers and a sender that stops half-way are each ended at their
// limit, and none of them holds up a transfer that runs meanwhile.
TEST(Stalled, StalledSendersAreEndedAndDoNotHoldOthers)
{
    receiver_options o;
    o.binary = short_limits_binary();  // 2 s for the header, 3 s idle
    test_receiver rx = start_receiver(o);
    test_connection silent1(rx.port), silent2(rx.port), halfway(rx.port);
    ASSERT_TRUE(halfway.send(header_bytes("halfway", 10) + "12345"));
    ASSERT_TRUE(send_transfer(rx.port, "meanwhile", "stored while the others stall"));
    ASSERT_TRUE(rx.wait_out(received_line("meanwhile")));
    EXPECT_EQ(rx.file("meanwhile"), "stored while the others stall");
    EXPECT_TRUE(silent1.wait_closed(10s));
    EXPECT_TRUE(silent2.wait_closed(10s));
    EXPECT_TRUE(halfway.wait_closed(10s));
    ASSERT_TRUE(rx.wait_err(incomplete_line("halfway", 5, 10, "the sender sent nothing for 3 s")))
        << rx.err();
    std::string err = rx.err();
    std::string silent_line = "Header packet is incorret size: 0\n";
    std::size_t first = err.find(silent_line);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(silent_line, first + 1), std::string::npos) << err;
    EXPECT_EQ(read_file(kept_incomplete(rx, "halfway")), "12345");
}

// --- The directory changes under the receiver --------------------------------

// As root, permission bits do not stop anyone, so the directory is a tmpfs
// remounted read-only; otherwise its write bits are taken away.
TEST(Directory, MadeReadOnlyWhileRunning)
{
    receiver_options o;
    const bool mounted = can_mount();
    if (mounted)
        o.tmpfs = "size=16m";
    else if (geteuid() == 0)
        GTEST_SKIP() << needs_root << ", and root passes permission bits";
    test_receiver rx = start_receiver(o);
    auto set_read_only = [&](bool read_only) {
        if (mounted)
            return mount(nullptr, rx.dir.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0),
                         nullptr) == 0;
        return chmod(rx.dir.c_str(), read_only ? 0555 : 0755) == 0;
    };
    const std::string reason = mounted ? "Read-only file system" : "Permission denied";

    ASSERT_TRUE(send_transfer(rx.port, "kept", "before"));
    ASSERT_TRUE(rx.wait_out(received_line("kept")));
    ASSERT_TRUE(set_read_only(true)) << std::strerror(errno);
    ASSERT_TRUE(send_transfer(rx.port, "kept", "refused"));
    ASSERT_TRUE(rx.wait_err("Cannot create file ... kept ...: " + reason + "\n")) << rx.err();
    ASSERT_TRUE(send_transfer(rx.port, "new", "refused too"));
    ASSERT_TRUE(rx.wait_err("Cannot create file ... new ...: " + reason + "\n")) << rx.err();
    EXPECT_EQ(rx.file("kept"), "before");
    EXPECT_EQ(rx.listing(), names{"kept"});

    ASSERT_TRUE(set_read_only(false)) << std::strerror(errno);
    ASSERT_TRUE(send_transfer(rx.port, "new", "stored"));
    ASSERT_TRUE(rx.wait_out(received_line("new"))) << rx.err();
    EXPECT_EQ(rx.listing(), (names{"kept", "new"}));
    EXPECT_EQ(rx.out().find(received_line("kept"), rx.out().find("received") + 1),
              std::string::npos);
}

TEST(Directory, RemovedWhileRunning)
{
    test_receiver rx = start_receiver();
    fs::remove_all(rx.dir);
    ASSERT_TRUE(send_transfer(rx.port, "gone", "nowhere to go"));
    ASSERT_TRUE(rx.wait_err("Cannot create file ... gone ...: No such file or directory\n"))
        << rx.err();
    EXPECT_FALSE(rx.wait_exit(0ms));
    EXPECT_FALSE(has(rx.out(), "received"));
    fs::create_directory(rx.dir);  // for the harness to clean up
}
