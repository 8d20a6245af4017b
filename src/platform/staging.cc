// The part of staging that is the same everywhere, built on the
// per-platform pieces of staging_internal.h.
#include "platform/staging_internal.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>

int create_staged_file(staged_file* file, content_path path)
{
    file->copy_only = path == content_path::portable;
    // Names left behind by a killed process of the same id are skipped.
    constexpr int attempts = 100;
    for (int i = 0; i < attempts; ++i) {
        std::string name = next_staging_name();
        int fd = create_new_file(name);
        if (fd >= 0) {
            file->fd = fd;
            file->path = std::move(name);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int write_staged_file(staged_file* file, const void* data, std::size_t len)
{
    return write_file_all(file->fd, data, len);
}

move_result receive_through_buffer(socket_handle s, staged_file* file, std::uint64_t len, char* buffer,
                                   std::size_t buffer_size)
{
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, buffer_size));
    receive_result r = receive_some(s, buffer, want);
    switch (r.status) {
    case receive_status::closed:
        return {move_status::closed, 0, 0};
    case receive_status::timed_out:
        return {move_status::timed_out, 0, 0};
    case receive_status::failed:
        return {move_status::receive_failed, 0, r.error};
    case receive_status::data:
        break;
    }
    if (int err = write_staged_file(file, buffer, r.count))
        return {move_status::write_failed, 0, err};
    return {move_status::moved, r.count, 0};
}
