#include "platform/win32/names.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReservedWindowsName, DeviceNamesInAnyCaseWithAnyExtension)
{
    const std::string reserved[] = {
        "CON", "con", "Con", "PRN", "aux", "NUL", "nUl",
        "COM1", "com9", "COM0", "LPT1", "lpt9", "LPT0",
        "COM\xB9", "lpt\xB3", "COM\xC2\xB2",  // superscript digits, code page and UTF-8
        "CONIN$", "conout$",
        "nul.txt", "CON.tar.gz", "com1.", "aux .c", "PRN   .log", "Lpt5.x.y",
    };
    for (const auto& name : reserved)
        EXPECT_TRUE(is_reserved_windows_name(name)) << name;
}

TEST(ReservedWindowsName, TrailingDotsSpacesAndControlBytes)
{
    const std::string reserved[] = {
        "a.", "a..", "a ", "a. ", "...", "   ",
        "tab\there", "\x01", "line\x1f" "end", "esc\x1b[0m",
    };
    for (const auto& name : reserved)
        EXPECT_TRUE(is_reserved_windows_name(name)) << name;
}

TEST(ReservedWindowsName, OrdinaryNames)
{
    const std::string ordinary[] = {
        "",        "a.txt",        "CONSOLE",     "CONX",          "xCON",
        "con_",    "COM",          "LPT",         "COM10",         "LPT12",
        "COMA",    "com-1",
        " CON",  // a leading space is part of the base name
        "a.con",   "file.nul.txt", "NULL",        "AUXILIARY.txt", ".con",
        "CON$",    "CONIN",        "conin$x",     "COM\xB4",       "COM\xC2\xB4",
        "COM\xC2", "COM\xB9\xB9",  "caf\xc3\xa9", "\x7f",          ".hidden",
        "a b",     " leading",
    };
    for (const auto& name : ordinary)
        EXPECT_FALSE(is_reserved_windows_name(name)) << name;
}

TEST(WindowsPath, LastComponentStartsAfterEitherSlashOrADrive)
{
    struct path_case {
        std::string path, name;
    };
    const path_case cases[] = {
        {"file.txt", "file.txt"},
        {"dir\\file.txt", "file.txt"},
        {"dir/file.txt", "file.txt"},
        {"C:\\Users\\r\xc3\xa9mi\\na\xc3\xafve.txt", "na\xc3\xafve.txt"},
        {"C:/mixed\\slashes/f", "f"},
        {"C:file.txt", "file.txt"},             // relative to drive C's directory
        {"c:", ""},
        {"C:\\", ""},
        {"dir\\", ""},
        {"\\\\server\\share\\f.bin", "f.bin"},
        {"\\\\?\\C:\\long\\f", "f"},
        {"1:x", "1:x"},                         // no drive: cleaned as any ':' is
        {"dir\\a:b", "a:b"},
        // UTF-8 needs no care: no byte of a multi-byte character is ASCII.
        {"\xe6\x97\xa5\\\xe6\x9c\xac.txt", "\xe6\x9c\xac.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.path.substr(windows_last_component_start(c.path)), c.name) << c.path;
}
