// The name a directory's archive goes under, as the real filesend gives it:
// for "." and "..", the name of the directory the system opens, which is
// what the members come from; and a working directory that no longer
// exists is said to be so.
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The names GNU tar lists in archive.
std::vector<std::string> archive_names(const fs::path& archive)
{
    sender_options o;
    o.binary = command_path("tar");
    sender_run run = run_sender({"-t", "-f", archive.string()}, o);
    EXPECT_EQ(run.status, 0) << run.err;
    return lines_of(run.out);
}

}  // namespace

// With link -> other/inner, "link/.." is other/: the archive is other.tar,
// its members other/..., and never named after the directory the sender
// runs in. Each path is sent from the work directory.
TEST(ArchiveName, DotAndDotDotNameTheDirectoryTheSystemOpens)
{
    if (command_path("tar").empty())
        GTEST_SKIP() << "needs GNU tar to read the archive";
    struct name_case {
        std::string path, archive, member;
    };
    const name_case cases[] = {
        {"link/..", "other.tar", "other/inner/in.txt"},
        {"link/../", "other.tar", "other/inner/in.txt"},
        {"link/.", "inner.tar", "inner/in.txt"},
        {"other/inner/..", "other.tar", "other/inner/in.txt"},
        {"link", "link.tar", "link/in.txt"},  // the link's own name, as given
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.path);
        test_receiver rx = start_receiver();
        fs::path work = work_directory("name") / "work";
        fs::create_directories(work / "other" / "inner");
        write_file(work / "other" / "inner" / "in.txt", "inside\n");
        fs::create_directory_symlink("other/inner", work / "link");
        sender_options o;
        o.cwd = work;
        sender_run run = run_sender({receiver_address(rx), c.path}, o);
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(rx.wait_out(received_line(c.archive))) << rx.out();
        EXPECT_EQ(rx.listing(), std::vector<std::string>{c.archive});
        const std::vector<std::string> names = archive_names(rx.dir / c.archive);
        EXPECT_NE(std::find(names.begin(), names.end(), c.member), names.end())
            << testing::PrintToString(names);
        for (const std::string& n : names)
            EXPECT_NE(n.rfind("work/", 0), 0u) << n;
        fs::remove_all(work.parent_path());
    }
}

// "." in a working directory that was removed: the directory no longer
// exists, which is what the sender says; nothing is sent.
TEST(ArchiveName, ARemovedWorkingDirectoryIsSaidToBeGone)
{
    test_receiver rx = start_receiver();
    fs::path work = work_directory("removed");
    fs::path gone = work / "gone";
    fs::create_directories(gone);
    sender_options o;
    o.binary = "/bin/sh";
    o.cwd = gone;
    sender_run run = run_sender(
        {"-c", "rmdir \"$PWD\" && exec \"$0\" \"$@\"", sender_binary(), receiver_address(rx), "."},
        o);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "filesend: .: cannot send: the directory no longer exists\n");
    EXPECT_EQ(rx.listing(), std::vector<std::string>{});
    fs::remove_all(work);
}
