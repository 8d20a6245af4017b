#include "filerecv/receive_file.h"

#include "common/file_name.h"
#include "common/transfer_format.h"
#include "filerecv/console_lines.h"
#include "filerecv/storable_names.h"
#include "filerecv/store.h"
#include "filerecv/transfers.h"
#include "platform/errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// The transfer's last byte stays in the socket until the file is in place
// and told (store.h): the header's reader peeks at the header's last byte,
// the store holds the content's instead, and take_held_byte ends the hold.

namespace {

using steady = std::chrono::steady_clock;

// How long a worker waits for its received line to be written before it
// closes the connection.
constexpr std::chrono::milliseconds received_line_wait{100};

// The most that is read and dropped after a stored file's last byte.
constexpr std::size_t extra_bytes_taken = 1 << 20;

// "Cannot create file ... NAME ...: REASON", and the same with write and
// receive: one format for every file that could not be stored.
// after, when given, says where the data went.
std::string file_error_line(const char* verb, const std::string& shown, int err,
                            const std::string& after = "")
{
    std::string reason = error_text(err);
    if (err == EFBIG)
        reason += " (over the file size limit)";
    return std::string("Cannot ") + verb + " file ... " + shown + " ...: " + reason + after + "\n";
}

// Reads until all header bytes are in, the peer closes, the deadline
// passes or a read fails; the last byte is only peeked at, and stays in
// the socket. Returns the count received, or -1 for a failed read.
long read_header(socket_handle s, unsigned char (&bytes)[header_size], steady::time_point deadline)
{
    std::size_t have = 0;
    while (have < header_size) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            break;
        if (set_receive_timeout(s, static_cast<int>(left)) != 0)
            return -1;
        receive_result r = have + 1 < header_size
                               ? receive_some(s, bytes + have, header_size - 1 - have)
                               : peek_some(s, bytes + have, 1);
        if (r.status == receive_status::failed)
            return -1;
        if (r.status != receive_status::data)
            break;
        have += r.count;
    }
    return static_cast<long>(have);
}

// The name as the header carries it, up to its first NUL, cut and cleaned
// as every received name is.
std::string cleaned_name(const header_packet& header)
{
    return stored_name(std::string(header.file_name, strnlen(header.file_name, file_name_size)));
}

// How fast content comes, against the floor of the settings: the bytes
// that came in the current window, when it ends, and when the pause limit
// ends the transfer unless more comes.
struct rate_watch {
    steady::time_point window_end;
    std::uint64_t in_window = 0;
    steady::time_point pause_end;
    int wait_set_ms = -1;  // the receive time limit the socket has now
};

rate_watch start_rate_watch(const receiver_settings& settings)
{
    const auto now = steady::now();
    return {now + std::chrono::milliseconds(settings.rate_window_ms), 0,
            now + std::chrono::milliseconds(settings.idle_timeout_ms), -1};
}

void count_arrival(rate_watch* watch, std::uint64_t bytes, const receiver_settings& settings)
{
    watch->in_window += bytes;
    watch->pause_end = steady::now() + std::chrono::milliseconds(settings.idle_timeout_ms);
}

// True when a window has ended with fewer bytes than the floor; a window
// that ended with enough gives way to the next.
bool below_floor(rate_watch* watch, const receiver_settings& settings)
{
    const auto now = steady::now();
    const auto window = std::chrono::milliseconds(settings.rate_window_ms);
    if (now < watch->window_end)
        return false;
    if (watch->in_window < settings.rate_floor_bytes || now >= watch->window_end + window)
        return true;
    watch->window_end += window;
    watch->in_window = 0;
    return false;
}

// Bounds the next receive: by the pause limit, and while the window has
// not had its floor yet, by the window's end, so that a peer that trickles
// is ended when its window is. The socket is told only when the limit
// changes, which on a link faster than the floor is twice a window.
int bound_next_receive(socket_handle s, rate_watch* watch, const receiver_settings& settings)
{
    int wait_ms = settings.idle_timeout_ms;
    if (watch->in_window < settings.rate_floor_bytes) {
        const auto now = steady::now();
        const auto until = std::min(watch->window_end, watch->pause_end);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        wait_ms = static_cast<int>(std::max<long long>(1, std::min<long long>(left + 1, wait_ms)));
    }
    if (wait_ms == watch->wait_set_ms)
        return 0;
    watch->wait_set_ms = wait_ms;
    return set_receive_timeout(s, wait_ms);
}

// True when a receive that ran out of time ran out at the pause limit.
bool pause_ended(const rate_watch& watch) { return steady::now() >= watch.pause_end; }

// Why the content stopped coming, for the incomplete line.
std::string cut_short_reason(move_status status, int err, bool too_slow,
                             const receiver_settings& settings)
{
    if (receiver_stopping())
        return "the receiver is stopping";
    if (too_slow)
        return "the sender sent less than " + std::to_string(settings.rate_floor_bytes) +
               " bytes in " + std::to_string(settings.rate_window_ms / 1000) + " s";
    switch (status) {
    case move_status::closed:
        return "the sender closed the connection";
    case move_status::timed_out:
        return "the sender sent nothing for " + std::to_string(settings.idle_timeout_ms / 1000) +
               " s";
    default:
        return is_connection_reset(err) ? "the sender reset the connection" : error_text(err);
    }
}

// Keeps the data of a transfer that was not stored in the directory for
// incomplete data, or drops it when that cannot be had; and says which,
// as the end of the transfer's line, so that whoever reads it finds the
// data where it says.
std::string keep_or_drop(staged_file* file, const std::string& name, const std::string& shown)
{
    if (int err = keep_incomplete_file(file, name))
        return std::string("; dropped: cannot keep it in ") + incomplete_directory + ": " +
               error_text(err) + ".";
    return std::string("; kept in ") + incomplete_directory + "/" + shown + ".";
}

std::string incomplete_line(staged_file* file, const std::string& name, const std::string& shown,
                            std::uint64_t received, std::uint64_t file_size,
                            const std::string& reason)
{
    const std::string where = keep_or_drop(file, name, shown);
    return "File ... " + shown + " ... incomplete: " + std::to_string(received) + " of " +
           std::to_string(file_size) + " bytes (" + reason + ")" + where + "\n";
}

// Receives file_size content bytes into a staging file and moves the
// file onto name. True when the file is in place; otherwise *refusal is
// the line that says why.
bool store_content(socket_handle s, const std::string& name, const std::string& shown,
                   std::uint64_t file_size, const receiver_settings& settings, std::string* refusal)
{
    staged_file file;
    if (int err = create_staged_file(&file, settings.path, s)) {
        *refusal = file_error_line("create", shown, err);
        return false;
    }
    if (prepare_staged_file(&file) != 0) {
        *refusal = "Cannot allocate receive buffer\n";
        return false;
    }
    std::uint64_t received = 0;
    move_result r{move_status::moved, 0, 0};
    rate_watch watch = start_rate_watch(settings);
    bool too_slow = false;
    // Each turn brings bytes, or ends at the pause limit or at the end of
    // a window that has not had its floor: the loop ends.
    while (received < file_size && !receiver_stopping()) {
        if ((too_slow = below_floor(&watch, settings)))
            break;
        if (int err = bound_next_receive(s, &watch, settings)) {
            if (received == 0) {
                *refusal = file_error_line("receive", shown, err);
                return false;
            }
            r = {move_status::receive_failed, 0, err};
            break;
        }
        r = receive_next_content(&file, file_size, &received);
        if (r.status == move_status::write_failed) {
            *refusal = file_error_line("write", shown, r.error);
            return false;
        }
        if (r.status == move_status::moved)
            count_arrival(&watch, r.count, settings);
        else if (r.status != move_status::timed_out || pause_ended(watch))
            break;
    }
    if (received < file_size || receiver_stopping()) {
        *refusal = incomplete_line(&file, name, shown, received, file_size,
                                   cut_short_reason(r.status, r.error, too_slow, settings));
        return false;
    }
    if (int err = commit_staged_file(&file, name)) {
        // Every byte came, but the name could not be given to them: they
        // are kept as an incomplete transfer's would be, never deleted.
        *refusal = file_error_line("write", shown, err,
                                   file.name.empty() ? "" : keep_or_drop(&file, name, shown));
        return false;
    }
    drop_incomplete_file(name);
    return true;
}

// Stores the content and reports the outcome: a refusal only once its
// staging file is gone, so that whoever reads the line finds the
// directory as it says.
bool receive_content(socket_handle s, const std::string& name, std::uint64_t file_size,
                     const receiver_settings& settings)
{
    const std::string shown = console_name(name);
    std::string refusal;
    if (!store_content(s, name, shown, file_size, settings, &refusal)) {
        print_line(stderr, "%s", refusal.c_str());
        return false;
    }
    // Where the console is read, the line is there before the sender sees
    // the orderly close; where it is not, the close does not wait for it.
    print_line_written(received_line_wait, stdout, "File ... %s ... received.\n", shown.c_str());
    return true;
}

// Reads and checks the header; false, reported, when it is refused. Its
// bytes live in this frame alone, so that they do not deepen the stack of
// all that the worker does next: a thread's stack stays resident as deep
// as it ever reached, and a waiting connection should cost no more.
[[gnu::noinline]] bool take_header(socket_handle s, steady::time_point deadline, std::string* name,
                                   std::uint64_t* file_size)
{
    unsigned char bytes[header_size];
    long got = read_header(s, bytes, deadline);
    if (receiver_stopping())
        return false;  // not a transfer yet: the stop says it all
    if (got != static_cast<long>(header_size)) {
        print_line(stderr, "Header packet is incorret size: %x\n", static_cast<unsigned>(got));
        return false;
    }
    header_packet header = decode_header(bytes);
    if (header.magic != header_magic) {
        print_line(stderr, "Invalid magic: %x\n", static_cast<unsigned>(header.magic));
        return false;
    }
    *name = cleaned_name(header);
    *file_size = header.file_size;
    return true;
}

// The header, the checks and the content of one transfer. True when the
// file is in place under its name.
bool serve(socket_handle s, steady::time_point deadline, const receiver_settings& settings)
{
    std::string name;
    std::uint64_t file_size = 0;
    if (!take_header(s, deadline, &name, &file_size))
        return false;
    const std::string shown = console_name(name);
    print_line(stdout, "Receiving ... %s ... %llu bytes.\n", shown.c_str(),
               static_cast<unsigned long long>(file_size));
    if (int err = unstorable_reason(name)) {
        print_line(stderr, "%s", file_error_line("create", shown, err).c_str());
        return false;
    }
    if (!receive_content(s, name, file_size, settings))
        return false;
    take_held_byte(s);
    // Bytes beyond the announced size that are there already are not
    // stored, but taken, so that the close is in order: a close with
    // unread bytes would be a reset, which tells the sender "not stored".
    discard_received(s, extra_bytes_taken);
    return true;
}

}  // namespace

void receive_file(socket_handle connection, const receiver_settings& settings)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(settings.header_timeout_ms);
    owned_socket conn(connection);
    bool stored = false;
    try {
        stored = !receiver_stopping() && serve(conn.handle, deadline, settings);
    } catch (const std::bad_alloc&) {
        // Memory ran out for this transfer: it is refused (its staging
        // file went with the stack), and the receiver goes on.
        print_line(stderr, "Cannot allocate memory for a transfer\n");
    }
    if (!stored)
        reset_on_close(conn.handle);
    end_serving(&conn);
}
