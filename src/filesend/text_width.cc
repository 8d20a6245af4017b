#include "filesend/text_width.h"

#include "common/utf8.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

struct code_point_range {
    std::uint32_t first, last;
};

#include "filesend/wide_code_points.inc"

constexpr const char* shortening = "...";
constexpr std::size_t shortening_width = 3;

struct glyph {
    std::size_t bytes;
    std::size_t columns;
};

// The character that starts at text[at]: a character of UTF-8, or one
// byte that is not part of one.
glyph glyph_at(const std::string& text, std::size_t at)
{
    std::uint32_t c = 0;
    std::size_t len = utf8_character_length(std::string_view(text).substr(at), &c);
    if (len == 0)
        return {1, 1};
    return {len, code_point_width(c)};
}

// The longest end of text that takes at most columns.
std::string tail_within(const std::string& text, std::size_t columns)
{
    std::vector<glyph> glyphs;
    for (std::size_t at = 0; at < text.size(); at += glyphs.back().bytes)
        glyphs.push_back(glyph_at(text, at));
    std::size_t from = text.size(), used = 0;
    for (auto g = glyphs.rbegin(); g != glyphs.rend() && used + g->columns <= columns; ++g) {
        used += g->columns;
        from -= g->bytes;
    }
    return text.substr(from);
}

}  // namespace

const char* width_table_version() { return wide_table_unicode_version; }

std::size_t code_point_width(std::uint32_t c)
{
    auto after =
        std::upper_bound(std::begin(wide_code_points), std::end(wide_code_points), c,
                         [](std::uint32_t v, const code_point_range& r) { return v < r.first; });
    return after != std::begin(wide_code_points) && c <= std::prev(after)->last ? 2 : 1;
}

std::size_t display_width(const std::string& text)
{
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        glyph g = glyph_at(text, at);
        columns += g.columns;
        at += g.bytes;
    }
    return columns;
}

std::string head_within(const std::string& text, std::size_t columns)
{
    std::size_t at = 0, used = 0;
    while (at < text.size()) {
        glyph g = glyph_at(text, at);
        if (used + g.columns > columns)
            break;
        used += g.columns;
        at += g.bytes;
    }
    return text.substr(0, at);
}

std::string shorten_middle(const std::string& text, std::size_t columns)
{
    if (display_width(text) <= columns)
        return text;
    if (columns <= shortening_width)
        return std::string(columns, '.');
    std::size_t keep = columns - shortening_width;
    // One more column at the start than at the end, where it is even.
    return head_within(text, keep - keep / 2) + shortening + tail_within(text, keep / 2);
}
