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
        {"abc", 3}, {"\xc3\xa9t\xc3\xa9", 3}, {"\xe6\x97\xa5\xe6\x9c\xac", 4}, {"\xff", 1}, {"a\xc3", 2}, {"", 0},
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
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt", 10,
         "\xe6\x97\xa5\xe6\x9c\xac...txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten_middle(c.text, c.columns), c.shortened) << c.text << " in " << c.columns;
        EXPECT_LE(display_width(shorten_middle(c.text, c.columns)), c.columns);
    }
}

namespace {

const std::uint64_t mib = 1 << 20;
const std::string long_name = "a-rather-long-file-name-that-does-not-fit-beside-the-numbers-0123.bin";

}  // namespace

TEST(Progress, LiveLine)
{
    struct {
        progress_view view;
        std::size_t columns;
        std::string text;
    } cases[] = {
        {{"", "a.bin", 0, 100 * mib, 0, false}, 200, "a.bin  0 bytes of 100.0 MiB    0%  starting"},
        {{"", "a.bin", 25 * mib, 100 * mib, 5.0 * mib, false}, 200,
         "a.bin  25.0 MiB of 100.0 MiB   25%  5.00 MiB/s  0:15 left"},
        {{"", "a.bin", 32768, 100 * mib, 1.0 * mib, true}, 200,
         "a.bin  32.0 KiB of 100.0 MiB    0%  waiting for the receiver"},
        // 100% only with every byte taken
        {{"", "a.bin", 100 * mib - 1, 100 * mib, 1.0 * mib, false}, 200,
         "a.bin  100.0 MiB of 100.0 MiB   99%  1.00 MiB/s  0:01 left"},
        {{"", "a.bin", 100 * mib, 100 * mib, 1.0 * mib, true}, 200,
         "a.bin  100.0 MiB of 100.0 MiB  100%  waiting for the receiver"},
        {{"", "empty", 0, 0, 0, false}, 200, "empty  0 bytes of 0 bytes  100%  starting"},
        {{"[3/10]", "f3.dat", 1536, 3000, 0, false}, 200, "[3/10] f3.dat  1.5 KiB of 2.9 KiB   51%  starting"},
        // the name is shortened in the middle first, as long as it keeps
        // a few characters; then the time left goes, then the rate, then
        // the total
        {{"", long_name, 25 * mib, 100 * mib, 5.0 * mib, false}, 79,
         "a-rather-l...-0123.bin  25.0 MiB of 100.0 MiB   25%  5.00 MiB/s  0:15 left"},
        {{"[3/10]", long_name, 25 * mib, 100 * mib, 5.0 * mib, false}, 79,
         "[3/10] a-rath...23.bin  25.0 MiB of 100.0 MiB   25%  5.00 MiB/s  0:15 left"},
        {{"", long_name, 25 * mib, 100 * mib, 5.0 * mib, false}, 60,
         "a-rath...23.bin  25.0 MiB of 100.0 MiB   25%  5.00 MiB/s"},
        {{"", long_name, 25 * mib, 100 * mib, 5.0 * mib, false}, 50,
         "a-rather...0123.bin  25.0 MiB of 100.0 MiB   25%"},
        {{"", long_name, 25 * mib, 100 * mib, 0, true}, 50, "a-rather...0123.bin  25.0 MiB of 100.0 MiB   25%"},
        {{"[3/10]", long_name, 25 * mib, 100 * mib, 5.0 * mib, false}, 39, "[3/10] a-rath...3.bin  25.0 MiB   25%"},
        // narrower than anything fits: cut
        {{"[3/10]", long_name, 25 * mib, 100 * mib, 5.0 * mib, false}, 20, "[3/10] a-ra...bin  2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_text(c.view, c.columns), c.text) << c.view.name << " in " << c.columns;
}

TEST(Progress, LiveLineFitsEveryWidthAndLeavesOutFieldsInOrder)
{
    const std::string wide_name = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-\xc3\xa9t\xc3\xa9-" + long_name;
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
            bool has_rate = line.find("/s") != std::string::npos || line.find("waiting") != std::string::npos;
            EXPECT_FALSE(has_time_left && !time_left) << columns << ": " << line;
            EXPECT_FALSE(has_rate && !rate) << columns << ": " << line;
            EXPECT_FALSE(has_time_left && !has_rate) << columns << ": " << line;
            time_left = has_time_left;
            rate = has_rate;
            if (has_rate) {
                std::size_t start = v.counter.empty() ? 0 : v.counter.size() + 1;
                std::string shown = line.substr(start, line.find("  ", start) - start);
                EXPECT_GE(display_width(shown), std::min(display_width(v.name), shortest_live_name)) << line;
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
    EXPECT_EQ(state_text("", "a.bin", "connecting to 127.0.0.1:46327", 79), "a.bin  connecting to 127.0.0.1:46327");
}

TEST(Progress, SummaryAndTallyLines)
{
    EXPECT_EQ(summary_text("", "a.txt", 5, 0.5, 0), "a.txt: 5 bytes sent in 0.50 s (10.0 bytes/s)");
    EXPECT_EQ(summary_text("", "big.bin", 256u << 20, 2, 0), "big.bin: 256.0 MiB sent in 2.00 s (128 MiB/s)");
    EXPECT_EQ(summary_text("", "now", 0, 0, 0), "now: 0 bytes sent in 0.00 s");
    EXPECT_EQ(summary_text("", "tiny", 6, 0.0001, 0), "tiny: 6 bytes sent in 0.00 s");
    // The time in the receiver's queue is told apart, not in the rate.
    EXPECT_EQ(summary_text("[3/10]", "f3.dat", 2970, 0.02, 0.98),
              "[3/10] f3.dat: 2.9 KiB sent in 0.02 s (145 KiB/s) plus 0.98 s waiting for the receiver");
    EXPECT_EQ(tally_text(10, 9, 1288490189, 14.02), "10 files: 9 stored, 1 failed; 1.2 GiB in 14.0 s");
    EXPECT_EQ(tally_text(2, 2, 0, 0.5), "2 files: 2 stored, 0 failed; 0 bytes in 0.50 s");
}
