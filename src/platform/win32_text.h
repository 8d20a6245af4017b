// Inside the Windows side of the platform layer: the programs' bytes and
// Windows' UTF-16, for names, paths, arguments and console text.
#pragma once

#include "platform/win32_codes.h"

#include <cstddef>
#include <string>

// Bytes as the wide functions take them. Bytes that are valid UTF-8 are
// read as UTF-8, which is how names travel between the programs; any
// others in the ANSI code page, as the ...A functions would read them, so
// that such a name is stored as it was before names were UTF-8.
std::wstring to_wide(const std::string& bytes);

// UTF-16 from the system (the command line, a name) as UTF-8. A lone
// surrogate, which no UTF-8 can hold, becomes U+FFFD.
std::string to_utf8(const wchar_t* text, std::size_t size);
