// The sender's progress line on standard error, redrawn in place while a
// file goes out, the summary line that each file sent ends with, and the
// tally after several files.
#pragma once

#include "filesend/text_width.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using steady_clock = std::chrono::steady_clock;

// The receiver takes new connections at its own pace (filerecv(1),
// DESCRIPTION), so a connection may wait a second and more before anything
// is read from it. After this long
// without a byte taken, the whole stretch counts as waiting, not as
// sending: as waiting for the receiver until it has read steadily, as a
// stall after that.
constexpr std::chrono::milliseconds waiting_after{500};
constexpr std::chrono::milliseconds redraw_every{250};

// A receiving machine takes what fits into its buffers before its program
// reads a byte, which may take a few hundred milliseconds to arrive. So
// bytes must have moved for this long before the line shows a rate, and
// before the receiver counts as reading; bytes taken in less than this
// before a stretch of waiting count as part of the wait.
constexpr std::chrono::milliseconds rate_after{1000};

// When the line says how long nothing has moved and when the sender gives
// up: this long into a stall, or into a wait for the receiver, which is
// usual for a second or two.
constexpr std::chrono::milliseconds stall_shown_after{1000};
constexpr std::chrono::milliseconds long_wait_shown_after{5000};

// Where the terminal cannot tell its width.
constexpr std::size_t assumed_columns = 80;

// A name is shortened down to this many columns before any field of the
// line is left out for it.
constexpr std::size_t shortest_live_name = 10;

std::string format_size(std::uint64_t bytes);       // 5 bytes, 12.0 KiB, 1.5 GiB
std::string format_clock(std::uint64_t seconds);    // 0:05, 2:05, 1:02:05
std::string format_duration(double seconds);        // 0.42 s, 12.3 s, then as format_clock
std::string format_rate(double bytes_per_second);   // 2.50 bytes/s, 14.3 KiB/s, 111 MiB/s

// The counter of file number of files: "[3/10]", its number as wide as
// the count ("[ 3/10]"), so that the lines of a run keep their columns.
std::string file_counter(std::size_t number, std::size_t files);

// What the live line shows of a transfer.
struct progress_view {
    std::string counter;  // "[3/10]" when several files are sent, else empty
    std::string name;
    std::uint64_t done = 0, total = 0;
    double rate = 0;       // bytes a second, 0 while not known
    bool waiting = false;  // the receiver has not yet begun to read
    // Seconds without a byte taken, when the line says so; and the
    // seconds after which the sender gives up.
    double idle = 0;
    double gives_up = 0;
};

// The live line in at most columns: counter, name, bytes taken of total,
// percent, then the rate and the time left, or that the receiver is not
// taking bytes, for how long and when the sender gives up. Each field
// holds its room, so that nothing moves as the counts grow. Where it does
// not fit, the name is shortened in the middle, down to
// shortest_live_name columns; then the fields are left out one by one:
// the time left, the long wording of waiting, the rate, the total (in a
// stall: the total, when the sender gives up, how long nothing moved);
// and as a last resort the line is cut.
std::string progress_text(const progress_view& view, std::size_t columns);

// A line that tells what happens before bytes move ("connecting to ..."),
// in at most columns.
std::string state_text(const std::string& counter, const std::string& name,
                       const std::string& state, std::size_t columns);

// The same for a wait with a limit, such as a connection being made: the
// state, the seconds it has taken (elapsed) in the room of the clock of
// gives_up, which it does not pass, so that the line keeps its length as
// it counts, and when the sender gives up. Where it does not fit, when
// the sender gives up is left out if that lets the whole name show; else
// the name is shortened, down to shortest_live_name, and then when the
// sender gives up and the time taken are left out.
std::string timed_state_text(const std::string& counter, const std::string& name,
                             const std::string& state, double elapsed, double gives_up,
                             std::size_t columns);

// The line for a file sent whole: the time and rate leave out the seconds
// spent waiting for the receiver and stalled, which are told apart, after
// the rate, or on a second line (after the counter and name again) when
// there are both; no rate over a time that shows as 0.
std::string summary_text(const std::string& counter, const std::string& name, std::uint64_t size,
                         double seconds, double waited_seconds, double stalled_seconds = 0);

// The line after several files.
std::string tally_text(std::size_t files, std::size_t stored, std::uint64_t bytes, double seconds);

struct progress_sample {
    steady_clock::time_point at;
    std::uint64_t done;
};

struct progress_line {
    bool live = false;     // redrawn in place: standard error is a terminal
    bool summary = false;  // the summary line is written
    std::string counter;   // "[3/10]" or empty
    std::string name;      // as shown on the console
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    int idle_limit_ms = 0;  // the sender gives up after this long without progress
    steady_clock::time_point started, last_moved, last_drawn;
    bool receiver_reading = false;  // bytes have moved for rate_after
    // Stretches of waiting_after or more: before the receiver read, and after.
    steady_clock::duration waited{}, stalled{};
    progress_sample previous{};       // at the last update
    progress_sample run_start{};      // where bytes last began to move
    // The rate is taken over the last few seconds that bytes moved, from
    // these samples; a stretch of waiting starts them anew.
    std::array<progress_sample, 12> samples{};
    std::size_t next_sample = 0, sample_count = 0;
    std::size_t moving_samples = 0;  // taken since run_start, with bytes taken since the one before
    std::size_t drawn_width = 0;  // columns of the line now on the terminal
};

void start_progress(progress_line* p, const std::string& counter, const std::string& name,
                    bool live, bool summary);

// Starts the clock of a transfer of total bytes, which fails after
// idle_limit_ms without progress.
void start_transfer(progress_line* p, std::uint64_t total, int idle_limit_ms);

// Shows what happens before bytes move, such as "connecting to ...".
void show_state(progress_line* p, const std::string& state);

// The same, with how long it has taken and when the sender gives up.
void show_timed_state(progress_line* p, const std::string& state, steady_clock::duration elapsed,
                      std::chrono::milliseconds gives_up);

// Records that the receiver has taken done bytes; redraws when due, or at
// once with force.
void update_progress(progress_line* p, std::uint64_t done, bool force = false);

// How long the receiver has taken no new byte.
steady_clock::duration receiver_idle(const progress_line& p);

// Removes the live line, so that an error line can follow.
void clear_progress(progress_line* p);

// Removes the live line and writes the summary of a file sent whole.
void finish_progress(progress_line* p);
