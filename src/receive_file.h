// The connection worker: one connection, one file.
#pragma once

#include "platform.h"

#include <cstddef>

constexpr std::size_t receive_buffer_size = 131072;

// How long a peer may take to deliver the whole header, counted from the
// start of the worker, and how long content may pause. Set by the build
// (10 s and 120 s), so that a test build can use short ones.
constexpr int header_timeout_ms = FILERECV_HEADER_TIMEOUT_MS;
constexpr int idle_timeout_ms = FILERECV_IDLE_TIMEOUT_MS;

// Thread body for one accepted connection, which it owns and closes. Reads
// the header and the content, stores the file under its cleaned name in
// the working directory, and reports on standard output and standard error.
void receive_file(socket_handle connection);
