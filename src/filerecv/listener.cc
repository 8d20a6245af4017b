#include "filerecv/listener.h"

#include "common/file_name.h"
#include "common/transfer_format.h"
#include "common/version.h"
#include "filerecv/console_lines.h"
#include "filerecv/receive_file.h"
#include "filerecv/start_up.h"
#include "filerecv/store.h"
#include "filerecv/transfers.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/sockets.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr int listen_backlog = 50;

// The most transfers from one source address at once. filesend sends one
// file at a time, so a handful of people behind one address translation
// have no more than a handful; and one address can take no more than a
// small part of what the receiver runs (the service's 254, filerecv(1)),
// so that it never keeps the others out. Loopback counts as any other
// address: a proxy on the same machine, which would make every sender
// 127.0.0.1, must not stand in front of the receiver anyway.
constexpr std::size_t transfers_per_address = 8;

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

bool is_plain_port(const char* text)
{
    unsigned long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= 65535; ++p)
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    return p != text && *p == '\0' && value >= 1 && value <= 65535;
}

namespace {

std::string dotted(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The connections reset since workers could not be started: the first
// says so with the reason, the rest are only counted, and one line tells
// how many once a worker starts again or the receiver stops, so that a
// flood of connections does not flood the console.
struct worker_failures {
    std::size_t reset = 0;
};

void count_worker_failure(worker_failures* failures, int err)
{
    if (failures->reset++ == 0)
        print_line(stderr, "Cannot start worker: %s\n", error_text(err).c_str());
}

void end_worker_failures(worker_failures* failures)
{
    if (failures->reset == 0)
        return;
    if (failures->reset == 1)
        print_line(stderr, "1 connection was reset while no worker could start.\n");
    else
        print_line(stderr, "%zu connections were reset while no worker could start.\n",
                   failures->reset);
    failures->reset = 0;
}

// Gives c a worker, unless its address has as many transfers as it may
// have: then, and when no worker can start, c is reset, so that its sender
// does not take it for stored.
void serve_connection(socket_handle c, std::uint32_t from, const receiver_settings& settings,
                      worker_failures* failures)
{
    owned_socket connection(c);
    admission taken = begin_serving(c, from, transfers_per_address);
    if (taken != admission::admitted) {
        if (taken == admission::address_full)
            print_line(stderr,
                       "Connection from %s reset: %zu transfers from that address are running, "
                       "the most one address may have.\n",
                       dotted(from).c_str(), transfers_per_address);
        reset_on_close(c);
        return;
    }
    if (int err = start_worker(c, settings)) {
        count_worker_failure(failures, err);
        reset_on_close(c);
        end_serving(&connection);
        return;
    }
    connection.handle = invalid_socket;  // the worker's now
    end_worker_failures(failures);
}

// Serves connections until a stop is asked for.
void accept_until_stopped(socket_handle listener, const receiver_settings& settings)
{
    worker_failures failures;
    for (;;) {
        int err = 0;
        stop_wait event = wait_readable_or_stop(listener, &err);
        if (event == stop_wait::stop)
            break;
        std::uint32_t from = 0;
        socket_handle c = event == stop_wait::readable ? accept_connection(listener, &from, &err)
                                                       : invalid_socket;
        if (c == invalid_socket)
            print_line(stderr, "Cannot accept connection: %s\n", error_text(err).c_str());
        else
            serve_connection(c, from, settings, &failures);
        // One new connection a second; the rest wait in the backlog.
        if (wait_for_stop(1000))
            break;
    }
    end_worker_failures(&failures);
}

// Says how an argument that is not a plain port number was read, before
// the Listening line: "--port=9000" and "abc" are 0, "8080abc" is 8080,
// "70000" is 4464. picked is the port the system chose for 0, or 0 when
// nothing listens.
void tell_port_reading(const char* argument, std::uint16_t port, std::uint16_t picked)
{
    const std::string shown = console_name(argument);
    if (port == 0 && picked != 0)
        print_line(stderr, "The port argument \"%s\" is read as 0; the system picked %u.\n",
                   shown.c_str(), static_cast<unsigned>(picked));
    else
        print_line(stderr, "The port argument \"%s\" is read as %u.\n", shown.c_str(),
                   static_cast<unsigned>(port));
}

// How long the stop waits for the transfers in flight to end.
constexpr std::chrono::milliseconds stop_limit{1500};

}  // namespace

int run_listener(std::uint16_t port, const char* unplain_argument,
                 const receiver_settings& settings, bool* still_running)
{
    report_directory_at_start();
    int err = start_socket_library();
    owned_socket listener(err == 0 ? listen_ipv4(port, listen_backlog, &err) : invalid_socket);
    std::uint16_t bound = port;
    if (listener.handle != invalid_socket && (err = bound_port(listener.handle, &bound)) != 0)
        listener = owned_socket();
    if (unplain_argument != nullptr)
        tell_port_reading(unplain_argument, port, listener.handle != invalid_socket ? bound : 0);
    if (listener.handle == invalid_socket) {
        print_line(stderr, "Cannot listen on port %u: %s\n", static_cast<unsigned>(port),
                   error_text(err).c_str());
        return 1;
    }
    // Only now, so that whoever connects on seeing it finds the port open.
    print_line(stdout, "Listening on port %u\n", static_cast<unsigned>(bound));
    accept_until_stopped(listener.handle, settings);
    print_line(stdout, "Stopping on %s.\n", stop_request());
    // Closed first, so that senders arriving now are refused at once.
    listener = owned_socket();
    if (std::size_t left = stop_serving(stop_limit)) {
        print_line(stderr,
                   "Stopped with transfers still running (%zu); their staging files are removed.\n",
                   left);
        *still_running = true;
    }
    return 0;
}

namespace {

constexpr char usage[] =
    "Usage: filerecv [PORT]\n"
    "Receives files over TCP on PORT (46327 when none is given) and stores each\n"
    "in the working directory, under the name its sender gave, cleaned of path\n"
    "separators. Stop it with Ctrl-C or SIGTERM. See filerecv(1).\n";

// -h, --help and --version, as the first argument; every other argument
// is a port, whatever it holds. True when one of them was answered.
bool answered_help_or_version(int argc, char** argv)
{
    if (argc < 2)
        return false;
    const std::string first = argv[1];
    if (first == "-h" || first == "--help")
        print_line(stdout, "%s", usage);
    else if (first == "--version")
        print_line(stdout, "filerecv %s\n", FILERECV_VERSION);
    else
        return false;
    return true;
}

}  // namespace

int run_filerecv(int argc, char** argv, const receiver_settings& settings)
{
    // Before anything is opened: a closed standard descriptor would
    // otherwise be the number of the listening socket or a file, and get
    // console lines written into it.
    if (open_missing_standard_descriptors() != 0)
        return 1;
    ignore_write_signals();
    share_allocator_arena();
    // Every line is in a pipe or a file as soon as it is written, so none
    // is lost when the process is stopped.
    set_console_buffering();
    if (answered_help_or_version(argc, argv))
        return 0;
    if (int err = start_console_writer(settings.console_queue_bytes))
        print_line(stderr,
                   "Cannot start the console's writer: %s; a console that is not read holds up "
                   "receiving.\n",
                   error_text(err).c_str());
    if (int err = remember_working_directory())
        print_line(stderr, "Cannot tell the working directory: %s\n", error_text(err).c_str());
    if (int err = catch_stop_signals())
        print_line(stderr, "Cannot catch the stop signals: %s\n", error_text(err).c_str());
    bool still_running = false;
    const char* unplain = argc > 1 && !is_plain_port(argv[1]) ? argv[1] : nullptr;
    int status = run_listener(choose_port(argc, argv), unplain, settings, &still_running);
    // The console gets as long as the transfers got. Threads that still
    // run (a worker stuck in a flush, the writer on a console that is not
    // read) must not run on into the exit's clean-up, which would wait for
    // the console too.
    if (!drain_console(stop_limit) || still_running)
        std::_Exit(status);
    return status;
}
