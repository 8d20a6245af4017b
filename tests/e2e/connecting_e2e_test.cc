// The real filesend, its standard error on a pseudo-terminal, against
// addresses that never answer a connection: the live line counts the time
// taken and says when the sender gives up. The short-limit sender gives
// up after 2 s.
#include "filesend/text_width.h"
#include "namespaces.h"
#include "sender_lines.h"
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Makes the named network namespace one where 192.0.2.0/24 is on the
// loopback device and nftables drops every packet to 192.0.2.10; false
// on failure, which is reported to the test.
bool drop_192_0_2_10(const std::string& network_namespace)
{
    const std::vector<std::string> in = in_network_namespace(network_namespace);
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "lo"},
        {"nft", "add", "table", "ip", "t"},
        {"nft", "add", "chain", "ip", "t", "out", "{ type filter hook output priority 0; }"},
        {"nft", "add", "rule", "ip", "t", "out", "ip", "daddr", "192.0.2.10", "drop"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> argv = in;
        argv.push_back(command_path(command[0]));
        argv.insert(argv.end(), command.begin() + 1, command.end());
        std::string output;
        if (run_command(argv, &output) != 0) {
            ADD_FAILURE() << command[0] << " " << command[1] << ": " << output;
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(Connecting, TheLineCountsTheTimeTakenAndSaysWhenItGivesUp)
{
    if (windows_sender())
        GTEST_SKIP() << "under Wine the terminal shows Wine's console emulation";
    temporary_directory dir;
    const fs::path file = dir.path / "x.bin";
    write_file(file, "x");
    // A listening socket whose queue of 0 is full drops new connections
    // unanswered.
    std::uint16_t port = 0;
    int listener = listen_on_loopback(&port, 0);
    ASSERT_GE(listener, 0);
    struct closed_at_end {
        int fd;
        ~closed_at_end() { ::close(fd); }
    } listening{listener};
    test_connection filling(port);
    // The namespace is made first: under load that takes seconds, which
    // are not the sender's.
    network_namespaces namespaces;
    const std::string unavailable = network_namespaces_unavailable();
    std::string dropping;
    if (unavailable.empty()) {
        dropping = namespaces.add("connect");
        ASSERT_FALSE(dropping.empty());
        ASSERT_TRUE(drop_192_0_2_10(dropping));
    }
    struct {
        const char* what;
        std::string address;
        std::vector<std::string> command;  // the sender, or what runs it
    } cases[] = {
        {"a full backlog on loopback", "127.0.0.1:" + std::to_string(port),
         {sender_short_limits_binary(), "127.0.0.1:" + std::to_string(port), file.string()}},
        {"an address whose packets are dropped, in a namespace", "192.0.2.10:46327", {}},
    };
    if (!dropping.empty()) {
        cases[1].command = in_network_namespace(dropping);
        cases[1].command.insert(cases[1].command.end(),
                                {sender_short_limits_binary(), "192.0.2.10:46327", file.string()});
    }
    for (const auto& c : cases) {
        if (c.command.empty()) {
            std::cout << "skipped \"" << c.what << "\": " << unavailable << "\n";
            continue;
        }
        sender_options o;
        o.binary = c.command[0];
        o.stderr_terminal = true;
        const auto start = std::chrono::steady_clock::now();
        sender_run run =
            run_sender(std::vector<std::string>(c.command.begin() + 1, c.command.end()), o);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
        EXPECT_GE(took, 1900ms) << c.what;
        EXPECT_LT(took, 3900ms) << c.what;
        // Redrawn four times a second, each line as long as the others,
        // its clock counting up to the limit.
        const std::regex connecting("^x\\.bin  connecting to " +
                                    std::regex_replace(c.address, std::regex("\\."), "\\.") +
                                    " 0:0([0-2]) \\(gives up at 0:02\\)$");
        std::set<int> seconds;
        std::set<std::size_t> widths;
        int last = -1;
        std::size_t lines = 0;
        for (const std::string& line : drawn_lines(run.err)) {
            if (line.find("connecting") == std::string::npos)
                continue;
            ++lines;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, connecting)) << c.what << ": \"" << line << "\"";
            EXPECT_GE(std::stoi(m[1]), last) << c.what;
            last = std::stoi(m[1]);
            seconds.insert(last);
            widths.insert(display_width(line));
        }
        EXPECT_GE(lines, 4u) << c.what << ": " << run.err;
        EXPECT_TRUE(seconds.count(0) == 1 && seconds.count(1) == 1) << c.what << ": " << run.err;
        EXPECT_EQ(widths.size(), 1u) << c.what;
        // Then the line is wiped for the reason.
        const std::string reason =
            "filesend: " + file.string() + ": " + c.address + ": " + reason_text(ETIMEDOUT) + "\n";
        ASSERT_GE(run.err.size(), reason.size()) << c.what;
        EXPECT_EQ(run.err.substr(run.err.size() - reason.size()), reason)
            << c.what << ": " << run.err;
        EXPECT_EQ(drawn_lines(run.err).back(), reason) << c.what << ": " << run.err;
    }
}
