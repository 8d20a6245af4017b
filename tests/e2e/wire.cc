#include "wire.h"

#include "common/transfer_format.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int listen_on_loopback(std::uint16_t* port, int backlog)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, backlog) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "listen on 127.0.0.1: " << std::strerror(errno);
        if (s >= 0)
            ::close(s);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return s;
}

int accept_within(int listener, std::chrono::milliseconds limit)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return -1;
    return accept(listener, nullptr, nullptr);
}

std::string header_bytes(const std::string& name, std::uint64_t size, std::uint16_t magic)
{
    header_packet header{};
    header.magic = magic;
    std::memcpy(header.file_name, name.data(), std::min(name.size(), sizeof header.file_name));
    header.file_size = size;
    unsigned char bytes[header_size];
    encode_header(header, bytes);
    return std::string(reinterpret_cast<char*>(bytes), header_size);
}

test_connection::test_connection(std::uint16_t port, const std::string& from)
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ADD_FAILURE() << "bind to " << from << ": " << std::strerror(errno);
            close();
            return;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
        close();
        return;
    }
    // Each send leaves at once, so tests control how bytes are split.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

test_connection::~test_connection() { close(); }

void test_connection::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool test_connection::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ECONNRESET)
            reset_seen = true;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void test_connection::shut_write() { shutdown(fd, SHUT_WR); }

void test_connection::reset()
{
    linger abort_at_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    close();
}

bool test_connection::wait_closed(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

test_connection::end test_connection::wait_end(std::string* got, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return end::timed_out;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            got->append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            return reset_seen ? end::reset : end::in_order;
        else if (errno != EINTR && errno != EAGAIN)
            return end::reset;
    }
}

bool send_transfer(std::uint16_t port, const std::string& name, const std::string& content,
                   bool close_after)
{
    test_connection c(port);
    bool sent = c.send(header_bytes(name, content.size()) + content);
    if (close_after)
        c.shut_write();
    return c.wait_closed(60s) && sent;
}

