// What the real filesend warns of a name before it sends it, against the
// real filerecv: that the receiver stores it under another name, or shows
// it otherwise than it is (control bytes, bytes that are not UTF-8), and
// nothing for a name it stores and shows as it is.
#include "common/file_name.h"
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// True when every line of text shows on a terminal as it is: no control
// bytes, no bytes that are not UTF-8.
bool shows_as_itself(const std::string& text)
{
    for (const std::string& line : lines_of(text)) {
        if (console_name(line) != line)
            return false;
    }
    return true;
}

}  // namespace

TEST(NameWarnings, EachNameIsWarnedOfForWhatItHolds)
{
    if (windows_sender())
        GTEST_SKIP() << "no Windows file can have most of these names";
    struct {
        const char* what;
        std::string file;     // on disk here, and sent as it is
        std::string stored;   // as the receiver stores it
        std::string warning;  // "" for none
        bool posix_receiver_only;  // a Windows receiver refuses control bytes (a tab too) and
                                   // names that are not UTF-8
    } cases[] = {
        {"plain", "plain.txt", "plain.txt", "", false},
        {"UTF-8", "caf\xc3\xa9-\xe6\x97\xa5.txt", "caf\xc3\xa9-\xe6\x97\xa5.txt", "", false},
        {"a tab", "tab\there", "tab\there", "", true},
        {"not UTF-8", "\xff\xfe.bin", "\xff\xfe.bin", "warning: not UTF-8, shown escaped", true},
        {"Latin-1", "r\xe9sum\xe9.txt", "r\xe9sum\xe9.txt", "warning: not UTF-8, shown escaped",
         true},
        {"cut-short UTF-8", "cut\xe6\x97.txt", "cut\xe6\x97.txt",
         "warning: not UTF-8, shown escaped", true},
        {"a C0 control", "bell\x07.txt", "bell\x07.txt", "warning: control bytes, shown escaped",
         true},
        {"a C1 control as UTF-8", "csi\xc2\x9b.txt", "csi\xc2\x9b.txt",
         "warning: control bytes, shown escaped", true},
        {"both", "\xff-bell\x07", "\xff-bell\x07",
         "warning: control bytes, not UTF-8, shown escaped", true},
        {"cleaned", "dir:a?b.txt", "dir a b.txt",
         "warning: the receiver stores it as \"dir a b.txt\"", false},
        {"cleaned, not UTF-8", "\xfe:x", "\xfe x", "warning: the receiver stores it as \"\\xfe x\"",
         true},
    };
    test_receiver rx = start_receiver();
    std::size_t stored = 0;
    for (const auto& c : cases) {
        if (c.posix_receiver_only && windows_receiver())
            continue;
        fs::path f = file_to_send(rx, c.file, c.what);
        sender_run run = run_sender({receiver_address(rx), f.string()});
        EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
        const std::string warning =
            "filesend: " + console_name(f.string()) + ": " + c.warning + "\n";
        if (c.warning.empty())
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << c.what << ": " << run.err;
        else
            EXPECT_EQ(run.err.rfind(warning, 0), 0u) << c.what << ": " << run.err;
        // Neither program writes such bytes raw to its console; the
        // receiver shows the name as the warning says.
        EXPECT_TRUE(shows_as_itself(run.err)) << c.what;
        EXPECT_TRUE(rx.wait_out(received_line(console_name(c.stored))))
            << c.what << ": " << rx.out();
        EXPECT_TRUE(shows_as_itself(rx.out())) << c.what;
        EXPECT_EQ(rx.file(c.stored), c.what) << c.what;
        ++stored;
    }
    EXPECT_EQ(rx.listing().size(), stored);
}

// With -n, the name warned of is the one given, not the file's.
TEST(NameWarnings, TheNameGivenWithNIsTheOneWarnedOf)
{
    if (windows_sender() || windows_receiver())
        GTEST_SKIP() << "a Windows receiver refuses names that are not UTF-8";
    test_receiver rx = start_receiver();
    fs::path f = file_to_send(rx, "plain.txt", "x");
    sender_run run = run_sender({"-n", "\xfe\xff.dat", receiver_address(rx), f.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("filesend: " + f.string() + ": warning: not UTF-8, shown escaped\n", 0),
              0u)
        << run.err;
    EXPECT_TRUE(rx.wait_out(received_line("\\xfe\\xff.dat"))) << rx.out();
    EXPECT_EQ(rx.file("\xfe\xff.dat"), "x");
}
