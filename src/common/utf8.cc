#include "common/utf8.h"

std::size_t utf8_character_length(std::string_view text, std::uint32_t* code_point)
{
    if (text.empty())
        return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    std::size_t length;
    std::uint32_t value;
    std::uint32_t smallest;  // below it, the form is overlong
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;  // a continuation byte, C0, C1 or F5 and above: never a lead
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (c & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code_point = value;
    return length;
}

bool is_valid_utf8(std::string_view text)
{
    std::uint32_t ignored;
    while (!text.empty()) {
        std::size_t n = utf8_character_length(text, &ignored);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}
