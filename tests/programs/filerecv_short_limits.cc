// The receiver with the tests' short time limits.
#include "filerecv/listener.h"
#include "short_limits.h"

int main(int argc, char** argv) { return run_filerecv(argc, argv, short_limits_receiver); }
