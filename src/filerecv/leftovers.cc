#include "filerecv/leftovers.h"

#include "filerecv/staging_names.h"
#include "filerecv/storable_names.h"
#include "platform/directory.h"
#include "platform/files.h"

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Whether the working directory's files can be locked: a staging file
// made for the question, locked and removed. 0 also when none can be
// made (a directory that is read-only): then nothing can be removed
// either. Returns an error code.
int lock_check()
{
    std::string name;
    int fd = -1;
    if (new_staging_name(&name) != 0 || create_new_file(name, &fd) != 0)
        return 0;
    int err = lock_open_file(fd);
    remove_new_file(fd, name);
    return err == ENOLCK ? err : 0;
}

}  // namespace

leftover_sweep remove_leftover_staging_files()
{
    leftover_sweep sweep;
    if ((sweep.lock_error = lock_check()) != 0)
        return sweep;
    std::vector<directory_entry> entries;
    list_working_directory(staging_prefix(), &entries);
    for (const directory_entry& e : entries) {
        if (!e.regular || !is_staging_name(e.name))
            continue;
        int err = remove_unheld_file(e.name);
        // Held by a receiver that runs, or gone meanwhile: not a leftover.
        if (err == EBUSY || err == ENOENT)
            continue;
        if (err == ENOLCK) {
            sweep.lock_error = err;
            continue;
        }
        sweep.files.push_back({e.name, e.size, err});
    }
    return sweep;
}

kept_incomplete_data count_incomplete_data()
{
    kept_incomplete_data kept;
    std::vector<directory_entry> entries;
    int err = list_directory_in(incomplete_directory, &entries);
    if (err == ENOENT || err == ENOTDIR)
        return kept;
    kept.error = err;
    for (const directory_entry& e : entries) {
        if (!e.regular)
            continue;
        ++kept.files;
        kept.bytes += e.size;
    }
    return kept;
}
