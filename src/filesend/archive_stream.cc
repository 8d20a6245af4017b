#include "filesend/archive_stream.h"

#include "common/file_name.h"
#include "filesend/messages.h"
#include "platform/errors.h"
#include "platform/tree.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

// Zeros to send from, for holes, padding and content that is gone; never
// written, so its pages are the system's page of zeros.
constexpr std::size_t zero_block_size = std::size_t{1} << 20;
const char zero_block[zero_block_size] = {};

// Below this many descriptors a process may hold, there are no readers:
// each holds a chain of up to 17 directories and a file, and the batches
// filled ahead hold a large file each, which could leave the sending
// thread none.
constexpr std::size_t fewest_descriptors_for_readers = 256;

// What one reader works with while it fills a batch.
struct reader {
    const scanned_tree* tree;
    directory_chain* chain;
    archive_batch* batch;
};

void warn_of_member(reader& r, const tree_entry& e, const std::string& text)
{
    r.batch->warnings.push_back({console_name(e.path), text});
}

// Opens the file of entry e where the scan saw it, and only when it is the
// file scanned; warns when it cannot (the caller sends zeros for it).
bool open_member(reader& r, const tree_entry& e, owned_file* file, entry_facts* facts)
{
    tree_directory* dir = nullptr;
    int err = reach_directory(r.chain, e.directory, &dir);
    if (err == not_the_one_scanned) {
        warn_of_member(r, e, member_unreadable_text(directory_replaced_text()));
        return false;
    }
    int fd = -1;
    while (err == 0) {
        err = open_file_in(dir, e.name, &fd, facts);
        if (!out_of_descriptors(err) || !release_one(r.chain))
            break;
        err = 0;
    }
    if (err == 0 && (facts->device != e.device || facts->file_id != e.file_id)) {
        close_file(fd);
        warn_of_member(r, e, member_unreadable_text(file_replaced_text()));
        return false;
    }
    if (err != 0) {
        warn_of_member(
            r, e, member_unreadable_text(err == EINVAL ? not_regular_text() : error_text(err)));
        return false;
    }
    *file = owned_file(fd);
    return true;
}

// Tells of a file whose size at the end of its content is now, where the
// archive holds recorded bytes of it.
std::string size_change(const tree_entry& e, std::uint64_t now)
{
    if (now > e.member.size)
        return member_grew_text(e.member.size);
    if (now < e.member.size)
        return member_shrank_text();
    return "";
}

// Appends the content of the small file e to the batch: what it holds up
// to its recorded size, zeros for what it lacks.
void append_small(reader& r, const tree_entry& e)
{
    std::string& bytes = r.batch->bytes;
    const std::size_t recorded = static_cast<std::size_t>(e.member.size);
    const std::size_t at = bytes.size();
    owned_file file;
    entry_facts facts{};
    if (!open_member(r, e, &file, &facts)) {
        bytes.append(recorded, '\0');
        return;
    }
    // One byte more than recorded, to see growth in the same read; a read
    // that stops short of the size the open saw is read on from.
    const std::size_t want = recorded + 1;
    const std::size_t expected =
        static_cast<std::size_t>(std::min<std::uint64_t>(facts.size, want));
    bytes.resize(at + want);
    std::size_t got = 0;
    int err = 0;
    while (got < expected) {
        std::size_t n = 0;
        err = read_file_some(file.fd, bytes.data() + at + got, want - got, &n);
        if (err != 0 || n == 0)
            break;
        got += n;
    }
    if (err != 0) {
        warn_of_member(r, e, member_unreadable_text(error_text(err)));
        got = 0;
    } else if (std::string change = size_change(e, got); !change.empty()) {
        warn_of_member(r, e, change);
    }
    bytes.resize(at + std::min(got, recorded));
    bytes.append(recorded - std::min(got, recorded), '\0');
}

// Fills the batch: headers, small files and padding; a large file last is
// opened for the sender.
void fill_batch(const scanned_tree* tree, directory_chain* chain, archive_batch* b)
{
    reader r{tree, chain, b};
    for (std::size_t i = b->first; i < b->last; ++i) {
        const tree_entry& e = tree->entries[i];
        b->bytes += member_headers(e.member);
        if (e.member.kind != member_kind::file)
            continue;
        if (e.member.size > small_member) {
            entry_facts facts{};
            b->large = &e;
            b->unreadable = !open_member(r, e, &b->file, &facts);
            b->dense = facts.dense;
            continue;
        }
        append_small(r, e);
        b->bytes.append(static_cast<std::size_t>(content_padding(e.member.size)), '\0');
    }
    if (b->ends_archive)
        b->bytes.append(static_cast<std::size_t>(archive_end_size(tree->members_bytes)), '\0');
}

// Cuts the archive into batches: a large file ends one.
void plan_batches(archive_stream* s)
{
    const std::vector<tree_entry>& entries = s->tree->entries;
    s->batches.clear();
    std::size_t first = 0;
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const archive_member& m = entries[i].member;
        const bool large = m.kind == member_kind::file && m.size > small_member;
        held += large ? member_bytes(m) - m.size - content_padding(m.size) : member_bytes(m);
        if (large || held >= batch_bytes) {
            s->batches.emplace_back();
            s->batches.back().first = first;
            s->batches.back().last = i + 1;
            first = i + 1;
            held = 0;
        }
    }
    s->batches.emplace_back();
    s->batches.back().first = first;
    s->batches.back().last = entries.size();
    s->batches.back().ends_archive = true;
}

// A reader thread: fills the next batch while it is within in_flight of
// the one being sent, until every batch is filled or the stream stops.
void read_batches(archive_stream* s)
{
    directory_chain chain;
    start_chain(&chain, &s->tree->directories);
    for (;;) {
        std::size_t i = 0;
        {
            std::unique_lock<std::mutex> held(s->lock);
            s->freed.wait(held, [s] {
                return s->stopping || s->next_to_fill >= s->batches.size() ||
                       s->next_to_fill < s->consumed + s->in_flight;
            });
            if (s->stopping || s->next_to_fill >= s->batches.size())
                break;
            i = s->next_to_fill++;
        }
        // No one else touches batch i until it is ready.
        fill_batch(s->tree, &chain, &s->batches[i]);
        {
            std::lock_guard<std::mutex> held(s->lock);
            s->batches[i].ready = true;
        }
        s->filled.notify_one();  // the sender is the one who waits
    }
    end_chain(&chain);
}

void stop_readers(archive_stream* s)
{
    {
        std::lock_guard<std::mutex> held(s->lock);
        s->stopping = true;
    }
    s->freed.notify_all();
    for (std::thread& t : s->readers)
        t.join();
    s->readers.clear();
    end_chain(&s->own_chain);
}

// How many readers: none where descriptors are few, or where there are
// not two batches of small files to read, since a large file's content
// goes from the file without being read here.
std::size_t reader_count(const archive_stream& s)
{
    std::size_t small_batches = 0;
    for (const archive_batch& b : s.batches) {
        for (std::size_t i = b.first; i < b.last; ++i) {
            const archive_member& m = s.tree->entries[i].member;
            if (m.kind == member_kind::file && m.size <= small_member) {
                ++small_batches;
                break;
            }
        }
    }
    if (small_batches < 2 || open_files_limit() < fewest_descriptors_for_readers)
        return 0;
    return std::min(most_readers, small_batches);
}

// The batch that goes now, filled: by the readers, or here when there are
// none. Tells what was found while it was filled.
void take_batch(archive_stream* s)
{
    archive_batch& b = s->batches[s->current];
    if (s->readers.empty()) {
        fill_batch(s->tree, &s->own_chain, &b);
    } else {
        std::unique_lock<std::mutex> held(s->lock);
        s->filled.wait(held, [&b] { return b.ready; });
    }
    for (const batch_warning& w : b.warnings)
        warn(w.shown, w.text);
    s->faithful &= b.warnings.empty();
    s->at = archive_stream::phase::bytes;
    s->bytes_at = 0;
    s->content_sent = 0;
    s->zeros = b.unreadable;
    s->known_until = b.large != nullptr && (b.unreadable || b.dense) ? b.large->member.size : 0;
}

// The large file of the current batch is all in the archive: a look at
// whether it still has the size recorded, then its padding.
void finish_large(archive_stream* s)
{
    archive_batch& b = s->batches[s->current];
    std::uint64_t now = 0;
    if (!b.unreadable && size_now(b.file.fd, &now) == 0) {
        std::string change = size_change(*b.large, now);
        if (!change.empty()) {
            warn(console_name(b.large->path), change);
            s->faithful = false;
        }
    }
    b.file = owned_file();
    s->padding_left = content_padding(b.large->member.size);
    s->at = archive_stream::phase::padding;
}

// The current batch is all sent: its memory goes, and a reader may fill
// one more.
void release_batch(archive_stream* s)
{
    archive_batch& b = s->batches[s->current];
    std::string().swap(b.bytes);
    std::vector<batch_warning>().swap(b.warnings);
    b.file = owned_file();
    ++s->current;
    s->at = archive_stream::phase::start;
    {
        std::lock_guard<std::mutex> held(s->lock);
        s->consumed = s->current;
    }
    // One more batch may be filled: one reader to fill it.
    s->freed.notify_one();
}

// Learns whether the large file's content from content_sent on is data or
// a hole.
void find_extent(archive_stream* s)
{
    const archive_batch& b = s->batches[s->current];
    const std::uint64_t size = b.large->member.size;
    std::uint64_t data = 0, hole = 0;
    if (find_data(b.file.fd, s->content_sent, &data, &hole) != 0 || data < s->content_sent) {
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

stream_piece zeros_piece(std::uint64_t left, std::size_t largest)
{
    stream_piece p;
    p.bytes = zero_block;
    p.size = static_cast<std::size_t>(std::min<std::uint64_t>({left, largest, zero_block_size}));
    return p;
}

}  // namespace

archive_stream::~archive_stream() { stop_readers(this); }

void start_stream(archive_stream* s, const scanned_tree* tree)
{
    stop_readers(s);
    s->tree = tree;
    plan_batches(s);
    s->next_to_fill = s->consumed = s->current = 0;
    s->stopping = false;
    s->at = archive_stream::phase::start;
    s->faithful = true;
    start_chain(&s->own_chain, &tree->directories);
    const std::size_t count = reader_count(*s);
    s->in_flight = 2 * count + 2;
    try {
        while (s->readers.size() < count)
            s->readers.emplace_back(read_batches, s);
    } catch (const std::system_error&) {
        // As many as the system gave; with none, the batches are filled
        // here, one at a time.
    }
    if (s->readers.empty())
        s->in_flight = 0;
}

stream_piece next_piece(archive_stream* s, std::size_t largest)
{
    using phase = archive_stream::phase;
    while (s->current < s->batches.size()) {
        archive_batch& b = s->batches[s->current];
        if (s->at == phase::start)
            take_batch(s);
        if (s->at == phase::bytes) {
            if (s->bytes_at < b.bytes.size()) {
                stream_piece p;
                p.bytes = b.bytes.data() + s->bytes_at;
                p.size = std::min(largest, b.bytes.size() - s->bytes_at);
                return p;
            }
            s->at = b.large != nullptr ? phase::content : phase::padding;
            s->padding_left = 0;
        }
        if (s->at == phase::content) {
            const std::uint64_t size = b.large->member.size;
            if (s->content_sent < size) {
                if (s->content_sent >= s->known_until)
                    find_extent(s);
                const std::uint64_t left = s->known_until - s->content_sent;
                if (s->zeros)
                    return zeros_piece(left, largest);
                stream_piece p;
                p.file = b.file.fd;
                p.offset = s->content_sent;
                p.size = static_cast<std::size_t>(std::min<std::uint64_t>(left, largest));
                return p;
            }
            finish_large(s);
        }
        if (s->padding_left > 0)
            return zeros_piece(s->padding_left, largest);
        release_batch(s);
    }
    return {};  // the end
}

void piece_sent(archive_stream* s, std::size_t n)
{
    switch (s->at) {
    case archive_stream::phase::bytes:
        s->bytes_at += n;
        break;
    case archive_stream::phase::content:
        s->content_sent += n;
        break;
    case archive_stream::phase::padding:
        s->padding_left -= n;
        break;
    case archive_stream::phase::start:
        break;
    }
}

void file_ended_early(archive_stream* s)
{
    // The look at its size when its content is all sent tells of it.
    s->zeros = true;
    s->known_until = s->batches[s->current].large->member.size;
}
