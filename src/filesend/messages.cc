#include "filesend/messages.h"

#include "common/file_name.h"
#include "common/utf8.h"
#include "platform/console.h"
#include "platform/process.h"

#include <cstdio>

void report(progress_line* p, const std::string& what, const std::string& text)
{
    if (p != nullptr)
        clear_progress(p);
    print_console(stderr, "%s\n", report_line(p, what, text).c_str());
}

std::string report_line(const progress_line* p, const std::string& what, const std::string& text)
{
    const std::string counter = p != nullptr && !p->counter.empty() ? p->counter + " " : "";
    return "filesend: " + counter + what + ": " + text;
}

std::string reset_text() { return "not stored: see the receiver's console"; }

std::string answered_text() { return "answered with data: not a filerecv receiver"; }

// The reason tells that it was the connection that failed.
std::string connect_failure_text(const std::string& endpoint, const std::string& reason)
{
    return endpoint + ": " + reason;
}

std::string no_progress_text(int limit_ms, std::uint64_t acknowledged, std::uint64_t size)
{
    return "no progress for " + format_duration(limit_ms / 1000.0) + " at " + format_size(acknowledged) + " of " +
           format_size(size);
}

std::string no_close_text(int limit_ms)
{
    return "all sent, but the receiver did not close in " + format_duration(limit_ms / 1000.0);
}

std::string close_wait_failure_text(const std::string& reason) { return "cannot wait for the close: " + reason; }

std::string grew_text(std::uint64_t sent)
{
    return "warning: grew while sent; cut to " + std::to_string(sent) + " bytes";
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
    return "warning: grew while sent; cut to " + std::to_string(recorded) + " bytes";
}

std::string member_shrank_text() { return "warning: shrank while sent; padded with zeros"; }

std::string member_unreadable_text(const std::string& reason) { return "warning: " + reason + "; sent as zeros"; }

std::string left_out_text(const std::string& what) { return "warning: " + what + "; left out"; }

std::string unreadable_entries_text(std::size_t count)
{
    return "not sent: " + std::to_string(count) + (count == 1 ? " entry" : " entries") + " in it cannot be read";
}

std::string spool_failure_text(const std::string& directory, const std::string& reason)
{
    return "cannot spool: " + (directory.empty() ? "" : directory + ": ") + reason;
}

std::string name_warning_text(const std::string& name, const std::string& stored)
{
    if (stored != name)
        return "warning: the receiver stores it as \"" + console_name(stored) + "\"";
    if (!has_control_bytes(name))
        return "";
    const bool utf8 = is_valid_utf8(name), controls = has_control_characters(name);
    if (!utf8 && controls)
        return "warning: control bytes, not UTF-8, shown escaped";
    return controls ? "warning: control bytes, shown escaped" : "warning: not UTF-8, shown escaped";
}

std::string same_name_line(const std::string& first, const std::string& second, const std::string& stored)
{
    return "filesend: " + first + " and " + second + " would both be stored as \"" + stored + "\"";
}
