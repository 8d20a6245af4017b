// Windows side of the platform layer: console lines and the console's
// width.
#include "platform/win32/internal.h"

#include <io.h>

#include "platform/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

void set_console_buffering()
{
    // Lines go out through write_console, past the C runtime's buffers.
    // Anything printed otherwise is not held back either: the C runtime
    // takes line buffering (_IOLBF) for full buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

namespace {

// One write at a time, of either stream: the two may be one file.
std::mutex& console_lock()
{
    // Never destroyed: other threads may write during exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The text with each LF as CR LF, as Windows' text files have it.
std::string with_crlf(const std::string& text)
{
    std::string crlf;
    crlf.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

// How many bytes of text the first crlf_written bytes of its CR LF form
// hold whole.
std::size_t text_bytes_in(const char* text, std::size_t size, std::size_t crlf_written)
{
    std::size_t out = 0, i = 0;
    for (; i < size; ++i) {
        out += text[i] == '\n' ? 2 : 1;
        if (out > crlf_written)
            break;
    }
    return i;
}

}  // namespace

console_write write_console_part(std::FILE* stream, const char* text, std::size_t size)
{
    const std::string bytes = with_crlf(std::string(text, size));
    std::lock_guard<std::mutex> hold(console_lock());
    // Whatever the C runtime holds for the stream goes first.
    std::fflush(stream);
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (out == INVALID_HANDLE_VALUE || out == nullptr)
        return {0, EBADF};
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        // A console shows characters, whatever its code page, so it gets
        // them: UTF-8 bytes in an OEM code page would show as other ones.
        const std::wstring wide = to_wide(bytes);
        const wchar_t* p = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
            if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0)
                return {0, windows_code(GetLastError())};
            p += written;
            left -= written;
        }
        return {size, 0};
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        if (!WriteFile(out, p, chunk, &written, nullptr) || written == 0) {
            int err = windows_code(GetLastError());
            return {text_bytes_in(text, size, bytes.size() - left), err != 0 ? err : EIO};
        }
        p += written;
        left -= written;
    }
    return {size, 0};
}

void write_console(std::FILE* stream, const std::string& text)
{
    write_console_part(stream, text.data(), text.size());
}

bool console_streams_share_file()
{
    HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(1));
    HANDLE err = reinterpret_cast<HANDLE>(_get_osfhandle(2));
    if (out == err)
        return true;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) && GetConsoleMode(err, &mode))
        return true;
    BY_HANDLE_FILE_INFORMATION a, b;
    return GetFileInformationByHandle(out, &a) && GetFileInformationByHandle(err, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

void print_console(std::FILE* stream, const char* format, ...)
{
    char small[1024];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int n = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string text;
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    write_console(stream, text);
}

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
