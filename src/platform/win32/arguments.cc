// Windows side of the platform layer: the program's arguments, from the
// wide command line. A file of its own: CommandLineToArgvW is SHELL32's,
// which loads USER32 and GDI32, and a console program that loads those no
// longer gets the console's logoff and shutdown events. A program that
// does not call this does not link this file, and does not import SHELL32.
#include "platform/win32/internal.h"

#include <shellapi.h>

#include "platform/arguments.h"

#include <cwchar>
#include <string>
#include <vector>

std::vector<std::string> program_arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Only without memory to split the line: then the C runtime's split,
    // in the ANSI code page, is what there is.
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.push_back(to_utf8(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return arguments;
}
