// The process around the programs: console streams, worker threads,
// signals and sleeping.
#pragma once

// Makes every line written to standard output reach its destination, a
// pipe or a file included, as soon as it is written.
void set_console_buffering();

// Starts body(arg) on a new detached thread. Returns an error code; on
// failure the caller still owns arg.
int start_detached_thread(void (*body)(void*), void* arg);

void sleep_seconds(unsigned seconds);

// Keeps a write to a connection that the peer has closed from killing the
// process (SIGPIPE); the write fails with an error code instead.
void ignore_broken_pipe();

// Keeps a write beyond the file size limit (a shell's ulimit -f) from
// killing the process (SIGXFSZ); the write fails with EFBIG instead.
void ignore_file_size_signal();
