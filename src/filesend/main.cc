// filesend: sends files to a filerecv receiver, one connection a file.
#include "filesend/filesend.h"

int main(int argc, char** argv) { return run_filesend(argc, argv, sender_settings{}); }
