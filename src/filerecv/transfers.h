// The connections being served, so that an orderly stop can end them and
// no address has more than its share: the one thing that the listener and
// its workers share.
#pragma once

#include "platform/sockets.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

enum class admission { admitted, address_full, stopping };

// Counts s, a connection from address (IPv4, host byte order), among the
// connections being served, until end_serving ends it; unless per_address
// connections from that address are being served already (address_full),
// or the receiver is stopping. The listener asks before it starts a
// worker, so that a connection refused costs no thread.
admission begin_serving(socket_handle s, std::uint32_t address, std::size_t per_address);

// Stops counting the connection and closes it, in one step: neither the
// stop nor the end of the process can come between, so the sender always
// sees the close the worker chose, and no other connection that takes the
// number next is mistaken for it. A sender that sees the close and
// connects again is counted once. Closes a connection that was never
// counted too.
void end_serving(owned_socket* connection);

// The staging file that the transfer on s writes, open as file, or "" once
// there is none, as the store registers it (store.h): the stop removes
// what a worker that did not end in time leaves, and only while the name
// is still that file.
void note_staging_file(socket_handle s, const std::string& name, int file);

// True once a stop has begun: every worker ends its transfer as
// incomplete at its next receive.
bool receiver_stopping();

// Begins the stop: no connection is served any more, and every worker
// blocked in a receive wakes up. Then waits at most limit for the workers
// to end, and removes the staging files of those that did not. Returns
// how many did not.
std::size_t stop_serving(std::chrono::milliseconds limit);
