// Loaded into the receiver by a test (LD_PRELOAD): every flush of a file
// takes five seconds, as on a disk that has stalled, so that a test can
// stop the receiver while a worker is inside its final flush. Both calls,
// since a receiver built without fdatasync flushes with fsync.
#include <dlfcn.h>
#include <unistd.h>

namespace {

using flush = int (*)(int);

int flush_slowly(const char* name, int fd)
{
    flush real = reinterpret_cast<flush>(dlsym(RTLD_NEXT, name));
    sleep(5);
    return real != nullptr ? real(fd) : 0;
}

}  // namespace

extern "C" int fdatasync(int fd) { return flush_slowly("fdatasync", fd); }

extern "C" int fsync(int fd) { return flush_slowly("fsync", fd); }
