// What Windows makes of names and reasons under other ANSI code pages, run
// against the real receiver: under Wine by tests/wine/run, each receiver
// in a locale of its own (a double-byte code page, UTF-8), one at a time
// and in a Wine prefix of their own, since Wine writes the locale of every
// program it starts into the prefix's registry, which the other programs
// there read; against the Linux build like every other test, where each
// case skips.
#include "../e2e/receiver_process.h"
#include "../e2e/support.h"
#include "../e2e/wire.h"
#include "common/file_name.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using names = std::vector<std::string>;

namespace {

// A receiver in locale, from those that tests/wine/run makes: Wine takes
// the ANSI code page from its LC_CTYPE, the language of the system's
// texts from its LC_MESSAGES.
receiver_options in_locale(const std::string& locale)
{
    receiver_options o;
    o.environment = {"LOCPATH=" + from_environment("FILERECV_TEST_LOCPATH", ""),
                     "LC_ALL=" + locale};
    return o;
}

}  // namespace

// --- Names that are not UTF-8 ----------------------------------------------

// A name that is not UTF-8 is stored through the ANSI code page only where
// that gives it a spelling of its own: every byte a character (no lead byte
// without its trail, no byte the code page lacks), and the characters
// spelling the same bytes again. Otherwise two such names could reach one
// file (932 spells the Roman numeral one both as NEC's 87 54 and as IBM's
// FA 4A), and it is refused before any content, with the reason; always
// where the ANSI code page is UTF-8 itself. The code page 1252 case is in
// Utf8Names.StoredAndShownUnderTheirBytes.
TEST(NonUtf8Names, StoredOnlyWhereTheAnsiCodePageSpellsThemAsTheirOwn)
{
    if (!windows_receiver())
        GTEST_SKIP() << "POSIX stores a name as its bytes";
    if (from_environment("FILERECV_TEST_LOCPATH", "").empty())
        GTEST_SKIP() << "no FILERECV_TEST_LOCPATH with the locales ja_JP and hi_IN (tests/wine/run "
                        "makes them)";
    const std::string refused_932 =
        "The name is neither UTF-8 nor convertible one to one through the ANSI code page (932)";
    const std::string refused_utf8 =
        "The name is not valid UTF-8, and the ANSI code page is UTF-8 too (65001)";
    struct {
        std::string locale, sent;
        std::string stored;  // as seen from Linux, in UTF-8; "" when refused
        std::string reason;
    } cases[] = {
        {"ja_JP.UTF-8", "\x93\xfa\x96\x7b.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt",
         ""},                                                       // 日本 in Shift-JIS
        {"ja_JP.UTF-8", "\x87\x54.txt", "\xe2\x85\xa0.txt", ""},    // Ⅰ, as 932 spells it back
        {"ja_JP.UTF-8", "\xfa\x4a.txt", "", refused_932},           // Ⅰ again, IBM's row
        {"ja_JP.UTF-8", "\xed\x40.txt", "", refused_932},           // 纊, which 932 spells FA 5C
        {"ja_JP.UTF-8", "\x82.txt", "", refused_932},               // a lead byte, then no trail
        {"ja_JP.UTF-8", "\xa0.txt", "", refused_932},               // not in 932
        {"ja_JP.UTF-8", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt", ""},  // UTF-8 as ever
        {"hi_IN.UTF-8", "caf\xe9.txt", "", refused_utf8},
        {"hi_IN.UTF-8", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale + " " + console_name(c.sent));
        test_receiver rx = start_receiver(in_locale(c.locale));
        const std::string shown = console_name(c.sent);
        if (c.stored.empty()) {
            test_connection conn(rx.port);
            ASSERT_TRUE(conn.send(header_bytes(c.sent, 1000)));
            std::string said;
            EXPECT_EQ(conn.wait_end(&said), test_connection::end::reset);
            ASSERT_TRUE(rx.wait_err("Cannot create file ... " + shown + " ...: " + c.reason + "\n"))
                << rx.err();
            EXPECT_EQ(rx.listing(), names{});
        } else {
            ASSERT_TRUE(send_transfer(rx.port, c.sent, "x" + c.sent));
            ASSERT_TRUE(rx.wait_out(received_line(shown))) << rx.err();
            EXPECT_EQ(rx.listing(), names{c.stored});
            EXPECT_EQ(rx.file(c.stored), "x" + c.sent);
            EXPECT_EQ(rx.err(), "");
        }
    }
}

// --- The console, in one encoding ------------------------------------------

// Windows' reasons come in the user's language, and in the ANSI code page
// from FormatMessageA: a line with a UTF-8 name and such a reason would be
// in two encodings. The receiver writes them as UTF-8, like the name: under
// a Japanese locale (code page 932), the refusal of "résumé." (a trailing
// dot) is one line of valid UTF-8 with Wine's Japanese reason.
TEST(Console, AWindowsReasonIsUtf8LikeTheName)
{
    if (!windows_receiver())
        GTEST_SKIP() << "the reasons of POSIX are the C library's";
    if (from_environment("FILERECV_TEST_LOCPATH", "").empty())
        GTEST_SKIP() << "no FILERECV_TEST_LOCPATH with the locale ja_JP (tests/wine/run makes it)";
    test_receiver rx = start_receiver(in_locale("ja_JP.UTF-8"));
    const std::string name = "r\xc3\xa9sum\xc3\xa9.";
    ASSERT_TRUE(send_transfer(rx.port, name, "content"));
    const std::string start = "Cannot create file ... " + name + " ...: ";
    ASSERT_TRUE(rx.wait_err(start)) << rx.err();
    ASSERT_TRUE(rx.wait_err("\n"));
    const std::string e = rx.err();
    EXPECT_TRUE(is_valid_utf8(e)) << testing::PrintToString(e);
    const std::string reason =
        e.substr(e.find(start) + start.size(), e.find('\n') - e.find(start) - start.size());
    // Not the English "Invalid name.": a text of Japanese characters.
    EXPECT_NE(reason.find_first_of("\xe3\xe4\xe5\xe6\xe7\xe8\xe9"), std::string::npos) << reason;
    EXPECT_EQ(rx.listing(), names{});
}
