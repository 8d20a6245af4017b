// POSIX side of the platform layer: console lines and the terminal.
#include "platform/console.h"

#include "platform/features.h"

#include <sys/stat.h>
#include <unistd.h>

#if FILERECV_HAVE_TIOCGWINSZ
#include <sys/ioctl.h>
#include <termios.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

void set_console_buffering() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

namespace {

// Standard output is line-buffered and standard error unbuffered, and the C
// library writes a line of the one, and each call's text on the other, in
// one write.
void write_console_bytes(std::FILE* stream, const char* text, std::size_t size)
{
    std::fwrite(text, 1, size, stream);
    if (stream != stdout)
        std::fflush(stream);
}

}  // namespace

void write_console(std::FILE* stream, const std::string& text)
{
    write_console_bytes(stream, text.data(), text.size());
}

console_write write_console_part(std::FILE* stream, const char* text, std::size_t size)
{
    const int fd = fileno(stream);
    std::size_t done = 0;
    // Each turn writes some bytes or ends, but for a signal's interruption.
    while (done < size) {
        ssize_t n = write(fd, text + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return {done, n < 0 ? errno : EIO};
    }
    return {done, 0};
}

bool console_streams_share_file()
{
    struct stat out, err;
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// Formatted whole first, then written in one: printf may write a line in
// pieces, as musl does when it does not fit the stream's buffer (which for
// an unbuffered stream is 80 bytes). Formatted on the stack, since this
// is also how a lack of memory is told. The buffer holds a line that
// names a file of 517 bytes all escaped (about 2200 bytes); a longer line,
// such as one with a long path, goes to printf.
void print_console(std::FILE* stream, const char* format, ...)
{
    char line[4096];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int n = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line)
        write_console_bytes(stream, line, static_cast<std::size_t>(n));
    else if (n >= 0)
        std::vfprintf(stream, format, again);
    va_end(again);
}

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
