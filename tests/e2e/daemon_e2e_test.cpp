/* The real daemon program, started in temporary roots. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/wait.h"
#include "daemon_root.h"
#ifdef TARN_AMCMD
#include "e2e_daemon_util.h"
#endif

namespace {

TEST(DaemonForeground, StartsRunsAndStopsInOrder)
{
    Root root;
    root.StandardMapping("record=" + root.record + ",send_core=100401");
    root.Settings("main=debug_level=7\n");
    auto p = Start(root, {"-n"});
    EXPECT_EQ(p.Wait(kStep), 0);

    std::string log = root.Log();
    size_t reload = Pos(log, "Reload all config done");
    size_t ready = Pos(log, "Change TARN state ready done");
    size_t exitline = Pos(log, "event is received. exit application");
    size_t end = Pos(log, "[qo_am/6] | end |");
    ASSERT_NE(reload, std::string::npos) << log;
    ASSERT_NE(ready, std::string::npos);
    ASSERT_NE(exitline, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(reload, ready);
    EXPECT_LT(ready, exitline);
    EXPECT_LT(exitline, end);
    EXPECT_NE(Pos(log, "[OSSL] OSSL_PROVIDER_available(default)=1"), std::string::npos);

    EXPECT_EQ(ReadFile(root.work + "/modules.dmp"), "[STOPPED] MID=0x00119000\n[STOPPED] MID=0x00132000\n");

    /* The command channel's place saw the synchronous reload from the core. */
    std::string rec = root.Record();
    EXPECT_NE(Pos(rec, "0x00132000 start"), std::string::npos) << rec;
    EXPECT_NE(Pos(rec, "event id=0x0013200e src=0x00100400 sync=1"), std::string::npos) << rec;
    EXPECT_LT(Pos(rec, "notify_stop"), Pos(rec, "0x00132000 stop"));
}

TEST(DaemonForeground, ModulesDumpListsStartedModules)
{
    Root root;
    root.StandardMapping("stop_sleep_ms=1");
    auto p = Start(root, {"-n"});
    EXPECT_TRUE(WaitFor([&] { return Pos(root.Log(), "Change TARN state ready done") != std::string::npos; }, kStep));
    EXPECT_EQ(ReadFile(root.work + "/modules.dmp"), "[STARTED] MID=0x00119000\n[STARTED] MID=0x00132000\n");

    /* SIGUSR1 raises the debug level; SIGTERM stops the daemon in order. */
    kill(p.Pid(), SIGUSR1);
    EXPECT_TRUE(WaitFor([&] { return Pos(root.Log(), "debug_level changed: 5->6") != std::string::npos; }, kStep));
    kill(p.Pid(), SIGTERM);
    EXPECT_EQ(p.Wait(kStep), 0);
    EXPECT_NE(Pos(root.Log(), "event is received. exit application"), std::string::npos);
    /* A clean start and stop tells the operator's terminal of no failure. */
    std::string out = ReadFile(root.work + "/stdout.txt");
    EXPECT_EQ(Pos(out, "assert"), std::string::npos) << out;
}

TEST(DaemonForeground, StartUpFailuresExitWithOne)
{
    struct Case {
        const char *name;
        std::string cmd_args;
        std::vector<std::string> env;
        int mapping; /* 0 normal, 1 missing, 2 undecipherable */
        std::string line;
        std::string program;
    };
    const Case cases[] = {
        /* Said before the start forks, on standard error. */
        {"mapping missing", "", {}, 1, " holds no mapping (feature_set_mapping.cfg), which names the modules to load; not starting. Put the installation's back, or lay the root again with ", TARN_BIN},
        {"mapping undecipherable", "", {}, 2, "[qo_am/3] | Parse XML buffer failed", TARN_BIN},
        {"init fails", "fail_init=1", {}, 0, "[qo_am/2] | Init plugins failed, abort | ", TARN_BIN},
        {"start fails", "fail_start=1", {}, 0, "[qo_am/2] | Start plugins failed, abort | ", TARN_BIN},
        {"health check fails", "", {"TARN_HC_INIT_FAIL=7"}, 0, "[qo_am/3] | Init HC engine failed | ", TARN_BIN},
        /* The control signals would stay blocked in every thread. */
        {"signal thread fails", "", {}, 0, "[qo_am/2] | Can not create the signal thread | ",
         TARN_NO_SIGNAL_THREAD_BIN},
    };
    for (const Case &c : cases) {
        Root root;
        root.StandardMapping(c.cmd_args);
        if (c.mapping == 1)
            unlink((root.work + "/feature_set_mapping.cfg").c_str());
        if (c.mapping == 2)
            WriteFile(root.work + "/feature_set_mapping.cfg", std::string(200, '\x5a'));
        auto p = Start(root, {"-n"}, c.env, c.program);
        EXPECT_EQ(p.Wait(kStep), 1) << c.name;
        std::string log = c.mapping == 1 ? ReadFile(root.work + "/stdout.txt") : root.Log();
        EXPECT_NE(Pos(log, c.line), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(Pos(log, "Random number generator initialized"), std::string::npos) << c.name;
    }
}

TEST(DaemonForeground, HangingStopIsCutOffByTheCountdown)
{
    Root root;
    /* A stop that would hang far longer than the test waits. */
    root.StandardMapping("stop_sleep_ms=600000,send_core=100401");
    root.Settings("main=tarn_exit_timeout=1\n");
    auto p = Start(root, {"-n"});
    EXPECT_EQ(p.Wait(kStep), 1);
    EXPECT_TRUE(WaitFor([&] { return Pos(root.Log(), "[MainExit] << main_exit") != std::string::npos; }, kStep));
}

TEST(DaemonForeground, ReloadAndRestartReasonEvents)
{
    Root root;
    /* The probe in the test feature asks the core to reload it, then the
     * command channel's probe reports a pool-mode change. */
    root.StandardMapping("send_core=100403", {{"TEST", "libtarn_probe_a.so", "0x00A01000",
                                               "record=" + root.record + ",send_core=100402:A01000"}});
    /* In the foreground the daemon runs itself again for the reason, with
     * the monitor's back-off (shortened here), until the storm limit: the
     * eighth start within 512 seconds is the last. */
    auto p = Start(root, {"-n"}, {"TARN_TEST_BACKOFF_SCALE=0.01"});
    EXPECT_EQ(p.Wait(300000ms), 0);
    std::string log = root.Log();
    EXPECT_NE(Pos(log, "Change thread pool mode, exit application"), std::string::npos) << log;
    EXPECT_NE(Pos(log, "Update restart count for Change Thread Pool, count=1"), std::string::npos);
    EXPECT_NE(Pos(log, "Restart in place due to Change Thread Pool"), std::string::npos) << log;
    EXPECT_NE(Pos(log, "Delaying 64000ms before restart 7"), std::string::npos) << log;
    EXPECT_NE(Pos(log, "Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)"),
              std::string::npos)
        << log;
    EXPECT_NE(Pos(log, "Update restart count for Change Thread Pool, count=8"), std::string::npos);
    EXPECT_EQ(Pos(log, "count=9"), std::string::npos);

    /* The state print shows the counted restarts; each run read and
     * cleared its reason as the monitor does. */
    auto s = Start(root, {"-s", "x"});
    EXPECT_EQ(s.Wait(kStep), 0);
    std::string out = ReadFile(root.work + "/stdout.txt");
    EXPECT_NE(Pos(out, "Restart reason (0) count:"), std::string::npos) << out;
    EXPECT_NE(Pos(out, "\tChange thread pool mode: 8"), std::string::npos);
}

/* At real time scale: the back-off grows past the shut-down countdown (5 s)
 * from the fourth restart on, and the daemon must live through it; across
 * each run it keeps its pid and the name that ps and pgrep look for. */
TEST(DaemonForeground, RestartInPlaceOutlastsTheCountdownAndKeepsItsName)
{
    Root root;
    root.StandardMapping("send_core=100403");
    auto p = Start(root, {"-n"});
    const std::string comm = "/proc/" + std::to_string(p.Pid()) + "/comm";
    auto seen = [&](const std::string &line) {
        return WaitFor(
            [&] {
                std::string log = root.Log();
                return Pos(log, line) != std::string::npos || Pos(log, "[MainExit] << main_exit") != std::string::npos;
            },
            kStep);
    };
    // The second run has started and stopped again.
    ASSERT_TRUE(seen("Delaying 2000ms before restart 2")) << root.Log();
    EXPECT_EQ(ReadFile(comm), "tarn\n");

    // 1 + 2 + 4 + 8 s of waiting: the fifth run asks for the fifth restart.
    ASSERT_TRUE(seen("Delaying 16000ms before restart 5")) << root.Log();
    std::string log = root.Log();
    ASSERT_EQ(Pos(log, "[MainExit] << main_exit"), std::string::npos) << log;
    EXPECT_EQ(tarn_test::CountOf(log, "Change TARN state ready done"), 5u) << log;
    EXPECT_EQ(ReadFile(comm), "tarn\n");

    // A stop inside the 16 s wait ends the daemon at once, in order.
    kill(p.Pid(), SIGTERM);
    EXPECT_EQ(p.Wait(30000ms), 0);
    log = root.Log();
    EXPECT_NE(Pos(log, "Restart in place dropped: the daemon was asked to stop"), std::string::npos) << log;
    EXPECT_EQ(Pos(log, "[MainExit] << main_exit"), std::string::npos) << log;
    EXPECT_EQ(tarn_test::CountOf(log, "Change TARN state ready done"), 5u) << log;
}

/* A stop asked for while a foreground daemon waits to run itself again is
 * not lost: the daemon ends instead of running again. */
TEST(DaemonForeground, StopDuringTheRestartInPlaceWaitEndsTheDaemon)
{
    Root root;
    root.StandardMapping("send_core=100403");
    // A minute's wait: the stop lands inside it however late the line is read.
    auto p = Start(root, {"-n"}, {"TARN_TEST_BACKOFF_SCALE=60"});
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Delaying 1000ms before restart 1") != std::string::npos; }, kStep))
        << root.Log();
    kill(p.Pid(), SIGTERM);
    EXPECT_EQ(p.Wait(30000ms), 0);
    EXPECT_EQ(tarn_test::CountOf(root.Log(), "Restart in place due to"), 1u) << root.Log();
}

TEST(DaemonForeground, ReloadModuleEvent)
{
    Root root;
    root.StandardMapping("", {{"TEST", "libtarn_probe_a.so", "0x00A01000",
                               "record=" + root.record + ",send_core=100402:A01000"}});
    auto p = Start(root, {"-n"});
    /* Each start sends the reload again, so the module keeps reloading. */
    EXPECT_TRUE(WaitFor([&] {
        std::string r = root.Record();
        size_t first = r.find("0x00a01000 init");
        return first != std::string::npos && r.find("0x00a01000 init", first + 1) != std::string::npos;
    }, kStep));
    /* The log is written by its own thread, after the module's record. */
    EXPECT_TRUE(WaitFor([&] { return Pos(root.Log(), "[MODULE] Reload module") != std::string::npos; }, kStep));
    kill(p.Pid(), SIGINT);
    EXPECT_EQ(p.Wait(kStep), 0);
}

TEST(DaemonForeground, FipsModeWhenAProviderIsInstalled)
{
    const std::string provider = "/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so";
    if (!tarn_test::FileExists(provider))
        GTEST_SKIP() << "no FIPS provider on this machine";
    Root root;
    root.StandardMapping("send_core=100401");
    tarn_test::RunShell("ln -sf '" + provider + "' '" + root.lib + "/fips.so'");
    auto p = Start(root, {"-n", "-F"});
    EXPECT_EQ(p.Wait(kStep), 0);
    EXPECT_NE(Pos(root.Log(), "[OSSL] fips_mode=1"), std::string::npos);
}

class DaemonMode : public DaemonModeTest {
protected:
    void TearDown() override
    {
        DaemonModeTest::TearDown();
        if (group > 1 && group != getpgid(0))
            kill(-group, SIGKILL);
    }
    pid_t group = 0; /* the daemon's process group, when a test must end it whole */
};

TEST_F(DaemonMode, PidFileSignalsAndOrderlyStop)
{
    root.StandardMapping("record=" + root.record);
    auto p = Start(root, {}, {}, link);
    EXPECT_EQ(p.Wait(kStep), 0); /* the first parent leaves at once */
    ASSERT_TRUE(WaitFor([&] { return Alive(MonitorPid()); }, kStep));
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Change TARN state ready done") != std::string::npos; }, kStep));
    pid_t monitor = MonitorPid();

    /* A second start sees the live daemon and refuses. */
    auto second = Start(root, {}, {}, link, "stdout-second.txt");
    EXPECT_EQ(second.Wait(kStep), 1);
    EXPECT_NE(Pos(root.Log(), "another qo_am process is already running, exiting"), std::string::npos);

    kill(monitor, SIGUSR1);
    EXPECT_TRUE(WaitFor([&] { return Pos(root.Log(), "debug_level changed: 5->6") != std::string::npos; }, kStep));

    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
    std::string log = root.Log();
    EXPECT_NE(Pos(log, "[DAEMON] signal:15 doing"), std::string::npos) << log;
    EXPECT_NE(Pos(log, "[OSSL] cleanup done"), std::string::npos);
    EXPECT_NE(Pos(log, "Monitor process"), std::string::npos);
    EXPECT_NE(Pos(root.Record(), "0x00132000 stop"), std::string::npos);
}

TEST_F(DaemonMode, CrashingWorkerIsRestartedWithBackOffUntilTheStormLimit)
{
    root.StandardMapping("crash_start=1");
    auto p = Start(root, {}, {"TARN_TEST_BACKOFF_SCALE=0.01"}, link);
    ASSERT_NE(p.Wait(kStep), -1);
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Too many restarts in too short of a time") != std::string::npos; },
                           300000ms))
        << root.Log();
    std::string log = root.Log();
    EXPECT_NE(Pos(log, "Child process terminated by signal: "), std::string::npos);
    size_t d1 = Pos(log, "Delaying 1000ms before restart 1");
    size_t d2 = Pos(log, "Delaying 2000ms before restart 2");
    size_t d3 = Pos(log, "Delaying 4000ms before restart 3");
    EXPECT_NE(d1, std::string::npos);
    EXPECT_LT(d1, d2);
    EXPECT_LT(d2, d3);
    EXPECT_NE(Pos(log, "(8 restarts in less than 512 seconds)"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return !tarn_test::FileExists(pidfile); }, kStep));
}

/* A stop that reaches the monitor while it waits to restart a crashed worker
 * ends the monitor there: no fresh worker is started that the stop never
 * reached (the monitor would then wait for it until stopped again). */
TEST_F(DaemonMode, StopDuringTheRestartBackOffStartsNoWorker)
{
    root.StandardMapping("");
    // A back-off of a minute: the stop lands inside it however late this
    // test reads the log line on a loaded machine.
    auto p = Start(root, {}, {"TARN_TEST_BACKOFF_SCALE=60"}, link);
    ASSERT_NE(p.Wait(kStep), -1);
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Change TARN state ready done") != std::string::npos; }, kStep));
    pid_t monitor = MonitorPid();
    pid_t worker = static_cast<pid_t>(
        atoi(ReadFile("/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children").c_str()));
    ASSERT_GT(worker, 0);
    kill(worker, SIGSEGV);
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Delaying 1000ms before restart 1") != std::string::npos; }, kStep))
        << root.Log();
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, 30000ms)) << root.Log();
    std::string log = root.Log();
    EXPECT_NE(Pos(log, "[DAEMON] signal:15 doing"), std::string::npos) << log;
    EXPECT_EQ(tarn_test::CountOf(log, "[DAEMON] Monitor process "), 1u) << "one worker only\n" << log;
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
}

/* Before each worker the monitor runs the installation's cleanup script
 * with the dump counts; a stop that comes while the script runs reaches it
 * at once (the monitor waits for the script as for a worker, forwarding
 * signals) and starts no worker. */
TEST_F(DaemonMode, TheCleanupScriptRunsBeforeEachWorkerAndAStopReachesIt)
{
    const std::string out = root.work + "/cleanup.txt", hold = root.work + "/cleanup.hold";
    const std::string script = root.dir + "/opt/qo_agent/qo_am.cleanup";
    WriteFile(script, "#!/bin/sh\n"
                      "echo \"core=$TARN_CORE_MAX bt=$TARN_BT_MAX gdb=$TARN_GDB_BT_MAX\" >> '" + out + "'\n"
                      "if [ -e '" + hold + "' ]; then\n"
                      "  trap 'echo term >> \"" + out + "\"; exit 0' TERM\n"
                      "  echo waiting >> '" + out + "'\n"
                      "  i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "fi\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    root.StandardMapping("");
    auto p = Start(root, {}, {"TARN_TEST_BACKOFF_SCALE=0.01"}, link);
    ASSERT_NE(p.Wait(kStep), -1);
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Change TARN state ready done") != std::string::npos; }, kStep));
    std::string text = ReadFile(out);
    EXPECT_NE(Pos(text, "core=3 bt=10 gdb=10"), std::string::npos) << text;

    WriteFile(hold, "");
    pid_t monitor = MonitorPid();
    pid_t worker = static_cast<pid_t>(
        atoi(ReadFile("/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children").c_str()));
    ASSERT_GT(worker, 0);
    kill(worker, SIGSEGV);
    ASSERT_TRUE(WaitFor([&] { return Pos(ReadFile(out), "waiting") != std::string::npos; }, kStep)) << ReadFile(out);
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
    EXPECT_NE(Pos(ReadFile(out), "term"), std::string::npos) << ReadFile(out);
    std::string log = root.Log();
    EXPECT_NE(Pos(log, "[DAEMON] signal:15 doing"), std::string::npos) << log;
    EXPECT_EQ(tarn_test::CountOf(log, "[DAEMON] Monitor process "), 1u) << "one worker only\n" << log;
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
}

/* Besides crashes, the one automatic restart: a worker that records the
 * pool-mode change (reason 3) and exits is started again, and the counter in
 * the state file keeps growing across workers. */
TEST_F(DaemonMode, PoolModeChangeRestartsTheWorker)
{
    root.StandardMapping("send_core=100403");
    auto p = Start(root, {}, {"TARN_TEST_BACKOFF_SCALE=0.01"}, link);
    ASSERT_NE(p.Wait(kStep), -1);
    ASSERT_TRUE(WaitFor(
        [&] { return Pos(root.Log(), "Update restart count for Change Thread Pool, count=2") != std::string::npos; },
        300000ms))
        << root.Log();
    std::string log = root.Log();
    size_t exit1 = Pos(log, "Change thread pool mode, exit application");
    size_t restart = Pos(log, "[DAEMON] Restart child process due to Change Thread Pool detected");
    ASSERT_NE(restart, std::string::npos) << log;
    EXPECT_LT(exit1, restart);
    EXPECT_LT(restart, Pos(log, "count=2"));

    pid_t monitor = MonitorPid();
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
}

/* Another start that has not written its pid yet holds the folder's lock,
 * which the pid file's verdict follows: this start is refused before its
 * forks, and the caller hears of it by the exit status. The test holds the
 * lock as that start would. */
TEST_F(DaemonMode, APidFileLockedByAnotherStartIsRespected)
{
    WriteFile(pidfile, "");
    const int fd = open((root.work + "/.tarn.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    root.StandardMapping("");
    auto p = Start(root, {}, {}, link);
    EXPECT_EQ(p.Wait(kStep), 1);
    const std::string log = root.Log();
    EXPECT_NE(Pos(log, "Could not read pid from pidfile"), std::string::npos) << log;
    EXPECT_NE(Pos(log, "another qo_am process is already running, exiting"), std::string::npos) << log;
    EXPECT_NE(Pos(log, "Error: another qo_am is running on " + root.work + " (it holds the folder's lock), exiting"),
              std::string::npos)
        << log;
    EXPECT_EQ(Pos(log, "[DAEMON] First fork()"), std::string::npos) << "no process left behind\n" << log;
    const std::string out = ReadFile(root.work + "/stdout.txt");
    EXPECT_NE(Pos(out, "tarn: another daemon is running on " + root.work + "; not starting."), std::string::npos)
        << out;
    EXPECT_EQ("", ReadFile(pidfile));
    close(fd);
}

/* A start that can not run (here the state file cannot be made: a folder
 * stands at its name) says so before it forks, with what to do, and exits
 * with 1; no daemon runs and no pid file is left. */
TEST_F(DaemonMode, AStartThatCanNotRunExitsWithOne)
{
    const std::string state = root.work + "/qo_am.shm";
    ASSERT_EQ(0, mkdir(state.c_str(), 0700));
    root.StandardMapping("");
    auto p = Start(root, {}, {}, link);
    EXPECT_EQ(p.Wait(kStep), 1) << root.Log();
    const std::string out = ReadFile(root.work + "/stdout.txt");
    EXPECT_NE(Pos(out, "tarn: the file " + state + " is not a regular file (a folder): move it aside (mv " + state +
                           " " + state + ".untrusted)"),
              std::string::npos)
        << out;
    EXPECT_EQ(Pos(out, "without serving"), std::string::npos) << out;
    EXPECT_EQ(Pos(root.Log(), "[DAEMON] First fork()"), std::string::npos) << root.Log();
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
}

/* A pid file left behind (after a kill -9, say) is readable to all: a user
 * who is not root holding it open and locked does not keep the daemon from
 * starting, nor has the start report success while none runs. */
TEST_F(DaemonMode, APidFileHeldByAnotherUserStopsNoStart)
{
    TARN_TEST_REQUIRE_ROOT();
    ASSERT_EQ(0, chmod(root.dir.c_str(), 0755));
    WriteFile(pidfile, "1\n");
    ASSERT_EQ(0, chmod(pidfile.c_str(), 0644));
    NobodyHolds nobody({pidfile});
    ASSERT_EQ("y", nobody.Held());
    root.StandardMapping("");
    auto p = Start(root, {}, {}, link);
    ASSERT_EQ(p.Wait(kStep), 0) << ReadFile(root.work + "/stdout.txt");
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Change TARN state ready done") != std::string::npos; }, kStep))
        << root.Log();
    const pid_t monitor = MonitorPid();
    ASSERT_TRUE(Alive(monitor)) << root.Log();
    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
}

/* Signals that reach the monitor while it is still busy after a forward
 * (it dawdles there, as a monitor that the system is slow to run again
 * would) are each taken as one: the copy of each forward that comes back to
 * the monitor through its group is taken at once and swallows none of them.
 * Each signal is sent once the monitor took the one before, so signals from
 * outside never merge with one another. */
TEST_F(DaemonMode, SignalsArrivingRightAfterAForwardAreEachTaken)
{
    /* The worker's stop hangs and no countdown cuts it short: the monitor
     * keeps waiting for it while the stops come in. */
    root.StandardMapping("stop_sleep_ms=600000");
    root.Settings("main=tarn_exit_timeout=600\n");
    auto p = Start(root, {}, {"TARN_TEST_MONITOR_PAUSE_MS=300"}, link);
    ASSERT_EQ(p.Wait(kStep), 0);
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Change TARN state ready done") != std::string::npos; }, kStep));
    const pid_t monitor = MonitorPid();
    ASSERT_TRUE(Alive(monitor));
    group = getpgid(monitor);

    auto count = [&](const std::string &text) { return tarn_test::CountOf(root.Log(), text); };
    /* Logged after each signal the monitor took and passed on, before it
     * dawdles. */
    const std::string taken = "[DAEMON] Waiting for child process interrupted - Try again";
    auto send = [&](int sig) {
        const size_t before = count(taken);
        kill(monitor, sig);
        return WaitFor([&] { return count(taken) > before; }, kStep);
    };
    char me[64];
    snprintf(me, sizeof me, "/%X is_running:", static_cast<unsigned>(getpid()));

    constexpr size_t kUsr2 = 20;
    for (size_t i = 0; i < kUsr2; i++)
        ASSERT_TRUE(send(SIGUSR2)) << i << "\n" << root.Log();
    EXPECT_TRUE(WaitFor([&] { return count("[DAEMON] pass_signal: 12 to child") >= kUsr2; }, kStep)) << root.Log();
    EXPECT_EQ(count("[DAEMON] pass_signal: 12 to child"), kUsr2);
    EXPECT_EQ(count(me), kUsr2) << "each from the test";

    /* Three stops: the monitor ends without waiting for the worker. */
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(send(SIGTERM)) << i << "\n" << root.Log();
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
    const std::string log = root.Log();
    EXPECT_EQ(tarn_test::CountOf(log, "[DAEMON] signal:15 doing"), 3u) << log;
    EXPECT_NE(Pos(log, " time:3 is_running:0"), std::string::npos) << log;
}

TEST_F(DaemonMode, KilledWorkerIsNotRestartedAndStalePidFileIsReplaced)
{
    /* A pid file naming a process that is not a daemon. */
    WriteFile(pidfile, "1\n");
    root.StandardMapping("");
    auto p = Start(root, {}, {}, link);
    ASSERT_NE(p.Wait(kStep), -1);
    ASSERT_TRUE(WaitFor([&] { return Alive(MonitorPid()) && MonitorPid() != 1; }, kStep));
    ASSERT_TRUE(WaitFor([&] { return Pos(root.Log(), "Change TARN state ready done") != std::string::npos; }, kStep));
    EXPECT_NE(Pos(root.Log(), "is not running, and delete the file."), std::string::npos);
    pid_t monitor = MonitorPid();

    /* The worker is the monitor's child; find it through /proc. */
    pid_t worker = 0;
    std::string children = ReadFile("/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children");
    worker = static_cast<pid_t>(atoi(children.c_str()));
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
    EXPECT_NE(Pos(root.Log(), "Child process terminated by force kill"), std::string::npos);
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
}

/* The monitor's worker (its one child). */
pid_t WorkerOf(pid_t monitor)
{
    return static_cast<pid_t>(
        atoi(ReadFile("/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children").c_str()));
}

/* The inode of the file a process maps at `path`; 0 when none (or only one
 * whose name was removed). */
unsigned long MappedInode(pid_t pid, const std::string &path)
{
    const std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
    size_t at = 0;
    while ((at = maps.find(path + "\n", at)) != std::string::npos) {
        const size_t line = maps.rfind('\n', at) + 1;
        char range[64], perms[8], offset[32], dev[16];
        unsigned long inode = 0;
        if (sscanf(maps.c_str() + line, "%63s %7s %31s %15s %lu", range, perms, offset, dev, &inode) == 5)
            return inode;
        at += path.size();
    }
    return 0;
}

/* A worker started again after a crash is started as the start starts
 * one: what stands at the name of a file the daemon makes and is not its
 * own (a FIFO at the state file's, at the pid file's) is removed by its
 * name, with a line, and the monitor lays those files anew: the state file
 * the new worker maps is the monitor's, so a restart the worker asks for
 * still reaches it, and the pid file names the monitor. */
TEST_F(DaemonMode, AFifoAtTheStateFilesNameIsRemovedBeforeAWorkerStartsAgain)
{
    root.StandardMapping("");
    auto p = Start(root, {}, {"TARN_TEST_BACKOFF_SCALE=0.01"}, link);
    ASSERT_EQ(0, p.Wait(kStep)) << ReadFile(root.work + "/stdout.txt");
    const pid_t monitor = MonitorPid(), worker = WorkerOf(monitor);
    ASSERT_GT(worker, 0);
    const std::string state = root.work + "/qo_am.shm";
    for (const std::string &made : {state, pidfile}) {
        ASSERT_EQ(0, unlink(made.c_str()));
        ASSERT_EQ(0, mkfifo(made.c_str(), 0644));
    }
    kill(worker, SIGSEGV);
    ASSERT_TRUE(WaitFor([&] { return tarn_test::CountOf(root.Log(), "Change TARN state ready done") == 2; }, kStep))
        << root.Log();
    const std::string log = root.Log();
    EXPECT_NE(Pos(log, "[qo_am-M/2] | [DAEMON] " + state + " is not a regular file (a FIFO)"), std::string::npos)
        << log;
    EXPECT_NE(Pos(log, ": removed; the daemon lays its own file there"), std::string::npos) << log;
    struct stat st;
    ASSERT_EQ(0, lstat(state.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(Alive(monitor));
    const pid_t again = WorkerOf(monitor);
    ASSERT_GT(again, 0);
    EXPECT_EQ(st.st_ino, MappedInode(monitor, state)) << "the monitor maps the file at the name";
    EXPECT_EQ(st.st_ino, MappedInode(again, state)) << "so does the new worker";
    EXPECT_EQ(monitor, MonitorPid()) << "the pid file laid anew";
    /* A stop asked of the monitor is said as one, not as a worker that
     * asked for no restart. */
    kill(monitor, SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep)) << root.Log();
    EXPECT_NE(Pos(root.Log(), "The worker exited on the stop asked: the monitor ends"), std::string::npos) << root.Log();
    EXPECT_EQ(Pos(root.Log(), "asked for no restart"), std::string::npos) << root.Log();
}

/* A working folder made open to others while the daemon runs, with a FIFO
 * at the state file's name: a worker started again could lay nothing
 * there, and would end with no line anywhere. The monitor says in its log
 * what the start says of that folder, in the same words, that it ends,
 * and ends; nothing in the open folder is removed. */
TEST(DaemonModeRestart, AWorkingFolderMadeOpenEndsTheMonitorWithTheStartsRefusal)
{
    struct Case {
        const char *name;
        bool another_user; /* the FIFO is nobody's */
    } const cases[] = {{"the daemon user's FIFO", false}, {"another user's FIFO", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.another_user && geteuid() != 0) {
            std::cout << "[ SKIPPED  ] \"" << c.name << "\": needs root to give the FIFO to another user\n";
            continue;
        }
        Root root;
        const std::string link = root.dir + "/opt/qo_agent/qo_am", state = root.work + "/qo_am.shm";
        ASSERT_EQ(0, symlink(TARN_BIN, link.c_str()));
        root.StandardMapping("");
        auto p = Start(root, {}, {"TARN_TEST_BACKOFF_SCALE=0.01"}, link);
        ASSERT_EQ(0, p.Wait(kStep)) << ReadFile(root.work + "/stdout.txt");
        const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(root.work + "/qo_am.pid").c_str()));
        const pid_t worker = WorkerOf(monitor);
        ASSERT_GT(worker, 0);
        struct Ender {
            pid_t monitor;
            ~Ender() { KillDaemonGroup(monitor); }
        } const ender{monitor};

        ASSERT_EQ(0, chmod(root.work.c_str(), 0777));
        ASSERT_EQ(0, unlink(state.c_str()));
        ASSERT_EQ(0, mkfifo(state.c_str(), 0644));
        if (c.another_user) {
            ASSERT_EQ(0, lchown(state.c_str(), tarn_test::kNobody, tarn_test::kNobody));
        }
        kill(worker, SIGSEGV);
        ASSERT_TRUE(WaitFor([&] { return kill(monitor, 0) != 0; }, kStep)) << root.Log();

        const std::string log = root.Log();
        EXPECT_NE(Pos(log, "The worker is not started again: the start refuses its folders as said above; "
                           "the monitor ends"),
                  std::string::npos)
            << log;
        EXPECT_EQ(1u, tarn_test::CountOf(log, "[DAEMON] Monitor process ")) << "no worker started again\n" << log;
        struct stat st;
        ASSERT_EQ(0, lstat(state.c_str(), &st)) << "nothing removed in the open folder";
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(c.another_user ? tarn_test::kNobody : geteuid(), st.st_uid);

        /* The start's own refusal of the root as it now is: the monitor
         * said the same. */
        auto again = Start(root, {}, {}, link, "again.txt");
        ASSERT_EQ(1, again.Wait(kStep));
        const std::string said = ReadFile(root.work + "/again.txt");
        const size_t line = said.find("tarn: the folder " + root.work + " ");
        ASSERT_NE(std::string::npos, line) << said;
        const std::string first = said.substr(line + 6, said.find('\n', line) - line - 6);
        EXPECT_NE(Pos(first, "writable by group or others (mode 777)"), std::string::npos) << said;
        EXPECT_NE(Pos(log, "[qo_am-M/2] | [DAEMON] " + first), std::string::npos) << first << "\n" << log;
    }
}

#ifdef TARN_AMCMD
/* One daemon per working folder, whatever the modes: a second start, by the
 * run script, in the foreground or in daemon mode, finds the first running
 * and ends with status 1 and a message before it touches anything the
 * first uses (the run script's copies, the shared state file, the command
 * socket); the first goes on serving and stops as usual. */
class OneDaemonPerFolder : public ::testing::Test {
protected:
    OneDaemonPerFolder() : d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg")
    {
        state = d.work + "/qo_am.shm";
        pidfile = d.work + "/qo_am.pid";
        watched = {d.work + "/am_cmd_socket", d.work + "/feature_set_mapping.cfg", d.work + "/qo_am.ini",
                   d.root + "/opt/qo_agent/lib/libtarn_cmdhandler.so"};
    }
    ~OneDaemonPerFolder() override
    {
        /* A second daemon that an old build let start in daemon mode. */
        const pid_t pid = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
        if (pid != firstMonitor)
            KillDaemonGroup(pid);
        KillDaemonGroup(firstMonitor);
    }

    /* What the file is: a file laid anew or a socket bound anew tells. */
    std::string Identity(const std::string &path) const
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return "missing";
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
    }
    std::string Identities() const
    {
        std::string all;
        for (const std::string &path : watched)
            all += path + " " + Identity(path) + "\n";
        return all;
    }
    /* The restart counters of the state file: the last one (descriptor
     * leaks) is never written by the daemon, so a mark put there is kept
     * unless the file is zero-filled. */
    static constexpr off_t kMarkAt = 160;
    void Mark()
    {
        const int fd = open(state.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint32_t mark = 0x7e577e57;
        ASSERT_EQ(4, pwrite(fd, &mark, 4, kMarkAt));
        close(fd);
    }
    uint32_t ReadMark() const
    {
        uint32_t mark = 0;
        const int fd = open(state.c_str(), O_RDONLY);
        if (fd >= 0 && pread(fd, &mark, 4, kMarkAt) != 4)
            mark = 0;
        if (fd >= 0)
            close(fd);
        return mark;
    }
    bool Serves()
    {
        int status = -1;
        const std::string out = d.Amcmd("send 10", status);
        return status == 0 && out.find("qoamModulesReady=") != std::string::npos;
    }

    /* Each kind of second start is refused and changes nothing. */
    void SecondStartsAreRefused()
    {
        Mark();
        const std::string before = Identities();
        const std::string tarn = TARN_BUILD_DIR "/bin/tarn";
        const std::string rootEnv = "QOA_ROOT=" + d.root;
        struct Second {
            const char *name;
            std::vector<std::string> argv, env;
        } const seconds[] = {
            /* A level asked for would rewrite the settings file too. */
            {"the run script", {"/bin/bash", TARN_RUN_DAEMON, d.top + "/build", d.root}, {"TARN_LOG_LEVEL=7"}},
            {"in the foreground", {tarn, "-n"}, {rootEnv}},
            {"in daemon mode", {tarn}, {rootEnv}},
        };
        for (const Second &s : seconds) {
            SCOPED_TRACE(s.name);
            const std::string out = d.top + "/second.txt";
            tarn_test::ChildProcess second(s.argv, out, s.env);
            EXPECT_EQ(1, second.Wait(120s)) << ReadFile(out);
            EXPECT_NE(std::string::npos, ReadFile(out).find("another daemon is running on " + d.work)) << ReadFile(out);
            EXPECT_EQ(0x7e577e57u, ReadMark()) << "the state file is untouched";
            EXPECT_EQ(before, Identities());
            EXPECT_TRUE(Serves());
        }
        /* The daemon itself says it in the log; the script refuses before it. */
        const std::string line = "Error: another qo_am is running on " + d.work + " (it holds the folder's lock)";
        EXPECT_EQ(2u, tarn_test::CountOf(ReadFile(d.work + "/qo_am.log"), line));
    }

    e2e::Daemon d;
    std::string state, pidfile;
    std::vector<std::string> watched;
    pid_t firstMonitor = 0;
};

TEST_F(OneDaemonPerFolder, ASecondStartLeavesAForegroundDaemonAlone)
{
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    SecondStartsAreRefused();
    int status = -1;
    const std::string out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
}

/* The daemon came up a second time in its folder (a later start, or a
 * restart in place) and its command socket takes connections. */
bool ReadyAgainAndServing(const e2e::Daemon &d)
{
    return tarn_test::CountOf(ReadFile(d.work + "/qo_am.log"), "Change TARN state ready done") == 2 &&
           tarn_test::UnixSocketAccepts(d.work + "/am_cmd_socket");
}

TEST_F(OneDaemonPerFolder, ASecondStartLeavesADaemonModeDaemonAlone)
{
    /* The run script lays the root; the first daemon then runs in daemon
     * mode on it (from the build, not from the installed path: the pid file
     * does not tell that it runs, only the lock does). */
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    int status = -1;
    std::string out = d.Amcmd("send 33", status);
    ASSERT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
    tarn_test::ChildProcess first({TARN_BUILD_DIR "/bin/tarn"}, d.top + "/first.txt", {"QOA_ROOT=" + d.root});
    ASSERT_EQ(0, first.Wait(120s)) << ReadFile(d.top + "/first.txt");
    ASSERT_TRUE(WaitFor([&] { return ReadyAgainAndServing(d); }, kStep))
        << ReadFile(d.work + "/qo_am.log");
    firstMonitor = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
    ASSERT_GT(firstMonitor, 0);

    SecondStartsAreRefused();
    EXPECT_EQ(firstMonitor, static_cast<pid_t>(atoi(ReadFile(pidfile).c_str())));
    /* The pid file's verdict is the lock's, though the daemon does not run
     * from the installed path its command line was once compared with. */
    const std::string log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("qo_am.pid (" + std::to_string(firstMonitor) + ") is running.")) << log;
    EXPECT_EQ(std::string::npos, log.find("Process " + std::to_string(firstMonitor) + " not running")) << log;
    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_TRUE(WaitFor([&] { return kill(firstMonitor, 0) != 0; }, kStep)) << ReadFile(d.work + "/qo_am.log");
    EXPECT_FALSE(tarn_test::FileExists(pidfile));
}

/* The lock is one only root can hold: a user who is not root holding all it
 * can open (the working folder, a pid file left behind, the lock files if
 * it could) keeps none of the run script, the foreground and daemon mode
 * from starting and serving. */
TEST(OneDaemonPerFolderLock, AnotherUsersLocksStopNoStart)
{
    TARN_TEST_REQUIRE_ROOT();
    e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg", "", false);
    ASSERT_EQ(0, chmod(d.top.c_str(), 0755));
    const std::string pidfile = d.work + "/qo_am.pid", lock = d.work + "/.tarn.lock";
    ASSERT_TRUE(tarn_test::MakeFolders(d.work));
    WriteFile(pidfile, "1\n");
    ASSERT_EQ(0, chmod(pidfile.c_str(), 0644));
    auto serves = [&] {
        int status = -1;
        const std::string out = d.Amcmd("send 10", status);
        return status == 0 && out.find("qoamModulesReady=") != std::string::npos;
    };
    auto stop = [&] {
        int status = -1;
        const std::string out = d.Amcmd("send 33", status);
        EXPECT_EQ(0, status) << out;
    };
    auto ready = [&](size_t n) {
        return WaitFor(
            [&] {
                return tarn_test::CountOf(ReadFile(d.work + "/qo_am.log"), "Change TARN state ready done") == n &&
                       tarn_test::UnixSocketAccepts(d.work + "/am_cmd_socket");
            },
            kStep);
    };
    {
        SCOPED_TRACE("the run script");
        NobodyHolds nobody({d.work, pidfile, lock});
        ASSERT_EQ("yyn", nobody.Held());
        d.Start();
        ASSERT_TRUE(ready(1)) << ReadFile(d.log);
        EXPECT_TRUE(serves());
        stop();
        EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
    }
    struct stat st;
    ASSERT_EQ(0, lstat(lock.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    NobodyHolds nobody({d.work, pidfile, lock});
    ASSERT_EQ("yyn", nobody.Held()) << "the lock file is root's alone";
    {
        SCOPED_TRACE("in the foreground");
        tarn_test::ChildProcess fg({TARN_BUILD_DIR "/bin/tarn", "-n"}, d.top + "/fg.txt", {"QOA_ROOT=" + d.root});
        ASSERT_TRUE(ready(2)) << ReadFile(d.top + "/fg.txt");
        EXPECT_TRUE(serves());
        stop();
        EXPECT_EQ(0, fg.Wait(120s)) << ReadFile(d.top + "/fg.txt");
    }
    {
        SCOPED_TRACE("in daemon mode");
        tarn_test::ChildProcess dm({TARN_BUILD_DIR "/bin/tarn"}, d.top + "/dm.txt", {"QOA_ROOT=" + d.root});
        ASSERT_EQ(0, dm.Wait(120s)) << ReadFile(d.top + "/dm.txt");
        ASSERT_TRUE(ready(3)) << ReadFile(d.work + "/qo_am.log");
        const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
        ASSERT_GT(monitor, 1);
        EXPECT_TRUE(serves());
        stop();
        EXPECT_TRUE(WaitFor([&] { return kill(monitor, 0) != 0; }, kStep)) << ReadFile(d.work + "/qo_am.log");
        KillDaemonGroup(monitor);
    }
}

/* The pool-mode document that has a foreground daemon restart in place. */
std::string PoolMode2Document(const std::string &folder)
{
    std::string doc = ReadFile(std::string(TARN_CMD_SAMPLES_DIR) + "/amgblcfg.xml");
    const size_t at = doc.find("<AmGlobalConfig ");
    if (at == std::string::npos)
        return "";
    doc.insert(at + strlen("<AmGlobalConfig "), "threadPoolMode=\"2\" ");
    WriteFile(folder + "/mode2.xml", doc);
    return folder + "/mode2.xml";
}

/* A foreground daemon restarted in place keeps its lock across the exec: a
 * start in between is refused, and the daemon runs on and serves. The new
 * image is held at its start until the test says go (the lock must be held
 * there as across the exec itself); meanwhile one start is made, and a loop
 * starts more throughout. */
TEST(OneDaemonPerFolderLock, AStartRacingARestartInPlaceIsRefused)
{
    e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg", "", false);
    const std::string go = d.top + "/go", paused = go + ".waiting", done = d.top + "/done";
    d.Start({"TARN_TEST_HOLD_RESTART=" + go});
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    EXPECT_FALSE(tarn_test::FileExists(paused)) << "the first run is no restart";

    const std::string tarn = TARN_BUILD_DIR "/bin/tarn";
    const std::string racers = d.top + "/racers.txt";
    tarn_test::ChildProcess loop({"/bin/sh", "-c",
                                  "while [ ! -e '" + done + "' ]; do QOA_ROOT='" + d.root + "' '" + tarn +
                                      "' -n >> '" + racers + ".out' 2>&1; echo \"exit $?\" >> '" + racers +
                                      "'; done"},
                                 d.top + "/loop.txt");

    const std::string mode2 = PoolMode2Document(d.top);
    ASSERT_FALSE(mode2.empty());
    int status = -1;
    std::string out = d.Amcmd("send 1 -f " + mode2, status);
    ASSERT_EQ(0, status) << out;

    /* Between the old image and the new one. */
    ASSERT_TRUE(WaitFor([&] { return tarn_test::FileExists(paused); }, kStep)) << ReadFile(d.work + "/qo_am.log");
    {
        tarn_test::ChildProcess racer({tarn, "-n"}, d.top + "/racer.txt", {"QOA_ROOT=" + d.root});
        EXPECT_EQ(1, racer.Wait(kStep)) << ReadFile(d.top + "/racer.txt");
        EXPECT_NE(std::string::npos, ReadFile(d.top + "/racer.txt").find("another daemon is running on " + d.work))
            << ReadFile(d.top + "/racer.txt");
    }
    WriteFile(go, "");

    ASSERT_TRUE(WaitFor([&] { return ReadyAgainAndServing(d); }, kStep))
        << ReadFile(d.log);
    out = d.Amcmd("send 10", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("qoamModulesReady=")) << out;
    EXPECT_EQ(-1, d.Wait(0s)) << "still running";

    WriteFile(done, "");
    EXPECT_EQ(0, loop.Wait(kStep)) << ReadFile(racers + ".out");
    const std::string outcomes = ReadFile(racers);
    EXPECT_NE(0u, tarn_test::CountOf(outcomes, "exit 1\n")) << outcomes;
    EXPECT_EQ(tarn_test::CountOf(outcomes, "exit "), tarn_test::CountOf(outcomes, "exit 1\n")) << outcomes;

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
}

/* A restart in place runs the image that runs, not the file now at the
 * program's path: whoever may write the program's folder could have put
 * another program there after the start. */
TEST(DaemonRestartInPlace, RunsTheImageThatRunsNotTheFileSwappedIn)
{
    e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg", "", false);
    d.CopyProgram();
    d.Start();
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);

    const std::string bin = d.top + "/build/bin/tarn", marker = d.top + "/swapped-ran";
    WriteFile(bin + ".next", "#!/bin/sh\n: > '" + marker + "'\nexec '" TARN_BUILD_DIR "/bin/tarn' \"$@\"\n");
    ASSERT_EQ(0, chmod((bin + ".next").c_str(), 0755));
    ASSERT_EQ(0, rename((bin + ".next").c_str(), bin.c_str()));

    const std::string mode2 = PoolMode2Document(d.top);
    ASSERT_FALSE(mode2.empty());
    int status = -1;
    std::string out = d.Amcmd("send 1 -f " + mode2, status);
    ASSERT_EQ(0, status) << out;
    ASSERT_TRUE(WaitFor([&] { return ReadyAgainAndServing(d); }, kStep))
        << ReadFile(d.log);
    EXPECT_FALSE(tarn_test::FileExists(marker));
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(d.proc->Pid()) + "/comm"), "tarn\n");
    out = d.Amcmd("send 10", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("qoamModulesReady=")) << out;

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
}
#endif

} // namespace
