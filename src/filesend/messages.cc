#include "filesend/messages.h"

#include "platform/console.h"
#include "platform/process.h"

#include <cstdio>

void report(progress_line* p, const std::string& what, const std::string& text)
{
    if (p != nullptr)
        clear_progress(p);
    print_console(stderr, "filesend: %s: %s\n", what.c_str(), text.c_str());
}
