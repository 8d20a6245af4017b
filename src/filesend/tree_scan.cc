#include "filesend/tree_scan.h"

#include "common/file_name.h"
#include "filesend/messages.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/tree.h"

#include <algorithm>
#include <cerrno>

namespace {

// What a left-out entry is, for its warning.
const char* kind_text(entry_kind kind)
{
    switch (kind) {
    case entry_kind::fifo:
        return "a FIFO";
    case entry_kind::socket:
        return "a socket";
    case entry_kind::character_device:
        return "a character device";
    case entry_kind::block_device:
        return "a block device";
    default:
        return "neither a file, a directory nor a symbolic link";
    }
}

struct pending {
    std::string path, name;
    bool follow = false;  // the directory given: a link to it is followed
};

struct scan {
    progress_line* progress;
    scanned_tree* tree;
    std::vector<pending> stack;  // popped from the back: the next in order
    std::size_t unreadable = 0;
};

void cannot_read(scan& s, const std::string& path, int err)
{
    report(s.progress, console_name(path), "cannot read: " + error_text(err));
    ++s.unreadable;
}

// Adds the entry at p, and for a directory what it holds to the stack.
void visit(scan& s, const pending& p)
{
    entry_facts facts{};
    if (int err = p.follow ? describe_target(p.path, &facts) : describe_entry(p.path, &facts)) {
        if (err == ENOENT)
            report(s.progress, console_name(p.path), left_out_text("gone before it was read"));
        else
            cannot_read(s, p.path, err);
        return;
    }
    tree_entry e;
    e.path = p.path;
    e.member.name = p.name;
    e.member.mode = facts.mode;
    e.member.modified = facts.modified;
    e.member.user = facts.user;
    e.member.group = facts.group;
    switch (facts.kind) {
    case entry_kind::regular: {
        int fd = -1;
        if (int err = open_regular_file(p.path, &fd)) {
            cannot_read(s, p.path, err);
            return;
        }
        close_file(fd);
        e.member.kind = member_kind::file;
        e.member.size = facts.size;
        break;
    }
    case entry_kind::symlink:
        if (int err = read_link(p.path, &e.member.link_target)) {
            cannot_read(s, p.path, err);
            return;
        }
        e.member.kind = member_kind::symlink;
        break;
    case entry_kind::directory: {
        std::vector<std::string> names;
        if (int err = list_directory(p.path, &names)) {
            cannot_read(s, p.path, err);
            return;
        }
        e.member.kind = member_kind::directory;
        // Pushed in reverse, so that the first name comes off first.
        std::sort(names.begin(), names.end(), std::greater<>());
        for (const std::string& n : names)
            s.stack.push_back({p.path + "/" + n, p.name + "/" + n, false});
        break;
    }
    default:
        report(s.progress, console_name(p.path), left_out_text(kind_text(facts.kind)));
        return;
    }
    s.tree->entries.push_back(std::move(e));
}

// path without the separators at its end, where the system has them
// ('/', and on Windows '\\' too).
std::string without_final_separators(std::string path)
{
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') &&
           last_component_start(path) == path.size())
        path.pop_back();
    return path;
}

}  // namespace

std::string directory_name(const std::string& path)
{
    std::string trimmed = without_final_separators(path);
    std::string name = trimmed.substr(last_component_start(trimmed));
    if (name.empty() || name == "." || name == ".." || name == "/") {
        std::string absolute;
        if (absolute_path(path, &absolute) != 0)
            return "";
        absolute = without_final_separators(absolute);
        name = absolute.substr(last_component_start(absolute));
    }
    return name == "/" || name == "\\" ? "" : name;
}

bool scan_tree(const std::string& path, const std::string& top, progress_line* progress, scanned_tree* tree)
{
    scan s{progress, tree, {}, 0};
    tree->entries.clear();
    s.stack.push_back({without_final_separators(path), top, true});
    while (!s.stack.empty()) {
        pending p = std::move(s.stack.back());
        s.stack.pop_back();
        visit(s, p);
        if (steady_clock::now() - progress->last_drawn >= redraw_every)
            show_state(progress, "scanning: " + std::to_string(tree->entries.size()) +
                                     (tree->entries.size() == 1 ? " entry" : " entries"));
    }
    if (s.unreadable > 0) {
        report(progress, console_name(path), unreadable_entries_text(s.unreadable));
        return false;
    }
    tree->members_bytes = 0;
    for (const tree_entry& e : tree->entries)
        tree->members_bytes += member_bytes(e.member);
    tree->archive_bytes = tree->members_bytes + archive_end_size(tree->members_bytes);
    clear_progress(progress);
    return true;
}
