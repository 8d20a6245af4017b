// Windows side of the platform layer: Windows Sockets 1.1, threads from
// the C runtime, files through the C runtime and the Win32 rename.
#include "platform_win32_codes.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include "platform.h"
#include "windows_names.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

std::string error_text(int code)
{
    if ((code & windows_code_flag) == 0) {
        // The C runtime keeps strerror's text per thread.
        return std::strerror(code);
    }
    DWORD windows = static_cast<DWORD>(code & ~windows_code_flag);
    char buf[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, windows, 0, buf, sizeof buf, nullptr);
    // The system's texts end in a line break or a space; the line has its own.
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' '))
        --n;
    if (n == 0) {
        // Without a text (Wine has none for Windows Sockets), the number.
        bool sockets = windows >= WSABASEERR && windows < WSABASEERR + 1100;
        std::snprintf(buf, sizeof buf, "%s error %lu", sockets ? "Windows Sockets" : "Windows",
                      static_cast<unsigned long>(windows));
        return buf;
    }
    return std::string(buf, n);
}

void set_console_buffering()
{
    // The C runtime takes line buffering (_IOLBF) for full buffering, which
    // would hold lines back. Unbuffered, as standard error already is, a
    // line goes out while it is printed, in pieces but under the stream's
    // lock, so lines of one stream still never mix.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

int start_socket_library()
{
    WSADATA data;
    int err = WSAStartup(MAKEWORD(1, 1), &data);
    return err == 0 ? 0 : windows_code(static_cast<DWORD>(err));
}

socket_handle listen_ipv4(std::uint16_t port, int backlog, int* error)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *error = last_socket_error();
        return invalid_socket;
    }
    // No SO_REUSEADDR: on Windows it would let another program bind the
    // same port and take connections meant for this one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0) {
        *error = last_socket_error();
        closesocket(s);
        return invalid_socket;
    }
    return s;
}

socket_handle accept_connection(socket_handle listener, int* error)
{
    SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        *error = last_socket_error();
        return invalid_socket;
    }
    return c;
}

void close_socket(socket_handle s) { closesocket(s); }

int set_receive_timeout(socket_handle s, int timeout_ms)
{
    // Milliseconds here; 0 would mean "wait for ever".
    DWORD ms = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 1;
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0
               ? 0
               : last_socket_error();
}

receive_result receive_some(socket_handle s, void* buf, std::size_t len)
{
    int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
        int n = recv(s, static_cast<char*>(buf), want, 0);
        if (n > 0)
            return {receive_status::data, static_cast<std::size_t>(n), 0};
        if (n == 0)
            return {receive_status::closed, 0, 0};
        int err = WSAGetLastError();
        // A time-out on a blocking socket; nothing yet on a non-blocking one.
        if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK)
            return {receive_status::timed_out, 0, windows_code(static_cast<DWORD>(err))};
        if (err != WSAEINTR)
            return {receive_status::failed, 0, windows_code(static_cast<DWORD>(err))};
    }
}

namespace {

struct thread_start {
    void (*body)(socket_handle);
    socket_handle s;
};

unsigned __stdcall run_thread(void* arg)
{
    thread_start start = *static_cast<thread_start*>(arg);
    delete static_cast<thread_start*>(arg);
    start.body(start.s);
    return 0;
}

}  // namespace

int start_detached_thread(void (*body)(socket_handle), socket_handle s)
{
    auto* start = new (std::nothrow) thread_start{body, s};
    if (start == nullptr)
        return ENOMEM;
    // _beginthreadex, not CreateThread, so that the C runtime sets up its
    // per-thread state (errno, strerror's text) for the worker.
    std::uintptr_t thread = _beginthreadex(nullptr, 0, run_thread, start, 0, nullptr);
    if (thread == 0) {
        int err = errno != 0 ? errno : EAGAIN;
        delete start;
        return err;
    }
    // Detached: the thread's resources go when it ends.
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return 0;
}

void sleep_seconds(unsigned seconds) { Sleep(seconds * 1000u); }

namespace {

// Windows allows none of the bytes that cleaning removes, so a staging name
// cannot be kept from received names the way ':' does it on POSIX; instead
// received names with this prefix, in any case, are refused.
constexpr char staging_prefix[] = ".filerecv-";

bool has_staging_prefix(const std::string& name)
{
    constexpr std::size_t n = sizeof staging_prefix - 1;
    return name.size() >= n && _strnicmp(name.c_str(), staging_prefix, n) == 0;
}

}  // namespace

staged_file::~staged_file()
{
    if (fd >= 0)
        _close(fd);
    if (!path.empty())
        DeleteFileA(path.c_str());
}

std::string next_staging_name()
{
    static std::atomic<unsigned long> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "%s%lu-%lu", staging_prefix, static_cast<unsigned long>(GetCurrentProcessId()),
                  counter.fetch_add(1));
    return name;
}

int create_new_file(const std::string& path)
{
    return _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// Content goes through the receive buffer: a plain receive, then a write.
move_result receive_into_file(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                              std::size_t buffer_size)
{
    return receive_through_buffer(s, file, len, buffer, buffer_size);
}

int commit_staged_file(staged_file* file, const std::string& name)
{
    int fd = file->fd;
    file->fd = -1;
    if (_close(fd) != 0)
        return errno;
    // Replaces a file of that name in one step: a reader sees the old file
    // or the new one, never a part.
    if (!MoveFileExA(file->path.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING))
        return windows_code(GetLastError());
    file->path.clear();
    return 0;
}

std::size_t longest_file_name()
{
    // NTFS, FAT32, exFAT and ReFS all take names of up to 255 characters.
    constexpr std::size_t longest_component = 255;
    // And the whole path, this directory and a separator included, must
    // stay below MAX_PATH characters.
    char dir[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir)
        return 0;
    std::size_t used = n + (dir[n - 1] == '\\' ? 0 : 1);
    std::size_t room = used < MAX_PATH - 1 ? MAX_PATH - 1 - used : 0;
    return room < longest_component ? room : longest_component;
}

int reserved_name_reason(const std::string& name)
{
    if (is_reserved_windows_name(name) || has_staging_prefix(name))
        return windows_code(ERROR_INVALID_NAME);
    return 0;
}

bool is_directory(const std::string& name)
{
    DWORD attributes = GetFileAttributesA(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
