#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tarn_monitor.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/temp_dir.h"
#include "tarn_work_lock.h"

namespace {

using tarn_test::kNobody;
using tarn_test::OpenAndFlock;

std::string LockFile(const std::string &folder)
{
    return folder + "/" + tarn_work_lock_name;
}

/* Whether a process of its own (forked, so it also holds whatever this one
 * holds) could take the folder's lock now. */
bool LockableElsewhere(const std::string &folder)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(LockFile(folder).c_str(), O_RDONLY | O_NOFOLLOW);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Another process that holds flocks while it lives: `take` runs in it
 * (after it became `uid`, when given) and says whether it holds what it
 * should. */
struct Holder : tarn_test::Holder {
    explicit Holder(const std::function<bool()> &take, uid_t uid = 0)
        : tarn_test::Holder([&] { return std::string(take() ? "y" : "n"); }, uid)
    {
    }
    bool Holds() const { return Answer() == "y"; }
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
    /* The lock file is the daemon's own: a regular file of its user, mode
     * 0600, one name. */
    void ExpectOwnLockFile(const std::string &folder)
    {
        struct stat st;
        ASSERT_EQ(0, lstat(LockFile(folder).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(1u, st.st_nlink);
    }
    tarn_test::TempDir dir{"tarn-work-lock"};
    std::string a, b;
};

TEST_F(WorkLock, HeldUntilLetGoAndRefusedWhileAnotherHoldsIt)
{
    /* The same folder by two names, and a missing one, are no conflict. */
    ASSERT_EQ(0, symlink(a.c_str(), (dir.str() + "/alias").c_str()));
    EXPECT_EQ("", tarn_lock_folders({a, dir.str() + "/alias", dir.str() + "/missing"}));
    ExpectOwnLockFile(a);
    EXPECT_EQ(1u, tarn_work_lock_fds().size());
    EXPECT_NE(0, fcntl(tarn_work_lock_fds().at(0), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(LockableElsewhere(a));
    tarn_unlock_folders();
    EXPECT_TRUE(LockableElsewhere(a));

    /* Another daemon holds the second folder: the first is let go again. */
    {
        Holder other([&] { return OpenAndFlock(LockFile(b), O_CREAT); });
        ASSERT_TRUE(other.Holds());
        EXPECT_EQ(b, tarn_lock_folders({a, b}));
        EXPECT_TRUE(LockableElsewhere(a));
        EXPECT_TRUE(tarn_work_lock_fds().empty());
    }
    EXPECT_EQ("", tarn_lock_folders({a, b}));
}

/* The launcher, or the image before a restart in place, holds the lock on a
 * descriptor the daemon inherits: that one is taken over (and no longer
 * passed on to programs the daemon runs), while a descriptor on the lock
 * file that does not hold the lock counts for nothing. */
TEST_F(WorkLock, ALockHeldThroughAnInheritedDescriptorIsTakenOver)
{
    ASSERT_EQ("", tarn_lock_folders({a})); /* makes the lock file */
    tarn_unlock_folders();
    const int stray = open(LockFile(a).c_str(), O_RDONLY);
    const int launcher = open(LockFile(a).c_str(), O_RDONLY);
    ASSERT_GE(stray, 0);
    ASSERT_GE(launcher, 0);
    ASSERT_EQ(0, flock(launcher, LOCK_EX | LOCK_NB));
    EXPECT_EQ("", tarn_lock_folders({a}));
    EXPECT_EQ(std::vector<int>{launcher}, tarn_work_lock_fds());
    EXPECT_NE(0, fcntl(launcher, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(LockableElsewhere(a));
    tarn_unlock_folders(); /* closes the launcher's descriptor, now the daemon's */
    EXPECT_TRUE(LockableElsewhere(a));

    /* Held by another process: the stray descriptor gives no way in. */
    Holder other([&] { return OpenAndFlock(LockFile(a)); });
    ASSERT_TRUE(other.Holds());
    EXPECT_EQ(a, tarn_lock_folders({a}));
    close(stray);
}

/* A user who is not root holds all it can: the folder itself, and a file of
 * its own put where the lock file goes (in a folder open to all, as /tmp
 * is). Neither keeps the daemon from its lock, and that user can not open
 * the lock file the daemon made. */
TEST_F(WorkLock, AnotherUserCanNotHoldTheLock)
{
    TARN_TEST_REQUIRE_ROOT();
    /* The user nobody must reach the folders. */
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755));
    ASSERT_EQ(0, chmod(b.c_str(), 01777));
    {
        Holder nobody(
            [&] {
                const int fd = open(LockFile(b).c_str(), O_RDONLY | O_CREAT, 0644);
                return OpenAndFlock(a) && OpenAndFlock(b) && fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       !OpenAndFlock(LockFile(a));
            },
            kNobody);
        ASSERT_TRUE(nobody.Holds());
        EXPECT_EQ("", tarn_lock_folders({a, b}));
        ExpectOwnLockFile(a);
        ExpectOwnLockFile(b);
        EXPECT_FALSE(LockableElsewhere(a));
        EXPECT_FALSE(LockableElsewhere(b));
    }
    tarn_unlock_folders();
    Holder late([&] { return OpenAndFlock(LockFile(a)) || OpenAndFlock(LockFile(b)); }, kNobody);
    EXPECT_FALSE(late.Holds()) << "the lock files are root's alone";
}

/* Whatever else lies at the lock file's name is made anew, never followed
 * nor kept: another user may hold it open. */
TEST_F(WorkLock, AStrayFileAtTheLockFilesNameIsMadeAnew)
{
    const std::string target = dir.str() + "/target";
    tarn_test::WriteFile(target, "keep");
    ASSERT_EQ(0, chmod(target.c_str(), 0600));
    struct Case {
        const char *name;
        std::function<int(const std::string &)> lay; /* 0 when laid */
        bool needs_root;
    } const cases[] = {
        {"a link to a file of root's", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); }, false},
        {"a dangling link", [&](const std::string &p) { return symlink((dir.str() + "/none").c_str(), p.c_str()); },
         false},
        {"a file others may read", [](const std::string &p) { return close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)); },
         false},
        {"a second name of a file", [&](const std::string &p) { return link(target.c_str(), p.c_str()); }, false},
        {"a FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }, false},
        {"a folder", [](const std::string &p) { return mkdir(p.c_str(), 0700); }, false},
        {"a file of another user",
         [](const std::string &p) {
             return close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)) || chown(p.c_str(), kNobody, kNobody);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        unlink(LockFile(a).c_str());
        ASSERT_EQ(0, c.lay(LockFile(a)));
        EXPECT_EQ("", tarn_lock_folders({a}));
        ExpectOwnLockFile(a);
        EXPECT_FALSE(LockableElsewhere(a));
        tarn_unlock_folders();
        EXPECT_EQ("keep", tarn_test::ReadFile(target));
    }
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

/* What a restart in place keeps across its exec: the descriptors named,
 * nothing else from 3 up. */
TEST(CloseFds, ClosesAllButTheKeptOnes)
{
    int fds[4];
    for (int &fd : fds) {
        fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 3);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        tarn_close_fds_from(3, {fds[1], fds[3]});
        const bool ok = fcntl(fds[0], F_GETFD) < 0 && fcntl(fds[1], F_GETFD) >= 0 && fcntl(fds[2], F_GETFD) < 0 &&
                        fcntl(fds[3], F_GETFD) >= 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : fds)
        close(fd);
}

} // namespace
