// The wire format from the sender's side, for tests that speak to the
// receiver themselves over real sockets on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

using namespace std::chrono_literals;

// A socket of the test's own listening on 127.0.0.1 at a free port, which
// goes into *port; -1 on failure, which is reported to the test.
int listen_on_loopback(std::uint16_t* port, int backlog = 5);

// The next connection on a listen_on_loopback socket, waiting at most
// limit; -1 when none came.
int accept_within(int listener, std::chrono::milliseconds limit);

// The 528 header bytes for name and size, magic as given.
std::string header_bytes(const std::string& name, std::uint64_t size, std::uint16_t magic = 0x973D);

// A sender's connection to 127.0.0.1:port, from 127.0.0.1 or from another
// loopback address (127.0.0.2, ...), which the receiver sees as another
// machine. The destructor closes it.
struct test_connection {
    int fd = -1;
    // A send met the receiver's reset: the system reports it once, to the
    // call that meets it, so wait_end tells it from here.
    bool reset_seen = false;
    test_connection() = default;
    explicit test_connection(std::uint16_t port, const std::string& from = "");
    test_connection(test_connection&& other) noexcept : fd(other.fd), reset_seen(other.reset_seen)
    {
        other.fd = -1;
    }
    test_connection& operator=(test_connection&&) = delete;
    ~test_connection();

    // False when not every byte could be sent (the receiver may have
    // reset the connection already).
    bool send(const std::string& bytes);
    void shut_write();  // half-close: the receiver sees end of stream
    void reset();       // closes with a reset instead of an orderly end
    void close();
    // Waits until the receiver closes the connection (end of stream or a
    // reset), reading and dropping anything; false on time-out.
    bool wait_closed(std::chrono::milliseconds limit = 10s);

    enum class end { in_order, reset, timed_out };
    // Waits until the receiver ends the connection, and tells how; what it
    // sent before goes into *got.
    end wait_end(std::string* got, std::chrono::milliseconds limit = 10s);
};

// Sends a whole transfer and waits for the receiver to close. The sender
// half-closes only when close_after is set.
bool send_transfer(std::uint16_t port, const std::string& name, const std::string& content,
                   bool close_after = true);
