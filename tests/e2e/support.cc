#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

std::string command_path(const std::string& name)
{
    std::string path = from_environment("PATH", "/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        fs::path candidate = fs::path(path.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return "";
}

std::string from_environment(const char* variable, const std::string& fallback)
{
    const char* named = std::getenv(variable);
    return named != nullptr && *named != '\0' ? named : fallback;
}

std::string asan_options_with(const std::string& more)
{
    std::string own = from_environment("ASAN_OPTIONS", "");
    return "ASAN_OPTIONS=" + own + (own.empty() ? "" : ":") + more;
}

std::string console_text(std::string text, bool from_windows)
{
    if (!from_windows)
        return text;
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lf += text[i];
    }
    return lf;
}

bool generic_posix_programs()
{
    return from_environment("FILERECV_TEST_GENERIC_POSIX",
                            FILERECV_GENERIC_POSIX_BUILD ? "1" : "0") == "1";
}

namespace {

// The program headers of the 64-bit ELF executable at path; none for any
// other file.
std::vector<Elf64_Phdr> program_headers(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        in.seekg(
            static_cast<std::streamoff>(header.e_phoff + std::uint64_t{i} * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&headers[i]), sizeof headers[i]))
            return {};
    }
    return headers;
}

}  // namespace

bool is_static_program(const std::string& path)
{
    // A dynamic executable names its loader in a PT_INTERP program header.
    std::vector<Elf64_Phdr> headers = program_headers(path);
    return !headers.empty() &&
           std::none_of(headers.begin(), headers.end(),
                        [](const Elf64_Phdr& h) { return h.p_type == PT_INTERP; });
}

bool musl_programs() { return from_environment("FILERECV_TEST_C_LIBRARY", "") == "musl"; }

std::string reason_text(int code)
{
    if (!musl_programs())
        return std::strerror(code);
    // musl's texts (src/errno/__strerror.h) of the codes the tests meet.
    struct {
        int code;
        const char* text;
    } musl[] = {
        {EACCES, "Permission denied"},
        {EADDRINUSE, "Address in use"},
        {EAGAIN, "Resource temporarily unavailable"},
        {EFBIG, "File too large"},
        {EINVAL, "Invalid argument"},
        {EIO, "I/O error"},
        {EISDIR, "Is a directory"},
        {EMFILE, "No file descriptors available"},
        {ENAMETOOLONG, "Filename too long"},
        {ENOENT, "No such file or directory"},
        {ENOLCK, "No locks available"},
        {ENOSPC, "No space left on device"},
        {ENOTDIR, "Not a directory"},
        {EROFS, "Read-only file system"},
        {ETIMEDOUT, "Operation timed out"},
    };
    for (const auto& m : musl) {
        if (m.code == code)
            return m.text;
    }
    ADD_FAILURE() << "no musl text here for error " << code << " (" << std::strerror(code) << ")";
    return std::strerror(code);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

fs::path work_directory(const std::string& what)
{
    fs::path dir =
        fs::temp_directory_path() / ("filesend-" + what + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::uint16_t free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot find a free port: " << std::strerror(errno);
        if (s >= 0)
            ::close(s);
        return 0;
    }
    ::close(s);
    return ntohs(addr.sin_port);
}

reserved_port::~reserved_port()
{
    if (fd >= 0)
        ::close(fd);
}

void reserve_free_port(reserved_port* r)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot reserve a free port: " << std::strerror(errno);
        if (s >= 0)
            ::close(s);
        return;
    }
    r->fd = s;
    r->port = ntohs(addr.sin_port);
}

bool port_is_listening(std::uint16_t port, pid_t in_namespace_of)
{
    std::ifstream tcp(in_namespace_of > 0 ? "/proc/" + std::to_string(in_namespace_of) + "/net/tcp"
                                          : "/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // column titles
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.find(':');
        if (colon != std::string::npos && state == "0A" &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

std::size_t virtual_size(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key && key != "VmSize:")
        status.ignore(4096, '\n');
    status >> kib;
    return kib * 1024;
}

std::size_t thread_stack_size(const std::string& program)
{
    if (musl_programs()) {
        std::size_t stack = 128 * 1024;
        for (const Elf64_Phdr& h : program_headers(program)) {
            if (h.p_type == PT_GNU_STACK)
                stack = std::clamp<std::size_t>(h.p_memsz, stack, 8 << 20);
        }
        return stack + 8 * 1024;
    }
    rlimit rl{};
    getrlimit(RLIMIT_STACK, &rl);
    return rl.rlim_cur == RLIM_INFINITY ? 0 : rl.rlim_cur;
}

bool limit_address_space(pid_t pid, std::size_t bytes)
{
    rlimit rl{};
    if (prlimit(pid, RLIMIT_AS, nullptr, &rl) != 0)
        return false;
    rl.rlim_cur = bytes == 0 ? rl.rlim_max : bytes;
    return prlimit(pid, RLIMIT_AS, &rl, nullptr) == 0;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

machine_lock::machine_lock(const std::string& name, std::chrono::milliseconds limit)
{
    fd = open(("/tmp/filerecv-test-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open the lock " << name << ": " << std::strerror(errno);
        return;
    }
    held = wait_until([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, limit);
}

machine_lock::~machine_lock()
{
    if (fd >= 0)
        ::close(fd);  // releases the lock
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

held_file::held_file(const fs::path& path)
{
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0) << path << ": " << std::strerror(errno);
}

held_file::~held_file()
{
    if (fd >= 0)
        close(fd);
}

std::optional<open_file> held_open_file(pid_t pid, const fs::path& dir, const std::string& content)
{
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code gone;
    for (const auto& fd : fs::directory_iterator(fds, gone)) {
        struct stat st;
        if (stat(fd.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uintmax_t>(st.st_size) != content.size() ||
            read_file(fd.path()) != content)
            continue;
        open_file found{st.st_dev, st.st_ino, ""};
        for (const auto& entry : fs::directory_iterator(dir, gone)) {
            struct stat named;
            if (lstat(entry.path().c_str(), &named) == 0 && named.st_dev == st.st_dev &&
                named.st_ino == st.st_ino)
                found.name = entry.path().filename().string();
        }
        return found;
    }
    return std::nullopt;
}

bool still_named(const fs::path& dir, const open_file& file)
{
    struct stat st;
    return !file.name.empty() && lstat((dir / file.name).c_str(), &st) == 0 &&
           st.st_dev == file.device && st.st_ino == file.inode;
}

temporary_directory::temporary_directory()
{
    char pattern[] = "/tmp/filerecv-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    else
        path = pattern;
}

temporary_directory::~temporary_directory()
{
    std::error_code ignored;
    if (!path.empty())
        fs::remove_all(path, ignored);
}

std::vector<std::string> staging_files(const fs::path& dir)
{
    std::vector<std::string> found;
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator(dir, gone)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(".filerecv", 0) == 0 && name != ".filerecv-partial")
            found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string pattern_bytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return s;
}

