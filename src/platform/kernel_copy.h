// Content moved from a connection into a file inside the system, without
// passing through the program, where the system can (Linux: splice
// through a pipe); elsewhere there is none, and the caller copies
// through a buffer of its own.
#pragma once

#include "platform/sockets.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct kernel_copy;

// A new one, or nullptr where the system has none or cannot make one now
// (Linux: no pipe to be had).
kernel_copy* open_kernel_copy();
void close_kernel_copy(kernel_copy* copy);

struct kernel_copy_closer {
    void operator()(kernel_copy* copy) const { close_kernel_copy(copy); }
};
using owned_kernel_copy = std::unique_ptr<kernel_copy, kernel_copy_closer>;

enum class move_status { moved, closed, timed_out, receive_failed, write_failed, refused };

struct move_result {
    move_status status;
    std::size_t count;  // bytes added to the file, with moved
    int error;          // with receive_failed and write_failed
};

// One receive from s of at most len bytes, all of which are then written
// to the end of file: nothing taken from s is left unwritten. refused when
// the socket or the file cannot be moved between this way (the file is
// opened for appending, or its file system cannot take it): then nothing
// was taken, and every later call is refused too. Bounded as a receive on
// s is (set_receive_timeout).
// Performance-critical: please benchmark any change (bench/throughput).
move_result receive_into_file(socket_handle s, int file, kernel_copy* copy, std::uint64_t len);
