// filesend's progress line on a terminal.
#include "filesend/progress.h"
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

// --- Progress on a terminal ------------------------------------------------

namespace {

// Wine puts a Windows program's console on a terminal through an emulation
// that redraws it with escape sequences of its own, character by character.
constexpr const char* wine_draws_its_own_terminal =
    "under Wine the terminal shows Wine's console emulation";

std::size_t count_matching(const std::vector<std::string>& lines, const std::string& pattern)
{
    std::regex r(pattern);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, r); }));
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
    EXPECT_GE(
        count_matching(
            drawn,
            "^big\\.bin  connecting to 127\\.0\\.0\\.1:[0-9]+ 0:00 \\(gives up at 0:30\\) *$"),
        1u)
        << run.err;
    const std::string waiting =
        "^big\\.bin  +[0-9.]+ [KM]iB of 64\\.0 MiB +[0-9]+%  waiting for the receiver *$";
    EXPECT_GE(count_matching(drawn, waiting), 1u) << run.err;
    // What the receiving machine took into its buffers before the receiver
    // read a byte makes no rate and no time left.
    auto first_waiting = std::find_if(drawn.begin(), drawn.end(), [&](const std::string& l) {
        return std::regex_search(l, std::regex(waiting));
    });
    EXPECT_EQ(count_matching(std::vector<std::string>(drawn.begin(), first_waiting), "/s|left"), 0u)
        << run.err;
    // The live line is wiped before the summary, which stays, and tells
    // the second or more in the receiver's queue apart from the sending.
    ASSERT_TRUE(std::regex_search(drawn.back(),
                                  std::regex("^" + summary_pattern("big.bin", "64.0 MiB") + "\n$")))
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
    sender_run run =
        run_sender({"127.0.0.1:" + std::to_string(slow.port), (dir / "slow.bin").string()}, o);
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> drawn = drawn_lines(run.err);
    const std::string total = std::to_string(mebibytes) + "\\.0 MiB";
    const std::string rate_line = "^slow\\.bin  +[0-9.]+ [KM]iB of " + total +
                                  " +([0-9]+)%  +[0-9.]+ [KM]iB/s  +[0-9]+:[0-9]{2} left *$";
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
        GTEST_SKIP()
            << "a sender that counts the bytes it wrote sees the buffers fill, not the stall";
    // About 3 MiB/s for 4 MiB, then nothing for 3.5 s, then the rest.
    const std::size_t size = 8u << 20;
    odd_receiver stalling(header_size_on_wire + size, false, 20ms, "", 4u << 20, 3500ms);
    fs::path dir = fs::temp_directory_path() / ("filesend-stall-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write_file(dir / "stall.bin", pattern_bytes(size));
    sender_options o;
    o.stderr_terminal = true;
    sender_run run =
        run_sender({"127.0.0.1:" + std::to_string(stalling.port), (dir / "stall.bin").string()}, o);
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> drawn = drawn_lines(run.err);
    const std::string stalled =
        "^stall\\.bin  +[0-9.]+ [KM]iB of 8\\.0 MiB +[0-9]+%  no progress for 0:0[1-3] \\(gives up "
        "at 2:00\\) *$";
    EXPECT_GE(count_matching(drawn, stalled), 3u) << run.err;
    // The summary tells the stall apart from waiting for the receiver.
    ASSERT_TRUE(std::regex_search(
        drawn.back(), std::regex("^" + summary_pattern("stall.bin", "8.0 MiB") + "\n$")))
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
    for (std::size_t at = err.find_first_of("\r\n"); at != std::string::npos;
         at = err.find_first_of("\r\n", start)) {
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
    const std::string name =
        "a-rather-long-file-name-that-does-not-fit-beside-the-numbers-0123.bin";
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
        o.resize_when = [](const std::string& shown) {
            return std::count(shown.begin(), shown.end(), '\r') >= 6;
        };
        sender_run run =
            run_sender({"127.0.0.1:" + std::to_string(slow.port), (dir / name).string()}, o);
        slow.finish();
        const std::string what =
            std::to_string(c.columns) + " then " + std::to_string(c.resized) + " columns";
        EXPECT_EQ(run.status, 0) << what << ": " << run.err;
        ASSERT_NE(run.resized_at, std::string::npos)
            << what << ": ended before the resize: " << run.err;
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
            std::size_t width = before               ? c.columns
                                : drawn_after++ == 0 ? std::max(c.columns, c.resized)
                                                     : c.resized;
            if (!width_known)
                width = assumed_columns;
            EXPECT_LT(p.text.size(), width) << what << ": \"" << p.text << "\"";
            (before ? whole_name_before : whole_name_after) |=
                p.text.find(name) != std::string::npos;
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
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3"
        "\x83\xab\xe5\x90\x8d-"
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
        sender_run run =
            run_sender({"127.0.0.1:" + std::to_string(slow.port), (dir / name).string()}, o);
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
            EXPECT_LT(static_cast<std::size_t>(width), limit)
                << columns << ": \"" << p.text << "\"";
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
