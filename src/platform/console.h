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

// How far one write_console_part got: how many of the text's bytes reached
// the file, pipe or terminal, and the error that stopped the rest (0 when
// they all did).
struct console_write {
    std::size_t written;
    int error;
};

// Writes the size bytes at text to stream as write_console does, past the
// C library's buffer, and tells how far it got, so that a line that a
// full disk cut short can be finished later rather than lost. (A Windows
// console takes a line whole or not at all.)
console_write write_console_part(std::FILE* stream, const char* text, std::size_t size);

// True when standard output and standard error are one file, pipe or
// terminal (2>&1): what is cut short on one is cut short on both.
bool console_streams_share_file();

// write_console of the text that printf would write with format.
void print_console(std::FILE* stream, const char* format, ...) FILERECV_PRINTF_FORMAT(2, 3);

bool is_terminal(int file);

// The width of the terminal that file is, in columns, as it is at this
// moment (it changes when the window is resized); 0 when it cannot be told.
unsigned terminal_columns(int file);
