// What the receiver runs with: its time limits, its content path and the
// memory its console lines may take. main passes the defaults below; the
// tests' own entry points pass shorter limits or the portable path to the
// same library.
#pragma once

// How long a peer may take to deliver the whole header, counted from the
// start of its worker, and how long its content may pause.
constexpr int default_header_timeout_ms = 10000;
constexpr int default_idle_timeout_ms = 120000;

// How content reaches the file: the fastest way the system has (Linux:
// splice, socket to file inside the kernel), or through the receive buffer
// with a plain receive and write, as every system can.
enum class content_path { fastest, portable };

// The most the receiver's console lines may hold of memory while the
// console is not read; lines beyond are dropped and counted.
constexpr unsigned long default_console_queue_bytes = 1ul << 20;

// The floor under how slowly content may come: a transfer that brings
// fewer than default_rate_floor_bytes in one of the windows of
// default_rate_window_ms that follow each other from its first content
// byte on ends as incomplete. The window is longer than the pause, so
// that silence is the pause limit's to end, and a sender that pauses as
// long as it may still meets the floor with any real link in the rest of
// the window; 4096 bytes in 180 s is 23 bytes a second, what a link of a
// few KiB/s carries in a second or two, and more than a peer that sends a
// byte just within each pause ever brings.
constexpr int default_rate_window_ms = 180000;
constexpr unsigned long default_rate_floor_bytes = 4096;

struct receiver_settings {
    int header_timeout_ms = default_header_timeout_ms;
    int idle_timeout_ms = default_idle_timeout_ms;
    content_path path = content_path::fastest;
    unsigned long console_queue_bytes = default_console_queue_bytes;
    int rate_window_ms = default_rate_window_ms;
    unsigned long rate_floor_bytes = default_rate_floor_bytes;
};
