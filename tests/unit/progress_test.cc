#include "filesend/progress.h"

#include <gtest/gtest.h>

TEST(Progress, SizesDurationsAndRates)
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

    EXPECT_EQ(format_rate(110.5 * 1048576), "110.5 MiB/s");
    EXPECT_EQ(format_rate(4), "4 bytes/s");
}

TEST(Progress, LiveLine)
{
    const std::uint64_t mib = 1 << 20;
    struct {
        std::string name;
        std::uint64_t done, total;
        double rate;
        bool waiting;
        std::string text;
    } cases[] = {
        {"a.bin", 0, 100 * mib, 0, false, "a.bin  0 bytes of 100.0 MiB    0%  starting"},
        {"a.bin", 25 * mib, 100 * mib, 5.0 * mib, false, "a.bin  25.0 MiB of 100.0 MiB   25%  5.0 MiB/s  0:15 left"},
        {"a.bin", 32768, 100 * mib, 1.0 * mib, true, "a.bin  32.0 KiB of 100.0 MiB    0%  waiting for the receiver"},
        // 100% only with every byte taken
        {"a.bin", 100 * mib - 1, 100 * mib, 1.0 * mib, false, "a.bin  100.0 MiB of 100.0 MiB   99%  1.0 MiB/s  0:00 left"},
        {"a.bin", 100 * mib, 100 * mib, 1.0 * mib, true, "a.bin  100.0 MiB of 100.0 MiB  100%  waiting for the receiver"},
        {"empty", 0, 0, 0, false, "empty  0 bytes of 0 bytes  100%  starting"},
        // a long name is cut to fit the line, not in the middle of a character
        {std::string(28, 'n') + "\xc3\xa9\xc3\xa9xyz", 0, 1, 0, false, std::string(28, 'n') + "...  0 bytes of 1 byte    0%  starting"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_text(c.name, c.done, c.total, c.rate, c.waiting), c.text);
}

TEST(Progress, SummaryLine)
{
    EXPECT_EQ(summary_text("a.txt", 5, 0.5), "a.txt: 5 bytes sent in 0.50 s (10 bytes/s)");
    EXPECT_EQ(summary_text("big.bin", 256u << 20, 2), "big.bin: 256.0 MiB sent in 2.00 s (128.0 MiB/s)");
    EXPECT_EQ(summary_text("now", 0, 0), "now: 0 bytes sent in 0.00 s");
}
