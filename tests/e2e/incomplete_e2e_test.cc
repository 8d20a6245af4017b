// Transfers that end before their content is in, or whose writes fail:
// the old file stays, and the data is kept apart or dropped, as told.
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

// --- Failed transfers keep the good file -----------------------------------

TEST(Incomplete, EarlyCloseKeepsTheOldFileAndTheDataApart)
{
    test_receiver rx = start_receiver();
    write_file(rx.dir / "doc", "the good old file");
    fs::create_directory(rx.dir / ".filerecv-partial");
    write_file(kept_incomplete(rx, "doc"), "an older incomplete doc that is replaced");
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", 100) + "only forty bytes of a hundred, then gone"));
    c.shut_write();
    ASSERT_TRUE(c.wait_closed());
    ASSERT_TRUE(rx.wait_err(incomplete_line("doc", 40, 100, "the sender closed the connection")))
        << rx.err();
    EXPECT_EQ(rx.file("doc"), "the good old file");
    EXPECT_EQ(read_file(kept_incomplete(rx, "doc")), "only forty bytes of a hundred, then gone");
    EXPECT_EQ(rx.listing(), (names{".filerecv-partial", "doc"}));
    EXPECT_EQ(rx.out().find("received"), std::string::npos);
}

TEST(Incomplete, HugeSizeIsUnsignedAndEndsWhenThePeerCloses)
{
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("huge", 0x8000000000000001ull) + "abc"));
    ASSERT_TRUE(rx.wait_out(receiving_line("huge", 9223372036854775809ULL)));
    c.shut_write();
    ASSERT_TRUE(c.wait_closed());
    ASSERT_TRUE(rx.wait_err(
        incomplete_line("huge", 3, 9223372036854775809ULL, "the sender closed the connection")));
    EXPECT_EQ(rx.listing(), names{".filerecv-partial"});
    EXPECT_EQ(read_file(kept_incomplete(rx, "huge")), "abc");
}

// The incomplete line says how the content stopped coming.
TEST(Incomplete, TheLineSaysWhy)
{
    enum class end { close, reset, silence };
    struct {
        end how;
        std::string reason;
    } cases[] = {
        {end::close, "the sender closed the connection"},
        {end::reset, "the sender reset the connection"},
        {end::silence, "the sender sent nothing for 3 s"},
    };
    receiver_options o;
    o.binary = short_limits_binary();
    test_receiver rx = start_receiver(o);
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "why-" + std::to_string(++n);
        test_connection conn(rx.port);
        ASSERT_TRUE(conn.send(header_bytes(name, 10) + "12345"));
        ASSERT_TRUE(rx.wait_out(receiving_line(name, 10)));
        auto start = std::chrono::steady_clock::now();
        if (c.how == end::close)
            conn.shut_write();
        else if (c.how == end::reset)
            conn.reset();
        if (c.how != end::reset) {
            ASSERT_TRUE(conn.wait_closed(10s));
        }
        ASSERT_TRUE(rx.wait_err(incomplete_line(name, 5, 10, c.reason), 10s)) << rx.err();
        if (c.how == end::silence) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
        }
        EXPECT_EQ(read_file(kept_incomplete(rx, name)), "12345");
    }
}

// Incomplete data can neither replace a received file nor be replaced by
// one, whatever the names; and a file that arrives whole takes the place
// of its kept incomplete data.
TEST(Incomplete, NeverMixesWithReceivedFiles)
{
    test_receiver rx = start_receiver();
    // A complete report.partial, then an incomplete report.
    ASSERT_TRUE(send_transfer(rx.port, "report.partial", "the whole partial report"));
    ASSERT_TRUE(rx.wait_out(received_line("report.partial")));
    {
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("report", 10) + "1234"));
        c.shut_write();
        ASSERT_TRUE(
            rx.wait_err(incomplete_line("report", 4, 10, "the sender closed the connection")));
    }
    EXPECT_EQ(rx.file("report.partial"), "the whole partial report");
    // The data is moved into place after its line is shown.
    EXPECT_TRUE(wait_until([&] { return read_file(kept_incomplete(rx, "report")) == "1234"; }, 5s));
    // Then report arrives whole: its incomplete data goes, the rest stays.
    ASSERT_TRUE(send_transfer(rx.port, "report", "0123456789"));
    ASSERT_TRUE(rx.wait_out(received_line("report")));
    EXPECT_EQ(rx.file("report"), "0123456789");
    EXPECT_FALSE(fs::exists(kept_incomplete(rx, "report")));
    EXPECT_EQ(rx.listing(), (names{".filerecv-partial", "report", "report.partial"}));
    EXPECT_EQ(fs::directory_iterator(rx.dir / ".filerecv-partial"), fs::directory_iterator());
    // The other order: an incomplete notes, then a complete notes.partial.
    {
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("notes", 10) + "123"));
        c.shut_write();
        ASSERT_TRUE(
            rx.wait_err(incomplete_line("notes", 3, 10, "the sender closed the connection")));
    }
    ASSERT_TRUE(send_transfer(rx.port, "notes.partial", "whole notes.partial"));
    ASSERT_TRUE(rx.wait_out(received_line("notes.partial")));
    EXPECT_EQ(rx.file("notes.partial"), "whole notes.partial");
    EXPECT_TRUE(wait_until([&] { return read_file(kept_incomplete(rx, "notes")) == "123"; }, 5s));
    EXPECT_FALSE(fs::exists(rx.dir / "notes"));
    // A transfer cannot name the directory of incomplete data, nor a path in it.
    ASSERT_TRUE(send_transfer(rx.port, ".filerecv-partial", "x"));
    ASSERT_TRUE(rx.wait_err("Cannot create file ... .filerecv-partial ...: Is a directory\n"))
        << rx.err();
    // Nor take its place before it is there, which would keep every later
    // incomplete transfer's data out.
    fs::remove_all(rx.dir / ".filerecv-partial");
    for (const std::string name : {".filerecv-partial", ".FILERECV-PARTIAL"}) {
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes(name, 1) + "x"));
        c.shut_write();
        std::string got;
        EXPECT_EQ(c.wait_end(&got), test_connection::end::reset) << name;
        ASSERT_TRUE(rx.wait_err("Cannot create file ... " + name + " ...: ")) << rx.err();
        EXPECT_FALSE(fs::exists(rx.dir / name)) << name;
    }
    ASSERT_TRUE(send_transfer(rx.port, ".filerecv-partial/report", "x"));
    if (windows_receiver()) {
        // Windows refuses every name with the staging prefix (WindowsNames).
        ASSERT_TRUE(rx.wait_err("Cannot create file ... .filerecv-partial report ...: "))
            << rx.err();
        EXPECT_FALSE(fs::exists(rx.dir / ".filerecv-partial report"));
    } else {
        ASSERT_TRUE(rx.wait_out(received_line(".filerecv-partial report")));
        EXPECT_EQ(rx.file(".filerecv-partial report"), "x");
    }
}

// Something else at the place of the directory for incomplete data: the
// data is dropped, with a line that says so.
TEST(Incomplete, DataIsDroppedWhenTheDirectoryCannotBeMade)
{
    test_receiver rx = start_receiver();
    write_file(rx.dir / ".filerecv-partial", "a file in the way");
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", 10) + "123"));
    c.shut_write();
    ASSERT_TRUE(rx.wait_err(incomplete_dropped_line(
        "doc", 3, 10, "the sender closed the connection", reason_text(ENOTDIR))))
        << rx.err();
    EXPECT_EQ(rx.file(".filerecv-partial"), "a file in the way");
    EXPECT_EQ(rx.listing(), names{".filerecv-partial"});
}

TEST(Incomplete, SlowHeaderEndsAtTheHeaderLimit)
{
    receiver_options o;
    o.binary = short_limits_binary();
    test_receiver rx = start_receiver(o);
    test_connection c(rx.port);
    std::string h = header_bytes("slow", 1);
    // A byte every 600 ms never completes the header within 2 s: three are
    // in at the limit, and the fourth is well after it (a byte due right at
    // the limit would make the count a race).
    for (int i = 0; i < 6 && !c.wait_closed(600ms); ++i)
        c.send(h.substr(i, 1));
    ASSERT_TRUE(c.wait_closed(5s));
    ASSERT_TRUE(rx.wait_err("Header packet is incorret size: 3\n")) << rx.err();
}

TEST(WriteFailure, FileSizeLimitKeepsTheOldFile)
{
    if (windows_receiver())
        GTEST_SKIP() << "RLIMIT_FSIZE is POSIX";
    receiver_options o;
    o.file_size_limit = 64 * 1024;
    test_receiver rx = start_receiver(o);
    write_file(rx.dir / "big", "precious");
    ASSERT_TRUE(send_transfer(rx.port, "big", pattern_bytes(1 << 20)));
    ASSERT_TRUE(
        rx.wait_err("Cannot write file ... big ...: File too large (over the file size limit)\n"))
        << rx.err();
    EXPECT_EQ(rx.file("big"), "precious");
    EXPECT_EQ(rx.listing(), names{"big"});
    EXPECT_EQ(rx.out().find("received"), std::string::npos);
    // A transfer that fits is stored as usual afterwards.
    ASSERT_TRUE(send_transfer(rx.port, "big", "small"));
    ASSERT_TRUE(rx.wait_out(received_line("big")));
    EXPECT_EQ(rx.file("big"), "small");
}
