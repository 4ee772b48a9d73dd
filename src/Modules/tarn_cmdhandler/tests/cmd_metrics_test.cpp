// Command 22 against the dispatcher stand-in and a recorder that answers the
// metrics query with a test-built block: where every value of the block goes
// in the report, what the module measures itself (process, pools in mode 1,
// command threads), and the failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <tinyxml2.h>

#include "cmd_test_util.h"
#include "cmdhandler/cmd_handler_metrics.h"
#include "recorder_control.h"
#include "tarn_common.h"
#include "tarn_event_dispatch.h"
#include "tarn_states.h"
#include "tarn_test/log_capture.h"

using namespace QoaPluginAm;

namespace {

// Drives the get-metrics command with a recorder module subscribed to the dispatcher's metrics
// query, and checks where each value lands in the CMetricsEvent tree. Each fixture test scripts
// the recorder's answer with a block built field by field, then calls am_get_metrics or do_rq. The
// global environment writes restart reasons into the state file before the daemon context is
// created and both modules load, so the process-status counters start from known values.
// MetricsTest clears the stop flag and the recorder before each test and removes the result hook
// after it. Other tests read process status from a replaceable status path, keep size maxima under
// concurrent readers, and report command threads and mode-1 pools.
constexpr uint32_t kFiller = 0x0057D000, kDispatcher = 0x00119000;

modtest::ModuleRoot g_root({"libtarn_dispatcher.so", "libtarn_recorder_sensor.so"});

/* Restart counters written to the state file before the modules start. */
constexpr uint32_t kRestarts[3] = {2, 1, 3};

class Modules : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::filesystem::current_path(g_root.Work());
        TARNStates *st = TARNStates::GetInstance();
        st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
        st->SetWorkingFolder(g_root.Work().c_str());
        ASSERT_TRUE(st->InitStates());
        // Reason r is recorded kRestarts[r-1] times, so reasons 1, 2 and 3 occur 2, 1 and 3 times;
        // ProcessStatus expects these as the out-of-memory, command-thread-hang and
        // pool-mode-change restart counts.
        for (int reason = 1; reason <= 3; ++reason)
            for (uint32_t i = 0; i < kRestarts[reason - 1]; ++i)
                st->SetRestartReason(reason);
        ASSERT_NE(nullptr, init_tarn_ctx());
        // The recorder's option string makes it subscribe, which is how the dispatcher's metrics
        // query reaches it in Gather; NoSubscriberGivesZerosAndStillTheDaemonsOwnValues removes
        // this subscription and restores it.
        ASSERT_TRUE(cmdtest::LoadModules({{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
                                          {"CORE", "libtarn_recorder_sensor.so", kFiller, "subscribe=0x119010"}}));
    }
    void TearDown() override
    {
        cmdtest::UnloadModules();
        TARNStates::GetInstance()->DeinitStates();
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Modules);

// Returns exactly sizeof(b) raw bytes, so embedded zeros and unterminated text slots reach the
// recorder's answer unchanged.
std::string Image(const tarn_metrics_block_t &b)
{
    return std::string(reinterpret_cast<const char *>(&b), sizeof(b));
}

/* A block whose every read word holds a value of its own. */
std::unique_ptr<tarn_metrics_block_t> FullBlock()
{
    auto b = std::make_unique<tarn_metrics_block_t>();
    // Zeroing first clears padding and every slot, so fields not set below read 0 and the text
    // slots stay terminated unless a test overwrites them.
    memset(b.get(), 0, sizeof(*b));
    b->ods_mt_enabled = 1;
    b->ods_thread_scan_count = 4;
    b->ods_queued_task = 5;
    b->ods_bypass_scan = 0xFFFFFFF0u; /* past INT32_MAX */
    // Each array holds base plus index, so a reported value shows which word it came from; for
    // example im_counters[14] = 114 is expected in scanFailedDirs.
    for (int i = 0; i < 15; ++i)
        b->im_counters[i] = 100 + i;
    for (int i = 0; i < 11; ++i)
        b->metainv_counters_1[i] = 200 + i;
    for (int i = 0; i < 13; ++i)
        b->metainv_counters_2[i] = 300 + i;
    strcpy(b->metainv_engine_version, "2.1.0");
    strcpy(b->metainv_process_table_version, "pt-7");
    // group writes base + i across a whole provider group; the six bases 10000 to 60000 keep the
    // groups apart, and check_group rebuilds each expected value from this same arithmetic.
    auto group = [](uint64_t *w, size_t n, uint64_t base) {
        for (size_t i = 0; i < n; ++i)
            w[i] = base + i;
    };
    group(b->sync_file_events, std::size(b->sync_file_events), 10000);
    group(b->sync_process_events, std::size(b->sync_process_events), 20000);
    group(b->sync_network_events, std::size(b->sync_network_events), 30000);
    group(b->async_file_events, std::size(b->async_file_events), 40000);
    group(b->async_process_events, std::size(b->async_process_events), 50000);
    group(b->async_network_events, std::size(b->async_network_events), 60000);
    // Counter n holds 1000 + n; the application-control checks below compare attributes against
    // exactly this.
    for (int i = 0; i < 90; ++i)
        b->ac_counters[i] = 1000 + i;
    b->ac_scan_success = 1;
    // 7000000000 does not fit in 32 bits, so acScanRetries shows whether the full 64-bit value
    // survives.
    b->ac_scan_retries = 7000000000ull;
    b->ac_scan_failed_dirs = 9;
    b->ml_file_scan_enabled = 1;
    b->bm_enabled = 0;
    b->bm_report_enabled = 1;
    b->rtscan_enabled = 1;
    strcpy(b->rtscan_schedule, "111000");
    strcpy(b->kycpr_pattern_version, "17.455.00");
    strcpy(b->kybmf_local_pattern_version, "1.2.3");
    // With the top bit set the value is negative as an int, which checks that scanFlag keeps the
    // 32-bit pattern.
    b->zenta_scan_flag = 0x80000001u;
    b->zenta_disable_reason = 3;
    b->zenta_telemetry_enable = 1;
    return b;
}

// Texts sent along with the block, each tagged with a number; the expectations show where each tag
// ends up: 56 IM engine, 89 sensor report, 2295 AC engine, 2335 to 2337 the telemetry top-N lists,
// 2341 and 2342 Zenta metrics and telemetry.
const std::vector<recorder::MetricsText> kTexts = {{56, "im-engine 1.0"},  {89, "{\"sensor\":1}"},
                                                  {2295, "ac-engine 2"},  {2335, "[\"/a\"]"},
                                                  {2336, "[\"proc\"]"},   {2337, "[\"/dir\"]"},
                                                  {2341, "zm=1"},         {2342, "zt=2"}};

class MetricsTest : public ::testing::Test {
protected:
    // The stop flag and the recorder's answers and records are cleared here, so a test that set
    // the flag or left an answer in place cannot affect the next one.
    void SetUp() override
    {
        cmd_handler_set_stop(0);
        recorder::Reset(kFiller);
    }
    // The result hook is process-wide; clearing it keeps ResultWithoutABlockLeavesTheDefaults from
    // stripping the results of later tests.
    void TearDown() override { cmd_metrics_set_result_hook(nullptr); }

    // Scripts one answer to the metrics query and gathers once. EXPECT rather than ASSERT is used,
    // so the event is still returned when gathering fails.
    std::unique_ptr<CMetricsEvent> Gather(const tarn_metrics_block_t &b, const std::vector<recorder::MetricsText> &t)
    {
        recorder::SetAnswer(kFiller, TARN_EVENT_DISPATCHER_GET_METRICS, RECORDER_ANSWER_METRICS,
                            recorder::MetricsAnswer(Image(b), t));
        auto r = std::make_unique<CMetricsEvent>();
        EXPECT_EQ(0, am_get_metrics(*r));
        return r;
    }
    // Created anew for each test, so Contains only sees lines logged during that test.
    tarn_test::LogCapture log;
};

std::string S(const wxString &s)
{
    return std::string(s.utf8_str());
}

/* Value of a named attribute as written, or "(hidden)". */
std::string Attr(const QoaCore::XMLObject &node, const char *name)
{
    // Searches linearly by name. It returns "(hidden)" for an attribute that exists but is null,
    // and "(unbound)" when no attribute has that name, so a misspelt name cannot pass as hidden.
    for (size_t i = 0; i < node.GetAttributeCount(); ++i) {
        const QoaCore::XMLAttributeInfo info = node.GetAttributeInfo(i);
        if (S(wxString(info.name)) == name)
            return info.isNull ? "(hidden)" : S(node.GetAttributeValue(i));
    }
    return "(unbound)";
}

TEST_F(MetricsTest, EveryFieldOfTheBlockReachesItsAttribute)
{
    auto b = FullBlock();
    auto r = Gather(*b, kTexts);

    // IM, both MetaInv halves and their inline texts.
    EXPECT_EQ(100, r->im.evtPostClose);
    EXPECT_EQ(114, r->im.scanFailedDirs);
    EXPECT_EQ("im-engine 1.0", S(r->im.imengine));
    EXPECT_EQ("2.1.0", S(r->metaInv.engineVersion));
    EXPECT_EQ(200, r->metaInv.numOfCacheQuery);
    EXPECT_EQ(210, r->metaInv.numOfFileTypeHelpFuncCalled);
    EXPECT_EQ("pt-7", S(r->metaInv.processTableVersion));
    EXPECT_EQ(300, r->metaInv.numOfProcessClone);
    EXPECT_EQ(312, r->metaInv.numOfWaitInHashCalculation);
    EXPECT_EQ("{\"sensor\":1}", S(r->sensor.metricsReport));
    EXPECT_TRUE(log.Contains("sensor_metrics_data: {\"sensor\":1}"));

    // Application control: first and last attribute of every run of words
    // (counter n is word 2202 + n); word 2205 (counter 3) is not read.
    const std::pair<const char *, int> ac[] = {
        {"inventoryBuildStatus", 0},        {"inventoryScanTimeEnd", 2},
        {"inventoryDriveVisited", 4},       {"evtPreCreateProcess", 24},
        {"evtPreCreateProcessHandled", 25}, {"acProcessAllowImportingRuleset", 31},
        {"acProcessErrorHash", 32},         {"acProcessErrorLongPath", 35},
        {"acProcessAllow", 36},             {"acProcessBlock", 37},
        {"acProcessAllowUnrecognizedDetectOnly", 38}, {"acProcessBlockUnrecognized", 39},
        {"evtFilePreCreate", 40},           {"evtFilePreCreateHandled", 41},
        {"evtFilePostClose", 42},           {"acFileErrorFileInfo", 60},
        {"evtFilePreCreateFromContainer", 61}, {"ctrlNotInFixedDriveForWL", 69},
        {"engStart", 70},                   {"engFlushDbBufferError", 89}};
    // Counter n must read 1000 + n; for example engStart is counter 70 and must read 1070.
    for (const auto &a : ac)
        EXPECT_EQ(std::to_string(1000 + a.second), Attr(r->ac, a.first)) << a.first;
    // Counter 3 holds 1003, and no attribute may show it. This proves the unread word is skipped
    // rather than shifted into a neighbouring attribute.
    for (size_t i = 0; i < r->ac.GetAttributeCount(); ++i)
        EXPECT_NE("1003", S(r->ac.GetAttributeValue(i))) << S(wxString(r->ac.GetAttributeInfo(i).name));
    // These attributes have no word in the block and must stay null.
    for (const char *unfilled : {"evtPreCreateProcessEx", "acProcessHashCount", "acFileHashCount",
                                 "ctrlDropFileEvtReportQueueFull", "ctrlDropProcessEvtReportQueueFull"})
        EXPECT_EQ("(hidden)", Attr(r->ac, unfilled)) << unfilled;
    EXPECT_EQ("(hidden)", Attr(r->ac, "eventId"));
    // A nonzero byte flag is written as the text "true".
    EXPECT_EQ("true", Attr(r->ac, "acScanSuccess"));
    EXPECT_EQ("7000000000", Attr(r->ac, "acScanRetries"));
    EXPECT_EQ("9", Attr(r->ac, "acScanFailedDirs"));
    EXPECT_EQ("ac-engine 2", Attr(r->ac, "acengine"));

    // Provider groups: totals, and one item each with the module quadruples
    // (the fifth to MetaInv, the sixth to BmEngine) and the counter's own.
    using P = CProviderLinuxPluginMetricsEvent;
    // In each group, totalCount is word 0 and otherNsTotalTimeInUs is word 3. Item k then starts
    // at word 4 + 36k: eight modules of four words, then the item's own count and time at offsets
    // 32 and 35. For sync file item 11, w = 10000 + 4 + 396 = 10400, so MetaInv (module 4) has
    // count 10416.
    auto check_group = [](const CProviderCommonMetrics &kind, const P &item, uint64_t base, size_t index) {
        EXPECT_EQ(static_cast<long long>(base), kind.totalCount);
        EXPECT_EQ(static_cast<long long>(base + 3), kind.otherNsTotalTimeInUs);
        const long long w = static_cast<long long>(base + 4 + 36 * index);
        const std::pair<P::Module, int> quads[] = {{P::kAm, 0},      {P::kAc, 1},       {P::kIm, 2},
                                                   {P::kSensor, 3},  {P::kMetaInv, 4},  {P::kBmEngine, 5},
                                                   {P::kTolvan, 6},  {P::kQuenk, 7}};
        for (const auto &q : quads) {
            const CMetricsLinuxItemPerf &m = item.modules[q.first];
            SCOPED_TRACE(P::kModuleNames[q.first]);
            EXPECT_EQ(w + 4 * q.second, m.count);
            EXPECT_EQ(w + 4 * q.second + 1, m.totalTimeInUs);
            EXPECT_EQ(w + 4 * q.second + 2, m.otherNsCount);
            EXPECT_EQ(w + 4 * q.second + 3, m.otherNsTotalTimeInUs);
        }
        EXPECT_EQ(w + 32, item.count);
        EXPECT_EQ(w + 35, item.otherNsTotalTimeInUs);
    };
    // The item indices differ from group to group, so different item offsets are exercised.
    const CProviderLinuxSyncMetrics &sy = r->platform.eventProvider.sync;
    const CProviderLinuxAsyncMetrics &as = r->platform.eventProvider.async;
    check_group(sy.fileEvents, sy.fileEvents.events[11], 10000, 11);
    check_group(sy.processEvents, sy.processEvents.events[0], 20000, 0);
    check_group(sy.networkEvents, sy.networkEvents.events[3], 30000, 3);
    check_group(as.fileEvents, as.fileEvents.events[5], 40000, 5);
    check_group(as.processEvents, as.processEvents.events[12], 50000, 12);
    check_group(as.networkEvents, as.networkEvents.events[1], 60000, 1);

    // Scan configuration, telemetry, on-demand scan, engine.
    const CRTScanConfigurationMetrics &rts = r->am.scanConfiguration.realtimeScan;
    EXPECT_EQ("true", Attr(rts.machineLearning, "veltoxFileScanEnabled"));
    EXPECT_EQ("false", Attr(rts.behaviorMonitor, "skellEnabled"));
    EXPECT_EQ("true", Attr(rts.behaviorMonitor, "skellReportEnabled"));
    EXPECT_EQ("true", Attr(rts, "scanEnabled"));
    EXPECT_EQ("111000", Attr(rts, "scanSchedule"));
    EXPECT_EQ("17.455.00", Attr(r->am.scanConfiguration.patternVersion, "kycprVer"));
    EXPECT_EQ("1.2.3", Attr(r->am.scanConfiguration.patternVersion, "kybmfLocalVer"));
    // kyrdctVer has no slot in the block and stays null.
    EXPECT_EQ("(hidden)", Attr(r->am.scanConfiguration.patternVersion, "kyrdctVer"));
    EXPECT_EQ("[\"/a\"]", Attr(r->platform.telemetry, "topNScannedFiles"));
    EXPECT_EQ("[\"proc\"]", Attr(r->platform.telemetry, "topNBusyProcess"));
    EXPECT_EQ("[\"/dir\"]", Attr(r->platform.telemetry, "topNDirPath"));
    const CODScanLinuxMetricsEvent &ods = r->platform.am.odsScan;
    EXPECT_EQ("true", Attr(ods, "mtOdsEnabled"));
    EXPECT_EQ("4", Attr(ods, "numOfThreadScanCount"));
    EXPECT_EQ("5", Attr(ods, "numOfQueuedTask"));
    // 0xFFFFFFF0 exceeds INT_MAX; the attribute reports INT_MAX instead of a wrapped negative
    // number.
    EXPECT_EQ(std::to_string(INT_MAX), Attr(ods, "numOfBypassScan"));
    const CZentaEngineMetrics &z = r->am.zenta.zentaEngine;
    // Compared as the same int cast of 0x80000001, which is negative.
    EXPECT_EQ(static_cast<int>(0x80000001u), z.scanFlag);
    EXPECT_EQ("3", Attr(z, "disableReason"));
    EXPECT_EQ("1", Attr(z, "telemetryEnable"));
    EXPECT_EQ("zm=1", Attr(z, "metrics"));
    EXPECT_EQ("zt=2", Attr(z, "telemetry"));
    EXPECT_EQ("(hidden)", Attr(z, "psmetric"));

    // Root: times and state.
    EXPECT_EQ("0", Attr(*r, "QospState"));
    // The start time is the daemon's own value. The current time only has to be a large
    // microsecond count, which rules out zero or a value in seconds.
    EXPECT_EQ(static_cast<long long>(tarn_started_time_us), r->startTimeInUs);
    EXPECT_GT(r->currentTimeInUs, 1600000000000000LL);

    // The same through the command: one document, well-formed.
    QoAmRqHdr h = cmdtest::Header(QOAM_CMD_GET_METRICS, 1, 0, "");
    std::string text;
    void *bin = nullptr;
    uint32_t bin_len = 0;
    ASSERT_EQ(0, do_rq(&h, nullptr, 0, text, &bin, &bin_len));
    EXPECT_EQ(nullptr, bin);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(text.data(), text.size())) << text;
    EXPECT_STREQ("im-engine 1.0", doc.RootElement()->FirstChildElement("IM")->Attribute("imengine"));
    EXPECT_EQ(114, doc.RootElement()->FirstChildElement("IM")->Int64Attribute("scanFailedDirs"));

    // What the recorder saw: one synchronous query from this module to the dispatcher's id.
    std::vector<recorder::Record> recs = recorder::Take(kFiller);
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(TARN_EVENT_DISPATCHER_GET_METRICS, recs[0].event_id);
    EXPECT_EQ(0x00132000u, recs[0].src);
    EXPECT_EQ(kDispatcher, recs[0].dst);
    EXPECT_EQ(1u, recs[0].sync);
}

TEST_F(MetricsTest, MissingAndBadTextsStayBounded)
{
    auto b = FullBlock();
    /* Full inline slots run straight into the next field. */
    memset(b->metainv_engine_version, 'e', sizeof(b->metainv_engine_version));
    // Nonzero bytes follow the full engine-version slot. The 32-character result shows the copy is
    // bounded by the slot size rather than by a terminator.
    b->metainv_counters_1[0] = 0x4141414141414141ull;
    memset(b->metainv_process_table_version, 'p', sizeof(b->metainv_process_table_version));
    memset(b->rtscan_schedule, '1', sizeof(b->rtscan_schedule));
    memset(b->kycpr_pattern_version, 'k', sizeof(b->kycpr_pattern_version));
    memset(b->kybmf_local_pattern_version, 'l', sizeof(b->kybmf_local_pattern_version));
    // A nonzero padding byte likewise must not show up in any text read before it.
    b->pad_18677[0] = 'X';
    // Null text pointers for the IM, sensor and AC texts, and invalid UTF-8 (a lead byte with no
    // continuation) for the Zenta metrics.
    auto r = Gather(*b, {{56, nullptr}, {89, nullptr}, {2295, nullptr}, {2341, "bad \xC3 text"}});

    // Each text has exactly its slot length: 32 for the versions and 169 for the schedule.
    EXPECT_EQ(std::string(32, 'e'), S(r->metaInv.engineVersion));
    EXPECT_EQ(std::string(32, 'p'), S(r->metaInv.processTableVersion));
    EXPECT_EQ(std::string(169, '1'), S(r->am.scanConfiguration.realtimeScan.scanSchedule));
    EXPECT_EQ(std::string(32, 'k'), S(r->am.scanConfiguration.patternVersion.kycprVer));
    EXPECT_EQ(std::string(32, 'l'), S(r->am.scanConfiguration.patternVersion.kybmfLocalVer));
    // Null pointer words leave their attributes out; bad UTF-8 is stored empty.
    EXPECT_EQ("(hidden)", Attr(r->im, "imengine"));
    EXPECT_EQ("(hidden)", Attr(r->ac, "acengine"));
    EXPECT_EQ("(hidden)", Attr(r->sensor, "metricsReport"));
    EXPECT_TRUE(log.Contains("No Sensor Metrics"));
    EXPECT_EQ("", Attr(r->am.zenta.zentaEngine, "metrics"));
    EXPECT_EQ("(hidden)", Attr(r->platform.telemetry, "topNScannedFiles"));
    tinyxml2::XMLDocument doc;
    // Even with these inputs, the serialized XML must parse.
    const std::string xml = r->ToUtf8Xml();
    EXPECT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(xml.data(), xml.size()));
}

TEST_F(MetricsTest, NoSubscriberGivesZerosAndStillTheDaemonsOwnValues)
{
    // With the subscription removed the query has no receiver. am_get_metrics still returns 0,
    // with the block fields zero and the daemon's own values filled. The subscription is restored
    // right away so that later tests get answers.
    TARNDispatchEventUnregister(kFiller, 0, nullptr);
    auto r = std::make_unique<CMetricsEvent>();
    EXPECT_EQ(0, am_get_metrics(*r));
    const TARNDispatchEventEntry entry = {TARN_EVENT_DISPATCHER_GET_METRICS, 5, 1, 0};
    TARNDispatchEventRegister(kFiller, 1, &entry);
    // Nothing was recorded, because the query never reached the recorder.
    EXPECT_TRUE(recorder::Take(kFiller).empty());

    EXPECT_EQ("0", Attr(r->im, "evtPostClose"));
    EXPECT_EQ("0", Attr(r->platform.eventProvider.sync.fileEvents.events[0].modules[0], "count"));
    EXPECT_EQ("", Attr(r->metaInv, "engineVersion"));
    EXPECT_EQ("false", Attr(r->ac, "acScanSuccess"));
    EXPECT_EQ(static_cast<int>(getpid()), r->platform.processStatus.pid);
    EXPECT_EQ("1", Attr(r->platform.threadPoolEvent.singleThreadPool, "maxAllowedThreads"));
    EXPECT_EQ("0", Attr(r->platform.ipcStatus, "numOfActiveCmdThreads"));
}

TEST_F(MetricsTest, ResultWithoutABlockLeavesTheDefaults)
{
    // The hook runs on the dispatch result before it is read. Freeing the data with its own
    // destructor and nulling the pointer gives a result with no block.
    cmd_metrics_set_result_hook([](EventDispatchResult *res) {
        res->data_destructor(res->data);
        res->data = nullptr;
    });
    auto b = FullBlock();
    auto r = Gather(*b, kTexts);
    // Without a block, even the daemon's own values are left unset, so the whole document equals a
    // fresh event's.
    EXPECT_EQ("(hidden)", Attr(r->im, "evtPostClose"));
    EXPECT_EQ("(hidden)", Attr(r->platform.processStatus, "pid"));
    EXPECT_EQ("(hidden)", Attr(*r, "currentTimeInUs"));
    auto fresh = std::make_unique<CMetricsEvent>();
    EXPECT_EQ(fresh->ToUtf8Xml(), r->ToUtf8Xml());
}

TEST_F(MetricsTest, RefusedWhileStopping)
{
    // With the stop flag set, both entry points return -1, produce no text and send no query.
    cmd_handler_set_stop(1);
    auto r = std::make_unique<CMetricsEvent>();
    EXPECT_EQ(-1, am_get_metrics(*r));
    QoAmRqHdr h = cmdtest::Header(QOAM_CMD_GET_METRICS, 1, 0, "");
    std::string text;
    void *bin = nullptr;
    uint32_t bin_len = 0;
    EXPECT_EQ(-1, do_rq(&h, nullptr, 0, text, &bin, &bin_len));
    EXPECT_TRUE(text.empty());
    cmd_handler_set_stop(0);
    EXPECT_TRUE(recorder::Take(kFiller).empty()) << "no query while stopping";
}

// Points the status reader at a file holding the given text for as long as the object lives.
class StatusFile {
public:
    explicit StatusFile(const std::string &text) : path_(g_root.Work() + "/status.test")
    {
        std::ofstream(path_) << text;
        cmd_metrics_set_status_path(path_.c_str());
    }
    // Resets the path to the default before deleting the file, so no later read targets a missing
    // file.
    ~StatusFile()
    {
        cmd_metrics_set_status_path(nullptr);
        std::remove(path_.c_str());
    }

private:
    std::string path_;
};

TEST_F(MetricsTest, ProcessStatus)
{
    // Clearing the stored maxima lets this first report set them from the real process.
    cmd_metrics_reset_size_maxima();
    CPlatformSpecifiedProcessStatusMetricsEvent p;
    get_tarn_process_status_metrics(p);
    EXPECT_EQ(static_cast<int>(getpid()), p.pid);
    EXPECT_EQ(static_cast<int>(getppid()), p.ppid);
    EXPECT_GT(p.virtualMemSizeInKb, 0);
    EXPECT_GT(p.physicalMemSizeInKb, 0);
    EXPECT_GE(p.physicalMemMaxSizeInKb, p.physicalMemSizeInKb);
    EXPECT_EQ(static_cast<int>(tarn_mem_limit / 1024), p.heapMemLimitSizeInKb);
    // These counts match kRestarts, which the environment wrote before the modules started.
    EXPECT_EQ(2, p.outOfMemRestartCount);
    EXPECT_EQ(1, p.cmdThreadHangedRestartCount);
    EXPECT_EQ(3, p.threadPoolModeChangedRestartCount);
    EXPECT_EQ("(hidden)", Attr(p, "fdLeaksRestartCount"));
    EXPECT_EQ("(hidden)", Attr(p, "cpuLabel"));
    EXPECT_EQ("0", Attr(p, "threads"));
    EXPECT_EQ("0", Attr(p, "heapMemFreedSizeInKb"));
    EXPECT_TRUE(log.Contains("[TARN_PROC_STATUS] " + std::to_string(getpid()) + ", "));

    // Each step keeps the maxima from the step before. A VmSize of 3000000000 kB is clamped to
    // INT_MAX, and VmPeak is not used for the maximum. Smaller later values leave the maxima at
    // INT_MAX and 1000. An unparseable VmSize, with no VmRSS line, yields 0 for both and logs a
    // conversion failure.
    cmd_metrics_reset_size_maxima();
    struct Step {
        const char *status;
        int vm, vm_max, rss, rss_max;
    } steps[] = {
        // A pid that begins with ours has no say: only this process's file is read.
        {"Name:\ttarn\nVmPeak:\t 9 kB\nVmSize:\t 3000000000 kB\nVmRSS:\t    1000 kB\n", INT_MAX, INT_MAX, 1000, 1000},
        {"VmSize:\t 500 kB\nVmRSS:\t 200 kB\n", 500, INT_MAX, 200, 1000},
        {"VmSize: garbage\n", 0, INT_MAX, 0, 1000},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.status);
        StatusFile f(s.status);
        CPlatformSpecifiedProcessStatusMetricsEvent q;
        get_tarn_process_status_metrics(q);
        EXPECT_EQ(s.vm, q.virtualMemSizeInKb);
        EXPECT_EQ(s.vm_max, q.virtualMemMaxSizeInKb);
        EXPECT_EQ(s.rss, q.physicalMemSizeInKb);
        EXPECT_EQ(s.rss_max, q.physicalMemMaxSizeInKb);
    }
    EXPECT_TRUE(log.Contains("[TARN_PROC_STATUS] Convert memory metrics failed"));
    // An unreadable path gives zeros and logs a read failure.
    cmd_metrics_set_status_path("/nonexistent/status");
    CPlatformSpecifiedProcessStatusMetricsEvent q;
    get_tarn_process_status_metrics(q);
    cmd_metrics_set_status_path(nullptr);
    EXPECT_EQ(0, q.virtualMemSizeInKb);
    EXPECT_TRUE(log.Contains("[TARN_PROC_STATUS] Read memory metrics failed"));
}

// Command threads report at once: the largest size seen survives reports
// that read smaller sizes in between.
TEST_F(MetricsTest, SizeMaximaHoldUnderConcurrentReports)
{
    // Eight threads alternate between the two files 200 times each and share the maxima. A final
    // read of the small file must still report 9000 and 900, so no update may replace a larger
    // maximum with a smaller one.
    cmd_metrics_reset_size_maxima();
    const std::string big = g_root.Work() + "/status.big", small = g_root.Work() + "/status.small";
    std::ofstream(big) << "VmSize:\t 9000 kB\nVmRSS:\t 900 kB\n";
    std::ofstream(small) << "VmSize:\t 10 kB\nVmRSS:\t 1 kB\n";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                cmd_metrics_set_status_path((i + t) % 2 ? big.c_str() : small.c_str());
                CPlatformSpecifiedProcessStatusMetricsEvent p;
                get_tarn_process_status_metrics(p);
            }
        });
    for (auto &th : threads)
        th.join();
    cmd_metrics_set_status_path(small.c_str());
    CPlatformSpecifiedProcessStatusMetricsEvent p;
    get_tarn_process_status_metrics(p);
    cmd_metrics_set_status_path(nullptr);
    EXPECT_EQ(10, p.virtualMemSizeInKb);
    EXPECT_EQ(9000, p.virtualMemMaxSizeInKb);
    EXPECT_EQ(900, p.physicalMemMaxSizeInKb);
    std::remove(big.c_str());
    std::remove(small.c_str());
}

TEST_F(MetricsTest, ModeOnePoolsAndCommandThreads)
{
    // g_get_real_time gives microseconds; multiplying by 1000 gives nanoseconds, the unit of
    // created_ns.
    const uint64_t now = static_cast<uint64_t>(g_get_real_time()) * 1000u;
    cmd_thread_info young, old;
    young.code = 22;
    young.created_ns = now;
    old.code = 5;
    // old was created tarn_ipc_conn_timeout + 5 seconds ago, so only it counts as over the
    // timeout, while both count as active.
    old.created_ns = now - (static_cast<uint64_t>(tarn_ipc_conn_timeout) + 5) * 1000000000ull;
    // The handles are only registry keys. They are unregistered right after gathering so that
    // later reports do not count them.
    cmd_thread_register(static_cast<pthread_t>(0x7200), &young);
    cmd_thread_register(static_cast<pthread_t>(0x7201), &old);
    // No texts are sent, so the pools and command threads are checked against a plain block.
    auto r = Gather(*FullBlock(), {});
    cmd_thread_unregister(static_cast<pthread_t>(0x7200));
    cmd_thread_unregister(static_cast<pthread_t>(0x7201));
    EXPECT_EQ(2, r->platform.ipcStatus.numOfActiveCmdThreads);
    EXPECT_EQ(1, r->platform.ipcStatus.numOfActiveCmdThreadsOverTimeout);

    const CPlatformSpecifiedThreadPoolEvent &tp = r->platform.threadPoolEvent;
    // tarn_thread_pool_mode is not set here, so mode 1 is reported. The sync pool spans 8 to 64,
    // async 8 to 32 and the single pool 1 to 1.
    EXPECT_EQ("1", Attr(tp, "mode"));
    EXPECT_EQ(std::to_string(tarn_max_event), Attr(tp, "maxConcurrentEventCount"));
    EXPECT_NE("(hidden)", Attr(tp, "concurrentEventCount"));
    EXPECT_EQ("0", Attr(tp, "dropEventCount"));
    const struct {
        const CPlatformSpecifiedThreadPoolObject *pool;
        const char *min, *max;
    } filled[] = {{&tp.syncThreadPool, "8", "64"}, {&tp.asyncThreadPool, "8", "32"}, {&tp.singleThreadPool, "1", "1"}};
    for (const auto &f : filled) {
        SCOPED_TRACE(S(wxString(f.pool->GetElementName())));
        EXPECT_EQ(f.min, Attr(*f.pool, "minAllowedThreads"));
        EXPECT_EQ(f.max, Attr(*f.pool, "maxAllowedThreads"));
        EXPECT_NE("(hidden)", Attr(*f.pool, "currentThreads"));
        EXPECT_NE("(hidden)", Attr(*f.pool, "totalDequeueTimeInUs"));
    }
    // The three fixed pools of mode 2 keep every attribute null in mode 1.
    for (const CPlatformSpecifiedThreadPoolObject *p :
         {&tp.syncProcessThreadPool, &tp.syncFileThreadPool, &tp.asyncCommonThreadPool})
        for (size_t i = 0; i < p->GetAttributeCount(); ++i)
            EXPECT_TRUE(p->GetAttributeInfo(i).isNull) << S(wxString(p->GetElementName()));
}

} // namespace
