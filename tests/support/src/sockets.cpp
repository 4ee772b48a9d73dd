#include "tarn_test/sockets.h"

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

} // namespace tarn_test
