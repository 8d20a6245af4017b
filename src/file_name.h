// What a received name may become on disk and on the console.
#pragma once

#include <string>

// Replaces, in place, every byte that could make the name a path or is not
// allowed in file names (line feed, carriage return, " * / : < > ? \ |)
// with a space. The length does not change.
void remove_illegal_chars(char* name);

// The name as it may be shown on a terminal: control bytes (other than tab)
// become \xHH, so a peer cannot send escape sequences to the operator.
std::string console_name(const std::string& name);

// Returns 0 when name can be stored as a plain file in the working
// directory, or the error code that says why not: empty, "." or "..",
// longer than the file system allows, a name the platform reserves (on
// Windows: device names, a trailing dot or space, control bytes), or an
// existing directory.
int unstorable_reason(const std::string& name);
