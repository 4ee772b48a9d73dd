/*
 * Runs take() in a forked child, which may be moved to another uid. The text take() returns comes
 * back over a pipe into answer_. The child is then kept alive, and with it whatever take() set up,
 * until the Holder is destroyed.
 */
#include "tarn_test/holder.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn_test {

Holder::Holder(const std::function<std::string()> &take, uid_t uid)
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // Groups and gid are changed before setuid, because a process that is no longer root may
        // not change them.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(1);
        const std::string held = take();
        if (write(ready[1], held.data(), held.size()) != static_cast<ssize_t>(held.size()))
            _exit(1);
        close(ready[1]);
        pause();
        _exit(0);
    }
    // The parent's write end is closed first, so the read below ends when the child closes its
    // end, or when it exits after a failure.
    close(ready[1]);
    if (pid_ > 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(ready[0], buf, sizeof buf)) > 0)
            answer_.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
}

Holder::~Holder()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool OpenAndFlock(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_RDONLY, 0600);
    // The descriptor is left open, so the lock lasts as long as the calling process.
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace tarn_test
