#include "filesend/send_source.h"

#include "common/file_name.h"
#include "filesend/messages.h"
#include "platform/errors.h"
#include "platform/tree.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

namespace {

constexpr std::size_t spool_buffer_size = 131072;

// How the spool file's name begins, for as long as it has one: whose it is.
constexpr const char* spool_file_prefix = "filesend-";

}  // namespace

// Cut from the bytes as they are: a path class would re-encode them (on
// Windows it took code-page bytes for Latin-1), and the name would go out
// otherwise than the same name given with -n.
std::string base_name(const std::string& path) { return path.substr(last_component_start(path)); }

std::string sent_name(const std::string& path, const std::optional<std::string>& name)
{
    if (name)
        return *name;
    entry_facts facts{};
    if (path != "-" && describe_target(path, &facts) == 0 && facts.kind == entry_kind::directory) {
        std::string directory = directory_name(path);
        return directory.empty() ? "" : directory + archive_extension;
    }
    return base_name(path);
}

namespace {

// The directory at source->path, scanned, as the archive of its tree.
bool open_directory(send_source* source)
{
    source->owned = owned_file();
    source->file = -1;
    int err = 0;
    const std::string top = directory_name(source->path, &err);
    if (top.empty()) {
        if (err == ENOENT)
            report(source->shown, directory_gone_text());
        else if (err != 0)
            report(source->shown, directory_name_failure_text(error_text(err)));
        else
            report(source->shown, root_directory_text());
        return false;
    }
    if (!check_sent_name(source->shown, source->name) ||
        !scan_tree(source->path, top, &source->tree))
        return false;
    source->directory = true;
    source->regular = true;
    source->offset = 0;
    source->size = source->tree.archive_bytes;
    return true;
}

}  // namespace

bool open_source(const std::string& path, const std::optional<std::string>& name,
                 send_source* source)
{
    source->path = path;
    source->shown = shown_path(path);
    source->name = sent_name(path, name);
    if (path == "-") {
        source->file = standard_input;
    } else {
        int fd = -1;
        if (int err = open_for_reading(path, &fd)) {
            if (err == EISDIR)
                return open_directory(source);
            report(source->shown, error_text(err));
            return false;
        }
        source->owned = owned_file(fd);
        source->file = fd;
    }
    file_facts facts{};
    if (int err = describe_file(source->file, &facts)) {
        report(source->shown, error_text(err));
        return false;
    }
    if (facts.directory && path != "-")
        return open_directory(source);
    if (facts.directory) {
        report(source->shown, directory_input_text());
        return false;
    }
    if (!check_sent_name(source->shown, source->name))
        return false;
    // A size of 0 is what /proc shows for files that hold data; an empty
    // file costs one read to tell apart.
    source->size_reliable = facts.regular && facts.size_reliable;
    source->regular = source->size_reliable && facts.size > 0;
    source->offset = facts.position < facts.size ? facts.position : facts.size;
    source->size = facts.size - source->offset;
    return true;
}

bool check_sent_name(const std::string& shown, const std::string& name)
{
    if (const char* reason = unsendable_reason(name)) {
        report(shown, unsendable_text(name, reason));
        return false;
    }
    std::string warning = name_warning_text(name, stored_name(name));
    if (!warning.empty())
        warn(shown, warning);
    return true;
}

bool spool_if_needed(send_source* source)
{
    if (source->regular)
        return true;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[spool_buffer_size]);
    if (!buffer) {
        report(source->shown, no_buffer_text());
        return false;
    }
    std::size_t got = 0;
    if (int err = read_file_some(source->file, buffer.get(), spool_buffer_size, &got)) {
        report(source->shown, cannot_read_text(error_text(err)));
        return false;
    }
    source->regular = true;
    source->offset = 0;
    source->size = 0;
    if (got == 0)
        return true;  // nothing to send but the header

    int spool = -1;
    std::string directory;
    if (int err = create_spool_file(spool_file_prefix, &spool, &directory)) {
        report(source->shown, spool_failure_text(console_name(directory), error_text(err)));
        return false;
    }
    // Nameless, so closing it on any way out of here removes it.
    owned_file owned(spool);
    std::uint64_t total = 0;
    while (got > 0) {
        if (int err = write_file_all(spool, buffer.get(), got)) {
            report(source->shown, spool_failure_text(console_name(directory), error_text(err)));
            return false;
        }
        total += got;
        if (state_due())
            tell_state("reading: " + format_size(total) + " so far");
        if (int err = read_file_some(source->file, buffer.get(), spool_buffer_size, &got)) {
            report(source->shown, cannot_read_text(error_text(err)));
            return false;
        }
    }
    clear_state();
    source->owned = std::move(owned);
    source->file = spool;
    source->spooled = true;
    source->size = total;
    return true;
}

bool source_grew(const send_source& source)
{
    // What the file was is known from its opening: one look at its size.
    std::uint64_t now = 0;
    if (source.spooled || source.directory || !source.size_reliable ||
        size_now(source.file, &now) != 0)
        return false;
    return now > source.offset + source.size;
}
