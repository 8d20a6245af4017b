// Names on Windows: those it does not store as ordinary files, and where
// the name in a path begins. The rules are plain text handling, built on
// every platform so that their tests run everywhere; only the Windows side
// of the platform layer applies them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True for the device names CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9
// and LPT0-LPT9 (also COM and LPT with a superscript 1, 2 or 3), in any
// case, alone or followed by spaces or by any extension; for a name that
// ends in a dot or a space, which Windows would drop; and for a name that
// holds a control byte (0x01-0x1F), which no Windows file name may.
bool is_reserved_windows_name(const std::string& name);

// Where the last component of a Windows path starts: after its last '/'
// or '\\', or after a drive ("C:name"); 0 when there is neither.
std::size_t windows_last_component_start(std::string_view path);
