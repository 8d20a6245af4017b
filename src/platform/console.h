// The console: the lines the programs write to standard output and
// standard error, and the terminal that a progress line is drawn on.
#pragma once

#include <cstdio>
#include <string>

// print_console takes the formats of the printf it is built with: MinGW's
// own, which takes the GNU ones, where the programs use it (Windows).
#if defined(__MINGW32__)
#define FILERECV_PRINTF_FORMAT(format_at, first_argument_at) \
    __attribute__((format(gnu_printf, format_at, first_argument_at)))
#else
#define FILERECV_PRINTF_FORMAT(format_at, first_argument_at) \
    __attribute__((format(printf, format_at, first_argument_at)))
#endif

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

bool is_terminal(int file);

// The width of the terminal that file is, in columns, as it is at this
// moment (it changes when the window is resized); 0 when it cannot be told.
unsigned terminal_columns(int file);
