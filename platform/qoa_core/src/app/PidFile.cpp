/*
 * Reads and writes a file holding a process id as decimal text; reading gives 0 for a missing,
 * empty or malformed file.
 */
#include "QoaCore/PidFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace QoaCore {

pid_t ReadPidFile(const wxString& path)
{
    const std::string p(path.utf8_str());
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[32] = {};
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    buf[got] = '\0';
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(buf, &end, 10);
    // Only a positive value that fits an int, followed by optional whitespace, is accepted:
    // "1234\n" gives 1234, while "12ab", "0" or "-5" give 0.
    if (errno != 0 || end == buf || v <= 0 || v > INT_MAX)
        return 0;
    while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t')
        ++end;
    if (*end != '\0')
        return 0;
    return static_cast<pid_t>(v);
}

bool WritePidFile(const wxString& path)
{
    const std::string p(path.utf8_str());
    const std::string tmp = p + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(::getpid()));
    bool ok = ::write(fd, buf, static_cast<size_t>(len)) == len;
    ok = (::close(fd) == 0) && ok;
    // rename replaces the target in one step, so readers see the old file or the whole new one;
    // after any failure the temporary file is removed.
    if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace QoaCore
