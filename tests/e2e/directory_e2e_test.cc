// Directories sent by the real filesend as one archive: what the receiver
// stored, extracted with GNU tar and with bsdtar, is the tree that was
// sent (contents, modes, times, links); and what the archive holds when the
// tree changes while it is sent.
#include "child_process.h"
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

namespace {

constexpr std::size_t header_size_on_wire = 528;

// What a tree holds at a path, as tar keeps it: the kind, the permission
// bits, the modification time in whole seconds, and the content of a file
// or the target of a link.
struct entry_state {
    char kind;  // f, d or l
    unsigned mode;
    long long modified;
    std::string content;

    bool operator==(const entry_state&) const = default;
};

// The tree at root, root itself as "".
std::map<std::string, entry_state> tree_state(const fs::path& root)
{
    std::map<std::string, entry_state> state;
    std::vector<fs::path> paths{root};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        paths.push_back(it->path());
    for (const fs::path& path : paths) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
            continue;
        }
        entry_state e{'?', static_cast<unsigned>(st.st_mode & 07777),
                      static_cast<long long>(st.st_mtime), ""};
        if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            e.content = read_file(path);
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.content = fs::read_symlink(path).string();
            e.mode = 0;  // a link's own bits are not kept on Linux
        }
        state[path == root ? "" : fs::relative(path, root).string()] = e;
    }
    return state;
}

// The first difference between two trees, or "".
std::string tree_difference(const std::map<std::string, entry_state>& want,
                            const std::map<std::string, entry_state>& got)
{
    for (const auto& [path, e] : want) {
        auto g = got.find(path);
        if (g == got.end())
            return "missing: " + path;
        if (g->second.kind != e.kind)
            return path + ": kind " + g->second.kind + " instead of " + e.kind;
        if (g->second.mode != e.mode)
            return path + ": mode " + std::to_string(g->second.mode) + " instead of " +
                   std::to_string(e.mode);
        if (g->second.modified != e.modified)
            return path + ": time " + std::to_string(g->second.modified) + " instead of " +
                   std::to_string(e.modified);
        if (g->second.content != e.content)
            return path + ": other content (" + std::to_string(g->second.content.size()) +
                   " bytes instead of " + std::to_string(e.content.size()) + ")";
    }
    for (const auto& [path, e] : got) {
        if (want.count(path) == 0)
            return "not in the tree sent: " + path;
    }
    return "";
}

void set_time(const fs::path& path, long long seconds)
{
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << "utimensat " << path << ": " << std::strerror(errno);
}

struct extractor {
    const char* name;
    std::string program;
    std::vector<std::string> args;  // before the archive and the directory
};

// GNU tar and bsdtar, each as a user runs it to unpack an archive whole.
std::vector<extractor> extractors()
{
    std::vector<extractor> found;
    std::string gnu = command_path("tar"), bsd = command_path("bsdtar");
    if (!gnu.empty())
        found.push_back({"GNU tar", gnu, {"--extract", "--preserve-permissions", "--file"}});
    if (!bsd.empty())
        found.push_back({"bsdtar", bsd, {"-x", "-p", "-f"}});
    return found;
}

// Extracts archive into a new directory with each extractor and compares
// what it made with want.
void expect_extracted(const fs::path& archive, const fs::path& work, const std::string& top,
                      const std::map<std::string, entry_state>& want)
{
    const std::vector<extractor> tools = extractors();
    if (tools.size() < 2)
        ADD_FAILURE() << "GNU tar and bsdtar are both needed (Debian: tar, libarchive-tools)";
    for (const extractor& x : tools) {
        fs::path into = work / (std::string("extracted-") + (x.name[0] == 'G' ? "gnu" : "bsd"));
        fs::create_directories(into);
        sender_options o;
        o.binary = x.program;
        std::vector<std::string> a = x.args;
        a.push_back(archive.string());
        a.push_back("-C");
        a.push_back(into.string());
        sender_run run = run_sender(a, o);
        EXPECT_EQ(run.status, 0) << x.name << ": " << run.err;
        // A name that is not UTF-8 and too long for a ustar header goes in
        // a pax record with hdrcharset=BINARY, as POSIX has it; GNU tar
        // does not know that keyword, says so, and takes the bytes as
        // they are, which is what the keyword asks for.
        std::string err;
        for (const std::string& line : lines_of(run.err)) {
            if (!line.empty() &&
                line.find("Ignoring unknown extended header keyword 'hdrcharset'") ==
                    std::string::npos)
                err += line + "\n";
        }
        EXPECT_EQ(err, "") << x.name;
        EXPECT_EQ(tree_difference(want, tree_state(into / top)), "") << x.name;
        fs::remove_all(into);
    }
}

// A peer that reads slowly, 64 KiB every pause, and keeps what came after
// the header in a file; once the sender has ended its side, it closes in
// order, as a receiver does once the file is stored.
struct slow_storing_peer {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread worker;
    std::atomic<std::uint64_t> received{0};
    std::string header;

    slow_storing_peer(const fs::path& into, std::chrono::milliseconds pause)
    {
        listener = listen_on_loopback(&port);
        if (listener >= 0)
            worker = std::thread([this, into, pause] { serve(into, pause); });
    }

    void serve(const fs::path& into, std::chrono::milliseconds pause)
    {
        int c = accept_within(listener, 20s);
        if (c < 0)
            return;
        std::ofstream out(into, std::ios::binary);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::vector<char> buf(65536);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1)
                continue;
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            std::size_t skip = 0;
            if (header.size() < header_size_on_wire) {
                skip = std::min<std::size_t>(header_size_on_wire - header.size(),
                                             static_cast<std::size_t>(n));
                header.append(buf.data(), skip);
            }
            out.write(buf.data() + skip, n - static_cast<std::streamsize>(skip));
            received += static_cast<std::uint64_t>(n);
            std::this_thread::sleep_for(pause);
        }
        out.close();
        ::close(c);
    }

    void finish()
    {
        if (worker.joinable())
            worker.join();
    }

    ~slow_storing_peer()
    {
        finish();
        if (listener >= 0)
            ::close(listener);
    }
};

}  // namespace

TEST(Directory, TreeArrivesAsAnArchiveThatBothTarsExtract)
{
    test_receiver rx = start_receiver();
    fs::path work = work_directory("tree");
    fs::path top = work / "photos";
    fs::create_directories(top / "2024" / "empty");
    fs::create_directories(top / "deep" / std::string(90, 'd') / std::string(90, 'e'));
    write_file(top / "a.txt", "hello\n");
    write_file(top / "2024" / "empty-file", "");
    write_file(top / "2024" / "one-block", pattern_bytes(512, 2));
    write_file(top / "2024" / "one-block-and-a-byte", pattern_bytes(513, 3));
    write_file(top / "big.bin", pattern_bytes(3u << 20, 4));
    write_file(top / std::string(150, 'L'), "a name of 150 bytes");
    write_file(top / "deep" / std::string(90, 'd') / std::string(90, 'e') / "file",
               "a path of 200 bytes");
    write_file(top / "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x85.txt", "UTF-8");
    write_file(top / "not-utf8-\xff\xfe", "bytes");
    write_file(top / ("not-utf8-and-long-\xff" + std::string(120, 'x')), "long bytes");
    write_file(top / "script.sh", "#!/bin/sh\n");
    fs::permissions(top / "script.sh", fs::perms(0750));
    fs::permissions(top / "a.txt", fs::perms(0604));
    fs::permissions(top / "2024", fs::perms(0700));
    fs::create_symlink("../a.txt", top / "2024" / "link-to-a");
    fs::create_symlink("/nowhere/at/all", top / "dangling");
    fs::create_symlink(std::string(150, 't'), top / "long-link");
    // Left out, with a warning each.
    ASSERT_EQ(mkfifo((top / "fifo").c_str(), 0644), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string socket_path = (top / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size());
    int unix_socket = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(unix_socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    set_time(top / "big.bin", 1000000000);         // 2001
    set_time(top / "a.txt", 1577836800);           // 2020
    set_time(top / "2024" / "empty", 1234567890);
    set_time(top / "dangling", 1500000000);
    set_time(top, 1600000000);  // after the entries in it were made
    std::map<std::string, entry_state> want = tree_state(top);
    want.erase("fifo");
    want.erase("socket");

    sender_run run = run_sender({receiver_address(rx), top.string()});
    ::close(unix_socket);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex("(^|\n)filesend: " + top.string() +
                                                      "/fifo: warning: a FIFO; left out\n")))
        << run.err;
    EXPECT_NE(run.err.find("filesend: " + top.string() + "/socket: warning: a socket; left out\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("photos.tar: "), std::string::npos) << run.err;
    ASSERT_TRUE(rx.wait_out(received_line("photos.tar")));
    EXPECT_EQ(rx.listing(), std::vector<std::string>{"photos.tar"});
    expect_extracted(rx.dir / "photos.tar", work, "photos", want);
    struct stat st;
    ASSERT_EQ(stat((rx.dir / "photos.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_size % 10240, 0);  // whole records
    fs::remove_all(work);
}

TEST(Directory, TenThousandSmallFiles)
{
    test_receiver rx = start_receiver();
    fs::path work = work_directory("many");
    fs::path top = work / "many";
    for (int d = 0; d < 100; ++d) {
        fs::path dir = top / ("dir-" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f)
            write_file(dir / ("file-" + std::to_string(f)),
                       pattern_bytes(static_cast<std::size_t>(f * 7 + d), d * 100 + f));
    }
    const std::map<std::string, entry_state> want = tree_state(top);
    ASSERT_EQ(want.size(), 1u + 100 + 10000);
    const auto started = std::chrono::steady_clock::now();
    sender_run run = run_sender({"-n", "ten-thousand.tar", receiver_address(rx), top.string()});
    std::cout << "10,000 files sent in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(
        run.err,
        std::regex(
            R"(ten-thousand\.tar: [0-9.]+ MiB sent in [^\n]+\n(ten-thousand\.tar: plus [^\n]+\n)?)")))
        << run.err;
    ASSERT_TRUE(rx.wait_out(received_line("ten-thousand.tar")));
    expect_extracted(rx.dir / "ten-thousand.tar", work, "many", want);
    fs::remove_all(work);
}

namespace {

// What a tar writes of the sparse test's members: the content it
// extracts to standard output, checked as it comes.
struct stream_check {
    std::uint64_t size;   // of the sparse file: "head", zeros, "tail"
    std::string after;    // the file after it
    std::uint64_t at = 0;
    bool same = true;

    char expected(std::uint64_t i) const
    {
        if (i < 4)
            return "head"[i];
        if (i < size - 4)
            return 0;
        if (i < size)
            return "tail"[i - (size - 4)];
        return i - size < after.size() ? after[i - size] : '?';
    }

    void take(const char* data, std::size_t n)
    {
        static const std::vector<char> zeros(1 << 20, 0);
        for (std::size_t k = 0; k < n && same;) {
            std::uint64_t i = at + k;
            if (i >= 4 && i < size - 4) {
                std::size_t run = static_cast<std::size_t>(
                    std::min<std::uint64_t>({n - k, size - 4 - i, zeros.size()}));
                same = std::memcmp(data + k, zeros.data(), run) == 0;
                k += run;
            } else {
                same = i < size + after.size() && data[k] == expected(i);
                ++k;
            }
        }
        at += n;
    }
};

// Makes a pipe whose buffer holds 1 MiB, so that 8 GiB go through in
// fewer turns.
bool wide_pipe(int (&p)[2])
{
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    return true;
}

}  // namespace

// The archive of a file over 8 GiB, a sparse one, so that neither the tree
// nor the sending costs that much disk: its holes go as zeros that are
// never read. What arrives goes straight into GNU tar and bsdtar, instead
// of onto the receiver's disk, and each writes the content of that file
// and of the one after it to a pipe that the test reads and checks:
// 8 GiB over loopback and 16 GiB through pipes, and no disk.
TEST(Directory, ASparseFileOverEightGibibytes)
{
    const std::vector<extractor> tools = extractors();
    if (tools.size() < 2)
        GTEST_SKIP() << "GNU tar and bsdtar are both needed (Debian: tar, libarchive-tools)";
    if (generic_posix_programs())
        GTEST_SKIP() << "a sender that cannot tell holes reads all 8 GiB of them";
    fs::path work = work_directory("sparse");
    fs::path top = work / "top";
    fs::create_directories(top);
    const std::uint64_t size = (8ull << 30) + 8192;  // beyond what a ustar header holds
    {
        std::ofstream f(top / "sparse.bin", std::ios::binary);
        f << "head";
    }
    fs::resize_file(top / "sparse.bin", size - 4);
    std::ofstream(top / "sparse.bin", std::ios::binary | std::ios::app) << "tail";
    const std::string after = "after the big one\n";
    write_file(top / "z-after.txt", after);

    struct consumer {
        pid_t pid = -1;
        int feed = -1;
        std::thread reader;
        stream_check check;
        fs::path err;
    };
    std::vector<consumer> consumers(tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        consumer& c = consumers[i];
        c.check = {size, after};
        c.err = work / ("err-" + std::to_string(i));
        int in[2], out[2];
        ASSERT_TRUE(wide_pipe(in) && wide_pipe(out));
        child_plan plan;
        plan.argv = {tools[i].program, "-x", "-O", "-v", "-f", "-", "top/sparse.bin",
                     "top/z-after.txt"};
        plan.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        plan.standard[0] = in[0];
        plan.standard[1] = out[1];
        plan.standard[2] = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        c.pid = spawn_child(plan);
        ::close(in[0]);
        ::close(out[1]);
        ::close(plan.standard[2]);
        c.feed = in[1];
        c.reader = std::thread([&c, fd = out[0]] {
            std::vector<char> buf(1 << 20);
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0)
                c.check.take(buf.data(), static_cast<std::size_t>(n));
            ::close(fd);
        });
    }

    std::uint16_t port = 0;
    int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    std::string header;
    std::uint64_t forwarded = 0;
    std::thread peer([&] {
        int c = accept_within(listener, 20s);
        if (c < 0)
            return;
        std::vector<char> buf(1 << 20);
        const auto deadline = std::chrono::steady_clock::now() + 200s;
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            std::size_t skip = std::min<std::size_t>(header_size_on_wire - header.size(),
                                                     static_cast<std::size_t>(n));
            header.append(buf.data(), skip);
            for (consumer& k : consumers) {
                for (std::size_t at = skip; at < static_cast<std::size_t>(n);) {
                    ssize_t w = write(k.feed, buf.data() + at, static_cast<std::size_t>(n) - at);
                    if (w <= 0)
                        break;
                    at += static_cast<std::size_t>(w);
                }
            }
            forwarded += static_cast<std::uint64_t>(n) - skip;
        }
        ::close(c);  // in order: stored, as far as the sender can tell
    });
    const auto started = std::chrono::steady_clock::now();
    sender_run run = run_sender({"127.0.0.1:" + std::to_string(port), top.string()});
    peer.join();
    ::close(listener);
    std::vector<int> statuses;
    for (consumer& c : consumers) {
        ::close(c.feed);
        int status = 0;
        waitpid(c.pid, &status, 0);
        c.reader.join();
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    std::cout << "a sparse file of 8 GiB sent and checked by both tars in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(header.size(), header_size_on_wire);
    std::uint64_t announced = 0;
    for (int i = 7; i >= 0; --i)
        announced =
            announced << 8 | static_cast<unsigned char>(header[520 + static_cast<std::size_t>(i)]);
    EXPECT_EQ(announced, forwarded);
    EXPECT_GT(announced, size);
    for (std::size_t i = 0; i < consumers.size(); ++i) {
        EXPECT_EQ(statuses[i], 0) << tools[i].name << ": " << read_file(consumers[i].err);
        EXPECT_TRUE(consumers[i].check.same)
            << tools[i].name << ": differs near byte " << consumers[i].check.at;
        EXPECT_EQ(consumers[i].check.at, size + after.size()) << tools[i].name;
    }
    fs::remove_all(work);
}

// Entries that cannot be read are found while the tree is scanned: each
// is named, and nothing is sent for the directory, before any connection.
// The sender runs as nobody, so that root's right to read everything does
// not hide them.
TEST(Directory, UnreadableEntriesSendNothingForTheDirectory)
{
    if (geteuid() != 0 || command_path("setpriv").empty())
        GTEST_SKIP() << "needs root and setpriv, to run the sender as another user";
    test_receiver rx = start_receiver();
    fs::path work = work_directory("unreadable");
    fs::permissions(work, fs::perms(0755));
    fs::path top = work / "tree";
    fs::create_directories(top / "locked");
    write_file(top / "fine.txt", "fine");
    write_file(top / "secret", "secret");
    write_file(top / "locked" / "inside", "x");
    fs::permissions(top / "secret", fs::perms(0600));
    fs::permissions(top / "locked", fs::perms(0700));
    fs::path good = work / "good.txt";
    write_file(good, "sent all the same");
    sender_options o;
    o.binary = command_path("setpriv");
    sender_run run =
        run_sender({"--reuid=65534", "--regid=65534", "--clear-groups", "--", sender_binary(),
                    receiver_address(rx), top.string(), good.string()},
                   o);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string denied = ": cannot read: " + reason_text(EACCES) + "\n";
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("filesend: \\[1/2\\] " + top.string() + "/locked" + denied +
                            "filesend: \\[1/2\\] " + top.string() + "/secret" + denied +
                            "filesend: \\[1/2\\] " + top.string() +
                            ": not sent: 2 entries in it cannot be read\n"
                            "\\[2/2\\] good\\.txt: 17 bytes sent in [^\n]+\n2 files: 1 stored, 1 "
                            "failed; [^\n]+\n")))
        << run.err;
    ASSERT_TRUE(rx.wait_out(received_line("good.txt")));
    EXPECT_EQ(rx.out(),
              listening_line(rx.port) + receiving_line("good.txt", 17) + received_line("good.txt"));
    fs::remove_all(work);
}

// Files that change size while the archive is sent keep the size the scan
// recorded, so that the archive is as long as announced: one that grows is
// cut, one that shrinks is padded with zeros; each is named, and the exit
// status says the archive is not a faithful copy.
TEST(Directory, FilesThatChangeSizeWhileSentKeepTheirRecordedSize)
{
    fs::path work = work_directory("changing");
    fs::path top = work / "logs";
    fs::create_directories(top);
    const std::string grown = pattern_bytes(32u << 20, 5);
    write_file(top / "a-grows", grown);
    write_file(top / "b-shrinks", pattern_bytes(100000, 6));
    write_file(top / "c-stays", "steady");
    std::map<std::string, entry_state> want = tree_state(top);
    want["b-shrinks"].content = std::string(100000, '\0');

    // About 30 MiB/s: a second for the first file, more than the socket
    // buffers hold, in which the two change as soon as the first bytes
    // have arrived.
    fs::path stored = work / "stored.tar";
    slow_storing_peer peer(stored, 2ms);
    std::thread changer([&] {
        if (!wait_until([&] { return peer.received > 0; }, 20s))
            return;
        std::ofstream(top / "a-grows", std::ios::binary | std::ios::app)
            << "a line added while it is sent\n";
        fs::resize_file(top / "b-shrinks", 0);
    });
    sender_run run = run_sender({"127.0.0.1:" + std::to_string(peer.port), top.string()});
    changer.join();
    peer.finish();
    // The changed files' times changed with them; the archive keeps the
    // times the scan saw.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("filesend: " + top.string() +
                           "/a-grows: warning: grew while sent; cut to 33554432 bytes\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("filesend: " + top.string() +
                           "/b-shrinks: warning: shrank while sent; padded with zeros\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("logs.tar: "), std::string::npos) << run.err;
    ASSERT_TRUE(fs::exists(stored));
    expect_extracted(stored, work, "logs", want);
    fs::remove_all(work);
}
