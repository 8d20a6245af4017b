// What the sender says about a problem: every error and warning is one
// line on standard error, apart from the progress line that it replaces.
#pragma once

#include "filesend/progress.h"

#include <string>

// Writes "filesend: WHAT: TEXT" on standard error, after the live line of
// p (if any) is removed.
void report(progress_line* p, const std::string& what, const std::string& text);
