// Error codes of the platform layer and their texts.
#pragma once

#include <string>

// Error codes are the platform's own: errno values everywhere, and on
// Windows also the codes of Windows Sockets and of the system. 0 means
// success. error_text turns one into the system's message.
std::string error_text(int code);
