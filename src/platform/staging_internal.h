// Inside the platform layer: the per-platform pieces that staging.cc
// builds the staging files on.
#pragma once

#include "platform/staging.h"

#include <string>

// The next staging name to try, one that no received name can take.
std::string next_staging_name();

// An exclusive create of a new file for writing; its descriptor, or -1
// with errno set.
int create_new_file(const std::string& path);

// receive_into_file as every platform can do it: one receive_some into
// buffer, then write_staged_file.
move_result receive_through_buffer(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                                   std::size_t buffer_size);
