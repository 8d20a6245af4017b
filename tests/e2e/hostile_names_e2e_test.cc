// Names chosen to trick the receiver: made of cleaned bytes only, dots with
// padding, the longest names, NUL in the middle, the staging pattern, and
// links and FIFOs already at the target. Each is stored under its cleaned
// name in the working directory or refused with its line; nothing outside
// the directory is ever written, and no link is followed.
#include "receiver_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

using names = std::vector<std::string>;

namespace {

struct name_case {
    const char* what;
    std::string sent;
    std::string cleaned;
    std::string refused = "";  // the reason, when the name cannot be stored
};

// Every entry under root except the receiver's directory, with its type and
// content, so that a test can tell that nothing outside changed.
std::map<std::string, std::string> outside_snapshot(const test_receiver& rx)
{
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(rx.root);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == rx.dir) {
            it.disable_recursion_pending();
            continue;
        }
        std::string key = p.lexically_relative(rx.root).string();
        if (key == "stdout" || key == "stderr" || key.rfind("valgrind.", 0) == 0)
            continue;
        if (it->is_symlink())
            seen[key] = "link to " + fs::read_symlink(p).string();
        else if (it->is_regular_file())
            seen[key] = "file " + read_file(p);
        else
            seen[key] = "other";
    }
    return seen;
}

// Sends each case with its own content, in order, and checks where it went.
void run_cases(test_receiver& rx, const std::vector<name_case>& cases)
{
    const auto outside = outside_snapshot(rx);
    std::string err;
    for (const auto& c : cases) {
        std::string content = std::string("content of ") + c.what;
        ASSERT_TRUE(send_transfer(rx.port, c.sent, content)) << c.what;
        if (!c.refused.empty()) {
            err += "Cannot create file ... " + c.cleaned + " ...: " + c.refused + "\n";
            ASSERT_TRUE(rx.wait_err(err)) << c.what << ": " << rx.err();
        } else {
            ASSERT_TRUE(rx.wait_out(received_line(c.cleaned))) << c.what << ": " << rx.err();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rx.dir / c.cleaned))) << c.what;
            EXPECT_EQ(rx.file(c.cleaned), content) << c.what;
        }
    }
    EXPECT_EQ(rx.err(), err);
    EXPECT_EQ(outside_snapshot(rx), outside);
    for (const auto& n : rx.listing())
        EXPECT_NE(n.rfind(".filerecv:", 0), 0u) << "staging file left: " << n;
}

}  // namespace

TEST(HostileNames, MadeOfCleanedBytesOnly)
{
    test_receiver rx = start_receiver();
    run_cases(rx, {
                      {"a slash", "/", " "},
                      {"slashes", "//////", std::string(6, ' ')},
                      {"all eleven", "\n\r\"*/:<>?\\|", std::string(11, ' ')},
                      {"a Windows device path", "\\\\?\\C:\\Windows", "    C  Windows"},
                      {"line breaks around a name", "\r\nname\r\n", "  name  "},
                      {"255 slashes", std::string(255, '/'), std::string(255, ' ')},
                      {"517 slashes", std::string(517, '/'), std::string(517, ' '),
                       reason_text(ENAMETOOLONG)},
                  });
}

TEST(HostileNames, DotsAndLengths)
{
    test_receiver rx = start_receiver();
    run_cases(
        rx,
        {
            {"dot", ".", ".", "Is a directory"},
            {"dot dot", "..", "..", "Is a directory"},
            {"dot, then padding after a NUL", std::string(".\0padding", 9), ".", "Is a directory"},
            {"dot dot, then a path after a NUL", std::string("..\0/etc/passwd", 14), "..",
             "Is a directory"},
            {"dot slash", "./", ". "},
            {"dot dot slash", "../", ".. "},
            {"slash dot dot", "/..", " .."},
            {"dot dot twice", "..\\..", ".. .."},
            {"three dots", "...", "..."},
            {"space dot", " .", " ."},
            {"dot space", ". ", ". "},
            {"255 bytes", std::string(255, 'a'), std::string(255, 'a')},
            {"256 bytes", std::string(256, 'b'), std::string(256, 'b'), reason_text(ENAMETOOLONG)},
            {"517 bytes", std::string(517, 'c'), std::string(517, 'c'), reason_text(ENAMETOOLONG)},
            {"518 bytes, no NUL", std::string(518, 'd'), std::string(517, 'd'),
             reason_text(ENAMETOOLONG)},
            {"NUL in the middle", std::string("safe\0/../../etc/passwd", 22), "safe"},
            {"NUL first", std::string("\0../escape", 10), "", "No such file or directory"},
            {"a space", " ", " "},
        });
    EXPECT_FALSE(fs::exists(rx.root / "escape"));
}

// No sent name can reach a staging name, since ':' is always cleaned, and
// entries of the staging pattern already there (made after the start, so
// no sweep saw them) are never overwritten.
TEST(HostileNames, TheStagingPattern)
{
    test_receiver rx = start_receiver();
    const std::string pid = std::to_string(rx.pid);
    const std::string first = ".filerecv:" + pid + ":0", second = ".filerecv:" + pid + ":1";
    write_file(rx.dir / first, "not the receiver's");
    write_file(rx.dir / second, "not the receiver's either");
    std::vector<name_case> cases = {
        {"the first staging name", first, ".filerecv " + pid + " 0"},
        {"the second staging name", second, ".filerecv " + pid + " 1"},
        {"the prefix", ".filerecv:", ".filerecv "},
    };
    const auto outside = outside_snapshot(rx);
    for (const auto& c : cases) {
        std::string content = std::string("content of ") + c.what;
        ASSERT_TRUE(send_transfer(rx.port, c.sent, content));
        ASSERT_TRUE(rx.wait_out(received_line(c.cleaned))) << rx.err();
        EXPECT_EQ(rx.file(c.cleaned), content);
    }
    EXPECT_EQ(rx.file(first), "not the receiver's");
    EXPECT_EQ(rx.file(second), "not the receiver's either");
    EXPECT_EQ(rx.listing(), (names{".filerecv ", ".filerecv " + pid + " 0",
                                   ".filerecv " + pid + " 1", first, second}));
    EXPECT_EQ(outside_snapshot(rx), outside);
}

// What is already at the target name (or where incomplete data is kept) is replaced as an
// entry: a link is never followed, its target never changes, and a FIFO is
// never opened, so the worker cannot block on it.
TEST(HostileNames, ThingsAtTheTarget)
{
    test_receiver rx = start_receiver();
    const fs::path d = rx.dir, outside = rx.root / "outside";
    write_file(outside, "outside, must not change");
    fs::create_directory(rx.root / "outside-dir");
    fs::create_symlink(outside, d / "symlink");
    fs::create_symlink(rx.root / "outside-dir", d / "dir-symlink");
    fs::create_symlink(rx.root / "created-through-link", d / "dangling");
    fs::create_hard_link(outside, d / "hardlink");
    fs::create_symlink("loop", d / "loop");
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    fs::create_directory(d / ".filerecv-partial");
    ASSERT_EQ(mkfifo(kept_incomplete(rx, "partial-fifo").c_str(), 0644), 0);
    fs::create_symlink(outside, kept_incomplete(rx, "partial-link"));
    fs::create_directory(kept_incomplete(rx, "partial-dir"));

    const auto before = outside_snapshot(rx);
    run_cases(rx, {
                      {"a symlink to a file outside", "symlink", "symlink"},
                      {"a symlink to a directory outside", "dir-symlink", "dir-symlink"},
                      {"a dangling symlink", "dangling", "dangling"},
                      {"a hard link to a file outside", "hardlink", "hardlink"},
                      {"a symlink loop", "loop", "loop"},
                      {"a FIFO", "fifo", "fifo"},
                  });
    EXPECT_EQ(outside_snapshot(rx), before);
    EXPECT_EQ(fs::hard_link_count(outside), 1u);  // the link in the directory was replaced
    EXPECT_FALSE(fs::exists(rx.root / "created-through-link"));
    EXPECT_TRUE(fs::is_empty(rx.root / "outside-dir"));

    // Incomplete transfers keep their data the same way; a directory there
    // cannot be replaced and is reported.
    struct {
        std::string name, line;
        bool kept;
    } partials[] = {
        {"partial-fifo", incomplete_line("partial-fifo", 3, 9, "the sender closed the connection"),
         true},
        {"partial-link", incomplete_line("partial-link", 3, 9, "the sender closed the connection"),
         true},
        {"partial-dir",
         incomplete_dropped_line("partial-dir", 3, 9, "the sender closed the connection",
                                 reason_text(EISDIR)),
         false},
    };
    for (const auto& p : partials) {
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes(p.name, 9) + "abc"));
        c.shut_write();
        ASSERT_TRUE(c.wait_closed());
        ASSERT_TRUE(rx.wait_err(p.line)) << rx.err();
        fs::path kept = kept_incomplete(rx, p.name);
        if (p.kept) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept))) << p.name;
            EXPECT_EQ(read_file(kept), "abc");
        } else {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(kept)));
            EXPECT_TRUE(fs::is_empty(kept));
        }
    }
    EXPECT_EQ(outside_snapshot(rx), before);
    for (const auto& n : rx.listing())
        EXPECT_NE(n.rfind(".filerecv:", 0), 0u) << "staging file left: " << n;
}

// A link at the place of the directory for incomplete data is not
// followed: the data is dropped, and nothing outside changes.
TEST(HostileNames, LinkAtTheIncompleteDirectory)
{
    if (windows_receiver())
        GTEST_SKIP() << "a POSIX symbolic link";
    test_receiver rx = start_receiver();
    fs::create_directory(rx.root / "outside-dir");
    fs::create_symlink(rx.root / "outside-dir", rx.dir / ".filerecv-partial");
    const auto before = outside_snapshot(rx);
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", 9) + "abc"));
    c.shut_write();
    ASSERT_TRUE(rx.wait_err(incomplete_dropped_line("doc", 3, 9, "the sender closed the connection",
                                                    reason_text(ENOTDIR))))
        << rx.err();
    EXPECT_TRUE(fs::is_empty(rx.root / "outside-dir"));
    EXPECT_EQ(outside_snapshot(rx), before);
}
