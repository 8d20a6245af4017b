// The benchmark's sender: connects to 127.0.0.1:PORT and sends FILE with
// sendfile(2), so that every receiver under test gets the same sender.
// With NAME it first sends the 528-byte header announcing NAME and the
// file's size (for filerecv); without it, only the raw bytes (for nc,
// ncat, socat). With --wait it holds the content back, once connected and
// past the header, until its standard input ends: the concurrency table
// starts many transfers at once only after the receiver has taken every
// connection, since filerecv takes one a second. With --from it connects
// from that loopback address (127.0.0.2, ...): the concurrency table's
// senders stand for as many machines, since filerecv serves at most 8
// transfers from one address at once.
//
//   send_bytes [--wait] [--from ADDRESS] PORT FILE [NAME]
#include "common/transfer_format.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A receiver that is still starting refuses the connection; try again
// for a bounded time.
constexpr int connect_attempts = 500;
constexpr long connect_retry_ns = 10'000'000;

int connect_local(std::uint16_t port, const char* from)
{
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (from != nullptr && inet_pton(AF_INET, from, &source.sin_addr) != 1) {
        std::fprintf(stderr, "--from %s: not an IPv4 address\n", from);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
            return -1;
        }
        if (from != nullptr && bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            std::fprintf(stderr, "bind to %s: %s\n", from, std::strerror(errno));
            close(s);
            return -1;
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return s;
        int err = errno;
        close(s);
        if (err != ECONNREFUSED) {
            std::fprintf(stderr, "connect to 127.0.0.1:%u: %s\n", static_cast<unsigned>(port),
                         std::strerror(err));
            return -1;
        }
        timespec pause{0, connect_retry_ns};
        nanosleep(&pause, nullptr);
    }
    std::fprintf(stderr, "connect to 127.0.0.1:%u: nobody listens\n", static_cast<unsigned>(port));
    return -1;
}

// more: the content follows at once, so the header may wait for it to
// fill a segment; a header that waits at the gate must go out alone.
bool send_all(int s, const unsigned char* p, std::size_t len, bool more)
{
    while (len > 0) {
        ssize_t n = send(s, p, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "send: %s\n", std::strerror(errno));
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Any byte, end of input or a failed read lets the content go: when the
// benchmark ends, so does the wait.
void wait_for_stdin_end()
{
    char c;
    while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
}

bool send_file(int s, int fd, std::uint64_t size)
{
    constexpr std::size_t largest_piece = std::size_t{1} << 30;
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), largest_piece));
        ssize_t n = sendfile(s, fd, &offset, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "sendfile: %s\n",
                         n < 0 ? std::strerror(errno) : "file ended early");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool wait = argc > 1 && std::strcmp(argv[1], "--wait") == 0;
    if (wait) {
        --argc;
        ++argv;
    }
    const char* from = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--from") == 0) {
        from = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: send_bytes [--wait] [--from ADDRESS] PORT FILE [NAME]\n");
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    int s = connect_local(port, from);
    if (s < 0)
        return 1;
    bool ok = true;
    if (argc == 4) {
        header_packet header{};
        header.magic = header_magic;
        std::strncpy(header.file_name, argv[3], longest_sent_name);
        header.file_size = size;
        unsigned char bytes[header_size];
        encode_header(header, bytes);
        ok = send_all(s, bytes, sizeof bytes, !wait);
    }
    if (ok && wait)
        wait_for_stdin_end();
    ok = ok && send_file(s, fd, size);
    if (close(s) != 0) {
        std::fprintf(stderr, "close: %s\n", std::strerror(errno));
        ok = false;
    }
    close(fd);
    return ok ? 0 : 1;
}
