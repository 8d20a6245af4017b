// The real filesend against peers on 127.0.0.1 that write back, which no
// receiver does: the first byte that comes back ends the send at once,
// whether the peer reads meanwhile or not.
#include "sender_process.h"
#include "support.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>

namespace {

// A peer that accepts one connection and, once it has read answer_after
// bytes, writes a few bytes back. With read_on it reads on until the
// sender closes or resets, counting what it took; without, it never reads
// again and only waits, at most hold_for, for the sender's connection to
// end (a reset, once the sender closes with bytes unread).
struct answering_peer {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread worker;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> answered{false};
    std::chrono::steady_clock::time_point answered_at;
    std::atomic<bool> stopping{false};

    answering_peer(std::uint64_t answer_after, bool read_on, std::chrono::milliseconds hold_for)
    {
        listener = listen_on_loopback(&port);
        if (listener >= 0)
            worker = std::thread([=, this] { serve(answer_after, read_on, hold_for); });
    }

    void serve(std::uint64_t answer_after, bool read_on, std::chrono::milliseconds hold_for)
    {
        int c = accept_within(listener, 20s);
        if (c < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + hold_for;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline && !stopping) {
            if (!answered && received >= answer_after) {
                answered_at = std::chrono::steady_clock::now();
                send(c, "HTTP/1.0 200 OK\r\n", 17, MSG_NOSIGNAL);
                answered = true;
            }
            if (answered && !read_on) {
                // Never reads: the sender's close with bytes unread is a
                // reset, which shows as an error on the socket.
                pollfd q{c, 0, 0};
                if (poll(&q, 1, 50) == 1 && (q.revents & (POLLERR | POLLHUP)) != 0)
                    break;
                continue;
            }
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 50) != 1)
                continue;
            std::uint64_t want = sizeof buf;
            if (!answered && answer_after - received < want)
                want = answer_after - received;
            ssize_t n = recv(c, buf, want, 0);
            if (n <= 0)
                break;
            received += static_cast<std::uint64_t>(n);
            // Slower than the sender, so that the bytes in flight stay far
            // below the file's size.
            std::this_thread::sleep_for(1ms);
        }
        ::close(c);
    }

    // Waits for the peer to end: the sender's connection ended, or the
    // time ran out.
    void finish()
    {
        if (worker.joinable())
            worker.join();
    }

    ~answering_peer()
    {
        stopping = true;
        finish();
        if (listener >= 0)
            ::close(listener);
    }
};

}  // namespace

// Before any byte is read, and while the sender's writes wait for room
// that never comes; or while the peer reads, between the sender's writes.
// Either way the send ends right after the answer, with the peer named.
TEST(AnsweringPeer, TheFirstByteBackEndsTheSendAtOnce)
{
    struct {
        const char* what;
        std::uint64_t answer_after;  // bytes read first
        bool read_on;
        std::size_t size;            // of the file sent
    } cases[] = {
        {"writes at once, never reads", 0, false, 20u << 20},
        {"reads the header, writes, never reads again", 528, false, 20u << 20},
        {"reads 1 MiB, writes, reads on", 1u << 20, true, 64u << 20},
    };
    temporary_directory dir;
    for (const auto& c : cases) {
        write_file(dir.path / "big.bin", pattern_bytes(c.size));
        answering_peer peer(c.answer_after, c.read_on, 20s);
        ASSERT_GE(peer.listener, 0);
        sender_options o;
        o.limit = 30s;
        sender_run run = run_sender(
            {"127.0.0.1:" + std::to_string(peer.port), (dir.path / "big.bin").string()}, o);
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.err;
        EXPECT_EQ(run.err, "filesend: 127.0.0.1:" + std::to_string(peer.port) +
                               ": answered with data: not a filerecv receiver\n")
            << c.what;
        ASSERT_TRUE(peer.answered) << c.what;
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - peer.answered_at);
        std::cout << c.what << ": the sender ended " << after.count() << " ms after the answer\n";
        EXPECT_LT(after, 1500ms) << c.what;
        if (c.read_on) {
            // The sender wrote no more once the answer was there: what the
            // peer read is the bytes before it and what was in flight.
            peer.finish();
            std::cout << c.what << ": the peer read " << peer.received << " of " << c.size
                      << " bytes\n";
            EXPECT_LT(peer.received.load(), c.size / 2) << c.what;
        }
    }
}
