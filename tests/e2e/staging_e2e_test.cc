// The staging file behind each transfer: a link at the name is replaced,
// no staging file is left, and the later complete transfer wins.
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

// --- Staging ---------------------------------------------------------------

TEST(Staging, SymlinkAtTheNameIsReplacedNotFollowed)
{
    if (windows_receiver())
        GTEST_SKIP() << "a POSIX symbolic link";
    test_receiver rx = start_receiver();
    fs::path outside = rx.root / "outside";
    write_file(outside, "must not change");
    fs::create_symlink(outside, rx.dir / "link");
    ASSERT_TRUE(send_transfer(rx.port, "link", "stored here"));
    ASSERT_TRUE(rx.wait_out(received_line("link")));
    // The content check alone would also pass if the bytes had gone through the link, so the name
    // must no longer be a link and the target must be unchanged.
    EXPECT_FALSE(fs::is_symlink(rx.dir / "link"));
    EXPECT_EQ(rx.file("link"), "stored here");
    EXPECT_EQ(read_file(outside), "must not change");
}

TEST(Staging, NoTemporaryFileWhileOrAfter)
{
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    // Six bytes are announced and three sent, so the transfer stays open until "def" arrives.
    ASSERT_TRUE(c.send(header_bytes("slowfile", 6) + "abc"));
    ASSERT_TRUE(rx.wait_out("Receiving ... slowfile"));
    // Half-way, the name itself does not exist yet: only a hidden staging file.
    names during;
    // The lambda keeps the listing that met the condition, so during[0] below exists and is the
    // entry that was counted.
    ASSERT_TRUE(wait_until([&] { return (during = rx.listing()).size() == 1; }, 5s));
    EXPECT_EQ(during[0][0], '.');
    EXPECT_FALSE(fs::exists(rx.dir / "slowfile"));
    ASSERT_TRUE(c.send("def"));
    ASSERT_TRUE(c.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("slowfile")));
    EXPECT_EQ(rx.listing(), names{"slowfile"});
}

TEST(Staging, TheLaterCompleteTransferWins)
{
    test_receiver rx = start_receiver();
    // The second is shorter: written over the first in place, it would leave the first's last
    // 100000 bytes behind it.
    std::string first = pattern_bytes(300000, 1), second = pattern_bytes(200000, 2);
    test_connection a(rx.port), b(rx.port);
    ASSERT_TRUE(a.send(header_bytes("same", first.size()) + first.substr(0, 1000)));
    ASSERT_TRUE(b.send(header_bytes("same", second.size()) + second.substr(0, 1000)));
    // Two entries for one name show a staging file per transfer; both must be open before the
    // first completes, or the transfers would not overlap.
    ASSERT_TRUE(wait_until([&] { return rx.listing().size() == 2; }, 5s));  // both staging
    ASSERT_TRUE(a.send(first.substr(1000)));
    ASSERT_TRUE(a.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("same")));
    EXPECT_TRUE(rx.file("same") == first);
    ASSERT_TRUE(b.send(second.substr(1000)));
    ASSERT_TRUE(b.wait_closed());
    // The first transfer already wrote a received line for this name, so the content is polled
    // instead.
    ASSERT_TRUE(wait_until([&] { return rx.file("same") == second; }, 5s));
    EXPECT_EQ(rx.listing(), names{"same"});
}
