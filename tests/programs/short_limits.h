// The limits of the programs that the end-to-end tests start, short
// enough that a test of a time limit takes seconds: the receiver gives a
// peer 2 s for the header and lets content pause 3 s; the sender waits 2 s
// for a connection and gives up after 2 s without progress.
#pragma once

#include "common/settings.h"

constexpr receiver_settings short_limits_receiver{2000, 3000, content_path::fastest};
constexpr receiver_settings short_limits_portable_receiver{2000, 3000, content_path::portable};
constexpr sender_settings short_limits_sender{2000, 2000};
