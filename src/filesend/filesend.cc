#include "filesend/filesend.h"

#include "common/file_name.h"
#include "common/version.h"
#include "filesend/messages.h"
#include "filesend/progress.h"
#include "filesend/send_file.h"
#include "filesend/send_options.h"
#include "filesend/send_source.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct send_run {
    const send_options& options;
    const std::vector<ipv4_endpoint>& receiver;
    const sender_settings& settings;
    bool live;
};

// Sends one FILE, the counter ("[3/10]") on its lines; returns true with
// *size set when the receiver stored it.
bool send_one(const send_run& run, const std::string& path, const std::string& counter, std::uint64_t* size)
{
    send_source source;
    if (!open_source(path, run.options.name, &source) || !check_sent_name(source))
        return false;
    progress_line progress;
    start_progress(&progress, counter, console_name(source.name), run.live, !run.options.quiet);
    if (!spool_if_needed(&source, &progress) || !send_file(run.receiver, source, run.settings, &progress))
        return false;
    // Like tar and rsync, tell of a file that is not what was sent; what
    // was sent was stored, so the file counts as sent.
    if (source_grew(source))
        report(nullptr, "warning", source.shown + " grew while being sent; its first " + std::to_string(source.size) +
                                       " bytes were sent");
    *size = source.size;
    return true;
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
        print_console(stderr, "filesend: %s\n%sTry 'filesend --help' for more.\n", error.c_str(), send_usage);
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

    // A receiver that goes away makes a send fail, and a temporary file
    // beyond the file size limit makes a spool fail, not the process die.
    ignore_write_signals();
    if (int err = start_socket_library()) {
        print_console(stderr, "filesend: cannot start the socket library: %s\n", error_text(err).c_str());
        return 1;
    }
    std::vector<ipv4_endpoint> receiver;
    if (int err = resolve_ipv4(options.host, options.port, &receiver)) {
        print_console(stderr, "filesend: cannot find host %s: %s\n", console_name(options.host).c_str(),
                     lookup_error_text(err).c_str());
        return 1;
    }

    const send_run run{options, receiver, settings, !options.quiet && is_terminal(standard_error)};
    const std::size_t files = options.files.size();
    const auto started = steady_clock::now();
    std::size_t stored = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files; ++i) {
        std::string counter = files > 1 ? "[" + std::to_string(i + 1) + "/" + std::to_string(files) + "]" : "";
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
    return stored == files ? 0 : 1;
}
