// The lookup of host names, the same on every system over getaddrinfo.
// Only its headers, its error codes and their texts differ: each system's
// resolve.cc.
#include "platform/resolve.h"

#include "platform/resolve_system.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

int resolve_ipv4(const std::string& host, std::uint16_t port, std::vector<ipv4_endpoint>* found)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the endpoints are IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int err = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (err != 0)
        return err;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        found->push_back({ntohl(in->sin_addr.s_addr), port});
    }
    freeaddrinfo(list);
    return found->empty() ? host_not_found_error() : 0;
}
