// Feeds arbitrary bytes to receive_file as the whole stream of one
// connection, over a socket pair, in a fresh directory per input, and
// checks what the worker left behind against what the bytes announce:
//
//  - nothing is created outside that directory, and no staging file stays;
//  - a refused header stores nothing and prints nothing on standard output;
//  - a complete transfer stores exactly one file, of the announced size,
//    under the cleaned name (which holds none of the eleven cleaned bytes),
//    and only then prints the received line;
//  - an incomplete one keeps what came as NAME in the directory for
//    incomplete data, and never prints the received line;
//  - the connection and every descriptor the worker opened are closed.
//
// Crashes, leaks and undefined behaviour are found by the sanitizers.
#include "common/file_name.h"
#include "common/transfer_format.h"
#include "filerecv/receive_file.h"
#include "filerecv/storable_names.h"
#include "filerecv/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char cleaned_bytes[] = "\n\r\"*/:<>?\\|";

std::string root;         // per process; holds stdout and outer/
std::string outer;        // root/outer: holds only the run directory
std::string run_dir;      // root/outer/run: the worker's working directory
int report_fd = -1;       // the real standard error, kept from start-up
int stdout_fd = -1;       // root/stdout, where the worker's lines go

// Short limits, so that a stalled input cannot hold a run; a program whose
// name ends in "_portable" takes the portable content path.
receiver_settings settings{2000, 3000, content_path::fastest};

[[noreturn]] void broken(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    dprintf(report_fd, "receive_file_fuzzer: invariant broken: %s\n", text);
    std::abort();
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        broken("opendir %s: %s", dir.c_str(), std::strerror(errno));
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    return names;
}

int open_descriptors() { return static_cast<int>(entries("/proc/self/fd").size()); }

std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return s;
        s.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

void remove_tree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const auto& n : entries(path))
            remove_tree(path + "/" + n);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void remove_root() { remove_tree(root); }

// What the bytes announce, worked out here without the receiver's code.
struct expectation {
    bool header_ok = false;
    std::string name;  // cut at its first NUL or after 517 bytes, cleaned
    std::uint64_t file_size = 0;
    std::uint64_t available = 0;  // content bytes in the input
};

expectation expect(const std::uint8_t* data, std::size_t size)
{
    expectation e;
    if (size < header_size || (data[0] | data[1] << 8) != header_magic)
        return e;
    e.header_ok = true;
    for (std::size_t i = file_name_offset; i < file_name_offset + longest_sent_name && data[i] != 0;
         ++i) {
        char c = static_cast<char>(data[i]);
        e.name += std::strchr(cleaned_bytes, c) != nullptr ? ' ' : c;
    }
    for (std::size_t i = 0; i < 8; ++i)
        e.file_size |= std::uint64_t{data[file_size_offset + i]} << (8 * i);
    e.available = size - header_size;
    return e;
}

bool storable(const std::string& name, std::size_t longest)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= longest;
}

std::uint64_t size_of(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        broken("lstat %s: %s", path.c_str(), std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        broken("%s is not a regular file", path.c_str());
    return static_cast<std::uint64_t>(st.st_size);
}

void check(const expectation& e, const std::string& out, std::size_t longest)
{
    if (entries(root).size() != 2 || entries(outer) != std::vector<std::string>{"run"})
        broken("something was created outside the working directory");
    std::vector<std::string> stored = entries(run_dir);
    for (const auto& n : stored) {
        if (n.rfind(".filerecv:", 0) == 0)
            broken("staging file %s left behind", n.c_str());
        if (n.find_first_of(std::string(cleaned_bytes)) != std::string::npos)
            broken("stored name holds a cleaned byte");
    }

    if (!e.header_ok) {
        if (!stored.empty() || !out.empty())
            broken("a refused header stored or printed something: %s", out.c_str());
        return;
    }
    const std::string shown = console_name(e.name);
    std::string lines =
        "Receiving ... " + shown + " ... " + std::to_string(e.file_size) + " bytes.\n";
    if (!storable(e.name, longest)) {
        if (!stored.empty() || out != lines)
            broken("an unstorable name stored or printed something: %s", out.c_str());
        return;
    }
    if (e.available >= e.file_size) {
        lines += "File ... " + shown + " ... received.\n";
        if (stored != std::vector<std::string>{e.name})
            broken("complete transfer: %zu entries, not just the name", stored.size());
        if (size_of(run_dir + "/" + e.name) != e.file_size)
            broken("complete transfer stored with the wrong size");
    } else {
        const std::string kept = std::string(run_dir) + "/" + incomplete_directory;
        if (stored != std::vector<std::string>{incomplete_directory} ||
            entries(kept) != std::vector<std::string>{e.name})
            broken("incomplete transfer: %zu entries, not just NAME in %s", stored.size(),
                   incomplete_directory);
        if (size_of(kept + "/" + e.name) != e.available)
            broken("incomplete data does not hold what arrived");
    }
    if (out != lines)
        broken("standard output was \"%s\", expected \"%s\"", out.c_str(), lines.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    std::string program = *argc > 0 ? (*argv)[0] : "";
    const std::string portable_suffix = "_portable";
    if (program.size() >= portable_suffix.size() &&
        program.compare(program.size() - portable_suffix.size(), portable_suffix.size(),
                        portable_suffix) == 0)
        settings.path = content_path::portable;
    report_fd = dup(2);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/filerecv-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    root = pattern;
    outer = root + "/outer";
    run_dir = outer + "/run";
    std::atexit(remove_root);
    std::string out = root + "/stdout";
    stdout_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (stdout_fd < 0 || mkdir(outer.c_str(), 0700) != 0 || dup2(stdout_fd, 1) < 0) {
        std::perror("fuzzer set-up");
        std::exit(1);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (mkdir(run_dir.c_str(), 0700) != 0 || chdir(run_dir.c_str()) != 0)
        broken("fresh directory %s: %s", run_dir.c_str(), std::strerror(errno));
    const std::size_t longest = static_cast<std::size_t>(pathconf(".", _PC_NAME_MAX));
    if (ftruncate(stdout_fd, 0) != 0)
        broken("ftruncate: %s", std::strerror(errno));
    const int descriptors = open_descriptors();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        broken("socketpair: %s", std::strerror(errno));
    // The sender writes everything and half-closes; it stops early when the
    // worker has closed its end.
    std::thread sender([&] {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = send(pair[1], data + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        shutdown(pair[1], SHUT_WR);
    });
    receive_file(pair[0], settings);
    sender.join();
    close(pair[1]);
    std::fflush(stdout);

    if (open_descriptors() != descriptors)
        broken("the worker left a descriptor open");
    check(expect(data, size), read_all(stdout_fd), longest);

    if (chdir(root.c_str()) != 0)
        broken("chdir: %s", std::strerror(errno));
    remove_tree(run_dir);
    return 0;
}
