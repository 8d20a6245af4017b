#include "filesend/archive_stream.h"

#include "common/file_name.h"
#include "filesend/messages.h"
#include "platform/errors.h"
#include "platform/tree.h"

#include <algorithm>
#include <cerrno>

namespace {

// Zeros to send from, for holes and for content that is gone; never
// written, so its pages are the system's page of zeros.
constexpr std::size_t zero_block_size = std::size_t{1} << 20;
const char zero_block[zero_block_size] = {};

void warn(archive_stream* s, const tree_entry& e, const std::string& text)
{
    report(s->progress, console_name(e.path), text);
    s->faithful = false;
}

// Opens the file of entry e where the scan saw it, and only when it is the
// file scanned; warns when it cannot (the caller sends zeros for it).
bool open_member(archive_stream* s, const tree_entry& e, owned_file* file, entry_facts* facts)
{
    tree_directory* dir = nullptr;
    int err = reach_directory(&s->chain, e.directory, &dir);
    if (err == not_the_one_scanned) {
        warn(s, e, member_unreadable_text("a directory on its way is no longer the one scanned"));
        return false;
    }
    int fd = -1;
    while (err == 0) {
        err = open_file_in(dir, e.name, &fd, facts);
        if (!out_of_descriptors(err) || !release_one(&s->chain))
            break;
        err = 0;
    }
    if (err == 0 && (facts->device != e.device || facts->file_id != e.file_id)) {
        close_file(fd);
        warn(s, e, member_unreadable_text("no longer the file scanned"));
        return false;
    }
    if (err != 0) {
        warn(s, e, member_unreadable_text(err == EINVAL ? "no longer a regular file" : error_text(err)));
        return false;
    }
    *file = owned_file(fd);
    return true;
}

// Tells of a file whose size at the end of its content is now, where the
// archive holds recorded bytes of it.
void check_size(archive_stream* s, const tree_entry& e, std::uint64_t now)
{
    if (now > e.member.size)
        warn(s, e, member_grew_text(e.member.size));
    else if (now < e.member.size)
        warn(s, e, member_shrank_text());
}

// Appends the content of the small file e to the buffer: what it holds up
// to its recorded size, zeros for what it lacks.
void append_small(archive_stream* s, const tree_entry& e)
{
    const std::size_t recorded = static_cast<std::size_t>(e.member.size);
    const std::size_t at = s->buffer.size();
    owned_file file;
    entry_facts facts{};
    if (!open_member(s, e, &file, &facts)) {
        s->buffer.append(recorded, '\0');
        return;
    }
    // One byte more than recorded, to see growth in the same read; a read
    // that stops short of the size the open saw is read on from.
    const std::size_t want = recorded + 1;
    const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(facts.size, want));
    s->buffer.resize(at + want);
    std::size_t got = 0;
    int err = 0;
    while (got < expected) {
        std::size_t n = 0;
        err = read_file_some(file.fd, s->buffer.data() + at + got, want - got, &n);
        if (err != 0 || n == 0)
            break;
        got += n;
    }
    s->buffer.resize(at + std::min(got, recorded));
    if (err != 0) {
        warn(s, e, member_unreadable_text(error_text(err)));
        s->buffer.resize(at);
        got = 0;
    } else {
        check_size(s, e, got);
    }
    if (got < recorded)
        s->buffer.append(recorded - std::min(got, recorded), '\0');
}

// Opens the large file e, whose content goes next from the file; zeros
// stand for it when it cannot be opened.
void start_large(archive_stream* s, const tree_entry& e)
{
    s->reading = &e;
    s->content_sent = s->known_until = 0;
    s->zeros = s->unreadable = false;
    entry_facts facts{};
    if (!open_member(s, e, &s->file, &facts)) {
        s->unreadable = s->zeros = true;
        s->known_until = e.member.size;
        return;
    }
    s->dense = facts.dense;
    if (s->dense)
        s->known_until = e.member.size;
}

// The content of the large file being read is all in the archive: closes
// it, after a look at whether it still has the size recorded.
void finish_large(archive_stream* s)
{
    std::uint64_t now = 0;
    if (!s->unreadable && size_now(s->file.fd, &now) == 0)
        check_size(s, *s->reading, now);
    s->file = owned_file();
    s->buffer.append(static_cast<std::size_t>(content_padding(s->reading->member.size)), '\0');
    s->reading = nullptr;
}

// Fills the buffer with the headers, small files and padding of the
// entries that come next, up to about batch_bytes or the next large file,
// which is then opened; at the end, with the end of the archive.
void fill_buffer(archive_stream* s)
{
    while (s->reading == nullptr && s->next < s->tree->entries.size() && s->buffer.size() < batch_bytes) {
        const tree_entry& e = s->tree->entries[s->next++];
        s->buffer += member_headers(e.member);
        if (e.member.kind != member_kind::file)
            continue;
        if (e.member.size > small_member) {
            start_large(s, e);
            return;
        }
        append_small(s, e);
        s->buffer.append(static_cast<std::size_t>(content_padding(e.member.size)), '\0');
    }
    if (s->reading == nullptr && s->next == s->tree->entries.size() && !s->ended) {
        s->buffer.append(static_cast<std::size_t>(archive_end_size(s->tree->members_bytes)), '\0');
        s->ended = true;
    }
}

// Learns whether the content from content_sent on is data or a hole.
void find_extent(archive_stream* s)
{
    const std::uint64_t size = s->reading->member.size;
    std::uint64_t data = 0, hole = 0;
    if (s->dense || find_data(s->file.fd, s->content_sent, &data, &hole) != 0 || data < s->content_sent) {
        data = s->content_sent;
        hole = size;
    }
    s->zeros = data > s->content_sent;
    s->known_until = std::min(s->zeros ? data : hole, size);
    if (s->known_until <= s->content_sent) {
        s->zeros = false;
        s->known_until = size;
    }
}

}  // namespace

void start_stream(archive_stream* s, const scanned_tree* tree, progress_line* progress)
{
    s->tree = tree;
    s->progress = progress;
    start_chain(&s->chain, &tree->directories);
    s->next = 0;
    s->buffer.clear();
    s->buffer.reserve(batch_bytes + small_member + 4 * archive_record);
    s->buffer_at = 0;
    s->reading = nullptr;
    s->file = owned_file();
    s->content_sent = s->known_until = 0;
    s->zeros = s->unreadable = s->ended = false;
    s->dense = true;
    s->faithful = true;
}

stream_piece next_piece(archive_stream* s, std::size_t largest)
{
    if (s->buffer_at == s->buffer.size()) {
        s->buffer.clear();
        s->buffer_at = 0;
        if (s->reading != nullptr && s->content_sent == s->reading->member.size)
            finish_large(s);
        if (s->reading == nullptr)
            fill_buffer(s);
    }
    stream_piece p;
    if (s->buffer_at < s->buffer.size()) {
        p.bytes = s->buffer.data() + s->buffer_at;
        p.size = std::min(largest, s->buffer.size() - s->buffer_at);
        return p;
    }
    if (s->reading == nullptr)
        return p;  // the end
    if (s->content_sent >= s->known_until)
        find_extent(s);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s->known_until - s->content_sent, largest));
    if (s->zeros) {
        p.bytes = zero_block;
        p.size = std::min(want, zero_block_size);
        return p;
    }
    p.file = s->file.fd;
    p.offset = s->content_sent;
    p.size = want;
    return p;
}

void piece_sent(archive_stream* s, std::size_t n)
{
    if (s->buffer_at < s->buffer.size())
        s->buffer_at += n;
    else
        s->content_sent += n;
}

void file_ended_early(archive_stream* s)
{
    // The look at its size when its content is all sent tells of it.
    s->zeros = true;
    s->known_until = s->reading->member.size;
}
