// The process around the programs: its standard descriptors, detached
// threads, the signals that kill by default and those that ask for a
// stop, and the system's random source. (Its arguments: arguments.h.)
#pragma once

#include "platform/sockets.h"

#include <cstddef>

// Opens each of standard input, output and error that is closed onto the
// null device, so that no socket or file opened later takes its number and
// gets console lines written into it. Returns an error code.
int open_missing_standard_descriptors();

// Has every thread allocate from the C library's one main pool of memory
// where it would give each new thread a pool (an arena) of its own
// (glibc): a thread that allocates a few small things would otherwise
// hold a resident page of an arena of its own. Nothing elsewhere.
void share_allocator_arena();

// Starts body(arg) on a new detached thread. Returns an error code; on
// failure the caller still owns arg.
int start_detached_thread(void (*body)(void*), void* arg);

// Keeps the signals that kill by default on a write from killing the
// process: a write to a pipe or connection whose reader is gone (SIGPIPE)
// and a write beyond the file size limit (SIGXFSZ). The write fails with
// an error code instead (EPIPE, EFBIG), which is reported like any other.
void ignore_write_signals();

// Starts catching the stop signals: SIGINT, SIGTERM and SIGHUP, unless
// SIGHUP is ignored already (as under nohup), which it then stays (on
// Windows: Ctrl-C, Ctrl-Break, the console's closing, the logoff and the
// shutdown, the last two only for a program that loads neither USER32 nor
// GDI32). They are unblocked in the calling thread, where the parent's
// signal mask, which a new process inherits, blocks them (Windows has no
// such mask). The first asks for an orderly stop, which stop_request then
// names and the waits below see; a second ends the process at once.
// Returns an error code.
int catch_stop_signals();

// The stop asked for, as its signal's name ("SIGTERM"), or nullptr.
const char* stop_request();

enum class stop_wait { readable, stop, failed };

// Waits until s has something to receive (for a listening socket: a
// connection to accept) or a stop is asked for. failed comes with *error
// set.
stop_wait wait_readable_or_stop(socket_handle s, int* error);

// Sleeps timeout_ms, or less when a stop is asked for; true then.
bool wait_for_stop(int timeout_ms);

// Fills size bytes at data from the system's random source. Returns an
// error code.
int random_bytes(void* data, std::size_t size);
