/* The daemon started by the run script with a mapping that lists the scan
 * control module under the test feature: the module starts, announces itself
 * again on a pattern update while unconfigured, refuses a restore before any
 * configuration, and stops and is destroyed in order on command 33. */
#include <gtest/gtest.h>

#include "e2e_daemon_util.h"

namespace {

using namespace e2e;

TEST(ScanCtrlE2E, StartedUnconfiguredAndStoppedInOrder)
{
    Daemon d(TARN_SCANCTRL_MAPPING, "main=debug_level=8\n");
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    ASSERT_TRUE(d.WaitLog("SCTRL module has started.")) << ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, ReadFile(d.work + "/modules.dmp").find("[STARTED] MID=0x0047d000"))
        << ReadFile(d.work + "/modules.dmp");

    int status = 0;
    std::string out = d.Amcmd("send 9", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0u, out.rfind("result=0", 0)) << out;
    EXPECT_TRUE(d.WaitLog("TARN_EVENT_SCANENGINE_RESTART"));
    tarn_test::WaitFor([&] { return tarn_test::CountOf(ReadFile(d.work + "/qo_am.log"), "scanctrl_loaded() ok") >= 2; });
    EXPECT_EQ(2u, tarn_test::CountOf(ReadFile(d.work + "/qo_am.log"), "scanctrl_loaded() ok"));

    out = d.Amcmd("send 17 -t q1", status);
    EXPECT_EQ(0u, out.rfind("result=-1", 0)) << out;

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
    const std::string log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("SCTRL module has stopped.")) << log;
    EXPECT_NE(std::string::npos, log.find("SCTRL module has destroyed.")) << log;
    EXPECT_EQ(std::string::npos, log.find("Forced to stop")) << log;
}

} // namespace
