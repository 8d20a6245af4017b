// The directories open on the way from a tree's top to the one whose
// entries are read now: each opened from the one above it without
// following a link, and checked to be the directory the scan saw, so that
// a directory swapped for a link, or moved away, never leads outside the
// tree. Descriptors are few: the chain holds at most the first
// held_levels directories of the way and the last one, fewer when the
// process runs out of descriptors; those between are opened again from the
// deepest one held when they are needed.
#pragma once

#include "platform/tree.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t held_levels = 16;

// A directory of the tree as the chain needs it.
struct chain_directory {
    std::size_t parent;  // its index in the tree's directories; no_parent for the top
    std::string name;    // in its parent; the path given, for the top
    std::uint64_t device = 0, file_id = 0;
};

constexpr std::size_t no_parent = static_cast<std::size_t>(-1);

// What reach_directory returns when a directory on the way is not the one
// scanned: moved away, or another entry (a link) in its place. No error
// code of the system is negative.
constexpr int not_the_one_scanned = -1;

struct chain_level {
    std::size_t directory;
    tree_directory* open;  // nullptr where it is not held
};

struct directory_chain {
    const std::vector<chain_directory>* directories = nullptr;
    std::vector<chain_level> levels;  // from the top down
};

void start_chain(directory_chain* chain, const std::vector<chain_directory>* directories);

// Closes every directory the chain holds.
void end_chain(directory_chain* chain);

// Takes dir, just opened as directory index, as the chain's deepest
// level; its parent must be the deepest level before.
void push_opened(directory_chain* chain, std::size_t index, tree_directory* dir);

// Closes one directory of the chain that can be opened again later: not
// the top nor the deepest. False when there is none.
bool release_one(directory_chain* chain);

// True when err says that the process has no descriptor left, which
// release_one may give back.
bool out_of_descriptors(int err);

// The open directory index, reached from the deepest level they share.
// not_the_one_scanned when a directory on the way is not the one scanned;
// else the error of the open that failed. Returns an error code.
int reach_directory(directory_chain* chain, std::size_t index, tree_directory** dir);
