// POSIX side of the lookup of host names: its error codes are the EAI_
// codes of getaddrinfo.
#include "platform/resolve.h"

#include "platform/resolve_system.h"

#include <netdb.h>

#include <string>

int host_not_found_error() { return EAI_NONAME; }

std::string lookup_error_text(int code) { return gai_strerror(code); }
