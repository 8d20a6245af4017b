// The sender as a whole: its command line, then each FILE on a connection
// of its own.
#pragma once

#include "filesend/settings.h"

// Runs the program with these arguments; returns its exit status: 0 when
// every file was sent, 1 when any failed, 2 for a usage error.
int run_filesend(int argc, char** argv, const sender_settings& settings);
