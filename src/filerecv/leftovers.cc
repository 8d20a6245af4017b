// What a receiver that is gone left in the working directory.
#include "filerecv/store.h"

#include "filerecv/staging_names.h"
#include "platform/process.h"

#include <string>
#include <vector>

std::vector<leftover_file> find_leftover_staging_files()
{
    std::vector<leftover_file> found;
    std::vector<directory_entry> entries;
    list_working_directory(staging_prefix(), &entries);
    for (const directory_entry& e : entries) {
        unsigned long pid = staging_name_process(e.name);
        // This process has just started and has no staging file yet, so
        // one with its number is an older process's (the numbers begin
        // again after a restart of the machine).
        if (pid != 0 && e.regular && (pid == current_process_id() || process_is_gone(pid)))
            found.push_back({e.name, e.size});
    }
    return found;
}

int remove_leftover_file(const leftover_file& leftover) { return remove_file(leftover.name); }
