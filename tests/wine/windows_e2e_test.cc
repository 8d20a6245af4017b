// What Windows makes of names, staging files and the console, run against
// the real programs: under Wine by tests/wine/run, and against the Linux
// build like every other test, where a case says what POSIX does instead
// or skips when it has no counterpart there.
#include "../e2e/child_process.h"
#include "../e2e/receiver_process.h"
#include "../e2e/sender_process.h"
#include "../e2e/support.h"
#include "../e2e/wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

namespace {

constexpr std::size_t header_size_on_wire = 528;
constexpr std::size_t name_field_size = 518;

// The staging files in the receiver's directory, by name.
names staging_files(const test_receiver& rx) { return ::staging_files(rx.dir); }

// Waits until the one staging file holds at least size bytes; its name, or
// "" on time-out.
std::string wait_for_staging_file(const test_receiver& rx, std::uintmax_t size)
{
    std::string found;
    wait_until(
        [&] {
            for (const std::string& name : staging_files(rx)) {
                std::error_code ignored;
                if (fs::file_size(rx.dir / name, ignored) >= size) {
                    found = name;
                    return true;
                }
            }
            return false;
        },
        10s);
    return found;
}

// A listener of the test's own that takes one connection, keeps every
// byte until the sender ends its side, then closes in order as a receiver
// that stored the file would.
struct capture_listener {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread worker;
    std::string bytes;

    capture_listener()
    {
        listener = listen_on_loopback(&port, 1);
        if (listener < 0)
            return;
        worker = std::thread([this] { capture(); });
    }

    void capture()
    {
        int c = accept_within(listener, 20s);
        if (c < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1)
                continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
    }

    // The name field of the header, up to its first NUL.
    std::string sent_name()
    {
        if (worker.joinable())
            worker.join();
        if (bytes.size() < header_size_on_wire)
            return "(" + std::to_string(bytes.size()) + " bytes came)";
        std::string field = bytes.substr(2, name_field_size);
        return field.substr(0, field.find('\0'));
    }

    ~capture_listener()
    {
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            ::close(listener);
    }
};

// One write call of a traced process: the descriptor and the bytes.
struct traced_write {
    int fd;
    std::string data;
};

// The bytes of a string that strace -xx wrote as \xHH escapes, from at
// (just after its opening quote) to its closing quote; *end is after that.
std::string unescape_at(const std::string& line, std::size_t at, std::size_t* end)
{
    std::string bytes;
    while (at + 3 < line.size() && line.compare(at, 2, "\\x") == 0) {
        bytes += static_cast<char>(std::stoi(line.substr(at + 2, 2), nullptr, 16));
        at += 4;
    }
    *end = at + 1;
    return bytes;
}

// The write calls in a trace written by strace -f -xx, in order: write and
// pwrite64 with their one buffer, writev with its buffers joined.
std::vector<traced_write> writes_in_trace(const std::string& trace)
{
    std::vector<traced_write> writes;
    for (const std::string& line : lines_of(trace)) {
        // PID, spaces, then the call.
        std::size_t call = line.find_first_not_of(' ', line.find(' '));
        if (call == std::string::npos)
            continue;
        std::size_t open = line.find('(', call);
        if (open == std::string::npos)
            continue;
        const std::string name = line.substr(call, open - call);
        if (name != "write" && name != "pwrite64" && name != "writev")
            continue;
        traced_write w{std::atoi(line.c_str() + open + 1), ""};
        const std::string quote_mark = name == "writev" ? "iov_base=\"" : "\"";
        std::size_t at = line.find(quote_mark, open);
        while (at != std::string::npos) {
            std::size_t end = 0;
            w.data += unescape_at(line, at + quote_mark.size(), &end);
            at = name == "writev" ? line.find(quote_mark, end) : std::string::npos;
        }
        writes.push_back(w);
    }
    return writes;
}

// The writes that carried a console stream, whose text is log: those on
// the descriptor that wrote the stream's first line, from that write on.
// (A Windows program under Wine writes through a descriptor of its own
// for each handle, whose number something else may have had before.)
std::vector<std::string> console_writes(const std::vector<traced_write>& writes,
                                        const std::string& log)
{
    const std::string first_line = log.substr(0, log.find('\n') + 1);
    std::vector<std::string> found;
    int fd = -1;
    for (const traced_write& w : writes) {
        if (fd < 0 && w.data.rfind(first_line, 0) == 0)
            fd = w.fd;
        if (fd >= 0 && w.fd == fd)
            found.push_back(w.data);
    }
    return found;
}

// text cut after each LF, the LF kept with its line.
std::vector<std::string> raw_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// Runs Wine's cmd.exe (FILERECV_TEST_WINE_CMD, set by tests/wine/run) with
// args in dir; what it printed, CR LF as LF.
std::string run_wine_cmd(const std::vector<std::string>& args, const fs::path& dir)
{
    sender_options o;
    o.binary = from_environment("FILERECV_TEST_WINE_CMD", "");
    o.cwd = dir;
    o.limit = 60s;
    sender_run run = run_sender(args, o);
    EXPECT_EQ(run.status, 0) << run.err;
    return console_text(run.out, true);
}

// The 8.3 short name that Windows gives the file name in dir, from cmd's
// "dir /a /x" (hidden files too), or "" when it has none; the listing goes
// into *shown.
std::string short_name(const fs::path& dir, const std::string& name, std::string* shown)
{
    *shown = run_wine_cmd({"/c", "dir", "/a", "/x"}, dir);
    std::istringstream listing(*shown);
    std::string line;
    while (std::getline(listing, line)) {
        // date, time, AM or PM, size, [short name,] name, which may hold
        // spaces: the line ends in it.
        if (line.size() <= name.size() ||
            line.compare(line.size() - name.size(), name.size(), name) != 0 ||
            line[line.size() - name.size() - 1] != ' ')
            continue;
        std::istringstream fields(line.substr(0, line.size() - name.size()));
        std::vector<std::string> tokens;
        for (std::string t; fields >> t;)
            tokens.push_back(t);
        if (tokens.size() == 5)
            return tokens[4];
    }
    return "";
}

// A file held open by a Windows program, the tests' hold_file.exe
// (FILERECV_TEST_HOLD_FILE, which tests/wine/run sets), as an editor or a
// backup agent holds one: from the constructor, once held is true, until
// the destructor lets it go and the program has ended.
struct file_holder {
    pid_t pid = -1;
    int input = -1;  // its standard input: the end lets the file go
    bool held = false;
    std::string said;  // what it wrote on standard output

    // name in dir, sharing share ("read,write": anything but deletion).
    file_holder(const fs::path& dir, const std::string& name, const std::string& share)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        child_plan plan;
        plan.argv = {from_environment("FILERECV_TEST_HOLD_FILE", ""), name, share};
        plan.cwd = dir.string();
        plan.standard[0] = in[0];
        plan.standard[1] = out[1];
        plan.standard[2] = out[1];
        pid = spawn_child(plan);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        // Wine takes a moment to start a program.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        char buf[256];
        while (pid > 0 && said.find("held") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            said.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        held = said.find("held") != std::string::npos;
    }

    file_holder(const file_holder&) = delete;
    file_holder& operator=(const file_holder&) = delete;

    ~file_holder()
    {
        if (input >= 0)
            ::close(input);
        if (pid <= 0)
            return;
        int status = 0;
        if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
            ADD_FAILURE() << "hold_file did not end when its input did";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// The classes of information that the receiver set through
// SetFileInformationByHandle to rename a file, in order: 22 for
// FileRenameInfoEx, 3 for FileRenameInfo; from Wine's trace of its file
// functions (WINEDEBUG=trace+file), whose lines read
// "0100:trace:file:SetFileInformationByHandle 0000000000000074 22 ...".
std::vector<int> renames_in_wine_trace(const std::string& trace)
{
    const std::string mark = ":SetFileInformationByHandle ";
    std::vector<int> classes;
    for (const std::string& line : lines_of(trace)) {
        std::size_t at = line.find(mark);
        if (at == std::string::npos)
            continue;
        std::istringstream fields(line.substr(at + mark.size()));
        std::string handle;
        int information_class = -1;
        if (fields >> handle >> information_class &&
            (information_class == 22 || information_class == 3))
            classes.push_back(information_class);
    }
    return classes;
}

}  // namespace

// --- Names as UTF-8 --------------------------------------------------------

// A name that is valid UTF-8 is stored under it: the directory, seen from
// Linux, holds the very bytes that were sent, and the console shows them.
// One that is not UTF-8 is stored through the ANSI code page on Windows
// (1252 under tests/wine/run), and as its bytes elsewhere.
TEST(Utf8Names, StoredAndShownUnderTheirBytes)
{
    struct {
        std::string sent, shown, stored_on_windows;
    } cases[] = {
        {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
        {"na\xc3\xafve.txt", "na\xc3\xafve.txt", "na\xc3\xafve.txt"},
        {"\xe2\x82\xac.txt", "\xe2\x82\xac.txt", "\xe2\x82\xac.txt"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"},
        {"\xf0\x9f\x93\x84 page.txt", "\xf0\x9f\x93\x84 page.txt",
         "\xf0\x9f\x93\x84 page.txt"},                       // a surrogate pair in UTF-16
        {"caf\xe9.txt", "caf\\xe9.txt", "caf\xc3\xa9.txt"},  // café in code page 1252
    };
    test_receiver rx = start_receiver();
    names expected;
    for (const auto& c : cases) {
        ASSERT_TRUE(send_transfer(rx.port, c.sent, "x" + c.sent));
        ASSERT_TRUE(rx.wait_out(received_line(c.shown))) << rx.out() << rx.err();
        EXPECT_NE(rx.out().find(receiving_line(c.shown, c.sent.size() + 1)), std::string::npos)
            << rx.out();
        const std::string stored = windows_receiver() ? c.stored_on_windows : c.sent;
        EXPECT_EQ(rx.file(stored), "x" + c.sent) << c.shown;
        expected.push_back(stored);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rx.listing(), expected);
    EXPECT_EQ(rx.err(), "");
}

// The sender sends a name as UTF-8 whether it comes from the path or from
// -n: the same bytes on the wire, which a capture listener keeps.
TEST(Utf8Names, TheSenderPutsTheSameBytesOnTheWireFromAPathAndFromDashN)
{
    struct {
        std::string file;                 // the file sent, in a directory of its own
        std::optional<std::string> name;  // -n NAME
        std::string on_the_wire;
    } cases[] = {
        {"na\xc3\xafve.txt", std::nullopt, "na\xc3\xafve.txt"},
        {"plain.bin", "na\xc3\xafve.txt", "na\xc3\xafve.txt"},
        {"\xe2\x82\xac.txt", std::nullopt, "\xe2\x82\xac.txt"},
        {"plain.bin", "\xe2\x82\xac.txt", "\xe2\x82\xac.txt"},
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", std::nullopt, "\xe6\x97\xa5\xe6\x9c\xac.txt"},
        {"\xf0\x9f\x93\x84.txt", std::nullopt, "\xf0\x9f\x93\x84.txt"},
        {"plain.bin", "\xf0\x9f\x93\x84.txt", "\xf0\x9f\x93\x84.txt"},
    };
    char pattern[] = "/tmp/filesend-utf8-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir =
        fs::path(pattern) / "d\xc3\xa9j\xc3\xa0";  // a non-ASCII directory on the way
    fs::create_directories(dir);
    for (const auto& c : cases) {
        write_file(dir / c.file, "content");
        capture_listener peer;
        std::vector<std::string> args{"127.0.0.1:" + std::to_string(peer.port)};
        if (c.name)
            args.insert(args.end(), {"-n", *c.name});
        args.push_back((dir / c.file).string());
        sender_run run = run_sender(args);
        EXPECT_EQ(peer.sent_name(), c.on_the_wire) << testing::PrintToString(c.file);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(peer.bytes.substr(std::min(peer.bytes.size(), header_size_on_wire)), "content");
        // The summary names the file as it went.
        EXPECT_NE(run.err.find(c.on_the_wire + ": 7 bytes sent in "), std::string::npos) << run.err;
    }
    fs::remove_all(pattern);
}

// --- Nothing left behind ---------------------------------------------------

// The staging file is deleted by the system when the receiver's last
// handle to it goes, so a receiver killed half-way leaves nothing. On
// POSIX the file stays until the next start removes it
// (Killed.SigkillMidTransferKeepsTheExistingFileAndARestartRemovesTheLeftover).
TEST(Staging, AKilledReceiverLeavesNoStagingFile)
{
    if (!windows_receiver())
        GTEST_SKIP() << "only Windows deletes a killed process's staging file";
    test_receiver rx = start_receiver();
    write_file(rx.dir / "doc", "the old doc");
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("doc", 100000) + pattern_bytes(1000)));
    ASSERT_FALSE(wait_for_staging_file(rx, 1000).empty())
        << "no staging file came: " << testing::PrintToString(rx.listing());
    rx.kill_now();
    EXPECT_TRUE(wait_until([&] { return staging_files(rx).empty(); }, 10s))
        << testing::PrintToString(rx.listing());
    EXPECT_EQ(rx.listing(), names{"doc"});
    EXPECT_EQ(rx.file("doc"), "the old doc");
}

// Ctrl-C reaches a Windows receiver as a console event (Wine turns SIGINT
// into one): it stops in order, keeps what came as incomplete data and
// leaves no staging file. The POSIX stop has its own tests.
TEST(Staging, CtrlCStopsInOrderThroughTheConsoleHandler)
{
    if (!windows_receiver())
        GTEST_SKIP() << "the console control handler is Windows'";
    test_receiver rx = start_receiver();
    test_connection c(rx.port);
    const std::string arrived = pattern_bytes(1000, 3);
    ASSERT_TRUE(c.send(header_bytes("doc", 100000) + arrived));
    ASSERT_FALSE(wait_for_staging_file(rx, 1000).empty()) << testing::PrintToString(rx.listing());
    const auto start = std::chrono::steady_clock::now();
    kill(rx.program_pid(), SIGINT);
    std::optional<int> status = rx.wait_exit(10s);
    ASSERT_TRUE(status) << "still running after Ctrl-C";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(*status, 0);
    EXPECT_NE(rx.out().find("Stopping on Ctrl-C.\n"), std::string::npos) << rx.out();
    EXPECT_NE(rx.err().find(incomplete_line("doc", 1000, 100000, "the receiver is stopping")),
              std::string::npos)
        << rx.err();
    EXPECT_TRUE(staging_files(rx).empty()) << testing::PrintToString(rx.listing());
    EXPECT_TRUE(read_file(kept_incomplete(rx, "doc")) == arrived);
}

// --- The console -----------------------------------------------------------

// Each console line reaches its file in one write, of either stream, and
// every write is a whole line: lines of transfers that run at once, or of
// the two streams sharing one file, cannot mix, nor is a UTF-8 character
// cut. Seen in the write calls that strace records.
TEST(Console, EachLineIsOneWrite)
{
    if (command_path("strace").empty())
        GTEST_SKIP() << "strace is not installed";
    if (!valgrind_binary().empty())
        GTEST_SKIP() << "the receiver runs under valgrind";
    const fs::path trace =
        fs::temp_directory_path() / ("filerecv-writes-" + std::to_string(getpid()));
    receiver_options o;
    o.wrapper = {
        command_path("strace"),       "-f", "-qq", "-xx", "-s", "65536", "-o", trace.string(), "-e",
        "trace=write,writev,pwrite64"};
    // LeakSanitizer cannot work under ptrace (the other tests look for leaks).
    o.environment = {asan_options_with("detect_leaks=0")};
    test_receiver rx = start_receiver(o);
    const std::string long_name(120, 'n');
    const std::string accented = "\xc3\xbc" + std::string(60, 'u') + "\xe2\x82\xac";
    ASSERT_TRUE(send_transfer(rx.port, "r\xc3\xa9sum\xc3\xa9.txt", "hello"));
    ASSERT_TRUE(send_transfer(rx.port, long_name, "x"));
    ASSERT_TRUE(send_transfer(rx.port, accented, "yz"));
    ASSERT_TRUE(send_transfer(rx.port, "..", "refused"));
    {
        test_connection bad(rx.port);
        ASSERT_TRUE(bad.send(header_bytes("x", 1, 0x1234) + "x"));
        ASSERT_TRUE(bad.wait_closed());
    }
    ASSERT_TRUE(rx.wait_out(received_line(accented)));
    ASSERT_TRUE(rx.wait_err("Invalid magic: 1234\n"));
    rx.stop();
    const std::vector<traced_write> writes = writes_in_trace(read_file(trace));
    fs::remove(trace);
    for (const fs::path& log : {rx.out_log, rx.err_log}) {
        const std::string text = read_file(log);
        ASSERT_FALSE(text.empty()) << log;
        // The file is exactly these writes, one line each.
        EXPECT_EQ(console_writes(writes, text), raw_lines(text)) << log;
    }
}

// --- Names Windows reaches in more than one way ----------------------------

// A short (8.3) name of a staging file has no staging prefix, but it names
// the staging file all the same: it is refused before any content is read,
// and the file it names is left as it is. Wine gives short names of its
// own (hashed) and resolves them as Windows does.
TEST(ShortNames, AStagingFileReachedByItsShortNameIsRefused)
{
    if (!windows_receiver())
        GTEST_SKIP() << "POSIX has no short names";
    if (from_environment("FILERECV_TEST_WINE_CMD", "").empty())
        GTEST_SKIP()
            << "no FILERECV_TEST_WINE_CMD to list short names with (tests/wine/run sets it)";
    test_receiver rx = start_receiver();
    // One left by a receiver that is gone (made after the start, which
    // would remove it), and one that a transfer is writing.
    write_file(rx.dir / ".filerecv-7777777777777770", "not yours");
    test_connection writing(rx.port);
    ASSERT_TRUE(writing.send(header_bytes("doc", 10) + "12345"));
    ASSERT_TRUE(rx.wait_out(receiving_line("doc", 10)));
    const std::string in_use = wait_for_staging_file(rx, 5);
    ASSERT_FALSE(in_use.empty()) << testing::PrintToString(rx.listing());
    for (const std::string& staging : {std::string(".filerecv-7777777777777770"), in_use}) {
        std::string shown;
        const std::string alias = short_name(rx.dir, staging, &shown);
        ASSERT_FALSE(alias.empty()) << staging << " has no short name:\n" << shown;
        ASSERT_EQ(alias.find(".filerecv"), std::string::npos) << alias;
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes(alias, 3) + "abc"));
        c.shut_write();
        ASSERT_TRUE(c.wait_closed());
        ASSERT_TRUE(rx.wait_err("Cannot create file ... " + alias + " ...: ")) << rx.err();
    }
    EXPECT_EQ(rx.file(".filerecv-7777777777777770"), "not yours");
    ASSERT_TRUE(writing.send("67890"));
    writing.shut_write();
    ASSERT_TRUE(writing.wait_closed());
    ASSERT_TRUE(rx.wait_out(received_line("doc"))) << rx.err();
    EXPECT_EQ(rx.file("doc"), "1234567890");
    EXPECT_EQ(rx.listing(), (names{".filerecv-7777777777777770", "doc"}));
}

// Windows refuses to replace a read-only file, and would say so only after
// the whole content came: the receiver refuses it before reading any, and
// leaves the file as it is. (Wine would replace it.) A rename on POSIX
// looks at the directory's permissions, not the file's: there it is
// replaced like any other file.
TEST(ReadOnly, AReadOnlyFileAtTheNameIsRefusedOnWindowsBeforeTheContent)
{
    test_receiver rx = start_receiver();
    write_file(rx.dir / "locked.txt", "keep me");
    fs::permissions(rx.dir / "locked.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    test_connection c(rx.port);
    ASSERT_TRUE(c.send(header_bytes("locked.txt", 11) + "new content"));
    c.shut_write();
    ASSERT_TRUE(c.wait_closed());
    if (windows_receiver()) {
        const std::string refusal = "Cannot create file ... locked.txt ...: ";
        ASSERT_TRUE(rx.wait_err(refusal)) << rx.err();
        const std::string e = rx.err();
        EXPECT_NE(e.substr(e.find(refusal) + refusal.size(), 1), "\n") << "no reason: " << e;
        EXPECT_EQ(rx.file("locked.txt"), "keep me");
    } else {
        ASSERT_TRUE(rx.wait_out(received_line("locked.txt"))) << rx.err();
        EXPECT_EQ(rx.file("locked.txt"), "new content");
    }
    EXPECT_EQ(rx.listing(), names{"locked.txt"});
}

// --- Leftovers -------------------------------------------------------------

// A staging file outlives its receiver only when the system itself went
// down. The next start removes those that no receiver holds, and leaves
// alone those of a receiver that runs in the same directory. The POSIX
// side: Killed.SigkillMidTransferKeepsTheExistingFileAndARestartRemovesTheLeftover.
TEST(Leftovers, RemovedAtStartUnlessAReceiverHoldsThem)
{
    if (!windows_receiver())
        GTEST_SKIP() << "the POSIX receiver's own test covers it";
    // A receiver that runs, with a staging file of its own.
    test_receiver other = start_receiver();
    test_connection writing(other.port);
    ASSERT_TRUE(writing.send(header_bytes("doc", 10) + "12345"));
    const std::string running = wait_for_staging_file(other, 5);
    ASSERT_FALSE(running.empty()) << testing::PrintToString(other.listing());

    write_file(other.dir / ".filerecv-7777777777777770", "left by a power loss");
    receiver_options o;
    o.dir = other.dir;
    test_receiver rx = start_receiver(o);
    ASSERT_TRUE(rx.wait_err("Removed leftover file ... .filerecv-7777777777777770 ... 20 bytes.\n"))
        << rx.err();
    EXPECT_EQ(staging_files(rx), names{running});
    EXPECT_EQ(rx.err(), "Removed leftover file ... .filerecv-7777777777777770 ... 20 bytes.\n");

    // The other receiver's transfer goes on to the end.
    ASSERT_TRUE(writing.send("67890"));
    writing.shut_write();
    ASSERT_TRUE(writing.wait_closed());
    ASSERT_TRUE(other.wait_out(received_line("doc"))) << other.err();
    EXPECT_EQ(other.file("doc"), "1234567890");
    EXPECT_EQ(other.listing(), names{"doc"});
}

// A second receiver started in the directory where another one is
// receiving leaves that one's staging file alone, and the transfer is
// stored whole: on Windows the writer shares the file with no one, so no
// other process can take it; elsewhere it belongs to a receiver that runs.
TEST(Leftovers, ASecondReceiversSweepLeavesALiveReceiversStagingFileAlone)
{
    test_receiver first = start_receiver();
    test_connection writing(first.port);
    ASSERT_TRUE(writing.send(header_bytes("doc", 10) + "12345"));
    ASSERT_TRUE(first.wait_out(receiving_line("doc", 10)));
    // Windows' staging files have names; elsewhere one may have none.
    std::string running;
    if (windows_receiver()) {
        running = wait_for_staging_file(first, 5);
        ASSERT_FALSE(running.empty()) << testing::PrintToString(first.listing());
    } else {
        std::optional<open_file> held;
        ASSERT_TRUE(wait_until(
            [&] { return (held = held_open_file(first.pid, first.dir, "12345")).has_value(); },
            10s))
            << "the receiver holds no file with what was sent";
        running = held->name;
    }

    receiver_options o;
    o.dir = first.dir;
    test_receiver second = start_receiver(o);  // its sweep is done once it listens
    if (!running.empty()) {
        EXPECT_EQ(read_file(first.dir / running), "12345") << running << " was taken";
    }
    EXPECT_EQ(second.err(), "");

    ASSERT_TRUE(writing.send("67890"));
    writing.shut_write();
    std::string back;
    EXPECT_EQ(writing.wait_end(&back), test_connection::end::in_order) << first.err();
    EXPECT_TRUE(first.wait_out(received_line("doc"))) << first.err();
    EXPECT_EQ(first.file("doc"), "1234567890");
    ASSERT_TRUE(send_transfer(second.port, "other", "the second's own"));
    EXPECT_TRUE(second.wait_out(received_line("other"))) << second.err();
    EXPECT_EQ(first.file("other"), "the second's own");
    second.stop();
    first.stop();
    EXPECT_EQ(staging_files(first), names{});
    EXPECT_EQ(first.listing(), (names{"doc", "other"}));
}

// --- Replacing -------------------------------------------------------------

// The commit renames through the staging file's own handle, with POSIX
// semantics (FileRenameInfoEx) first, and falls back where a Windows or a
// file system refuses that: Wine 8 answers ERROR_INVALID_PARAMETER, and the
// receiver goes on with FileRenameInfo, as Wine's trace of the calls
// shows. The file is in place whole, replacing the old one, either way.
TEST(Replace, TheRenameFallsBackWhereFileRenameInfoExIsRefused)
{
    if (!windows_receiver())
        GTEST_SKIP() << "the rename through a handle is Windows'";
    receiver_options o;
    o.environment = {"WINEDEBUG=trace+file"};
    test_receiver rx = start_receiver(o);
    write_file(rx.dir / "doc", "the old doc");
    const std::string content = pattern_bytes(5000, 7);
    ASSERT_TRUE(send_transfer(rx.port, "doc", content));
    ASSERT_TRUE(rx.wait_out(received_line("doc"))) << rx.out();
    EXPECT_TRUE(rx.file("doc") == content);
    EXPECT_EQ(rx.listing(), names{"doc"});
    const std::vector<int> renames = renames_in_wine_trace(rx.err());
    // FileRenameInfoEx first; then, only where it was refused, FileRenameInfo.
    ASSERT_FALSE(renames.empty()) << "no rename through the handle in Wine's trace";
    EXPECT_EQ(renames.front(), 22);
    EXPECT_TRUE(renames.size() == 1 || (renames.size() == 2 && renames[1] == 3))
        << testing::PrintToString(renames);
    std::cout << "renames through the handle, by class: " << testing::PrintToString(renames)
              << "\n";
}

// Windows cannot replace a file that another program holds open without
// sharing deletion (Wine: that holds it open at all): every try fails for
// a second. The data that arrived whole is then kept in the directory of
// incomplete data, as an incomplete transfer's is, never deleted; the old
// file stays, and the sender gets a reset.
TEST(Replace, AFileHeldOpenAtTheNameKeepsTheDataThatCame)
{
    if (!windows_receiver())
        GTEST_SKIP() << "POSIX renames over an open file";
    if (from_environment("FILERECV_TEST_HOLD_FILE", "").empty())
        GTEST_SKIP() << "no FILERECV_TEST_HOLD_FILE to hold the file with (tests/wine/run sets it)";
    test_receiver rx = start_receiver();
    write_file(rx.dir / "doc", "the old doc");
    const std::string content = pattern_bytes(20000, 9);
    std::string said;
    test_connection::end how;
    {
        file_holder holder(rx.dir, "doc", "read,write");
        ASSERT_TRUE(holder.held) << holder.said;
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes("doc", content.size()) + content));
        c.shut_write();
        how = c.wait_end(&said, 20s);
        ASSERT_TRUE(rx.wait_err("\n")) << rx.err();
    }
    EXPECT_EQ(how, test_connection::end::reset);
    EXPECT_EQ(said, "");
    // The reason is Windows' (Wine's "Access denied."), then where the data is.
    const std::string e = rx.err();
    const std::string start = "Cannot write file ... doc ...: ",
                      end = "; kept in .filerecv-partial/doc.\n";
    ASSERT_EQ(e.rfind(start, 0), 0u) << e;
    ASSERT_GE(e.size(), start.size() + end.size()) << e;
    EXPECT_EQ(e.substr(e.size() - end.size()), end) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    EXPECT_EQ(rx.out().find(received_line("doc")), std::string::npos) << rx.out();
    EXPECT_EQ(rx.file("doc"), "the old doc");
    EXPECT_TRUE(read_file(kept_incomplete(rx, "doc")) == content);
    EXPECT_TRUE(staging_files(rx).empty()) << testing::PrintToString(rx.listing());
}

// --- Names Windows spells one way for several ------------------------------

// REPO~TXR.PDF, the short name that Wine gives "Report for 2026.pdf",
// names that file: a transfer under it would replace a file the sender
// never named. It is refused, in any case, before any content arrives, and
// the file stays. A name that differs from the file's own only in case is
// the same name to Windows, and replaces the file as ever.
TEST(ShortNames, TheShortNameOfAnotherFileIsRefusedAndACaseVariantReplaces)
{
    if (!windows_receiver())
        GTEST_SKIP() << "POSIX has no short names";
    if (from_environment("FILERECV_TEST_WINE_CMD", "").empty())
        GTEST_SKIP()
            << "no FILERECV_TEST_WINE_CMD to list short names with (tests/wine/run sets it)";
    test_receiver rx = start_receiver();
    const std::string long_name = "Report for 2026.pdf";
    write_file(rx.dir / long_name, "the report");
    std::string shown;
    const std::string alias = short_name(rx.dir, long_name, &shown);
    ASSERT_FALSE(alias.empty()) << long_name << " has no short name:\n" << shown;
    std::string lower = alias;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    for (const std::string& sent : {alias, lower}) {
        // Only the header: the refusal comes before any content.
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes(sent, 1000)));
        std::string said;
        EXPECT_EQ(c.wait_end(&said), test_connection::end::reset) << sent;
        ASSERT_TRUE(rx.wait_err("Cannot create file ... " + sent +
                                " ...: The name is the short (8.3) name of another file\n"))
            << rx.err();
    }
    EXPECT_EQ(rx.file(long_name), "the report");

    ASSERT_TRUE(send_transfer(rx.port, "report FOR 2026.PDF", "the new report"));
    ASSERT_TRUE(rx.wait_out(received_line("report FOR 2026.PDF"))) << rx.err();
    ASSERT_EQ(rx.listing().size(), 1u) << testing::PrintToString(rx.listing());
    EXPECT_EQ(read_file(rx.dir / rx.listing().front()), "the new report");
    EXPECT_EQ(rx.err().find("report FOR"), std::string::npos) << rx.err();
}
