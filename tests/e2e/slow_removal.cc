// Loaded into the receiver by a test (LD_PRELOAD): removing a staging
// file takes half a second, as on a busy or remote file system, so that a
// line that comes before the removal is seen with the file still there.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

extern "C" int unlink(const char* path)
{
    using remove = int (*)(const char*);
    remove real = reinterpret_cast<remove>(dlsym(RTLD_NEXT, "unlink"));
    const char* slash = std::strrchr(path, '/');
    const char* last = slash != nullptr ? slash + 1 : path;
    if (std::strncmp(last, ".filerecv:", 10) == 0)
        usleep(500000);
    return real != nullptr ? real(path) : -1;
}
