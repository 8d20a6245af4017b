// filerecv: receives files over TCP into the working directory.
#include "listener.h"
#include "platform.h"

int main(int argc, char** argv)
{
    // Every line is in a pipe or a file as soon as it is written, so none
    // is lost when the process is stopped.
    set_console_buffering();
    return run_listener(choose_port(argc, argv));
}
