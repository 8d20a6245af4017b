// The receiver's console lines: handed to one writer thread through a
// bounded queue, so that a console that is not read (a pager being
// scrolled, a terminal stopped with Ctrl-S, a journal that falls behind)
// holds up no transfer and no stop. Each line is still one write, whole,
// in the order the lines were handed over; one that a full disk cuts
// short is finished before any other line goes to that file, and every
// line that is not written whole is counted.
#pragma once

#include "platform/console.h"

#include <chrono>
#include <cstddef>
#include <cstdio>

// Starts the writer thread, with a queue that holds at most queue_bytes of
// lines; a line that does not fit is dropped and counted. Without it (it
// could not be started, or was never asked for, as in the fuzz targets)
// every line is written at once by the thread that prints it. Returns an
// error code.
int start_console_writer(std::size_t queue_bytes);

// Hands the line that printf would write with format to the writer, for
// stream (stdout or stderr). When lines had to be dropped, or could not be
// written, lines on standard error say how many: before the next line
// that goes where writing works, or within 5 seconds, or at the exit.
void print_line(std::FILE* stream, const char* format, ...) FILERECV_PRINTF_FORMAT(2, 3);

// The same, then waits until the writer is done with the line (written,
// held to be finished, or dropped and counted), or limit has passed: for
// a line that should be on the console before what follows it is seen,
// when the console is read.
void print_line_written(std::chrono::milliseconds limit, std::FILE* stream, const char* format, ...)
    FILERECV_PRINTF_FORMAT(3, 4);

// Waits until every line handed over is written, or given up and its
// count told, or limit has passed. True when they all are.
bool drain_console(std::chrono::milliseconds limit);
