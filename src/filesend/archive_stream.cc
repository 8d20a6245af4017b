#include "filesend/archive_stream.h"

#include "common/file_name.h"
#include "filesend/messages.h"
#include "platform/errors.h"
#include "platform/tree.h"

#include <algorithm>

namespace {

// Zeros to send from, for holes and for content that is gone; never
// written, so its pages are the system's page of zeros.
constexpr std::size_t zero_block_size = std::size_t{1} << 20;
const char zero_block[zero_block_size] = {};

void warn(archive_stream* s, const std::string& text)
{
    report(s->progress, console_name(s->reading->path), text);
    s->faithful = false;
}

// The content of the file being read is all in the archive: closes it,
// after a look at whether it still has the size recorded.
void finish_file(archive_stream* s)
{
    file_facts facts{};
    const std::uint64_t recorded = s->reading->member.size;
    if (!s->unreadable && describe_file(s->file.fd, &facts) == 0) {
        if (facts.size > recorded)
            warn(s, member_grew_text(recorded));
        else if (facts.size < recorded)
            warn(s, member_shrank_text());
    }
    s->file = owned_file();
    s->buffer.append(static_cast<std::size_t>(content_padding(recorded)), '\0');
    s->reading = nullptr;
}

// Fills the buffer with the headers of the entries up to and including
// the next file with content, which is then opened; at the end, with the
// end of the archive.
void load_headers(archive_stream* s)
{
    while (s->reading == nullptr && s->next < s->tree->entries.size()) {
        const tree_entry& e = s->tree->entries[s->next++];
        s->buffer += member_headers(e.member);
        if (e.member.kind != member_kind::file || e.member.size == 0)
            continue;
        s->reading = &e;
        s->content_sent = s->known_until = 0;
        s->zeros = s->unreadable = false;
        int fd = -1;
        if (int err = open_regular_file(e.path, &fd)) {
            warn(s, member_unreadable_text(error_text(err)));
            s->unreadable = s->zeros = true;
            s->known_until = e.member.size;
        } else {
            s->file = owned_file(fd);
        }
    }
    if (s->reading == nullptr && !s->ended) {
        s->buffer.append(static_cast<std::size_t>(archive_end_size(s->tree->members_bytes)), '\0');
        s->ended = true;
    }
}

// Learns whether the content from content_sent on is data or a hole.
void find_extent(archive_stream* s)
{
    const std::uint64_t size = s->reading->member.size;
    std::uint64_t data = 0, hole = 0;
    if (find_data(s->file.fd, s->content_sent, &data, &hole) != 0 || data < s->content_sent) {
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
    *s = archive_stream{};
    s->tree = tree;
    s->progress = progress;
}

stream_piece next_piece(archive_stream* s, std::size_t largest)
{
    if (s->buffer_at == s->buffer.size()) {
        s->buffer.clear();
        s->buffer_at = 0;
        if (s->reading != nullptr && s->content_sent == s->reading->member.size)
            finish_file(s);
        if (s->reading == nullptr)
            load_headers(s);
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
