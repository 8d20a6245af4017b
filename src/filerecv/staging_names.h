// Inside the receiver's store: the names of staging files. A staging name
// is ".filerecv", a separator and 16 hexadecimal digits from the system's
// random source, so that receivers that cannot see each other (in
// containers, on hosts sharing a file system) never pick the same one:
// ".filerecv:" where names may hold ':', which cleaning removes from every
// received name, so that no transfer can be stored under one;
// ".filerecv-" elsewhere (Windows), where received names with that prefix
// are refused instead.
#pragma once

#include <string>

// The start that every staging name has.
std::string staging_prefix();

// A new staging name. Returns an error code.
int new_staging_name(std::string* name);

// True when name is exactly of the form new_staging_name makes: the prefix
// and 16 lower-case hexadecimal digits. Only such files are ever taken for
// a staging file; a user's ".filerecv:notes.txt" is not one.
bool is_staging_name(const std::string& name);

// True when name has the staging prefix in any case, where received names
// must be kept from it (names cannot hold ':'); false elsewhere.
bool looks_like_staging_name(const std::string& name);
