// What exit 0 of filesend promises: the file is in place on the receiver,
// flushed, and nothing short of that ends a transfer in order. The
// receiver runs under strace where a test needs to see, slow down or
// fail one of its last steps.
#include "receiver_process.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;

namespace {

const std::string not_stored = "not stored: see the receiver's console";

bool strace_usable(std::string* why)
{
    if (windows_receiver() || windows_sender())
        *why = "strace runs POSIX programs";
    else if (!valgrind_binary().empty())
        *why = "the receiver runs under valgrind";
    else if (command_path("strace").empty())
        *why = "strace is not installed";
    return why->empty();
}

// A receiver under strace: LeakSanitizer cannot work under ptrace (the
// other tests look for leaks).
receiver_options traced(std::vector<std::string> strace_arguments)
{
    receiver_options o;
    o.wrapper = {command_path("strace")};
    o.wrapper.insert(o.wrapper.end(), strace_arguments.begin(), strace_arguments.end());
    o.environment = {asan_options_with("detect_leaks=0")};
    return o;
}

// The call that flushes the file's data: fdatasync, or fsync where the
// receiver has no fdatasync, which then flushes the directory as well.
std::string data_flush() { return generic_posix_programs() ? "fsync" : "fdatasync"; }


// The index of the first line at or after from that holds every one of
// parts, or npos.
std::size_t find_line(const std::vector<std::string>& lines, std::size_t from,
                      const std::vector<std::string>& parts)
{
    for (std::size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const auto& p : parts)
            all = all && lines[i].find(p) != std::string::npos;
        if (all)
            return i;
    }
    return std::string::npos;
}

// The lines of an strace -f trace with each call that another thread's
// interrupted ("... <unfinished ...>", then "<... name resumed> ...") put
// back together where it began.
std::vector<std::string> whole_calls(const std::vector<std::string>& lines)
{
    std::vector<std::string> whole;
    std::map<std::string, std::size_t> unfinished;  // by thread
    for (const std::string& line : lines) {
        const std::string thread = line.substr(0, line.find(' '));
        const std::size_t cut = line.find(" <unfinished ...>");
        const std::size_t resumed = line.find("<... ");
        if (resumed != std::string::npos && unfinished.count(thread) != 0) {
            const std::size_t rest = line.find(" resumed>", resumed);
            whole[unfinished[thread]] +=
                line.substr(rest == std::string::npos ? resumed : rest + 9);
            unfinished.erase(thread);
        } else if (cut != std::string::npos) {
            unfinished[thread] = whole.size();
            whole.push_back(line.substr(0, cut));
        } else {
            whole.push_back(line);
        }
    }
    return whole;
}

}  // namespace

// The last steps come in this order: the file's data flushed, the rename,
// the directory flushed, the received line, the held-back last byte read,
// and only then the orderly close.
TEST(Delivery, TheLastStepsInTheirOrder)
{
    std::string why;
    if (!strace_usable(&why))
        GTEST_SKIP() << why;
    const fs::path trace =
        fs::temp_directory_path() / ("filerecv-order-" + std::to_string(getpid()));
    receiver_options o =
        traced({"-f", "-qq", "-o", trace.string(), "-e",
                "trace=fdatasync,fsync,rename,renameat,renameat2,write,writev,recvfrom,close"});
    test_receiver rx = start_receiver(o);
    write_file(rx.dir / "doc", "old");
    fs::path f = file_to_send(rx, "doc", pattern_bytes(300000));
    sender_run run = run_sender({receiver_address(rx), f.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(rx.file("doc") == read_file(f));
    rx.stop();
    const std::string text = read_file(trace);
    fs::remove(trace);
    std::vector<std::string> lines = whole_calls(lines_of(text));
    const std::size_t npos = std::string::npos;
    std::size_t flushed = find_line(lines, 0, {" " + data_flush() + "(", "= 0"});
    std::size_t renamed =
        flushed == npos ? npos
                        : find_line(lines, flushed, {"rename", "\".filerecv:", "\"doc\"", "= 0"});
    std::size_t directory = renamed == npos ? npos : find_line(lines, renamed, {" fsync(", "= 0"});
    // One call writes the line: write, or writev where the C library hands
    // its buffer and the rest of the line over side by side (musl).
    std::size_t line = directory == npos ? npos
                                         : find_line(lines, directory,
                                                     {"(1, ", "\"File ... doc", " received.\\n\""});
    std::size_t last_byte =
        line == npos ? npos : find_line(lines, line, {" recvfrom(", ", 1, 0, NULL, NULL) = 1"});
    ASSERT_NE(last_byte, npos) << "the steps are not in order:\n" << text;
    std::size_t at = lines[last_byte].find(" recvfrom(") + 10;
    std::string connection = lines[last_byte].substr(at, lines[last_byte].find(',', at) - at);
    EXPECT_NE(find_line(lines, last_byte, {" close(" + connection + ")", "= 0"}), npos);
}

// A step that fails is a failed transfer: reported with its reason, the
// old file kept (but for the directory flush, after the rename), no
// staging file left, the connection reset and filesend exiting 1. When
// the rename fails, every byte came: they are kept where incomplete data
// goes, and the line says so.
TEST(Delivery, AFailedLastStepFailsTheTransfer)
{
    std::string why;
    if (!strace_usable(&why))
        GTEST_SKIP() << why;
    // The directory's flush is the second fsync where the data's is one too.
    const std::string directory_flush_call = data_flush() == "fsync" ? "2" : "1";
    struct {
        std::string step;
        std::string call;  // which call of it fails, counted from 1
        int error;
        std::string error_name;
        bool old_file_kept;
        bool data_kept;
    } cases[] = {
        {data_flush(), "1", EIO, "EIO", true, false},
        {"rename", "1", EACCES, "EACCES", true, true},
        {"fsync", directory_flush_call, EIO, "EIO", false, false},
    };
    for (const auto& c : cases) {
        receiver_options o =
            traced({"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + c.step, "-e",
                    "inject=" + c.step + ":error=" + c.error_name + ":when=" + c.call});
        test_receiver rx = start_receiver(o);
        write_file(rx.dir / "doc", "the good old file");
        const std::string content = pattern_bytes(200000);
        fs::path f = file_to_send(rx, "doc", content);
        sender_run run = run_sender({receiver_address(rx), f.string()});
        EXPECT_EQ(run.status, 1) << c.step << ": " << run.err;
        EXPECT_NE(run.err.find(not_stored), std::string::npos) << c.step << ": " << run.err;
        const std::string kept = c.data_kept ? "; kept in .filerecv-partial/doc." : "";
        EXPECT_TRUE(
            rx.wait_err("Cannot write file ... doc ...: " + reason_text(c.error) + kept + "\n"))
            << c.step << ": " << rx.err();
        EXPECT_EQ(rx.out().find("received"), std::string::npos) << c.step;
        if (c.old_file_kept)
            EXPECT_EQ(rx.file("doc"), "the good old file") << c.step;
        else
            EXPECT_TRUE(rx.file("doc") == content) << c.step;
        if (c.data_kept) {
            EXPECT_TRUE(read_file(kept_incomplete(rx, "doc")) == content) << c.step;
            EXPECT_EQ(rx.listing(), (names{".filerecv-partial", "doc"})) << c.step;
        } else {
            EXPECT_EQ(rx.listing(), names{"doc"}) << c.step;
        }
    }
}

// A receiver that dies after the last byte arrived but before the file is
// in place (here, killed during a flush made to take 3 s) makes the send
// fail: the byte it holds back was never read, so the system resets the
// connection.
TEST(Delivery, ReceiverKilledBeforeTheCommitFailsTheSend)
{
    std::string why;
    if (!strace_usable(&why))
        GTEST_SKIP() << why;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
        receiver_options o =
            traced({"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + data_flush(), "-e",
                    "inject=" + data_flush() + ":delay_enter=3000000:when=1"});
        test_receiver rx = start_receiver(o);
        write_file(rx.dir / "doc", "the good old file");
        fs::path f = file_to_send(rx, "doc", pattern_bytes(size));
        sender_run run;
        std::thread sender([&] { run = run_sender({receiver_address(rx), f.string()}); });
        bool reached = rx.wait_out(receiving_line("doc", size));
        std::this_thread::sleep_for(500ms);  // every byte is in, the flush hangs
        rx.kill_now();
        sender.join();
        ASSERT_TRUE(reached) << rx.err();
        EXPECT_EQ(run.status, 1) << size << ": " << run.err;
        EXPECT_NE(run.err.find(not_stored), std::string::npos) << size << ": " << run.err;
        EXPECT_EQ(rx.file("doc"), "the good old file");
    }
}

// A full disk, with a file smaller and one larger than the receive buffer.
TEST(Delivery, FullDiskFailsTheSend)
{
    if (windows_receiver() || windows_sender())
        GTEST_SKIP() << "the tmpfs is Linux's";
    if (!can_mount())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    for (std::size_t size : {std::size_t{10}, std::size_t{2000}, std::size_t{300000}}) {
        receiver_options o;
        o.tmpfs = "size=1m";
        test_receiver rx = start_receiver(o);
        // Fill it to the last byte it takes.
        {
            std::string block(4096, 'f');
            std::ofstream filler(rx.dir / "filler", std::ios::binary);
            for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i)
                filler.flush();
        }
        fs::path dir = fs::temp_directory_path() / ("filesend-full-" + std::to_string(getpid()));
        fs::create_directories(dir);
        write_file(dir / "doc", pattern_bytes(size));
        sender_run run = run_sender({receiver_address(rx), (dir / "doc").string()});
        fs::remove_all(dir);
        EXPECT_EQ(run.status, 1) << size << ": " << run.err;
        EXPECT_NE(run.err.find(not_stored), std::string::npos) << size << ": " << run.err;
        EXPECT_TRUE(rx.wait_err("Cannot write file ... doc ...: No space left on device\n"))
            << rx.err();
        EXPECT_FALSE(fs::exists(rx.dir / "doc"));
    }
}
