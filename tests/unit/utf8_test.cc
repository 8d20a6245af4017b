// The UTF-8 decision as the platform layer applies it on Windows: a name
// that is valid UTF-8 is stored as UTF-8, any other in the ANSI code page.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(Utf8, CharacterLengthsAndCodePointsAtTheEdges)
{
    struct length_case {
        std::string text;
        std::size_t length;  // of the first character; 0: not valid there
        std::uint32_t code_point;
    };
    const length_case cases[] = {
        {"a.txt", 1, 'a'},
        {std::string("\0", 1), 1, 0},
        {"\x7f", 1, 0x7F},
        {"\xc2\x80", 2, 0x80},             // the first of two bytes
        {"\xdf\xbf", 2, 0x7FF},
        {"\xe0\xa0\x80", 3, 0x800},        // the first of three
        {"\xed\x9f\xbf", 3, 0xD7FF},       // just below the surrogates
        {"\xee\x80\x80", 3, 0xE000},       // just above them
        {"\xef\xbf\xbf", 3, 0xFFFF},
        {"\xf0\x90\x80\x80", 4, 0x10000},  // the first of four
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"\xc3\xa9t\xc3\xa9", 2, 0xE9},    // only the first character counts
        {"", 0, 0},
        {"\xc1\xbf", 0, 0},                // overlong, two bytes
        {"\xe0\x9f\xbf", 0, 0},            // overlong, three
        {"\xf0\x8f\xbf\xbf", 0, 0},        // overlong, four
        {"\xed\xbf\xbf", 0, 0},            // the last surrogate
        {"\xf5\x80\x80\x80", 0, 0},        // no lead byte beyond F4
        {"\xc3" "a", 0, 0},                // a continuation byte missing
        {"\xe2\x82" "a", 0, 0},
        {"\xbf", 0, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t code_point = 0;
        std::size_t length = utf8_character_length(c.text, &code_point);
        EXPECT_EQ(length, c.length) << testing::PrintToString(c.text);
        if (c.length > 0) {
            EXPECT_EQ(code_point, c.code_point) << testing::PrintToString(c.text);
        }
    }
}

TEST(Utf8, NamesAsAWindowsReceiverReadsThem)
{
    struct name_case {
        std::string name;
        bool utf8;  // stored through UTF-8; otherwise through the ANSI code page
    };
    const name_case cases[] = {
        {"report.pdf", true},                // ASCII is both
        {"r\xc3\xa9sum\xc3\xa9.txt", true},  // résumé.txt from any sender of UTF-8
        {"na\xc3\xafve.txt", true},
        {"\xe2\x82\xac.txt", true},              // €.txt
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", true},  // 日本.txt
        {"\xf0\x9f\x93\x84.txt", true},   // a character beyond the BMP, a surrogate pair in UTF-16
        {"na\xefve.txt", false},          // naïve.txt in code page 1252
        {"\x80.txt", false},              // €.txt in code page 1252
        {"r\xe9sum\xe9.txt", false},      // résumé.txt in 1252 or Latin-1
        {"\x93\xfa\x96\x7b.txt", false},  // 日本.txt in Shift-JIS (code page 932)
        {"\xc2\x80\xc3", false},          // cut inside its last character
        {"a\xed\xa0\x80z", false},        // a surrogate, as CESU-8 would have it
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.name), c.utf8) << testing::PrintToString(c.name);
}
