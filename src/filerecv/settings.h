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

struct receiver_settings {
    int header_timeout_ms = default_header_timeout_ms;
    int idle_timeout_ms = default_idle_timeout_ms;
    content_path path = content_path::fastest;
    unsigned long console_queue_bytes = default_console_queue_bytes;
};
