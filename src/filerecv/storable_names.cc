#include "filerecv/storable_names.h"

#include "filerecv/staging_names.h"
#include "platform/directory.h"
#include "platform/files.h"

#include <cerrno>
#include <cstddef>
#include <string>

namespace {

// The directory for incomplete data, in any case (a file system may not
// tell cases apart): a transfer of that name, sent before the directory
// is there, would keep every later incomplete transfer's data out.
bool is_incomplete_directory(const std::string& name)
{
    const std::string kept = incomplete_directory;
    if (name.size() != kept.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c =
            name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != kept[i])
            return false;
    }
    return true;
}

}  // namespace

int unstorable_reason(const std::string& name)
{
    if (name.empty())
        return ENOENT;
    if (name == "." || name == "..")
        return EISDIR;
    if (name.size() > longest_file_name())
        return ENAMETOOLONG;
    if (int err = system_reserved_name(name))
        return err;
    // Bytes that the system would spell as other bytes spell too: two such
    // transfers would replace each other's file.
    if (int err = inexact_system_name(name))
        return err;
    // A directory is refused as one, whatever its name (that for
    // incomplete data has the staging prefix where names cannot hold ':').
    if (is_directory(name))
        return EISDIR;
    if (looks_like_staging_name(name) || is_incomplete_directory(name))
        return invalid_name_error();
    // Another spelling of another file would replace a file that the
    // sender never named.
    if (int err = alias_reason(name))
        return err;
    // A file that a rename cannot replace (Windows: read-only) would be
    // refused only once the whole content had come. The flag is the
    // owner's word that the file stays as it is, so it is kept, and the
    // transfer refused now.
    return replace_refusal(name);
}

int alias_reason(const std::string& name)
{
    std::string long_name;
    if (int err = long_name_of(name, &long_name))
        return err;
    return same_name(long_name.substr(last_component_start(long_name)), name) ? 0
                                                                              : short_name_error();
}
