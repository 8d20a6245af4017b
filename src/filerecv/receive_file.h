// The connection worker: one connection, one file.
#pragma once

#include "filerecv/settings.h"
#include "platform/sockets.h"

// Thread body for one accepted connection, which it owns and ends with
// end_serving (counted or not by begin_serving). Reads
// the header and the content, stores the file under its cleaned name in
// the working directory, and reports on standard output and standard error.
void receive_file(socket_handle connection, const receiver_settings& settings);
