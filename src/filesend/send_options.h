// The sender's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct send_options {
    std::string host;
    std::uint16_t port = 0;             // set from -p, HOST:PORT or the default
    std::optional<std::string> name;    // -n
    bool quiet = false;                 // -q
    bool help = false;                  // -h, --help
    bool version = false;               // --version
    std::vector<std::string> files;
};

extern const char* const send_usage;  // the synopsis line
extern const char* const send_help;   // what --help prints after it

// Reads the arguments after the program name. Returns false with *error set
// on a usage error. Options may come before, between or after the operands,
// until "--".
bool parse_send_options(const std::vector<std::string>& args, send_options* options,
                        std::string* error);

// A port as a user writes it: decimal, 1 to 65535.
std::optional<std::uint16_t> parse_send_port(const std::string& text);
