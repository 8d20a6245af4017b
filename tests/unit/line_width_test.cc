/*
 * Builds the lines filesend prints from wide sample values and measures them in display columns,
 * not bytes. Reports, warnings and failures are gathered in one list and then passed through
 * report_line, while summaries, live lines and the help text are measured as they come. All of
 * them end in expect_fits, which splits a text at its newlines and checks the lines one by one
 * against 80 columns, or 79 for live lines.
 */
#include "filesend/messages.h"
#include "filesend/progress.h"
#include "filesend/send_options.h"
#include "filesend/text_width.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// Every line filesend writes fits in 80 columns beside a name of ten
// columns, in a run of ten files or more ("[10/12]"), with the widest
// values these lines carry in practice: sizes of 1023.9 MiB, byte counts
// of a 7 GiB file, times of an hour, long reasons, IPv4 addresses.

namespace {

constexpr std::size_t columns = 80;
const std::string name = "abcdef.bin";  // ten columns
// With the name it makes the start "[10/12] abcdef.bin: " of a summary line, 7 + 1 + 10 + 2 = 20
// columns, which leaves 60 for the text.
const std::string counter = "[10/12]";
constexpr std::uint64_t gib = 1ull << 30;
// 1023.9 * 1048576, rounded down. It is the widest a size gets with one decimal, since at 1024 the
// next unit takes over.
constexpr std::uint64_t widest_mib = 1073636966;  // "1023.9 MiB"

// A final newline adds no empty line, and an empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Passes without checking anything when the text is empty, so callers that could get an empty text
// test for that themselves. The width is repeated in the message because EXPECT_LE alone would not
// show the line it belongs to.
void expect_fits(const std::string& text, std::size_t within = columns)
{
    for (const std::string& line : lines_of(text))
        EXPECT_LE(display_width(line), within) << display_width(line) << ": " << line;
}

}  // namespace

TEST(LineWidth, EveryReportFitsBesideATenColumnName)
{
    progress_line p;
    start_progress(&p, counter, name, false, true);
    const std::string address = "192.0.2.10:46327";
    const std::string reasons[] = {error_text(ETIMEDOUT), error_text(ENETUNREACH),
                                   error_text(EHOSTUNREACH), error_text(ECONNREFUSED)};
    std::vector<std::string> texts = {
        reset_text(),
        no_progress_text(120000, widest_mib, widest_mib),
        no_progress_text(120000, 3 * gib - 1, 7 * gib),
        no_close_text(120000),
        shrank_text(7 * gib - 1),
        archive_short_text(7 * gib),
        unreadable_entries_text(12345),
        spool_failure_text("/tmp", error_text(ENOSPC)),
        spool_failure_text("/var/tmp", error_text(EFBIG)),
        "cannot read: " + error_text(EACCES),
        error_text(ENOENT),
    };
    // Each after the prefix that warn puts before it.
    const std::string warnings[] = {
        grew_text(7 * gib),
        member_grew_text(7 * gib),
        member_shrank_text(),
        member_unreadable_text(error_text(ENOENT)),
        member_unreadable_text(error_text(EACCES)),
        left_out_text("a character device"),
        left_out_text("gone before it was read"),
        name_warning_text("abc:ef.bin", "abc ef.bin"),
        name_warning_text("abcd\x07.bin", "abcd\x07.bin"),
        name_warning_text("\xff\xfe" "cd.bin", "\xff\xfe" "cd.bin"),
        name_warning_text("a\x07\xff" "d.bin", "a\x07\xff" "d.bin"),
    };
    for (const std::string& text : warnings) {
        EXPECT_FALSE(text.empty());
        // The prefix takes columns too, so the warning is added with it and measured in the loop
        // below like the other texts.
        texts.push_back(warning_text(text));
    }
    // The reasons come from the system's error texts, whose length is not set here; each is tried
    // in three messages that embed it.
    for (const std::string& reason : reasons) {
        texts.push_back(connect_failure_text(address, reason));
        texts.push_back(close_wait_failure_text(reason));
        texts.push_back("cannot send: " + reason);
    }
    for (const std::string& text : texts) {
        EXPECT_FALSE(text.empty());
        expect_fits(report_line(&p, name, text));
    }
    // The peer is named in place of the file.
    expect_fits(report_line(&p, address, answered_text()));
    // Three names of ten columns each, the worst case for a line that has to hold them all.
    expect_fits(same_name_line("dir/ab.bin", "new/ab.bin", "abcdef.bin"));
}

TEST(LineWidth, EverySummaryAndTheTallyFit)
{
    struct {
        std::uint64_t size;
        double seconds, waited, stalled;
    } cases[] = {
        {widest_mib, 12.3, 0, 0},
        {widest_mib, 12.3, 59.9, 0},
        {widest_mib, 12.3, 0, 59.9},
        {widest_mib, 12.3, 59.9, 59.9},
        {1023 * gib, 3725, 3725, 0},     // an hour: 281 MiB/s
        {1023 * gib, 3725, 0, 3725},
        {1023 * gib, 3725, 3725, 3725},
        {1023, 12.3, 12.3, 12.3},        // "83.2 bytes/s"
        {1, 9.99, 0.51, 0},              // "0.100 bytes/s"
    };
    // Waiting and stalling are tried apart and together, as each adds words to the summary. The
    // rate comes from size and seconds: 1023 bytes in 12.3 s is 83.2 bytes/s.
    for (const auto& c : cases) {
        const std::string text =
            summary_text(counter, name, c.size, c.seconds, c.waited, c.stalled);
        expect_fits(text);
        // Each line of a summary says which file it is about.
        for (const std::string& line : lines_of(text))
            EXPECT_EQ(line.rfind(counter + " " + name + ": ", 0), 0u) << line;
    }
    // 98 of 99 files stored, so the line also has to hold a failure.
    expect_fits(tally_text(99, 98, 1023 * gib, 3725));
}

// The live line stays one column short of the terminal's edge.
TEST(LineWidth, TheLiveLinesFit)
{
    const std::size_t live = columns - 1;
    expect_fits(timed_state_text(counter, name, "connecting to 192.0.2.10:46327", 29.9, 30, live),
                live);
    expect_fits(state_text(counter, name, "reading: 1023.9 MiB so far", live), live);
    expect_fits(
        progress_text({counter, name, widest_mib, widest_mib, 14.3 * 1024, false, 0, 120}, live),
        live);
    expect_fits(progress_text({counter, name, widest_mib, widest_mib, 0, false, 59.9, 120}, live),
                live);
}

TEST(LineWidth, UsageAndHelpFit)
{
    expect_fits(std::string(send_usage) + send_help);
    const std::vector<std::string> wrong[] = {
        {"::1", "abcdef.bin"},
        {"-p", "65536", "host", "abcdef.bin"},
        {"-p", "1", "host:2", "abcdef.bin"},
        {"-n", "x", "host", "a", "b"},
        {"-x", "host", "abcdef.bin"},
        {"host"},
        {"-n"},
    };
    for (const auto& args : wrong) {
        // Fresh for each command line, so an error text left by one cannot stand in for the next.
        send_options options;
        std::string error;
        EXPECT_FALSE(parse_send_options(args, &options, &error)) << args.size();
        // Measured with its "filesend: " prefix, which takes 10 of the 80 columns.
        expect_fits("filesend: " + error);
    }
}
