// One transfer of the sender: a connection of its own, the header, the
// content, and the receiver's close as the sign that it took every byte.
#pragma once

#include "common/settings.h"
#include "filesend/progress.h"
#include "filesend/send_source.h"
#include "platform/sockets.h"

#include <string>
#include <vector>

// Connects to the first of the endpoints that answers and sends source
// under its name, showing progress. Reports every failure on standard
// error; returns true only when the receiver took every byte and closed.
bool send_file(const std::vector<ipv4_endpoint>& receiver, const send_source& source,
               const sender_settings& settings, progress_line* progress);

// "192.0.2.7:46327"
std::string endpoint_text(const ipv4_endpoint& e);
