// POSIX side of the platform layer: close-on-exec and non-blocking
// descriptors.
#include "platform/posix/internal.h"

#include "platform/features.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int set_close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1)
        return errno;
    return 0;
}

int set_non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return errno;
    return 0;
}

int open_pipe(int (&fds)[2])
{
#if FILERECV_HAVE_PIPE2
    return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#else
    if (pipe(fds) != 0)
        return errno;
    int err = set_close_on_exec(fds[0]);
    if (err == 0)
        err = set_close_on_exec(fds[1]);
    if (err != 0) {
        close(fds[0]);
        close(fds[1]);
    }
    return err;
#endif
}
