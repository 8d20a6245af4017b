// What receivers that are gone left in the working directory: the staging
// files that no receiver holds, found and removed at the start, and the
// incomplete data kept, counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A staging file that a receiver which no longer runs left behind
// (killed, or the machine lost power), and whether it was removed.
struct leftover_file {
    std::string name;
    std::uint64_t size;
    int error;  // 0 when it was removed
};

struct leftover_sweep {
    std::vector<leftover_file> files;
    // ENOLCK or the like where the working directory's files cannot be
    // locked: then no receiver can tell its files from those of a receiver
    // that is gone, and none is removed.
    int lock_error = 0;
};

// Removes the staging files in the working directory that no receiver
// holds: regular files named exactly as staging files are (the prefix and
// 16 hexadecimal digits) whose lock this receiver takes itself, without
// waiting; every other name stays, whatever it begins with. Those of
// receivers that run, in any process namespace or on any host sharing the
// directory, are held and stay; no decision is made from a process number.
leftover_sweep remove_leftover_staging_files();

// What incomplete_directory holds: its regular files (one for each name
// whose transfer ended early) and their sizes. None, with no error, when
// the directory is absent or something else is at its name.
struct kept_incomplete_data {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    int error = 0;  // the directory cannot be read
};
kept_incomplete_data count_incomplete_data();
