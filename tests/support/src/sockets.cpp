/*
 * Unix-socket probes for tests. UnixSocketAccepts tries one connection and reports whether
 * tarn_unix_connect returned 0. ForeignListener binds a socket in this process and has a Holder
 * child, possibly under another uid, call listen on the shared descriptor; this process then
 * drains the queued connections.
 */
#include "tarn_test/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarn_unix_socket.h"

namespace tarn_test {

bool UnixSocketAccepts(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = tarn_unix_connect(fd, path) == 0;
    close(fd);
    return ok;
}

ForeignListener::ForeignListener(const std::string &path, uid_t uid)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || tarn_unix_bind(fd_, path) != 0)
        return;
    const int fd = fd_;
    // The answer is "y" or "n" depending on whether listen succeeded in the child.
    holder_ = std::make_unique<Holder>([fd] { return std::string(listen(fd, 16) == 0 ? "y" : "n"); }, uid);
}

ForeignListener::~ForeignListener()
{
    holder_.reset();
    if (fd_ >= 0)
        close(fd_);
}

std::string ForeignListener::Received(int *connections)
{
    std::string got;
    int n = 0;
    int c;
    // The socket is non-blocking, so the loop ends at the first accept with no connection waiting.
    // recv takes only what each client has already sent.
    while (fd_ >= 0 && (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        ++n;
        char buf[4096];
        ssize_t r;
        while ((r = recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(r));
        close(c);
    }
    if (connections)
        *connections = n;
    return got;
}

} // namespace tarn_test
