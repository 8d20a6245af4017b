// Windows side of the platform layer: no socket-to-file move inside the
// system; the caller copies through a buffer of its own.
#include "platform/kernel_copy.h"

kernel_copy* open_kernel_copy() { return nullptr; }

void close_kernel_copy(kernel_copy*) {}

move_result receive_into_file(socket_handle, int, kernel_copy*, std::uint64_t)
{
    return {move_status::refused, 0, 0};
}
