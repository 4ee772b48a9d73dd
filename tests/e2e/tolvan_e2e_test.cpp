/* The daemon started by the run script with a mapping that lists the cloud
 * module starts it, and the stop command ends it in order. */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace {

using namespace std::chrono_literals;

using tarn_test::ReadFile;
using tarn_test::RunShell;

TEST(TolvanE2E, TheDaemonStartsAndStopsTheModule)
{
    // The folder and everything in it are removed at scope end.
    tarn_test::TempDir dir("tarn-tolvan-e2e");
    const std::string root = dir.str(), work = root + "/var/opt/qo_agent/am", log = root + "/run.log";
    // Made with mode 0755 whatever the umask, since the daemon refuses folders that group or
    // others may write.
    ASSERT_TRUE(tarn_test::MakeFolders(work));
    // Debug level 8: the engine's start line is a debug line.
    std::ofstream(work + "/qo_am.ini") << "main=debug_level=8\n";
    std::ofstream(root + "/mapping.xml")
        << "<FeatureSetMapping><Platform platform=\"0\"><Feature name=\"CORE\">"
           "<Module name=\"libtarn_dispatcher.so\" id=\"0x00119000\" args=\"\"/>"
           "<Module name=\"libtarn_cmdhandler.so\" id=\"0x00132000\" args=\"\"/>"
           "<Module name=\"libtarn_tolvan.so\" id=\"0x0044B000\" args=\"\"/>"
           "</Feature></Platform></FeatureSetMapping>";
    ASSERT_EQ(0, RunShell("ASAN_OPTIONS=detect_leaks=0 '" TARN_CONTENT_TOOL "' encrypt '" + root + "/mapping.xml' '" +
                          root + "/mapping.cfg'"));

    // Runs in its own process group with the test's environment plus the mapping variable; the
    // whole group is killed at scope end unless it has already ended.
    tarn_test::ChildProcess daemon({"/bin/bash", TARN_RUN_DAEMON, TARN_BUILD_DIR, root}, log,
                                   {"TARN_MAPPING_CFG=" + root + "/mapping.cfg"});

    // The ready line comes before the command server listens.
    const bool up = tarn_test::WaitFor(
        [&] {
            // A connection that is accepted shows the command server really listens, which the
            // ready line alone does not, so send 33 below cannot arrive too early.
            return ReadFile(work + "/qo_am.log").find("Change TARN state ready done") != std::string::npos &&
                   tarn_test::UnixSocketAccepts(work + "/am_cmd_socket");
        },
        120s);
    EXPECT_TRUE(up) << ReadFile(log);
    std::string qlog = ReadFile(work + "/qo_am.log");
    EXPECT_NE(std::string::npos, qlog.find("Init Tolvan engine ok, version=1.2.3")) << qlog;
    EXPECT_NE(std::string::npos, ReadFile(work + "/modules.dmp").find("[STARTED] MID=0x0044b000"))
        << ReadFile(work + "/modules.dmp");

    std::string out;
    EXPECT_EQ(0, RunShell("QOA_ROOT='" + root + "' '" TARN_AMCMD "' send 33 2>&1", &out)) << out;
    // Gives the exit status, 128 plus a signal number, or -1 when the daemon has not ended within
    // 120 seconds.
    const int status = daemon.Wait(120s);
    EXPECT_EQ(0, status) << ReadFile(log);
    qlog = ReadFile(work + "/qo_am.log");
    size_t stopped = qlog.find("[TOLVAN] tolvan_module_stop() <<");
    EXPECT_NE(std::string::npos, stopped) << qlog;
    // The search starts at the stop line, so destroy must have been logged after stop.
    EXPECT_NE(std::string::npos, qlog.find("[TOLVAN] tolvan_module_destroy() done", stopped));
}

} // namespace
