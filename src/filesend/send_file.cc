#include "filesend/send_file.h"

#include "common/transfer_format.h"
#include "platform/errors.h"

#include <cstdio>

namespace {

// How long one wait for the socket lasts: the line is redrawn and the idle
// limit checked between waits.
constexpr int wait_slice_ms = 100;

// The most one call hands to the socket; it takes what fits.
constexpr std::size_t largest_send = std::size_t{1} << 24;

struct transfer {
    const send_source& source;
    const sender_settings& settings;
    progress_line* progress;
    socket_handle s;
    std::uint64_t sent = 0;  // bytes of content handed to the socket
    bool half_closed = false;
};

void report(transfer& t, const std::string& text) { report(t.progress, t.source.shown, text); }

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
    return receiver_idle(*t.progress) > std::chrono::milliseconds(t.settings.receiver_idle_limit_ms);
}

std::string closed_early(const transfer& t, int err)
{
    return "the receiver closed the connection after " + std::to_string(taken(t)) + " of " +
           std::to_string(t.source.size) + " bytes: " + error_text(err);
}

std::string idle_text(const transfer& t)
{
    return "the receiver took nothing for " + format_duration(t.settings.receiver_idle_limit_ms / 1000.0) +
           "; giving up";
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
        if (r.status == send_status::failed) {
            report(t, closed_early(t, r.error));
            return false;
        }
        if (r.status == send_status::timed_out && receiver_stalled(t)) {
            report(t, idle_text(t));
            return false;
        }
        done += r.count;
    }
    return true;
}

bool send_content(transfer& t)
{
    while (t.sent < t.source.size) {
        std::uint64_t left = t.source.size - t.sent;
        std::size_t want = left < largest_send ? static_cast<std::size_t>(left) : largest_send;
        send_result r = send_file_some(t.s, t.source.file, t.source.offset + t.sent, want, wait_slice_ms);
        switch (r.status) {
        case send_status::sent:
            t.sent += r.count;
            update_progress(t.progress, taken(t));
            break;
        case send_status::timed_out:
            if (receiver_stalled(t)) {
                report(t, idle_text(t));
                return false;
            }
            break;
        case send_status::file_ended:
            report(t, "the file ended after " + std::to_string(t.sent) + " of " + std::to_string(t.source.size) +
                          " bytes; it shrank while being sent");
            return false;
        case send_status::failed:
            if (is_connection_reset(r.error))
                report(t, closed_early(t, r.error));
            else
                report(t, "cannot send: " + error_text(r.error));
            return false;
        }
    }
    return true;
}

// In a one-way transfer, the receiver closing its side after the last byte
// is the only sign that it read everything. A receiver that closes with
// bytes unread resets the connection instead.
bool wait_for_receiver_close(transfer& t)
{
    // This fails only on a connection that is gone already; the wait below
    // then tells how it ended.
    t.half_closed = shut_down_sending(t.s) == 0;
    char drop[512];
    for (;;) {
        bool ready = false;
        if (int err = wait_readable(t.s, wait_slice_ms, &ready)) {
            report(t, "cannot wait for the receiver: " + error_text(err));
            return false;
        }
        if (ready) {
            receive_result r = receive_some(t.s, drop, sizeof drop);
            if (r.status == receive_status::closed)
                return true;
            if (r.status == receive_status::failed) {
                report(t, is_connection_reset(r.error)
                              ? "the receiver closed the connection before it read all " +
                                    std::to_string(t.source.size) + " bytes: " + error_text(r.error)
                              : "cannot wait for the receiver: " + error_text(r.error));
                return false;
            }
            // Anything the receiver sends is not part of a transfer: dropped.
        }
        // Checked after data too, so that a receiver that keeps sending
        // without closing cannot hold the sender beyond the limit.
        if (receiver_stalled(t)) {
            report(t, "all bytes sent, but the receiver did not close within " +
                          format_duration(t.settings.receiver_idle_limit_ms / 1000.0) + "; it may not have stored the file");
            return false;
        }
    }
}

socket_handle connect_receiver(const std::vector<ipv4_endpoint>& receiver, const send_source& source,
                               const sender_settings& settings, progress_line* progress)
{
    int err = 0;
    for (const ipv4_endpoint& e : receiver) {
        show_state(progress, "connecting to " + endpoint_text(e));
        socket_handle s = connect_ipv4(e, settings.connect_timeout_ms, &err);
        if (s != invalid_socket)
            return s;
        report(progress, source.shown, "cannot connect to " + endpoint_text(e) + ": " + error_text(err));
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

bool send_file(const std::vector<ipv4_endpoint>& receiver, const send_source& source,
               const sender_settings& settings, progress_line* progress)
{
    owned_socket conn(connect_receiver(receiver, source, settings, progress));
    if (conn.handle == invalid_socket)
        return false;
    start_transfer(progress, source.size);
    transfer t{source, settings, progress, conn.handle};
    update_progress(progress, 0, true);
    if (!send_header(t) || !send_content(t) || !wait_for_receiver_close(t))
        return false;
    finish_progress(progress);
    return true;
}
