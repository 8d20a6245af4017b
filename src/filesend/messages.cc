#include "filesend/messages.h"

#include "platform/console.h"
#include "platform/process.h"

#include <cstdio>

void report(progress_line* p, const std::string& what, const std::string& text)
{
    std::string counter;
    if (p != nullptr) {
        clear_progress(p);
        if (!p->counter.empty())
            counter = p->counter + " ";
    }
    print_console(stderr, "filesend: %s%s: %s\n", counter.c_str(), what.c_str(), text.c_str());
}

std::string reset_text() { return "refused, unwritable, or receiver stopped: see its console"; }

std::string no_progress_text(int limit_ms, std::uint64_t acknowledged, std::uint64_t size)
{
    return "no progress for " + format_duration(limit_ms / 1000.0) + "; " + format_size(acknowledged) + " of " +
           format_size(size) + " acknowledged";
}

std::string no_close_text(int limit_ms)
{
    return "all sent, but the receiver did not close within " + format_duration(limit_ms / 1000.0);
}

std::string grew_text(std::uint64_t sent)
{
    return "warning: grew while sent; its first " + std::to_string(sent) + " bytes went";
}

std::string member_grew_text(std::uint64_t recorded)
{
    return "warning: grew while sent; cut to " + std::to_string(recorded) + " bytes";
}

std::string member_shrank_text(std::uint64_t recorded)
{
    return "warning: shrank while sent; padded to " + std::to_string(recorded) + " bytes";
}

std::string member_unreadable_text(const std::string& reason, std::uint64_t recorded)
{
    return "warning: " + reason + "; " + std::to_string(recorded) + " zeros sent instead";
}

std::string left_out_text(const std::string& what) { return "warning: " + what + "; left out"; }

std::string unreadable_entries_text(std::size_t count)
{
    return "not sent: " + std::to_string(count) + (count == 1 ? " entry" : " entries") + " in it cannot be read";
}

std::string spool_failure_text(const std::string& directory, const std::string& reason,
                               const std::string& variable)
{
    return "cannot spool: " + (directory.empty() ? "" : directory + ": ") + reason + " (set " + variable + ")";
}
