/* The files the daemon reads as it starts, each with a FIFO (no writer) or
 * a link to /dev/zero at its name: the start finishes, a line names the
 * file and why, and the worker's memory did not grow by the file. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifdef TARN_AMCMD
#include "amcmd_client.h"
#endif

#include "daemon_root.h"
#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/wait.h"

namespace {

/* Ten times what the worker's peak comes to here under the sanitizers
 * (about 50 MiB); reading /dev/zero on would pass it within a second. */
constexpr long kPeakKbMax = 512 * 1024;

/* The stored global document applied at the start: the scan engine is
 * set up (loading the patterns) and a stored secret needs the key. */
const char kGlobal[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<AmGlobalConfig agentVersion=\"20.0.1.2345\" databaseKey=\"$crypto$00\">"
                       "<PelkSetting nimbleScanEnabled=\"false\"/>"
                       "<Features><Feature name=\"AM\" state=\"1\"/></Features>"
                       "</AmGlobalConfig>\n";

/* A start held up or failed leaves no daemon behind. */
struct EndDaemon {
    const std::string &pidfile;
    ~EndDaemon()
    {
        struct stat st;
        if (lstat(pidfile.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            KillDaemonGroup(static_cast<pid_t>(atoi(ReadFile(pidfile).c_str())));
    }
};

std::string ProcText(pid_t pid, const std::string &what)
{
    return ReadFile("/proc/" + std::to_string(pid) + "/" + what);
}

/* The peak resident size of a process, in KiB; -1 when unknown. */
long PeakKb(pid_t pid)
{
    const std::string status = ProcText(pid, "status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

TEST(DaemonReads, WhatStandsAtAStartFilesNameNeitherHoldsNorSwellsTheStart)
{
    const std::string pattern = "mrv$ulk.999";
    struct Case {
        const char *file;   /* in the working folder */
        bool fifo;          /* else a link to /dev/zero */
        std::string line;   /* in the log, naming the file (the working folder's path put in front) */
        std::string said;   /* on the caller's standard error, when the start says it there */
    } const cases[] = {
        {"qo_am.ini", true, "[MODULE] The module arguments of the settings file are not taken: @/qo_am.ini is not a "
                            "regular file (a FIFO)",
         "tarn: the settings file @/qo_am.ini is not a regular file (a FIFO); its settings are not taken."},
        {"qo_am.ini", false, "[MODULE] The module arguments of the settings file are not taken: @/qo_am.ini is not a "
                             "regular file (a character device)",
         "tarn: the settings file @/qo_am.ini is not a regular file (a character device); its settings are not "
         "taken."},
        {"qoa_symm.key", true, "[AMCMDIPC] the key file @/qoa_symm.key is not a regular file (a FIFO)", ""},
        {"qoa_symm.key", false, "[AMCMDIPC] the key file @/qoa_symm.key is not a regular file (a character device)", ""},
        /* Files the daemon makes: the start removes what stands there. */
        {"qo_agent.version", true, "",
         "tarn: @/qo_agent.version is not a regular file (a FIFO): removed; the agent writes it anew with its "
         "global settings (command 1)."},
        {"qo_agent.version", false, "",
         "tarn: @/qo_agent.version is not a regular file (a character device): removed; the agent writes it "
         "anew with its global settings (command 1)."},
        {"pattern.info", true, "",
         "tarn: @/pattern.info is not a regular file (a FIFO): removed; the daemon lays its own file there."},
        {"pattern.info", false, "",
         "tarn: @/pattern.info is not a regular file (a character device): removed; the daemon lays its own "
         "file there."},
        {"mrv$ulk.999", true, "ZENTA pattern file not loaded: @/mrv$ulk.999 is not a regular file (a FIFO)", ""},
        {"mrv$ulk.999", false,
         "ZENTA pattern file not loaded: @/mrv$ulk.999 is not a regular file (a character device)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? ", a FIFO" : ", a link to /dev/zero"));
        Root root;
        root.Mapping({{"CORE", "libtarn_dispatcher.so", "0x00119000", ""},
                      {"CORE", "libtarn_cmdhandler.so", "0x00132000", ""},
                      {"TEST", "libtarn_scanctrl.so", "0x0047D000", "max_objs=4"}});
        WriteFile(root.work + "/amgblcfg.xml", kGlobal);
        WriteFile(root.work + "/mrv$ulk.123", ReadFile(TARN_ENGINE_FIXTURES "/mrv$ulk.123"));
        if (std::string(c.file) != "qo_am.ini")
            root.Settings("main=debug_level=5\n");
        const std::string at = root.work + "/" + c.file;
        if (c.fifo)
            ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
        else
            ASSERT_EQ(0, symlink("/dev/zero", at.c_str()));
        auto named = [&](std::string text) {
            if (size_t p = text.find('@'); p != std::string::npos)
                text.replace(p, 1, root.work);
            return text;
        };

        const std::string link = root.dir + "/opt/qo_agent/qo_am", pidfile = root.work + "/qo_am.pid",
                          out = root.dir + "/out.txt";
        ASSERT_EQ(0, symlink(TARN_BIN, link.c_str()));
        EndDaemon end_daemon{pidfile};
        tarn_test::ChildProcess start({link}, out, {"QOA_ROOT=" + root.dir});
        ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out) << root.Log();
        const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
        ASSERT_GT(monitor, 1);
        const pid_t worker = static_cast<pid_t>(atoi(ProcText(monitor, "task/" + std::to_string(monitor) +
                                                                         "/children").c_str()));
        EXPECT_GT(worker, 1);
        if (worker > 1) {
            const long peak = PeakKb(worker);
            EXPECT_GT(peak, 0);
            EXPECT_LT(peak, kPeakKbMax) << "KiB at the worker's peak";
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(WaitFor([&] { return root.Log().find(named(c.line)) != std::string::npos; }, kStep))
                << named(c.line) << "\n" << root.Log();
        }
        if (!c.said.empty()) {
            EXPECT_NE(std::string::npos, ReadFile(out).find(named(c.said))) << ReadFile(out);
        }
        struct stat st;
        if (c.line.empty()) {
            EXPECT_TRUE(lstat(at.c_str(), &st) != 0 || S_ISREG(st.st_mode)) << "laid anew";
        } else {
            EXPECT_EQ(0, lstat(at.c_str(), &st));
            EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << "left where it is";
        }

        kill(monitor, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return kill(monitor, 0) != 0; }, kStep)) << root.Log();
        KillDaemonGroup(monitor);
    }
}

#ifdef TARN_AMCMD
/* Pattern-like names newer than the daemon's own in the working folder, left
 * there while it was open: another user's, or a link to that user's copy,
 * are named in the start's one refusal; root's own FIFO passes the start and
 * is never loaded: the newest main pattern refused leaves the scan module
 * without an engine (no older file taken in its place), a secondary one is
 * skipped, each with a line, at the start and at the engine restarts of
 * codes 8 (engine update) and 9 (pattern update); once the FIFOs are gone,
 * the next restart loads the daemon's own files. */
TEST(DaemonReads, APatternNameNotTheDaemonsOwnIsNeverLoaded)
{
    Root root;
    root.Mapping({{"CORE", "libtarn_dispatcher.so", "0x00119000", ""},
                  {"CORE", "libtarn_cmdhandler.so", "0x00132000", ""},
                  {"TEST", "libtarn_scanctrl.so", "0x0047D000", "max_objs=4"}});
    WriteFile(root.work + "/amgblcfg.xml", kGlobal);
    root.Settings("main=debug_level=5\n");
    const std::string link = root.dir + "/opt/qo_agent/qo_am", pidfile = root.work + "/qo_am.pid",
                      out = root.dir + "/out.txt", env = "QOA_ROOT=" + root.dir;
    ASSERT_EQ(0, symlink(TARN_BIN, link.c_str()));
    EndDaemon end_daemon{pidfile};
    auto stop = [&] {
        const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
        ASSERT_GT(monitor, 1);
        kill(monitor, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return kill(monitor, 0) != 0; }, kStep)) << root.Log();
        KillDaemonGroup(monitor);
    };
    const std::string newest = root.work + "/mrv$ulk.999", black = root.work + "/kyblack.999";
    ASSERT_EQ(0, mkfifo(newest.c_str(), 0644));
    ASSERT_EQ(0, mkfifo(black.c_str(), 0644));

    /* Only the FIFO: nothing of the main pattern to load. */
    tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    EXPECT_NE(std::string::npos, started.err.find("tarn: no pattern file mrv$ulk.NNN or pelk$oth.NNN the engine can "
                                                  "load is in " + root.work))
        << started.err;
    const std::string passed = "ZENTA pattern file not loaded: " + newest + " is not a regular file (a FIFO)";
    const std::string black_passed = "ZENTA pattern file not loaded: " + black + " is not a regular file (a FIFO)";
    EXPECT_TRUE(WaitFor([&] { return root.Log().find(passed) != std::string::npos; }, kStep)) << root.Log();
    ASSERT_NO_FATAL_FAILURE(stop());

    WriteFile(root.work + "/mrv$ulk.123", ReadFile(TARN_ENGINE_FIXTURES "/mrv$ulk.123"));
    WriteFile(root.work + "/kyblack.400", ReadFile(TARN_ENGINE_FIXTURES "/kyblack.400"));
    if (geteuid() == 0) {
        /* Another user's name, and root's link to that user's copy: named in
         * the one refusal. */
        const std::string theirs = root.work + "/mrv$ulk.998", via = root.work + "/mrv$ulk.997",
                          copy = root.dir + "/their.copy";
        WriteFile(theirs, ReadFile(TARN_ENGINE_FIXTURES "/mrv$ulk.123"));
        WriteFile(copy, ReadFile(TARN_ENGINE_FIXTURES "/mrv$ulk.123"));
        ASSERT_EQ(0, chown(theirs.c_str(), tarn_test::kNobody, tarn_test::kNobody));
        ASSERT_EQ(0, chown(copy.c_str(), tarn_test::kNobody, tarn_test::kNobody));
        ASSERT_EQ(0, symlink(copy.c_str(), via.c_str()));
        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
        EXPECT_EQ(1, refused.status) << refused.out << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find("and 1 more file (below): mend them all at once (")) << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find(via + " is owned by another user (uid 65534)")) << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find(theirs + " is owned by another user (uid 65534)")) << refused.err;
        ASSERT_EQ(0, unlink(theirs.c_str()));
        ASSERT_EQ(0, unlink(via.c_str()));
    } else {
        std::printf("row \"another user's pattern name and link\" left out: it needs root\n");
    }

    const size_t restarted = root.Log().size();
    started = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(0, started.status) << started.out << started.err;
    /* pattern.info is emptied by every engine restart and holds a line for
     * each pattern loaded. */
    auto loaded = [&](size_t from, bool main, bool trap) {
        const std::string since = root.Log().substr(std::min(from, root.Log().size()));
        const std::string info = ReadFile(root.work + "/pattern.info");
        if (!main)
            return since.find(passed) != std::string::npos && info.find("mrv$ulk.") == std::string::npos;
        return since.find(passed) == std::string::npos && info.find("mrv$ulk.123") != std::string::npos &&
               (trap ? info.find("kyblack.400") != std::string::npos : since.find(black_passed) != std::string::npos);
    };
    EXPECT_TRUE(WaitFor([&] { return loaded(restarted, false, false); }, kStep)) << root.Log();

    amcmd::Client client;
    ASSERT_TRUE(WaitFor([&] { return client.Connect(root.work + "/am_cmd_socket"); }, kStep)) << root.Log();
    struct Step {
        int code;
        const char *removed; /* before the code, or none */
        bool main, trap;     /* loaded after it */
    } const steps[] = {
        {9, nullptr, false, false},
        {8, "mrv$ulk.999", true, false},
        {9, "kyblack.999", true, true},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE("code " + std::to_string(st.code) + (st.removed ? std::string(", ") + st.removed + " gone" : ""));
        if (st.removed) {
            ASSERT_EQ(0, unlink((root.work + "/" + st.removed).c_str()));
        }
        const size_t from = root.Log().size();
        ASSERT_EQ(0, truncate((root.work + "/pattern.info").c_str(), 0));
        amcmd::Reply reply;
        ASSERT_TRUE(client.Request(st.code, "", "", reply)) << client.Error();
        EXPECT_EQ(0, reply.result);
        EXPECT_TRUE(WaitFor([&] { return loaded(from, st.main, st.trap); }, kStep)) << root.Log().substr(from);
    }
    client.Close();
    ASSERT_NO_FATAL_FAILURE(stop());
}

/* Root's newest main pattern in patterns/ cut short (a download stopped
 * half-way), a whole older one beside it or not: the engine loads none (no
 * fall-back), and the start still ends 0 and serves, but says so on standard
 * error in either mode, naming the file and the engine's code. A start on
 * whole patterns says nothing of the kind. */
TEST(DaemonReads, AMainPatternTheEngineCanNotLoadIsSaidAtTheStart)
{
    const std::string whole = ReadFile(TARN_ENGINE_FIXTURES "/mrv$ulk.123");
    const std::string cut = whole.substr(0, whole.size() / 2);
    struct Case {
        const char *name;
        std::string older, newest; /* mrv$ulk.123 and mrv$ulk.124 */
        bool daemon_mode;
        bool said;
    } const cases[] = {
        {"the newest cut short, a whole one beside it, in daemon mode", whole, cut, true, true},
        {"every main pattern cut short, in the foreground", cut, cut, false, true},
        {"whole patterns", whole, whole, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Root root;
        root.Mapping({{"CORE", "libtarn_dispatcher.so", "0x00119000", ""},
                      {"CORE", "libtarn_cmdhandler.so", "0x00132000", ""},
                      {"TEST", "libtarn_scanctrl.so", "0x0047D000", "max_objs=4"}});
        WriteFile(root.work + "/amgblcfg.xml", kGlobal);
        root.Settings("main=debug_level=5\n");
        const std::string patterns = root.dir + "/var/opt/qo_agent/patterns";
        ASSERT_TRUE(tarn_test::MakeFolders(patterns));
        WriteFile(patterns + "/mrv$ulk.123", c.older);
        WriteFile(patterns + "/mrv$ulk.124", c.newest);
        const std::string line = "tarn: the scan engine can not load the newest main pattern file " + patterns +
                                 "/mrv$ulk.124 (engine code -7): the scan module loads no engine and scans nothing "
                                 "until a whole copy is laid at that name or the file is removed, and the patterns "
                                 "are loaded again (command 9, or a new start).\n";
        const std::string link = root.dir + "/opt/qo_agent/qo_am", pidfile = root.work + "/qo_am.pid",
                          out = root.dir + "/out.txt", env = "QOA_ROOT=" + root.dir;
        ASSERT_EQ(0, symlink(TARN_BIN, link.c_str()));
        EndDaemon end_daemon{pidfile};
        std::string said;
        std::optional<tarn_test::ChildProcess> foreground;
        if (c.daemon_mode) {
            const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env});
            ASSERT_EQ(0, started.status) << started.out << started.err << root.Log();
            said = started.err;
        } else {
            foreground.emplace(std::vector<std::string>{link, "-n"}, out, std::vector<std::string>{env});
            ASSERT_TRUE(WaitFor([&] { return root.Log().find("ready to serve") != std::string::npos; }, kStep))
                << ReadFile(out) << root.Log();
            said = ReadFile(out);
        }
        if (c.said) {
            EXPECT_NE(std::string::npos, said.find(line)) << said;
            EXPECT_EQ(1u, tarn_test::CountOf(said, "tarn: the scan engine")) << said;
            EXPECT_NE(std::string::npos, root.Log().find("XQReadVirusPattern() failed. error: mrv$ulk. -7"))
                << root.Log();
        } else {
            EXPECT_EQ(std::string::npos, said.find("scan engine can not load")) << said;
        }

        /* It serves as ever: the command channel answers, and the engine
         * took the newest file or none, never the older one. */
        amcmd::Client client;
        ASSERT_TRUE(WaitFor([&] { return client.Connect(root.work + "/am_cmd_socket"); }, kStep)) << root.Log();
        amcmd::Reply reply;
        ASSERT_TRUE(client.Request(10, "", "", reply)) << client.Error();
        EXPECT_EQ(0, reply.result);
        client.Close();
        const std::string info = ReadFile(root.work + "/pattern.info");
        EXPECT_EQ(!c.said, info.find("mrv$ulk.124") != std::string::npos) << info;
        EXPECT_EQ(std::string::npos, info.find("mrv$ulk.123")) << info;

        if (foreground) {
            foreground->Signal(SIGINT);
            EXPECT_EQ(0, foreground->Wait(kStep)) << ReadFile(out) << root.Log();
        } else {
            const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
            ASSERT_GT(monitor, 1);
            kill(monitor, SIGTERM);
            EXPECT_TRUE(WaitFor([&] { return kill(monitor, 0) != 0; }, kStep)) << root.Log();
            KillDaemonGroup(monitor);
        }
    }
}

/* A worker the monitor starts again reads the modules' files anew, with the
 * same judgement as at the start: what was laid at their names after the
 * start (a FIFO no one writes, root's own sparse document of gigabytes,
 * another user's guest document) is named in the log and
 * skipped, the worker's memory does not grow by it, and the restarted
 * worker answers code 10. */
TEST(DaemonReads, ARestartedWorkerJudgesWhatItReadsAgain)
{
    Root root;
    root.Mapping({{"CORE", "libtarn_dispatcher.so", "0x00119000", ""},
                  {"CORE", "libtarn_cmdhandler.so", "0x00132000", ""},
                  {"TEST", "libtarn_scanctrl.so", "0x0047D000", "max_objs=4"}});
    WriteFile(root.work + "/amgblcfg.xml", kGlobal);
    WriteFile(root.work + "/mrv$ulk.123", ReadFile(TARN_ENGINE_FIXTURES "/mrv$ulk.123"));
    root.Settings("main=debug_level=5\n");
    const std::string guests = root.dir + "/var/opt/qo_agent/guests";
    const std::string guest = "<AmSecurityConfig/>";
    for (const char *g : {"big", "theirs", "fine"}) {
        ASSERT_TRUE(tarn_test::MakeFolders(guests + "/" + g));
        WriteFile(guests + "/" + g + "/amvmcfg.xml", guest);
    }

    const std::string link = root.dir + "/opt/qo_agent/qo_am", pidfile = root.work + "/qo_am.pid",
                      out = root.dir + "/out.txt";
    ASSERT_EQ(0, symlink(TARN_BIN, link.c_str()));
    EndDaemon end_daemon{pidfile};
    tarn_test::ChildProcess start({link}, out, {"QOA_ROOT=" + root.dir, "TARN_TEST_BACKOFF_SCALE=0.01"});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out) << root.Log();
    const pid_t monitor = static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
    ASSERT_GT(monitor, 1);
    const std::string children = "task/" + std::to_string(monitor) + "/children";
    const pid_t first = static_cast<pid_t>(atoi(ProcText(monitor, children).c_str()));
    ASSERT_GT(first, 1);

    /* Laid after the start: what the worker reads is judged where it reads. */
    std::vector<std::string> laid; /* lines in the log, naming the file and why */
    for (const char *name : {"dt.ini", "engines.xml"}) {
        ASSERT_EQ(0, mkfifo((root.work + "/" + name).c_str(), 0600));
        laid.push_back(std::string(name) + " is not a regular file (a FIFO)");
    }
    ASSERT_EQ(0, truncate((guests + "/big/amvmcfg.xml").c_str(), off_t(3) << 30));
    laid.push_back("[AMCMDIPC] could not load vm config from ../guests/big/amvmcfg.xml: ");
    if (geteuid() == 0) { /* another user's files need root to lay */
        ASSERT_EQ(0, chown((guests + "/theirs/amvmcfg.xml").c_str(), tarn_test::kNobody, tarn_test::kNobody));
        laid.push_back("theirs/amvmcfg.xml is owned by another user (uid 65534)");
    }

    const size_t logged = root.Log().size();
    ASSERT_EQ(0, kill(first, SIGSEGV));
    pid_t second = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            second = static_cast<pid_t>(atoi(ProcText(monitor, children).c_str()));
            return kill(monitor, 0) != 0 || (second > 1 && second != first);
        },
        kStep))
        << root.Log();
    ASSERT_EQ(0, kill(monitor, 0)) << root.Log();
    auto since = [&] { return root.Log().substr(std::min(logged, root.Log().size())); };
    for (const std::string &line : laid)
        EXPECT_TRUE(WaitFor([&] { return since().find(line) != std::string::npos; }, kStep)) << line << "\n" << since();

    amcmd::Client client;
    ASSERT_TRUE(WaitFor([&] { return client.Connect(root.work + "/am_cmd_socket"); }, kStep)) << since();
    amcmd::Reply reply;
    EXPECT_TRUE(client.Request(10, "", "", reply)) << client.Error();
    EXPECT_EQ(0, reply.result);
    client.Close();
    const long peak = PeakKb(second);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kPeakKbMax) << "KiB at the restarted worker's peak";

    kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return kill(monitor, 0) != 0; }, kStep)) << root.Log();
}
#endif

} // namespace
