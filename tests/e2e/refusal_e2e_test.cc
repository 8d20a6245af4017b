// What filerecv refuses: headers that are not ours, names that cannot be
// stored, peers that send nothing, and the names Windows keeps for itself.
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
        {"527 bytes then close", header_bytes("a", 1).substr(0, 527),
         "Header packet is incorret size: 20f\n"},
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
        {std::string(300, 'L'), "Cannot create file ... " + std::string(300, 'L') +
                                    " ...: " + reason_text(ENAMETOOLONG) + "\n"},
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
std::size_t longest_windows_name(const test_receiver& rx)
{
    return 259 - (2 + rx.dir.string().size() + 1);
}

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
        {"CONSOLE", "CONSOLE"},     {"com10", "com10"},
        {"a.con", "a.con"},         {" nul", " nul"},
        {".filerecv", ".filerecv"}, {"dots.in.the.middle", "dots.in.the.middle"},
        {longest, longest},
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
