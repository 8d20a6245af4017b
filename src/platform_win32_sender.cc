// Windows side of the platform layer: what the sender needs. Content goes
// by a plain read and send.
#include "platform_win32_codes.h"

#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

// Windows has no SIGPIPE: a send on a closed connection fails by itself.
void ignore_broken_pipe() {}

int resolve_ipv4(const std::string& host, std::uint16_t port, std::vector<ipv4_endpoint>* found)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the receiver listens on IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // The EAI_ codes are Windows Sockets codes here.
    int err = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (err != 0)
        return err;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        found->push_back({ntohl(in->sin_addr.s_addr), port});
    }
    freeaddrinfo(list);
    return found->empty() ? WSAHOST_NOT_FOUND : 0;
}

std::string lookup_error_text(int code) { return error_text(windows_code(static_cast<DWORD>(code))); }

namespace {

// Waits at most timeout_ms until s can be written to (or, for a connect,
// has failed), or can be read from. Returns 1 when it can, 0 when the wait
// ran out, or -1 with the error in *error.
int wait_for(socket_handle s, bool write, int timeout_ms, int* error)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);  // where a non-blocking connect reports its failure
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) {
        *error = last_socket_error();
        return -1;
    }
    return n > 0 ? 1 : 0;
}

}  // namespace

socket_handle connect_ipv4(const ipv4_endpoint& to, int timeout_ms, int* error)
{
    // Non-blocking from the start: connect is bounded by timeout_ms, and
    // every later send returns at once, so the caller can show progress
    // and notice a receiver that stopped taking data.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *error = last_socket_error();
        return invalid_socket;
    }
    u_long on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to.address);
    addr.sin_port = htons(to.port);
    int err = 0;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        err = last_socket_error();
    } else if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = WSAGetLastError() == WSAEWOULDBLOCK ? 0 : last_socket_error();
        int waited = err == 0 ? wait_for(s, true, timeout_ms, &err) : -1;
        if (waited == 0) {
            err = windows_code(WSAETIMEDOUT);
        } else if (waited > 0) {
            int so_error = 0;
            int len = sizeof so_error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
                err = last_socket_error();
            else if (so_error != 0)
                err = windows_code(static_cast<DWORD>(so_error));
        }
    }
    if (err != 0) {
        closesocket(s);
        *error = err;
        return invalid_socket;
    }
    return s;
}

namespace {

send_result wait_writable(socket_handle s, int timeout_ms)
{
    int err = 0;
    int waited = wait_for(s, true, timeout_ms, &err);
    if (waited < 0)
        return {send_status::failed, 0, err};
    return {waited == 0 ? send_status::timed_out : send_status::sent, 0, 0};
}

send_result sent_or_failed(int n)
{
    if (n != SOCKET_ERROR)
        return {send_status::sent, static_cast<std::size_t>(n), 0};
    if (WSAGetLastError() == WSAEWOULDBLOCK)
        return {send_status::timed_out, 0, 0};
    return {send_status::failed, 0, last_socket_error()};
}

int clamp_to_int(std::size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

}  // namespace

send_result send_some(socket_handle s, const void* data, std::size_t len, int timeout_ms)
{
    send_result waited = wait_writable(s, timeout_ms);
    if (waited.status != send_status::sent)
        return waited;
    return sent_or_failed(send(s, static_cast<const char*>(data), clamp_to_int(len), 0));
}

send_result send_file_some(socket_handle s, int file, std::uint64_t offset, std::size_t len, int timeout_ms)
{
    send_result waited = wait_writable(s, timeout_ms);
    if (waited.status != send_status::sent)
        return waited;
    // What the socket does not take is read again from offset next time.
    char buf[65536];
    if (_lseeki64(file, static_cast<__int64>(offset), SEEK_SET) < 0)
        return {send_status::failed, 0, errno};
    int got = _read(file, buf, len < sizeof buf ? static_cast<unsigned>(len) : sizeof buf);
    if (got < 0)
        return {send_status::failed, 0, errno};
    if (got == 0)
        return {send_status::file_ended, 0, 0};
    return sent_or_failed(send(s, buf, got, 0));
}

int unacknowledged_bytes(socket_handle, std::uint64_t*) { return windows_code(WSAEOPNOTSUPP); }

bool is_connection_reset(int code)
{
    return code == windows_code(WSAECONNRESET) || code == windows_code(WSAECONNABORTED) ||
           code == windows_code(WSAESHUTDOWN);
}

int shut_down_sending(socket_handle s) { return shutdown(s, SD_SEND) == 0 ? 0 : last_socket_error(); }

int wait_readable(socket_handle s, int timeout_ms, bool* ready)
{
    int err = 0;
    int waited = wait_for(s, false, timeout_ms, &err);
    if (waited < 0)
        return err;
    *ready = waited > 0;
    return 0;
}

int open_for_reading(const std::string& path, int* file)
{
    // The C runtime cannot open a directory at all; say what it is.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        return errno;
    *file = fd;
    return 0;
}

int describe_file(int file, file_facts* facts)
{
    // Standard input starts in text mode, which would turn CR LF into LF
    // and end at a Ctrl-Z: every file is read as bytes.
    if (_setmode(file, _O_BINARY) == -1)
        return errno;
    struct _stati64 st;
    if (_fstati64(file, &st) != 0)
        return errno;
    facts->regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    facts->directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    facts->size = facts->regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    __int64 at = facts->regular ? _telli64(file) : 0;
    facts->position = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    return 0;
}

void close_file(int file) { _close(file); }

int create_spool_file(int* file)
{
    char dir[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0)
        return windows_code(GetLastError());
    if (n >= sizeof dir)
        return ENAMETOOLONG;
    static std::atomic<unsigned long> counter{0};
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        char path[MAX_PATH + 64];
        std::snprintf(path, sizeof path, "%sfilesend-%lu-%lu.tmp", dir, static_cast<unsigned long>(GetCurrentProcessId()),
                      counter.fetch_add(1));
        // Deleted by the system when it is closed, however the process ends.
        int fd = _open(path, _O_RDWR | _O_BINARY | _O_CREAT | _O_EXCL | _O_TEMPORARY | _O_SHORT_LIVED | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            *file = fd;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int read_file_some(int file, void* buf, std::size_t len, std::size_t* got)
{
    int n = _read(file, buf, len > INT_MAX ? INT_MAX : static_cast<unsigned>(len));
    if (n < 0)
        return errno;
    *got = static_cast<std::size_t>(n);
    return 0;
}

int write_file_all(int file, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        int n = _write(file, p, len > INT_MAX ? INT_MAX : static_cast<unsigned>(len));
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOSPC;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool is_terminal(int file) { return _isatty(file) != 0; }
