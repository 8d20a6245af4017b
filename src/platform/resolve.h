// Host names looked up as the IPv4 endpoints that start_connect_ipv4 takes.
#pragma once

#include "platform/sockets.h"

#include <cstdint>
#include <string>
#include <vector>

// Looks host up, a name or a dotted IPv4 address, as IPv4 endpoints at
// port. Returns 0, or a lookup error code that lookup_error_text describes.
int resolve_ipv4(const std::string& host, std::uint16_t port, std::vector<ipv4_endpoint>* found);
std::string lookup_error_text(int code);
