// The real filerecv binary, started in a temporary directory, fed over
// real sockets on 127.0.0.1.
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
    EXPECT_EQ(rx.out(), listening_line(rx.port) + receiving_line("a.txt", 5) + received_line("a.txt"));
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
    ASSERT_TRUE(rx.wait_err("Cannot create file ... " + cut + " ...: " + reason_text(ENAMETOOLONG) + "\n"));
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

// --- Refused headers -------------------------------------------------------

TEST(Refuse, BadHeadersWithTheirLines)
{
    struct {
        const char* what;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"nothing sent", "", "Header packet is incorret size: 0\n"},
        {"100 bytes then close", std::string(100, 'x'), "Header packet is incorret size: 64\n"},
        {"527 bytes then close", header_bytes("a", 1).substr(0, 527), "Header packet is incorret size: 20f\n"},
        {"magic 0x1234", header_bytes("a", 1, 0x1234) + "x", "Invalid magic: 1234\n"},
        {"magic in network order", header_bytes("a", 1, 0x3D97) + "x", "Invalid magic: 3d97\n"},
        {"magic 0x0001", header_bytes("a", 1, 0x0001) + "x", "Invalid magic: 1\n"},
    };
    test_receiver rx = start_receiver();
    std::string expected;
    for (const auto& c : cases) {
        test_connection conn(rx.port);
        ASSERT_TRUE(conn.send(c.bytes));
        conn.shut_write();
        ASSERT_TRUE(conn.wait_closed()) << c.what;
        expected += c.line;
        ASSERT_TRUE(rx.wait_err(expected)) << c.what << ": " << rx.err();
    }
    EXPECT_EQ(rx.err(), expected);
    EXPECT_EQ(rx.out(), listening_line(rx.port));
    EXPECT_EQ(rx.listing(), names{});
}

TEST(Refuse, NamesThatCannotBeStored)
{
    struct {
        std::string sent;
        std::string line;
    } cases[] = {
        {"", "Cannot create file ...  ...: No such file or directory\n"},
        {".", "Cannot create file ... . ...: Is a directory\n"},
        {"..", "Cannot create file ... .. ...: Is a directory\n"},
        {"sub", "Cannot create file ... sub ...: Is a directory\n"},
        {std::string(300, 'L'),
         "Cannot create file ... " + std::string(300, 'L') + " ...: " + reason_text(ENAMETOOLONG) + "\n"},
    };
    test_receiver rx = start_receiver();
    fs::create_directory(rx.dir / "sub");
    std::string expected_err, expected_out = listening_line(rx.port);
    for (const auto& c : cases) {
        // The content is never read: the receiver closes after the header.
        test_connection conn(rx.port);
        ASSERT_TRUE(conn.send(header_bytes(c.sent, 3)));
        ASSERT_TRUE(conn.wait_closed()) << c.sent;
        expected_out += receiving_line(c.sent, 3);
        expected_err += c.line;
        ASSERT_TRUE(rx.wait_err(expected_err)) << rx.err();
    }
    EXPECT_EQ(rx.out(), expected_out);
    EXPECT_EQ(rx.listing(), names{"sub"});
    EXPECT_TRUE(fs::is_empty(rx.dir / "sub"));
}

TEST(Refuse, SilentPeerIsDroppedAfterTenSeconds)
{
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.wait_closed(15s));
    auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, 9s);
    EXPECT_LE(held, 12s);
    ASSERT_TRUE(rx.wait_err("Header packet is incorret size: 0\n"));
}

// --- Names that Windows keeps for itself -----------------------------------

namespace {

struct name_case {
    std::string sent;
    std::string shown;
};

// Windows takes no path of 260 characters or more. Wine puts the
// receiver's directory on drive Z: (Z:\tmp\...\store), and a backslash
// comes before the name.
std::size_t longest_windows_name(const test_receiver& rx) { return 259 - (2 + rx.dir.string().size() + 1); }

// Sends each name with three content bytes, one connection at a time; the
// next goes once the Receiving line of the last is shown.
void send_names(const test_receiver& rx, const std::vector<name_case>& cases)
{
    for (const auto& c : cases) {
        test_connection conn(rx.port);
        ASSERT_TRUE(conn.send(header_bytes(c.sent, 3) + "abc"));
        conn.shut_write();
        ASSERT_TRUE(conn.wait_closed()) << c.shown;
        ASSERT_TRUE(rx.wait_out(receiving_line(c.shown, 3))) << c.shown;
    }
}

}  // namespace

// On Windows these would name a device, or be stored under another name
// than the one sent, or take a staging file's name: they are refused
// before any content is read. Elsewhere they are ordinary names.
TEST(WindowsNames, RefusedOnWindowsOnly)
{
    test_receiver rx = start_receiver();
    const std::string too_long(longest_windows_name(rx) + 1, 'm');
    const std::vector<name_case> cases = {
        {"CON", "CON"}, {"nul.txt", "nul.txt"}, {"Com1.tar.gz", "Com1.tar.gz"}, {"lpt9", "lpt9"},
        {"aux .log", "aux .log"}, {"conout$", "conout$"}, {"trailing.", "trailing."},
        {"trailing ", "trailing "}, {"tab\there", "tab\there"}, {"esc\x1b", "esc\\x1b"},
        {".filerecv-1-2", ".filerecv-1-2"}, {".FILERECV-x", ".FILERECV-x"}, {too_long, too_long},
    };
    send_names(rx, cases);
    names stored;
    for (const auto& c : cases) {
        std::string refusal = "Cannot create file ... " + c.shown + " ...: ";
        if (windows_receiver()) {
            // The reason is the system's text, which Wine words its own way.
            ASSERT_TRUE(rx.wait_err(refusal)) << rx.err();
            std::string e = rx.err();
            std::size_t at = e.find(refusal) + refusal.size();
            EXPECT_NE(e.substr(at, 1), "\n") << c.shown << ": no reason";
        } else {
            ASSERT_TRUE(rx.wait_out(received_line(c.shown))) << rx.err();
            EXPECT_EQ(rx.file(c.sent), "abc");
            stored.push_back(c.sent);
        }
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(rx.listing(), stored);
    const std::string e = rx.err();
    if (windows_receiver())
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), static_cast<long>(cases.size())) << e;
    else
        EXPECT_EQ(e, "");
}

// Names that only look like the ones above are stored on every platform.
TEST(WindowsNames, LookalikesAreOrdinaryNames)
{
    test_receiver rx = start_receiver();
    const std::string longest(longest_windows_name(rx), 'm');
    const std::vector<name_case> cases = {
        {"CONSOLE", "CONSOLE"}, {"com10", "com10"}, {"a.con", "a.con"}, {" nul", " nul"},
        {".filerecv", ".filerecv"}, {"dots.in.the.middle", "dots.in.the.middle"}, {longest, longest},
    };
    send_names(rx, cases);
    names stored;
    for (const auto& c : cases) {
        ASSERT_TRUE(rx.wait_out(received_line(c.shown))) << rx.err();
        EXPECT_EQ(rx.file(c.sent), "abc");
        stored.push_back(c.sent);
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(rx.listing(), stored);
    EXPECT_EQ(rx.err(), "");
}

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
    ASSERT_TRUE(rx.wait_err(incomplete_line("doc", 40, 100, "the sender closed the connection"))) << rx.err();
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
    ASSERT_TRUE(rx.wait_err(incomplete_line("huge", 3, 9223372036854775809ULL, "the sender closed the connection")));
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
        ASSERT_TRUE(rx.wait_err(incomplete_line("report", 4, 10, "the sender closed the connection")));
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
        ASSERT_TRUE(rx.wait_err(incomplete_line("notes", 3, 10, "the sender closed the connection")));
    }
    ASSERT_TRUE(send_transfer(rx.port, "notes.partial", "whole notes.partial"));
    ASSERT_TRUE(rx.wait_out(received_line("notes.partial")));
    EXPECT_EQ(rx.file("notes.partial"), "whole notes.partial");
    EXPECT_TRUE(wait_until([&] { return read_file(kept_incomplete(rx, "notes")) == "123"; }, 5s));
    EXPECT_FALSE(fs::exists(rx.dir / "notes"));
    // A transfer cannot name the directory of incomplete data, nor a path in it.
    ASSERT_TRUE(send_transfer(rx.port, ".filerecv-partial", "x"));
    ASSERT_TRUE(rx.wait_err("Cannot create file ... .filerecv-partial ...: Is a directory\n")) << rx.err();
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
        ASSERT_TRUE(rx.wait_err("Cannot create file ... .filerecv-partial report ...: ")) << rx.err();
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
    ASSERT_TRUE(rx.wait_err(
        incomplete_dropped_line("doc", 3, 10, "the sender closed the connection", reason_text(ENOTDIR))))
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
    ASSERT_TRUE(rx.wait_err("Cannot write file ... big ...: File too large (over the file size limit)\n")) << rx.err();
    EXPECT_EQ(rx.file("big"), "precious");
    EXPECT_EQ(rx.listing(), names{"big"});
    EXPECT_EQ(rx.out().find("received"), std::string::npos);
    // A transfer that fits is stored as usual afterwards.
    ASSERT_TRUE(send_transfer(rx.port, "big", "small"));
    ASSERT_TRUE(rx.wait_out(received_line("big")));
    EXPECT_EQ(rx.file("big"), "small");
}

// --- Staging ---------------------------------------------------------------

TEST(Staging, SymlinkAtTheNameIsReplacedNotFollowed)
{
    if (windows_receiver())
        GTEST_SKIP() << "a POSIX symbolic link";
    test_receiver rx = start_receiver();
    fs::path outside = rx.root / "outside";
    write_file(outside, "must not change");
    fs::create_symlink(outside, rx.dir / "link");
    ASSERT_TRUE(send_transfer(rx.port, "link", "stored here"));
    ASSERT_TRUE(rx.wait_out(received_line("link")));
    EXPECT_FALSE(fs::is_symlink(rx.dir / "link"));
    EXPECT_EQ(rx.file("link"), "stored here");
    EXPECT_EQ(read_file(outside), "must not change");
}

TEST(Staging, NoTemporaryFileWhileOrAfter)
{
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("slowfile", 6) + "abc"));
    ASSERT_TRUE(rx.wait_out("Receiving ... slowfile"));
    // Half-way, the name itself does not exist yet: only a hidden staging file.
    names during;
    ASSERT_TRUE(wait_until([&] { return (during = rx.listing()).size() == 1; }, 5s));
    EXPECT_EQ(during[0][0], '.');
    EXPECT_FALSE(fs::exists(rx.dir / "slowfile"));
    ASSERT_TRUE(c.send("def"));
    ASSERT_TRUE(c.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("slowfile")));
    EXPECT_EQ(rx.listing(), names{"slowfile"});
}

TEST(Staging, TheLaterCompleteTransferWins)
{
    test_receiver rx = start_receiver();
    std::string first = pattern_bytes(300000, 1), second = pattern_bytes(200000, 2);
    test_connection a(rx.port), b(rx.port);
    ASSERT_TRUE(a.send(header_bytes("same", first.size()) + first.substr(0, 1000)));
    ASSERT_TRUE(b.send(header_bytes("same", second.size()) + second.substr(0, 1000)));
    ASSERT_TRUE(wait_until([&] { return rx.listing().size() == 2; }, 5s));  // both staging
    ASSERT_TRUE(a.send(first.substr(1000)));
    ASSERT_TRUE(a.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("same")));
    EXPECT_TRUE(rx.file("same") == first);
    ASSERT_TRUE(b.send(second.substr(1000)));
    ASSERT_TRUE(b.wait_closed());
    ASSERT_TRUE(wait_until([&] { return rx.file("same") == second; }, 5s));
    EXPECT_EQ(rx.listing(), names{"same"});
}

// --- Console -------------------------------------------------------------

TEST(Console, ControlsAndInvalidUtf8OfTheNameAreEscaped)
{
    if (windows_receiver())
        GTEST_SKIP() << "Windows refuses names with control bytes: WindowsNames shows their escapes";
    struct {
        std::string raw, shown;
    } cases[] = {
        {"red\x1b[31m\x01\x7f\tname", "red\\x1b[31m\\x01\\x7f\tname"},
        {"csi\xc2\x9b" "31m", "csi\\xc2\\x9b" "31m"},  // U+009B, a C1 control, as UTF-8
        {"bare\x9b" "31m", "bare\\x9b" "31m"},
        {"latin\xe9", "latin\\xe9"},
        {"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac", "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 as itself
    };
    test_receiver rx = start_receiver();
    std::string expected = listening_line(rx.port);
    names stored;
    for (const auto& c : cases) {
        ASSERT_TRUE(send_transfer(rx.port, c.raw, "x"));
        ASSERT_TRUE(rx.wait_out(received_line(c.shown))) << rx.out();
        expected += receiving_line(c.shown, 1) + received_line(c.shown);
        stored.push_back(c.raw);  // stored under the raw bytes
    }
    EXPECT_EQ(rx.out(), expected);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(rx.listing(), stored);

    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes(cases[0].raw + "2", 9) + "x"));
    c.shut_write();
    ASSERT_TRUE(rx.wait_err(incomplete_line(cases[0].shown + "2", 1, 9, "the sender closed the connection")));
    EXPECT_EQ(rx.err().find('\x1b'), std::string::npos);
    EXPECT_EQ(rx.err().find('\x9b'), std::string::npos);
}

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
    ASSERT_TRUE(rx.wait_err("Cannot accept connection: " + reason_text(EMFILE) + "\n", 5s)) << rx.err();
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
