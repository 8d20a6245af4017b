// The listener: port choice, the listening socket and the accept loop.
#pragma once

#include "filerecv/settings.h"

#include <cstdint>

// Reads a port the way atoi reads a number (leading white space, a sign,
// digits up to the first other character; none give 0), saturated at the
// 32-bit range and cut to its low 16 bits.
std::uint16_t parse_port(const char* text);

// The port named by the first argument, or the default without one.
std::uint16_t choose_port(int argc, char** argv);

// True when text is a plain decimal number from 1 to 65535, leading
// zeros allowed ("8080", "08080"): an argument that reads as it is
// written.
bool is_plain_port(const char* text);

// Removes the leftovers and tells what is kept, listens on port, says how
// unplain_argument (when not nullptr: the port argument, where it is not
// plain) was read, prints the start line with the port bound, and serves
// connections, one new connection a second, each on a worker thread of
// its own that runs with settings, until a stop is asked for. Returns the
// exit status: 1 when the port cannot be listened on, 0 after the orderly
// stop, with *still_running set when workers did not end in time.
int run_listener(std::uint16_t port, const char* unplain_argument,
                 const receiver_settings& settings, bool* still_running);

// The whole program: -h, --help or --version answered; else its console
// set up, the port chosen from the command line, then run_listener.
int run_filerecv(int argc, char** argv, const receiver_settings& settings);
