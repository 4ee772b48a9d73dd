/* A file the daemon lays for itself (and it or the agent reads back), opened
 * for writing with a mode of its own choosing whatever the umask: under
 * umask 000 fopen(path, "w") would give 0666, and anyone could change what
 * is read back. Never through a link, never into a FIFO or a device. */
#ifndef TARN_OWN_FILE_H
#define TARN_OWN_FILE_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn_folder_rule.h"
#include "tarn_read_file.h"

/* As fopen with "w" (emptied) or "a" (appended to). Only a regular file:
 * the open of a FIFO does not wait for a reader (it fails with ENXIO
 * without one), and a FIFO or device that opened is closed again unwritten
 * (EINVAL). A file already there that is not the daemon's own
 * (tarn_own_file_verdict: another user's, one others may write or may still
 * hold open from when they could, a second name of some other file) is
 * never written into, nor emptied: "w" lays a new file in its place, "a"
 * fails (EPERM). */
inline FILE *tarn_fopen_own(const char *path, const char *how, mode_t mode)
{
    const bool append = how[0] == 'a';
    /* Emptied only once judged: O_TRUNC would empty another name's file. */
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : 0);
    int fd = open(path, flags, mode);
    if (fd < 0)
        return nullptr;
    struct stat st;
    FILE *fp = nullptr;
    bool afresh = false;
    for (;;) {
        if (fstat(fd, &st) != 0)
            break;
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            break;
        }
        /* Nor emptied, re-moded or appended to through a second name,
         * whoever gave it (one made while the kernel let users link any
         * file would name a file of root's they chose): laid anew, the
         * other name keeps what it held. */
        if (!tarn_own_file_verdict(st, path).ok() || st.st_nlink != 1) {
            errno = EPERM;
            if (append || afresh)
                break;
            /* Its own folder: no one else can put a name there meanwhile. */
            close(fd);
            if (unlink(path) != 0 || (fd = open(path, flags | O_EXCL, mode)) < 0)
                return nullptr;
            afresh = true;
            continue;
        }
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 && (append || ftruncate(fd, 0) == 0) &&
            fchmod(fd, mode) == 0)
            fp = fdopen(fd, how);
        break;
    }
    if (!fp) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

/* Why tarn_fopen_own failed with err, naming the file: "<file> is not a
 * regular file (a FIFO)" for what it refuses to write into, else "<file>:
 * <errno text>". */
inline std::string tarn_own_file_refusal(const char *path, int err)
{
    struct stat st;
    if ((err == EINVAL || err == ENXIO || err == ELOOP) && lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return tarn_shown_name(path) + " is not a regular file (" + tarn_file_kind(st.st_mode) + ")";
    if (err == EPERM && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        if (const tarn_verdict v = tarn_own_file_verdict(st, path); !v.ok())
            return v.what() + ", not the daemon's own";
        if (st.st_nlink != 1)
            return tarn_shown_name(path) + " is a file of " + std::to_string(static_cast<unsigned long>(st.st_nlink)) +
                   " names, not written through";
    }
    return tarn_shown_name(path) + ": " + strerror(err);
}

#endif
