#include "filesend/messages.h"

#include "common/file_name.h"
#include "common/utf8.h"
#include "filesend/send_options.h"
#include "platform/console.h"
#include "platform/process.h"

#include <cstdio>

namespace {

progress_line* attached = nullptr;

// Clears the attached line, so that a message can follow.
void clear_attached()
{
    if (attached != nullptr)
        clear_progress(attached);
}

std::string counter_of(const progress_line* p)
{
    return p != nullptr && !p->counter.empty() ? p->counter + " " : "";
}

}  // namespace

void attach_progress(progress_line* p) { attached = p; }

void report(const std::string& what, const std::string& text)
{
    clear_attached();
    print_console(stderr, "%s\n", report_line(attached, what, text).c_str());
}

void report(const std::string& text)
{
    clear_attached();
    print_console(stderr, "%s\n", report_line(attached, text).c_str());
}

void warn(const std::string& what, const std::string& text) { report(what, warning_text(text)); }

std::string report_line(const progress_line* p, const std::string& what, const std::string& text)
{
    return "filesend: " + counter_of(p) + what + ": " + text;
}

std::string report_line(const progress_line* p, const std::string& text)
{
    return "filesend: " + counter_of(p) + text;
}

std::string warning_text(const std::string& text) { return "warning: " + text; }

void tell_state(const std::string& state)
{
    if (attached != nullptr)
        show_state(attached, state);
}

bool state_due()
{
    return attached != nullptr && steady_clock::now() - attached->last_drawn >= redraw_every;
}

void clear_state() { clear_attached(); }

std::string shown_path(const std::string& path)
{
    return path == "-" ? "standard input" : console_name(path);
}

std::string usage_error_text(const std::string& error)
{
    return error + "\n" + send_usage + "Try 'filesend --help' for more.";
}

std::string socket_library_text(const std::string& reason)
{
    return "cannot start the socket library: " + reason;
}

std::string unknown_host_text(const std::string& host, const std::string& reason)
{
    return "cannot find host " + host + ": " + reason;
}

std::string reset_text() { return "not stored: see the receiver's console"; }

std::string answered_text() { return "answered with data: not a filerecv receiver"; }

// The reason tells that it was the connection that failed.
std::string connect_failure_text(const std::string& endpoint, const std::string& reason)
{
    return endpoint + ": " + reason;
}

std::string cannot_send_text(const std::string& reason) { return "cannot send: " + reason; }

std::string no_progress_text(int limit_ms, std::uint64_t acknowledged, std::uint64_t size)
{
    return "no progress for " + format_duration(limit_ms / 1000.0) + " at " +
           format_size(acknowledged) + " of " + format_size(size);
}

std::string no_close_text(int limit_ms)
{
    return "all sent, but the receiver did not close in " + format_duration(limit_ms / 1000.0);
}

std::string close_wait_failure_text(const std::string& reason)
{
    return "cannot wait for the close: " + reason;
}

std::string grew_text(std::uint64_t sent)
{
    return "grew while sent; cut to " + std::to_string(sent) + " bytes";
}

std::string shrank_text(std::uint64_t sent)
{
    return "shrank while sent: it ended after " + std::to_string(sent) + " bytes";
}

std::string archive_short_text(std::uint64_t missing)
{
    return "internal error: archive " + std::to_string(missing) + " bytes short";
}

std::string member_grew_text(std::uint64_t recorded)
{
    return "grew while sent; cut to " + std::to_string(recorded) + " bytes";
}

std::string member_shrank_text() { return "shrank while sent; padded with zeros"; }

std::string member_unreadable_text(const std::string& reason) { return reason + "; sent as zeros"; }

std::string directory_replaced_text() { return "a directory above it was replaced"; }

std::string file_replaced_text() { return "replaced by another file"; }

std::string not_regular_text() { return "no longer a regular file"; }

std::string left_out_text(const std::string& what) { return what + "; left out"; }

std::string entry_kind_text(entry_kind kind)
{
    switch (kind) {
    case entry_kind::fifo:
        return "a FIFO";
    case entry_kind::socket:
        return "a socket";
    case entry_kind::character_device:
        return "a character device";
    case entry_kind::block_device:
        return "a block device";
    default:
        return "neither a file, a directory nor a symbolic link";
    }
}

std::string gone_text() { return "gone before it was read"; }

std::string unreadable_entries_text(std::size_t count)
{
    return "not sent: " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
           " in it cannot be read";
}

std::string root_directory_text()
{
    return "cannot send the root directory: its members would have no name";
}

std::string directory_input_text() { return "Is a directory"; }

std::string directory_gone_text() { return "cannot send: the directory no longer exists"; }

std::string directory_name_failure_text(const std::string& reason)
{
    return "cannot find the directory's name: " + reason;
}

std::string unsendable_text(const std::string& name, const char* reason)
{
    return "cannot send as \"" + console_name(name) + "\": " + reason;
}

std::string name_warning_text(const std::string& name, const std::string& stored)
{
    if (stored != name)
        return "the receiver stores it as \"" + console_name(stored) + "\"";
    if (!has_control_bytes(name))
        return "";
    const bool utf8 = is_valid_utf8(name), controls = has_control_characters(name);
    if (!utf8 && controls)
        return "control bytes, not UTF-8, shown escaped";
    return controls ? "control bytes, shown escaped" : "not UTF-8, shown escaped";
}

std::string no_buffer_text() { return "cannot allocate a buffer"; }

std::string cannot_read_text(const std::string& reason) { return "cannot read: " + reason; }

std::string spool_failure_text(const std::string& directory, const std::string& reason)
{
    return "cannot spool: " + (directory.empty() ? "" : directory + ": ") + reason;
}

std::string same_name_text(const std::string& first, const std::string& second,
                           const std::string& stored)
{
    return first + " and " + second + " would both be stored as \"" + stored + "\"";
}

std::string same_name_line(const std::string& first, const std::string& second,
                           const std::string& stored)
{
    return report_line(nullptr, same_name_text(first, second, stored));
}
