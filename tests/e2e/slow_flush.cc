// Loaded into the receiver by a test (LD_PRELOAD): every flush of a file
// takes five seconds, as on a disk that has stalled, so that a test can
// stop the receiver while a worker is inside its final flush.
#include <dlfcn.h>
#include <unistd.h>

extern "C" int fdatasync(int fd)
{
    using flush = int (*)(int);
    static flush real = reinterpret_cast<flush>(dlsym(RTLD_NEXT, "fdatasync"));
    sleep(5);
    return real != nullptr ? real(fd) : 0;
}
