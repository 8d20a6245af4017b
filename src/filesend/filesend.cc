#include "filesend/filesend.h"

#include "common/file_name.h"
#include "common/version.h"
#include "filesend/messages.h"
#include "filesend/progress.h"
#include "filesend/send_file.h"
#include "filesend/send_options.h"
#include "filesend/send_source.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/resolve.h"
#include "platform/sockets.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct send_run {
    const send_options& options;
    const std::vector<ipv4_endpoint>& receiver;
    const sender_settings& settings;
    bool live;
    // Once no endpoint of the receiver answered, why: the files after are
    // failed with it at once, not each after a wait of its own.
    std::string unreachable;
    bool unfaithful = false;  // an archive holds a file otherwise than it is
};

// Sends one FILE with progress attached to the messages; true with *size
// set when the receiver stored it.
bool send_attached(send_run& run, const std::string& path, progress_line& progress,
                   std::uint64_t* size)
{
    send_source source;
    if (!run.unreachable.empty()) {
        report(shown_path(path), run.unreachable);
        return false;
    }
    if (!open_source(path, run.options.name, &source) || !spool_if_needed(&source))
        return false;
    send_outcome outcome =
        send_file(run.receiver, source, run.settings, &progress, &run.unreachable);
    if (outcome != send_outcome::unreachable)
        run.unreachable.clear();
    if (outcome != send_outcome::stored)
        return false;
    run.unfaithful |= source.directory && !source.stream.faithful;
    // Like tar and rsync, tell of a file that is not what was sent; what
    // was sent was stored, so the file counts as sent.
    if (source_grew(source))
        warn(source.shown, grew_text(source.size));
    *size = source.size;
    return true;
}

// Sends one FILE, the counter ("[3/10]") on its lines; returns true with
// *size set when the receiver stored it.
bool send_one(send_run& run, const std::string& path, const std::string& counter,
              std::uint64_t* size)
{
    progress_line progress;
    start_progress(&progress, counter, console_name(sent_name(path, run.options.name)), run.live,
                   !run.options.quiet);
    attach_progress(&progress);
    bool sent = send_attached(run, path, progress, size);
    attach_progress(nullptr);
    return sent;
}

// Refuses, naming both, arguments that the receiver would store under the
// same name, one over the other. False when there are any.
bool names_apart(const send_options& options)
{
    std::map<std::string, std::string> stored;  // the name stored, and the argument
    bool apart = true;
    for (const std::string& path : options.files) {
        std::string name = sent_name(path, options.name);
        if (unsendable_reason(name) != nullptr)
            continue;  // refused on its own
        const std::string shown = shown_path(path);
        auto [at, added] = stored.emplace(stored_name(name), shown);
        if (!added) {
            report(same_name_text(at->second, shown, console_name(at->first)));
            apart = false;
        }
    }
    return apart;
}

}  // namespace

int run_filesend(int argc, char** argv, const sender_settings& settings)
{
    send_options options;
    std::string error;
    // UTF-8 on every platform, so that a name goes out as the same bytes
    // from a path as from -n.
    std::vector<std::string> arguments = program_arguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    if (!parse_send_options(arguments, &options, &error)) {
        report(usage_error_text(error));
        return 2;
    }
    if (options.help) {
        print_console(stdout, "%s%s", send_usage, send_help);
        return 0;
    }
    if (options.version) {
        print_console(stdout, "filesend %s\n", FILERECV_VERSION);
        return 0;
    }

    if (!names_apart(options))
        return 2;

    // A receiver that goes away makes a send fail, and a temporary file
    // beyond the file size limit makes a spool fail, not the process die.
    ignore_write_signals();
    if (int err = start_socket_library()) {
        report(socket_library_text(error_text(err)));
        return 1;
    }
    std::vector<ipv4_endpoint> receiver;
    if (int err = resolve_ipv4(options.host, options.port, &receiver)) {
        report(unknown_host_text(console_name(options.host), lookup_error_text(err)));
        return 1;
    }

    send_run run{options, receiver, settings, !options.quiet && is_terminal(standard_error),
                 "",      false};
    const std::size_t files = options.files.size();
    const auto started = steady_clock::now();
    std::size_t stored = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files; ++i) {
        std::string counter = files > 1 ? file_counter(i + 1, files) : "";
        std::uint64_t size = 0;
        if (send_one(run, options.files[i], counter, &size)) {
            ++stored;
            bytes += size;
        }
    }
    if (files > 1 && !options.quiet) {
        double seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
        print_console(stderr, "%s\n", tally_text(files, stored, bytes, seconds).c_str());
    }
    return stored == files && !run.unfaithful ? 0 : 1;
}
