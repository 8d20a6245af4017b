// filerecv: receives files over TCP into the working directory.
#include "listener.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Line-buffered even into a pipe or a file, so every line is there as
    // soon as it is written and none is lost when the process is stopped.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return run_listener(choose_port(argc, argv));
}
