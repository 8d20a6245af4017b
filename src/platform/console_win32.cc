// Windows side of the platform layer: the console.
#include "platform/win32_codes.h"

#include <io.h>

#include "platform/console.h"

bool is_terminal(int file) { return _isatty(file) != 0; }

unsigned terminal_columns(int file)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(file));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info))
        return 0;
    // The visible window, not the buffer, which may be far wider.
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}
