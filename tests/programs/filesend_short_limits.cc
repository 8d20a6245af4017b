// The sender with the tests' short idle limit.
#include "filesend/filesend.h"
#include "short_limits.h"

int main(int argc, char** argv) { return run_filesend(argc, argv, short_limits_sender); }
