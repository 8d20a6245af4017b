#include "filesend/progress.h"

#include "platform/console.h"
#include "platform/files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// The widest that format_size and format_rate get ("1023.9 KiB",
// "14.3 bytes/s"): fields that change as bytes move hold this much room,
// so that the line keeps its shape from one redraw to the next.
constexpr std::size_t widest_size = 10;
constexpr std::size_t widest_rate = 12;
constexpr std::size_t widest_clock = 10;  // "59:59 left"

double seconds_between(steady_clock::time_point from, steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct field {
    std::string text;
    std::size_t reserved;  // columns held for it, at least its own
    bool right = false;    // the text at the right of its room, as numbers are
};

// head, the name and the fields on one line of at most columns, the name
// shortened to the room the fields leave, each field in its room (the last
// one, if it is not a number, without the spaces after it). Returns false,
// unless forced, when that room is less than the name may be shortened to;
// forced, the name takes that much anyway and the line is cut at columns.
bool lay_out(const std::string& head, const std::string& name, const std::vector<field>& fields,
             std::size_t columns, bool forced, std::string* line)
{
    std::size_t used = display_width(head);
    for (const field& f : fields)
        used += 2 + std::max(f.reserved, display_width(f.text));
    std::size_t room = columns > used ? columns - used : 0;
    std::size_t least = std::min(display_width(name), shortest_live_name);
    if (room < least && !forced)
        return false;
    std::string text = head + shorten_middle(name, std::max(room, least));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const field& f = fields[i];
        std::size_t width = display_width(f.text);
        std::size_t pad = f.reserved > width ? f.reserved - width : 0;
        text += "  ";
        if (f.right)
            text += std::string(pad, ' ') + f.text;
        else
            text += f.text + (i + 1 < fields.size() ? std::string(pad, ' ') : "");
    }
    *line = head_within(text, columns);
    return true;
}

std::string percent_text(std::uint64_t done, std::uint64_t total)
{
    unsigned percent =
        total == 0
            ? 100
            : static_cast<unsigned>(static_cast<double>(done) / static_cast<double>(total) * 100);
    if (percent == 100 && done < total)
        percent = 99;  // 100% means every byte
    char text[16];
    std::snprintf(text, sizeof text, "%3u%%", percent);
    return text;
}

std::string clock_of(double seconds) { return format_clock(static_cast<std::uint64_t>(seconds)); }

// The fields after the name, with the first leave_out of these left out:
// the time left, the long wording of waiting, the rate, the total; in a
// stall, the total, when the sender gives up, how long nothing moved.
std::vector<field> live_fields(const progress_view& v, int leave_out)
{
    std::string done = format_size(v.done), total = format_size(v.total);
    // Below 1 KiB the bytes taken are never wider than the total's "N bytes".
    std::size_t done_width = v.total < 1024 ? total.size() + 1 : widest_size;
    std::vector<field> fields;
    // In a stall, when the sender gives up matters more than the total,
    // which the percent stands for: the total goes first.
    if (leave_out < (v.idle > 0 ? 1 : 4))
        fields.push_back({done + " of " + total, done_width + 4 + total.size(), true});
    else
        fields.push_back({done, done_width, true});
    fields.push_back({percent_text(v.done, v.total), 4, true});
    const bool moving = !v.waiting && v.idle == 0;
    const bool time_left = leave_out < 1 && moving && v.rate > 0 && v.done < v.total;
    // Until the rate and the time left are known, what stands in their
    // place holds their room, so the name keeps its length when they come.
    const std::size_t both =
        leave_out < 1 && v.done < v.total ? widest_rate + 2 + widest_clock : widest_rate;
    if (v.idle > 0 && leave_out < 2)
        fields.push_back(
            {"no progress for " + clock_of(v.idle) + " (gives up at " + clock_of(v.gives_up) + ")",
             both});
    else if (v.idle > 0 && leave_out < 3)
        fields.push_back({"no progress for " + clock_of(v.idle), widest_rate});
    else if (v.waiting && leave_out < 2)
        fields.push_back({"waiting for the receiver", both});
    else if (v.waiting && leave_out < 3)
        fields.push_back({"waiting", widest_rate});
    else if (leave_out < 3)
        fields.push_back(v.rate > 0 ? field{format_rate(v.rate), widest_rate, true}
                                    : field{"starting", both});
    if (time_left) {
        // Rounded up: "0:00 left" would say it is over.
        double seconds = std::ceil(static_cast<double>(v.total - v.done) / v.rate);
        std::string left = format_clock(static_cast<std::uint64_t>(seconds)) + " left";
        fields.push_back({left, widest_clock, true});
    }
    return fields;
}

// The columns the live line may take: all but the last, where some
// terminals (the Windows console) move the cursor to the next row.
std::size_t live_columns()
{
    unsigned columns = terminal_columns(standard_error);
    return (columns > 0 ? columns : assumed_columns) - 1;
}

const progress_sample& sample_back(const progress_line& p, std::size_t age)
{
    return p.samples[(p.next_sample + p.samples.size() - 1 - age) % p.samples.size()];
}

double recent_rate(const progress_line& p)
{
    // What the receiving machine takes into its buffers before its
    // program reads a byte (a connection in the receiver's queue) makes no
    // rate: it takes bytes moving for a while, over two redraws at least.
    const progress_sample& newest = sample_back(p, 0);
    if (p.moving_samples < 2 || newest.at - p.run_start.at < rate_after)
        return 0;
    const progress_sample& oldest = sample_back(p, p.sample_count - 1);
    double seconds = seconds_between(oldest.at, newest.at);
    return seconds > 0 ? static_cast<double>(newest.done - oldest.done) / seconds : 0;
}

void restart_samples(progress_line* p, progress_sample from)
{
    p->run_start = from;
    p->samples[0] = from;
    p->next_sample = 1;
    p->sample_count = 1;
    p->moving_samples = 0;
}

void add_sample(progress_line* p, progress_sample s)
{
    if (s.done > sample_back(*p, 0).done)
        ++p->moving_samples;
    p->samples[p->next_sample] = s;
    p->next_sample = (p->next_sample + 1) % p->samples.size();
    if (p->sample_count < p->samples.size())
        ++p->sample_count;
}

// Draws text, made for columns, over the line drawn before.
void draw(progress_line* p, const std::string& text, std::size_t columns)
{
    std::size_t width = display_width(text);
    std::string line = "\r" + text;
    // Spaces cover what is left of a longer line drawn before, as far as
    // the terminal reaches now.
    std::size_t cover = std::min(p->drawn_width, columns);
    if (width < cover)
        line.append(cover - width, ' ');
    p->drawn_width = width;
    write_console(stderr, line);
    p->last_drawn = steady_clock::now();
}

}  // namespace

std::string format_size(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string format_clock(std::uint64_t seconds)
{
    char text[32];
    auto s = static_cast<unsigned long long>(seconds);
    if (s < 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string format_duration(double seconds)
{
    if (seconds >= 60)
        return format_clock(static_cast<std::uint64_t>(seconds));
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.1f s", seconds);
    return text;
}

std::string format_rate(double bytes_per_second)
{
    // Two or three significant digits at every scale. A unit holds values
    // below 999.5 only, so that rounding never shows four digits; the next
    // one starts at 0.976.
    double value = bytes_per_second;
    const char* unit = "bytes";
    for (std::size_t u = 0; value >= 999.5 && u < std::size(units); ++u) {
        value /= 1024;
        unit = units[u];
    }
    const char* format = value < 0.9995 && value >= 0.5 ? "%.3f %s/s"
                         : value < 9.995                ? "%.2f %s/s"
                         : value < 99.95                ? "%.1f %s/s"
                                                        : "%.0f %s/s";
    char text[48];
    std::snprintf(text, sizeof text, format, value, unit);
    return text;
}

std::string progress_text(const progress_view& view, std::size_t columns)
{
    const std::string head = view.counter.empty() ? "" : view.counter + " ";
    constexpr int passes = 5;  // the fields left out by live_fields, and none
    std::string line;
    for (int leave_out = 0; leave_out < passes; ++leave_out) {
        if (lay_out(head, view.name, live_fields(view, leave_out), columns, leave_out == passes - 1,
                    &line))
            break;
    }
    return line;
}

std::string state_text(const std::string& counter, const std::string& name,
                       const std::string& state, std::size_t columns)
{
    std::string line;
    lay_out(counter.empty() ? "" : counter + " ", name, {{state, display_width(state)}}, columns,
            true, &line);
    return line;
}

std::string timed_state_text(const std::string& counter, const std::string& name,
                             const std::string& state, double elapsed, double gives_up,
                             std::size_t columns)
{
    const std::string limit = clock_of(gives_up);
    std::string clock = clock_of(elapsed);
    if (clock.size() < limit.size())
        clock.insert(0, limit.size() - clock.size(), ' ');
    const std::string full = state + " " + clock + " (gives up at " + limit + ")",
                      timed = state + " " + clock;
    const std::string head = counter.empty() ? "" : counter + " ";
    // The whole name comes before when the sender gives up, which stays
    // the same, and is shortened only then.
    auto whole_name_beside = [&](const std::string& text) {
        return display_width(head) + display_width(name) + 2 + display_width(text) <= columns;
    };
    std::vector<std::string> texts = {full, timed, state};
    if (!whole_name_beside(full) && whole_name_beside(timed))
        texts.erase(texts.begin());
    std::string line;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<field> fields = {field{texts[i], display_width(texts[i]), false}};
        if (lay_out(head, name, fields, columns, i + 1 == texts.size(), &line))
            break;
    }
    return line;
}

std::string file_counter(std::size_t number, std::size_t files)
{
    std::string count = std::to_string(files), n = std::to_string(number);
    return "[" + std::string(count.size() > n.size() ? count.size() - n.size() : 0, ' ') + n + "/" +
           count + "]";
}

std::string summary_text(const std::string& counter, const std::string& name, std::uint64_t size,
                         double seconds, double waited_seconds, double stalled_seconds)
{
    const std::string head = (counter.empty() ? "" : counter + " ") + name + ": ";
    std::string text = head + format_size(size) + " sent in " + format_duration(seconds);
    // Over less than shows as 0.01 s, a rate tells only how fast buffers
    // took the bytes.
    if (size > 0 && seconds >= 0.005)
        text += " (" + format_rate(static_cast<double>(size) / seconds) + ")";
    // A wait too short to show as 0.01 s is not told: "plus 0.00 s" says
    // nothing.
    if (waited_seconds < 0.005)
        waited_seconds = 0;
    if (stalled_seconds < 0.005)
        stalled_seconds = 0;
    const std::string waited = format_duration(waited_seconds),
                      stalled = format_duration(stalled_seconds);
    // Both would not fit beside the rest in 80 columns: they get a line of
    // their own.
    if (waited_seconds > 0 && stalled_seconds > 0)
        return text + "\n" + head + "plus " + waited + " waiting and " + stalled + " stalled";
    if (waited_seconds > 0)
        text += " plus " + waited + " waiting";
    if (stalled_seconds > 0)
        text += " plus " + stalled + " stalled";
    return text;
}

std::string tally_text(std::size_t files, std::size_t stored, std::uint64_t bytes, double seconds)
{
    return std::to_string(files) + " files: " + std::to_string(stored) + " stored, " +
           std::to_string(files - stored) + " failed; " + format_size(bytes) + " in " +
           format_duration(seconds);
}

void start_progress(progress_line* p, const std::string& counter, const std::string& name,
                    bool live, bool summary)
{
    *p = progress_line{};
    p->live = live;
    p->summary = summary;
    p->counter = counter;
    p->name = name;
    p->started = p->last_moved = steady_clock::now();
    p->previous = {p->started, 0};
}

void start_transfer(progress_line* p, std::uint64_t total, int idle_limit_ms)
{
    p->total = total;
    p->done = 0;
    p->idle_limit_ms = idle_limit_ms;
    p->waited = p->stalled = {};
    p->receiver_reading = false;
    p->started = p->last_moved = steady_clock::now();
    p->previous = {p->started, 0};
    restart_samples(p, p->previous);
}

void show_state(progress_line* p, const std::string& state)
{
    if (!p->live)
        return;
    std::size_t columns = live_columns();
    draw(p, state_text(p->counter, p->name, state, columns), columns);
}

void show_timed_state(progress_line* p, const std::string& state, steady_clock::duration elapsed,
                      std::chrono::milliseconds gives_up)
{
    if (!p->live)
        return;
    std::size_t columns = live_columns();
    draw(p,
         timed_state_text(p->counter, p->name, state,
                          std::chrono::duration<double>(elapsed).count(),
                          std::chrono::duration<double>(gives_up).count(), columns),
         columns);
}

void update_progress(progress_line* p, std::uint64_t done, bool force)
{
    auto now = steady_clock::now();
    if (done != p->done) {
        // A stretch without a byte taken (the connection waiting in the
        // receiver's queue, or the receiver stalled) is left out of the
        // rate, which counts again from the update before bytes moved; and
        // so is a short run of bytes before it, which only filled buffers.
        if (now - p->last_moved >= waiting_after) {
            bool short_run = p->last_moved - p->run_start.at < rate_after;
            auto stretch = p->previous.at - (short_run ? p->run_start.at : p->last_moved);
            (p->receiver_reading ? p->stalled : p->waited) += stretch;
            restart_samples(p, p->previous);
        }
        p->done = done;
        p->last_moved = now;
        if (now - p->run_start.at >= rate_after)
            p->receiver_reading = true;
    }
    p->previous = {now, done};
    if (!p->live || (!force && now - p->last_drawn < redraw_every))
        return;
    add_sample(p, {now, done});
    const auto idle = now - p->last_moved;
    progress_view view{p->counter,      p->name, done, p->total,
                       recent_rate(*p), false,   0,    p->idle_limit_ms / 1000.0};
    if (idle >= (p->receiver_reading ? stall_shown_after : long_wait_shown_after))
        view.idle = std::chrono::duration<double>(idle).count();
    else
        view.waiting = idle >= waiting_after && !p->receiver_reading;
    std::size_t columns = live_columns();
    draw(p, progress_text(view, columns), columns);
}

steady_clock::duration receiver_idle(const progress_line& p)
{
    return steady_clock::now() - p.last_moved;
}

void clear_progress(progress_line* p)
{
    if (!p->live || p->drawn_width == 0)
        return;
    std::string blank = "\r" + std::string(std::min(p->drawn_width, live_columns()), ' ') + "\r";
    write_console(stderr, blank);
    p->drawn_width = 0;
}

void finish_progress(progress_line* p)
{
    auto now = steady_clock::now();
    // So is a long wait for the receiver's close after the last byte: a
    // small file goes into the receiving machine's buffers at once, and
    // is read only when the receiver takes the connection.
    if (now - p->last_moved >= waiting_after)
        p->waited += now - p->last_moved;
    clear_progress(p);
    if (!p->summary)
        return;
    double waited = std::chrono::duration<double>(p->waited).count();
    double stalled = std::chrono::duration<double>(p->stalled).count();
    std::string text =
        summary_text(p->counter, p->name, p->total,
                     seconds_between(p->started, now) - waited - stalled, waited, stalled);
    print_console(stderr, "%s\n", text.c_str());
}
