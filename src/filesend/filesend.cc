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
    if (!parse_send_options(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fprintf(stderr, "filesend: %s\n%sTry 'filesend --help' for more.\n", error.c_str(), send_usage);
        return 2;
    }
    if (options.help) {
        std::printf("%s%s", send_usage, send_help);
        return 0;
    }
    if (options.version) {
        std::printf("filesend %s\n", FILERECV_VERSION);
        return 0;
    }

    // A receiver that goes away makes a send fail, not the process die.
    ignore_write_signals();
    if (int err = start_socket_library()) {
        std::fprintf(stderr, "filesend: cannot start the socket library: %s\n", error_text(err).c_str());
        return 1;
    }
    std::vector<ipv4_endpoint> receiver;
    if (int err = resolve_ipv4(options.host, options.port, &receiver)) {
        std::fprintf(stderr, "filesend: cannot find host %s: %s\n", console_name(options.host).c_str(),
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
