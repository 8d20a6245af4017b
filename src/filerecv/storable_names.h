// Which names the receiver's working directory can take as plain files,
// and the directory inside it where incomplete transfers are kept, which
// no received name can be.
#pragma once

#include <string>

// Where the content of incomplete transfers is kept, a directory inside
// the working directory: no transfer can name a path inside it, so what
// is kept there can neither replace a received file nor be replaced by one.
constexpr char incomplete_directory[] = ".filerecv-partial";

// Returns 0 when name can be stored as a plain file in the working
// directory, or the error code that says why not: empty, "." or "..",
// longer than the file system allows, a name the system reserves (on
// Windows: device names, a trailing dot or space, control bytes), bytes
// the system cannot spell as theirs alone (Windows: not UTF-8, and not one
// to one in the ANSI code page), an existing directory, a name that can be
// taken for a staging file's, another spelling of another file (Windows:
// an 8.3 short name), or a file the system would not let a rename replace.
int unstorable_reason(const std::string& name);

// An error code when name is another spelling of another file's name,
// which a rename under it would replace although the sender never named
// it (Windows: REPORT~1.PDF, the 8.3 short name of "Report for 2026.pdf",
// or FILERE~1, a staging file's). A name that differs from the file's own
// only in case is the same name to the system. 0 otherwise.
int alias_reason(const std::string& name);
