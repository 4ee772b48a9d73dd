/*
 * Unit tests for the qoa helpers in AgentUtil.h: plugin path expansion, name and variable parsing,
 * argument numbering, app naming, the restart back-off ring, and the reading of wait and exit
 * statuses. Most tests walk a table of cases and report the inputs of any failing row.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "AgentUtil.h"

using namespace qoa;

// Each entry is copied once per plugin, with every "@" replaced by the plugin name, and entries
// without "@" are copied too. With no plugins the list is kept as it is, and empty entries are
// dropped.
TEST(ExpandPluginPaths, CopiesEachEntryPerPlugin)
{
    struct Case {
        const char* list;
        const char* plugins;
        const char* expected;
    } cases[] = {
        {"/lua/@/?.lua;/common/?.lua", "x,y", "/lua/x/?.lua;/lua/y/?.lua;/common/?.lua;/common/?.lua"},
        {"/lua/@/?.lua;/common/?.lua", "", "/lua/@/?.lua;/common/?.lua"},
        {"/a/@/@.lua", "am", "/a/am/am.lua"},
        {"", "x", ""},
        {"/a;;/b", "x", "/a;/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandPluginPaths(c.list, c.plugins), c.expected) << c.list << " / " << c.plugins;
}

TEST(ExtractFeatureName, TakesTheSecondDashField)
{
    EXPECT_EQ(ExtractFeatureName("Feature-Relay-SunOS_5.11-1.0"), "Relay");
    EXPECT_EQ(ExtractFeatureName("Feature-VMWARE"), "VMWARE");
    EXPECT_EQ(ExtractFeatureName("plain"), "plain");
    // An empty second field gives an empty name, not the third field.
    EXPECT_EQ(ExtractFeatureName("a--b"), "");
}

TEST(ParseDomainVar, SplitsAtTheFirstEquals)
{
    wxString n, v;
    ASSERT_TRUE(ParseDomainVar("a.b=c=d", n, v));
    EXPECT_EQ(n, "a.b");
    EXPECT_EQ(v, "c=d");
    ASSERT_TRUE(ParseDomainVar("k=", n, v));
    EXPECT_EQ(v, "");
    // An empty name or a missing '=' is rejected, while an empty value is accepted.
    EXPECT_FALSE(ParseDomainVar("=x", n, v));
    EXPECT_FALSE(ParseDomainVar("novalue", n, v));
}

TEST(RemoveQuotes, DropsBothKinds) { EXPECT_EQ(RemoveQuotes("'Appl',\"Cmd\""), "Appl,Cmd"); }

TEST(ChooseAppNames, SecondProductRules)
{
    struct Case {
        const char* exe;
        const char* app;
        const char* name;
        const char* display;
        const char* effective;
        const char* shortName;
    } cases[] = {
        {"qo_agent", "qo_agent", "qo_agent", "qo_agent", "qo_agent", "qoa"},
        {"zub_agent", "zub_agent", "qo_agent", "zub_agent", "zub_agent", "zuba"},
        {"zub_agent", "qo_relay", "qo_relay", "zub_relay", "zub_agent", "zuba"},
        {"zub_agent", "other", "other", "other", "zub_agent", "zuba"},
        {"agent", "zub_x", "zub_x", "zub_x", "qo_agent", "qoa"},
    };
    for (const Case& c : cases) {
        // A "zub_" executable makes the effective names "zub_agent" and "zuba". Under it, an app
        // name with the "qo_" prefix is displayed with "zub_" in its place. Any other executable
        // gives "qo_agent" and "qoa".
        const AppNames n = ChooseAppNames(c.exe, c.app);
        EXPECT_EQ(n.name, c.name) << c.exe << " " << c.app;
        EXPECT_EQ(n.displayName, c.display) << c.exe << " " << c.app;
        EXPECT_EQ(n.effective, c.effective);
        EXPECT_EQ(n.effectiveShort, c.shortName);
    }
}

TEST(VendorFolder, ParentOnlyWhenItNamesTheVendor)
{
    EXPECT_EQ(VendorFolder("/opt/Brannoch/qoa/bin", "Brannoch"), "/opt/Brannoch/qoa");
    EXPECT_EQ(VendorFolder("/opt/qoa/bin", "Brannoch"), "/opt/qoa/bin");
    // A path that is itself the vendor folder comes back unchanged.
    EXPECT_EQ(VendorFolder("/Brannoch", "Brannoch"), "/Brannoch");
}

TEST(ScriptArguments, WordsAfterDoubleDashStartAtOne)
{
    using V = std::vector<std::pair<int, std::string>>;
    // Words before "--" are numbered downward, ending at -1. The app name takes 0, and words after
    // "--" count from 1. A trailing "--" adds nothing.
    EXPECT_EQ(ScriptArguments({"/bin/qo_agent", "--", "a", "b"}, "qo_agent"),
              (V{{-1, "/bin/qo_agent"}, {0, "qo_agent"}, {1, "a"}, {2, "b"}}));
    EXPECT_EQ(ScriptArguments({"/bin/qo_agent", "-w", "/w"}, "app"),
              (V{{-3, "/bin/qo_agent"}, {-2, "-w"}, {-1, "/w"}, {0, "app"}}));
    EXPECT_EQ(ScriptArguments({"/bin/qo_agent", "-w", "/w", "--"}, "app"),
              (V{{-3, "/bin/qo_agent"}, {-2, "-w"}, {-1, "/w"}, {0, "app"}}));
}

TEST(RestartRing, BackOffDoublesAndStopsAtEight)
{
    CRestartRing ring;
    const int64_t t0 = 1'700'000'000;
    // Eight starts one second apart: the start at index i finds i earlier starts and waits 1000 *
    // 2^(i-1) ms, with no wait before the first start.
    const int64_t expected[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
    for (int i = 0; i < 8; ++i) {
        const int64_t now = t0 + i;
        const int n = ring.RecentStarts(now);
        EXPECT_EQ(n, i);
        EXPECT_EQ(CRestartRing::DelayMs(n, 1000), expected[i]) << "start " << i + 1;
        EXPECT_FALSE(ring.TooMany(now));
        ring.Record(now);
    }
    EXPECT_TRUE(ring.TooMany(t0 + 8));
    // Once the oldest start is 512 s old, it no longer counts.
    EXPECT_EQ(ring.RecentStarts(t0 + 512), 7);
    EXPECT_FALSE(ring.TooMany(t0 + 512));
}

TEST(RestartRing, TimesPast2038CompareCorrectly)
{
    CRestartRing ring;
    // Times around 2^31 seconds must stay ordered as 64-bit values, and starts 600 s old fall
    // outside the window.
    const int64_t t = int64_t{1} << 31; // one second after the 32-bit limit
    ring.Record(t - 10);
    ring.Record(t + 5);
    EXPECT_EQ(ring.RecentStarts(t + 6), 2);
    EXPECT_EQ(ring.RecentStarts(t + 600), 0);
}

TEST(ClassifyWorkerExit, ReadsTheWaitStatus)
{
    struct Case {
        int status;
        WorkerExit::Kind kind;
        int code;
        int sig;
        bool endsByTerm;
        int level;
        const char* prefix;
    } cases[] = {
        {0, WorkerExit::Exited, 0, 0, false, 5, "Child process exited with status 0 (exit 0)"},
        {3 << 8, WorkerExit::Exited, 3, 0, false, 5, "Child process exited with status 768 (exit 3)"},
        {SIGSEGV, WorkerExit::Crashed, 0, SIGSEGV, false, 1, "Child process crashed with status 11 (signal 11: "},
        {SIGSEGV | 0x80, WorkerExit::Crashed, 0, SIGSEGV, false, 1, "Child process crashed with status 139 (signal 11"},
        {SIGTERM, WorkerExit::Signalled, 0, SIGTERM, true, 5, "Child process exited with status 15 (signal 15: "},
        {SIGTERM | 0x80, WorkerExit::Signalled, 0, SIGTERM, true, 5, "Child process exited with status 143"},
        {SIGKILL, WorkerExit::Signalled, 0, SIGKILL, false, 5, "Child process exited with status 9 (signal 9: "},
        {0x137f, WorkerExit::Other, 0, 0, false, 5, "Child process exited with status 4991"},
    };
    for (const Case& c : cases) {
        // The 0x80 flag does not change the kind. SIGKILL ends as Signalled but without
        // endsByTerm, and only a crash logs at level 1.
        const WorkerExit w = ClassifyWorkerExit(c.status);
        EXPECT_EQ(w.kind, c.kind) << c.status;
        EXPECT_EQ(w.exitCode, c.code) << c.status;
        EXPECT_EQ(w.signal, c.sig) << c.status;
        EXPECT_EQ(w.endsByTerm, c.endsByTerm) << c.status;
        EXPECT_EQ(w.logLevel, c.level) << c.status;
        // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
        EXPECT_EQ(w.message.rfind(c.prefix, 0), 0u) << w.message;
    }
}

TEST(ProcessExitStatus, AFailureNeverEndsAsSuccess)
{
    // Nonzero multiples of 256 become 255, so the low 8 bits that exit keeps are never 0 for a
    // failure. Other values, negative ones included, pass through unchanged.
    const std::pair<int, int> cases[] = {{0, 0},     {3, 3},     {255, 255}, {256, 255},
                                         {512, 255}, {257, 257}, {-1, -1},   {-256, 255}};
    for (const auto& [status, exitStatus] : cases)
        EXPECT_EQ(ProcessExitStatus(status), exitStatus) << status;
}
