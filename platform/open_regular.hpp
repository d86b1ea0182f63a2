// Opening a file that a named pipe or a device could stand in place of,
// shared by the POSIX services of both programs.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens `path` for reading without waiting: O_NONBLOCK, so that a named
// pipe in the file's place (no writer) does not hang the caller; only a
// regular file is kept, checked on the open descriptor (`st`), and read
// blocking again. -1 with errno set, EINVAL for a file that is not regular
// (`st` then telling what it is).
inline int open_regular(const char* path, struct stat* st)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    int err = 0;
    if (::fstat(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode))
        err = EINVAL;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        err = errno;
    if (err == 0)
        return fd;
    ::close(fd);
    errno = err;
    return -1;
}
