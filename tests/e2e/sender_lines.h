// Patterns of the lines that filesend writes, for the sender's end-to-end
// tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// text, as a regular expression that matches it alone.
std::string literal(const std::string& text);

// The summary of a file sent whole, whatever the time, the rate and the
// time it waited or stalled: one line, or two when it did both.
std::string summary_pattern(const std::string& name, const std::string& size);

// The seconds that a summary says the file waited for the receiver, or
// stalled ("waiting", "stalled"); 0 when it says nothing of it.
double summary_seconds(const std::string& summary, const std::string& what);

// The tally line after several files.
std::string tally_pattern(std::size_t files, std::size_t stored, const std::string& bytes);

// Whether text holds a whole line that matches pattern.
bool has_line(const std::string& text, const std::string& pattern);

// The lines drawn on the live line of err: each is redrawn in place,
// after a carriage return.
std::vector<std::string> drawn_lines(const std::string& err);
