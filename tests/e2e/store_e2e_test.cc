// What filerecv stores and the lines it writes for it: the real binary,
// started in a temporary directory, fed over real sockets on 127.0.0.1.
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

// --- Storing files -------------------------------------------------------

TEST(Store, FiveBytesWithTheExactLines)
{
    test_receiver rx = start_receiver();
    ASSERT_TRUE(send_transfer(rx.port, "a.txt", "hello"));
    ASSERT_TRUE(rx.wait_out("received.\n"));
    EXPECT_EQ(rx.out(),
              listening_line(rx.port) + receiving_line("a.txt", 5) + received_line("a.txt"));
    EXPECT_EQ(rx.err(), "");
    EXPECT_EQ(rx.listing(), names{"a.txt"});
    EXPECT_EQ(rx.file("a.txt"), "hello");
}

TEST(Store, EmptyFileIsReceivedWithoutWaitingForClose)
{
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("empty", 0)));
    // The sender keeps its side open: the receiver must not wait for it.
    ASSERT_TRUE(c.wait_closed(5s));
    ASSERT_TRUE(rx.wait_out(received_line("empty")));
    EXPECT_NE(rx.out().find(receiving_line("empty", 0)), std::string::npos);
    EXPECT_EQ(rx.listing(), names{"empty"});
    EXPECT_EQ(fs::file_size(rx.dir / "empty"), 0u);
}

TEST(Store, NamesAreCleanedIntoThisDirectory)
{
    struct {
        std::string sent, stored, shown;
        bool posix_only;
    } cases[] = {
        {"dir/sub\\file:1.txt", "dir sub file 1.txt", "dir sub file 1.txt", false},
        {"../../escape", ".. .. escape", ".. .. escape", false},
        {"/etc/passwd", " etc passwd", " etc passwd", false},
        {"a\"*<>?|\r\nb", "a" + std::string(8, ' ') + "b", "a" + std::string(8, ' ') + "b", false},
        // Kept as they are (bytes that are not UTF-8 are shown escaped).
        // Windows refuses the tab, and takes the high bytes in its code
        // page, so Wine stores other bytes.
        {"caf\xc3\xa9\t'$\x80\xff", "caf\xc3\xa9\t'$\x80\xff", "caf\xc3\xa9\t'$\\x80\\xff", true},
    };
    test_receiver rx = start_receiver();
    names expected;
    for (const auto& c : cases) {
        if (c.posix_only && windows_receiver())
            continue;
        ASSERT_TRUE(send_transfer(rx.port, c.sent, "x" + c.stored));
        ASSERT_TRUE(rx.wait_out(received_line(c.shown))) << rx.out();
        EXPECT_EQ(rx.file(c.stored), "x" + c.stored);
        expected.push_back(c.stored);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rx.listing(), expected);
    EXPECT_FALSE(fs::exists(rx.root / "escape"));
}

TEST(Store, ReplacesAnExistingFile)
{
    test_receiver rx = start_receiver();
    write_file(rx.dir / "f", "an older and longer content");
    ASSERT_TRUE(send_transfer(rx.port, "f", "new"));
    ASSERT_TRUE(rx.wait_out(received_line("f")));
    EXPECT_EQ(rx.file("f"), "new");
}

// Bytes beyond the announced size are not stored, but taken, so that the
// sender of a stored file sees the orderly close that says so, also when
// it never ends its side and when the extra bytes are many.
TEST(Store, BytesBeyondTheAnnouncedSizeAreNotStoredAndTheCloseIsInOrder)
{
    test_receiver rx = start_receiver();
    struct {
        std::string name, extra;
        bool shut;
    } cases[] = {
        {"exact", "EXTRA BYTES", true},
        {"kept-open", "EXTRA BYTES", false},
        {"much-more", pattern_bytes(200000, 3), true},
    };
    for (const auto& c : cases) {
        test_connection conn(rx.port);
        ASSERT_TRUE(conn.send(header_bytes(c.name, 5) + "12345" + c.extra));
        if (c.shut)
            conn.shut_write();
        std::string got;
        EXPECT_EQ(conn.wait_end(&got), test_connection::end::in_order) << c.name;
        ASSERT_TRUE(rx.wait_out(received_line(c.name))) << c.name;
        EXPECT_EQ(rx.file(c.name), "12345") << c.name;
    }
}

TEST(Store, HeaderSplitAcrossReadsIsAccepted)
{
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    std::string h = header_bytes("split", 3);
    ASSERT_TRUE(c.send(h.substr(0, 1)));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.send(h.substr(1, 300)));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.send(h.substr(301) + "abc"));
    ASSERT_TRUE(c.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("split")));
    EXPECT_EQ(rx.file("split"), "abc");
    EXPECT_EQ(rx.err(), "");
}

TEST(Store, LongNameIsCutAt517BytesAndRefusedWhenTooLong)
{
    test_receiver rx = start_receiver();
    std::string full(518, 'n');  // fills file_name, no NUL
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes(full, 1) + "x"));
    ASSERT_TRUE(c.wait_closed());
    std::string cut(517, 'n');
    ASSERT_TRUE(
        rx.wait_err("Cannot create file ... " + cut + " ...: " + reason_text(ENAMETOOLONG) + "\n"));
    EXPECT_NE(rx.out().find(receiving_line(cut, 1)), std::string::npos);
    EXPECT_EQ(rx.listing(), names{});
}

TEST(Store, TwoSendersAtOnce)
{
    test_receiver rx = start_receiver();
    std::string one = pattern_bytes(1 << 20, 1), two = pattern_bytes(1 << 20, 2);
    test_connection a(rx.port), b(rx.port);
    // Both connected before either sends: the second waits in the backlog
    // for about a second, then both are served at the same time.
    ASSERT_TRUE(a.send(header_bytes("one", one.size()) + one.substr(0, 1000)));
    ASSERT_TRUE(b.send(header_bytes("two", two.size()) + two.substr(0, 1000)));
    ASSERT_TRUE(rx.wait_out("Receiving ... two"));
    ASSERT_TRUE(a.send(one.substr(1000)));
    ASSERT_TRUE(b.send(two.substr(1000)));
    ASSERT_TRUE(a.wait_closed());
    ASSERT_TRUE(b.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("one")));
    ASSERT_TRUE(rx.wait_out(received_line("two")));
    EXPECT_TRUE(rx.file("one") == one);
    EXPECT_TRUE(rx.file("two") == two);
}

TEST(Store, SixtyFourMebibytesByteForByte)
{
    test_receiver rx = start_receiver();
    std::string content = pattern_bytes(64u << 20, 64);
    ASSERT_TRUE(send_transfer(rx.port, "big.bin", content));
    ASSERT_TRUE(rx.wait_out(received_line("big.bin")));
    EXPECT_TRUE(rx.file("big.bin") == content);  // not EXPECT_EQ: no 64 MiB diff on failure
    EXPECT_EQ(rx.listing(), names{"big.bin"});
}

TEST(Store, PermissionBitsAre0666LessTheUmask)
{
    if (windows_receiver())
        GTEST_SKIP() << "Windows has no umask and no permission bits";
    for (unsigned mask : {022u, 027u, 077u}) {
        receiver_options o;
        o.umask_bits = mask;
        test_receiver rx = start_receiver(o);
        ASSERT_TRUE(send_transfer(rx.port, "p", "x"));
        ASSERT_TRUE(rx.wait_out(received_line("p")));
        struct stat st;
        ASSERT_EQ(stat((rx.dir / "p").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
}
