/* How the daemon program starts, tried from outside: by another user, with
 * a caller that goes, with names planted where it works. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "daemon_root.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/wait.h"
#ifdef TARN_AMCMD
#include "e2e_daemon_util.h"
#endif

namespace {

const char kReady[] = "Change TARN state ready done";
/* Logged by the worker once it told the caller it is ready. */
const char kToldReady[] = "wxLogging has been initialized entering main loop";

std::set<std::string> Entries(const std::string &folder)
{
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

/* The program in daemon mode from the installed program's path, or in the
 * foreground; both streams go to a file beside the root (not in it). */
class DaemonStart : public DaemonModeTest {
protected:
    void SetUp() override
    {
        DaemonModeTest::SetUp();
        out = root.dir + "/out.txt";
        root.StandardMapping("");
    }

    tarn_test::ChildProcess Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv{link};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> full{"QOA_ROOT=" + root.dir};
        full.insert(full.end(), env.begin(), env.end());
        return tarn_test::ChildProcess(argv, out, full);
    }
    bool Logged(const std::string &text) const { return root.Log().find(text) != std::string::npos; }

    /* The monitor runs the installation's cleanup script before each
     * worker: this one says it waits, then waits for Go (at most ten
     * minutes), so the monitor is held before any worker could be ready. */
    void HoldBeforeTheWorker()
    {
        const std::string script = root.dir + "/opt/qo_agent/qo_am.cleanup";
        WriteFile(script, "#!/bin/sh\n"
                          ": > '" + root.dir + "/waiting'\n"
                          "i=0; while [ ! -e '" + root.dir + "/go' ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n");
        ASSERT_EQ(0, chmod(script.c_str(), 0755));
    }
    bool WaitHeld() const
    {
        return WaitFor([&] { return tarn_test::FileExists(root.dir + "/waiting"); }, kStep);
    }
    void Go() const { WriteFile(root.dir + "/go", ""); }

    /* The daemon runs and serves; SIGTERM to its monitor ends it and its
     * pid file. */
    void ExpectServesThenStop()
    {
        ASSERT_TRUE(WaitFor([&] { return Logged(kToldReady); }, kStep)) << root.Log();
        const pid_t monitor = MonitorPid();
        ASSERT_TRUE(Alive(monitor)) << root.Log();
        EXPECT_EQ(1u, tarn_test::CountOf(root.Log(), "[DAEMON] Monitor process ")) << "one worker\n" << root.Log();
        kill(monitor, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
        EXPECT_FALSE(tarn_test::FileExists(pidfile));
    }

    std::string out;
};

/* A stale pid file names a process that is not the daemon, however it
 * calls itself: of the test's own user, or of a user who is not root who
 * made it run under the daemon's program path (such a user can fork until
 * one of its processes has the pid a crashed daemon left). While the
 * folder's lock is free no daemon runs, and the start goes on. */
TEST(DaemonStartPidFile, AProcessCalledAsTheDaemonIsNotTheDaemon)
{
    struct Case {
        const char *name;
        bool other_user;
    } const cases[] = {{"the test's own", false}, {"another user's", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && geteuid() != 0)
            continue;
        Root root;
        root.StandardMapping("");
        const std::string link = root.dir + "/opt/qo_agent/qo_am", pidfile = root.work + "/qo_am.pid";
        ASSERT_EQ(0, symlink(TARN_BIN, link.c_str()));
        std::vector<std::string> argv{"/bin/bash", "-c", "exec -a '" + link + "' sleep 600"};
        if (c.other_user)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        tarn_test::ChildProcess fake(argv, root.dir + "/fake.txt");
        const std::string cmdline = "/proc/" + std::to_string(fake.Pid()) + "/cmdline";
        ASSERT_TRUE(WaitFor([&] { return ReadFile(cmdline) == link + std::string("\0" "600\0", 5); }, kStep))
            << ReadFile(cmdline);
        WriteFile(pidfile, std::to_string(fake.Pid()) + "\n");

        tarn_test::ChildProcess start({link}, root.dir + "/out.txt", {"QOA_ROOT=" + root.dir});
        EXPECT_EQ(0, start.Wait(kStep)) << ReadFile(root.dir + "/out.txt");
        const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
        EXPECT_NE(fake.Pid(), monitor);
        EXPECT_TRUE(monitor > 1 && kill(monitor, 0) == 0) << root.Log();
        const std::string log = root.Log(), pid = std::to_string(fake.Pid());
        EXPECT_NE(std::string::npos, log.find("Process " + pid + " not running, r_code= 0")) << log;
        EXPECT_NE(std::string::npos, log.find("qo_am.pid (" + pid + ") is not running, and delete the file.")) << log;
        EXPECT_EQ(-1, fake.Wait(std::chrono::milliseconds(0))) << "left alone";
        kill(monitor, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return kill(monitor, 0) != 0; }, kStep)) << root.Log();
        KillDaemonGroup(monitor);
    }
}

/* The caller waits for the word that the daemon is ready. A caller that
 * goes before it (killed as a supervisor's time-out would; its terminal
 * hung up or Ctrl-C, which reach its whole process group) takes nothing
 * with it: the daemon runs on and serves. The start is held before its word
 * from outside: in the first child, still in the caller's process group
 * until it makes a session of its own, or in the monitor's cleanup script
 * before its worker. */
TEST_F(DaemonStart, TheDaemonRunsOnWhenItsCallerGoesBeforeTheWord)
{
    const std::string go = root.dir + "/go";
    struct Hold {
        const char *name;
        std::vector<std::string> env;
        std::string waiting;
    } const holds[] = {
        {"in the caller's group", {"TARN_TEST_HOLD_BEFORE_SESSION=" + go}, go + ".waiting"},
        {"before the worker", {}, root.dir + "/waiting"},
    };
    struct Way {
        const char *name;
        int sig;
        bool group;
    } const ways[] = {{"killed", SIGKILL, false}, {"hung up", SIGHUP, true}, {"Ctrl-C", SIGINT, true}};
    for (const Hold &h : holds) {
        for (const Way &w : ways) {
            SCOPED_TRACE(std::string(h.name) + ", " + w.name);
            for (const std::string &f : {root.work + "/qo_am.log", h.waiting, go})
                unlink(f.c_str());
            if (h.env.empty())
                HoldBeforeTheWorker();
            else
                unlink((root.dir + "/opt/qo_agent/qo_am.cleanup").c_str());
            auto caller = Run({}, h.env);
            ASSERT_TRUE(WaitFor([&] { return tarn_test::FileExists(h.waiting); }, kStep)) << root.Log();
            ASSERT_EQ(-1, caller.Wait(std::chrono::milliseconds(0))) << "the caller waits for the word";
            if (w.group)
                caller.Signal(w.sig);
            else
                kill(caller.Pid(), w.sig);
            EXPECT_EQ(128 + w.sig, caller.Wait(kStep));
            Go();
            ExpectServesThenStop();
        }
    }
}

/* Exit status 0 means a daemon serves, 1 that the start ended without
 * one: a worker that can not start ends the start. */
TEST_F(DaemonStart, AWorkerThatCanNotStartEndsTheStartWithOne)
{
    struct Case {
        const char *name;
        std::string cmd_args;
        bool bad_mapping;
        std::string line;
    } const cases[] = {
        {"a mapping that does not parse", "", true, "[qo_am/3] | Parse XML buffer failed"},
        {"a module that fails to start", "fail_start=1", false, "[qo_am/2] | Start plugins failed, abort | "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((root.work + "/qo_am.log").c_str());
        root.StandardMapping(c.cmd_args);
        if (c.bad_mapping)
            WriteFile(root.work + "/feature_set_mapping.cfg", std::string(200, '\x5a'));
        auto caller = Run({});
        EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
        EXPECT_NE(std::string::npos,
                  ReadFile(out).find("tarn: the daemon ended its start without serving; its log: " + root.work +
                                     "/qo_am.log"))
            << ReadFile(out);
        EXPECT_TRUE(Logged(c.line)) << root.Log();
        EXPECT_TRUE(WaitFor([&] { return !tarn_test::FileExists(pidfile); }, kStep)) << "the monitor ended";
    }
}

/* A monitor held before its word keeps the caller no longer than the
 * bound: past it the caller says so, where the log is, and exits 2. The
 * daemon is left to come up. */
TEST_F(DaemonStart, TheCallersWaitIsBounded)
{
    HoldBeforeTheWorker();
    auto caller = Run({}, {"TARN_TEST_READY_WAIT_S=1"});
    EXPECT_EQ(2, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the daemon has not reported ready within 1 seconds; it may "
                                                    "still be starting. Its log: " +
                                                    root.work + "/qo_am.log\n"))
        << ReadFile(out);
    ASSERT_TRUE(WaitHeld());
    Go();
    ExpectServesThenStop();
}

/* A FIFO at the pid file's name holds up neither the start nor the end:
 * it is a pid file that can not be read. */
TEST_F(DaemonStart, AFifoAtThePidFilesNameHoldsNothingUp)
{
    ASSERT_EQ(0, mkfifo(pidfile.c_str(), 0644));
    auto caller = Run({});
    ASSERT_EQ(0, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_TRUE(Logged("Could not read pid from pidfile " + pidfile)) << root.Log();
    const pid_t monitor = MonitorPid();
    ASSERT_TRUE(Alive(monitor)) << root.Log();
    struct stat st;
    ASSERT_EQ(0, lstat(pidfile.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));

    ASSERT_EQ(0, unlink(pidfile.c_str()));
    ASSERT_EQ(0, mkfifo(pidfile.c_str(), 0644));
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
    EXPECT_TRUE(Logged("should not delete pid file (0).")) << root.Log();
    EXPECT_TRUE(tarn_test::FileExists(pidfile));
}

/* Output to a file: what the start prints before its forks is printed
 * once, not again by each process that the forks copied it into (up to the
 * last line before the first fork, which a higher level shows). */
TEST_F(DaemonStart, EachLineOfTheStartIsPrintedOnce)
{
    auto caller = Run({"-v", "7"});
    ASSERT_EQ(0, caller.Wait(kStep)) << ReadFile(out);
    const std::string text = ReadFile(out);
    for (const char *line : {"[TARNPrefix] Mode -> TARN_QOA_MODE", "[DAEMON] do_daemon is doing", "No pidfile found",
                             "[DAEMON] First fork()", "(1) We're the parent"})
        EXPECT_EQ(1u, tarn_test::CountOf(text, line)) << line << "\n" << text;
    ExpectServesThenStop();
}

/* Folders another user can change are refused before anything is written
 * there, in either mode: the working folder, the path table's folder (state
 * file, pid file, monitor's log) when the working folder is another, and
 * the log folder given. */
TEST_F(DaemonStart, FoldersOthersCanChangeAreRefused)
{
    const std::string elsewhere = root.dir + "/elsewhere", logs = root.dir + "/logs";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
    ASSERT_EQ(0, mkdir(logs.c_str(), 0755));
    struct Case {
        const char *name;
        std::string folder;
        mode_t mode;
        uid_t owner;
        std::vector<std::string> args;
        std::string said;
    } const cases[] = {
        {"open to all, daemon mode", root.work, 01777, 0, {}, "is writable by group or others (mode 1777)"},
        {"open to all, foreground", root.work, 01777, 0, {"-n"}, "is writable by group or others (mode 1777)"},
        {"group-writable", root.work, 0775, 0, {}, "is writable by group or others (mode 775)"},
        {"the path table's, another working folder", root.work, 01777, 0, {"-n", "-d", elsewhere},
         "is writable by group or others (mode 1777)"},
        {"the log folder given", logs, 01777, 0, {"-g", logs}, "is writable by group or others (mode 1777)"},
        {"another user's", root.work, 0755, tarn_test::kNobody, {}, "is owned by another user (uid 65534)"},
        {"another user's working folder", elsewhere, 0755, tarn_test::kNobody, {"-n", "-d", elsewhere},
         "is owned by another user (uid 65534)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && geteuid() != 0)
            continue;
        ASSERT_EQ(0, chmod(c.folder.c_str(), c.mode));
        ASSERT_EQ(0, chown(c.folder.c_str(), c.owner != 0 ? c.owner : geteuid(), static_cast<gid_t>(-1)));
        const std::set<std::string> before = Entries(c.folder), before_work = Entries(root.work);
        auto start = Run(c.args);
        EXPECT_EQ(1, start.Wait(kStep)) << ReadFile(out);
        EXPECT_NE(std::string::npos,
                  ReadFile(out).find("tarn: the folder " + c.folder + " " + c.said + "; not starting.\n"))
            << ReadFile(out);
        EXPECT_EQ(before, Entries(c.folder)) << "nothing written there";
        EXPECT_EQ(before_work, Entries(root.work));
        ASSERT_EQ(0, chmod(c.folder.c_str(), 0755));
        ASSERT_EQ(0, chown(c.folder.c_str(), geteuid(), static_cast<gid_t>(-1)));
    }
}

/* A working folder that does not exist is named, and nothing lands in the
 * folder the start was made from instead. */
TEST_F(DaemonStart, AMissingWorkingFolderIsNamed)
{
    const std::string from = root.dir + "/from";
    ASSERT_EQ(0, mkdir(from.c_str(), 0755));
    tarn_test::RunShell("rm -rf '" + root.work + "'");
    for (const char *mode : {"", "-n"}) {
        SCOPED_TRACE(mode);
        const tarn_test::ProgramResult r = tarn_test::RunProgram(
            link, *mode ? std::vector<std::string>{mode} : std::vector<std::string>{}, {"QOA_ROOT=" + root.dir}, from);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("tarn: the working folder " + root.work + "/ is missing; not starting.\n"))
            << r.err;
        EXPECT_EQ(std::set<std::string>{}, Entries(from));
    }
}

/* Whatever stands at the lock file's name stops every start, which names
 * it; it stays as it is, and no start runs without the lock. */
TEST_F(DaemonStart, WhatStandsAtTheLockFilesNameStopsEveryStart)
{
    const std::string lock = root.work + "/.tarn.lock";
    ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
    WriteFile(lock + "/slip", "root's");
    for (const char *mode : {"", "-n"}) {
        SCOPED_TRACE(mode);
        auto start = Run(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
        EXPECT_EQ(1, start.Wait(kStep)) << ReadFile(out);
        const std::string text = ReadFile(out);
        EXPECT_NE(std::string::npos, text.find("tarn: can not take the lock of " + root.work + ": " + lock +
                                               " is a folder, not the daemon's lock file: move it out of the way; "
                                               "not starting.\n"))
            << text;
        EXPECT_EQ(std::string::npos, text.find("anew")) << text;
        EXPECT_EQ("root's", ReadFile(lock + "/slip"));
        EXPECT_FALSE(tarn_test::FileExists(root.work + "/qo_am.shm")) << "nothing of the daemon's";
    }
}

/* A user who is not root starting the daemon on root's folder is told that
 * the lock can not be taken and why, at once. */
TEST_F(DaemonStart, AnotherUsersStartOnRootsFolderIsToldWhy)
{
    TARN_TEST_REQUIRE_ROOT();
    ASSERT_EQ(0, chmod(root.dir.c_str(), 0755));
    const std::string lock = root.work + "/.tarn.lock";
    const int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const char *mode : {"", "-n"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", link};
        if (*mode)
            argv.push_back(mode);
        tarn_test::ChildProcess start(argv, out, {"QOA_ROOT=" + root.dir});
        EXPECT_EQ(1, start.Wait(kStep)) << ReadFile(out);
        const std::string text = ReadFile(out);
        EXPECT_NE(std::string::npos, text.find("tarn: can not take the lock of " + root.work + ": " + lock +
                                               " belongs to uid 0 and this start runs as uid 65534; not "
                                               "starting.\n"))
            << text;
        EXPECT_EQ(std::string::npos, text.find("anew")) << text;
    }
}

#ifdef TARN_AMCMD
/* The run script holds the same lock first, by the same rules, and is held
 * up by nothing planted there. */
TEST(RunScriptStart, FoldersOthersCanChangeAndStraysAtTheLockNameAreRefused)
{
    struct Case {
        const char *name;
        mode_t mode;
        bool fifo; /* else a folder */
        std::string said;
    } const cases[] = {
        {"a FIFO in a folder open to all", 01777, true, "the folder WORK is writable by group or others (mode 1777)"},
        {"a FIFO", 0755, true, "WORK/.tarn.lock is not a regular file, not the daemon's lock file"},
        {"a folder", 0755, false, "WORK/.tarn.lock is not a regular file, not the daemon's lock file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg", "", false);
        ASSERT_TRUE(tarn_test::MakeFolders(d.work));
        ASSERT_EQ(0, chmod(d.work.c_str(), c.mode));
        const std::string lock = d.work + "/.tarn.lock";
        ASSERT_EQ(0, c.fifo ? mkfifo(lock.c_str(), 0600) : mkdir(lock.c_str(), 0700));
        d.Start();
        EXPECT_EQ(1, d.Wait(std::chrono::seconds(120))) << ReadFile(d.log);
        std::string said = c.said;
        said.replace(said.find("WORK"), 4, d.work);
        EXPECT_NE(std::string::npos, ReadFile(d.log).find("run-daemon.sh: " + said)) << ReadFile(d.log);
        struct stat st;
        ASSERT_EQ(0, lstat(lock.c_str(), &st));
        EXPECT_EQ(c.fifo, S_ISFIFO(st.st_mode)) << "left where it stands";
        ASSERT_EQ(0, chmod(d.work.c_str(), 0755));
    }
}
#endif

} // namespace
