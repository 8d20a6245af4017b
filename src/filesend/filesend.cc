#include "filesend/filesend.h"

#include "common/file_name.h"
#include "common/version.h"
#include "filesend/progress.h"
#include "filesend/send_file.h"
#include "filesend/send_options.h"
#include "filesend/send_source.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"

#include <cstdio>
#include <string>
#include <vector>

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

    // A receiver that goes away makes a send fail, not the process die.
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

    const bool live = !options.quiet && is_terminal(standard_error);
    bool all_sent = true;
    for (const std::string& path : options.files) {
        send_source source;
        progress_line progress;
        bool sent = open_source(path, options.name, &source) && check_sent_name(source);
        if (sent) {
            start_progress(&progress, console_name(source.name), live, !options.quiet);
            sent = spool_if_needed(&source, &progress) && send_file(receiver, source, settings, &progress);
        }
        all_sent = all_sent && sent;
    }
    return all_sent ? 0 : 1;
}
