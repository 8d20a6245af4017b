// One transfer of the sender: a connection of its own, the header, the
// content, and the receiver's close as the sign that it took every byte.
#pragma once

#include "filesend/progress.h"
#include "filesend/send_source.h"
#include "filesend/settings.h"
#include "platform/sockets.h"

#include <string>
#include <vector>

enum class send_outcome {
    stored,       // the receiver took every byte and closed
    failed,       // reported
    unreachable,  // no endpoint answered in time, or none can be reached
};

// Connects to the first of the endpoints that answers and sends source
// under its name, showing progress. Reports every failure on standard
// error. When no endpoint answers in time or can be reached, *unreachable
// holds the reason reported for the last one, to be given for the files
// that are not tried; a refused connection is not that.
send_outcome send_file(const std::vector<ipv4_endpoint>& receiver, send_source& source,
                       const sender_settings& settings, progress_line* progress,
                       std::string* unreachable);

// "192.0.2.7:46327"
std::string endpoint_text(const ipv4_endpoint& e);
