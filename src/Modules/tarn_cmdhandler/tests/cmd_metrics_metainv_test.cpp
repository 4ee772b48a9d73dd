// Command 22 with the inventory module loaded: its engine version and
// counters reach the "MetaInv" element as the engine reports them.
#include <gtest/gtest.h>

#include <cstring>

#include "cmd_test_util.h"
#include "cmdhandler/cmd_handler_metrics.h"
#include "metainvUtil.h"
#include "qoinveng.h"
#include "tarn_states.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"

using namespace QoaPluginAm;

namespace {

// Loads the dispatcher and inventory modules once for the whole test binary, runs three hash
// queries through MetaInvUtil on one small file, then checks that am_get_metrics copies the
// engine's version string and counters into the MetaInv element. The environment's SetUp does its
// steps in order: working directory, process type, states, daemon context, and only then module
// loading. TearDown unloads the modules before deinitializing the states. Each expected counter
// comes either from the query pattern or from a raw word of the block that qoinv_get_metrics
// fills.
constexpr uint32_t kDispatcher = 0x00119000;

modtest::ModuleRoot g_root({"libtarn_dispatcher.so", "libtarn_metainv.so"});

class Modules : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::filesystem::current_path(g_root.Work());
        TARNStates *st = TARNStates::GetInstance();
        st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
        st->SetWorkingFolder(g_root.Work().c_str());
        ASSERT_TRUE(st->InitStates());
        ASSERT_NE(nullptr, init_tarn_ctx());
        ASSERT_TRUE(cmdtest::LoadModules({{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
                                          {"CORE", "libtarn_metainv.so", TARN_MODULE_METAINV, ""}}));
    }
    void TearDown() override
    {
        cmdtest::UnloadModules();
        TARNStates::GetInstance()->DeinitStates();
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Modules);

std::string S(const wxString &s)
{
    return std::string(s.utf8_str());
}

// Copies 8 bytes instead of casting the pointer, so any byte offset works regardless of alignment;
// the value uses host byte order, the same order the engine wrote it in.
uint64_t Word(const uint8_t *buf, size_t off)
{
    uint64_t v;
    memcpy(&v, buf + off, sizeof v);
    return v;
}

TEST(MetaInvMetrics, TheModuleReportsTheEngineCounters)
{
    cmd_handler_set_stop(0);
    tarn_test::TempDir dir;
    const std::string path = dir.str("f"), data = "metrics";
    tarn_test::WriteFile(path, data);
    // Each pass uses a fresh MetaInvUtil on the same file: the first query misses the cache and
    // the next two hit it, which gives the 3 queries, 1 miss and 2 hits checked below.
    for (int i = 0; i < 3; ++i) {
        MetaInvUtil u;
        MetaUtilQueryOption_t o{};
        o.wanted_flags = METAINV_FLAG_SHA256;
        o.query_kind = METAINV_QUERY_KIND_HASH;
        o.path = path.c_str();
        o.size = data.size();
        u.SetQueryOption(o);
        ASSERT_EQ(METAINV_OK, u.QueryMeta());
    }
    // The raw block is read after the queries, so the words at byte offsets 112 and 184 reflect
    // the state am_get_metrics reports; the block starts with the version text, which is compared
    // as a NUL-terminated C string.
    uint8_t buf[QOINV_METRICS_SIZE];
    size_t n = 0;
    ASSERT_EQ(0, qoinv_get_metrics(buf, sizeof buf, &n));

    CMetricsEvent r;
    ASSERT_EQ(0, am_get_metrics(r));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf)), S(r.metaInv.engineVersion));
    EXPECT_FALSE(S(r.metaInv.engineVersion).empty());
    EXPECT_EQ(3, r.metaInv.numOfCacheQuery);
    EXPECT_EQ(1, r.metaInv.numOfCacheMiss);
    EXPECT_EQ(2, r.metaInv.numOfCacheHit);
    EXPECT_EQ(int64_t(Word(buf, 112)), r.metaInv.numOfFileTypeHelpFuncCalled);
    EXPECT_EQ(1, r.metaInv.numOfHelpFuncCalled);
    EXPECT_EQ(int64_t(Word(buf, 184)), r.metaInv.numOfWaitInHashCalculation);
    // The engine reports no process table version here, so the attribute is present but empty.
    EXPECT_EQ("", S(r.metaInv.processTableVersion));
}

} // namespace
