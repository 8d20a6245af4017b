// Trees that change while the real filesend sends them: a directory
// swapped for a link or another directory, a file replaced, and files of
// every size that grow or vanish after the scan. Nothing from outside the
// tree reaches the archive, each member that is not what the scan saw goes
// as zeros of its recorded size with a warning that names it, and the exit
// status is 1. A peer of the test's own stops reading while the tree is
// changed, with the sender in the middle of a large first file.
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace {

constexpr std::size_t header_size_on_wire = 528;

// A peer that reads the first pause_after bytes, then stops reading until
// resumed, then reads to the end and keeps what came after the header in
// a file; once the sender has ended its side, it closes in order, as a
// receiver does once the file is stored.
struct pausing_peer {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread worker;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> resumed{false};
    std::uint64_t pause_after;

    pausing_peer(const fs::path& into, std::uint64_t pause_at) : pause_after(pause_at)
    {
        listener = listen_on_loopback(&port);
        if (listener >= 0)
            worker = std::thread([this, into] { serve(into); });
    }

    bool paused() const { return received >= pause_after; }

    void serve(const fs::path& into)
    {
        int c = accept_within(listener, 20s);
        if (c < 0)
            return;
        std::ofstream out(into, std::ios::binary);
        std::uint64_t header_left = header_size_on_wire;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::vector<char> buf(65536);
        while (std::chrono::steady_clock::now() < deadline) {
            if (paused() && !resumed) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1)
                continue;
            std::size_t want = buf.size();
            if (!resumed)
                want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(want, pause_after - received));
            ssize_t n = recv(c, buf.data(), want, 0);
            if (n <= 0)
                break;
            std::size_t skip = static_cast<std::size_t>(
                std::min<std::uint64_t>(header_left, static_cast<std::uint64_t>(n)));
            header_left -= skip;
            out.write(buf.data() + skip, n - static_cast<std::streamsize>(skip));
            received += static_cast<std::uint64_t>(n);
        }
        out.close();
        ::close(c);
    }

    void finish()
    {
        resumed = true;
        if (worker.joinable())
            worker.join();
    }

    ~pausing_peer()
    {
        finish();
        if (listener >= 0)
            ::close(listener);
    }
};

// The content of member in archive, as GNU tar extracts it; nullopt when
// tar cannot.
std::optional<std::string> member_content(const fs::path& archive, const std::string& member)
{
    sender_options o;
    o.binary = command_path("tar");
    sender_run run = run_sender({"-x", "-O", "-f", archive.string(), member}, o);
    if (run.status != 0) {
        ADD_FAILURE() << "tar: " << run.err;
        return std::nullopt;
    }
    return run.out;
}

// What the sender says of a member sent as zeros, for reason.
std::string zeros_line(const fs::path& path, const std::string& reason)
{
    return "filesend: " + path.string() + ": warning: " + reason + "; sent as zeros\n";
}

// The sender reads a few batches ahead of the socket, and a file larger
// than 64 KiB is a batch of its own: the large first file and, after it,
// more such files than it reads ahead (b_10 ...), each 70 KiB, come
// before the entries that a test changes (m_...).
void make_tree(const fs::path& top)
{
    fs::create_directories(top);
    write_file(top / "a_big.bin", pattern_bytes(32u << 20, 5));
    for (int i = 0; i < 24; ++i)
        write_file(top / ("b_" + std::to_string(10 + i)),
                   pattern_bytes(70000, static_cast<unsigned>(i)));
}

struct sent_tree {
    sender_run run;
    std::string archive;  // as stored, without the header
    fs::path stored;
};

// Sends top to a pausing peer, which stops once the sender is inside the
// first (large) file; change then alters the tree, and the peer reads on.
// The tree is made by make_tree, so that what changes lies beyond what
// the sender has read ahead.
sent_tree send_changed(const fs::path& work, const fs::path& top,
                       const std::function<void()>& change)
{
    sent_tree sent;
    sent.stored = work / "stored.tar";
    pausing_peer peer(sent.stored, 1 << 20);
    std::thread changer([&] {
        if (wait_until([&] { return peer.paused(); }, 20s))
            change();
        peer.resumed = true;
    });
    sent.run = run_sender({"127.0.0.1:" + std::to_string(peer.port), top.string()});
    changer.join();
    peer.finish();
    sent.archive = read_file(sent.stored);
    return sent;
}

}  // namespace

// The tree holds a large first file, then m_sub/f.txt; an outside
// directory holds a file of the same size and its own bytes. While the
// large file goes out, the tree is changed as the case says; f.txt must
// arrive as zeros, never as the outside bytes.
TEST(ChangingTree, NothingFromOutsideTheTreeAndNoOtherFile)
{
    if (command_path("tar").empty())
        GTEST_SKIP() << "needs GNU tar to read the archive";
    const std::string secret = pattern_bytes(5000, 77);
    struct change_case {
        const char* what;
        std::function<void(const fs::path& work, const fs::path& top)> change;
        std::string reason;
    };
    const change_case cases[] = {
        {"a directory swapped for a link to one outside",
         [](const fs::path& work, const fs::path& top) {
             fs::rename(top / "m_sub", work / "moved");
             fs::create_directory_symlink(work / "outside", top / "m_sub");
         },
         "a directory above it was replaced"},
        {"a directory swapped for another directory",
         [](const fs::path& work, const fs::path& top) {
             fs::rename(top / "m_sub", work / "moved");
             fs::create_directory(top / "m_sub");
             fs::copy_file(work / "outside" / "f.txt", top / "m_sub" / "f.txt");
         },
         "a directory above it was replaced"},
        {"a file swapped for a link to one outside",
         [](const fs::path& work, const fs::path& top) {
             fs::remove(top / "m_sub" / "f.txt");
             fs::create_symlink(work / "outside" / "f.txt", top / "m_sub" / "f.txt");
         },
         "no longer a regular file"},
        {"a file replaced by another file",
         [](const fs::path& work, const fs::path& top) {
             fs::copy_file(work / "outside" / "f.txt", top / "m_sub" / "new");
             fs::rename(top / "m_sub" / "new", top / "m_sub" / "f.txt");
         },
         "replaced by another file"},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path work = work_directory("swapped");
        fs::path top = work / "tree";
        make_tree(top);
        fs::create_directories(top / "m_sub");
        fs::create_directories(work / "outside");
        write_file(top / "m_sub" / "f.txt", pattern_bytes(5000, 6));
        write_file(top / "z_last.txt", "after the changed one\n");
        write_file(work / "outside" / "f.txt", secret);

        sent_tree sent = send_changed(work, top, [&] { c.change(work, top); });
        EXPECT_EQ(sent.run.status, 1) << sent.run.err;
        EXPECT_NE(sent.run.err.find(zeros_line(top / "m_sub" / "f.txt", c.reason)),
                  std::string::npos)
            << sent.run.err;
        EXPECT_EQ(sent.archive.find(secret), std::string::npos)
            << "the outside file's bytes are in the archive";
        EXPECT_EQ(sent.archive.find(secret.substr(0, 512)), std::string::npos);
        const std::optional<std::string> f = member_content(sent.stored, "tree/m_sub/f.txt");
        EXPECT_TRUE(f == std::string(5000, '\0')) << "tree/m_sub/f.txt is not 5000 zeros";
        EXPECT_FALSE(f == secret) << "tree/m_sub/f.txt holds the outside file";
        EXPECT_EQ(member_content(sent.stored, "tree/z_last.txt"), "after the changed one\n");
        fs::remove_all(work);
    }
}

// One rule for every size: a file that grows or vanishes after the scan
// is told of, and makes the exit status 1, be it empty or not.
TEST(ChangingTree, EmptyFilesThatGrowOrVanishAreToldOfLikeOthers)
{
    if (command_path("tar").empty())
        GTEST_SKIP() << "needs GNU tar to read the archive";
    struct size_case {
        std::size_t size;
        bool grows;  // else it vanishes
    };
    const size_case cases[] = {{0, true}, {0, false}, {1, true}, {1, false}};
    for (const size_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.grows ? " bytes, grows" : " bytes, vanishes"));
        fs::path work = work_directory("empty");
        fs::path top = work / "tree";
        make_tree(top);
        const std::string content(c.size, 'x');
        write_file(top / "m_changes", content);
        write_file(top / "z_stays", "");

        sent_tree sent = send_changed(work, top, [&] {
            if (c.grows)
                std::ofstream(top / "m_changes", std::ios::binary | std::ios::app) << "more";
            else
                fs::remove(top / "m_changes");
        });
        EXPECT_EQ(sent.run.status, 1) << sent.run.err;
        const std::string warning = c.grows ? "filesend: " + (top / "m_changes").string() +
                                                  ": warning: grew while sent; cut to " +
                                                  std::to_string(c.size) + " bytes\n"
                                            : zeros_line(top / "m_changes", reason_text(ENOENT));
        EXPECT_NE(sent.run.err.find(warning), std::string::npos) << sent.run.err;
        EXPECT_EQ(sent.run.err.find("z_stays"), std::string::npos) << sent.run.err;
        EXPECT_EQ(member_content(sent.stored, "tree/m_changes"),
                  c.grows ? content : std::string(c.size, '\0'));
        fs::remove_all(work);
    }
}

// A tree deeper than the directories the sender holds open, sent with a
// descriptor limit of 16: every file arrives whole. Each directory on the
// way is opened again from the deepest one held.
TEST(ChangingTree, ADeepTreeUnderASmallDescriptorLimit)
{
    if (command_path("tar").empty())
        GTEST_SKIP() << "needs GNU tar to read the archive";
    test_receiver rx = start_receiver();
    fs::path work = work_directory("deep");
    fs::path top = work / "deep";
    fs::path at = top;
    std::vector<std::string> members;
    for (int level = 0; level < 40; ++level) {
        at /= "d" + std::to_string(level);
        fs::create_directories(at);
        for (int f = 0; f < 2; ++f) {
            write_file(at / ("f" + std::to_string(f)),
                       pattern_bytes(static_cast<std::size_t>(level * 100 + f), level));
            members.push_back(fs::relative(at / ("f" + std::to_string(f)), work).string());
        }
        // A sibling at each level, so that the way down is left and taken
        // again.
        fs::create_directories(at.parent_path() / ("s" + std::to_string(level)));
        write_file(at.parent_path() / ("s" + std::to_string(level)) / "g",
                   "sibling " + std::to_string(level));
        members.push_back(
            fs::relative(at.parent_path() / ("s" + std::to_string(level)) / "g", work).string());
    }
    sender_options o;
    o.binary = "/bin/sh";
    sender_run run = run_sender({"-c", "ulimit -n 16 && exec \"$0\" \"$@\"", sender_binary(),
                                 receiver_address(rx), top.string()},
                                o);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(rx.wait_out(received_line("deep.tar")));
    for (const std::string& m : members)
        EXPECT_TRUE(member_content(rx.dir / "deep.tar", m) == read_file(work / m)) << m;
    fs::remove_all(work);
}
