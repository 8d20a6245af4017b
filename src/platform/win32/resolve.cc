// Windows side of the lookup of host names: its error codes are Windows
// Sockets codes, getaddrinfo's EAI_ codes among them.
#include "platform/win32/internal.h"

#include <ws2tcpip.h>

#include "platform/errors.h"
#include "platform/resolve.h"
#include "platform/resolve_system.h"

#include <string>

int host_not_found_error() { return WSAHOST_NOT_FOUND; }

std::string lookup_error_text(int code)
{
    return error_text(windows_code(static_cast<DWORD>(code)));
}
