// What a name may become on disk and on the console, as the receiver
// stores it and as the sender checks it.
#pragma once

#include <string>

// Replaces, in place, every byte that could make the name a path or is not
// allowed in file names (line feed, carriage return, " * / : < > ? \ |)
// with a space. The length does not change.
void remove_illegal_chars(char* name);

// The name as it may be shown on a terminal: the bytes of control
// characters (C0 but tab, DEL, and C1 such as U+009B, CSI) and every byte
// that is not part of valid UTF-8 become \xHH, so a peer cannot send
// escape sequences to the operator. Valid UTF-8 text shows as itself.
std::string console_name(const std::string& name);

// The name that the receiver stores a sent name under: cut to the 517 bytes
// a header can carry, then cleaned with remove_illegal_chars.
std::string stored_name(const std::string& sent);

// Why name cannot be sent, or nullptr when it can: it is empty, longer than
// a header can carry, or "." or "..", which the receiver never stores.
const char* unsendable_reason(const std::string& name);

// True when name holds bytes that console_name shows as \xHH: those of
// control characters, or bytes that are not UTF-8.
bool has_control_bytes(const std::string& name);

// True when name holds a control character that console_name shows as
// \xHH, as a byte or in UTF-8 (U+009B); bytes that are not UTF-8 are not.
bool has_control_characters(const std::string& name);
