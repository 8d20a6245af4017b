#include "filesend/tree_scan.h"

#include "common/file_name.h"
#include "filesend/messages.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/tree.h"

#include <algorithm>
#include <cerrno>

namespace {

struct pending {
    std::size_t directory;  // where it is
    std::string name, path, member;
};

struct scan {
    scanned_tree* tree;
    directory_chain chain;
    std::vector<pending> stack;  // popped from the back: the next in order
    std::size_t unreadable = 0;
};

void cannot_read(scan& s, const std::string& path, int err)
{
    report(console_name(path), cannot_read_text(error_text(err)));
    ++s.unreadable;
}

void gone(const std::string& path)
{
    warn(console_name(path), left_out_text(gone_text()));
}

// Lists the directory just opened as entry e, adds it, and puts what it
// holds on the stack.
void add_directory(scan& s, tree_entry e, tree_directory* dir)
{
    std::vector<std::string> names;
    int err = 0;
    do
        err = list_tree_directory(dir, &names);
    while (out_of_descriptors(err) && release_one(&s.chain));
    if (err != 0) {
        close_tree_directory(dir);
        cannot_read(s, e.path, err);
        return;
    }
    const std::size_t index = s.tree->directories.size();
    s.tree->directories.push_back(
        {e.directory, e.directory == no_parent ? e.path : e.name, e.device, e.file_id});
    push_opened(&s.chain, index, dir);
    // Pushed in reverse, so that the first name comes off first.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& n : names)
        s.stack.push_back({index, n, e.path + "/" + n, e.member.name + "/" + n});
    e.member.kind = member_kind::directory;
    s.tree->entries.push_back(std::move(e));
}

tree_entry entry_of(const pending& p, const entry_facts& facts)
{
    tree_entry e;
    e.path = p.path;
    e.directory = p.directory;
    e.name = p.name;
    e.device = facts.device;
    e.file_id = facts.file_id;
    e.member.name = p.member;
    e.member.mode = facts.mode;
    e.member.modified = facts.modified;
    e.member.user = facts.user;
    e.member.group = facts.group;
    return e;
}

// Adds the entry p, and for a directory what it holds to the stack.
void visit(scan& s, const pending& p)
{
    tree_directory* dir = nullptr;
    entry_facts facts{};
    int err = reach_directory(&s.chain, p.directory, &dir);
    if (err == 0)
        err = describe_entry_in(dir, p.name, &facts);
    if (err == not_the_one_scanned || err == ENOENT) {
        gone(p.path);
        return;
    }
    if (err != 0) {
        cannot_read(s, p.path, err);
        return;
    }
    tree_entry e = entry_of(p, facts);
    switch (facts.kind) {
    case entry_kind::regular:
        if (int why = check_readable_in(dir, p.name, facts)) {
            if (why == ENOENT)
                gone(p.path);
            else
                cannot_read(s, p.path, why);
            return;
        }
        e.member.kind = member_kind::file;
        e.member.size = facts.size;
        break;
    case entry_kind::symlink:
        if (int why = read_link_in(dir, p.name, &e.member.link_target)) {
            cannot_read(s, p.path, why);
            return;
        }
        e.member.kind = member_kind::symlink;
        break;
    case entry_kind::directory: {
        tree_directory* opened = nullptr;
        entry_facts now{};
        int why = 0;
        do
            why = open_directory_in(dir, p.name, &opened, &now);
        while (out_of_descriptors(why) && release_one(&s.chain));
        if (why == 0 && (now.device != facts.device || now.file_id != facts.file_id)) {
            close_tree_directory(opened);
            why = ENOENT;
        }
        if (why == ENOENT || why == ENOTDIR || why == ELOOP)
            gone(p.path);
        else if (why != 0)
            cannot_read(s, p.path, why);
        else
            add_directory(s, std::move(e), opened);
        return;
    }
    default:
        warn(console_name(p.path), left_out_text(entry_kind_text(facts.kind)));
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

// Scans the top directory at path, a link to it followed.
void visit_top(scan& s, const std::string& path, const std::string& top)
{
    tree_directory* dir = nullptr;
    entry_facts facts{};
    if (int err = open_top_directory(path, &dir, &facts)) {
        cannot_read(s, path, err);
        return;
    }
    pending p{no_parent, path, path, top};
    add_directory(s, entry_of(p, facts), dir);
}

}  // namespace

std::string directory_name(const std::string& path, int* err)
{
    if (err != nullptr)
        *err = 0;
    std::string trimmed = without_final_separators(path);
    std::string name = trimmed.substr(last_component_start(trimmed));
    if (name.empty() || name == "." || name == ".." || name == "/") {
        // The names of "." and ".." say nothing of which directory is
        // reached: after a link, ".." is the link target's parent. The
        // name is that of the directory the system opens.
        if (int why = directory_own_name(path, &name)) {
            if (err != nullptr)
                *err = why;
            return "";
        }
    }
    return name == "/" || name == "\\" ? "" : name;
}

bool scan_tree(const std::string& path, const std::string& top, scanned_tree* tree)
{
    scan s{tree, {}, {}, 0};
    tree->entries.clear();
    tree->directories.clear();
    start_chain(&s.chain, &tree->directories);
    visit_top(s, without_final_separators(path), top);
    while (!s.stack.empty()) {
        pending p = std::move(s.stack.back());
        s.stack.pop_back();
        visit(s, p);
        if (state_due())
            tell_state("scanning: " + std::to_string(tree->entries.size()) +
                       (tree->entries.size() == 1 ? " entry" : " entries"));
    }
    end_chain(&s.chain);
    if (s.unreadable > 0) {
        report(console_name(path), unreadable_entries_text(s.unreadable));
        return false;
    }
    tree->members_bytes = 0;
    for (const tree_entry& e : tree->entries)
        tree->members_bytes += member_bytes(e.member);
    tree->archive_bytes = tree->members_bytes + archive_end_size(tree->members_bytes);
    clear_state();
    return true;
}
