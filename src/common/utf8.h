// UTF-8 as names arrive in it: which bytes form valid characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length (1 to 4) of the valid UTF-8 character that text starts with,
// or 0 when it starts with a byte that is not one: a stray continuation
// byte, an overlong form, a surrogate, a value beyond U+10FFFF, or a
// sequence cut short. *code_point is set for a valid character.
std::size_t utf8_character_length(std::string_view text, std::uint32_t* code_point);

// True when every byte of text belongs to a valid UTF-8 character.
bool is_valid_utf8(std::string_view text);
