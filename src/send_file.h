// One transfer of the sender: a connection of its own, the header, the
// content, and the receiver's close as the sign that it took every byte.
#pragma once

#include "platform.h"
#include "progress.h"
#include "send_source.h"

#include <vector>

constexpr int connect_timeout_ms = 30000;

// How long the receiver may take no new byte, while content goes out or
// after the last one until it closes, before the transfer counts as
// failed. Set by the build (120 s), so that a test build can use a short
// one.
constexpr int receiver_idle_limit_ms = FILESEND_IDLE_TIMEOUT_MS;

// Connects to the first of the endpoints that answers and sends source
// under its name, showing progress. Reports every failure on standard
// error; returns true only when the receiver took every byte and closed.
bool send_file(const std::vector<ipv4_endpoint>& receiver, const send_source& source, progress_line* progress);

// "192.0.2.7:46327"
std::string endpoint_text(const ipv4_endpoint& e);
