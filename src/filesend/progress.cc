#include "filesend/progress.h"

#include "platform/process.h"

#include <cstdio>

namespace {

constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// What fits on an 80-column line beside the numbers.
constexpr std::size_t longest_live_name = 32;

double seconds_between(steady_clock::time_point from, steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Cuts a long name for the live line, at a character boundary of UTF-8.
std::string live_name(const std::string& name)
{
    if (name.size() <= longest_live_name)
        return name;
    std::size_t cut = longest_live_name - 3;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut) + "...";
}

double recent_rate(const progress_line& p, steady_clock::time_point now)
{
    if (p.sample_count < 2) {
        double seconds = seconds_between(p.started, now);
        return seconds > 0 ? static_cast<double>(p.done) / seconds : 0;
    }
    std::size_t newest = (p.next_sample + p.samples.size() - 1) % p.samples.size();
    std::size_t oldest = (p.next_sample + p.samples.size() - p.sample_count) % p.samples.size();
    double seconds = seconds_between(p.samples[oldest].at, p.samples[newest].at);
    return seconds > 0 ? static_cast<double>(p.samples[newest].done - p.samples[oldest].done) / seconds : 0;
}

void draw(progress_line* p, const std::string& text)
{
    std::string line = "\r" + text;
    // Spaces cover what is left of a longer line drawn before.
    if (text.size() < p->drawn_width)
        line.append(p->drawn_width - text.size(), ' ');
    p->drawn_width = text.size();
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
    return format_size(static_cast<std::uint64_t>(bytes_per_second)) + "/s";
}

std::string progress_text(const std::string& name, std::uint64_t done, std::uint64_t total, double rate,
                          bool waiting)
{
    unsigned percent = total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(done) / static_cast<double>(total) * 100);
    if (percent == 100 && done < total)
        percent = 99;  // 100% means every byte
    char head[64];
    std::snprintf(head, sizeof head, "  %3u%%  ", percent);
    std::string text = live_name(name) + "  " + format_size(done) + " of " + format_size(total) + head;
    if (waiting)
        return text + "waiting for the receiver";
    if (rate <= 0)
        return text + "starting";
    text += format_rate(rate);
    if (done < total)
        text += "  " + format_clock(static_cast<std::uint64_t>(static_cast<double>(total - done) / rate)) + " left";
    return text;
}

std::string summary_text(const std::string& name, std::uint64_t size, double seconds)
{
    std::string text = name + ": " + format_size(size) + " sent in " + format_duration(seconds);
    if (seconds > 0)
        text += " (" + format_rate(static_cast<double>(size) / seconds) + ")";
    return text;
}

void start_progress(progress_line* p, const std::string& name, bool live, bool summary)
{
    *p = progress_line{};
    p->live = live;
    p->summary = summary;
    p->name = name;
    p->started = p->last_moved = steady_clock::now();
}

void start_transfer(progress_line* p, std::uint64_t total)
{
    p->total = total;
    p->done = 0;
    p->sample_count = 0;
    p->started = p->last_moved = steady_clock::now();
}

void show_state(progress_line* p, const std::string& state)
{
    if (p->live)
        draw(p, live_name(p->name) + "  " + state);
}

void update_progress(progress_line* p, std::uint64_t done, bool force)
{
    auto now = steady_clock::now();
    if (done != p->done) {
        p->done = done;
        p->last_moved = now;
    }
    if (!p->live || (!force && now - p->last_drawn < redraw_every))
        return;
    p->samples[p->next_sample] = {now, done};
    p->next_sample = (p->next_sample + 1) % p->samples.size();
    if (p->sample_count < p->samples.size())
        ++p->sample_count;
    draw(p, progress_text(p->name, done, p->total, recent_rate(*p, now), now - p->last_moved >= waiting_after));
}

steady_clock::duration receiver_idle(const progress_line& p) { return steady_clock::now() - p.last_moved; }

void clear_progress(progress_line* p)
{
    if (!p->live || p->drawn_width == 0)
        return;
    std::string blank = "\r" + std::string(p->drawn_width, ' ') + "\r";
    write_console(stderr, blank);
    p->drawn_width = 0;
}

void finish_progress(progress_line* p)
{
    clear_progress(p);
    if (p->summary)
        print_console(stderr, "%s\n", summary_text(p->name, p->total, seconds_between(p->started, steady_clock::now())).c_str());
}

void report(progress_line* p, const std::string& what, const std::string& text)
{
    if (p != nullptr)
        clear_progress(p);
    print_console(stderr, "filesend: %s: %s\n", what.c_str(), text.c_str());
}
