#include "filerecv/start_up.h"

#include "common/file_name.h"
#include "filerecv/console_lines.h"
#include "filerecv/leftovers.h"
#include "filerecv/storable_names.h"
#include "platform/errors.h"

#include <cstdio>

namespace {

// Staging files that a receiver which is gone left here (killed, or the
// machine lost power) are of no use to anyone; those that another
// receiver holds are its work in progress.
void remove_leftovers()
{
    leftover_sweep sweep = remove_leftover_staging_files();
    for (const leftover_file& f : sweep.files) {
        const std::string shown = console_name(f.name);
        if (f.error != 0)
            print_line(stderr, "Cannot remove leftover file ... %s ...: %s\n", shown.c_str(),
                       error_text(f.error).c_str());
        else
            print_line(stderr, "Removed leftover file ... %s ... %llu bytes.\n", shown.c_str(),
                       static_cast<unsigned long long>(f.size));
    }
    if (sweep.lock_error != 0)
        print_line(stderr,
                   "Cannot lock files in this directory: %s; staging files left here are kept.\n",
                   error_text(sweep.lock_error).c_str());
}

// Incomplete data piles up unseen otherwise: each stop keeps what was in
// flight.
void tell_kept_incomplete_data()
{
    kept_incomplete_data kept = count_incomplete_data();
    if (kept.error != 0) {
        print_line(stderr, "Cannot tell what %s holds: %s\n", incomplete_directory,
                   error_text(kept.error).c_str());
        return;
    }
    if (kept.files == 0)
        return;
    const char* transfers = kept.files == 1 ? "transfer" : "transfers";
    print_line(stderr, "Incomplete data of %llu %s (%s) is kept in %s.\n",
               static_cast<unsigned long long>(kept.files), transfers,
               size_text(kept.bytes).c_str(), incomplete_directory);
}

}  // namespace

void report_directory_at_start()
{
    remove_leftovers();
    tell_kept_incomplete_data();
}

std::string size_text(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1023.95 KiB and up read as 1.0 MiB, not as 1024.0 KiB.
    while (value >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}
