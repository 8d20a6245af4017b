#include "filesend/send_file.h"

#include "common/transfer_format.h"
#include "filesend/messages.h"
#include "platform/errors.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// How long one wait for the socket lasts: the line is redrawn and the idle
// limit checked between waits.
constexpr int wait_slice_ms = 100;

// How often, while sends go through, the sender asks what the receiving
// machine has acknowledged: often enough that the times of waiting and
// stalls are told to a few hundredths of a second, not after each of the
// many sends of a tree.
constexpr std::chrono::milliseconds ask_taken_every{10};

// The most one call hands to the socket; it takes what fits.
constexpr std::size_t largest_send = std::size_t{1} << 24;

struct transfer {
    send_source& source;
    const sender_settings& settings;
    progress_line* progress;
    socket_handle s;
    std::string peer;        // HOST:PORT, as connected to
    std::uint64_t sent = 0;  // bytes of content handed to the socket
    bool header_sent = false;
    bool half_closed = false;
};

void report_transfer(transfer& t, const std::string& text) { report(t.source.shown, text); }

// Content bytes that the receiving machine has acknowledged: an honest
// count even while they wait in its buffers, unlike the bytes written here,
// which may run megabytes ahead. Where the platform cannot tell, the bytes
// written.
std::uint64_t taken(const transfer& t)
{
    std::uint64_t unacked = 0;
    if (unacknowledged_bytes(t.s, &unacked) != 0)
        return t.sent;
    if (t.half_closed && unacked > 0)
        --unacked;  // the end of stream takes a sequence number of its own
    return unacked < t.sent ? t.sent - unacked : 0;
}

// Called after every wait: redraws, and says whether the receiver has
// stopped taking bytes for longer than the limit.
bool receiver_stalled(transfer& t)
{
    update_progress(t.progress, taken(t));
    return receiver_idle(*t.progress) >
           std::chrono::milliseconds(t.settings.receiver_idle_limit_ms);
}

// A receiver never writes to the connection: bytes from the peer mean it
// is something else (a web server answering, say). Looked at without
// waiting.
bool answered_with_data(const transfer& t)
{
    char byte;
    return peek_some(t.s, &byte, 1).status == receive_status::data;
}

// How a connection that failed with err ended, by the receiver's rule of
// an orderly close or a reset (filerecv(1), FILES). Empty when the peer
// answered, which no receiver does.
std::string ended_early(const transfer& t, int err)
{
    if (answered_with_data(t))
        return "";
    if (!is_connection_reset(err))
        return cannot_send_text(error_text(err));
    return reset_text();
}

// Reports, under the peer's name, that it wrote back; false, for the
// caller to return.
bool report_answered(transfer& t)
{
    report(t.peer, answered_text());
    return false;
}

// Reports how the connection ended early; false, for the caller to return.
bool report_ended_early(transfer& t, int err)
{
    std::string text = ended_early(t, err);
    if (text.empty())
        return report_answered(t);
    report_transfer(t, text);
    return false;
}

std::string idle_text(const transfer& t)
{
    return no_progress_text(t.settings.receiver_idle_limit_ms, taken(t), t.source.size);
}

// The header goes in one piece ahead of the content, as the receiver
// expects: on a new connection the send buffer has room for all of it.
bool send_header(transfer& t)
{
    unsigned char bytes[header_size];
    encode_header(make_header(t.source.name, t.source.size), bytes);
    std::size_t done = 0;
    while (done < header_size) {
        send_result r = send_some(t.s, bytes + done, header_size - done, wait_slice_ms);
        if (r.status == send_status::failed)
            return report_ended_early(t, r.error);
        if (r.status == send_status::answered)
            return report_answered(t);
        if (r.status == send_status::timed_out && receiver_stalled(t)) {
            report_transfer(t, idle_text(t));
            return false;
        }
        done += r.count;
    }
    t.header_sent = true;
    return true;
}

// The next bytes of content: from the file, or from the directory's
// archive.
stream_piece next_content(transfer& t, std::size_t largest)
{
    if (t.source.directory)
        return next_piece(&t.source.stream, largest);
    std::uint64_t left = t.source.size - t.sent;
    stream_piece p;
    p.file = t.source.file;
    p.offset = t.source.offset + t.sent;
    p.size = left < largest ? static_cast<std::size_t>(left) : largest;
    return p;
}

bool send_content(transfer& t)
{
    if (t.source.directory)
        start_stream(&t.source.stream, &t.source.tree);
    while (t.sent < t.source.size) {
        stream_piece piece = next_content(t, largest_send);
        if (piece.size == 0) {
            // The archive's size is computed from the same entries.
            report_transfer(t, archive_short_text(t.source.size - t.sent));
            return false;
        }
        send_result r = piece.file >= 0 ? send_file_some(t.s, piece.file, piece.offset, piece.size,
                                                         wait_slice_ms)
                                        : send_some(t.s, piece.bytes, piece.size, wait_slice_ms);
        switch (r.status) {
        case send_status::sent:
            t.sent += r.count;
            if (t.source.directory)
                piece_sent(&t.source.stream, r.count);
            if (steady_clock::now() - t.progress->previous.at >= ask_taken_every)
                update_progress(t.progress, taken(t));
            break;
        case send_status::timed_out:
            if (receiver_stalled(t)) {
                report_transfer(t, idle_text(t));
                return false;
            }
            break;
        case send_status::file_ended:
            if (t.source.directory) {
                file_ended_early(&t.source.stream);
                break;
            }
            report_transfer(t, shrank_text(t.sent));
            return false;
        case send_status::answered:
            return report_answered(t);
        case send_status::failed:
            return report_ended_early(t, r.error);
        }
    }
    return true;
}

// In a one-way transfer, the receiver closing its side in order after the
// last byte is the only sign that it stored the file (filerecv(1), FILES).
bool wait_for_receiver_close(transfer& t)
{
    // This fails only on a connection that is gone already; the wait below
    // then tells how it ended.
    t.half_closed = shut_down_sending(t.s) == 0;
    for (;;) {
        bool ready = false;
        if (int err = wait_readable(t.s, wait_slice_ms, &ready)) {
            report_transfer(t, close_wait_failure_text(error_text(err)));
            return false;
        }
        if (ready) {
            char byte;
            receive_result r = receive_some(t.s, &byte, 1);
            if (r.status == receive_status::closed)
                return true;
            if (r.status == receive_status::data)
                return report_answered(t);
            if (r.status == receive_status::failed) {
                t.half_closed = true;
                return report_ended_early(t, r.error);
            }
        }
        if (receiver_stalled(t)) {
            // What the receiving machine acknowledged tells a receiver
            // that is gone from one that does not close.
            std::uint64_t acknowledged = taken(t);
            report_transfer(t, acknowledged < t.source.size
                                   ? idle_text(t)
                                   : no_close_text(t.settings.receiver_idle_limit_ms));
            return false;
        }
    }
}

// Connects to e within the connect limit, the live line showing how long
// it has taken and when it gives up. Returns the socket, or invalid_socket
// with *err set.
socket_handle connect_endpoint(const ipv4_endpoint& e, const sender_settings& settings,
                               progress_line* progress, int* err)
{
    owned_socket s(start_connect_ipv4(e, err));
    if (s.handle == invalid_socket)
        return invalid_socket;
    const std::string state = "connecting to " + endpoint_text(e);
    const std::chrono::milliseconds limit(settings.connect_timeout_ms);
    const auto started = steady_clock::now();
    for (;;) {
        auto elapsed = steady_clock::now() - started;
        show_timed_state(progress, state, elapsed, limit);
        if (elapsed >= limit) {
            *err = connect_timed_out_error();
            return invalid_socket;
        }
        // A millisecond more, so that the last wait ends past the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed) +
                    std::chrono::milliseconds(1);
        bool connected = false;
        *err = wait_connected(s.handle, static_cast<int>(std::min(left, redraw_every).count()),
                              &connected);
        if (*err != 0)
            return invalid_socket;
        if (connected) {
            socket_handle made = s.handle;
            s.handle = invalid_socket;
            return made;
        }
    }
}

socket_handle connect_receiver(const std::vector<ipv4_endpoint>& receiver,
                               const send_source& source, const sender_settings& settings,
                               progress_line* progress, std::string* peer, std::string* failure)
{
    int err = 0;
    for (const ipv4_endpoint& e : receiver) {
        socket_handle s = connect_endpoint(e, settings, progress, &err);
        *peer = endpoint_text(e);
        if (s != invalid_socket)
            return s;
        std::string text = connect_failure_text(*peer, error_text(err));
        report(source.shown, text);
        // A refused connection costs nothing to try again, and behind a
        // front that spreads connections the next may be taken.
        *failure = is_unreachable(err) ? text : "";
    }
    return invalid_socket;
}

}  // namespace

std::string endpoint_text(const ipv4_endpoint& e)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", e.address >> 24, e.address >> 16 & 0xFF,
                  e.address >> 8 & 0xFF, e.address & 0xFF, static_cast<unsigned>(e.port));
    return text;
}

send_outcome send_file(const std::vector<ipv4_endpoint>& receiver, send_source& source,
                       const sender_settings& settings, progress_line* progress,
                       std::string* unreachable)
{
    std::string peer;
    owned_socket conn(connect_receiver(receiver, source, settings, progress, &peer, unreachable));
    if (conn.handle == invalid_socket)
        return unreachable->empty() ? send_outcome::failed : send_outcome::unreachable;
    start_transfer(progress, source.size, settings.receiver_idle_limit_ms);
    transfer t{source, settings, progress, conn.handle, peer};
    update_progress(progress, 0, true);
    if (!send_header(t) || !send_content(t) || !wait_for_receiver_close(t))
        return send_outcome::failed;
    finish_progress(progress);
    return send_outcome::stored;
}
