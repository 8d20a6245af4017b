// POSIX side of the platform layer: the terminal.
#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool is_terminal(int file) { return isatty(file) == 1; }

unsigned terminal_columns(int file)
{
    winsize size{};
    if (ioctl(file, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}
