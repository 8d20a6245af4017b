// The names that Windows does not store as ordinary files. The rule is
// plain text handling, built on every platform so that its tests run
// everywhere; only the Windows side of the platform layer applies it.
#pragma once

#include <string>

// True for the device names CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9
// and LPT0-LPT9 (also COM and LPT with a superscript 1, 2 or 3), in any
// case, alone or followed by spaces or by any extension; for a name that
// ends in a dot or a space, which Windows would drop; and for a name that
// holds a control byte (0x01-0x1F), which no Windows file name may.
bool is_reserved_windows_name(const std::string& name);
