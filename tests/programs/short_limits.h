// The limits of the programs that the end-to-end tests start, short
// enough that a test of a time limit takes seconds: the receiver gives a
// peer 2 s for the header and lets content pause 3 s; the sender waits 2 s
// for a connection and gives up after 2 s without progress. The receiver's
// console lines take at most 4 KiB while the console is not read, so that
// a test fills that quickly; and its content must bring 4096 bytes in each
// window of 5 s (longer than the pause, as in the programs' own limits).
#pragma once

#include "filerecv/settings.h"
#include "filesend/settings.h"

constexpr unsigned long short_console_queue_bytes = 4096;
constexpr int short_rate_window_ms = 5000;
constexpr receiver_settings short_limits_receiver{2000,
                                                  3000,
                                                  content_path::fastest,
                                                  short_console_queue_bytes,
                                                  short_rate_window_ms,
                                                  default_rate_floor_bytes};
constexpr receiver_settings short_limits_portable_receiver{2000,
                                                           3000,
                                                           content_path::portable,
                                                           short_console_queue_bytes,
                                                           short_rate_window_ms,
                                                           default_rate_floor_bytes};
constexpr sender_settings short_limits_sender{2000, 2000};
