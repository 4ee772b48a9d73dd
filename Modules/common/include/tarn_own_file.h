/* A file the daemon lays for itself (and it or the agent reads back), opened
 * for writing with a mode of its own choosing whatever the umask: under
 * umask 000 fopen(path, "w") would give 0666, and anyone could change what
 * is read back. Never through a link. Header only. */
#ifndef TARN_OWN_FILE_H
#define TARN_OWN_FILE_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

/* As fopen with "w" (emptied) or "a" (appended to); a file already there
 * is given the mode too, should an earlier run have laid it looser. */
inline FILE *tarn_fopen_own(const char *path, const char *how, mode_t mode)
{
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (how[0] == 'a' ? O_APPEND : O_TRUNC);
    const int fd = open(path, flags, mode);
    if (fd < 0)
        return nullptr;
    FILE *fp = fchmod(fd, mode) == 0 ? fdopen(fd, how) : nullptr;
    if (!fp) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

#endif
