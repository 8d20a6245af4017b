// The terminal that the sender draws its progress line on.
#pragma once

bool is_terminal(int file);

// The width of the terminal that file is, in columns, as it is at this
// moment (it changes when the window is resized); 0 when it cannot be told.
unsigned terminal_columns(int file);
