// The benchmark's minimal receiver: the least that a receiver storing one
// file per connection, durably, must do, so that bench/throughput can tell
// how near filerecv comes to the machine's limit. It trusts its sender
// (the benchmark's) and checks nothing else: a thread per connection reads
// the 528-byte header, moves the content into a new file, flushes it
// (fdatasync), renames it to the header's name and flushes the directory.
// The content goes socket -> pipe -> file with splice through a 1 MiB pipe,
// with the system asked every 8 MiB to start writing the file out
// (sync_file_range); --no-writeback leaves that out, and --copy moves the
// content with recv and write through a 128 KiB buffer instead of splice.
// It prints filerecv's "Receiving" and "received" lines, so that the
// benchmark waits for both alike. Any failure ends the process with a line
// on standard error.
//
//   limit_recv [--no-writeback] [--copy] PORT
#include "common/transfer_format.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr int pipe_size = 1 << 20;
constexpr std::size_t largest_splice = std::size_t{1} << 30;  // the pipe's room bounds each
constexpr std::size_t copy_buffer_size = 128 * 1024;
constexpr std::uint64_t writeback_every = std::uint64_t{8} << 20;

bool copy = false;
bool writeback = true;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "limit_recv: %s: %s\n", what, std::strerror(errno));
    _exit(1);
}

void write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            fail("write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Each moves up to n bytes from socket s into fd and returns how many.
// Apart, so that only the copying one has the buffer in its frame: its
// pages are touched only as content arrives.
[[gnu::noinline]] std::size_t copy_some(int s, int fd, std::uint64_t n)
{
    char buffer[copy_buffer_size];
    ssize_t r =
        recv(s, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buffer)), 0);
    if (r <= 0)
        fail("recv");
    write_all(fd, buffer, static_cast<std::size_t>(r));
    return static_cast<std::size_t>(r);
}

std::size_t splice_some(int s, int fd, const int (&pipe)[2], std::uint64_t n)
{
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, largest_splice));
    ssize_t r = splice(s, nullptr, pipe[1], nullptr, want, 0);
    if (r <= 0)
        fail("splice from the socket");
    for (ssize_t left = r; left > 0;) {
        ssize_t w = splice(pipe[0], nullptr, fd, nullptr, static_cast<std::size_t>(left), 0);
        if (w <= 0)
            fail("splice into the file");
        left -= w;
    }
    return static_cast<std::size_t>(r);
}

void serve(int s)
{
    unsigned char bytes[header_size];
    if (recv(s, bytes, sizeof bytes, MSG_WAITALL) != static_cast<ssize_t>(sizeof bytes))
        fail("recv of the header");
    header_packet header = decode_header(bytes);
    header.file_name[file_name_size - 1] = '\0';
    std::printf("Receiving ... %s ... %llu bytes.\n", header.file_name,
                static_cast<unsigned long long>(header.file_size));

    char temp[32];
    std::snprintf(temp, sizeof temp, ".limit-%d", s);  // unique while s is open
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int pipe[2] = {-1, -1};
    if (fd < 0 || (!copy && pipe2(pipe, O_CLOEXEC) != 0))
        fail("open");
    if (!copy)
        fcntl(pipe[1], F_SETPIPE_SZ, pipe_size);  // a narrower pipe works too, with more calls
    std::uint64_t done = 0, unsynced_from = 0;
    while (done < header.file_size) {
        std::uint64_t left = header.file_size - done;
        done += copy ? copy_some(s, fd, left) : splice_some(s, fd, pipe, left);
        if (writeback && done - unsynced_from >= writeback_every) {
            // Only a hint: the fdatasync below is what counts.
            sync_file_range(fd, static_cast<off_t>(unsynced_from),
                            static_cast<off_t>(done - unsynced_from), SYNC_FILE_RANGE_WRITE);
            unsynced_from = done;
        }
    }
    if (fdatasync(fd) != 0 || close(fd) != 0)
        fail("fdatasync");
    if (rename(temp, header.file_name) != 0)
        fail("rename");
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0 || close(dir) != 0)
        fail("fsync of the directory");
    std::printf("File ... %s ... received.\n", header.file_name);
    if (!copy) {
        close(pipe[0]);
        close(pipe[1]);
    }
    close(s);
}

}  // namespace

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "--copy") == 0)
            copy = true;
        else if (std::strcmp(argv[i], "--no-writeback") == 0)
            writeback = false;
        else
            break;
    }
    if (i + 1 != argc) {
        std::fprintf(stderr, "usage: limit_recv [--no-writeback] [--copy] PORT\n");
        return 2;
    }
    // A line in the pipe as soon as it is printed; a buffer of its own, so
    // that no worker's first line allocates it.
    static char out[BUFSIZ];
    std::setvbuf(stdout, out, _IOLBF, sizeof out);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[i])));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 128) != 0)
        fail("listen");
    for (;;) {
        int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            fail("accept");
        std::thread(serve, s).detach();
    }
}
