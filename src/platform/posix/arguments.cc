// POSIX side of the platform layer: the program's arguments, as they are.
#include "platform/arguments.h"

#include <string>
#include <vector>

std::vector<std::string> program_arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}
