#include "filesend/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Progress, SizesAndDurations)
{
    EXPECT_EQ(format_size(0), "0 bytes");
    EXPECT_EQ(format_size(1), "1 byte");
    EXPECT_EQ(format_size(1023), "1023 bytes");
    EXPECT_EQ(format_size(1024), "1.0 KiB");
    EXPECT_EQ(format_size(1536), "1.5 KiB");
    EXPECT_EQ(format_size(256u << 20), "256.0 MiB");
    EXPECT_EQ(format_size(5ull << 40), "5.0 TiB");
    EXPECT_EQ(format_size(~0ull), "16.0 EiB");

    EXPECT_EQ(format_duration(0.004), "0.00 s");
    EXPECT_EQ(format_duration(2.345), "2.35 s");
    EXPECT_EQ(format_duration(12.34), "12.3 s");
    EXPECT_EQ(format_duration(125), "2:05");
    EXPECT_EQ(format_duration(3725), "1:02:05");
    EXPECT_EQ(format_clock(0), "0:00");
    EXPECT_EQ(format_clock(59), "0:59");
}

TEST(Progress, RatesKeepTwoOrThreeSignificantDigits)
{
    const double kib = 1024, mib = kib * 1024, gib = mib * 1024;
    struct {
        double rate;
        std::string text;
    } cases[] = {
        {2.0 / 1.4, "1.43 bytes/s"},  // 2 bytes in 1.4 s is not "1 byte/s"
        {4, "4.00 bytes/s"},
        {14.3, "14.3 bytes/s"},
        {999, "999 bytes/s"},
        {999.5, "0.976 KiB/s"},  // never "1000 bytes/s"
        {1024, "1.00 KiB/s"},
        {9.996 * kib, "10.0 KiB/s"},
        {1023.9 * kib, "1.00 MiB/s"},
        {110.4 * mib, "110 MiB/s"},
        {2.5 * gib, "2.50 GiB/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rate(c.rate), c.text) << c.rate;

    // And at every scale between.
    for (double rate = 0.5; rate < 1e18; rate *= 1.07) {
        std::string text = format_rate(rate);
        std::string digits;
        for (char ch : text.substr(0, text.find(' ')))
            if (ch != '.' && !(digits.empty() && ch == '0'))
                digits += ch;
        EXPECT_TRUE(digits.size() == 2 || digits.size() == 3) << rate << ": " << text;
    }
}

TEST(Progress, DisplayWidthAndShorteningInTheMiddle)
{
    struct {
        std::string text;
        std::size_t width;
    } widths[] = {
        {"abc", 3},
        {"\xc3\xa9t\xc3\xa9", 3},
        {"\xe6\x97\xa5\xe6\x9c\xac", 4},
        {"\xff", 1},
        {"a\xc3", 2},
        {"", 0},
    };
    for (const auto& w : widths)
        EXPECT_EQ(display_width(w.text), w.width) << w.text;

    struct {
        std::string text;
        std::size_t columns;
        std::string shortened;
    } cases[] = {
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghij", 8, "abc...ij"},
        {"abcdefghij", 7, "ab...ij"},
        {"abcdefghij", 3, "..."},
        {"abcdefghij", 1, "."},
        // whole characters only, two columns for a wide one
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9..."},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt",
         10, "\xe6\x97\xa5\xe6\x9c\xac...txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten_middle(c.text, c.columns), c.shortened) << c.text << " in " << c.columns;
        EXPECT_LE(display_width(shorten_middle(c.text, c.columns)), c.columns);
    }
}

namespace {

const std::uint64_t mib = 1 << 20;
const std::string long_name =
    "a-rather-long-file-name-that-does-not-fit-beside-the-numbers-0123.bin";

}  // namespace

TEST(Progress, LiveLine)
{
    struct {
        progress_view view;
        std::size_t columns;
        std::string text;
    } cases[] = {
        {{"", "a.bin", 0, 100 * mib, 0, false},
         200,
         "a.bin     0 bytes of 100.0 MiB    0%  starting"},
        {{"", "a.bin", 25 * mib, 100 * mib, 5.0 * mib, false},
         200,
         "a.bin    25.0 MiB of 100.0 MiB   25%    5.00 MiB/s   0:15 left"},
        {{"", "a.bin", 32768, 100 * mib, 1.0 * mib, true},
         200,
         "a.bin    32.0 KiB of 100.0 MiB    0%  waiting for the receiver"},
        // 100% only with every byte taken
        {{"", "a.bin", 100 * mib - 1, 100 * mib, 1.0 * mib, false},
         200,
         "a.bin   100.0 MiB of 100.0 MiB   99%    1.00 MiB/s   0:01 left"},
        {{"", "a.bin", 100 * mib, 100 * mib, 1.0 * mib, true},
         200,
         "a.bin   100.0 MiB of 100.0 MiB  100%  waiting for the receiver"},
        {{"", "empty", 0, 0, 0, false}, 200, "empty   0 bytes of 0 bytes  100%  starting"},
        {{"[3/10]", "f3.dat", 1536, 3000, 0, false},
         200,
         "[3/10] f3.dat     1.5 KiB of 2.9 KiB   51%  starting"},
        // the name is shortened in the middle first, as long as it keeps
        // a few characters; then the time left goes, then the rate, then
        // the total
        {{"", long_name, 25 * mib, 100 * mib, 5.0 * mib, false},
         79,
         "a-rather-l...-0123.bin    25.0 MiB of 100.0 MiB   25%    5.00 MiB/s   0:15 left"},
        {{"[3/10]", long_name, 25 * mib, 100 * mib, 5.0 * mib, false},
         79,
         "[3/10] a-rath...23.bin    25.0 MiB of 100.0 MiB   25%    5.00 MiB/s   0:15 left"},
        {{"", long_name, 25 * mib, 100 * mib, 5.0 * mib, false},
         60,
         "a-rath...23.bin    25.0 MiB of 100.0 MiB   25%    5.00 MiB/s"},
        {{"", long_name, 25 * mib, 100 * mib, 5.0 * mib, false},
         50,
         "a-rather...0123.bin    25.0 MiB of 100.0 MiB   25%"},
        {{"", long_name, 25 * mib, 100 * mib, 0, true},
         50,
         "a-rather...0123.bin    25.0 MiB of 100.0 MiB   25%"},
        {{"[3/10]", long_name, 25 * mib, 100 * mib, 5.0 * mib, false},
         39,
         "[3/10] a-rath...3.bin    25.0 MiB   25%"},
        // narrower than anything fits: cut
        {{"[3/10]", long_name, 25 * mib, 100 * mib, 5.0 * mib, false}, 20, "[3/10] a-ra...bin   "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_text(c.view, c.columns), c.text) << c.view.name << " in " << c.columns;
}

TEST(Progress, LiveLineFitsEveryWidthAndLeavesOutFieldsInOrder)
{
    const std::string wide_name =
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-\xc3\xa9t\xc3\xa9-" + long_name;
    const progress_view views[] = {
        {"", long_name, 25 * mib, 100 * mib, 5.0 * mib, false},
        {"[10/10]", wide_name, 25 * mib, 100 * mib, 123.0 * 1024, false},
        {"[1/2]", long_name, 25 * mib, 100 * mib, 0, true},
        {"", "short", 1000, 1000, 0, false},
    };
    for (const auto& v : views) {
        // Going narrower, each field, once left out, stays out; the time
        // left goes before the rate; and while the rate is shown, the name
        // keeps its few characters.
        bool time_left = true, rate = true;
        for (std::size_t columns = 200; columns-- > 0;) {
            std::string line = progress_text(v, columns);
            EXPECT_LE(display_width(line), columns) << line;
            bool has_time_left = line.find(" left") != std::string::npos;
            bool has_rate =
                line.find("/s") != std::string::npos || line.find("waiting") != std::string::npos;
            EXPECT_FALSE(has_time_left && !time_left) << columns << ": " << line;
            EXPECT_FALSE(has_rate && !rate) << columns << ": " << line;
            EXPECT_FALSE(has_time_left && !has_rate) << columns << ": " << line;
            time_left = has_time_left;
            rate = has_rate;
            if (has_rate) {
                std::size_t start = v.counter.empty() ? 0 : v.counter.size() + 1;
                std::string shown = line.substr(start, line.find("  ", start) - start);
                EXPECT_GE(display_width(shown), std::min(display_width(v.name), shortest_live_name))
                    << line;
            }
        }
    }
}

TEST(Progress, StateLineFits)
{
    for (std::size_t columns : {20u, 39u, 79u, 199u}) {
        std::string line = state_text("[2/3]", long_name, "connecting to 127.0.0.1:46327", columns);
        EXPECT_LE(display_width(line), columns) << line;
        EXPECT_EQ(line.rfind("[2/3] a-ra", 0), 0u) << line;
    }
    EXPECT_EQ(state_text("", "a.bin", "connecting to 127.0.0.1:46327", 79),
              "a.bin  connecting to 127.0.0.1:46327");
}

TEST(Progress, SummaryAndTallyLines)
{
    EXPECT_EQ(summary_text("", "a.txt", 5, 0.5, 0), "a.txt: 5 bytes sent in 0.50 s (10.0 bytes/s)");
    EXPECT_EQ(summary_text("", "big.bin", 256u << 20, 2, 0),
              "big.bin: 256.0 MiB sent in 2.00 s (128 MiB/s)");
    EXPECT_EQ(summary_text("", "now", 0, 0, 0), "now: 0 bytes sent in 0.00 s");
    EXPECT_EQ(summary_text("", "tiny", 6, 0.0001, 0), "tiny: 6 bytes sent in 0.00 s");
    // The time in the receiver's queue is told apart, not in the rate.
    EXPECT_EQ(summary_text("[3/10]", "f3.dat", 2970, 0.02, 0.98),
              "[3/10] f3.dat: 2.9 KiB sent in 0.02 s (145 KiB/s) plus 0.98 s waiting");
    // A wait or stall that rounds to nothing is not told.
    EXPECT_EQ(summary_text("", "f.dat", 2970, 0.02, 0.004, 0.001),
              "f.dat: 2.9 KiB sent in 0.02 s (145 KiB/s)");
    EXPECT_EQ(summary_text("", "f.dat", 2970, 0.02, 0.004, 0.5),
              "f.dat: 2.9 KiB sent in 0.02 s (145 KiB/s) plus 0.50 s stalled");
    EXPECT_EQ(tally_text(10, 9, 1288490189, 14.02),
              "10 files: 9 stored, 1 failed; 1.2 GiB in 14.0 s");
    EXPECT_EQ(tally_text(2, 2, 0, 0.5), "2 files: 2 stored, 0 failed; 0 bytes in 0.50 s");
}

TEST(Progress, FieldsKeepTheirColumnsAsTheCountsGrow)
{
    // Where "%" and the rate's "/s" stand, as the bytes taken go from
    // none to all and the rate from bytes to MiB a second.
    const std::uint64_t totals[] = {1000, 100 * mib, 5ull << 40};
    for (std::uint64_t total : totals) {
        for (std::size_t columns : {200u, 79u, 59u}) {
            std::size_t percent_at = std::string::npos, rate_at = std::string::npos;
            for (std::uint64_t done : {std::uint64_t{0}, std::uint64_t{1}, total / 1000, total / 10,
                                       total / 3, total - 1}) {
                for (double rate : {3.0, 14.3 * 1024, 999.0 * mib}) {
                    std::string line =
                        progress_text({"[ 3/10]", "file.bin", done, total, rate, false}, columns);
                    std::size_t p = line.find('%');
                    ASSERT_NE(p, std::string::npos) << line;
                    if (percent_at == std::string::npos)
                        percent_at = p;
                    EXPECT_EQ(p, percent_at) << columns << ": " << line;
                    std::size_t r = line.find("/s");
                    if (r == std::string::npos)
                        continue;
                    if (rate_at == std::string::npos)
                        rate_at = r;
                    EXPECT_EQ(r, rate_at) << columns << ": " << line;
                }
            }
        }
    }
}

TEST(Progress, AStallSaysForHowLongAndWhenTheSenderGivesUp)
{
    progress_view stalled{"", "a.bin", 25 * mib, 100 * mib, 5.0 * mib, false, 45.4, 120};
    EXPECT_EQ(progress_text(stalled, 200),
              "a.bin    25.0 MiB of 100.0 MiB   25%  no progress for 0:45 (gives up at 2:00)");
    // Narrower, the total goes first, then when the sender gives up, then
    // how long.
    EXPECT_EQ(progress_text(stalled, 70),
              "a.bin    25.0 MiB   25%  no progress for 0:45 (gives up at 2:00)");
    EXPECT_EQ(progress_text(stalled, 60), "a.bin    25.0 MiB   25%  no progress for 0:45");
    EXPECT_EQ(progress_text(stalled, 40), "a.bin    25.0 MiB   25%");
    // Beside a counter and a name of 10 columns, all but the total fits 80.
    EXPECT_EQ(
        progress_text({"[ 3/10]", "photos.tar", 25 * mib, 100 * mib, 0, false, 45.4, 120}, 79),
        "[ 3/10] photos.tar    25.0 MiB   25%  no progress for 0:45 (gives up at 2:00)");
    for (std::size_t columns = 200; columns-- > 0;)
        EXPECT_LE(display_width(progress_text(stalled, columns)), columns);
}

TEST(Progress, FileCountersAreAsWideAsTheCount)
{
    EXPECT_EQ(file_counter(1, 2), "[1/2]");
    EXPECT_EQ(file_counter(3, 10), "[ 3/10]");
    EXPECT_EQ(file_counter(10, 10), "[10/10]");
    EXPECT_EQ(file_counter(7, 1000), "[   7/1000]");
}

TEST(Progress, SummaryTellsWaitingAndStallsApart)
{
    EXPECT_EQ(summary_text("", "a.bin", 8u << 20, 4, 0.98, 45),
              "a.bin: 8.0 MiB sent in 4.00 s (2.00 MiB/s)\na.bin: plus 0.98 s waiting and 45.0 s "
              "stalled");
    EXPECT_EQ(summary_text("", "a.bin", 8u << 20, 4, 0, 3.5),
              "a.bin: 8.0 MiB sent in 4.00 s (2.00 MiB/s) plus 3.50 s stalled");
}

TEST(TextWidth, WideAndEmojiCodePointsOfTheWholeRange)
{
    EXPECT_STREQ(width_table_version(), "15.0.0");
    struct {
        std::uint32_t c;
        std::size_t width;
    } cases[] = {
        {'a', 1},     {0xE9, 1},     {0xA5, 1},    // é, ¥
        {0x263A, 1},  {0x26A0, 1},                 // ☺ and ⚠ show as text unless asked
        {0x231A, 2},  {0x231B, 2},   {0x23E9, 2},  // ⌚ ⌛ ⏩: emoji below U+2E80
        {0x2614, 2},  {0x2648, 2},   {0x26A1, 2},  // ☔ ♈ ⚡
        {0x2705, 2},  {0x2B1B, 2},   {0x2B50, 2},  // ✅ ⬛ ⭐
        {0x1100, 2},  {0x3042, 2},   {0x65E5, 2},  {0xAC00, 2},
        {0xFF21, 2},                 // Hangul jamo, あ, 日, 가, Ａ
        {0x4DB5, 2},  {0x9FFF, 2},   // CJK, unassigned in a block that defaults to wide too
        {0x1B000, 2}, {0x1B132, 2},  // kana supplement, small kana extension (15.0)
        {0x1F004, 2}, {0x1F0CF, 2},  {0x1F18E, 2},  // 🀄 🃏 🆎: emoji above U+1B000
        {0x1F600, 2}, {0x1F6DD, 2},  {0x1F916, 2}, {0x1FAE0, 2},  // 😀 🛝 🤖 🫠
        {0x1FAF8, 2},                                             // 🫸 (15.0)
        {0x20000, 2}, {0x2FFFD, 2},  {0x30000, 2},                // planes 2 and 3
        {0x1F1E6, 2},  // a regional indicator, half a flag
        {0xE0001, 1}, {0x10FFFF, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_point_width(c.c), c.width) << std::hex << c.c;
}

TEST(Progress, CjkAndEmojiNamesFitAtFortySixtyAndEightyColumns)
{
    // 日本語のファイル名-✅⌛⭐⚡-report.pdf and 写真🌀😀🤖.jpg
    const std::string names[] = {
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3"
        "\x83\xab\xe5\x90\x8d-"
        "\xe2\x9c\x85\xe2\x8c\x9b\xe2\xad\x90\xe2\x9a\xa1-report.pdf",
        "\xe5\x86\x99\xe7\x9c\x9f\xf0\x9f\x8c\x80\xf0\x9f\x98\x80\xf0\x9f\xa4\x96.jpg",
    };
    for (const std::string& name : names) {
        for (std::size_t terminal : {40u, 60u, 80u}) {
            const std::size_t columns = terminal - 1;  // the last column is never drawn on
            const progress_view views[] = {
                {"[ 3/10]", name, 25 * mib, 100 * mib, 5.0 * mib, false},
                {"[ 3/10]", name, 25 * mib, 100 * mib, 0, true},
                {"[ 3/10]", name, 25 * mib, 100 * mib, 0, false, 45, 120},
            };
            for (const progress_view& v : views) {
                std::string line = progress_text(v, columns);
                EXPECT_LE(display_width(line), columns) << terminal << ": " << line;
                EXPECT_EQ(line.rfind("[ 3/10] ", 0), 0u) << line;
            }
            std::string state =
                state_text("[ 3/10]", name, "connecting to 127.0.0.1:46327", columns);
            EXPECT_LE(display_width(state), columns) << terminal << ": " << state;
        }
    }
    // Counted right, the first name takes 38 columns: 13 characters of two,
    // 12 of one.
    EXPECT_EQ(display_width(names[0]), 38u);
    EXPECT_EQ(display_width(names[1]), 14u);
}

TEST(Progress, ConnectingShowsTheTimeTakenAndWhenItGivesUp)
{
    const std::string state = "connecting to 192.0.2.10:46327";
    EXPECT_EQ(timed_state_text("", "a.bin", state, 12.7, 30, 79),
              "a.bin  connecting to 192.0.2.10:46327 0:12 (gives up at 0:30)");
    // The clock holds the room of the limit's: the line keeps its length
    // as it counts, up to the limit.
    for (double limit : {2.0, 30.0, 120.0, 3600.0}) {
        const std::size_t length =
            timed_state_text("[ 3/10]", "a.bin", state, 0, limit, 200).size();
        for (double elapsed = 0; elapsed <= limit; elapsed += limit / 7)
            EXPECT_EQ(timed_state_text("[ 3/10]", "a.bin", state, elapsed, limit, 200).size(),
                      length)
                << elapsed;
    }
    EXPECT_EQ(timed_state_text("", "a.bin", state, 5, 120, 79),
              "a.bin  connecting to 192.0.2.10:46327 0:05 (gives up at 2:00)");
    // Narrower: when the sender gives up goes first where that lets the
    // whole name show; else the name is shortened, then the fields go.
    EXPECT_EQ(timed_state_text("", "a-rather-long-name-123.bin", state, 5, 30, 79),
              "a-rather-long-name-123.bin  connecting to 192.0.2.10:46327 0:05");
    EXPECT_EQ(timed_state_text("", "a-rather-long-name-123.bin", state, 5, 30, 60),
              "a-rather-l...me-123.bin  connecting to 192.0.2.10:46327 0:05");
    EXPECT_EQ(timed_state_text("", "a.bin", state, 5, 30, 50),
              "a.bin  connecting to 192.0.2.10:46327 0:05");
    EXPECT_EQ(timed_state_text("", "a.bin", state, 5, 30, 40),
              "a.bin  connecting to 192.0.2.10:46327");
    for (std::size_t columns = 100; columns-- > 0;)
        EXPECT_LE(display_width(
                      timed_state_text("[ 3/10]", "a-rather-long-name.bin", state, 5, 30, columns)),
                  columns);
}
