// The program's arguments.
#pragma once

#include <string>
#include <vector>

// The program's arguments, its name first, as UTF-8 where the system has
// them so: argv as it is on POSIX; on Windows the wide command line,
// converted, since argv there holds them in the ANSI code page, which
// cannot spell every name.
std::vector<std::string> program_arguments(int argc, char** argv);
