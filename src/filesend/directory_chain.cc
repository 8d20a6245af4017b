#include "filesend/directory_chain.h"

#include <cerrno>

namespace {

// The directories from the top down to index.
std::vector<std::size_t> way_to(const directory_chain& chain, std::size_t index)
{
    std::vector<std::size_t> way;
    for (std::size_t d = index; d != no_parent; d = (*chain.directories)[d].parent)
        way.push_back(d);
    return {way.rbegin(), way.rend()};
}

void pop_level(directory_chain* chain)
{
    close_tree_directory(chain->levels.back().open);
    chain->levels.pop_back();
}

// Opens directory index from the chain's deepest level (the top from its
// path), checked to be the one scanned.
int open_level(directory_chain* chain, std::size_t index, tree_directory** dir)
{
    const chain_directory& d = (*chain->directories)[index];
    entry_facts facts{};
    int err = 0;
    do
        err = chain->levels.empty()
                  ? open_top_directory(d.name, dir, &facts)
                  : open_directory_in(chain->levels.back().open, d.name, dir, &facts);
    while (out_of_descriptors(err) && release_one(chain));
    if (err == ENOTDIR || err == ELOOP)
        return not_the_one_scanned;
    if (err != 0)
        return err;
    if (facts.device != d.device || facts.file_id != d.file_id) {
        close_tree_directory(*dir);
        *dir = nullptr;
        return not_the_one_scanned;
    }
    return 0;
}

}  // namespace

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

bool release_one(directory_chain* chain)
{
    for (std::size_t i = chain->levels.size(); i-- > 2;) {
        chain_level& level = chain->levels[i - 1];
        if (level.open != nullptr) {
            close_tree_directory(level.open);
            level.open = nullptr;
            return true;
        }
    }
    return false;
}

void start_chain(directory_chain* chain, const std::vector<chain_directory>* directories)
{
    end_chain(chain);
    chain->directories = directories;
}

void end_chain(directory_chain* chain)
{
    while (!chain->levels.empty())
        pop_level(chain);
}

void push_opened(directory_chain* chain, std::size_t index, tree_directory* dir)
{
    // Below the held levels only the deepest stays open.
    if (chain->levels.size() > held_levels) {
        close_tree_directory(chain->levels.back().open);
        chain->levels.back().open = nullptr;
    }
    chain->levels.push_back({index, dir});
}

int reach_directory(directory_chain* chain, std::size_t index, tree_directory** dir)
{
    const std::vector<std::size_t> way = way_to(*chain, index);
    std::size_t shared = 0;
    while (shared < chain->levels.size() && shared < way.size() &&
           chain->levels[shared].directory == way[shared])
        ++shared;
    while (chain->levels.size() > shared)
        pop_level(chain);
    // The deepest shared level may be one that is not held: back to the
    // deepest that is, and down again from there.
    while (!chain->levels.empty() && chain->levels.back().open == nullptr)
        chain->levels.pop_back();
    while (chain->levels.size() < way.size()) {
        tree_directory* opened = nullptr;
        if (int err = open_level(chain, way[chain->levels.size()], &opened))
            return err;
        push_opened(chain, way[chain->levels.size()], opened);
    }
    *dir = chain->levels.back().open;
    return 0;
}
