// Engine settings of a scan profile, the global-configuration functions,
// version records, time info and telemetry.
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <ctime>

#include "engine_test_util.h"
#include "tarn_common.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"

namespace {

using namespace et;

// Fixture that gives each test a scratch working directory holding one pattern fixture, captured
// log output and a new engine manager. engine_for builds engines on that manager from copies of a
// profile.
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The engine test state and the global options are reset before the manager is created, so
        // the manager starts from reset state rather than from whatever an earlier test left.
        zenta_test_reset();
        am_engine_options_reset();
        // The fixture pattern is copied into the scratch directory, which is the pattern
        // directory, before the manager is created from it.
        scratch_.patterns({"mrv$ulk.123"});
        manager_.reset(am_engine_manager_new(0, nullptr));
        // Asserting in SetUp stops the test when the manager cannot be made, so no test body runs
        // with a null manager.
        ASSERT_TRUE(manager_);
    }
    void TearDown() override
    {
        // The manager is freed first, then the options and engine test state are reset, reversing
        // the order used in SetUp.
        manager_.reset();
        am_engine_options_reset();
        zenta_test_reset();
    }
    // Each call stores a new info that owns its own copy of the profile in infos_. The caller may
    // therefore change or replace its profile afterwards without affecting engines that were
    // already built, which ProfileEdgeCases relies on when it reuses one profile for several
    // engines.
    scanctrl_am_engine_t *engine_for(tarn_am_config *profile)
    {
        infos_.push_back(make_info(profile));
        return am_engine_new(manager_.get(), infos_.back().get());
    }
    // The return code of XQGetConfig is ignored. The sentinel -12345 remains when the item was
    // never written, and tests compare against it to show that a setting was not applied.
    static long item(XQC ctx, uint32_t id)
    {
        long v = -12345;
        XQGetConfig(ctx, id, &v);
        return v;
    }
    // Reads a string setting through the given getter into a zeroed 512-byte buffer. An unset
    // value therefore reads back as an empty string, and the getter's return code is ignored.
    static std::string text(int (*get)(XQC, char *, uint32_t), XQC ctx)
    {
        char buf[512] = "";
        get(ctx, buf, sizeof buf);
        return buf;
    }
    // Declared first, so it is destroyed last: the scratch directory outlives the manager and the
    // engines made from its patterns.
    Scratch scratch_;
    tarn_test::LogCapture log_;
    ManagerPtr manager_;
    std::vector<InfoPtr> infos_; // declared after manager_: freed after the objects
};


// Checks every flag, layer, limit, numeric item and path that a default profile produces on a new
// engine, as well as the engine's scan_mode.
TEST_F(Settings, DefaultProfileReadsBack)
{
    auto profile = default_profile();
    scanctrl_am_engine_t *e = engine_for(profile.get());
    ASSERT_NE(nullptr, e);
    // ctx is the engine context passed to every XQ getter below.
    const XQC ctx = e->ctx;
    struct Row {
        const char *name;
        int (*get)(XQC, int *);
        int want;
    };
    // Each row pairs a getter with the value the default profile should produce. The name is
    // streamed into failure messages so a mismatch points at its row.
    const Row rows[] = {
        {"ActiveScan", XQGetActiveScanFlag, 1},
        {"BackupEncode", XQGetBackupEncodeFlag, 1},
        {"CleanBackup", XQGetCleanBackupFlag, 0},
        {"CleanZip", XQGetCleanZipFlag, 1},
        {"Decode", XQGetDecodeFlag, 1},
        {"EncryptTempFile", XQGetEncryptTempFileFlag, 0},
        {"ExpandLite", XQGetExpandLiteFlag, 1},
        {"ExtractAmg", XQGetExtractAmgFlag, 0},
        {"ExtractArchive", XQGetExtractArchiveFlag, 1},
        {"KeepDecompressFile", XQGetKeepDecompressFileFlag, 0},
        {"Log", XQGetLogFlag, 0},
        {"ProcessAllFile", XQGetProcessAllFileFlag, 1},
        {"ProcessAllFileInArc", XQGetProcessAllFileInArcFlag, 1},
        {"RedAlert", XQGetRedAlertFlag, 0},
        {"ScanBP", XQGetScanBPFlag, 0},
        {"ScanMemory", XQGetScanMemoryFlag, 0},
        {"SmartDecompress", XQGetSmartDecompressFlag, 1},
        {"Gravik", XQGetGravikFlag, 1},
        {"ScanMacro", XQGetScanMacroFlag, 1},
        {"StripMacro", XQGetStripMacroFlag, 0},
        {"DecompressLayer", XQGetDecompressLayer, 20},
        {"OleEmbedScanLayer", XQGetOleEmbedScanLayer, 20},
        {"ExtractFileCountLimit", XQGetExtractFileCountLimit, 10},
        {"ExtractFileRatioLimit", XQGetExtractFileRatioLimit, 0},
        {"ExtractFileSizeLimit", XQGetExtractFileSizeLimit, 2147483647},
        {"HeuristicLevel", XQGetHeuristicLevel, 2},
        {"MemoryDecompressSize", XQGetMemoryDecompressSize, 409600},
        {"XQVerboseLevel", XQGetXQVerboseLevel, 0},
    };
    for (const auto &r : rows) {
        // -1 is never an expected value, so a getter that returns 0 without writing its output
        // still fails the second check.
        int v = -1;
        EXPECT_EQ(0, r.get(ctx, &v)) << r.name;
        EXPECT_EQ(r.want, v) << r.name;
    }
    const struct {
        uint32_t id;
        long want;
    } items[] = {
        {XQCFG_PAGING_FLAG, 7},       {XQCFG_GREY_FLAG, 255},          {XQCFG_PRODUCT_ID, 2},
        {XQCFG_PETRAP_SENSITIVITY, 1}, {XQCFG_PTN_OPTION_FLAG, 0},     {XQCFG_MAILTRAP_FLAG, 1},
        {XQCFG_AGGRESSIVE_FLAG, 1},   {XQCFG_POLICY_CATEGORY_FLAG, 1}, {XQCFG_ENABLE_MULTI_DETECTION_FLAG, 1},
        {XQCFG_MIRO_AGGRESSIVE_LEVEL, 4}, {XQCFG_AFI_EVENT_ENABLE, 25},
    };
    // Item ids are printed in hex on failure.
    for (const auto &i : items)
        EXPECT_EQ(i.want, item(ctx, i.id)) << std::hex << i.id;
    EXPECT_EQ(-12345, item(ctx, XQCFG_BRAMBLE_FLAG)) << "custom lists only with object detection on";
    EXPECT_EQ("./zenta/hospital", text(XQGetVirusHospitalPath, ctx));
    EXPECT_EQ("./zenta/tmp", text(XQGetTempPath, ctx));
    // An empty exclude-extension table reads back as the empty string from the zeroed buffer in
    // text.
    EXPECT_EQ("", text(XQGetProcessExcludeExtNameTable, ctx));
    EXPECT_EQ(3, e->scan_mode);
}

// Checks settings that depend on combinations of profile fields: spyware with grey area, process
// and exclusion lists with cfg_default_on, and rule exclusions with object detection and OLE
// scanning.
TEST_F(Settings, ProfileEdgeCases)
{
    // Spyware off turns the engine's grey area off, whatever the profile
    // held; the stored profile is not touched.
    auto p = default_profile();
    p->cfg_spyware = 0;
    p->cfg_greyarea = 1;
    scanctrl_am_engine_t *e = engine_for(p.get());
    ASSERT_NE(nullptr, e);
    // infos_.back() holds the copy that was given to the engine. Its grey flag is still 1, while
    // the engine's XQCFG_GREY_FLAG reads 0.
    EXPECT_EQ(1, infos_.back()->pconfig->cfg_greyarea);
    EXPECT_EQ(0, item(e->ctx, XQCFG_GREY_FLAG));

    // One process extension with matching on: only that one in archives.
    p = default_profile();
    // The default process list is freed before its pointer is overwritten with the strdup result.
    free(p->extlist_Process);
    p->extlist_Process = strdup("exe");
    p->extlist_ProcessExclude = strdup("txt,log");
    p->cfg_default_on = 1;
    e = engine_for(p.get());
    ASSERT_NE(nullptr, e);
    int all = -1;
    XQGetProcessAllFileInArcFlag(e->ctx, &all);
    EXPECT_EQ(0, all);
    // With matching on, the one-entry process list becomes the archive process table and
    // ProcessAllFileInArc drops to 0.
    EXPECT_EQ("exe", text(XQGetArchProcessExtNameTable, e->ctx));
    // Without matching the exclusions are not passed either.
    p->cfg_default_on = 0;
    // p still holds "exe" and "txt,log"; only cfg_default_on changes. ProcessAllFileInArc returns
    // to 1 and no exclusion table is set.
    e = engine_for(p.get());
    XQGetProcessAllFileInArcFlag(e->ctx, &all);
    EXPECT_EQ(1, all);
    EXPECT_EQ("", text(XQGetArchProcessExcludeExtNameTable, e->ctx));
    // Exclusions with matching on, no process list.
    free(p->extlist_Process);
    p->extlist_Process = nullptr;
    p->cfg_default_on = 1;
    e = engine_for(p.get());
    // The comma-separated exclusion list comes back separated by semicolons: "txt,log" reads as
    // "txt;log".
    EXPECT_EQ("txt;log", text(XQGetArchProcessExcludeExtNameTable, e->ctx));

    // Empty rule names between semicolons are skipped, order kept.
    p = default_profile();
    p->miro_rule_exclusion_enabled = 1;
    p->miro_rule_exclusion = strdup(";ruleA;;ruleB;");
    // Turning object detection on sets XQCFG_BRAMBLE_FLAG to 1, and cfg_scanole 0 turns macro
    // scanning off; both are checked below.
    p->soDetectionEnabled = 1;
    p->cfg_scanole = 0;
    e = engine_for(p.get());
    char rules[128] = "";
    // XQGetConfigEx copies a string item into a caller buffer of the given size.
    XQGetConfigEx(e->ctx, XQCFG_MIRO_RULE_EXCLUSION, rules, sizeof rules);
    EXPECT_STREQ("ruleA;ruleB", rules);
    EXPECT_EQ(1, item(e->ctx, XQCFG_BRAMBLE_FLAG));
    int macro = -1;
    XQGetScanMacroFlag(e->ctx, &macro);
    EXPECT_EQ(0, macro);
    // Rules are not passed while switched off.
    p->miro_rule_exclusion_enabled = 0;
    e = engine_for(p.get());
    // The buffer is cleared so that an empty result cannot be confused with the earlier
    // "ruleA;ruleB" left in it.
    rules[0] = '\0';
    XQGetConfigEx(e->ctx, XQCFG_MIRO_RULE_EXCLUSION, rules, sizeof rules);
    EXPECT_STREQ("", rules);
}

// One failing setter must not stop the rest: after XQSetDecodeFlag fails, the profile's heuristic
// level of 4 and the Gravik flag still read back.
TEST_F(Settings, OneFailingSetterIsLoggedAndTheRestApply)
{
    auto p = default_profile();
    p->heuristic_level = 4;
    // The failure is armed before engine_for so that it hits this engine's configuration pass.
    zenta_test_fail_next("XQSetDecodeFlag", XQ_RC_FAILED);
    scanctrl_am_engine_t *e = engine_for(p.get());
    ASSERT_NE(nullptr, e);
    // The log line names the failed item as DECODE.
    EXPECT_TRUE(log_.Contains("am_engine_set_config() failed: DECODE"));
    int v = -1;
    XQGetHeuristicLevel(e->ctx, &v);
    EXPECT_EQ(4, v);
    XQGetGravikFlag(e->ctx, &v);
    EXPECT_EQ(1, v);
    // An out-of-range layer is refused by the engine and logged with its value.
    p->scanlayer_decompress = 0;
    e = engine_for(p.get());
    EXPECT_TRUE(log_.Contains("XQSetDecompressLayer() failed. (It should be 1~20) value: 0"));
}

// Global options set before the engine is made take precedence over the profile's extraction
// limits, whose defaults are 10, 0 and 2147483647. They can also switch paging off.
TEST_F(Settings, ExtractionOptionsOverrideTheProfile)
{
    am_engine_options()->extract_file_count = 3;
    am_engine_options()->extract_file_ratio = 50;
    am_engine_options()->extract_file_size = 1000;
    am_engine_options()->miro_paging_enable = 0;
    auto p = default_profile();
    scanctrl_am_engine_t *e = engine_for(p.get());
    ASSERT_NE(nullptr, e);
    int v = -1;
    XQGetExtractFileCountLimit(e->ctx, &v);
    EXPECT_EQ(3, v);
    XQGetExtractFileRatioLimit(e->ctx, &v);
    EXPECT_EQ(50, v);
    XQGetExtractFileSizeLimit(e->ctx, &v);
    EXPECT_EQ(1000, v);
    // The count limit that was applied is also written to the log.
    EXPECT_TRUE(log_.Contains("[SCAN] XQGetExtractFileCountLimit(3)"));
    // With miro_paging_enable set to 0, the paging item is never set, so item returns its sentinel
    // instead of the default 7.
    EXPECT_EQ(-12345, item(e->ctx, XQCFG_PAGING_FLAG));
    EXPECT_TRUE(log_.Contains("Disable XQCFG_PAGING_FLAG"));
}

// Two guests with the same spyware-off profile share one record and engine.
TEST_F(Settings, EqualSpywareOffProfilesShareOneRecord)
{
    // Every configuration record now gets its engine from the fixture's manager.
    install_manager_factory(manager_.get());
    scanctrl_am_config_manager *cm = scanctrl_am_config_manager_new();
    auto p = default_profile();
    p->cfg_spyware = 0;
    p->cfg_greyarea = 1;
    scanctrl_am_config_info *a = scanctrl_am_config_add(cm, p.get());
    // The same p is added a second time. Getting the same record back requires that the stored
    // profile still matches p after an engine was built from it.
    scanctrl_am_config_info *b = scanctrl_am_config_add(cm, p.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b) << "making the engine left the stored profile as it came";
    EXPECT_EQ(a->engine, b->engine);
    // The factory is cleared because install_manager_factory keeps the manager in a static;
    // without this, later code would be handed a freed manager.
    am_engine_install_factory(nullptr);
    // Resetting here makes the reset in TearDown a no-op.
    manager_.reset();
    scanctrl_am_config_manager_delete(cm);
}

// ---- global configuration --------------------------------------------------

struct GlobalFixture : ::testing::Test {
    // The options, the global engine state and the appliance flag are reset before and after each
    // test, because the tables below change this process-wide state row by row.
    void SetUp() override
    {
        am_engine_options_reset();
        am_engine_global_reset();
        tarn_running_on_qova = 0;
    }
    void TearDown() override
    {
        am_engine_options_reset();
        am_engine_global_reset();
        tarn_running_on_qova = 0;
    }
};
using GlobalConfig = GlobalFixture;

// Each row sets the three global zentax fields, the appliance flag and the zentax_enable option.
// It then checks the change function's result (1 for changed, 0 for unchanged), the resulting mode
// and the white-parent value. Rows run in order on shared global state, so the second row repeats
// the first and reports no change.
TEST_F(GlobalConfig, ZentaxModeTable)
{
    struct {
        int qova, option, scan_mode, assessment, white;
        int result, mode, white_out;
    } cases[] = {
        {0, -1, 1, 0, 1, 1, 1, 1},  // extension scanning on: changed
        {0, -1, 1, 0, 0, 0, 1, 0},  // same mode again: unchanged
        {0, -1, 1, 1, 0, 1, 3, 0},  // assessment sets bit 1
        {0, -1, 0, 1, 0, 1, 0, 0},  // assessment alone does nothing
        {0, -1, 7, 0, 0, 1, 3, 0},  // masked to two bits
        {0, 6, 1, 0, 1, 0, 2, 1},   // option wins, masked
        {1, -1, 1, 1, 1, 0, 0, 0},  // the appliance: off
    };
    int row = 0;
    for (const auto &c : cases) {
        // g is zero-initialised for each row, so only the fields set below carry values.
        tarn_global_config g {};
        g.zentax_scan_mode = c.scan_mode;
        g.zentax_assessment_mode = c.assessment;
        g.zentax_white_parent_process = c.white;
        tarn_running_on_qova = c.qova;
        am_engine_options()->zentax_enable = c.option;
        // The row index is streamed so that a failure names its table row.
        EXPECT_EQ(c.result, on_zentax_config_change(&g)) << row;
        EXPECT_EQ(c.mode, am_engine_zentax_mode()) << row;
        EXPECT_EQ(c.white_out, am_engine_white_parent_process()) << row;
        ++row;
    }
}

// Same scheme for the hypersensitive switch and the suspicious trigger. An option of -1 keeps the
// switch at 1 and takes the trigger from g. An option of 0 or 1 sets the switch. A nonzero option
// trigger (9) replaces g's (4). On the appliance, both values read 0.
TEST_F(GlobalConfig, SuspiciousEventTable)
{
    struct {
        int qova, option;
        uint32_t option_trigger, trigger;
        int result, mode;
        uint32_t trigger_out;
    } cases[] = {
        {0, -1, 0, 4, 0, 1, 4},  // defaults: switch stays 1, trigger from G
        {0, 0, 0, 4, 1, 0, 4},   // option changes the switch
        {0, 0, 0, 4, 0, 0, 4},   // same again
        {0, 1, 9, 4, 1, 1, 9},   // option trigger wins
        {1, 1, 9, 4, 0, 0, 0},   // appliance
    };
    int row = 0;
    for (const auto &c : cases) {
        tarn_global_config g {};
        g.suspicious_trigger_type = c.trigger;
        tarn_running_on_qova = c.qova;
        am_engine_options()->hypersensitive_mode_enabled = c.option;
        am_engine_options()->suspicious_trigger_type = c.option_trigger;
        EXPECT_EQ(c.result, on_suspicious_event_config_change(&g)) << row;
        EXPECT_EQ(c.mode, am_engine_hypersensitive_mode()) << row;
        EXPECT_EQ(c.trigger_out, am_engine_suspicious_trigger_type()) << row;
        ++row;
    }
}

// ---- versions, time info, telemetry ----------------------------------------

class Versions : public ::testing::Test {
protected:
    // Each Versions test copies its own pattern fixtures.
    void SetUp() override { zenta_test_reset(); }
    void TearDown() override
    {
        zenta_test_reset();
        am_engine_global_reset();
    }
    Scratch scratch_;
    tarn_test::LogCapture log_;
};

// The version list is built in reverse table order: the second pattern file comes first, followed
// by the virus pattern.
TEST_F(Versions, PatternListInReverseTableOrder)
{
    scratch_.patterns({"mrv$ulk.123", "kycpr.005"});
    // The virus pattern's mtime is set back to 1000000 so its record time can be told apart from
    // the copy time of the other file.
    struct utimbuf old_time {1000000, 1000000};
    ASSERT_EQ(0, utime("mrv$ulk.123", &old_time));
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_TRUE(m);
    tarn_event_t ev {};
    const time_t before = time(nullptr);
    EXPECT_EQ(0, sctrl_get_patterns_version(m.get(), &ev));
    // ev.result is the head of a linked list, released with the event's result_destructor.
    auto *head = static_cast<tarn_patterns_version *>(ev.result);
    ASSERT_NE(nullptr, head);
    EXPECT_STREQ("ZENTA Kycpr Pattern", head->name);
    EXPECT_EQ(2u, head->major);
    EXPECT_EQ(5u, head->minor);
    EXPECT_EQ(3u, head->build);
    ASSERT_NE(nullptr, head->next);
    EXPECT_STREQ("Virus Pattern", head->next->name);
    // 1912345: 19, 123, 45.
    EXPECT_EQ(19u, head->next->major);
    EXPECT_EQ(123u, head->next->minor);
    EXPECT_EQ(45u, head->next->build);
    EXPECT_EQ(1000000, head->next->time);
    EXPECT_EQ(nullptr, head->next->next);
    EXPECT_GE(head->time, int64_t(before) - 5) << "the file's own mtime (just copied)";
    ev.result_destructor(ev.result);

    // A failing query skips its row.
    zenta_test_fail_next("XQGetPatternProperty", XQ_RC_FAILED);
    EXPECT_EQ(0, sctrl_get_patterns_version(m.get(), &ev));
    head = static_cast<tarn_patterns_version *>(ev.result);
    ASSERT_NE(nullptr, head);
    EXPECT_STREQ("ZENTA Kycpr Pattern", head->name);
    // When the query fails, the virus pattern row is left out and the list ends after its first
    // record.
    EXPECT_EQ(nullptr, head->next);
    EXPECT_TRUE(log_.Contains("XQGetPatternProperty() failed = 0XFFFFFFFF"));
    ev.result_destructor(ev.result);
}

// The record's name and version come from XQGetVersion. Its time is the mtime of libzenta.so when
// that file exists in the working directory, and the query time otherwise.
TEST_F(Versions, EngineRecord)
{
    tarn_event_t ev {};
    const time_t before = time(nullptr);
    EXPECT_EQ(0, sctrl_get_engine_version(&ev));
    auto *rec = static_cast<tarn_engine_version *>(ev.result);
    ASSERT_NE(nullptr, rec);
    XQVERSION v {};
    XQGetVersion(&v);
    EXPECT_STREQ("ZENTA", rec->name);
    EXPECT_EQ(v.v_Major, rec->major);
    EXPECT_EQ(v.v_Minor, rec->minor);
    EXPECT_EQ(v.v_Build, rec->build);
    EXPECT_GE(rec->time, int64_t(before)) << "no library file: the time of the query";
    // The engine record is freed with free, unlike the pattern list, which uses its destructor.
    free(rec);
    tarn_test::WriteFile("libzenta.so", "x");
    struct utimbuf t {2000000, 2000000};
    ASSERT_EQ(0, utime("libzenta.so", &t));
    EXPECT_EQ(0, sctrl_get_engine_version(&ev));
    EXPECT_EQ(2000000, static_cast<tarn_engine_version *>(ev.result)->time);
    free(ev.result);
}

// am_time_info_show prints the scan and action times with four decimals in parentheses, then the
// total, all prefixed by the given id and followed by the message. Deleting null is accepted.
TEST_F(Versions, TimeInfo)
{
    am_time_info *t = am_time_info_new();
    ASSERT_NE(nullptr, t);
    EXPECT_NE(nullptr, t->timer);
    t->scan_time = 1.5;
    t->action_time = 0.25;
    t->total_time = 2;
    am_time_info_show(7, t, "done");
    EXPECT_TRUE(log_.Contains("[SCAN] (7) time:(1.5000 0.2500)/ 2.0000 done"));
    am_time_info_delete(t);
    am_time_info_delete(nullptr);
}

// After the service starts, the failure word is 0, enabled is 1, and two heap strings are returned
// that the caller frees. Each armed failure gives the top bit plus one low bit: 1 for XQGetConfig,
// 2 for XQGetGenericData.
TEST_F(Versions, TelemetryFailureBits)
{
    ASSERT_EQ(0, am_engine_start_telemetry_service(2, 1));
    int mode = -1, enabled = -1;
    uint32_t word = 9;
    char *metrics = nullptr, *tele = nullptr;
    EXPECT_EQ(0u, am_engine_get_telemetry(&mode, &word, &enabled, &metrics, &tele));
    EXPECT_EQ(0u, word);
    EXPECT_EQ(1, enabled);
    ASSERT_NE(nullptr, metrics);
    ASSERT_NE(nullptr, tele);
    free(metrics);
    free(tele);
    metrics = tele = nullptr;
    struct {
        const char *fail;
        uint32_t bits;
    } cases[] = {
        {"XQGetConfig", 0x80000001u},
        {"XQGetGenericData", 0x80000002u},
    };
    for (const auto &c : cases) {
        zenta_test_fail_next(c.fail, XQ_RC_FAILED);
        EXPECT_EQ(c.bits, am_engine_get_telemetry(&mode, &word, &enabled, &metrics, &tele)) << c.fail;
        free(metrics);
        free(tele);
        metrics = tele = nullptr;
    }
    EXPECT_EQ(0x80000001u, am_engine_get_telemetry(&mode, &word, nullptr, nullptr, nullptr));
    zenta_test_fail_next("XQSetConfig", XQ_RC_FAILED);
    // The armed XQSetConfig failure hits one of the two calls, so the check only needs either of
    // them to return nonzero.
    EXPECT_NE(0, am_engine_stop_telemetry_service(100) + am_engine_start_telemetry_service(1, 0));
    EXPECT_TRUE(log_.Contains("ZENTAX_SCAN_TELEMETRY_DISABLE"));
    // After the restart the service stops once; stopping it a second time reports an error.
    EXPECT_EQ(0, am_engine_stop_telemetry_service(100));
    EXPECT_NE(0, am_engine_stop_telemetry_service(100)) << "not running";
}

} // namespace
