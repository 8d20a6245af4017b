// What the sender runs with: its time limits. main passes the defaults
// below; the tests' own entry points pass shorter limits to the same
// library.
#pragma once

// How long the sender waits for a connection, and how long the receiver
// may take no new byte (while content goes out, or after the last one
// until it closes) before the transfer counts as failed.
constexpr int default_connect_timeout_ms = 30000;
constexpr int default_receiver_idle_limit_ms = 120000;

struct sender_settings {
    int connect_timeout_ms = default_connect_timeout_ms;
    int receiver_idle_limit_ms = default_receiver_idle_limit_ms;
};
