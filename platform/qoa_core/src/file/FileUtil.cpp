/*
 * Opens a FILE like fopen, but through open with O_CLOEXEC, and gives files it creates mode 0600.
 * The mode is r, w or a, optionally followed by +, x, b or e; any other character, or x without
 * creation, fails with EINVAL.
 */
#include "QoaCore/FileUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace QoaCore {

FILE* qoFopen(const char* path, const char* mode)
{
    if (!path || !mode || !*mode) {
        errno = EINVAL;
        return nullptr;
    }
    bool plus = false;
    bool excl = false;
    // Only the first character picks the access mode; b and e are accepted with no effect, since
    // O_CLOEXEC is set anyway.
    for (const char* p = mode + 1; *p; ++p) {
        switch (*p) {
        case '+': plus = true; break;
        case 'x': excl = true; break;
        case 'b':
        case 'e': break;
        default: errno = EINVAL; return nullptr;
        }
    }
    int flags = O_CLOEXEC;
    const char* fdMode;
    switch (mode[0]) {
    case 'r':
        flags |= plus ? O_RDWR : O_RDONLY;
        fdMode = plus ? "r+" : "r";
        break;
    case 'w':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        fdMode = plus ? "w+" : "w";
        break;
    case 'a':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        fdMode = plus ? "a+" : "a";
        break;
    default: errno = EINVAL; return nullptr;
    }
    // x is valid only with w or a; it adds O_EXCL, so an existing file makes the open fail with
    // EEXIST.
    if (excl) {
        if (!(flags & O_CREAT)) {
            errno = EINVAL;
            return nullptr;
        }
        flags |= O_EXCL;
    }
    int fd = ::open(path, flags, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, fdMode);
    // If fdopen fails, the descriptor is closed and fdopen's errno is kept for the caller.
    if (!f) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

FILE* qoFopen(const wxString& path, const wxString& mode)
{
    return qoFopen(path.fn_str().data(), mode.mb_str().data());
}

}  // namespace QoaCore
