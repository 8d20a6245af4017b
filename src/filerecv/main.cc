// filerecv: receives files over TCP into the working directory.
#include "filerecv/listener.h"

int main(int argc, char** argv) { return run_filerecv(argc, argv, receiver_settings{}); }
