#include "filesend/messages.h"

#include <gtest/gtest.h>

#include <string>

// Every message that tells more than a reason fits in 80 columns, its
// last column unused, beside a name of 10 columns; its numbers as large
// as they get for a file of some GiB; a warning's after its prefix.
TEST(Messages, NoneWrapsAtEightyColumnsBesideAShortName)
{
    const std::string name = "report.pdf";
    const std::uint64_t gib = 1ull << 30;
    const std::string texts[] = {
        reset_text(),
        no_progress_text(120000, 3 * gib - 1, 7 * gib),
        no_close_text(120000),
        warning_text(grew_text(7 * gib)),
        warning_text(member_grew_text(7 * gib)),
        warning_text(member_shrank_text()),
        warning_text(member_unreadable_text("Permission denied")),
        warning_text(left_out_text("a character device")),
        unreadable_entries_text(12345),
        spool_failure_text("/tmp", "No space left on device"),
        connect_failure_text("192.0.2.10:46327", "Connection timed out"),
    };
    for (const std::string& text : texts) {
        const std::string line = "filesend: " + name + ": " + text;
        EXPECT_LE(line.size(), 79u) << line.size() << ": " << line;
    }
    EXPECT_EQ(no_progress_text(120000, 0, 4096), "no progress for 2:00 at 0 bytes of 4.0 KiB");
}
