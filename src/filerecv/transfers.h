// The connections being served, so that an orderly stop can end them:
// the one thing that the listener and its workers share.
#pragma once

#include "platform/sockets.h"

#include <chrono>
#include <cstddef>
#include <string>

// Counts s among the connections being served, until its worker ends it
// with end_serving. False when the receiver is stopping: then the worker
// ends at once, and must not call end_serving.
bool begin_serving(socket_handle s);

// Stops counting the connection and closes it, in one step: neither the
// stop nor the end of the process can come between, so the sender always
// sees the close the worker chose, and no other connection that takes the
// number next is mistaken for it.
void end_serving(owned_socket* connection);

// The staging file that the worker of s writes, open as file, or "" once
// there is none: the stop removes what a worker that did not end in time
// leaves, and only while the name is still that file.
void note_staging_file(socket_handle s, const std::string& name, int file);

// True once a stop has begun: every worker ends its transfer as
// incomplete at its next receive.
bool receiver_stopping();

// Begins the stop: no connection is served any more, and every worker
// blocked in a receive wakes up. Then waits at most limit for the workers
// to end, and removes the staging files of those that did not. Returns
// how many did not.
std::size_t stop_serving(std::chrono::milliseconds limit);
