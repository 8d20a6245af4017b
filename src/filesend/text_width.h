// The columns that text takes on a terminal, and text cut to fit them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Unicode version of the table of wide code points
// (src/filesend/wide_code_points.inc, made by tools/make_width_table.py).
const char* width_table_version();

// 2 for a code point that terminals show two columns wide (East Asian
// wide and full-width characters, emoji shown as emoji), else 1.
std::size_t code_point_width(std::uint32_t c);

// The columns text takes: a character of UTF-8 takes its code point's
// width, and a byte that is not part of one a column of its own.
// Combining marks and joiners count a column each: a line counted
// wider than it shows only leaves columns unused.
std::size_t display_width(const std::string& text);

// The longest start of text that takes at most columns, in whole
// characters.
std::string head_within(const std::string& text, std::size_t columns);

// text in at most columns, shortened in the middle with "..." when it is
// wider: "a-long-na...me.txt".
std::string shorten_middle(const std::string& text, std::size_t columns);
