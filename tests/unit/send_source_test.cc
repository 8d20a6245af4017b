#include "filesend/send_source.h"

#include <gtest/gtest.h>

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
