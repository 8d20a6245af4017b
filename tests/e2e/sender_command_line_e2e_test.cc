// filesend's command line: help, version, usage errors, and arguments
// that would be stored under one name.
#include "odd_receiver.h"
#include "receiver_process.h"
#include "sender_lines.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using names = std::vector<std::string>;
using args = std::vector<std::string>;

// --- Command line ------------------------------------------------------------

TEST(CommandLine, HelpVersionAndUsageErrors)
{
    sender_run help = run_sender({"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the help begins with this line; the text after it is free to change.
    EXPECT_EQ(help.out.rfind("Usage: filesend [-p PORT] [-n NAME] [-q] HOST[:PORT] FILE...\n", 0),
              0u)
        << help.out;
    // Help that was asked for belongs on standard output alone. The usage errors further down are
    // checked for the reverse: text on standard error, nothing on standard output.
    EXPECT_EQ(help.err, "");
    // It tells of the end of the options and of the temporary directory.
    EXPECT_NE(help.out.find("\n  --  "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("TMPDIR"), std::string::npos) << help.out;
    sender_run h = run_sender({"-h"});
    EXPECT_EQ(h.status, 0);
    // Comparing with the whole long-form text lets the checks made on it above hold for the short
    // option too.
    EXPECT_EQ(h.out, help.out);

    sender_run version = run_sender({"--version"});
    EXPECT_EQ(version.status, 0);
    // The pattern must cover the entire output: "filesend 1.2.3" and a newline passes, "filesend
    // 1.2" does not. No particular number is required, so a new version needs no change here.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("filesend [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;

    // Each row pairs the arguments with the text expected between "filesend: " and the usage line.
    struct {
        args a;
        std::string error;
    } cases[] = {
        {{}, "no receiver given"},
        {{"127.0.0.1"}, "no file given"},
        {{"127.0.0.1", "-"}, "standard input (-) needs a name: -n NAME"},
        {{"-n", "x", "127.0.0.1", "a", "b"}, "-n names one file, but 2 are given"},
        {{"127.0.0.1:0", "a"}, "invalid port: 0"},
        {{"-z", "127.0.0.1", "a"}, "unknown option -z"},
        {{"::1", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"[::1]", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"[::1]:47811", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
        {{"fe80::1%lo", "a"}, "IPv6 is not supported: the receiver listens on IPv4 only"},
    };
    for (const auto& c : cases) {
        sender_run run = run_sender(c.a);
        // Status 2 marks a command line that was refused, as against 1 for a send that was tried
        // and failed.
        EXPECT_EQ(run.status, 2) << c.error;
        // The whole of standard error is compared, so a second complaint, say about the file "a",
        // would fail the case. The usage line is spelled out here and in the help check above; a
        // new option must be added to both.
        EXPECT_EQ(run.err, "filesend: " + c.error +
                               "\nUsage: filesend [-p PORT] [-n NAME] [-q] HOST[:PORT] FILE...\n"
                               "Try 'filesend --help' for more.\n");
        EXPECT_EQ(run.out, "");
    }
}

// Arguments that the receiver would store under one name, one over the
// other, are refused before anything is sent, each pair named.
TEST(CommandLine, NamesThatWouldOverwriteEachOtherAreRefused)
{
    test_receiver rx = start_receiver();
    // Two directories, so that two different files can share one base name.
    fs::path a = rx.root / "send" / "a", b = rx.root / "send" / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    write_file(a / "x.txt", "a");
    write_file(b / "x.txt", "b");
    // A directory is sent as an archive named after it with ".tar" added, so "photos" collides
    // with the regular file "photos.tar" although the local names differ.
    fs::create_directories(a / "photos");
    write_file(b / "photos.tar", "an archive already");
    // The last row gives one path twice: even a file that would only overwrite itself is refused.
    struct {
        args files;
        std::string error;
    } cases[] = {
        {{(a / "x.txt").string(), (b / "x.txt").string()},
         (a / "x.txt").string() + " and " + (b / "x.txt").string() +
             " would both be stored as \"x.txt\""},
        {{(a / "photos").string(), (b / "photos.tar").string()},
         (a / "photos").string() + " and " + (b / "photos.tar").string() +
             " would both be stored as \"photos.tar\""},
        {{(a / "x.txt").string(), (a / "x.txt").string()},
         (a / "x.txt").string() + " and " + (a / "x.txt").string() +
             " would both be stored as \"x.txt\""},
    };
    for (const auto& c : cases) {
        args line = {receiver_address(rx)};
        line.insert(line.end(), c.files.begin(), c.files.end());
        sender_run run = run_sender(line);
        EXPECT_EQ(run.status, 2) << run.err;
        // Status 2 again, but here the message stands alone, without the usage lines that follow a
        // malformed command line.
        EXPECT_EQ(run.err, "filesend: " + c.error + "\n");
    }
    // Windows does not allow ':' or '?' in a file name, so these files could not be made for a
    // sender there.
    if (!windows_sender()) {
        // As the receiver cleans them: both are stored as "a b".
        write_file(a / "a:b", "colon");
        write_file(b / "a?b", "question mark");
        sender_run run =
            run_sender({receiver_address(rx), (a / "a:b").string(), (b / "a?b").string()});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, "filesend: " + (a / "a:b").string() + " and " + (b / "a?b").string() +
                               " would both be stored as \"a b\"\n");
    }
    // One receiver serves every run above, so this single check at the end covers them all: a file
    // that reached it would have added a line to its output.
    EXPECT_EQ(rx.out(), listening_line(rx.port));  // nothing was sent
}
