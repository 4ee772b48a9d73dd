/* The daemon started by the run script with a mapping that lists the
 * inventory module starts it, and command 33 stops it in order. The run
 * script takes a build folder: the test lays one whose lib/ links this
 * build's libraries beside the test's mapping, and whose bin/ links tarn. */
#include <gtest/gtest.h>

#include "e2e_daemon_util.h"

namespace {

using namespace e2e;

TEST(MetaInvE2E, StartedFromTheMappingAndStoppedInOrder)
{
    // The engine's start and stop lines are notices, written from level 6.
    Daemon d(TARN_METAINV_MAPPING, "main=debug_level=6\n");
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    EXPECT_NE(std::string::npos, ReadFile(d.work + "/modules.dmp").find("[STARTED] MID=0x00419000"))
        << ReadFile(d.work + "/modules.dmp");
    std::string log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("[METAINV] Engine initialized successfully")) << log;
    EXPECT_NE(std::string::npos, log.find("procinfo_table_capacity=100")) << log;

    // Command 22: the inventory module answers the metrics query, so its
    // engine version reaches the report.
    int status = 0;
    std::string out = d.Amcmd("send 22", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0u, out.rfind("result=0 length=", 0)) << out;
    const std::string xml = out.substr(out.find('\n') + 1);
    const size_t at = xml.rfind("<MetaInv "); // the root's last node
    ASSERT_NE(std::string::npos, at) << xml;
    EXPECT_EQ(at + 9, xml.find("engineVersion=\"qoinveng 1.4.0\"", at)) << xml.substr(at, 300);

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
    log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("[METAINV] Engine de-initialized successfully")) << log;
    EXPECT_EQ(std::string::npos, log.find("Forced to stop")) << log;
}

} // namespace
