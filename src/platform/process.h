// The process around the programs: standard descriptors and console
// streams, worker threads, signals and sleeping.
#pragma once

#include "platform/sockets.h"

// Opens each of standard input, output and error that is closed onto the
// null device, so that no socket or file opened later takes its number and
// gets console lines written into it. Returns an error code.
int open_missing_standard_descriptors();

// Makes every line written to standard output reach its destination, a
// pipe or a file included, as soon as it is written.
void set_console_buffering();

// Starts body(arg) on a new detached thread. Returns an error code; on
// failure the caller still owns arg.
int start_detached_thread(void (*body)(void*), void* arg);

// Keeps the signals that kill by default on a write from killing the
// process: a write to a pipe or connection whose reader is gone (SIGPIPE)
// and a write beyond the file size limit (SIGXFSZ). The write fails with
// an error code instead (EPIPE, EFBIG), which is reported like any other.
void ignore_write_signals();

// Starts catching the stop signals: SIGINT and SIGTERM (on Windows, Ctrl-C,
// Ctrl-Break and the console's closing). The first asks for an orderly
// stop, which stop_request then names and the waits below see; a second
// ends the process at once. Returns an error code.
int catch_stop_signals();

// The stop asked for, as its signal's name ("SIGTERM"), or nullptr.
const char* stop_request();

enum class listener_event { connection, stop, failed };

// Waits until listener has a connection to accept or a stop is asked for.
// failed comes with *error set.
listener_event wait_for_connection(socket_handle listener, int* error);

// Sleeps timeout_ms, or less when a stop is asked for; true then.
bool wait_for_stop(int timeout_ms);
