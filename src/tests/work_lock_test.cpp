#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tarn_folder_rule.h"
#include "tarn_monitor.h"
#include "tarn_aside_name.h"
#include "tarn_start_advice.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"
#include "tarn_work_lock.h"

namespace {

using tarn_test::kNobody;
using tarn_test::OpenAndFlock;

std::string LockFile(const std::string &folder)
{
    return folder + "/" + tarn_work_lock_name;
}

/* The names in a folder, but . and .. */
std::vector<std::string> Names(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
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

/* The account databases the folder rule consults for a private group (the
 * test builds read them from $TARN_TEST_ACCOUNTS, the scripts too): groups
 * laid here, without adding accounts to the machine. Root's group 0 and
 * alice's 1000 are their own; "listed" names root alone, on top of its
 * primary group; "pair" names root and bob, "crew" is carol's primary
 * group, "empty" has no member, 1013 no entry. */
constexpr uid_t kAlice = 1000;
constexpr gid_t kListed = 1010, kPair = 1011, kCrew = 1003, kEmpty = 1012, kNoGroup = 1013;

class TestAccounts {
public:
    TestAccounts()
    {
        chmod(dir_.str().c_str(), 0755);
        dir_.Write("passwd", "root:x:0:0:root:/root:/bin/bash\n"
                             "alice:x:1000:1000::/home/alice:/bin/sh\n"
                             "bob:x:1001:1001::/home/bob:/bin/sh\n"
                             "carol:x:1002:1003::/home/carol:/bin/sh\n"
                             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
        dir_.Write("group", "root:x:0:\nalice:x:1000:\nbob:x:1001:\ncrew:x:1003:\nlisted:x:1010:root\n"
                            "pair:x:1011:root,bob\nempty:x:1012:\nnogroup:x:65534:\n");
        chmod(dir_.str("passwd").c_str(), 0644);
        chmod(dir_.str("group").c_str(), 0644);
        setenv("TARN_TEST_ACCOUNTS", dir_.str().c_str(), 1);
    }
    ~TestAccounts() { unsetenv("TARN_TEST_ACCOUNTS"); }
    TestAccounts(const TestAccounts &) = delete;
    TestAccounts &operator=(const TestAccounts &) = delete;

private:
    tarn_test::TempDir dir_{"tarn-accounts"};
};

/* Only a build with the test seams reads them (-DTARN_TEST_SEAMS=ON, as
 * test.sh's ASan build); any other reads the system's. */
#ifdef TARN_TEST_SEAMS
constexpr bool kTestAccountsRead = true;
#else
constexpr bool kTestAccountsRead = false;
#endif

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
    TestAccounts accounts;
    tarn_test::TempDir dir{"tarn-work-lock"};
    std::string a, b;
};

/* The test seam for fs.protected_hardlinks=0 while one lives: where the
 * kernel lets users link files they can not write, a second name of a file
 * may be another user's doing. */
struct HardlinksOpen {
    HardlinksOpen() { setenv("TARN_TEST_HARDLINKS", "0", 1); }
    ~HardlinksOpen() { unsetenv("TARN_TEST_HARDLINKS"); }
};

/* The seam's setting, "0" or "1", while one lives (none: left as it is). */
struct ScopedHardlinks {
    explicit ScopedHardlinks(const char *setting) : set(setting != nullptr)
    {
        if (set)
            setenv("TARN_TEST_HARDLINKS", setting, 1);
    }
    ~ScopedHardlinks()
    {
        if (set)
            unsetenv("TARN_TEST_HARDLINKS");
    }
    ScopedHardlinks(const ScopedHardlinks &) = delete;
    ScopedHardlinks &operator=(const ScopedHardlinks &) = delete;
    const bool set;
};

TEST_F(WorkLock, HeldUntilLetGoAndRefusedWhileAnotherHoldsIt)
{
    /* The same folder by two names is no conflict. */
    ASSERT_EQ(0, symlink(a.c_str(), (dir.str() + "/alias").c_str()));
    EXPECT_EQ(tarn_lock_outcome::taken, tarn_lock_folders({a, dir.str() + "/alias"}).outcome);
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
        const tarn_lock_result r = tarn_lock_folders({a, b});
        EXPECT_EQ(tarn_lock_outcome::held_by_another, r.outcome);
        EXPECT_EQ(b, r.folder);
        EXPECT_TRUE(LockableElsewhere(a));
        EXPECT_TRUE(tarn_work_lock_fds().empty());
    }
    EXPECT_EQ(tarn_lock_outcome::taken, tarn_lock_folders({a, b}).outcome);
    tarn_unlock_folders();

    /* No start runs without its lock: a missing folder is no way round it. */
    const tarn_lock_result missing = tarn_lock_folders({a, dir.str() + "/missing"});
    EXPECT_EQ(tarn_lock_outcome::refused, missing.outcome);
    EXPECT_EQ(dir.str() + "/missing", missing.folder);
    EXPECT_NE(std::string::npos, missing.why.find("No such file or directory")) << missing.why;
    EXPECT_TRUE(tarn_work_lock_fds().empty());
}

/* The launcher, or the image before a restart in place, holds the lock on a
 * descriptor the daemon inherits: that one is taken over (and no longer
 * passed on to programs the daemon runs), while a descriptor on the lock
 * file that does not hold the lock counts for nothing. */
TEST_F(WorkLock, ALockHeldThroughAnInheritedDescriptorIsTakenOver)
{
    ASSERT_EQ(tarn_lock_outcome::taken, tarn_lock_folders({a}).outcome); /* makes the lock file */
    tarn_unlock_folders();
    const int stray = open(LockFile(a).c_str(), O_RDONLY);
    const int launcher = open(LockFile(a).c_str(), O_RDONLY);
    ASSERT_GE(stray, 0);
    ASSERT_GE(launcher, 0);
    ASSERT_EQ(0, flock(launcher, LOCK_EX | LOCK_NB));
    EXPECT_EQ(tarn_lock_outcome::taken, tarn_lock_folders({a}).outcome);
    EXPECT_EQ(std::vector<int>{launcher}, tarn_work_lock_fds());
    EXPECT_NE(0, fcntl(launcher, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(LockableElsewhere(a));
    tarn_unlock_folders(); /* closes the launcher's descriptor, now the daemon's */
    EXPECT_TRUE(LockableElsewhere(a));

    /* Held by another process: the stray descriptor gives no way in. */
    Holder other([&] { return OpenAndFlock(LockFile(a)); });
    ASSERT_TRUE(other.Holds());
    EXPECT_EQ(tarn_lock_outcome::held_by_another, tarn_lock_folders({a}).outcome);
    close(stray);
}

/* A user who is not root holds all it can (the folder itself) while the
 * daemon takes its lock, and can not open the lock file the daemon made.
 * Started by that user on root's folder, the daemon is told why it can not
 * have the lock. */
TEST_F(WorkLock, AnotherUserCanNotHoldTheLock)
{
    TARN_TEST_REQUIRE_ROOT();
    /* The user nobody must reach the folder. */
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755));
    {
        Holder nobody([&] { return OpenAndFlock(a) && !OpenAndFlock(LockFile(a)); }, kNobody);
        ASSERT_TRUE(nobody.Holds());
        EXPECT_EQ(tarn_lock_outcome::taken, tarn_lock_folders({a}).outcome);
        ExpectOwnLockFile(a);
        EXPECT_FALSE(LockableElsewhere(a));
    }
    tarn_unlock_folders();
    Holder late([&] { return OpenAndFlock(LockFile(a)); }, kNobody);
    EXPECT_FALSE(late.Holds()) << "the lock file is root's alone";

    tarn_test::Holder start(
        [&] {
            const tarn_lock_result r = tarn_lock_folders({a});
            return std::string(r.outcome == tarn_lock_outcome::refused ? "refused: " : "not refused: ") + r.why;
        },
        kNobody);
    EXPECT_EQ("refused: " + LockFile(a) + " belongs to uid 0 and this start runs as uid 65534", start.Answer());
    ExpectOwnLockFile(a);
}

/* Whatever else stands at the lock file's name stays as it is, and no
 * start runs: removing it by name could remove the lock file another start
 * has just made and locked. The refusal names it. */
TEST_F(WorkLock, WhatElseStandsAtTheLockFilesNameIsLeftAndTheStartRefused)
{
    /* As where the kernel lets users link files they can not write: a
     * second name may then be another user's. */
    const HardlinksOpen open_links;
    const std::string target = dir.str() + "/target";
    tarn_test::WriteFile(target, "keep");
    ASSERT_EQ(0, chmod(target.c_str(), 0600));
    struct Case {
        const char *name;
        std::function<int(const std::string &)> lay; /* 0 when laid */
        const char *said;
        bool needs_root;
    } const cases[] = {
        {"a link to a file of root's", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); },
         "is a symbolic link", false},
        {"a dangling link", [&](const std::string &p) { return symlink((dir.str() + "/none").c_str(), p.c_str()); },
         "is a symbolic link", false},
        {"a file others may read", [](const std::string &p) { return close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)); },
         "is a file others may open (mode 644)", false},
        {"a second name of a file", [&](const std::string &p) { return link(target.c_str(), p.c_str()); },
         "is a file of 2 names", false},
        {"a FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600); }, "is a FIFO", false},
        {"a folder holding a file",
         [](const std::string &p) {
             return mkdir(p.c_str(), 0700) || close(open((p + "/inside").c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "is a folder", false},
        {"a file of another user",
         [](const std::string &p) {
             return close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)) || chown(p.c_str(), kNobody, kNobody);
         },
         "is a file of another user (uid 65534)", true},
    };
    /* A build without the test seams takes the kernel's setting. */
    const bool names_count = !tarn_hardlinks_protected();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        if (std::string(c.said).find(" names") != std::string::npos && !names_count) {
            printf("row \"%s\" left out: this kernel keeps users from linking files they can not write, and this "
                   "build has no seam to say otherwise\n",
                   c.name);
            continue;
        }
        tarn_test::RunShell("rm -rf '" + LockFile(a) + "'");
        ASSERT_EQ(0, c.lay(LockFile(a)));
        struct stat before, after;
        ASSERT_EQ(0, lstat(LockFile(a).c_str(), &before));
        const tarn_lock_result r = tarn_lock_folders({a});
        EXPECT_EQ(tarn_lock_outcome::refused, r.outcome);
        EXPECT_EQ(a, r.folder);
        EXPECT_EQ(LockFile(a) + " " + c.said + ", not the daemon's lock file: move it out of the way", r.why);
        EXPECT_TRUE(tarn_work_lock_fds().empty());
        ASSERT_EQ(0, lstat(LockFile(a).c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino) << "left where it stands";
        if (S_ISDIR(after.st_mode)) {
            EXPECT_TRUE(tarn_test::FileExists(LockFile(a) + "/inside"));
        }
        EXPECT_EQ("keep", tarn_test::ReadFile(target));
    }
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

/* Reads a line from fd, its newline left out; false at the end. */
bool ReadLine(int fd, std::string *line)
{
    line->clear();
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n')
            return true;
        *line += c;
    }
    return false;
}

/* A process forked once that serves many rounds of a test, one line each,
 * so that the rounds cost no fork of the test (a large one under the
 * sanitizers): `serve` is given a line and writes its answer to the fd it
 * is given, as the user `uid` when not 0. Killed when the object ends. */
class Served {
public:
    Served(const std::function<void(const std::string &, int)> &serve, uid_t uid = 0)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(in[1]);
            close(out[0]);
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(1);
            for (std::string line; ReadLine(in[0], &line);)
                serve(line, out[1]);
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Served()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(to_);
        close(from_);
    }
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;

    bool Send(const std::string &line) const
    {
        const std::string text = line + "\n";
        return write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    /* The next n characters of its answers ("" when it ended). */
    std::string Read(size_t n) const
    {
        std::string got(n, '\0');
        size_t have = 0;
        for (ssize_t r; have < n && (r = read(from_, &got[have], n - have)) > 0;)
            have += static_cast<size_t>(r);
        got.resize(have);
        return got;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

/* Two starts released at the same instant, round after round: on a folder
 * with no lock file yet exactly one holds the lock; with a stray at its
 * name neither does, and the stray stays; held by another user's process
 * alone, one lays it anew, says so, and holds it. Each start holds what it
 * took until both answered. */
TEST_F(WorkLock, TwoStartsAtOnceNeverBothHoldTheFolder)
{
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755)); /* the user nobody must reach it */
    /* Both wait on one pipe, released by one write. */
    int go[2];
    ASSERT_EQ(0, pipe(go));
    /* Told a folder, a start says it is ready ("k"), waits for the go, and
     * answers its outcome ('t', 'h', 'r') and what it said on standard
     * error ('0' nothing, '1' the line of a lock file laid anew, '?'
     * anything else). Told an empty line, it lets go of what it took. */
    const auto start = [&](const std::string &folder, int answer) {
        if (folder.empty()) {
            tarn_unlock_folders();
            (void)!write(answer, "k", 1);
            return;
        }
        int said[2];
        char c;
        if (pipe(said) != 0 || write(answer, "k", 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(2);
        const int terminal = dup(2);
        dup2(said[1], 2);
        close(said[1]);
        const tarn_lock_outcome outcome = tarn_lock_folders({folder}).outcome;
        dup2(terminal, 2);
        close(terminal);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(said[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(said[0]);
        const char reply[] = {"thr"[static_cast<int>(outcome)],
                              text.empty()                                                ? '0'
                              : text.rfind("tarn: the lock file ", 0) == 0 &&
                                      text.find(" was laid anew because another user (uid 65534) held it open") !=
                                          std::string::npos &&
                                      text.find('\n') == text.size() - 1
                                  ? '1'
                                  : '?'};
        (void)!write(answer, reply, 2);
    };
    const Served first(start), second(start);
    close(go[0]);
    /* The answers, sorted: "h0t0" one held, the other found it held. */
    auto round = [&](const std::string &folder) {
        if (!first.Send(folder) || !second.Send(folder) || first.Read(1) != "k" || second.Read(1) != "k")
            return std::string("no start");
        if (write(go[1], "gg", 2) != 2)
            return std::string("no go");
        std::string answers[] = {first.Read(2), second.Read(2)};
        if (!first.Send("") || !second.Send("") || first.Read(1) != "k" || second.Read(1) != "k")
            return std::string("not let go");
        std::sort(std::begin(answers), std::end(answers));
        return answers[0] + answers[1];
    };
    /* Another user's process that holds the lock of the file it is told
     * (the one before let go), answering 'y' when it does. */
    std::unique_ptr<Served> theirs;
    if (geteuid() == 0)
        theirs = std::make_unique<Served>(
            [](const std::string &path, int answer) {
                static int held = -1;
                if (held >= 0)
                    close(held);
                held = open(path.c_str(), O_RDONLY);
                (void)!write(answer, held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0 ? "y" : "n", 1);
            },
            kNobody);
    for (int i = 0; i < 100; i++) {
        SCOPED_TRACE(i);
        const std::string fresh = dir.str() + "/fresh" + std::to_string(i);
        ASSERT_EQ(0, mkdir(fresh.c_str(), 0755));
        ASSERT_EQ("h0t0", round(fresh)) << "one holds, the other finds it held";
        const std::string stray = dir.str() + "/stray" + std::to_string(i);
        ASSERT_EQ(0, mkdir(stray.c_str(), 0755));
        tarn_test::WriteFile(LockFile(stray), "");
        ASSERT_EQ(0, chmod(LockFile(stray).c_str(), 0644));
        ASSERT_EQ("r0r0", round(stray));
        struct stat st;
        ASSERT_EQ(0, lstat(LockFile(stray).c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
        if (!theirs)
            continue; /* the rest of a round needs root: a process of another user holds the lock */
        /* Held by another user's process alone: laid anew once, by one. */
        const std::string held = dir.str() + "/held" + std::to_string(i);
        ASSERT_EQ(0, mkdir(held.c_str(), 0755));
        tarn_test::WriteFile(LockFile(held), "");
        ASSERT_EQ(0, chmod(LockFile(held).c_str(), 0644));
        ASSERT_TRUE(theirs->Send(LockFile(held)));
        ASSERT_EQ("y", theirs->Read(1));
        ASSERT_EQ("h0t1", round(held)) << "one lays it anew, says so and holds, the other finds it held";
        EXPECT_EQ(std::vector<std::string>{tarn_work_lock_name}, Names(held));
    }
}

/* Lays names under a folder, with the modes and owners a case asks for. */
struct Lay {
    std::string d;
    /* group: its group when not the owner's (0: the owner's). */
    void Folder(const std::string &name, mode_t mode, uid_t owner = 0, gid_t group = 0) const
    {
        const std::string path = d + "/" + name;
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        ASSERT_EQ(0, chmod(path.c_str(), mode));
        if (owner != 0 || group != 0) {
            ASSERT_EQ(0, chown(path.c_str(), owner, group != 0 ? group : owner));
            ASSERT_EQ(0, chmod(path.c_str(), mode));
        }
    }
    void File(const std::string &name, mode_t mode, uid_t owner = 0, gid_t group = 0) const
    {
        const std::string path = d + "/" + name;
        tarn_test::WriteFile(path, "#!/bin/sh\n");
        ASSERT_EQ(0, chmod(path.c_str(), mode));
        if (owner != 0 || group != 0) {
            ASSERT_EQ(0, chown(path.c_str(), owner, group != 0 ? group : owner));
            ASSERT_EQ(0, chmod(path.c_str(), mode));
        }
    }
    void Link(const std::string &name, const std::string &target, uid_t owner = 0) const
    {
        const std::string path = d + "/" + name;
        ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
        if (owner != 0) {
            ASSERT_EQ(0, lchown(path.c_str(), owner, owner));
        }
    }
};

/* Folders the daemon may work in: only root or its own user can change
 * what they hold, or where the path to them leads. The refusal names the
 * first component that fails and what to do. */
TEST_F(WorkLock, FoldersOthersCanChangeAreUnsafe)
{
    const std::string d = dir.str();
    const Lay lay{d};
    /* Group-writable folders are shared with another member (kPair) unless
     * a case says otherwise. */
    bool test_group = false; /* the row gives a folder a group of the test's databases */
    auto folder = [&](const std::string &name, mode_t mode, uid_t owner = 0, gid_t group = kPair) {
        test_group = test_group || ((mode & 022) == 020 && group != 0);
        lay.Folder(name, mode, owner, (mode & 022) == 020 ? group : 0);
    };
    auto link = [&](const std::string &name, const std::string &target, uid_t owner = 0) {
        lay.Link(name, target, owner);
    };
    const std::string writable = ": make it writable only by its owner (chmod go-w ";
    const std::string above = ": they can replace anything below it; make it writable only by its owner (chmod go-w ";
    const std::string outside = ": its owner can replace anything below it; choose a folder outside it";
    struct Case {
        const char *name;
        bool needs_root; /* another user owns something */
        std::function<void()> lay;
        std::string checked; /* under the test's folder */
        std::string said;    /* "D" stands for the test's folder */
    } const cases[] = {
        {"the daemon's own", false, [&] { folder("own", 0755); }, "own", ""},
        {"closed", false, [&] { folder("closed", 0700); }, "closed", ""},
        /* Shared: never to be changed, but a folder of its own made in it. */
        {"open to all, as /tmp", false, [&] { folder("all", 01777); }, "all",
         "D/all is writable by group or others (mode 1777): others may put names in it; use a folder of its own in "
         "it (mkdir -m 755 D/all/<name>)"},
        {"sticky, writable by its group", true, [&] { folder("sg", 01770); }, "sg",
         "D/sg is writable by group or others (mode 1770): others may put names in it; use a folder of its own in "
         "it (mkdir -m 755 D/sg/<name>)"},
        /* Shared by its group (set-group-id, as /var/local or /var/mail):
         * never closed either; above, a folder outside it. */
        {"shared by its group", true, [&] { folder("gs", 02775); }, "gs",
         "D/gs is writable by group or others (mode 2775): others may put names in it; use a folder of its own in "
         "it (mkdir -m 755 D/gs/<name>)"},
        {"in a folder shared by its group", true, [&] { folder("gs2", 02775), folder("gs2/f", 0755); }, "gs2/f",
         "D/gs2 is writable by group or others (mode 2775): they can replace anything below it; choose a folder "
         "outside it"},
        {"writable by its group", true, [&] { folder("grp", 0775); }, "grp",
         "D/grp is writable by group or others (mode 775)" + writable + "D/grp)"},
        {"writable by others", false, [&] { folder("oth", 0757); }, "oth",
         "D/oth is writable by group or others (mode 757)" + writable + "D/oth)"},
        {"another user's", true, [&] { folder("nob", 0755, kNobody); }, "nob",
         "D/nob is owned by another user (uid 65534): what it holds is that user's choice; use one of root's own instead"},
        {"a group-writable folder on the way", true, [&] { folder("ga", 0775); folder("ga/f", 0755); }, "ga/f",
         "D/ga is writable by group or others (mode 775)" + above + "D/ga)"},
        {"a sticky folder of root's on the way, as /tmp", false, [&] { folder("st", 01777); folder("st/f", 0755); },
         "st/f", ""},
        {"a sticky folder of another user's on the way", true,
         [&] { folder("sn", 01777, kNobody); folder("sn/f", 0755); }, "sn/f",
         "D/sn is owned by another user (uid 65534)" + outside},
        {"another user's folder on the way, as a root daemon under /home/alice", true,
         [&] { folder("home", 0755, kNobody); folder("home/f", 0755); }, "home/f",
         "D/home is owned by another user (uid 65534)" + outside},
        {"another user's link to a root folder", true, [&] { link("nl", a, kNobody); }, "nl/.",
         "D/nl is a symbolic link of another user (uid 65534): give the folder by a path without it"},
        {"root's link to a root folder", false, [&] { link("rl", a); }, "rl", ""},
        {"root's relative link, then up and down again", false, [&] { link("rel", "a/../b"); }, "rel/../a", ""},
        {"root's link into a group-writable folder", true,
         [&] { folder("gb", 0775); folder("gb/f", 0755); link("rg", d + "/gb/f"); }, "rg",
         "D/gb is writable by group or others (mode 775)" + above + "D/gb)"},
        {"a link to itself", false, [&] { link("loop", d + "/loop"); }, "loop",
         "D/loop leads through too many symbolic links"},
        /* A group whose one member is the owner writes as the owner does:
         * root's primary group, or one listing root alone. Any other
         * member, or none, shares it; others' write is never excused. */
        {"writable by the owner's private group", true, [&] { folder("pg", 0775, 0, 0); }, "pg", ""},
        {"the owner's private group on the way", true, [&] { folder("pw", 0775, 0, 0), folder("pw/f", 0755); }, "pw/f",
         ""},
        {"set-group-id, the owner's private group", true, [&] { folder("ps", 02775, 0, 0); }, "ps", ""},
        {"a group listing its owner alone", true, [&] { folder("pl", 0775, 0, kListed); }, "pl", ""},
        {"a group listing another member too", true, [&] { folder("pp", 0775, 0, kPair); }, "pp",
         "D/pp is writable by group or others (mode 775)" + writable + "D/pp)"},
        {"another user's primary group", true, [&] { folder("pc", 0775, 0, kCrew); }, "pc",
         "D/pc is writable by group or others (mode 775)" + writable + "D/pc)"},
        {"a group of no member", true, [&] { folder("pe", 0775, 0, kEmpty); }, "pe",
         "D/pe is writable by group or others (mode 775)" + writable + "D/pe)"},
        {"a group the databases do not know", true, [&] { folder("pn", 0775, 0, kNoGroup); }, "pn",
         "D/pn is writable by group or others (mode 775)" + writable + "D/pn)"},
        {"the owner's private group, others writing too", true, [&] { folder("po", 0777, 0, 0); }, "po",
         "D/po is writable by group or others (mode 777)" + writable + "D/po)"},
        /* A name holding a newline is walked whole, and shown so that the
         * refusal stays one line whose command can be pasted. */
        {"writable by others, a newline in its name", false, [&] { folder("new\nline", 0777); }, "new\nline",
         "$'D/new\\nline' is writable by group or others (mode 777)" + writable + "$'D/new\\nline')"},
        {"missing, control characters in its name", false, [] {}, "it's\t\\\x01\x7f",
         "$'D/it\\'s\\t\\\\\\x01\\x7f' is missing: make it (mkdir -m 755 $'D/it\\'s\\t\\\\\\x01\\x7f')"},
        {"missing", false, [] {}, "missing", "D/missing is missing: make it (mkdir -m 755 D/missing)"},
        {"missing on the way", false, [] {}, "gone/f", "D/gone is missing: make it (mkdir -m 755 D/gone)"},
        {"a file", false, [&] { tarn_test::WriteFile(d + "/file", ""); }, "file/f", "D/file is not a folder"},
    };
    int left_out = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            ++left_out;
            continue;
        }
        test_group = false;
        c.lay();
        /* Any other group the system's databases know not or not as the
         * owner's is refused as well. */
        if (test_group && c.said.empty() && !kTestAccountsRead) {
            printf("row \"%s\" left out: the test's account databases make its group the owner's, and only a build "
                   "with the test seams reads them\n",
                   c.name);
            continue;
        }
        std::string said = c.said;
        for (size_t at = said.find("D/"); at != std::string::npos; at = said.find("D/", at + d.size()))
            said.replace(at, 1, d);
        EXPECT_EQ(said, tarn_folder_unsafe(d + "/" + c.checked));
    }
    {
        /* The command a refusal gives does what it says when pasted into
         * bash, whatever the name holds. */
        const auto paste = [&](const std::string &why) {
            const size_t at = why.rfind(" (");
            if (at == std::string::npos || why.back() != ')')
                return -1;
            tarn_test::WriteFile(d + "/paste.sh", why.substr(at + 2, why.size() - at - 3) + "\n");
            return tarn_test::RunShell("bash " + d + "/paste.sh");
        };
        EXPECT_EQ(0, paste(tarn_folder_unsafe(d + "/new\nline")));
        EXPECT_EQ("", tarn_folder_unsafe(d + "/new\nline"));
        EXPECT_EQ(0, paste(tarn_folder_unsafe(d + "/it's\t\\\x01\x7f")));
        EXPECT_EQ("", tarn_folder_unsafe(d + "/it's\t\\\x01\x7f"));
    }
    if (left_out)
        printf("%d rows of folders owned by other users or groups left out: they need root to be made\n", left_out);
    /* A folder to make a folder in may be sticky, as a folder on the way. */
    EXPECT_EQ("", tarn_folder_path_refusal(d + "/all"));
    if (geteuid() == 0) {
        EXPECT_EQ(d + "/grp is writable by group or others (mode 775)" + above + d + "/grp)",
                  tarn_folder_path_refusal(d + "/grp"));
    }
    {
        /* A relative path is taken from the current folder. */
        tarn_test::ScopedCwd in(a);
        EXPECT_EQ("", tarn_folder_unsafe("."));
        if (geteuid() == 0) {
            EXPECT_EQ(d + "/ga is writable by group or others (mode 775)" + above + d + "/ga)",
                      tarn_folder_unsafe("../ga/f"));
        }
    }
    if (geteuid() == 0) {
        /* A user's daemon on root's folder: root may change anything anyway.
         * One it may not look into is not said to be missing. */
        ASSERT_EQ(0, chmod(d.c_str(), 0755));
        folder("shut", 0700);
        folder("shut/f", 0755);
        tarn_test::Holder nobody(
            [&] { return "[" + tarn_folder_unsafe(a) + "][" + tarn_folder_unsafe(d + "/shut/f") + "]"; }, kNobody);
        EXPECT_EQ("[][" + d + "/shut/f can not be looked at: Permission denied]", nobody.Answer());
    }
}

/* Files the daemon runs or loads: only where no one but root or its own
 * user could have put them or changed them, by the same walk; the file
 * itself a regular file of theirs that group and others can not write. */
TEST_F(WorkLock, FilesOthersCouldChangeAreRefused)
{
    const std::string d = dir.str();
    ASSERT_EQ(0, chmod(d.c_str(), 0755));
    const Lay lay{d};
    /* Group-writable: shared with another member (kPair) unless said. */
    auto folder = [&](const std::string &name, mode_t mode) { lay.Folder(name, mode, 0, (mode & 022) == 020 ? kPair : 0); };
    auto file = [&](const std::string &name, mode_t mode, uid_t owner = 0, gid_t group = kPair) {
        lay.File(name, mode, owner, (mode & 022) == 020 ? group : 0);
    };
    auto link = [&](const std::string &name, const std::string &target, uid_t owner = 0) {
        lay.Link(name, target, owner);
    };
    /* A shared folder is not to be changed: the file goes in one of its own. */
    const std::string shared = ": others may put names in it; use a folder of its own in it (mkdir -m 755 ";
    /* A file is never fixed in place: what others wrote stays in it. */
    const std::string replace =
        ": it may have been changed, and anyone who opened it may still write it; replace it with a trusted copy only its "
        "owner may write";
    struct Case {
        const char *name;
        bool needs_root; /* another user owns something */
        std::function<void()> lay;
        std::string checked; /* under the test's folder */
        std::string said;    /* "D" stands for the test's folder */
    } const cases[] = {
        {"the daemon's own", false, [&] { file("own", 0755); }, "own", ""},
        {"read-only, in a sticky folder's subfolder", false,
         [&] { folder("st", 01777); folder("st/in", 0755); file("st/in/ro", 0500); }, "st/in/ro", ""},
        {"writable by its group", true, [&] { file("grp", 0775); }, "grp",
         "D/grp is writable by group or others (mode 775)" + replace},
        {"writable by its owner's private group", true, [&] { file("pg", 0775, 0, 0); }, "pg", ""},
        {"writable by a group of no member", true, [&] { file("pe", 0775, 0, kEmpty); }, "pe",
         "D/pe is writable by group or others (mode 775)" + replace},
        {"writable by others", false, [&] { file("oth", 0646); }, "oth",
         "D/oth is writable by group or others (mode 646)" + replace},
        {"another user's", true, [&] { file("nob", 0755, kNobody); }, "nob",
         "D/nob is owned by another user (uid 65534): what it holds is that user's choice; replace it with a trusted copy of root's"},
        {"in a folder open to all, as /tmp", false, [&] { folder("all", 01777); file("all/f", 0755); }, "all/f",
         "D/all is writable by group or others (mode 1777)" + shared + "D/all/<name>)"},
        {"root's link to root's file", false, [&] { file("target", 0755); link("rl", "target"); }, "rl", ""},
        {"another user's link to root's file", true, [&] { file("t2", 0755); link("nl", d + "/t2", kNobody); }, "nl",
         "D/nl is a symbolic link of another user (uid 65534): give the file by a path without it"},
        {"root's link to a file in a group-writable folder", true,
         [&] { folder("gw", 0775); file("gw/f", 0755); link("rg", d + "/gw/f"); }, "rg",
         "D/gw is writable by group or others (mode 775): they can replace anything below it; make it writable only "
         "by its owner (chmod go-w D/gw)"},
        {"root's link to a file others may write", false, [&] { file("ow", 0666); link("ro", "ow"); }, "ro",
         "D/ow is writable by group or others (mode 666)" + replace},
        {"a folder", false, [&] { folder("dir", 0755); }, "dir", "D/dir is not a regular file"},
        {"a FIFO", false, [&] { mkfifo((d + "/fifo").c_str(), 0600); }, "fifo", "D/fifo is not a regular file"},
        {"a file on the way", false, [&] { file("mid", 0755); }, "mid/f", "D/mid is not a folder"},
        {"missing", false, [] {}, "missing", "D/missing is missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        c.lay();
        std::string said = c.said;
        for (size_t at = said.find("D/"); at != std::string::npos; at = said.find("D/", at + d.size()))
            said.replace(at, 1, d);
        EXPECT_EQ(said, tarn_file_refusal(d + "/" + c.checked));
    }
    {
        /* A relative path is taken from the current folder. */
        tarn_test::ScopedCwd in(d + "/st");
        EXPECT_EQ("", tarn_file_refusal("in/ro"));
        EXPECT_EQ(d + "/all is writable by group or others (mode 1777)" + shared + d + "/all/<name>)",
                  tarn_file_refusal("../all/f"));
    }
    {
        /* Missing: only where no one else could put it, and only the file
         * itself, is it to be looked for by its name; else not opened. */
        struct Case {
            std::string checked, said;
            bool missing;
        } const missing_cases[] = {
            {d + "/st/in/none", d + "/st/in/none is missing", true},
            {d + "/all/none", d + "/all is writable by group or others (mode 1777)" + shared + d + "/all/<name>)", false},
            {d + "/all/gone/f", d + "/all/gone is missing: make it (mkdir -m 755 " + d + "/all/gone)", false},
        };
        for (const Case &c : missing_cases) {
            SCOPED_TRACE(c.checked);
            bool missing = !c.missing;
            EXPECT_EQ(c.said, tarn_file_refusal(c.checked, &missing));
            EXPECT_EQ(c.missing, missing);
        }
    }
}

/* A file the daemon writes into or takes settings from must be its own:
 * besides owner and mode, of one name, as another user's hard link to a
 * file of root's passes both. What it runs or loads keeps the rule without
 * the names unless asked: packages and deduplicating tools link such files. */
TEST_F(WorkLock, FilesTheDaemonWritesAreItsOwnOfOneName)
{
    const std::string d = dir.str();
    const Lay lay{d};
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void()> lay;
        std::string checked;
        std::string why; /* tarn_own_file_why, of the file itself */
    } const cases[] = {
        {"its own", false, [&] { lay.File("own", 0644); }, "own", ""},
        {"writable by its owner's private group", true, [&] { lay.File("pg", 0664, 0, 0); }, "pg", ""},
        {"writable by a shared group", true, [&] { lay.File("grp", 0664, 0, kPair); }, "grp",
         "writable by group or others (mode 664)"},
        {"writable by others", false, [&] { lay.File("oth", 0646); }, "oth", "writable by group or others (mode 646)"},
        {"another user's", true, [&] { lay.File("nob", 0644, kNobody); }, "nob", "owned by another user (uid 65534)"},
        {"of two names", false,
         [&] {
             lay.File("two", 0644);
             ASSERT_EQ(0, link((d + "/two").c_str(), (d + "/second").c_str()));
         },
         "two",
         "a file of 2 names"},
        {"a FIFO", false, [&] { mkfifo((d + "/fifo").c_str(), 0600); }, "fifo", "not a regular file"},
    };
    /* Names count where the kernel lets users link files they can not
     * write (fs.protected_hardlinks=0): so in test builds, else where this
     * kernel does. */
    setenv("TARN_TEST_HARDLINKS", "0", 1);
    const struct Unset {
        ~Unset() { unsetenv("TARN_TEST_HARDLINKS"); }
    } unset;
    const bool names_count = !tarn_hardlinks_protected();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            printf("row \"%s\" left out: it needs root to give the file to another user or group\n", c.name);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(c.lay());
        struct stat st;
        ASSERT_EQ(0, lstat((d + "/" + c.checked).c_str(), &st));
        EXPECT_EQ(st.st_nlink == 1 || names_count ? c.why : "", tarn_own_file_why(st));
    }
    const std::string two = d + "/two";
    const std::string owner = geteuid() == 0 ? "root" : std::to_string(geteuid());
    EXPECT_EQ(names_count ? two + " is a file of 2 names: another name may be another user's link to it; replace it "
                                  "with a trusted copy of " + owner + "'s"
                          : "",
              tarn_file_refusal(two, nullptr, true));
    EXPECT_EQ("", tarn_file_refusal(two)) << "what is run or loaded: as before";
    EXPECT_EQ("", tarn_file_refusal(d + "/own", nullptr, true));
}

/* The verdict on a folder's lock, as the daemon's code and as the run
 * scripts' (scripts/work-lock.sh) give it: 0 taken, 1 held by another
 * process (a daemon or not), 2 refused; and what they say. The scripts ask
 * the build's tarn_folder_check and take the lock on their own descriptor:
 * one table holds both to the same verdicts and words, for every case of
 * what stands at the lock file's name, held by a running daemon, by another
 * program or not. */
struct Verdict {
    int status = -1;
    std::string why;
    bool by_daemon = true; /* held: by a daemon, or by the process why names */
    std::string said = {}; /* on standard error, its last newline left out */
    bool operator==(const Verdict &o) const
    {
        return status == o.status && why == o.why && by_daemon == o.by_daemon && said == o.said;
    }
};

std::ostream &operator<<(std::ostream &os, const Verdict &v)
{
    return os << v.status << " [" << v.why << "]" << (v.by_daemon ? "" : " not by a daemon") << " said [" << v.said
              << "]";
}

/* "SB|why\x1fsaid": the status, whether by a daemon, what it says. */
Verdict ParseVerdict(const std::string &a)
{
    const size_t bar = a.find('|'), unit = a.find('\x1f');
    if (bar == std::string::npos || bar < 2 || unit == std::string::npos || unit < bar)
        return {-1, a};
    std::string said = a.substr(unit + 1);
    if (!said.empty() && said.back() == '\n')
        said.pop_back();
    return {atoi(a.substr(0, bar - 1).c_str()), a.substr(bar + 1, unit - bar - 1), a[bar - 1] == '1', said};
}

/* In a process of its own (as `uid`, when not 0), as a start would. */
Verdict DaemonVerdict(const std::string &folder, uid_t uid)
{
    tarn_test::Holder start(
        [&] {
            /* Its standard error, as a start's terminal would get it: a
             * line or two, which a pipe holds until read. */
            int said[2];
            if (pipe(said) != 0)
                return std::string("no pipe");
            const int terminal = dup(2);
            dup2(said[1], 2);
            close(said[1]);
            const tarn_lock_result r = tarn_lock_folders({folder});
            dup2(terminal, 2);
            close(terminal);
            std::string text;
            char buf[4096];
            for (ssize_t n; (n = read(said[0], buf, sizeof buf)) > 0;)
                text.append(buf, static_cast<size_t>(n));
            close(said[0]);
            const int status = r.outcome == tarn_lock_outcome::taken ? 0
                               : r.outcome == tarn_lock_outcome::held_by_another ? 1
                                                                                   : 2;
            return std::to_string(status) + (r.by_daemon ? "1" : "0") + "|" + r.why + "\x1f" + text;
        },
        uid);
    return ParseVerdict(start.Answer());
}

Verdict ScriptVerdict(const std::string &folder, uid_t uid)
{
    /* Its standard error goes to a file of the start's user (0: the test's own). */
    char said[] = "/tmp/tarn-said-XXXXXX";
    const int fd = mkstemp(said);
    if (fd < 0 || (uid != 0 && fchown(fd, uid, uid) != 0))
        return {-1, "no file for its standard error"};
    close(fd);
    std::string cmd = "env TARN_FOLDER_CHECK=" TARN_FOLDER_CHECK " bash -c '. " TARN_WORK_LOCK_SH "; rc=0; "
                      "tarn_work_lock \"$0\" 2>\"$1\" || rc=$?; "
                      "printf \"%s%s|%s\\037\" $rc \"$TARN_LOCK_BY_DAEMON\" \"$TARN_LOCK_WHY\"' '" + folder + "' " + said;
    if (uid != 0)
        cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups " + cmd;
    std::string out;
    tarn_test::RunShell(cmd, &out);
    out += tarn_test::ReadFile(said);
    unlink(said);
    return ParseVerdict(out);
}

/* The line of a start that laid the lock file of folder anew, held by a
 * process of the user uid alone. */
std::string LaidAnew(const std::string &folder, uid_t uid)
{
    return "tarn: the lock file " + LockFile(folder) + " was laid anew because another user (uid " +
           std::to_string(uid) + ") held it open: the file or its folder was open to others.";
}

/* Another process of user `uid` that holds the flock of path while it
 * lives: a program file called `program` (a copy of sleep) run under that
 * name, so a daemon when "tarn" or "qo_am"; or, `name_only`, a process
 * that only calls itself so. Its pid, or -1. */
class LockHolder {
public:
    LockHolder(const std::string &path, const char *program, uid_t uid, bool name_only = false)
    {
        if (name_only) {
            named_ = std::make_unique<tarn_test::Holder>(
                [&] {
                    prctl(PR_SET_NAME, program);
                    return OpenAndFlock(path) ? std::to_string(getpid()) : std::string("n");
                },
                uid);
            pid_ = named_->Answer() == "n" ? -1 : atoi(named_->Answer().c_str());
            return;
        }
        char tmpl[] = "/tmp/tarn-holder-XXXXXX";
        if (!mkdtemp(tmpl) || chmod(tmpl, 0755) != 0)
            return;
        bin_ = tmpl;
        const std::string file = bin_ + "/" + program;
        if (tarn_test::RunShell("cp /bin/sleep '" + file + "' && chmod 755 '" + file + "'") != 0)
            return;
        std::vector<std::string> argv{"/bin/sh", "-c", "exec 9<\"$0\" && flock -xn 9 && exec \"$1\" 600", path,
                                      file};
        if (uid != 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                       "--regid=" + std::to_string(uid), "--clear-groups"});
        proc_ = std::make_unique<tarn_test::ChildProcess>(argv, bin_ + "/out.txt");
        const std::string comm = "/proc/" + std::to_string(proc_->Pid()) + "/comm";
        if (tarn_test::WaitFor([&] { return tarn_test::ReadFile(comm) == std::string(program) + "\n"; }))
            pid_ = proc_->Pid();
    }
    ~LockHolder()
    {
        proc_.reset();
        if (!bin_.empty())
            tarn_test::RunShell("rm -rf '" + bin_ + "'");
    }
    pid_t Pid() const { return pid_; }

private:
    std::unique_ptr<tarn_test::Holder> named_;
    std::unique_ptr<tarn_test::ChildProcess> proc_;
    std::string bin_;
    pid_t pid_ = -1;
};

/* How a refusal names a holder of the lock. */
std::string HeldBy(pid_t pid, const char *program, uid_t uid)
{
    return "held by pid " + std::to_string(pid) + " (" + program + ", uid " + std::to_string(uid) + ")";
}

TEST_F(WorkLock, TheRunScriptsGiveTheDaemonsVerdictAndAdvice)
{
    const std::string lock = LockFile(a), other = dir.str() + "/other";
    const auto file = [](const std::string &p, mode_t mode) {
        return close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)) || chmod(p.c_str(), mode);
    };
    const std::string stray = ", not the daemon's lock file: move it out of the way";
    /* A held lock file that is not the daemon's own, held by a process of
     * root or the daemon's user, whatever it is called: a daemon may hold
     * it, so only the holder's end makes it safe to move. "HOLDER" stands
     * for the holder's name. Held by processes of other users alone, it is
     * laid anew and the lock taken: their lock holds the old file only. */
    const std::string leave = ", HOLDER: leave it while that process runs; once it ended, move it out of the way";
    const Verdict anew{0, ""};
    struct Case {
        const char *name;
        std::function<int()> lay; /* 0 when laid */
        const char *holder;       /* the program that holds what was laid, when held */
        uid_t holder_uid, start;  /* their users (0: root) */
        Verdict want;
        bool name_only = false;           /* the holder only calls itself so */
        std::function<int()> then = {};   /* once held (0 when done) */
    } const cases[] = {
        {"nothing yet", [] { return 0; }, nullptr, 0, 0, {0, ""}},
        {"nothing yet, a start of another user on root's folder", [] { return 0; }, nullptr, 0, kNobody,
         {2, "can not open " + lock + ": Permission denied"}},
        {"the lock file, held", [&] { return file(lock, 0600); }, "tarn", 0, 0, {1, ""}},
        {"a link", [&] { return file(other, 0600) || symlink(other.c_str(), lock.c_str()); }, nullptr, 0, 0,
         {2, lock + " is a symbolic link" + stray}},
        {"a folder", [&] { return mkdir(lock.c_str(), 0700); }, nullptr, 0, 0, {2, lock + " is a folder" + stray}},
        {"a FIFO", [&] { return mkfifo(lock.c_str(), 0600); }, nullptr, 0, 0, {2, lock + " is a FIFO" + stray}},
        {"a socket",
         [&] {
             struct sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             snprintf(addr.sun_path, sizeof addr.sun_path, "%s", lock.c_str());
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             const int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
             close(fd);
             return rc;
         },
         nullptr, 0, 0, {2, lock + " is a socket" + stray}},
        {"mode 644, free", [&] { return file(lock, 0644); }, nullptr, 0, 0,
         {2, lock + " is a file others may open (mode 644)" + stray}},
        {"mode 644, held by a daemon (chmod -R a+rX on a running daemon's folder)", [&] { return file(lock, 0644); },
         "tarn", 0, 0, {1, lock + " is a file others may open (mode 644)" + leave}},
        {"mode 644, held by a daemon run by its installed name", [&] { return file(lock, 0644); }, "qo_am", 0, 0,
         {1, lock + " is a file others may open (mode 644)" + leave}},
        {"mode 644, held by another user's program, no daemon running", [&] { return file(lock, 0644); }, "cat",
         kNobody, 0, anew},
        {"mode 644, held by another user's program file called tarn", [&] { return file(lock, 0644); }, "tarn",
         kNobody, 0, anew},
        {"mode 644, held by another user's process that calls itself tarn", [&] { return file(lock, 0644); }, "tarn",
         kNobody, 0, anew, true},
        {"mode 644, held by a program of root's that only calls itself as the daemon",
         [&] { return file(lock, 0644); }, "tarn", 0, 0, {1, lock + " is a file others may open (mode 644)" + leave},
         true},
        {"mode 644, held by root's program", [&] { return file(lock, 0644); }, "flock", 0, 0,
         {1, lock + " is a file others may open (mode 644)" + leave}},
        /* Opened by another user while it was loosened, then made 0600
         * again: their descriptor stays. */
        {"the lock file again, held by another user's process that opened it while loosened",
         [&] { return file(lock, 0644); }, "tarn", kNobody, 0, anew, true,
         [&] { return chmod(lock.c_str(), 0600); }},
        {"two names, free", [&] { return file(other, 0600) || link(other.c_str(), lock.c_str()); }, nullptr, 0, 0,
         {2, lock + " is a file of 2 names" + stray}},
        {"two names, held", [&] { return file(other, 0600) || link(other.c_str(), lock.c_str()); }, "tarn", 0, 0,
         {1, lock + " is a file of 2 names" + leave}},
        {"another user's, free", [&] { return file(lock, 0600) || chown(lock.c_str(), kNobody, kNobody); }, nullptr,
         0, 0, {2, lock + " is a file of another user (uid 65534)" + stray}},
        {"another user's, held by that user's process",
         [&] { return file(lock, 0600) || chown(lock.c_str(), kNobody, kNobody); }, "tarn", kNobody, 0, anew},
        {"root's, a start of another user", [&] { return file(lock, 0600); }, nullptr, 0, kNobody,
         {2, lock + " belongs to uid 0 and this start runs as uid 65534"}},
    };
    /* The user nobody must reach the folder. */
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.holder_uid != 0 || c.start != 0 || c.want.why.find("uid 65534") != std::string::npos) &&
            geteuid() != 0) {
            printf("row \"%s\" left out: it needs root to act as another user\n", c.name);
            continue;
        }
        Verdict want = c.want;
        /* Where the kernel keeps others from linking files they can not
         * write, a second name is the daemon's user's own doing (a `cp -al`
         * backup): the lock file as any other. That setting is the
         * machine's, which another session may change while this runs: the
         * test seam pins it for the row (the daemon's process and the
         * scripts inherit it), free as where links are protected, held as
         * where they are open, so both verdicts are seen. A build without
         * the seam reads the kernel's, and the row counts only if it was
         * the same after the verdicts as before. */
        const bool two_names = std::string(c.name).rfind("two names", 0) == 0;
        const ScopedHardlinks pin(two_names ? (c.holder ? "0" : "1") : nullptr);
        const bool links_protected = tarn_hardlinks_protected();
        if (two_names && links_protected)
            want = {want.status == 2 ? 0 : 1, ""};
        /* A lock file laid anew is laid again for the scripts' turn. */
        const bool laid_anew = c.holder && c.want == anew;
        /* Said: another user could open the file, so it or its folder was
         * open to others. Nothing else is said on standard error. */
        if (laid_anew)
            want.said = LaidAnew(a, c.holder_uid);
        std::unique_ptr<LockHolder> holder;
        struct stat before = {};
        bool laid = false;
        const auto lay = [&] {
            holder.reset();
            tarn_test::RunShell("rm -rf '" + lock + "' '" + other + "'");
            ASSERT_EQ(0, c.lay());
            if (c.holder) {
                holder = std::make_unique<LockHolder>(lock, c.holder, c.holder_uid, c.name_only);
                ASSERT_GT(holder->Pid(), 0);
                const size_t at = want.why.find("HOLDER");
                if (at != std::string::npos)
                    want.why.replace(at, 6, HeldBy(holder->Pid(), c.holder, c.holder_uid ? c.holder_uid : geteuid()));
            }
            if (c.then) {
                ASSERT_EQ(0, c.then());
            }
            laid = lstat(lock.c_str(), &before) == 0;
        };
        /* Laid anew: the daemon's own file, locked by the start, while the
         * other user's process still holds the old one. */
        const auto expect_after = [&](const char *who) {
            if (!laid)
                return;
            struct stat after;
            ASSERT_EQ(0, lstat(lock.c_str(), &after)) << who;
            if (!laid_anew) {
                EXPECT_EQ(before.st_ino, after.st_ino) << who << ": left where it stands";
                return;
            }
            EXPECT_NE(before.st_ino, after.st_ino) << who << ": laid anew";
            ExpectOwnLockFile(a);
            EXPECT_TRUE(LockableElsewhere(a)) << who << ": held by no one now";
            EXPECT_EQ(std::vector<std::string>{tarn_work_lock_name}, Names(a)) << who;
        };
        ASSERT_NO_FATAL_FAILURE(lay());
        const Verdict daemon_says = DaemonVerdict(a, c.start);
        expect_after("the daemon");
        if (laid_anew) {
            ASSERT_NO_FATAL_FAILURE(lay());
        }
        const Verdict scripts_say = ScriptVerdict(a, c.start);
        expect_after("the scripts");
        if (two_names && tarn_hardlinks_protected() != links_protected) {
            printf("row \"%s\" left out: fs.protected_hardlinks changed while it ran\n", c.name);
            continue;
        }
        EXPECT_EQ(want, daemon_says) << "the daemon";
        EXPECT_EQ(want, scripts_say) << "the scripts";
    }
}

/* Another user opened the lock file of a running daemon while it was
 * loosened (chmod -R a+rX): it takes the lock once the daemon stops. While
 * the daemon runs, the refusal names it and says to leave the file; once
 * only the other user's process holds it, the next start lays the file
 * anew and runs, their lock left on the old file. */
TEST_F(WorkLock, ALoosenedLockFileHeldByAnotherUserIsLaidAnew)
{
    TARN_TEST_REQUIRE_ROOT();
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755));
    const std::string lock = LockFile(a);
    ASSERT_EQ(0, close(open(lock.c_str(), O_CREAT | O_WRONLY, 0600)));
    auto daemon = std::make_unique<LockHolder>(lock, "tarn", 0);
    ASSERT_GT(daemon->Pid(), 0);
    ASSERT_EQ(0, chmod(lock.c_str(), 0644));
    /* Nobody opens it and waits for the lock. */
    tarn_test::Holder nobody(
        [&] {
            prctl(PR_SET_NAME, "waiter");
            const int fd = open(lock.c_str(), O_RDONLY);
            if (fd < 0)
                return std::string("n");
            std::thread([fd] { flock(fd, LOCK_EX); }).detach();
            return std::to_string(getpid());
        },
        kNobody);
    ASSERT_NE("n", nobody.Answer());
    const std::string loose = lock + " is a file others may open (mode 644), ";
    const Verdict running{1, loose + HeldBy(daemon->Pid(), "tarn", 0) +
                                 ": leave it while that process runs; once it ended, move it out of the way"};
    EXPECT_EQ(running, DaemonVerdict(a, 0));
    EXPECT_EQ(running, ScriptVerdict(a, 0));

    struct stat old;
    ASSERT_EQ(0, lstat(lock.c_str(), &old));
    daemon.reset(); /* the daemon stops; nobody's process takes the lock */
    ASSERT_TRUE(tarn_test::WaitFor([&] { return !LockableElsewhere(a); }));
    EXPECT_EQ((Verdict{0, "", true, LaidAnew(a, kNobody)}), ScriptVerdict(a, 0));
    struct stat now;
    ASSERT_EQ(0, lstat(lock.c_str(), &now));
    EXPECT_NE(old.st_ino, now.st_ino) << "laid anew";
    ExpectOwnLockFile(a);
    EXPECT_TRUE(LockableElsewhere(a)) << "their lock holds the old file only";
    EXPECT_EQ((Verdict{0, ""}), DaemonVerdict(a, 0));
    EXPECT_EQ(std::vector<std::string>{tarn_work_lock_name}, Names(a));
}

/* A start that is not root sees no descriptor of another user's process:
 * the lock file it lays anew is said with the user of the process that
 * took the lock, while that one runs (/proc/locks names it); else with no
 * user's number. */
TEST_F(WorkLock, ALockFileLaidAnewByAStartOfAnotherUserNamesWhoHeldIt)
{
    TARN_TEST_REQUIRE_ROOT();
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755));
    ASSERT_EQ(0, chown(a.c_str(), kNobody, kNobody)); /* nobody's root, alice's process */
    const std::string lock = LockFile(a);
    const std::string unnamed = "tarn: the lock file " + lock +
                                " was laid anew because another user held it open: the file or its folder was open "
                                "to others.";
    for (const auto verdict : {DaemonVerdict, ScriptVerdict}) {
        /* The process that took the lock holds it (name_only), or the
         * flock program took it for the shell that then became sleep. */
        for (const bool taker_runs : {true, false}) {
            SCOPED_TRACE(std::string(verdict == DaemonVerdict ? "the daemon" : "the scripts") +
                         (taker_runs ? ", the taker holds it" : ", the taker ended"));
            tarn_test::RunShell("rm -f '" + lock + "'");
            ASSERT_EQ(0, close(open(lock.c_str(), O_CREAT | O_WRONLY, 0600)));
            ASSERT_EQ(0, chown(lock.c_str(), kNobody, kNobody));
            ASSERT_EQ(0, chmod(lock.c_str(), 0644));
            const LockHolder alices(lock, "cat", kAlice, taker_runs);
            ASSERT_GT(alices.Pid(), 0);
            struct stat old, now;
            ASSERT_EQ(0, lstat(lock.c_str(), &old));
            EXPECT_EQ((Verdict{0, "", true, taker_runs ? LaidAnew(a, kAlice) : unnamed}), verdict(a, kNobody));
            ASSERT_EQ(0, lstat(lock.c_str(), &now));
            EXPECT_NE(old.st_ino, now.st_ino) << "laid anew";
            EXPECT_EQ(kNobody, now.st_uid);
            EXPECT_EQ(0600u, now.st_mode & 07777);
        }
    }
}

/* Whether a daemon works in a folder found open, which is then not to be
 * moved aside under it: only a holder of root's or the daemon's user
 * counts, whatever its program is called, as another user can lay a lock
 * file in an open folder and hold it under any name. */
TEST_F(WorkLock, OnlyALockHeldByRootOrTheDaemonsUserIsADaemons)
{
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755));
    const std::string lock = LockFile(a);
    ASSERT_EQ(0, close(open(lock.c_str(), O_CREAT | O_WRONLY, 0600)));
    std::string who = "unset";
    EXPECT_FALSE(tarn_lock_held_elsewhere(a, &who)) << "free";
    {
        /* uid 0 here: run as the test's own user, whoever that is. */
        LockHolder own(lock, "holder", 0);
        ASSERT_GT(own.Pid(), 0);
        EXPECT_TRUE(tarn_lock_held_elsewhere(a, &who));
        EXPECT_EQ("pid " + std::to_string(own.Pid()) + " (holder, uid " + std::to_string(geteuid()) + ")", who);
    }
    ASSERT_TRUE(tarn_test::WaitFor([&] { return LockableElsewhere(a); }));
    if (geteuid() != 0)
        GTEST_SKIP() << "the rest needs root: a process of another user (nobody) holds the lock";
    ASSERT_EQ(0, chown(lock.c_str(), kNobody, kNobody));
    for (const bool name_only : {false, true}) {
        SCOPED_TRACE(name_only ? "a program that only calls itself tarn" : "a program file called tarn");
        LockHolder theirs(lock, "tarn", kNobody, name_only);
        ASSERT_GT(theirs.Pid(), 0);
        ASSERT_FALSE(LockableElsewhere(a));
        EXPECT_FALSE(tarn_lock_held_elsewhere(a, &who)) << who;
    }
    /* Their process that ran a set-user-ID program of root's (effective
     * uid 0, real uid theirs) with the locked descriptor inherited. */
    tarn_test::Holder setuid_run(
        [&] {
            prctl(PR_SET_NAME, "passwd");
            if (!OpenAndFlock(lock) || setresuid(kNobody, 0, 0) != 0)
                return std::string("n");
            return std::to_string(getpid());
        },
        0);
    ASSERT_NE("n", setuid_run.Answer());
    ASSERT_FALSE(LockableElsewhere(a));
    EXPECT_FALSE(tarn_lock_held_elsewhere(a, &who)) << who;
    EXPECT_EQ((Verdict{0, "", true, LaidAnew(a, kNobody)}), DaemonVerdict(a, 0)) << "withholds nothing";
}

/* The same for the folder rule: the scripts walk the path as the daemon
 * does and say the same of the first folder or link that fails. */
TEST_F(WorkLock, TheRunScriptsJudgeFoldersAsTheDaemonDoes)
{
    ASSERT_EQ(0, chmod(dir.str().c_str(), 0755));
    const std::string open_to_all = dir.str() + "/tmp", theirs = dir.str() + "/theirs", home = dir.str() + "/home",
                      shut = dir.str() + "/shut";
    ASSERT_EQ(0, mkdir(open_to_all.c_str(), 0755));
    ASSERT_EQ(0, chmod(open_to_all.c_str(), 01777));
    ASSERT_EQ(0, mkdir((open_to_all + "/in").c_str(), 0755));
    const Lay lay{a};
    if (geteuid() == 0) {
        /* Groups (TestAccounts): another member, the owner's own, none. */
        lay.Folder("group", 0775, 0, kPair);
        lay.Folder("group/in", 0755);
        lay.Folder("shared", 02775, 0, kPair);
        lay.Folder("shared/in", 0755);
        lay.Folder("own", 0775, 0, 0);
        lay.Folder("own/in", 0755);
        lay.Folder("listed", 0775, 0, kListed);
        lay.Folder("crew", 0775, 0, kCrew);
        lay.Folder("empty", 0775, 0, kEmpty);
        lay.Folder("alices", 0755, kAlice);
        lay.Folder("alices/own", 0775, kAlice);
    }
    /* A name holding a newline, whose first line names a folder too. */
    lay.Folder("new", 0755);
    lay.Folder("new\nline", 0777);
    ASSERT_EQ(0, symlink(b.c_str(), theirs.c_str()));
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, mkdir((home + "/in").c_str(), 0755));
    ASSERT_EQ(0, mkdir(shut.c_str(), 0700));
    ASSERT_EQ(0, mkdir((shut + "/in").c_str(), 0755));
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown(theirs.c_str(), kNobody, kNobody));
        ASSERT_EQ(0, chown(home.c_str(), kNobody, kNobody));
    }
    struct Judged {
        std::string folder;
        uid_t by; /* the start's user */
    } const folders[] = {
        {a, 0}, {b + "/../a", 0}, {open_to_all, 0}, {open_to_all + "/in", 0}, {a + "/group", 0},
        {a + "/group/in", 0}, {a + "/shared", 0}, {a + "/shared/in", 0}, {theirs, 0}, {theirs + "/.", 0}, {home + "/in", 0}, {a + "/missing", 0},
        {dir.str() + "/none/x", 0},
        /* Root's folder closed to the start's user: not missing, but not
         * to be looked into. */
        {shut + "/in", kNobody}, {a, kNobody},
        {a + "/own", 0}, {a + "/own/in", 0}, {a + "/listed", 0}, {a + "/crew", 0}, {a + "/empty", 0},
        {a + "/alices/own", kAlice}, {a + "/alices/own", 0},
        {a + "/new\nline", 0}, {a + "/new\nline/in", 0},
    };
    /* As a folder written in, and as one to make a folder in. */
    struct Rule {
        const char *name;
        std::string (*judge)(const std::string &);
    } const rules[] = {{"tarn_folder_refusal", tarn_folder_refusal},
                       {"tarn_folder_path_refusal", tarn_folder_path_refusal}};
    /* The scripts ask the build's program: they hold no copy of the rule. */
    const std::string copies[] = {"TARN_FOLDER_CHECK=" TARN_FOLDER_CHECK " "};
    /* Split where each verdict ends. */
    const auto pieces = [](const std::string &all) {
        std::vector<std::string> got;
        for (size_t at = 0, end; (end = all.find('\x1e', at)) != std::string::npos; at = end + 1)
            got.push_back(all.substr(at, end - at));
        return got;
    };
    /* Each user's verdicts in one process of the daemon's code and in one
     * shell of the scripts', which runs the check program once a verdict. */
    for (const uid_t by : {uid_t{0}, kNobody, kAlice}) {
        if (by != 0 && geteuid() != 0)
            continue;
        std::vector<std::pair<const Judged *, const Rule *>> asked;
        for (const Judged &f : folders)
            for (const Rule &rule : rules)
                if (f.by == by)
                    asked.emplace_back(&f, &rule);
        tarn_test::Holder daemon(
            [&] {
                std::string all;
                for (const auto &[f, rule] : asked)
                    all.append("[").append(rule->judge(f->folder)).append("]\x1e");
                return all;
            },
            by);
        const std::vector<std::string> said = pieces(daemon.Answer());
        ASSERT_EQ(asked.size(), said.size()) << daemon.Answer();
        for (const std::string &copy : copies) {
            std::string cmd = copy + "bash -c '. " TARN_WORK_LOCK_SH "; while [ $# -gt 0 ]; do \"$1\" \"$2\"; "
                                     "printf \"\\036\"; shift 2; done' -";
            for (const auto &[f, rule] : asked)
                cmd += std::string(" ") + rule->name + " '" + f->folder + "'";
            if (by != 0)
                cmd = "setpriv --reuid=" + std::to_string(by) + " --regid=" + std::to_string(by) +
                      " --clear-groups env " + cmd;
            std::string all;
            tarn_test::RunShell(cmd, &all);
            const std::vector<std::string> outs = pieces(all);
            ASSERT_EQ(asked.size(), outs.size()) << all;
            for (size_t i = 0; i < asked.size(); i++) {
                SCOPED_TRACE(copy + asked[i].second->name + " " + asked[i].first->folder + " by " + std::to_string(by));
                EXPECT_EQ(std::string::npos, said[i].find('\n')) << "one line: " << said[i];
                std::string out = outs[i];
                if (!out.empty() && out.back() == '\n')
                    out.pop_back();
                EXPECT_EQ(said[i], "[" + out + "]");
            }
        }
    }
    /* Nothing is made in a folder that fails: the scripts say the daemon's
     * words, on one line. */
    for (const std::string &copy : copies) {
        SCOPED_TRACE(copy);
        std::string out;
        EXPECT_NE(0, tarn_test::RunShell(copy + "bash -c '. " TARN_WORK_LOCK_SH "; tarn_make_folder \"$0\"' '" + a +
                                             "/new\nline/made/deeper'",
                                         &out));
        EXPECT_EQ(tarn_folder_path_refusal(a + "/new\nline") + "\n", out);
        EXPECT_FALSE(tarn_test::FileExists(a + "/new\nline/made"));
    }
    /* Both sides of the rule are in the table. */
    EXPECT_EQ("", tarn_folder_refusal(open_to_all + "/in")) << "a sticky folder on the way";
    EXPECT_EQ("", tarn_folder_path_refusal(open_to_all)) << "a sticky folder to make one in";
    if (geteuid() == 0) {
        EXPECT_EQ(a + "/group is writable by group or others (mode 775): they can replace anything below it; make "
                      "it writable only by its owner (chmod go-w " + a + "/group)",
                  tarn_folder_refusal(a + "/group/in"));
        EXPECT_EQ("", tarn_folder_refusal(a + "/own")) << "the owner's private group";
        EXPECT_NE("", tarn_folder_refusal(a + "/empty"));
    }
}

/* The build's program behind the scripts gives the rule's answer, and says
 * it by its status: 0 passes, 1 refused (the refusal, one line), 2 a wrong
 * call. */
TEST_F(WorkLock, TheFolderCheckProgramAnswersAsTheRule)
{
    const Lay lay{a};
    lay.Folder("open", 0777);
    lay.File("prog", 0755);
    lay.File("loose", 0757);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    } const cases[] = {
        {{"folder", a}, 0, ""},
        {{"folder", a + "/open"}, 1, tarn_folder_refusal(a + "/open")},
        {{"path", a + "/open"}, 1, tarn_folder_path_refusal(a + "/open")},
        {{"path", a + "/open/x"}, 1, tarn_folder_path_refusal(a + "/open/x")},
        {{"file", a + "/prog"}, 0, ""},
        {{"file", a + "/loose"}, 1, tarn_file_refusal(a + "/loose")},
        {{"file", a + "/none"}, 1, a + "/none is missing"},
        {{"file", a}, 1, a + " is not a regular file"},
        {{}, 2, ""},
        {{"folder"}, 2, ""},
        {{"folder", ""}, 2, ""},
        {{"dir", a}, 2, ""},
        {{"folder", a, a}, 2, ""},
    };
    for (const Case &c : cases) {
        std::string call;
        for (const std::string &arg : c.args)
            call += " [" + arg + "]";
        SCOPED_TRACE(call);
        const tarn_test::ProgramResult r = tarn_test::RunProgram(TARN_FOLDER_CHECK, c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.said.empty() ? "" : c.said + "\n", r.out);
        EXPECT_EQ(c.status == 2, !r.err.empty()) << r.err;
    }
}

/* Where a folder or file is moved aside: never a name that is taken,
 * whatever stands there (a folder would take it in, a file be replaced, a
 * dangling link lead elsewhere). And a refusal whose files are left behind
 * with a folder being replaced gives one command, none of theirs. */
TEST(StartAdvice, AsideNamesAreFreeAndWhatIsLeftBehindNeedsNoCommand)
{
    tarn_test::TempDir dir;
    const std::string x = dir.str("x");
    EXPECT_EQ(x + ".untrusted", tarn_aside_name(x));
    EXPECT_EQ(x + ".untrusted", tarn_aside_name(x + "/")) << "a folder named with its slash";
    ASSERT_EQ(0, mkdir((x + ".untrusted").c_str(), 0755));
    EXPECT_EQ(x + ".untrusted.1", tarn_aside_name(x));
    dir.Write("x.untrusted.1", "");
    ASSERT_EQ(0, symlink("nowhere", (x + ".untrusted.2").c_str()));
    EXPECT_EQ(x + ".untrusted.3", tarn_aside_name(x));

    /* A name at the file system's bound gets aside names that fit it, and
     * the search ends however the folder answers. */
    const std::string long_name = "qo_am-guest-" + std::string(234, 'a') + ".log";
    dir.Write(long_name, "");
    const std::string aside = tarn_aside_name(dir.str(long_name));
    EXPECT_LE(aside.size() - aside.rfind('/') - 1, static_cast<size_t>(NAME_MAX));
    EXPECT_EQ(".untrusted", aside.substr(aside.size() - 10));
    ASSERT_EQ(0, mkdir(aside.c_str(), 0755));
    const std::string next = tarn_aside_name(dir.str(long_name));
    EXPECT_NE(aside, next);
    EXPECT_EQ(".untrusted.1", next.substr(next.size() - 12));
    errno = 0;
    EXPECT_EQ("", tarn_free_aside_name(dir.str(long_name + "/x")));
    EXPECT_EQ(ENOTDIR, errno) << "an answer other than \"taken\" ends the search";
    for (unsigned n = 0; n < TARN_ASIDE_TRIES; ++n)
        dir.Write("full" + tarn_aside_candidate("", n), "");
    errno = 0;
    EXPECT_EQ("", tarn_free_aside_name(dir.str("full")));
    EXPECT_EQ(EEXIST, errno) << "bounded: every name taken ends the search";

    tarn_start_item folder;
    folder.path = folder.replaced = x;
    folder.aside = tarn_aside_name(x);
    folder.what = x + " is writable by group or others (mode 777)";
    folder.carries = true;
    tarn_carry_over(&folder, {"mv " + folder.aside + "/a " + x + "/a"});
    tarn_verdict v;
    v.fault = tarn_fault::other_owner;
    v.path = x + "/qo_am.ini";
    v.uid = 65534;
    v.itself = v.file = true;
    tarn_start_item file = tarn_file_item(v, x + "/qo_am.ini", tarn_use::settings);
    EXPECT_EQ("mv " + x + "/qo_am.ini " + x + "/qo_am.ini.untrusted", file.command);
    tarn_left_behind(&file, folder);
    tarn_start_refusal r;
    r.add(folder);
    r.add(file);
    const std::string command = "mv -T " + x + " " + x + ".untrusted.3 && mkdir -m 755 " + x + " && mv " + x +
                                ".untrusted.3/a " + x + "/a";
    EXPECT_EQ((std::vector<std::string>{
                  "the folder " + folder.what + ", and 1 more file (below): mend them all at once (" + command +
                      "); not starting.",
                  "  " + folder.what + ": replace it with a new one of " + tarn_own_words() +
                      " and carry over, each by its name, only the daemon's own files of the old one (" + command +
                      "); a file not found at its name then stays behind in " + x + ".untrusted.3",
                  "  " + x + "/qo_am.ini is owned by another user (uid 65534): it stays behind in " + x +
                      ".untrusted.3 as " + x + " is replaced"}),
              r.lines());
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
