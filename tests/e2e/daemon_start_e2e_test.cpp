/* How the daemon program starts, tried from outside: by another user, with
 * a caller that goes, with names planted where it works. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "daemon_root.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/wait.h"
#ifdef TARN_AMCMD
#include "amcmd_client.h"
#include "e2e_daemon_util.h"
#endif

namespace {

const char kReady[] = "Change TARN state ready done";
/* Logged by the worker once it told the caller it serves. */
const char kServing[] = "[MAIN] Every server listens: ready to serve";

/* A program of the user nobody, called "cat", that holds the lock of a
 * file it could open; its answer is its pid, or "n". */
struct NobodysCatHolds : tarn_test::Holder {
    explicit NobodysCatHolds(const std::string &file)
        : tarn_test::Holder(
              [&] {
                  prctl(PR_SET_NAME, "cat");
                  return tarn_test::OpenAndFlock(file) ? std::to_string(getpid()) : std::string("n");
              },
              tarn_test::kNobody)
    {
    }
};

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
        ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << root.Log();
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
 * one: a worker that can not start ends the start, and the caller's line
 * says which step failed, in both modes. */
TEST_F(DaemonStart, AWorkerThatCanNotStartEndsTheStartWithOne)
{
    struct Case {
        const char *name;
        std::string cmd_args;
        bool bad_mapping;
        std::string line, why;
    } const cases[] = {
        {"a mapping that does not parse", "", true, "[qo_am/3] | Parse XML buffer failed",
         "the feature set mapping can not be read"},
        {"a module that fails to start", "fail_start=1", false, "[qo_am/2] | Start plugins failed, abort | ",
         "a module can not be started"},
    };
    for (const char *mode : {"", "-n"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (*mode ? " (foreground)" : ""));
            unlink((root.work + "/qo_am.log").c_str());
            root.StandardMapping(c.cmd_args);
            if (c.bad_mapping)
                WriteFile(root.work + "/feature_set_mapping.cfg", std::string(200, '\x5a'));
            auto caller = Run(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
            EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
            const std::string said = *mode ? "tarn: " + c.why + "; the daemon ends.\n"
                                           : "tarn: " + c.why + "; the daemon ended its start. Its log: " + root.work +
                                                 "/qo_am.log\n";
            EXPECT_NE(std::string::npos, ReadFile(out).find(said)) << ReadFile(out);
            EXPECT_TRUE(Logged(c.line)) << root.Log();
            EXPECT_TRUE(Logged("[MAIN] " + c.why + "; the start ends")) << root.Log();
            EXPECT_TRUE(WaitFor([&] { return !tarn_test::FileExists(pidfile); }, kStep)) << "the monitor ended";
        }
    }
}

/* The monitor killed while its worker starts: the worker ends, and the
 * caller hears 1, not the 0 of a daemon that is gone. The worker is held
 * stopped over the kill and the server's listening, so that it finds both
 * at once when it runs again. */
TEST_F(DaemonStart, AMonitorKilledBeforeTheWordEndsTheStartWithOne)
{
    const std::string let = root.dir + "/listen";
    root.StandardMapping("serve_after=" + let);
    auto caller = Run({});
    ASSERT_TRUE(WaitFor([&] { return Logged(kReady); }, kStep)) << root.Log();
    const pid_t monitor = MonitorPid();
    ASSERT_TRUE(Alive(monitor));
    const std::string children =
        ReadFile("/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children");
    const pid_t worker = static_cast<pid_t>(atoi(children.c_str()));
    ASSERT_TRUE(Alive(worker)) << children;
    ASSERT_EQ(0, kill(worker, SIGSTOP));
    kill(monitor, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
    WriteFile(let + ".new", "");
    ASSERT_EQ(0, rename((let + ".new").c_str(), let.c_str()));
    ASSERT_EQ(0, kill(worker, SIGCONT));
    EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_NE(std::string::npos,
              ReadFile(out).find("tarn: its monitor ended before the daemon served; the daemon ended its start."))
        << ReadFile(out);
    EXPECT_TRUE(WaitFor([&] { return !Alive(worker); }, kStep)) << root.Log();
    EXPECT_FALSE(Logged(kServing)) << root.Log();
}

/* A caller whose output streams are a pipe no one reads (tarn | true, a
 * supervisor that went) is not ended by the lines it prints: the start
 * goes on, in both modes. */
TEST_F(DaemonStart, AClosedOutputEndsNoStart)
{
    /* The pipe's reading end is closed before the program runs: the first
     * write raises the signal, whatever the machine's pace. */
    const std::string dead_pipe =
        "pipe(my $r, my $w) or die; close $r; open(STDOUT, '>&', $w) or die; open(STDERR, '>&', $w) or die; "
        "close $w; exec @ARGV or die";
    for (const char *mode : {"", "-n"}) {
        SCOPED_TRACE(*mode ? "foreground" : "daemon mode");
        unlink((root.work + "/qo_am.log").c_str());
        std::vector<std::string> argv{"/usr/bin/perl", "-e", dead_pipe, "--", link};
        if (*mode)
            argv.push_back(mode);
        tarn_test::ChildProcess start(argv, out, {"QOA_ROOT=" + root.dir});
        if (*mode) {
            ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << ReadFile(out) << root.Log();
            start.Signal(SIGTERM);
            EXPECT_EQ(0, start.Wait(kStep)) << root.Log();
            continue;
        }
        ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out) << root.Log();
        ExpectServesThenStop();
    }
}

/* A pid file naming a process that ended but is not reaped yet (a killed
 * monitor whose new parent has not waited for it) names no running
 * daemon: the refusal's line says what the lock says. */
TEST_F(DaemonStart, AnEndedProcessNamedByThePidFileIsNotRunning)
{
    const int lock = open((root.work + "/.tarn.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(0, flock(lock, LOCK_EX | LOCK_NB));
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(ended) + "/stat").find(") Z ") != std::string::npos; },
                        kStep));
    WriteFile(pidfile, std::to_string(ended) + "\n");
    auto caller = Run({});
    EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
    const std::string pid = std::to_string(ended);
    EXPECT_TRUE(Logged("qo_am.pid (" + pid + ") is not running, but another qo_am process holds the folder's lock."))
        << root.Log();
    EXPECT_FALSE(Logged("qo_am.pid (" + pid + ") is running.")) << root.Log();
    waitpid(ended, nullptr, 0);
    close(lock);
    unlink(pidfile.c_str());
}

/* Once the worker said why its start failed, the caller does not wait out
 * its bound for a stop that hangs: 1 with the line, not 2 "may still be
 * starting". */
TEST_F(DaemonStart, AFailureIsToldThoughTheStopHangs)
{
    const std::string let = root.dir + "/listen";
    WriteFile(let, "fail");
    root.StandardMapping("serve_after=" + let + ",stop_sleep_ms=600000");
    root.Settings("main=tarn_exit_timeout=600\n");
    auto caller = Run({});
    EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the probe's server can not listen on " + let +
                                                    "; the daemon ended its start."))
        << ReadFile(out);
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

/* A FIFO at the pid file's name holds up neither the start nor the end: the
 * start removes it, saying so, and the monitor lays its pid file; one laid
 * once it runs is a pid file that can not be read. */
TEST_F(DaemonStart, AFifoAtThePidFilesNameHoldsNothingUp)
{
    ASSERT_EQ(0, mkfifo(pidfile.c_str(), 0644));
    auto caller = Run({});
    ASSERT_EQ(0, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: " + pidfile + " is not a regular file (a FIFO): removed; "
                                                    "the daemon lays its own file there.\n"))
        << ReadFile(out);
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

/* A daemon-mode start that comes up prints nothing, even at a level that
 * logs its every step and with no settings file (as after it was moved
 * aside: the defaults are taken, said nowhere): the monitor's lines made before its first fork go
 * to its log, each once, not again by each process the forks copied them
 * into. The daemon's own lines made before its logger starts are not
 * GLib's "** Message" lines on the caller's terminal either. */
TEST_F(DaemonStart, AStartThatComesUpPrintsNothing)
{
    auto caller = Run({"-v", "7"});
    ASSERT_EQ(0, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_EQ("", ReadFile(out));
    ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << root.Log();
    const std::string log = root.Log();
    for (const char *line :
         {"[DAEMON] do_daemon is doing", "No pidfile found", "[DAEMON] First fork()", "(1) We're the parent"})
        EXPECT_EQ(1u, tarn_test::CountOf(log, line)) << line << "\n" << log;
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
    /* Whose own the advice asks for: the daemon's user's. */
    const std::string own = geteuid() == 0 ? "root's own" : "uid " + std::to_string(geteuid()) + "'s own";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        /* Group-writable: by a group shared with nobody (the owner's
         * private group would write as the owner). */
        const gid_t group = (c.mode & 022) == 020 ? tarn_test::kNobody : getegid();
        if ((c.owner != 0 || group != getegid()) && geteuid() != 0) {
            printf("row \"%s\" left out: it needs root to give the folder to another user or group\n", c.name);
            continue;
        }
        ASSERT_EQ(0, chmod(c.folder.c_str(), c.mode));
        ASSERT_EQ(0, chown(c.folder.c_str(), c.owner != 0 ? c.owner : geteuid(), group));
        ASSERT_EQ(0, chmod(c.folder.c_str(), c.mode));
        const std::set<std::string> before = Entries(c.folder), before_work = Entries(root.work);
        auto start = Run(c.args);
        EXPECT_EQ(1, start.Wait(kStep)) << ReadFile(out);
        /* With what to do about it, for what the folder is to the daemon. */
        const std::string own = geteuid() == 0 ? "root's own" : "uid " + std::to_string(geteuid()) + "'s own";
        /* Replaced, never closed in place: moved aside, made anew, and what
         * of it the daemon would take (the mapping, in the working folder)
         * carried over by name. */
        const auto replace = [&](const std::string &role, bool mapping) {
            const std::string aside = c.folder + ".untrusted";
            std::string command = "mv -T " + c.folder + " " + aside + " && mkdir -m 755 " + c.folder;
            if (mapping)
                command += " && { mv -t " + c.folder + " " + aside + "/feature_set_mapping.cfg || :; }";
            return ": " + role + "replace it with a new one of " + own +
                   (mapping ? " and carry over, each by its name, only the daemon's own files of the old one (" +
                                  command + "); a file not found at its name then stays behind in " + aside
                            : " (" + command + "): nothing in the old one is the daemon's own to carry over");
        };
        const std::string table = "it is the path table's folder (the state file, the pid file, the monitor's log), "
                                  "fixed by QOA_ROOT or the build, not by -d; ";
        const std::string advice =
            c.folder == elsewhere ? replace("it is the working folder (the settings, the mapping, the key, the stored "
                                            "documents); ",
                                            false)
            : c.folder == logs    ? ": others may put names in it; use a log folder of its own in it (-g " + logs +
                                     "/logs, which the start makes)"
                                  : replace(table, c.args.size() < 2);
        EXPECT_NE(std::string::npos,
                  ReadFile(out).find("tarn: the folder " + c.folder + " " + c.said + advice + "; not starting.\n"))
            << ReadFile(out);
        EXPECT_EQ(before, Entries(c.folder)) << "nothing written there";
        EXPECT_EQ(before_work, Entries(root.work));
        ASSERT_EQ(0, chmod(c.folder.c_str(), 0755));
        ASSERT_EQ(0, chown(c.folder.c_str(), geteuid(), getegid()));
    }
}

/* The command in a refusal's line that follows `after`, up to its ")". */
std::string CommandIn(const std::string &line, const std::string &after)
{
    const size_t from = line.find(after);
    if (from == std::string::npos)
        return "";
    const size_t start = from + after.size(), end = line.find(')', start);
    return end == std::string::npos ? "" : line.substr(start, end - start);
}

/* A working folder of the path table that does not exist: the root is not
 * laid. The line names the command that lays it and starts the daemon on
 * it, and nothing lands in the folder the start was made from instead.
 * Followed as printed, and stopped, the same start comes up. */
TEST_F(DaemonStart, AMissingWorkingFolderIsNamed)
{
    const std::string from = root.dir + "/from";
    ASSERT_EQ(0, mkdir(from.c_str(), 0755));
    tarn_test::RunShell("rm -rf '" + root.work + "'");
    std::string lay;
    for (const char *mode : {"", "-n"}) {
        SCOPED_TRACE(mode);
        const tarn_test::ProgramResult r = tarn_test::RunProgram(
            link, *mode ? std::vector<std::string>{mode} : std::vector<std::string>{}, {"QOA_ROOT=" + root.dir}, from);
        EXPECT_EQ(1, r.status) << r.err;
        lay = r.err.substr(0, r.err.find(", which starts")).substr(r.err.find("Lay it with ") + 12);
        EXPECT_EQ("tarn: the working folder " + root.work + " is missing: the root is not laid; not starting. Lay it "
                  "with " + lay + ", which starts the daemon on it in the foreground (Ctrl-C stops it once it "
                  "serves). Then this start works too.\n",
                  r.err);
        EXPECT_NE(std::string::npos, lay.find("/scripts/run-daemon.sh ")) << lay;
        EXPECT_EQ(std::set<std::string>{}, Entries(from));
    }
    {
        tarn_test::ChildProcess laid({"/bin/bash", "-c", lay}, root.dir + "/laid.txt");
        ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << ReadFile(root.dir + "/laid.txt");
        laid.Signal(SIGINT);
        ASSERT_EQ(0, laid.Wait(kStep)) << ReadFile(root.dir + "/laid.txt");
    }
    unlink((root.work + "/qo_am.log").c_str());
    auto start = Run({});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    ExpectServesThenStop();
}

/* Each refusal a newcomer meets with -d, -g or -f gives every step at once:
 * its command, run as printed, and the start it names then comes up. */
TEST_F(DaemonStart, EachRefusalFollowedAsPrintedEndsInAStart)
{
    const std::string own = root.dir + "/own", pub = root.dir + "/pub";
    const std::string mapping = root.work + "/feature_set_mapping.cfg";
    ASSERT_EQ(0, mkdir(own.c_str(), 0755));
    ASSERT_EQ(0, chmod(own.c_str(), 0755));
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777));
    const std::string mine = geteuid() == 0 ? "root's own" : "uid " + std::to_string(geteuid()) + "'s own";
    const auto reach = [](const std::string &work) {
        return "amcmd reaches the daemon there as amcmd -s " + work + "/am_cmd_socket send N";
    };
    struct Case {
        const char *name;
        std::vector<std::string> args, again; /* the start refused; as advised */
        std::string line, after;              /* the refusal; its command follows `after` */
    } const cases[] = {
        {"-d with two folders missing", {"-d", own + "/a/b"}, {"-d", own + "/a/b"},
         "tarn: the working folder " + own + "/a/b can not be made: " + own + "/a is missing: make the folders and "
         "put in what the daemon needs (mkdir -m 755 " + own + "/a && mkdir -m 755 " + own + "/a/b && install -m 644 " +
             mapping + " " + own + "/a/b/feature_set_mapping.cfg), then start with -d " + own + "/a/b; " +
             reach(own + "/a/b") + "; not starting.\n",
         "needs ("},
        {"-d a new folder", {"-d", own + "/c"}, {"-d", own + "/c"},
         "tarn: the working folder " + own + "/c holds no mapping (feature_set_mapping.cfg), which names the modules "
         "to load; not starting. Put one in (install -m 644 " + mapping + " " + own + "/c/feature_set_mapping.cfg) "
         "and start again; " + reach(own + "/c") + ".\n",
         "Put one in ("},
        {"-d straight in a shared folder", {"-d", pub + "/new"}, {"-d", pub + "/new/am"},
         "tarn: the folder " + pub + " is writable by group or others (mode 1777): it would be the working folder's "
         "parent, which holds the event sockets, guests/ and patterns/; use a working folder one level deeper "
         "(mkdir -m 755 " + pub + "/new && mkdir -m 755 " + pub + "/new/am && install -m 644 " + mapping + " " + pub +
             "/new/am/feature_set_mapping.cfg), and start with -d " + pub + "/new/am; " + reach(pub + "/new/am") +
             "; not starting.\n",
         "deeper ("},
        /* The start makes the log folder itself once the way to it is made. */
        {"-g with three folders missing", {"-g", own + "/l/m/logs"}, {"-g", own + "/l/m/logs"},
         "tarn: the folder " + own + "/l is missing: make it and the folders below it on the way to the log folder "
         "(mkdir -m 755 " + own + "/l && mkdir -m 755 " + own + "/l/m); not starting.\n",
         "log folder ("},
        {"-f missing below a shared folder", {"-f", pub + "/x/y/qo_am.ini"}, {"-f", pub + "/x/y/qo_am.ini"},
         "tarn: the file " + pub + "/x/y/qo_am.ini is missing, and another user could make it: " + pub +
             " is writable by group or others (mode 1777): others may put names in it; make a folder of " + mine +
             " for it (mkdir -m 755 " + pub + "/x && mkdir -m 755 " + pub + "/x/y), put the settings there if any, "
             "and start with -f " + pub + "/x/y/qo_am.ini; not starting.\n",
         "for it ("},
        {"-f straight in a shared folder", {"-f", pub + "/s.ini"}, {"-f", pub + "/s/s.ini"},
         "tarn: the file " + pub + "/s.ini is missing, and another user could make it: " + pub +
             " is writable by group or others (mode 1777): others may put names in it; make a folder of " + mine +
             " for it (mkdir -m 755 " + pub + "/s), put the settings there if any, and start with -f " + pub +
             "/s/s.ini; not starting.\n",
         "for it ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const tarn_test::ProgramResult r = tarn_test::RunProgram(link, c.args, {"QOA_ROOT=" + root.dir});
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.line)) << r.err;
        const std::string command = CommandIn(r.err, c.after);
        ASSERT_EQ(0, tarn_test::RunShell(command)) << command;
        if (c.again[0] == "-f") {
            /* "put the settings there": a settings file given is said when missing */
            WriteFile(c.again[1], "main=debug_level=5\n");
            ASSERT_EQ(0, chmod(c.again[1].c_str(), 0644));
        }
        auto start = Run(c.again);
        ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
        EXPECT_EQ("", ReadFile(out));
        if (c.again[0] == "-g") {
            EXPECT_TRUE(tarn_test::FileExists(c.again[1] + "/qo_am.log"));
        }
        const pid_t monitor = MonitorPid();
        ASSERT_TRUE(Alive(monitor));
        kill(monitor, SIGTERM);
        ASSERT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
    }
}

/* Every folder the start makes is judged first as the start will judge it
 * once made: a refused start makes nothing (not through another user's
 * link, not in a shared folder that can not hold the working folder's
 * neighbours, not a log folder while another folder fails), and says why
 * on standard error. So does a working folder that can not be made, beside
 * the line on standard output. */
TEST_F(DaemonStart, AFolderIsJudgedBeforeItIsMade)
{
    const std::string pub = root.dir + "/pub", target = root.dir + "/target", lnk = pub + "/lnk";
    const std::string guests = root.dir + "/var/opt/qo_agent/guests";
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777));
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void()> lay, undo;
        std::vector<std::string> args;
        std::string err, out; /* the lines on each stream */
        std::string not_made;
    } const cases[] = {
        {"through another user's link", true,
         [&] {
             ASSERT_EQ(0, symlink(target.c_str(), lnk.c_str()));
             ASSERT_EQ(0, lchown(lnk.c_str(), tarn_test::kNobody, tarn_test::kNobody));
         },
         [&] { unlink(lnk.c_str()); }, {"-d", lnk + "/made"},
         "tarn: the folder " + lnk + " is a symbolic link of another user (uid 65534): give the folder by a path "
                                     "without it; not starting.\n",
         "", target + "/made"},
        {"straight in a shared folder", false, [] {}, [] {}, {"-d", pub + "/new"},
         "tarn: the folder " + pub + " is writable by group or others (mode 1777): it would be the working folder's "
                                     "parent, which holds the event sockets, guests/ and patterns/; use a working "
                                     "folder one level deeper (mkdir -m 755 " + pub + "/new && mkdir -m 755 " + pub +
             "/new/am && install -m 644 " + root.work + "/feature_set_mapping.cfg " + pub +
             "/new/am/feature_set_mapping.cfg), and start with -d " + pub + "/new/am; amcmd reaches the daemon there "
             "as amcmd -s " + pub + "/new/am/am_cmd_socket send N; not starting.\n",
         "", pub + "/new"},
        /* One line, each name as bash reads it back. */
        {"a name with a newline straight in a shared folder", false, [] {}, [] {}, {"-d", pub + "/a\nb"},
         "tarn: the folder " + pub + " is writable by group or others (mode 1777): it would be the working folder's "
                                     "parent, which holds the event sockets, guests/ and patterns/; use a working "
                                     "folder one level deeper (mkdir -m 755 $'" + pub + "/a\\nb' && mkdir -m 755 $'" + pub +
             "/a\\nb/am' && install -m 644 " + root.work + "/feature_set_mapping.cfg $'" + pub +
             "/a\\nb/am/feature_set_mapping.cfg'), and start with -d $'" + pub + "/a\\nb/am'; amcmd reaches the "
             "daemon there as amcmd -s $'" + pub + "/a\\nb/am/am_cmd_socket' send N; not starting.\n",
         "", pub + "/a\nb"},
        {"in a missing folder", false, [] {}, [] {}, {"-d", root.dir + "/none/w"},
         "tarn: the working folder " + root.dir + "/none/w can not be made: " + root.dir +
             "/none is missing: make the folders and put in what the daemon needs (mkdir -m 755 " + root.dir +
             "/none && mkdir -m 755 " + root.dir + "/none/w && install -m 644 " + root.work +
             "/feature_set_mapping.cfg " + root.dir + "/none/w/feature_set_mapping.cfg), then start with -d " +
             root.dir + "/none/w; amcmd reaches the daemon there as amcmd -s " + root.dir +
             "/none/w/am_cmd_socket send N; not starting.\n",
         "fail to write directory " + root.dir + "/none/w, exit.\n", root.dir + "/none"},
        {"a log folder while guests/ fails", false,
         [&] {
             ASSERT_EQ(0, mkdir(guests.c_str(), 0700));
             ASSERT_EQ(0, chmod(guests.c_str(), 0777));
         },
         [&] { rmdir(guests.c_str()); }, {"-g", root.dir + "/logs"},
         "tarn: the folder " + guests + " is writable by group or others (mode 777): it is the folder beside the "
                                        "working folder that holds the guests' folders and stores; replace it with a "
                                        "new one of " + (geteuid() == 0 ? std::string("root's own") : "uid " + std::to_string(geteuid()) + "'s own") + " (mv -T " + guests + " " + guests + ".untrusted && mkdir "
                                        "-m 755 " + guests + "): nothing in the old one is the daemon's own to carry "
                                        "over; not starting.\n",
         "", root.dir + "/logs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        ASSERT_NO_FATAL_FAILURE(c.lay());
        const tarn_test::ProgramResult r = tarn_test::RunProgram(link, c.args, {"QOA_ROOT=" + root.dir});
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
        if (c.out.empty()) {
            EXPECT_EQ(std::string::npos, r.out.find("fail to write directory")) << r.out;
        }
        EXPECT_FALSE(tarn_test::FileExists(c.not_made));
        EXPECT_EQ(std::set<std::string>{}, Entries(target));
        c.undo();
    }
}

/* Advice that makes a folder and one in it, followed as given, makes the
 * second only in a folder it made: never in one another user put at the
 * first name (in a shared folder, before the start or after its refusal). */
TEST_F(DaemonStart, AdviceMakesNothingInAFolderAnotherUserPutThere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to lay another user's folder";
    const std::string pub = root.dir + "/pub";
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777));
    const auto theirs = [](const std::string &folder) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
        ASSERT_EQ(0, chown(folder.c_str(), tarn_test::kNobody, tarn_test::kNobody));
    };
    struct Case {
        const char *name;
        std::string given, planted_before, planted_after;
    } const cases[] = {
        {"a working folder of theirs", pub + "/w", pub + "/w", pub + "/w.d"},
        {"a working folder straight in the shared folder", pub + "/fresh", "", pub + "/fresh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.planted_before.empty()) {
            ASSERT_NO_FATAL_FAILURE(theirs(c.planted_before));
        }
        const tarn_test::ProgramResult r = tarn_test::RunProgram(link, {"-d", c.given}, {"QOA_ROOT=" + root.dir});
        EXPECT_EQ(1, r.status) << r.err;
        const size_t from = r.err.find("(mkdir -m 755 "), to = r.err.find(')', from);
        ASSERT_NE(std::string::npos, to) << r.err;
        ASSERT_NO_FATAL_FAILURE(theirs(c.planted_after));
        EXPECT_NE(0, tarn_test::RunShell(r.err.substr(from + 1, to - from - 1) + " 2>/dev/null")) << r.err;
        EXPECT_EQ(std::set<std::string>{}, Entries(c.planted_after)) << r.err;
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

/* A loosened lock file that a program of another user holds, no daemon
 * running, withholds nothing: the start lays it anew, the daemon's own,
 * and runs. Loosened again while that daemon runs, the line names the
 * daemon, by its installed name, and says to leave the file. */
TEST_F(DaemonStart, ALoosenedLockFileHeldByAnotherUserIsLaidAnew)
{
    TARN_TEST_REQUIRE_ROOT();
    ASSERT_EQ(0, chmod(root.dir.c_str(), 0755)); /* the user nobody must reach it */
    const std::string lock = root.work + "/.tarn.lock";
    WriteFile(lock, "");
    ASSERT_EQ(0, chmod(lock.c_str(), 0644));
    struct stat old;
    ASSERT_EQ(0, lstat(lock.c_str(), &old));
    const NobodysCatHolds nobody(lock);
    ASSERT_NE("n", nobody.Answer());
    auto start = Run({});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    EXPECT_EQ(std::string::npos, ReadFile(out).find("held by")) << ReadFile(out);
    /* Said, once: another user could open it. */
    const std::string said = "tarn: the lock file " + lock +
                             " was laid anew because another user (uid 65534) held it open: the file or its folder "
                             "was open to others.\n";
    const std::string first = ReadFile(out);
    EXPECT_NE(std::string::npos, first.find(said)) << first;
    EXPECT_EQ(first.find(said), first.rfind(said)) << first;
    struct stat now;
    ASSERT_EQ(0, lstat(lock.c_str(), &now));
    EXPECT_NE(old.st_ino, now.st_ino) << "laid anew";
    EXPECT_EQ(0600u, now.st_mode & 07777);
    EXPECT_EQ(0u, now.st_uid);

    ASSERT_EQ(0, chmod(lock.c_str(), 0644));
    auto again = Run({});
    EXPECT_EQ(1, again.Wait(kStep)) << ReadFile(out);
    const std::string text = ReadFile(out);
    EXPECT_NE(std::string::npos, text.find("tarn: another daemon is running on " + root.work + "; not starting. " + lock +
                                           " is a file others may open (mode 644), held by pid "))
        << text;
    EXPECT_NE(std::string::npos,
              text.find(" (qo_am, uid 0): leave it while that process runs; once it ended, move it out of the way.\n"))
        << text;
    ASSERT_EQ(0, chmod(lock.c_str(), 0600));
    ExpectServesThenStop();
}

/* A user who is not root starting the daemon on root's folder is told that
 * the lock can not be taken and why, at once, and what to do. */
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
        /* And what to do. */
        EXPECT_NE(std::string::npos, text.find("tarn: " + root.work + " is root's and this start runs as uid 65534: run "
                                               "it as root, or lay a root of your own (scripts/run-daemon.sh BUILD "
                                               "ROOT, or ./run.sh in a checkout of your own)"))
            << text;
        EXPECT_EQ(std::string::npos, text.find("anew")) << text;
    }
}

/* A daemon started with descriptors 0, 1 or 2 closed (tarn <&-, a
 * supervisor that closes them) keeps its folder's lock: a second start is
 * refused while it runs. In the foreground nothing of the start is written
 * into a file the daemon opened where a standard stream was. */
TEST_F(DaemonStart, ClosedStandardDescriptorsLoseNothing)
{
    struct Case {
        const char *name, *redirections;
    } const cases[] = {{"0", "<&-"}, {"1", ">&-"}, {"2", "2>&-"}, {"all", "<&- >&- 2>&-"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((root.work + "/qo_am.log").c_str());
        tarn_test::ChildProcess first({"/bin/sh", "-c", "exec '" + link + "' " + c.redirections}, out,
                                      {"QOA_ROOT=" + root.dir});
        ASSERT_EQ(0, first.Wait(kStep)) << ReadFile(out) << root.Log();
        const pid_t monitor = MonitorPid();
        ASSERT_TRUE(Alive(monitor)) << root.Log();
        auto second = Run({});
        EXPECT_EQ(1, second.Wait(kStep)) << ReadFile(out);
        EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: another daemon is running on " + root.work))
            << ReadFile(out);
        EXPECT_EQ(1u, tarn_test::CountOf(root.Log(), "[DAEMON] Monitor process ")) << root.Log();
        kill(monitor, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
    }

    unlink((root.work + "/qo_am.log").c_str());
    tarn_test::ChildProcess fg({"/bin/sh", "-c", "exec '" + link + "' -n 2>&-"}, out, {"QOA_ROOT=" + root.dir});
    ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << root.Log();
    EXPECT_EQ(std::string::npos, ReadFile(root.work + "/qo_am.shm").find("qo_am")) << "no line in the state file";
    const tarn_test::ProgramResult state = tarn_test::RunProgram(link, {"-s", "x"}, {"QOA_ROOT=" + root.dir});
    EXPECT_NE(std::string::npos, state.out.find("Restart reason (0) count:")) << state.out;
    fg.Signal(SIGTERM);
    EXPECT_EQ(0, fg.Wait(kStep)) << root.Log();
}

/* The caller hears 0 only once every server of the mapped modules listens,
 * so that a client run right after is answered; a server that can not
 * listen ends the start with 1 and a line saying why, and no daemon is
 * left. (The probe's server listens once the test lets it.) */
TEST_F(DaemonStart, TheWordWaitsForEveryServer)
{
    const std::string let = root.dir + "/listen";
    root.StandardMapping("serve_after=" + let);
    for (const char *mode : {"", "-n"}) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(std::string(mode) + (fails ? " fails" : " listens"));
            unlink((root.work + "/qo_am.log").c_str());
            unlink(let.c_str());
            auto caller = Run(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
            ASSERT_TRUE(WaitFor([&] { return Logged(kReady); }, kStep)) << root.Log();
            if (!*mode) {
                EXPECT_EQ(-1, caller.Wait(std::chrono::milliseconds(500))) << "no word before the server listens";
            }
            EXPECT_FALSE(Logged(kServing));
            /* Whole at once: the probe looks for the name. */
            WriteFile(let + ".new", fails ? "fail" : "");
            ASSERT_EQ(0, rename((let + ".new").c_str(), let.c_str()));
            if (!fails && !*mode) {
                EXPECT_EQ(0, caller.Wait(kStep)) << ReadFile(out);
                ExpectServesThenStop();
                continue;
            }
            if (!fails) {
                ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << root.Log();
                caller.Signal(SIGTERM);
                EXPECT_EQ(0, caller.Wait(kStep)) << root.Log();
                continue;
            }
            EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
            const std::string why = "the probe's server can not listen on " + let;
            EXPECT_NE(std::string::npos,
                      ReadFile(out).find("tarn: " + why + (*mode ? "; the daemon ends.\n" : "; the daemon ended its start.")))
                << ReadFile(out);
            EXPECT_TRUE(Logged("[MAIN] " + why + "; the start ends")) << root.Log();
            EXPECT_TRUE(WaitFor([&] { return !tarn_test::FileExists(pidfile); }, kStep)) << "no daemon left";
        }
    }
}

/* A pid file's name the monitor could not write (a folder that holds a
 * file) would leave a daemon that its stop can not reach: the start ends
 * at once, naming it with what to do. */
TEST_F(DaemonStart, APidFileThatCanNotBeWrittenStopsTheStart)
{
    ASSERT_EQ(0, mkdir(pidfile.c_str(), 0700));
    WriteFile(pidfile + "/slip", "root's");
    auto caller = Run({});
    EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the file " + pidfile + " is not a regular file (a folder): "
                                                    "move it aside (mv " + pidfile + " " + pidfile + ".untrusted); "))
        << ReadFile(out);
    EXPECT_EQ("root's", ReadFile(pidfile + "/slip"));
    EXPECT_FALSE(Logged("[DAEMON] First fork()")) << root.Log();
}

/* A worker that crashes at every start: the monitor restarts it with its
 * back-off and gives up; the caller's bound counts from each worker's
 * start, so it hears the end (1), not "may still be starting" (2), however
 * long the back-off grows past its bound. */
TEST_F(DaemonStart, AMonitorThatGivesUpEndsTheStartWithOne)
{
    root.StandardMapping("crash_start=1");
    /* The back-off shrunk to 0.2 s per unit: 0.2 s, 0.4 s, ... 12.8 s
     * between the eight workers, 25.4 s in all; the bound, 23 s, is past
     * each gap (with 10 s for a worker to crash), not past them all. */
    auto caller = Run({}, {"TARN_TEST_READY_WAIT_S=23", "TARN_TEST_BACKOFF_SCALE=0.2"});
    EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out) << root.Log();
    EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the daemon ended its start without serving")) << ReadFile(out);
    EXPECT_TRUE(Logged("Too many restarts in too short of a time")) << root.Log();
}

/* The monitor killed, its worker still holds the folder while it stops (a
 * slow module's stop): a start then is refused, and its lines say what the
 * lock says, not that the dead monitor runs. */
TEST_F(DaemonStart, ARefusalByAnOrphanedWorkerSaysSo)
{
    root.StandardMapping("stop_sleep_ms=600000");
    root.Settings("main=tarn_exit_timeout=600\n");
    auto first = Run({});
    ASSERT_EQ(0, first.Wait(kStep)) << ReadFile(out);
    const pid_t monitor = MonitorPid();
    const pid_t group = getpgid(monitor);
    ASSERT_GT(group, 1);
    kill(monitor, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
    auto second = Run({});
    EXPECT_EQ(1, second.Wait(kStep)) << ReadFile(out);
    const std::string pid = std::to_string(monitor);
    EXPECT_TRUE(Logged("qo_am.pid (" + pid + ") is not running, but another qo_am process holds the folder's lock."))
        << root.Log();
    EXPECT_FALSE(Logged("qo_am.pid (" + pid + ") is running.")) << root.Log();
    kill(-group, SIGKILL);
}

/* The monitor's cleanup script is run by its whole path, whatever the
 * path holds: a root named with a space must not run a program found at
 * the part before it. */
TEST_F(DaemonStart, TheCleanupScriptIsRunByItsWholePath)
{
    const std::string spaced = root.dir + "/my root", lib = spaced + "/opt/qo_agent/lib",
                      work = spaced + "/var/opt/qo_agent/am";
    tarn_test::MakeFolders(lib);
    tarn_test::MakeFolders(work);
    ASSERT_EQ(0, tarn_test::RunShell("cp -P '" + root.lib + "'/* '" + lib + "/' && cp '" + root.work +
                                     "/feature_set_mapping.cfg' '" + work + "/'"));
    WriteFile(root.dir + "/my", "#!/bin/sh\n: > '" + root.dir + "/wrong'\n");
    WriteFile(spaced + "/opt/qo_agent/qo_am.cleanup", "#!/bin/sh\n: > '" + root.dir + "/cleaned'\n");
    ASSERT_EQ(0, chmod((root.dir + "/my").c_str(), 0755));
    ASSERT_EQ(0, chmod((spaced + "/opt/qo_agent/qo_am.cleanup").c_str(), 0755));
    tarn_test::ChildProcess start({TARN_BIN}, out, {"QOA_ROOT=" + spaced});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    EXPECT_TRUE(tarn_test::FileExists(root.dir + "/cleaned"));
    EXPECT_FALSE(tarn_test::FileExists(root.dir + "/wrong"));
    const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(work + "/qo_am.pid").c_str()));
    ASSERT_TRUE(Alive(monitor));
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
}

/* Whatever the caller's umask, no other user may write the daemon's log. */
TEST_F(DaemonStart, TheLogIsTheDaemonsAloneUnderAnyUmask)
{
    tarn_test::ChildProcess fg({"/bin/sh", "-c", "umask 000; exec \"$0\" -n", link}, out, {"QOA_ROOT=" + root.dir});
    ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << ReadFile(out);
    struct stat st;
    ASSERT_EQ(0, stat((root.work + "/qo_am.log").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 022) << std::oct << (st.st_mode & 0777);
    fg.Signal(SIGTERM);
    EXPECT_EQ(0, fg.Wait(kStep));
}

/* A relative working folder, and a relative root, mean what they name
 * from the folder the start is made in, once: not again from the working
 * folder, where a folder of the same name may lie. */
TEST_F(DaemonStart, RelativeNamesAreResolvedOnce)
{
    const std::string from = root.dir + "/var/opt/qo_agent";
    /* am/am: what the relative name would reach from the working folder. */
    ASSERT_EQ(0, mkdir((root.work + "/am").c_str(), 0755));
    for (const char *mode : {"", "-n"}) {
        SCOPED_TRACE(*mode ? "foreground" : "daemon mode");
        unlink((root.work + "/qo_am.log").c_str());
        tarn_test::ChildProcess start({"/bin/sh", "-c", "cd \"$1\" && QOA_ROOT=../../.. exec \"$0\" -d am $2", link, from,
                                       mode},
                                      out, {});
        if (*mode) {
            ASSERT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << ReadFile(out) << root.Log();
            EXPECT_TRUE(tarn_test::FileExists(root.work + "/.tarn.lock"));
            EXPECT_FALSE(tarn_test::FileExists(root.work + "/am/.tarn.lock")) << "the folder named, not am/am";
            start.Signal(SIGTERM);
            EXPECT_EQ(0, start.Wait(kStep));
            continue;
        }
        ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
        EXPECT_TRUE(Alive(MonitorPid())) << root.Log();
        EXPECT_TRUE(WaitFor([&] { return Logged(kServing); }, kStep)) << root.Log();
        EXPECT_EQ(std::set<std::string>{}, Entries(root.work + "/am")) << "nothing in am/am";
        const pid_t monitor = MonitorPid();
        kill(monitor, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
    }
}

#ifdef TARN_AMCMD
/* Exit 0 means a client is answered: `tarn && client` is how a script
 * uses the daemon. The test is that client: it connects once, the moment
 * the caller ended, and sends its request with no second try; the command
 * server links every pattern file into the working folder before it
 * listens, and many of them make it slow to, as a loaded machine would. A
 * command server that can not listen (a folder holding a file at the
 * socket's name) ends the start with 1 and a line naming the socket, and
 * leaves no daemon. */
TEST_F(DaemonStart, AClientIsAnsweredOnceTheStartSaysZero)
{
    root.Mapping({{"CORE", "libtarn_dispatcher.so", "119000", ""}, {"CORE", "libtarn_cmdhandler.so", "0x00132000", ""}});
    const std::string socket = root.work + "/am_cmd_socket", patterns = root.dir + "/var/opt/qo_agent/patterns";
    ASSERT_EQ(0, mkdir(patterns.c_str(), 0755));
    for (int i = 0; i < 20000; i++)
        WriteFile(patterns + "/p" + std::to_string(i), "");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        auto caller = Run({});
        /* Blocks until the caller ends, leaving it to be reaped below. */
        siginfo_t info{};
        ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(caller.Pid()), &info, WEXITED | WNOWAIT));
        amcmd::Client client;
        const bool connected = client.Connect(socket);
        amcmd::Reply reply;
        const bool answered = connected && client.Request(10, "", "", reply);
        ASSERT_EQ(0, caller.Wait(kStep)) << ReadFile(out) << root.Log();
        EXPECT_TRUE(connected) << client.Error();
        EXPECT_TRUE(answered) << client.Error();
        EXPECT_EQ(0, reply.result);
        client.Close();
        const pid_t monitor = MonitorPid();
        ASSERT_TRUE(Alive(monitor)) << root.Log();
        kill(monitor, SIGTERM);
        ASSERT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
        if (HasFailure())
            break;
    }

    unlink(socket.c_str());
    ASSERT_EQ(0, mkdir(socket.c_str(), 0700));
    WriteFile(socket + "/slip", "");
    auto caller = Run({});
    EXPECT_EQ(1, caller.Wait(kStep)) << ReadFile(out);
    EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the command server can not listen on " + socket +
                                                    ": bind: Address already in use; the daemon ended its start."))
        << ReadFile(out);
    EXPECT_TRUE(WaitFor([&] { return !tarn_test::FileExists(pidfile); }, kStep)) << "no daemon left\n" << root.Log();
}

/* Only the start a caller waits for ends when the command server can not
 * listen. A worker the monitor starts again after a crash is awaited by no
 * one: with a folder holding a file at the socket's name by then, it runs
 * on without its command server, the monitor with it, until a stop ends
 * both in order. */
TEST_F(DaemonStart, ARestartedWorkerThatCanNotListenRunsOn)
{
    root.Mapping({{"CORE", "libtarn_dispatcher.so", "119000", ""}, {"CORE", "libtarn_cmdhandler.so", "0x00132000", ""}});
    const std::string socket = root.work + "/am_cmd_socket";
    auto caller = Run({});
    ASSERT_EQ(0, caller.Wait(kStep)) << ReadFile(out) << root.Log();
    const pid_t monitor = MonitorPid();
    ASSERT_TRUE(Alive(monitor)) << root.Log();
    const std::string children = "/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children";
    const pid_t first = static_cast<pid_t>(atoi(ReadFile(children).c_str()));
    ASSERT_TRUE(Alive(first)) << ReadFile(children);

    ASSERT_EQ(0, unlink(socket.c_str()));
    ASSERT_EQ(0, mkdir(socket.c_str(), 0700));
    WriteFile(socket + "/slip", "root's");
    ASSERT_EQ(0, kill(first, SIGSEGV));
    pid_t second = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            second = static_cast<pid_t>(atoi(ReadFile(children).c_str()));
            return !Alive(monitor) || (second > 0 && second != first);
        },
        kStep))
        << root.Log();
    ASSERT_TRUE(Alive(monitor)) << root.Log();
    /* The line only shortens the wait: the monitor's end, which the faulty
     * daemon comes to, ends it too, and what is asserted is the processes. */
    const std::string ran_on = "[MAIN] the command server can not listen on " + socket +
                               ": bind: Address already in use; running on without it";
    WaitFor([&] { return !Alive(monitor) || !Alive(second) || Logged(ran_on); }, kStep);
    EXPECT_TRUE(Alive(monitor)) << root.Log();
    EXPECT_TRUE(Alive(second)) << root.Log();
    EXPECT_EQ(std::to_string(monitor) + "\n", ReadFile(pidfile));
    EXPECT_TRUE(Logged(ran_on)) << root.Log();
    EXPECT_FALSE(Logged("; the start ends")) << root.Log();

    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor) && !Alive(second); }, kStep)) << root.Log();
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
    EXPECT_EQ("root's", ReadFile(socket + "/slip"));
}
#endif

#ifdef TARN_AMCMD
/* The daemon listens in its working folder by a relative name, so a root
 * of any depth serves: a client reaches the socket there even when its
 * path is longer than a socket address holds (108 bytes). */
TEST_F(DaemonStart, AClientIsAnsweredAtARootOfAnyDepth)
{
    std::string deep = root.dir;
    while (deep.size() < 120)
        deep += "/" + std::string(30, 'd');
    const std::string work = deep + "/var/opt/qo_agent/am";
    ASSERT_TRUE(tarn_test::MakeFolders(deep + "/opt/qo_agent/lib"));
    ASSERT_TRUE(tarn_test::MakeFolders(work));
    root.Mapping({{"CORE", "libtarn_dispatcher.so", "119000", ""}, {"CORE", "libtarn_cmdhandler.so", "0x00132000", ""}});
    ASSERT_EQ(0, tarn_test::RunShell("cp -P '" + root.lib + "'/* '" + deep + "/opt/qo_agent/lib/' && cp '" +
                                     root.work + "/feature_set_mapping.cfg' '" + work + "/'"));
    ASSERT_GT((work + "/am_cmd_socket").size(), 108u);
    const std::string env = "QOA_ROOT='" + deep + "' ";
    std::string got;
    const int rc =
        tarn_test::RunShell(env + "'" + TARN_BIN + "' >/dev/null 2>&1 && " + env + TARN_AMCMD " send 10 2>&1", &got);
    EXPECT_EQ(0, rc) << got << ReadFile(work + "/qo_am.log");
    EXPECT_NE(std::string::npos, got.find("result=0")) << got;
    const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(work + "/qo_am.pid").c_str()));
    ASSERT_TRUE(Alive(monitor)) << ReadFile(work + "/qo_am.log");
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
}
#endif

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
        {"a FIFO", 0755, true, "WORK/.tarn.lock is a FIFO, not the daemon's lock file: move it out of the way"},
        {"a folder", 0755, false, "WORK/.tarn.lock is a folder, not the daemon's lock file: move it out of the way"},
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

/* The run script, as the daemon, lays anew a loosened lock file that only
 * a program of another user holds, and the daemon starts. */
TEST(RunScriptStart, ALoosenedLockFileHeldByAnotherUsersProgramIsLaidAnew)
{
    TARN_TEST_REQUIRE_ROOT();
    e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg", "", false);
    ASSERT_TRUE(tarn_test::MakeFolders(d.work));
    ASSERT_EQ(0, chmod(d.top.c_str(), 0755)); /* the user nobody must reach it */
    const std::string lock = d.work + "/.tarn.lock";
    WriteFile(lock, "");
    ASSERT_EQ(0, chmod(lock.c_str(), 0644));
    struct stat old;
    ASSERT_EQ(0, lstat(lock.c_str(), &old));
    const NobodysCatHolds nobody(lock);
    ASSERT_NE("n", nobody.Answer());
    d.Start();
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    EXPECT_EQ(std::string::npos, ReadFile(d.log).find("held by")) << ReadFile(d.log);
    EXPECT_NE(std::string::npos, ReadFile(d.log).find("tarn: the lock file " + lock +
                                                      " was laid anew because another user (uid 65534) held it open"))
        << ReadFile(d.log);
    struct stat now;
    ASSERT_EQ(0, lstat(lock.c_str(), &now));
    EXPECT_NE(old.st_ino, now.st_ino) << "laid anew";
    EXPECT_EQ(0600u, now.st_mode & 07777);
}
#endif

} // namespace
