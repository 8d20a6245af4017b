#include "filerecv/listener.h"

#include "common/transfer_format.h"
#include "filerecv/receive_file.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/sockets.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>

namespace {

constexpr int listen_backlog = 50;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What a worker thread starts with; it owns the connection from then on.
struct worker_start {
    socket_handle connection;
    const receiver_settings* settings;
};

void run_worker(void* arg)
{
    std::unique_ptr<worker_start> start(static_cast<worker_start*>(arg));
    receive_file(start->connection, *start->settings);
}

// Hands c to a new worker thread. Returns an error code; on failure c is
// still the caller's.
int start_worker(socket_handle c, const receiver_settings& settings)
{
    auto* start = new (std::nothrow) worker_start{c, &settings};
    if (start == nullptr)
        return ENOMEM;
    int err = start_detached_thread(run_worker, start);
    if (err != 0)
        delete start;
    return err;
}

}  // namespace

std::uint16_t parse_port(const char* text)
{
    const char* p = text;
    while (is_space(*p))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;  // keeps the sum bounded; clamped below
    }
    value = negative ? -value : value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<std::uint16_t>(static_cast<unsigned long long>(value) & 0xFFFF);
}

std::uint16_t choose_port(int argc, char** argv)
{
    return argc > 1 ? parse_port(argv[1]) : default_port;
}

int run_listener(std::uint16_t port, const receiver_settings& settings)
{
    std::printf("Listening on port %u\n", static_cast<unsigned>(port));
    int err = start_socket_library();
    socket_handle listener = err == 0 ? listen_ipv4(port, listen_backlog, &err) : invalid_socket;
    if (listener == invalid_socket) {
        std::fprintf(stderr, "Cannot listen on port %u: %s\n", static_cast<unsigned>(port), error_text(err).c_str());
        return 1;
    }
    for (;;) {
        socket_handle c = accept_connection(listener, &err);
        if (c == invalid_socket) {
            std::fprintf(stderr, "Cannot accept connection: %s\n", error_text(err).c_str());
        } else if ((err = start_worker(c, settings)) != 0) {
            std::fprintf(stderr, "Cannot start worker: %s\n", error_text(err).c_str());
            close_socket(c);
        }
        // One new connection a second; the rest wait in the backlog.
        sleep_seconds(1);
    }
}

int run_filerecv(int argc, char** argv, const receiver_settings& settings)
{
    // Every line is in a pipe or a file as soon as it is written, so none
    // is lost when the process is stopped.
    set_console_buffering();
    return run_listener(choose_port(argc, argv), settings);
}
