#include "common/file_name.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

struct cleaning_case {
    std::string sent;
    std::string stored;
};

TEST(RemoveIllegalChars, CleansExactlyTheElevenBytes)
{
    const cleaning_case cases[] = {
        {"\n", " "}, {"\r", " "}, {"\"", " "}, {"*", " "}, {"/", " "}, {":", " "},
        {"<", " "},  {">", " "},  {"?", " "},  {"\\", " "}, {"|", " "},
        {"dir/sub\\file:1.txt", "dir sub file 1.txt"},
        {"../../etc/passwd", ".. .. etc passwd"},
        {"C:\\x", "C  x"},
        // kept: other control bytes, tab, quote, dollar, dots, bytes from 0x80
        {"\x01\x1b\x7f\t'$ .", "\x01\x1b\x7f\t'$ ."},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string name = c.sent;
        remove_illegal_chars(name.data());
        EXPECT_EQ(name, c.stored) << "sent: " << c.sent;
    }
}

TEST(RemoveIllegalChars, StopsAtTheNul)
{
    char name[] = "a/b\0c/d";
    remove_illegal_chars(name);
    EXPECT_EQ(std::string(name, sizeof name - 1), std::string("a b\0c/d", 7));
}

TEST(ConsoleName, EscapesControlsAndInvalidUtf8Only)
{
    const cleaning_case cases[] = {
        {"plain.txt", "plain.txt"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"a\x01" "b\x7f" "c\x1f", "a\\x01b\\x7fc\\x1f"},
        {"tab\there", "tab\there"},
        // Valid UTF-8 shows as itself, up to four bytes a character.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84"},
        // C1 controls, as UTF-8 (U+009B is CSI) and as bare bytes.
        {"x\xc2\x9b" "31m", "x\\xc2\\x9b" "31m"},
        {"x\xc2\x80y\xc2\x9fz", "x\\xc2\\x80y\\xc2\\x9fz"},
        {"\x9b" "31m\x85", "\\x9b" "31m\\x85"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
        // Every byte of what is not valid UTF-8.
        {"caf\xc3\xa9\xff", "caf\xc3\xa9\\xff"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
        {"\xe2\x82" "a", "\\xe2\\x82" "a"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console_name(c.sent), c.stored);
}

TEST(SentName, WhatTheSenderChecksAndWarnsAbout)
{
    struct {
        std::string name;
        const char* refused;  // the start of the reason, or nullptr
        std::string stored;
        bool control;
    } cases[] = {
        {"a.txt", nullptr, "a.txt", false},
        {"dir:a?b.txt", nullptr, "dir a b.txt", false},
        {"line\nfeed", nullptr, "line feed", true},  // cleaned, and shown escaped before
        {"bell\x07", nullptr, "bell\x07", true},     // stored as it is
        {"tab\there", nullptr, "tab\there", false},
        {"caf\xc3\xa9", nullptr, "caf\xc3\xa9", false},
        {std::string(517, 'x'), nullptr, std::string(517, 'x'), false},
        {std::string(518, 'x'), "the name is longer", std::string(517, 'x'), false},
        {"", "the name is empty", "", false},
        {".", "the receiver cannot store", ".", false},
        {"..", "the receiver cannot store", "..", false},
        {"...", nullptr, "...", false},
    };
    for (const auto& c : cases) {
        const char* reason = unsendable_reason(c.name);
        if (c.refused == nullptr)
            EXPECT_EQ(reason, nullptr) << console_name(c.name) << ": " << reason;
        else
            EXPECT_EQ(std::string(reason ? reason : "").rfind(c.refused, 0), 0u)
                << console_name(c.name);
        EXPECT_EQ(stored_name(c.name), c.stored) << console_name(c.name);
        EXPECT_EQ(has_control_bytes(c.name), c.control) << console_name(c.name);
    }
}

TEST(Utf8, ValidCharactersAndWhatIsNot)
{
    struct utf8_case {
        std::string text;
        bool valid;
    };
    const utf8_case cases[] = {
        {"", true},
        {"plain", true},
        {"r\xc3\xa9sum\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x93\x84", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last
        {"\xc2\x9b", true},           // a control, but valid UTF-8
        {"\xff", false},
        {"\x80", false},              // a continuation byte alone
        {"\xc3", false},              // cut short
        {"\xe2\x82", false},
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong again
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xe9t\xe9", false},         // Latin-1
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << console_name(c.text);
}
