// POSIX side of the platform layer: the terminal.
#include "platform/console.h"

#include "platform/features.h"

#include <unistd.h>

#if FILERECV_HAVE_TIOCGWINSZ
#include <sys/ioctl.h>
#include <termios.h>
#endif

bool is_terminal(int file) { return isatty(file) == 1; }

unsigned terminal_columns(int file)
{
#if FILERECV_HAVE_TIOCGWINSZ
    winsize size{};
    if (ioctl(file, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
#else
    (void)file;
    return 0;
#endif
}
