// What the files of files.h do the same on every system, over each
// system's files.cc.
#include "platform/files.h"

#include <cerrno>
#include <cstddef>

int write_file_all(int file, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        std::size_t wrote = 0;
        if (int err = write_file_some(file, p, len, &wrote))
            return err;
        if (wrote == 0)
            return ENOSPC;
        p += wrote;
        len -= wrote;
    }
    return 0;
}
