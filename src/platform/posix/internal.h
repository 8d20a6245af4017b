// Inside the POSIX side of the platform layer: descriptors made
// close-on-exec, so that no program started later inherits them. Where
// the system cannot set that in the call that makes a descriptor, it is
// set right after; these programs start no others, so nothing can inherit
// one in between.
#pragma once

// Sets close-on-exec on fd. Returns an error code.
int set_close_on_exec(int fd);

// Makes every later call on fd return at once instead of waiting.
// Returns an error code.
int set_non_blocking(int fd);

// Makes a pipe whose two ends are close-on-exec. Returns an error code.
int open_pipe(int (&fds)[2]);
