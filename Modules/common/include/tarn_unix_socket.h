/* A local (AF_UNIX) socket reached by its path, at any length.
 *
 * sun_path holds 108 bytes, and a root may lie deeper than that. A path that
 * does not fit is reached through a descriptor of its folder, as
 * "/proc/self/fd/<n>/<name>": the current folder stays as it is, so this is
 * sound in a process whose other threads use relative names. Header only:
 * the command client links nothing of the daemon's. */
#ifndef TARN_UNIX_SOCKET_H
#define TARN_UNIX_SOCKET_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarn_unix_detail {

/* connect (or bind) fd to the socket at path; returns as the call does,
 * errno set. ENAMETOOLONG when the name alone does not fit. */
inline int At(int fd, const std::string &path, bool bind_it)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string name = path;
    int folder = -1;
    if (path.size() >= sizeof addr.sun_path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            errno = ENAMETOOLONG;
            return -1;
        }
        folder = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return -1;
        name = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
    }
    int rc = -1;
    if (name.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
    } else {
        memcpy(addr.sun_path, name.c_str(), name.size() + 1);
        rc = bind_it ? bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr)
                     : connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    if (folder >= 0) {
        const int err = errno;
        close(folder);
        errno = err;
    }
    return rc;
}

} // namespace tarn_unix_detail

/* connect(2) of a local socket to the one at path (absolute or relative). */
inline int tarn_unix_connect(int fd, const std::string &path)
{
    return tarn_unix_detail::At(fd, path, false);
}

/* Whether the peer of a connected local socket may be talked to: empty when
 * it runs as root or as this process's effective user, else why not. A
 * socket's name is only a file: whoever could lay it before the server did
 * (a root not made yet, a folder others may write) would hear what the
 * client sends and answer as it likes. */
inline std::string tarn_unix_peer_refusal(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::string("its peer is unknown: ") + strerror(errno);
    if (len != sizeof cred)
        return "its peer is unknown";
    if (cred.uid != 0 && cred.uid != geteuid())
        return "its peer runs as uid " + std::to_string(cred.uid) + ", neither root nor this user";
    return "";
}

/* bind(2) of a local socket to the name path. */
inline int tarn_unix_bind(int fd, const std::string &path)
{
    return tarn_unix_detail::At(fd, path, true);
}

#endif
