// POSIX side of the platform layer: error texts.
#include "platform/errors.h"

#include <cstring>

namespace {

// strerror_r comes in a GNU and an XSI flavour; accept either.
[[maybe_unused]] const char* pick_message(const char* gnu_result, const char*)
{
    return gnu_result;
}
[[maybe_unused]] const char* pick_message(int xsi_result, const char* buf)
{
    return xsi_result == 0 ? buf : "Unknown error";
}

}  // namespace

std::string error_text(int code)
{
    char buf[256] = "";
    return pick_message(strerror_r(code, buf, sizeof buf), buf);
}
