// The process around the programs: standard descriptors and console
// streams, worker threads, signals and sleeping.
#pragma once

#include "platform/sockets.h"

#include <cstdio>
#include <string>
#include <vector>

// print_console takes the formats of the printf it is built with: MinGW's
// own, which takes the GNU ones, where the programs use it (Windows).
#if defined(__MINGW32__)
#define FILERECV_PRINTF_FORMAT(format_at, first_argument_at) \
    __attribute__((format(gnu_printf, format_at, first_argument_at)))
#else
#define FILERECV_PRINTF_FORMAT(format_at, first_argument_at) \
    __attribute__((format(printf, format_at, first_argument_at)))
#endif

// The program's arguments, its name first, as UTF-8 where the system has
// them so: argv as it is on POSIX; on Windows the wide command line,
// converted, since argv there holds them in the ANSI code page, which
// cannot spell every name.
std::vector<std::string> program_arguments(int argc, char** argv);

// Opens each of standard input, output and error that is closed onto the
// null device, so that no socket or file opened later takes its number and
// gets console lines written into it. Returns an error code.
int open_missing_standard_descriptors();

// Makes every line written to standard output reach its destination, a
// pipe or a file included, as soon as it is written.
void set_console_buffering();

// Writes text to stream (stdout or stderr) in one write, so that lines
// written at the same time by several threads, or to both streams when
// they share a file, never mix, nor does a UTF-8 character reach the
// console in pieces. On Windows each LF becomes CR LF, and a console is
// given the text as characters (UTF-8 when the text is valid UTF-8, the
// ANSI code page otherwise); everywhere else, and into pipes and files,
// the bytes go as they are. A write that fails is dropped: there is no
// other place to tell of it.
void write_console(std::FILE* stream, const std::string& text);

// write_console of the text that printf would write with format.
void print_console(std::FILE* stream, const char* format, ...) FILERECV_PRINTF_FORMAT(2, 3);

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
