#include "filerecv/console_lines.h"

#include "platform/process.h"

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
    unsigned long long dropped = 0;
    // Lines are numbered as they are queued; the writer has written every
    // line up to written_up_to.
    std::uint64_t queued = 0;
    std::uint64_t written_up_to = 0;
    bool running = false;  // the writer thread runs
    bool idle = false;     // the writer waits for a line
};

console_queue& queue()
{
    static console_queue* q = new console_queue;
    return *q;
}

void write_lines(void*)
{
    console_queue& q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    for (;;) {
        // Woken only from idleness: while it writes, it finds the next
        // line without being told.
        q.idle = true;
        q.filled.wait(hold, [&] { return !q.lines.empty(); });
        q.idle = false;
        queued_line line = std::move(q.lines.front());
        q.lines.pop_front();
        q.bytes -= line.text.size();
        hold.unlock();
        // The one place that may wait on the console.
        write_console(line.stream, line.text);
        hold.lock();
        ++q.written_up_to;
        q.written.notify_all();
    }
}

// Queues text and returns its number, or 0 when it does not fit and is
// counted as dropped. Called with the queue's lock held.
std::uint64_t enqueue(console_queue& q, std::FILE* stream, std::string&& text)
{
    if (q.bytes + text.size() > q.limit) {
        ++q.dropped;
        return 0;
    }
    const std::size_t size = text.size();
    q.lines.push_back({stream, std::move(text)});
    q.bytes += size;
    return ++q.queued;
}

// Queues the line that says how many were dropped, when some were and it
// fits with the next one of size bytes. Called with the queue's lock held.
void tell_dropped(console_queue& q, std::size_t next)
{
    if (q.dropped == 0)
        return;
    std::string told = std::to_string(q.dropped) + " console lines were dropped while the console was not read.\n";
    if (q.bytes + told.size() + next > q.limit)
        return;
    q.dropped = 0;
    enqueue(q, stderr, std::move(told));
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
            tell_dropped(q, size);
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
            ++queue().dropped;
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
    q.written.wait_for(hold, limit, [&] { return q.written_up_to >= number; });
}

bool drain_console(std::chrono::milliseconds limit)
{
    console_queue& q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    if (!q.running)
        return true;
    return q.written.wait_for(hold, limit, [&] { return q.written_up_to == q.queued; });
}
