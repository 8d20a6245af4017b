// The sender's progress line on standard error, redrawn in place while a
// file goes out, and the summary line that each file sent ends with.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using steady_clock = std::chrono::steady_clock;

// The receiver takes one new connection a second, so a connection may wait
// that long and more before anything is read from it. After this long
// without a byte taken, the line says the transfer is waiting.
constexpr std::chrono::milliseconds waiting_after{500};
constexpr std::chrono::milliseconds redraw_every{250};

std::string format_size(std::uint64_t bytes);       // 5 bytes, 12.0 KiB, 1.5 GiB
std::string format_clock(std::uint64_t seconds);    // 0:05, 2:05, 1:02:05
std::string format_duration(double seconds);        // 0.42 s, 12.3 s, then as format_clock
std::string format_rate(double bytes_per_second);   // 110.5 MiB/s

// The live line: name, bytes taken of total, percent, then the rate and
// the time left, or that the receiver is not taking bytes.
std::string progress_text(const std::string& name, std::uint64_t done, std::uint64_t total, double rate,
                          bool waiting);

// The line for a file sent whole.
std::string summary_text(const std::string& name, std::uint64_t size, double seconds);

struct progress_sample {
    steady_clock::time_point at;
    std::uint64_t done;
};

struct progress_line {
    bool live = false;     // redrawn in place: standard error is a terminal
    bool summary = false;  // the summary line is written
    std::string name;      // as shown on the console
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    steady_clock::time_point started, last_moved, last_drawn;
    // The rate is taken over the last few seconds, from these samples.
    std::array<progress_sample, 12> samples{};
    std::size_t next_sample = 0, sample_count = 0;
    std::size_t drawn_width = 0;  // of the line now on the terminal
};

void start_progress(progress_line* p, const std::string& name, bool live, bool summary);

// Starts the clock of a transfer of total bytes.
void start_transfer(progress_line* p, std::uint64_t total);

// Shows what happens before bytes move, such as "connecting to ...".
void show_state(progress_line* p, const std::string& state);

// Records that the receiver has taken done bytes; redraws when due, or at
// once with force.
void update_progress(progress_line* p, std::uint64_t done, bool force = false);

// How long the receiver has taken no new byte.
steady_clock::duration receiver_idle(const progress_line& p);

// Removes the live line, so that an error line can follow.
void clear_progress(progress_line* p);

// Removes the live line and writes the summary of a file sent whole.
void finish_progress(progress_line* p);

// Every problem the sender reports: "filesend: WHAT: TEXT" on standard
// error, after the live line of p (if any) is removed.
void report(progress_line* p, const std::string& what, const std::string& text);
