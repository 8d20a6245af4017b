// Inside the POSIX side of the platform layer: what its files, and the
// files above them that every system shares, take from each other.
//
// Descriptors are made close-on-exec, so that no program started later
// inherits them. Where the system cannot set that in the call that makes
// a descriptor, it is set right after; these programs start no others, so
// nothing can inherit one in between.
#pragma once

// Sets close-on-exec on fd. Returns an error code.
int set_close_on_exec(int fd);

// Makes every later call on fd return at once instead of waiting.
// Returns an error code.
int set_non_blocking(int fd);

// Makes a pipe whose two ends are close-on-exec. Returns an error code.
int open_pipe(int (&fds)[2]);

// The lookup error code for a host that has no IPv4 address
// (posix/resolve.cc, for resolve.cc).
int host_not_found_error();
