// Command 22 in thread-pool mode 2 (its own process: the mode is chosen once,
// before the daemon context exists): the process, file and common pools are
// reported, the two growable pools of mode 1 keep their defaults.
#include <gtest/gtest.h>

#include <memory>

#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_metrics.h"
#include "tarn_test/log_capture.h"

using namespace QoaPluginAm;

namespace {

std::string Value(const QoaCore::XMLObject &node, size_t i)
{
    return node.GetAttributeInfo(i).isNull ? "(hidden)" : std::string(node.GetAttributeValue(i).utf8_str());
}

TEST(MetricsModeTwo, ReportsTheThreeFixedPoolsAndTheSerialOne)
{
    tarn_thread_pool_mode = 2;
    ASSERT_NE(nullptr, init_tarn_ctx());
    cmd_handler_set_stop(0);
    tarn_test::LogCapture log;
    auto r = std::make_unique<CMetricsEvent>();
    // No dispatcher is loaded: the query goes unanswered and the block stays zero.
    ASSERT_EQ(0, am_get_metrics(*r));

    const CPlatformSpecifiedThreadPoolEvent &tp = r->platform.threadPoolEvent;
    EXPECT_EQ(2, tp.mode);
    const struct {
        const CPlatformSpecifiedThreadPoolObject *pool;
        int count;
    } filled[] = {{&tp.syncProcessThreadPool, tarn_sync_process_tp_cnt},
                  {&tp.syncFileThreadPool, tarn_sync_file_tp_cnt},
                  {&tp.asyncCommonThreadPool, tarn_async_common_tp_cnt},
                  {&tp.singleThreadPool, 1}};
    for (const auto &f : filled) {
        SCOPED_TRACE(std::string(wxString(f.pool->GetElementName()).utf8_str()));
        EXPECT_EQ(std::to_string(f.count), Value(*f.pool, 0)) << "minAllowedThreads";
        EXPECT_EQ(std::to_string(f.count), Value(*f.pool, 1)) << "maxAllowedThreads";
        EXPECT_EQ(std::to_string(f.count), Value(*f.pool, 2)) << "currentThreads";
        EXPECT_NE("(hidden)", Value(*f.pool, 5)) << "totalDequeueTimeInUs";
    }
    for (const CPlatformSpecifiedThreadPoolObject *p : {&tp.syncThreadPool, &tp.asyncThreadPool})
        for (size_t i = 0; i < p->GetAttributeCount(); ++i)
            EXPECT_EQ("(hidden)", Value(*p, i));
    // Without a state file the restart counters stay 0, and the failure is logged.
    EXPECT_EQ(static_cast<int>(getpid()), r->platform.processStatus.pid);
    EXPECT_EQ(0, r->platform.processStatus.outOfMemRestartCount);
    EXPECT_TRUE(log.Contains("Get restart reason count failed"));
}

} // namespace
