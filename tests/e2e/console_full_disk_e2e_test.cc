// The receiver's standard output appended to a file on a file system that
// is full: no line is torn or glued to another, every line not written
// whole is counted on standard error, and no transfer waits for it.
#include "receiver_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

// The file system under dir filled, but for 100 bytes in the last page of
// log, which holds 3996 bytes of earlier lines: what it holds then, or ""
// on failure (reported).
std::string full_but_for_100_bytes(const fs::path& dir, const fs::path& log);

// A name whose Receiving line is longer than the room left in the log.
std::string long_name(int i)
{
    return "console-line-" + std::to_string(i) + "-" + std::string(50, 'n');
}

// Fills the file system under dir: a filler file grown until no block is
// left. Its size, or -1 on failure.
long fill_up(const fs::path& filler)
{
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const std::string block(4096, 'f');
    long size = 0;
    for (int i = 0; i < 64; ++i) {  // 16 KiB needs 4
        ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0)
            break;
        size += n;
    }
    ::close(fd);
    return size;
}

// The sum of the counts in the lines of err that tell of dropped console
// lines, and those lines' texts after the count.
unsigned long dropped_lines(const std::string& err, std::vector<std::string>* texts)
{
    unsigned long sum = 0;
    for (const std::string& line : lines_of(err)) {
        std::size_t digits = line.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos ||
            line.find(" console line", digits) != digits)
            continue;
        sum += std::stoul(line.substr(0, digits));
        texts->push_back(line.substr(digits));
    }
    return sum;
}

std::string full_but_for_100_bytes(const fs::path& dir, const fs::path& log)
{
    std::string earlier;
    for (int i = 0; i < 39; ++i)
        earlier += std::string(99, '#') + "\n";
    earlier += std::string(95, '#') + "\n";
    write_file(log, earlier);
    const long filled = fill_up(dir / "filler");
    EXPECT_EQ(filled, 3 * 4096) << "the tmpfs is not 16 KiB";
    return filled == 3 * 4096 ? earlier : "";
}

// A tmpfs of 16 KiB mounted on dir in the test's mount namespace, and
// unmounted again at the end.
struct small_tmpfs {
    fs::path dir;
    bool mounted;
    explicit small_tmpfs(const fs::path& at) : dir(at), mounted(mount_tmpfs(at, "size=16k")) {}
    ~small_tmpfs()
    {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
    }
};

}  // namespace

// The log's last page has 100 bytes free, and nothing more can be had:
// the first Receiving line fits only in part. Eight transfers go on as
// ever. Once room is made, what was cut short is finished; every line of
// the log is then one whole line, none shares a line with another, and
// the lines that are missing are exactly those that the counts tell.
TEST(ConsoleFullDisk, NoLineIsTornAndEveryLostLineIsCounted)
{
    if (windows_receiver())
        GTEST_SKIP() << "the tmpfs is Linux's";
    if (!can_mount())
        GTEST_SKIP() << "needs root: mounts a tmpfs in a mount namespace of its own";
    temporary_directory logs;
    small_tmpfs mounted(logs.path);
    ASSERT_TRUE(mounted.mounted);
    const fs::path log = logs.path / "stdout";
    const std::string earlier = full_but_for_100_bytes(logs.path, log);
    ASSERT_FALSE(earlier.empty());

    receiver_options o;
    o.stdout_file = log;
    test_receiver rx = start_receiver(o);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 8; ++i) {
        const std::string content = "content of " + std::to_string(i);
        test_connection c(rx.port);
        ASSERT_TRUE(c.send(header_bytes(long_name(i), content.size()) + content));
        c.shut_write();
        std::string got;
        ASSERT_EQ(c.wait_end(&got, 5s), test_connection::end::in_order) << i;
        EXPECT_EQ(rx.file(long_name(i)), content) << i;
    }
    // No transfer waited for the console beyond the one accept a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    // Lines that are lost are told on standard error while standard output
    // still fails.
    EXPECT_TRUE(rx.wait_err(" could not be written to standard output and ", 10s)) << rx.err();

    // Room again: the cut line is finished, and lines are whole again.
    fs::remove(logs.path / "filler");
    EXPECT_TRUE(rx.wait_out(receiving_line(long_name(1), 12), 5s))
        << rx.out().substr(earlier.size());
    ASSERT_TRUE(send_transfer(rx.port, "after", "room again"));
    ASSERT_TRUE(rx.wait_out(received_line("after"))) << rx.out();
    rx.stop();
    EXPECT_EQ(rx.exit_status, std::optional<int>(0));

    const std::string out = read_file(log);
    ASSERT_EQ(out.substr(0, earlier.size()), earlier);
    const std::string written = out.substr(earlier.size());
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n') << written;
    // Every line the receiver had to write, and how often each came.
    std::map<std::string, int> expected;
    expected[listening_line(rx.port)] = 0;
    for (int i = 1; i <= 8; ++i) {
        const std::string content = "content of " + std::to_string(i);
        expected[receiving_line(long_name(i), content.size())] = 0;
        expected[received_line(long_name(i))] = 0;
    }
    expected[receiving_line("after", 10)] = 0;
    expected[received_line("after")] = 0;
    expected["Stopping on SIGTERM.\n"] = 0;
    unsigned long present = 0;
    for (const std::string& line : lines_of(written)) {
        if (line.empty())
            continue;
        auto found = expected.find(line + "\n");
        EXPECT_TRUE(found != expected.end()) << "not one whole line: " << line;
        if (found != expected.end()) {
            ++found->second;
            ++present;
        }
    }
    for (const auto& [line, times] : expected)
        EXPECT_LE(times, 1) << line;
    EXPECT_EQ(expected[receiving_line(long_name(1), 12)], 1)
        << "the cut line is not finished: " << written;
    EXPECT_EQ(expected[received_line("after")], 1) << written;
    std::vector<std::string> texts;
    const unsigned long dropped = dropped_lines(rx.err(), &texts);
    EXPECT_EQ(present + dropped, expected.size()) << "written:\n"
                                                  << written << "told:\n"
                                                  << rx.err();
    for (const std::string& text : texts)
        EXPECT_TRUE(text ==
                        " console lines could not be written to standard output and were"
                        " dropped: " +
                            reason_text(ENOSPC) ||
                    text ==
                        " console line could not be written to standard output and was"
                        " dropped: " +
                            reason_text(ENOSPC))
            << text;
}

// Standard error appended to the same file (2>&1): the line cut short
// keeps every other line out, the counts too, until it is finished; then
// the counts come, each on a line of its own, and tell every line lost.
TEST(ConsoleFullDisk, StandardErrorInTheSameFileWaitsForTheCutLine)
{
    if (windows_receiver())
        GTEST_SKIP() << "the tmpfs is Linux's";
    if (!can_mount())
        GTEST_SKIP() << "needs root: mounts a tmpfs in a mount namespace of its own";
    temporary_directory logs;
    small_tmpfs mounted(logs.path);
    ASSERT_TRUE(mounted.mounted);
    const fs::path log = logs.path / "console";
    const std::string earlier = full_but_for_100_bytes(logs.path, log);
    ASSERT_FALSE(earlier.empty());

    receiver_options o;
    o.stdout_file = log;
    o.stderr_file = log;
    test_receiver rx = start_receiver(o);
    std::map<std::string, int> expected;
    expected[listening_line(rx.port)] = 0;
    for (int i = 1; i <= 3; ++i) {
        const std::string content = "content of " + std::to_string(i);
        ASSERT_TRUE(send_transfer(rx.port, long_name(i), content));
        EXPECT_EQ(rx.file(long_name(i)), content) << i;
        expected[receiving_line(long_name(i), content.size())] = 0;
        expected[received_line(long_name(i))] = 0;
    }
    // A refused transfer, whose line is standard error's.
    fs::create_directory(rx.dir / "a directory");
    ASSERT_TRUE(send_transfer(rx.port, "a directory", "x"));
    ASSERT_TRUE(wait_until([&] { return rx.listing().size() == 4; }, 5s));
    expected[receiving_line("a directory", 1)] = 0;
    expected["Cannot create file ... a directory ...: " + reason_text(EISDIR) + "\n"] = 0;
    // Nothing but the start of the cut line is there.
    const std::string cut = read_file(log).substr(earlier.size());
    const std::string first = listening_line(rx.port) + receiving_line(long_name(1), 12);
    EXPECT_EQ(cut, first.substr(0, 100)) << cut;

    fs::remove(logs.path / "filler");
    EXPECT_TRUE(rx.wait_out(receiving_line(long_name(1), 12), 5s))
        << rx.out().substr(earlier.size());
    ASSERT_TRUE(send_transfer(rx.port, "after", "room again"));
    ASSERT_TRUE(rx.wait_out(received_line("after"))) << rx.out().substr(earlier.size());
    expected[receiving_line("after", 10)] = 0;
    expected[received_line("after")] = 0;
    rx.stop();
    EXPECT_EQ(rx.exit_status, std::optional<int>(0));
    expected["Stopping on SIGTERM.\n"] = 0;

    const std::string written = read_file(log).substr(earlier.size());
    EXPECT_EQ(written.back(), '\n') << written;
    unsigned long present = 0;
    for (const std::string& line : lines_of(written)) {
        if (line.empty())
            continue;
        std::vector<std::string> counts;
        if (dropped_lines(line, &counts) != 0)
            continue;
        auto found = expected.find(line + "\n");
        EXPECT_TRUE(found != expected.end()) << "not one whole line: " << line;
        if (found != expected.end()) {
            ++found->second;
            ++present;
        }
    }
    for (const auto& [line, times] : expected)
        EXPECT_LE(times, 1) << line;
    EXPECT_EQ(expected[receiving_line(long_name(1), 12)], 1) << written;
    std::vector<std::string> texts;
    const unsigned long dropped = dropped_lines(written, &texts);
    EXPECT_GT(dropped, 0u) << written;
    EXPECT_EQ(present + dropped, expected.size()) << written;
}
