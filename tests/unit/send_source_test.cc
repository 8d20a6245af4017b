#include "filesend/send_source.h"
#include "filesend/tree_scan.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

// The base name is cut from the path's bytes as they are, never re-encoded:
// a file and the same name given with -n go out as the same bytes. (On
// Windows '\' and a drive end a component too: WindowsPath below.)
TEST(BaseName, CutFromTheBytesAsTheyAre)
{
    struct name_case {
        std::string path, name;
    };
    const name_case cases[] = {
        {"na\xc3\xafve.txt", "na\xc3\xafve.txt"},
        {"dir/sub/r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
        {"/abs/\xe2\x82\xac.txt", "\xe2\x82\xac.txt"},
        {"dir/na\xefve.txt", "na\xefve.txt"},  // not UTF-8: kept byte for byte
        {"a\\b.txt", "a\\b.txt"},               // a byte like any other on POSIX
        {"dir/", ""},
        {"/", ""},
        {"..", ".."},
        {"a/.", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base_name(c.path), c.name) << testing::PrintToString(c.path);
}

// A directory goes as NAME.tar after its own name, also when it is given
// as ".", "..", or with slashes after it: the names as they say, from the
// working directory.
TEST(DirectoryName, TheNameOfTheDirectoryMeant)
{
    namespace fs = std::filesystem;
    const fs::path old = fs::current_path();
    char pattern[] = "/tmp/filerecv-name-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path top = pattern;
    fs::create_directories(top / "photos" / "2026");
    fs::current_path(top / "photos");
    struct name_case {
        std::string path, name;
    };
    const name_case cases[] = {
        {"2026", "2026"},     {"2026/", "2026"},     {"2026//", "2026"}, {".", "photos"},
        {"./", "photos"},     {"2026/..", "photos"}, {"..", top.filename().string()},
        {"2026/./", "2026"},  {"/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(directory_name(c.path), c.name) << testing::PrintToString(c.path);
    fs::current_path(old);
    fs::remove_all(top);
}
