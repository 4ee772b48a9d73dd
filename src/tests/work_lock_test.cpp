#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tarn_test/temp_dir.h"
#include "tarn_work_lock.h"

namespace {

/* Whether a process of its own (forked, so it also holds whatever this one
 * holds) could take the folder's lock now. */
bool LockableElsewhere(const std::string &folder)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Another process that holds the folder's lock while it lives. */
class Holder {
public:
    explicit Holder(const std::string &folder)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1 || ok != 'y')
                _exit(1);
            pause();
            _exit(0);
        }
        char ok = 0;
        holds_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
        close(ready[1]);
    }
    ~Holder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Holds() const { return holds_; }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

class WorkLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        a = dir.str() + "/a";
        b = dir.str() + "/b";
        ASSERT_EQ(0, mkdir(a.c_str(), 0755));
        ASSERT_EQ(0, mkdir(b.c_str(), 0755));
    }
    void TearDown() override { tarn_unlock_folders(); }
    tarn_test::TempDir dir{"tarn-work-lock"};
    std::string a, b;
};

TEST_F(WorkLock, HeldUntilLetGoAndRefusedWhileAnotherHoldsIt)
{
    /* The same folder by two names, and a missing one, are no conflict. */
    ASSERT_EQ(0, symlink(a.c_str(), (dir.str() + "/alias").c_str()));
    EXPECT_EQ("", tarn_lock_folders({a, dir.str() + "/alias", dir.str() + "/missing"}));
    EXPECT_FALSE(LockableElsewhere(a));
    tarn_unlock_folders();
    EXPECT_TRUE(LockableElsewhere(a));

    /* Another holder of the second folder: the first is let go again. */
    {
        Holder other(b);
        ASSERT_TRUE(other.Holds());
        EXPECT_EQ(b, tarn_lock_folders({a, b}));
        EXPECT_TRUE(LockableElsewhere(a));
    }
    EXPECT_EQ("", tarn_lock_folders({a, b}));
}

/* The launcher holds the lock on a descriptor the daemon inherits: that
 * one is taken over (and no longer passed on to programs the daemon runs),
 * while a descriptor on the folder that does not hold the lock counts for
 * nothing. */
TEST_F(WorkLock, ALockHeldThroughAnInheritedDescriptorIsTakenOver)
{
    const int stray = open(a.c_str(), O_RDONLY | O_DIRECTORY);
    const int launcher = open(a.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(stray, 0);
    ASSERT_GE(launcher, 0);
    ASSERT_EQ(0, flock(launcher, LOCK_EX | LOCK_NB));
    EXPECT_EQ("", tarn_lock_folders({a}));
    EXPECT_NE(0, fcntl(launcher, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(LockableElsewhere(a));
    tarn_unlock_folders(); /* closes the launcher's descriptor, now the daemon's */
    EXPECT_TRUE(LockableElsewhere(a));

    /* Held by another process: the stray descriptor gives no way in. */
    Holder other(a);
    ASSERT_TRUE(other.Holds());
    EXPECT_EQ(a, tarn_lock_folders({a}));
    close(stray);
}

} // namespace
