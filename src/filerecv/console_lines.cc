#include "filerecv/console_lines.h"

#include "platform/errors.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace {

struct queued_line {
    std::FILE* stream;
    std::string text;
};

// Never destroyed: workers may still print while the process exits.
struct console_queue {
    std::mutex lock;
    std::condition_variable filled, written;
    std::deque<queued_line> lines;
    std::size_t bytes = 0;
    std::size_t limit = 0;  // of bytes
    // Lines that did not fit in the queue, not yet handed to the writer.
    unsigned long long unread_drops = 0;
    // Lines are numbered as they are queued; the writer is done with every
    // line up to done_up_to: written whole, held to be finished, or dropped
    // and counted.
    std::uint64_t queued = 0;
    std::uint64_t done_up_to = 0;
    bool running = false;   // the writer thread runs
    bool idle = false;      // the writer waits for a line
    bool draining = false;  // the process is about to exit
    // The writer, draining, has finished or given up what it held and told
    // its counts, for every line up to settled_up_to.
    std::uint64_t settled_up_to = 0;
};

console_queue& queue()
{
    static console_queue* q = new console_queue;
    return *q;
}

using writer_clock = std::chrono::steady_clock;

// How often a line that a full disk cut short is tried again; and how
// often, at most, lines that could not be written are told of where their
// output fails, so that a journal gets no line for each line lost.
constexpr std::chrono::milliseconds retry_every{1000};
constexpr std::chrono::milliseconds tell_every{5000};

// The lines of one stream that were dropped, and why the last one was.
struct drop_count {
    unsigned long long lines = 0;
    int error = 0;
};

// One file, pipe or terminal that lines go to: standard output's, and
// standard error's, which is the same one after 2>&1.
struct console_output {
    // The last write failed: counts are not told before its lines, which
    // would only add a line per line that it drops.
    bool failing = false;
    // The rest of a line that was written in part, which goes before any
    // other line; and its stream.
    std::string tail;
    std::FILE* tail_stream = nullptr;
    int error = 0;  // of the last write that failed
    // A line was left cut short: the next one starts on a line of its own.
    bool torn = false;
};

// What only the writer thread sees.
struct writer_state {
    bool shared = false;  // standard output and error are one output
    console_output outputs[2];
    unsigned long long unread_drops = 0;
    drop_count failed[2];  // of standard output's lines, of standard error's
    writer_clock::time_point tell_by{};
};

int stream_index(std::FILE* stream) { return stream == stderr ? 1 : 0; }

console_output& output_of(writer_state& w, std::FILE* stream)
{
    return w.outputs[w.shared ? 0 : stream_index(stream)];
}

bool has_drops(const writer_state& w)
{
    return w.unread_drops != 0 || w.failed[0].lines != 0 || w.failed[1].lines != 0;
}

// Tries the held rest of a cut line once more. True when nothing is held.
bool finish_tail(console_output& o)
{
    if (o.tail.empty())
        return true;
    console_write r = write_console_part(o.tail_stream, o.tail.data(), o.tail.size());
    o.tail.erase(0, r.written);
    o.failing = r.error != 0;
    if (r.error != 0)
        o.error = r.error;
    return o.tail.empty();
}

enum class write_outcome { whole, held, none };

// Writes text to stream's output after what that output holds, keeping the
// rest of a line written in part. An output that holds a rest it still
// cannot write takes nothing else, so that no two lines share one.
write_outcome write_text(console_output& o, std::FILE* stream, std::string text, int* error)
{
    if (!finish_tail(o)) {
        *error = o.error;
        return write_outcome::none;
    }
    if (o.torn)
        text.insert(0, 1, '\n');
    console_write r = write_console_part(stream, text.data(), text.size());
    *error = r.error;
    o.failing = r.error != 0;
    if (r.error != 0)
        o.error = r.error;
    if (r.written > 0)
        o.torn = false;
    if (r.error == 0)
        return write_outcome::whole;
    if (r.written == 0)
        return write_outcome::none;
    o.tail = text.substr(r.written);
    o.tail_stream = stream;
    return write_outcome::held;
}

void count_failed(writer_state& w, std::FILE* stream, int error)
{
    if (!has_drops(w))
        w.tell_by = writer_clock::now() + tell_every;
    drop_count& d = w.failed[stream_index(stream)];
    ++d.lines;
    d.error = error;
}

std::string lines_word(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " console line" : " console lines");
}

// The lines that tell what was dropped, one for each cause.
std::string drop_lines(const writer_state& w)
{
    std::string text;
    if (w.unread_drops != 0)
        text += lines_word(w.unread_drops) + (w.unread_drops == 1 ? " was" : " were") +
                " dropped while the console was not read.\n";
    for (int i = 0; i < 2; ++i) {
        const drop_count& d = w.failed[i];
        if (d.lines != 0)
            text += lines_word(d.lines) + " could not be written to " +
                    (i == 0 ? "standard output" : "standard error") + " and " +
                    (d.lines == 1 ? "was" : "were") + " dropped: " + error_text(d.error) + "\n";
    }
    return text;
}

// Tells on standard error what was dropped. The counts start again once
// the lines are written, or held to be finished; lines that tell counts
// are not counted themselves. When they cannot be written, they are tried
// again tell_every later.
void tell_drops(writer_state& w)
{
    int error = 0;
    if (write_text(output_of(w, stderr), stderr, drop_lines(w), &error) == write_outcome::none) {
        w.tell_by = writer_clock::now() + tell_every;
        return;
    }
    w.unread_drops = 0;
    w.failed[0] = w.failed[1] = drop_count{};
}

// Counts are told before a line that goes where writing works, as before
// the first line that fits again once the console is read; an output that
// fails would otherwise add a line for each line that it drops, so there
// they are told once they are due.
bool tell_due(const writer_state& w, const console_output& o)
{
    if (!has_drops(w))
        return false;
    const bool working = !o.failing && !w.outputs[w.shared ? 0 : 1].failing;
    return working || writer_clock::now() >= w.tell_by;
}

void write_queued_line(writer_state& w, const queued_line& line)
{
    console_output& o = output_of(w, line.stream);
    if (tell_due(w, o))
        tell_drops(w);
    int error = 0;
    if (write_text(o, line.stream, line.text, &error) == write_outcome::none)
        count_failed(w, line.stream, error);
}

bool holds_tail(const writer_state& w)
{
    return !w.outputs[0].tail.empty() || !w.outputs[1].tail.empty();
}

// With no line to write: the held rests tried again, and the counts told
// once they are due; at the exit, what cannot be finished is given up and
// counted, and the next line that still goes there (the count, after
// 2>&1) starts on a line of its own.
void tend(writer_state& w, bool draining)
{
    for (console_output& o : w.outputs) {
        if (finish_tail(o) || !draining)
            continue;
        count_failed(w, o.tail_stream, o.error);
        o.tail.clear();
        o.torn = true;
    }
    if (has_drops(w) && (draining || writer_clock::now() >= w.tell_by))
        tell_drops(w);
}

// When the writer, with nothing to write, tries again what it holds.
writer_clock::time_point next_turn(const writer_state& w)
{
    const auto now = writer_clock::now();
    auto next = now + retry_every;
    if (has_drops(w))
        next = std::max(now, std::min(next, w.tell_by));
    return next;
}

void write_lines(void*)
{
    console_queue& q = queue();
    writer_state w;
    w.shared = console_streams_share_file();
    std::unique_lock<std::mutex> hold(q.lock);
    for (;;) {
        // Woken only from idleness: while it writes, it finds the next
        // line without being told.
        q.idle = true;
        auto ready = [&] {
            return !q.lines.empty() || (q.draining && q.settled_up_to != q.queued);
        };
        if (holds_tail(w) || has_drops(w) || q.unread_drops != 0)
            q.filled.wait_until(hold, next_turn(w), ready);
        else
            q.filled.wait(hold, ready);
        q.idle = false;
        if (q.unread_drops != 0) {
            if (!has_drops(w))
                w.tell_by = writer_clock::now() + tell_every;
            w.unread_drops += q.unread_drops;
            q.unread_drops = 0;
        }
        if (q.lines.empty()) {
            const bool draining = q.draining;
            const std::uint64_t done = q.done_up_to;
            hold.unlock();
            tend(w, draining);
            hold.lock();
            if (draining) {
                q.settled_up_to = done;
                q.written.notify_all();
            }
            continue;
        }
        queued_line line = std::move(q.lines.front());
        q.lines.pop_front();
        q.bytes -= line.text.size();
        hold.unlock();
        // The one place that may wait on the console.
        write_queued_line(w, line);
        hold.lock();
        ++q.done_up_to;
        q.written.notify_all();
    }
}

// Queues text and returns its number, or 0 when it does not fit and is
// counted as dropped. Called with the queue's lock held.
std::uint64_t enqueue(console_queue& q, std::FILE* stream, std::string&& text)
{
    if (q.bytes + text.size() > q.limit) {
        ++q.unread_drops;
        return 0;
    }
    const std::size_t size = text.size();
    q.lines.push_back({stream, std::move(text)});
    q.bytes += size;
    return ++q.queued;
}

// Queues text for stream, or writes it at once where there is no writer;
// and, where there is no memory to queue it, writes it at once too, since
// lines are also how a lack of memory is told. Its number, or 0 when it is
// written or dropped.
std::uint64_t hand_over(std::FILE* stream, const char* text, std::size_t size)
{
    console_queue& q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    if (q.running) {
        try {
            std::uint64_t number = enqueue(q, stream, std::string(text, size));
            const bool wake = number != 0 && q.idle;
            hold.unlock();
            if (wake)
                q.filled.notify_one();
            return number;
        } catch (const std::bad_alloc&) {
        }
    }
    hold.unlock();
    print_console(stream, "%.*s", static_cast<int>(size), text);
    return 0;
}

// The text printf would write with format, handed over. A short line is
// formatted on the stack first, so that it takes no memory before it is
// queued (lines are also how a lack of memory is told); the buffer is
// small, since a worker's stack stays resident as deep as it ever reached.
std::uint64_t print_and_number(std::FILE* stream, const char* format, va_list arguments)
{
    char small[512];
    va_list again;
    va_copy(again, arguments);
    int n = std::vsnprintf(small, sizeof small, format, arguments);
    std::uint64_t number = 0;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        number = hand_over(stream, small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        try {
            std::string text(static_cast<std::size_t>(n) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, again);
            number = hand_over(stream, text.data(), static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            std::lock_guard<std::mutex> hold(queue().lock);
            ++queue().unread_drops;
        }
    }
    va_end(again);
    return number;
}

}  // namespace

int start_console_writer(std::size_t queue_bytes)
{
    console_queue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.running)
        return 0;
    q.limit = queue_bytes;
    int err = start_detached_thread(write_lines, nullptr);
    q.running = err == 0;
    return err;
}

void print_line(std::FILE* stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    print_and_number(stream, format, arguments);
    va_end(arguments);
}

void print_line_written(std::chrono::milliseconds limit, std::FILE* stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::uint64_t number = print_and_number(stream, format, arguments);
    va_end(arguments);
    if (number == 0)
        return;
    console_queue& q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    q.written.wait_for(hold, limit, [&] { return q.done_up_to >= number; });
}

bool drain_console(std::chrono::milliseconds limit)
{
    console_queue& q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    if (!q.running)
        return true;
    q.draining = true;
    const bool idle = q.idle;
    hold.unlock();
    if (idle)
        q.filled.notify_one();
    hold.lock();
    auto settled = [&] { return q.done_up_to == q.queued && q.settled_up_to == q.queued; };
    return q.written.wait_for(hold, limit, settled);
}
