// The real receiver under load: a full backlog of senders whose transfers
// then all run at once, and large transfers side by side. Every file is
// stored byte for byte and every console line stays whole.
#include "receiver_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks standard output line by line: the start line, then for each name
// exactly one Receiving line with its size and one received line after it,
// and nothing else, so no two lines ever mixed.
void expect_whole_lines(const test_receiver& rx, const std::vector<std::string>& sent,
                        std::uint64_t size)
{
    std::vector<std::string> lines = lines_of(rx.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(rx.out().back(), '\n');
    EXPECT_EQ(lines[0], "Listening on port " + std::to_string(rx.port));
    std::map<std::string, int> receiving, received;
    const std::string receiving_head = "Receiving ... ",
                      receiving_tail = " ... " + std::to_string(size) + " bytes.";
    const std::string received_head = "File ... ", received_tail = " ... received.";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.starts_with(receiving_head) && l.ends_with(receiving_tail)) {
            ++receiving[l.substr(receiving_head.size(),
                                 l.size() - receiving_head.size() - receiving_tail.size())];
        } else if (l.starts_with(received_head) && l.ends_with(received_tail)) {
            std::string name = l.substr(received_head.size(),
                                        l.size() - received_head.size() - received_tail.size());
            EXPECT_EQ(receiving[name], 1) << "received before its Receiving line: " << l;
            ++received[name];
        } else {
            ADD_FAILURE() << "not a whole line: " << l;
        }
    }
    for (const auto& n : sent) {
        EXPECT_EQ(receiving[n], 1) << n;
        EXPECT_EQ(received[n], 1) << n;
    }
    EXPECT_EQ(receiving.size(), sent.size());
    EXPECT_EQ(received.size(), sent.size());
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Content that need not be held in memory: the same bytes for the same seed,
// made in pieces of any multiple of 8 bytes.
struct pattern_stream {
    std::uint64_t state;
    explicit pattern_stream(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull) {}
    void fill(char* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(p + i, &z, 8);
        }
    }
};

// Reads the file and compares it with the stream; false at the first
// difference or at a wrong size.
bool file_matches(const fs::path& path, pattern_stream expected, std::uint64_t size)
{
    constexpr std::size_t piece = 1 << 20;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> got(piece), want(piece);
    for (std::uint64_t done = 0; done < size; done += piece) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - done));
        expected.fill(want.data(), piece);
        if (!in.read(got.data(), static_cast<std::streamsize>(n)) ||
            std::memcmp(got.data(), want.data(), n) != 0)
            return false;
    }
    return in.peek() == std::ifstream::traits_type::eof();
}

// One thread per connection: each runs first(i), waits until the receiver
// has taken every connection (all Receiving lines are out), runs rest(i),
// half-closes and waits for the receiver to close. So all transfers are
// under way at once when they finish. Returns false when the receiver did
// not take them all within limit; ok[i] tells whether sender i got
// everything through.
bool send_all_at_once(const test_receiver& rx, std::vector<std::unique_ptr<test_connection>>& conns,
                      const std::function<bool(int)>& first, const std::function<bool(int)>& rest,
                      std::chrono::milliseconds limit, std::vector<int>& ok)
{
    const int n = static_cast<int>(conns.size());
    std::promise<void> go;
    std::shared_future<void> all_taken = go.get_future().share();
    ok.assign(conns.size(), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            bool sent = first(i);
            all_taken.wait();
            sent = sent && rest(i);
            conns[i]->shut_write();
            ok[i] = conns[i]->wait_closed(120s) && sent;
        });
    }
    bool taken =
        wait_until([&] { return count_of(rx.out(), "Receiving ... ") == conns.size(); }, limit);
    go.set_value();
    for (auto& t : threads)
        t.join();
    return taken;
}

}  // namespace

// As many senders as the backlog holds connect at once, each from a
// loopback address of its own (127.0.0.2 to 127.0.0.51), as 50 machines
// would: one address has at most 8 transfers at once. The receiver takes
// one a second, so each sends its header and half its file and waits until
// every one has been taken; then all 50 finish at the same time.
TEST(Load, FiftyConnectionsAtOnceEachOneMebibyte)
{
    constexpr int senders = 50;
    constexpr std::size_t size = 1 << 20;
    test_receiver rx = start_receiver();
    std::vector<std::string> sent, contents;
    std::vector<std::unique_ptr<test_connection>> conns;
    for (int i = 0; i < senders; ++i) {
        sent.push_back("load-" + std::to_string(i));
        contents.push_back(pattern_bytes(size, static_cast<unsigned>(i + 1)));
        conns.push_back(
            std::make_unique<test_connection>(rx.port, "127.0.0." + std::to_string(i + 2)));
    }
    std::vector<int> ok;
    bool taken = send_all_at_once(
        rx, conns,
        [&](int i) {
            return conns[i]->send(header_bytes(sent[i], size) + contents[i].substr(0, size / 2));
        },
        [&](int i) { return conns[i]->send(contents[i].substr(size / 2)); }, 150s, ok);
    ASSERT_TRUE(taken) << rx.out() << rx.err();
    for (int i = 0; i < senders; ++i)
        EXPECT_TRUE(ok[i]) << sent[i];
    ASSERT_TRUE(wait_until([&] { return count_of(rx.out(), " ... received.\n") == senders; }, 30s))
        << rx.err();

    EXPECT_EQ(rx.err(), "");
    for (int i = 0; i < senders; ++i)
        EXPECT_TRUE(rx.file(sent[i]) == contents[i]) << sent[i];
    std::vector<std::string> expected = sent;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rx.listing(), expected);
    expect_whole_lines(rx, sent, size);
}

// Eight large transfers, all under way at the same time, each stored intact;
// from one address, which may have that many at once.
TEST(Load, EightConcurrentTransfersOf256Mebibytes)
{
    constexpr int senders = 8;
    constexpr std::uint64_t size = 256ull << 20;
    constexpr std::size_t piece = 1 << 20;
    test_receiver rx = start_receiver();
    std::vector<std::string> sent;
    std::vector<std::unique_ptr<test_connection>> conns;
    for (int i = 0; i < senders; ++i) {
        sent.push_back("large-" + std::to_string(i));
        conns.push_back(std::make_unique<test_connection>(rx.port));
    }
    std::vector<pattern_stream> streams;
    std::vector<std::string> buffers(senders, std::string(piece, '\0'));
    for (int i = 0; i < senders; ++i)
        streams.emplace_back(static_cast<std::uint64_t>(i + 1));
    std::vector<int> ok;
    bool taken = send_all_at_once(
        rx, conns,
        [&](int i) {
            streams[i].fill(buffers[i].data(), piece);
            return conns[i]->send(header_bytes(sent[i], size) + buffers[i]);
        },
        [&](int i) {
            for (std::uint64_t done = piece; done < size; done += piece) {
                streams[i].fill(buffers[i].data(), piece);
                if (!conns[i]->send(buffers[i]))
                    return false;
            }
            return true;
        },
        60s, ok);
    ASSERT_TRUE(taken) << rx.out() << rx.err();
    for (int i = 0; i < senders; ++i)
        EXPECT_TRUE(ok[i]) << sent[i];
    ASSERT_TRUE(wait_until([&] { return count_of(rx.out(), " ... received.\n") == senders; }, 60s))
        << rx.err();

    EXPECT_EQ(rx.err(), "");
    for (int i = 0; i < senders; ++i) {
        EXPECT_TRUE(
            file_matches(rx.dir / sent[i], pattern_stream(static_cast<std::uint64_t>(i + 1)), size))
            << sent[i];
        fs::remove(rx.dir / sent[i]);  // gives the disk space back at once
    }
    expect_whole_lines(rx, sent, size);
}
