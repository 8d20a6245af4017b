// Loaded into the receiver by a test (LD_PRELOAD): every file lock fails
// with ENOLCK, as on a file system without locks (an NFS mount without
// its lock service), and every other fcntl goes through.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using fcntl_call = int (*)(int, int, ...);

bool is_lock(int cmd)
{
    return cmd == F_SETLK || cmd == F_SETLKW
#ifdef F_OFD_SETLK
           || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW
#endif
        ;
}

int forward(const char* name, int fd, int cmd, void* arg)
{
    if (is_lock(cmd)) {
        errno = ENOLCK;
        return -1;
    }
    auto real = reinterpret_cast<fcntl_call>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, cmd, arg);
}

}  // namespace

// Every fcntl argument is an int or a pointer, each passed in a register
// of the same size.
extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return forward("fcntl64", fd, cmd, arg);
}
