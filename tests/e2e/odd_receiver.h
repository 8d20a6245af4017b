// A receiver that is not filerecv, on 127.0.0.1, for the sender's
// end-to-end tests: it takes some bytes and closes, holds the connection,
// stalls or answers.
#pragma once

#include "support.h"
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

// The header's size as it goes over the wire.
constexpr std::size_t header_size_on_wire = 528;

// A receiver that misbehaves on purpose: it accepts one connection, reads
// at most take bytes (pausing after each read, if asked) and closes it; or,
// with hold, reads everything but keeps the connection open, poking the
// sender now and then, until the sender has closed its socket (the poke
// fails) or the time runs out.
struct odd_receiver {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread worker;
    std::atomic<std::uint64_t> received{0};
    std::string bytes;  // the first MiB received; read it after finish()

    std::atomic<bool> stopping{false};

    // Reads take bytes, then closes, with whatever else came unread; with
    // an answer, writes it after take bytes; with hold, goes on reading
    // (and keeps the connection open) until the test finishes. Once it
    // has stall_at bytes, it reads nothing for stall_for.
    odd_receiver(std::uint64_t take, bool hold, std::chrono::milliseconds pause = 0ms,
                 std::string answer = "", std::uint64_t stall_at = ~std::uint64_t{0},
                 std::chrono::milliseconds stall_for = 0ms)
    {
        listener = listen_on_loopback(&port);
        if (listener < 0)
            return;
        worker = std::thread([this, take, hold, pause, answer, stall_at, stall_for] {
            serve(take, hold, pause, answer, stall_at, stall_for);
        });
    }

    void serve(std::uint64_t take, bool hold, std::chrono::milliseconds pause, std::string answer,
               std::uint64_t stall_at, std::chrono::milliseconds stall_for)
    {
        int c = accept_within(listener, 20s);
        if (c < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char buf[65536];
        bool sender_done = false;
        while (std::chrono::steady_clock::now() < deadline && !stopping) {
            bool reading_on = hold || !answer.empty();
            if (!reading_on && received >= take)
                break;
            if (sender_done) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1)
                continue;
            std::uint64_t want =
                reading_on ? sizeof buf : std::min<std::uint64_t>(sizeof buf, take - received);
            ssize_t n = recv(c, buf, want, 0);
            if (n < 0 || (n == 0 && !hold))
                break;
            sender_done = n == 0;
            received += static_cast<std::uint64_t>(n);
            if (bytes.size() < (1u << 20))
                bytes.append(buf, static_cast<std::size_t>(n));
            if (!answer.empty() && received >= take) {
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                answer.clear();
                if (!hold)
                    break;
            }
            std::this_thread::sleep_for(pause);
            if (received >= stall_at) {
                std::this_thread::sleep_for(stall_for);
                stall_at = ~std::uint64_t{0};
            }
        }
        ::close(c);
    }

    void finish()
    {
        if (worker.joinable())
            worker.join();
    }

    ~odd_receiver()
    {
        stopping = true;
        finish();
        if (listener >= 0)
            ::close(listener);
    }
};
