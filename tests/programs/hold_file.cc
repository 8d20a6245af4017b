// A Windows program of the Wine tests: holds a file open, as an editor, a
// viewer or a backup agent would, until its standard input ends.
//
//   hold_file NAME SHARE
//
// SHARE is what it lets other openers do meanwhile: "none", or any of
// "read", "write" and "delete" joined by commas. Once the file is open it
// writes "held" and a line feed on standard output; it exits 0 when its
// standard input ends, 1 when the file cannot be opened, 2 on bad usage.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool parse_share(const std::string& text, DWORD* share)
{
    *share = 0;
    if (text == "none")
        return true;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(',', at);
        const std::string word =
            text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (word == "read")
            *share |= FILE_SHARE_READ;
        else if (word == "write")
            *share |= FILE_SHARE_WRITE;
        else if (word == "delete")
            *share |= FILE_SHARE_DELETE;
        else
            return false;
        if (end == std::string::npos)
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    DWORD share = 0;
    if (argc != 3 || !parse_share(argv[2], &share)) {
        std::fprintf(stderr, "usage: hold_file NAME none|read,write,delete\n");
        return 2;
    }
    HANDLE h = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: cannot open %s: error %lu\n", argv[1],
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[256];
    DWORD got = 0;
    while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    CloseHandle(h);
    return 0;
}
