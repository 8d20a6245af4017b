// What the receiver says at start about the directory it serves: the
// staging files of receivers that are gone, removed, and the incomplete
// data that is kept.
#pragma once

#include <cstdint>
#include <string>

// Removes the leftover staging files, with a line for each, then tells on
// standard error how much incomplete data .filerecv-partial holds, when
// it holds any.
void report_directory_at_start();

// A size as people read it: "1 byte", "512 bytes", "2.1 GiB" (one
// decimal, in units of 1024).
std::string size_text(std::uint64_t bytes);
