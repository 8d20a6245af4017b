// Inside the platform layer: what each system's resolve.cc gives the
// lookup that resolve.cc writes once for every system.
#pragma once

// The lookup error code for a host that has no IPv4 address.
int host_not_found_error();
