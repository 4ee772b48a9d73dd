// Engine callbacks and the detection judgement, on synthetic control blocks.
#include <cstring>
#include <memory>

#include "engine_test_util.h"
#include "scanctrl_am_engine_callbacks.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"

namespace {

using namespace et;

// Deleter for ResultPtr. It frees each result through tarn_event_free_scan_result when the pointer
// leaves scope, which also covers a test that leaves early on a failed ASSERT.
struct ResultDel {
    void operator()(tarn_scan_result *r) const { tarn_event_free_scan_result(r); }
};
using ResultPtr = std::unique_ptr<tarn_scan_result, ResultDel>;

// Builds a result in which no action is configured. Every per-type byte and every per-level byte
// is filled with 255, so only the slots a test writes hold a small action code. The three levels
// are set to fixed starting values that individual tests overwrite.
ResultPtr new_result()
{
    ResultPtr r(tarn_event_new_scan_result());
    memset(r->action_by_type, 255, sizeof r->action_by_type);
    memset(r->level_actions, 255, sizeof r->level_actions);
    // -100 keeps the rule detection level below every detection level used here. The level-0
    // bypass in PacpCorruptedAndThresholds appears only after a test raises this value, for
    // example to 3.
    r->rule_detection_level = -100;
    r->rule_level = 2;
    // With rule_level 0, a prevention level of 1 is below a detection level of 2, and
    // PacpCorruptedAndThresholds expects that to bypass to 25/25. Judgement sets 10 to avoid this.
    r->prevention_level = 1;
    return r;
}

// Synthetic control block of the kind sctrl_process_file receives. cb.pf_UserData points at this
// block's own user, and vr_List points into dets, so a Block must not be copied or moved while it
// is being scanned.
struct Block {
    sctrl_scan_user user {};
    XQPFCB cb {};
    XQVIRUSRECORD vr {};
    std::vector<XQDETECTION> dets;
    explicit Block(tarn_scan_result *res, int status = 0, int layer = 0)
    {
        cb.pf_Size = sizeof cb;
        cb.pf_Status = status;
        cb.pf_Layer = layer;
        user.res = res;
        cb.pf_UserData = &user;
        cb.pf_FilePath = "/t/file";
        // At layer 0 the file name is the top path; inside an archive it is "member". Layer names
        // 1..layer are filled, but never at or past XQ_MAX_LAYER.
        cb.pf_FileName = layer ? "member" : "/t/file";
        cb.pf_LayerName[0] = "/t/file";
        for (int i = 1; i <= layer && i < XQ_MAX_LAYER; ++i)
            cb.pf_LayerName[i] = "member";
    }
    // Appends one detection and rebuilds the virus record around it. vr_List is re-pointed on
    // every call because push_back may reallocate dets. pf_Status becomes the detection count, so
    // a positive status means detections are present.
    void detect(int kind, const char *name, int list_action = 0, int level = 0)
    {
        XQDETECTION d {};
        d.d_Valid = 1;
        d.d_Kind = kind;
        snprintf(d.d_Name, sizeof d.d_Name, "%s", name);
        snprintf(d.d_LongName, sizeof d.d_LongName, "%s.long", name);
        // "%040d" gives 40 digits for the kind. Kind 1 gives 39 zeros followed by 1, which is the
        // SHA-1 that ListDetectionsCarryTheirShaAndOverwrite expects.
        snprintf(d.d_Sha1, sizeof d.d_Sha1, "%040d", kind);
        d.d_Action = list_action;
        dets.push_back(d);
        vr.vr_Size = sizeof vr;
        vr.vr_Level = level;
        vr.vr_Count = uint32_t(dets.size());
        vr.vr_List = dets.data();
        // The record name always comes from the first detection, even after more detections are
        // appended.
        snprintf(vr.vr_Name, sizeof vr.vr_Name, "%s", dets[0].d_Name);
        cb.pf_Virus = &vr;
        cb.pf_Status = int(dets.size());
    }
};

// Each test runs against a freshly reset engine stub, option set and global state. In the pattern
// written here, each act=first/second pair is the action suggestion that the judgement and
// member-action tests trace; for example, Troj_A suggests 2 then 4.
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        zenta_test_reset();
        am_engine_options_reset();
        am_engine_global_reset();
        // The ".001" suffix matches the "mrv$ulk." prefix passed to XQReadVirusPattern below.
        tarn_test::WriteFile("mrv$ulk.001", "zenta-pattern 1\n"
                                      "sig Troj_A type=Trojan act=2/4 str:AAAA\n"
                                      "sig Gen_A type=Generic act=3/2 str:BBBB\n"
                                      "sig Odd_A type=Weird act=4/2 str:CCCC\n"
                                      "sig XQX_Ext type=Virus act=3/4 str:DDDD\n"
                                      "sig PACP_CORRUPTPE.STD type=Packer act=2/25 str:EEEE\n"
                                      "sig Pass_A type=Virus act=25/25 str:FFFF\n"
                                      "sig Q3_A type=Virus act=2/3 str:GGGG\n"
                                      "sig Q25_A type=Virus act=2/25 str:HHHH\n"
                                      "sig P4_A type=Virus act=25/4 str:IIII\n"
                                      "sig D0_A type=Virus act=0/25 str:JJJJ\n"
                                      "end\n");
        // ASSERT inside SetUp stops the test before any case runs on a context that failed to
        // start.
        ASSERT_EQ(0, XQInit(0, "QXV", 0, &ctx_));
        ASSERT_EQ(0, XQSetPatternPath(ctx_, "."));
        ASSERT_EQ(0, XQReadVirusPattern(ctx_, 0, "mrv$ulk.", nullptr));
    }
    // Options and global state are reset again, so zentax and option changes made by one test do
    // not leak into the next.
    void TearDown() override
    {
        XQQuit(ctx_);
        am_engine_options_reset();
        am_engine_global_reset();
    }
    // Drives one object through the scanned time code. The action starts at XQ_ACT_NONE, and the
    // value the callback leaves there is returned only when action_out is given.
    int scan(Block &b, int *action_out = nullptr)
    {
        int action = XQ_ACT_NONE;
        int rc = sctrl_process_file(ctx_, &b.cb, XQTC_SCANNED, &action);
        if (action_out)
            *action_out = action;
        return rc;
    }
    Scratch scratch_;
    // Captures log output, so tests can check lines with Contains.
    tarn_test::LogCapture log_;
    XQC ctx_ = 0;
};

// One row per engine status. The columns are the return code and the four counters expected
// afterwards. Password and cloud-query statuses count as unscannable with rc 0. The I/O status
// returns 14 and counts as an error; an error-info entry is added only when
// TARN_SCAN_OPT_ERROR_INFO is set.
TEST_F(Callbacks, StatusesAndCounters)
{
    struct {
        int status;
        int layer;
        uint32_t option;
        int rc;
        uint32_t unscannable, errors, clean, error_infos;
    } cases[] = {
        {XQ_RC_PASSWORD, 0, 0, 0, 1, 0, 0, 0},
        {XQ_RC_CLOUD_QUERY, 0, 0, 0, 1, 0, 0, 0},
        {XQ_RC_RATIO_LIMIT, 1, TARN_SCAN_OPT_ERROR_INFO, 0, 1, 0, 0, 1},
        {XQ_RC_IO, 0, 0, 14, 0, 1, 0, 0},
        {XQ_RC_IO, 2, TARN_SCAN_OPT_ERROR_INFO, 14, 0, 1, 0, 1},
        {XQ_RC_IO, 2, 0, 14, 0, 1, 0, 0},
        {XQ_RC_ARCHIVE_CRC, 1, 0, 0, 0, 0, 1, 0}, // turned into a clean object
        {0, 0, 0, 0, 0, 0, 1, 0},
    };
    for (const auto &c : cases) {
        auto res = new_result();
        res->option = c.option;
        Block b(res.get(), c.status, c.layer);
        EXPECT_EQ(c.rc, scan(b)) << c.status;
        EXPECT_EQ(c.unscannable, res->nr_unscannable) << c.status;
        EXPECT_EQ(c.errors, res->nr_error) << c.status;
        EXPECT_EQ(c.clean, res->nr_clean) << c.status;
        EXPECT_EQ(c.error_infos, res->nr_error_info) << c.status;
        // Only negative statuses are copied into error_code, and the archive CRC status is
        // excluded because it is turned into a clean object.
        if (c.status < 0 && c.status != XQ_RC_ARCHIVE_CRC) {
            EXPECT_EQ(c.status, res->error_code);
        }
        // Every row, clean or failed, records its layer as the deepest layer reached.
        EXPECT_EQ(c.layer, res->deepest_layer);
    }
    // The error callback counts -66 as a scan error.
    struct {
        int status;
        uint32_t unscannable, scan_errors;
    } errs[] = {{XQ_RC_CLOUD_QUERY, 0, 1}, {XQ_RC_ENCRYPTED, 1, 0}, {XQ_RC_IO, 0, 1}};
    // Here only the unscannable and scan-error counters are checked, and the action starts at 0
    // instead of XQ_ACT_NONE.
    for (const auto &c : errs) {
        auto res = new_result();
        Block b(res.get(), c.status, 0);
        int action = 0;
        EXPECT_EQ(0, sctrl_process_file(ctx_, &b.cb, XQTC_SCANNED, &action));
        EXPECT_EQ(c.unscannable, res->nr_unscannable) << c.status;
        EXPECT_EQ(c.scan_errors, res->nr_scan_error) << c.status;
    }
    // Missing control block or user data, unknown time code.
    EXPECT_EQ(0, sctrl_process_file(ctx_, nullptr, XQTC_SCANNED, nullptr));
    XQPFCB empty {};
    EXPECT_EQ(0, sctrl_process_file(ctx_, &empty, XQTC_SCANNED, nullptr));
    EXPECT_TRUE(log_.Contains("sresult NULL"));
    auto res = new_result();
    Block b(res.get());
    EXPECT_EQ(0, sctrl_process_file(ctx_, &b.cb, 9, nullptr));
    EXPECT_TRUE(log_.Contains("time:9"));
}

// In each case, detections of kind 0 are pattern hits, kind 1 are CDF list hits and kind 2 are UDF
// list hits; list_action is the action the list itself carries. index is the expected sub_type of
// the single virus entry: for example 13 for UDF and 12 for CDF, while pattern hits keep their
// per-type index.
TEST_F(Callbacks, Judgement)
{
    struct Det {
        int kind;
        const char *name;
        int list_action;
    };
    struct Case {
        const char *what;
        std::vector<Det> dets;
        int level;
        int active;
        int per_type_index, per_type_1, per_type_2; // -1: none configured
        int zentax_mode;
        int act1, act2, index, detection_level;
        const char *virus;
    };
    // Traced examples from these rows. "d1 level table" reads levels[0]=3 and levels[4]=2, giving
    // 3/2. "d7 takes entry 4" reads levels[3]=4 and levels[7]=2. With the switch active, Troj_A
    // keeps its pattern's 2/4 over the per-type 0/0, but Gen_A's per-type 4/0 still wins.
    const Case cases[] = {
        {"UDF first", {{0, "Troj_A", 0}, {1, "CDF_A", 4}, {2, "UDF_A", 2}}, 0, 1, -1, 0, 0, 0, 2, 25, 13, -1, "UDF_A.long"},
        {"GLOBAL pass yields to CDF", {{0, "Pass_A", 0}, {1, "CDF_A", 4}}, 0, 1, -1, 0, 0, 0, 4, 25, 12, -1, "CDF_A.long"},
        {"GLOBAL over CDF", {{0, "Troj_A", 0}, {1, "CDF_A", 4}}, 0, 1, -1, 0, 0, 0, 2, 4, 1, 0, "Troj_A.long"},
        {"d0 active: suggested", {{0, "Troj_A", 0}}, 0, 1, 1, 0, 0, 0, 2, 4, 1, 0, "Troj_A.long"},
        {"d0 switch off: per type", {{0, "Troj_A", 0}}, 0, 0, 1, 3, 2, 0, 3, 2, 1, 0, "Troj_A.long"},
        {"d0 Generic configured", {{0, "Gen_A", 0}}, 0, 1, 6, 4, 0, 0, 4, 0, 6, 0, "Gen_A.long"},
        {"d0 no type, switch off", {{0, "Odd_A", 0}}, 0, 0, 7, 0, 2, 0, 0, 2, 7, 0, "Odd_A.long"},
        {"d0 no type, active", {{0, "Odd_A", 0}}, 0, 1, 7, 0, 2, 0, 4, 2, 7, 0, "Odd_A.long"},
        {"d1 level table", {{0, "Troj_A", 0}}, 1, 1, -1, 0, 0, 0, 3, 2, 10, 1, "Troj_A.long"},
        {"d3 level table", {{0, "Troj_A", 0}}, 3, 1, -1, 0, 0, 0, 0, 25, 11, 3, "Troj_A.long"},
        {"d7 takes entry 4", {{0, "Troj_A", 0}}, 7, 1, -1, 0, 0, 0, 4, 2, 11, 7, "Troj_A.long"},
        {"XQX_ per type 16", {{0, "XQX_Ext", 0}}, 0, 1, 16, 2, 0, 0, 2, 0, 2, 0, "XQX_Ext.long"},
        {"XQX_ assessment", {{0, "XQX_Ext", 0}}, 0, 1, -1, 0, 0, 2, 25, 25, 2, 0, "XQX_Ext.long"},
    };
    for (const auto &c : cases) {
        auto res = new_result();
        res->active_action_enable = uint8_t(c.active);
        res->prevention_level = 10; // no bypass here
        // Level table: entries 1..4 first (3, 2, 0, 4), second (2, 4, 25, 2).
        const uint8_t levels[10] = {3, 2, 0, 4, 2, 4, 25, 2, 255, 255};
        memcpy(res->level_actions, levels, sizeof levels);
        // A negative index leaves every per-type byte at 255, so the outcome comes from the
        // pattern, the list or the level table.
        if (c.per_type_index >= 0) {
            res->action_by_type[c.per_type_index] = uint8_t(c.per_type_1);
            res->action_by_type[TARN_NR_MALWARE_TYPES + c.per_type_index] = uint8_t(c.per_type_2);
        }
        // Both zentax flags follow the case together. Only the XQX_ rows change with them: 25/25
        // under assessment against per-type 2/0 otherwise.
        tarn_global_config g {};
        g.zentax_scan_mode = c.zentax_mode ? 1 : 0;
        g.zentax_assessment_mode = c.zentax_mode ? 1 : 0;
        on_zentax_config_change(&g);
        Block b(res.get());
        for (const auto &d : c.dets)
            b.detect(d.kind, d.name, d.list_action, c.level);
        EXPECT_EQ(0, scan(b)) << c.what;
        EXPECT_EQ(c.act1, res->act_1st) << c.what;
        EXPECT_EQ(c.act2, res->act_2nd) << c.what;
        ASSERT_NE(nullptr, res->virus_head) << c.what;
        EXPECT_STREQ(c.virus, res->virus_head->name) << c.what;
        // Three detections still yield one virus entry of type 2 and a virus count of 1 for each
        // judged object.
        EXPECT_EQ(2, res->virus_head->type) << c.what;
        EXPECT_EQ(c.index, res->virus_head->sub_type) << c.what;
        EXPECT_EQ(c.detection_level, res->miro_detection_level) << c.what;
        EXPECT_EQ(1u, res->nr_virus) << c.what;
        EXPECT_EQ(1, res->final_detection) << c.what;
        // Reset after each case, so zentax settings and the judged-slot state do not carry into
        // the next case.
        am_engine_global_reset();
    }
}

// A lone CDF hit. The entry at index 8 replaces the list's own action 4, giving 0 then 25. List
// detections leave the detection level at -1, and their SHA-1 is copied to both the result and the
// virus entry.
TEST_F(Callbacks, ListDetectionsCarryTheirShaAndOverwrite)
{
    auto res = new_result();
    res->level_actions[8] = 0; // CDF overwrite: deny
    Block b(res.get());
    b.detect(XQDK_CDF, "CDF_A", 4);
    EXPECT_EQ(0, scan(b));
    EXPECT_EQ(0, res->act_1st);
    EXPECT_EQ(25, res->act_2nd);
    EXPECT_EQ(-1, res->miro_detection_level);
    EXPECT_STREQ("0000000000000000000000000000000000000001", res->detected_sha1);
    EXPECT_STREQ(res->detected_sha1, res->virus_head->detected_sha1);
    EXPECT_STREQ("CDF_DETECTION", res->slots[TARN_SLOT_CDF].malware_type);
    // A later clean object still judged by the filled slot.
    Block clean(res.get(), 0, 0);
    EXPECT_EQ(0, scan(clean));
    EXPECT_EQ(2u, res->nr_virus);
    // A detection without a record and nothing filled: counted clean.
    auto res2 = new_result();
    // Status 1 claims one detection, but the block has no virus record and no slot is filled, so
    // the object is counted clean and the log line is written.
    Block bare(res2.get(), 1, 0);
    EXPECT_EQ(0, scan(bare));
    EXPECT_EQ(1u, res2->nr_clean);
    EXPECT_TRUE(log_.Contains("No virus detection event found for judging final action!"));
}

// A PACP_CORRUPTPE.STD hit is counted in nr_pacp and marks the result corrupted, alongside the two
// threshold bypass checks.
TEST_F(Callbacks, PacpCorruptedAndThresholds)
{
    auto res = new_result();
    res->active_action_enable = 1;
    Block b(res.get());
    b.detect(XQDK_PATTERN, "PACP_CORRUPTPE.STD");
    scan(b);
    EXPECT_EQ(1u, res->nr_pacp);
    EXPECT_EQ(1, res->corrupted);

    // Prevention below the detection level with rule level 0: bypass.
    res = new_result();
    res->rule_level = 0;
    res->prevention_level = 1;
    const uint8_t levels[10] = {3, 2, 2, 2, 2, 2, 2, 2, 255, 255};
    memcpy(res->level_actions, levels, sizeof levels);
    Block t(res.get());
    t.detect(XQDK_PATTERN, "Troj_A", 0, 2);
    scan(t);
    EXPECT_EQ(25, res->act_1st);
    EXPECT_EQ(25, res->act_2nd);
    EXPECT_TRUE(log_.Contains("prevention_level(1) < miro_detection_level(2), bypass"));
    // Level 0 against the rule detection level.
    res = new_result();
    res->active_action_enable = 1;
    // A detection at level 0 meets a rule detection level of 3. The test expects a bypass with
    // first action 25, even with the active switch on.
    res->rule_detection_level = 3;
    Block r(res.get());
    r.detect(XQDK_PATTERN, "Troj_A");
    scan(r);
    EXPECT_EQ(25, res->act_1st);
    EXPECT_TRUE(log_.Contains("rule_detection_level(3), bypass"));
}

// With the active-content option, this macro name is reported as active content with type 12 and
// sub_type 8, and it does not raise the virus count.
TEST_F(Callbacks, OfficeMacroAndOleScript)
{
    auto res = new_result();
    res->option = TARN_SCAN_OPT_ACTIVE_CONTENT;
    Block b(res.get());
    b.detect(XQDK_PATTERN, "genericmac8_w97m");
    EXPECT_EQ(0, scan(b));
    EXPECT_EQ(TARN_SCAN_ACTIVE_CONTENT, res->virus_found);
    ASSERT_NE(nullptr, res->virus_head);
    EXPECT_EQ(12, res->virus_head->type);
    EXPECT_EQ(8, res->virus_head->sub_type);
    EXPECT_EQ(0u, res->nr_virus);

    struct {
        const char *name;
        uint32_t option;
        bool found;
    } ole[] = {{"drop.JS", TARN_SCAN_OPT_EMBEDDED_JS, true},
               {"drop.js", 0, false},
               {"drop.jsx", TARN_SCAN_OPT_EMBEDDED_JS, false},
               {"js", TARN_SCAN_OPT_EMBEDDED_JS, false}};
    // An embedded OLE name is reported only when the embedded-JS option is set and the name ends
    // in ".JS". ".jsx" and a bare "js" with no dot are not reported, and nothing is reported
    // without the option.
    for (const auto &c : ole) {
        auto r = new_result();
        r->option = c.option;
        XQOLEEMBEDINFO info {c.name, 1};
        sctrl_scan_user user {r.get(), nullptr};
        EXPECT_EQ(0, sctrl_process_ole_embed(ctx_, &info, &user));
        EXPECT_EQ(c.found, r->virus_head != nullptr) << c.name;
        if (c.found) {
            EXPECT_STREQ("KY_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", r->virus_head->name);
            EXPECT_EQ(TARN_SCAN_ACTIVE_CONTENT, r->virus_found);
        }
    }
}

// Layer names and the file name are nested in parentheses. At layer 3, "a.tar", "b.zip" and
// "c.exe" become "(a.tar(b.zip(c.exe)))". With 1 as the second argument only "(c.exe)" is kept,
// and a top-level object gives an empty string.
TEST_F(Callbacks, LayerPathsBoundedAndBalanced)
{
    auto res = new_result();
    Block b(res.get(), 0, 3);
    b.cb.pf_LayerName[1] = "a.tar";
    b.cb.pf_LayerName[2] = "b.zip";
    b.cb.pf_FileName = "c.exe";
    char buf[SCTRL_LAYER_PATH_MAX];
    sctrl_build_layer_path(&b.cb, 0, buf, sizeof buf);
    EXPECT_STREQ("(a.tar(b.zip(c.exe)))", buf);
    sctrl_build_layer_path(&b.cb, 1, buf, sizeof buf);
    EXPECT_STREQ("(c.exe)", buf);
    Block top(res.get(), 0, 0);
    sctrl_build_layer_path(&top.cb, 0, buf, sizeof buf);
    EXPECT_STREQ("", buf);
    // Names far longer than the buffer are cut, never overrun.
    std::string huge(3000, 'n');
    Block deep(res.get(), 0, XQ_MAX_LAYER - 1);
    for (int i = 1; i < XQ_MAX_LAYER; ++i)
        deep.cb.pf_LayerName[i] = huge.c_str();
    deep.cb.pf_FileName = huge.c_str();
    // Every name here is 3000 characters, so the path is cut to exactly the buffer size minus one.
    sctrl_build_layer_path(&deep.cb, 0, buf, sizeof buf);
    EXPECT_EQ(size_t(SCTRL_LAYER_PATH_MAX - 1), strlen(buf));
    char small[8];
    // An 8-byte buffer keeps the first 7 characters, "(a.tar(", so the closing parentheses are
    // lost when the path does not fit.
    sctrl_build_layer_path(&b.cb, 0, small, sizeof small);
    EXPECT_STREQ("(a.tar(", small);

    // Outer layers from an earlier extraction go in front.
    auto r = new_result();
    r->option = TARN_SCAN_OPT_ERROR_INFO;
    r->target = strdup("/t/outer.zip");
    r->nr_outer_layer = 1;
    r->outer_layers = static_cast<char **>(calloc(2, sizeof(char *)));
    r->outer_layers[0] = strdup("inner.tar");
    Block m(r.get(), XQ_RC_IO, 1);
    m.cb.pf_LayerName[1] = "x.exe";
    m.cb.pf_FileName = "x.exe";
    scan(m);
    ASSERT_NE(nullptr, r->error_info_head);
    EXPECT_STREQ("(inner.tar(x.exe))", r->error_info_head->layer_path);
    EXPECT_EQ(2, r->deepest_layer);
}

// With a limit of 2 virus entries the third add returns -1. Setting an action result with no entry
// yet also returns -1. Arguments 3, 2, -5 set the tail's second action to 2 with result -5.
TEST_F(Callbacks, VirusInfoLimitAndActionResults)
{
    am_engine_options()->virus_info_count = 2;
    auto res = new_result();
    EXPECT_EQ(-1, sctrl_scan_set_action_result(res.get(), 2, 3, 0));
    EXPECT_EQ(0, sctrl_scan_add_virus_info(res.get(), "a", "", 2, 1));
    EXPECT_EQ(0, sctrl_scan_add_virus_info(res.get(), "b", "", 2, 1));
    EXPECT_EQ(-1, sctrl_scan_add_virus_info(res.get(), "c", "", 2, 1));
    EXPECT_EQ(0, sctrl_scan_set_action_result(res.get(), 3, 2, -5));
    EXPECT_EQ(2, res->virus_tail->act_2nd);
    EXPECT_EQ(-5, res->virus_tail->act_2nd_result);
    std::string long_name(200, 'x');
    // INT32_MAX lifts the limit, so the 200-character name is stored but cut to 63 characters.
    am_engine_options()->virus_info_count = INT32_MAX;
    EXPECT_EQ(0, sctrl_scan_add_virus_info(res.get(), long_name.c_str(), "", 2, 1));
    EXPECT_EQ(63u, strlen(res->virus_tail->name));
}

// Each row gives the preset actions, the time code, the layer and status the engine reports, and
// the expected code, action and counters. For example, a failed member clean (-80) with a second
// action of 4 returns 1 and asks for 4. With quarantine as the second action, it aborts with 25
// and counts an action error.
TEST_F(Callbacks, ActionsInsideArchives)
{
    struct {
        const char *what;
        int act1, act2;
        int time_code, layer, status, action_in;
        uint32_t errors_before;
        int rc, action_out;
        uint32_t action_errors, handled, denies;
    } cases[] = {
        {"clean ok", 3, 2, XQTC_ACTION1, 1, 0, 3, 0, 0, 3, 0, 1, 0},
        {"clean fails, quarantine next: abort", 3, 2, XQTC_ACTION1, 1, -80, 3, 0, XQ_RC_ABORTED, 25, 1, 0, 0},
        {"fails, second pass", 3, 25, XQTC_ACTION1, 1, -80, 3, 0, 0, 25, 0, 0, 0},
        {"fails, second deny", 3, 0, XQTC_ACTION1, 1, -80, 3, 0, 0, 25, 0, 0, 1},
        {"clean fails, second delete", 3, 4, XQTC_ACTION1, 1, -80, 3, 0, 1, 4, 0, 0, 0},
        {"delete fails", 4, 3, XQTC_ACTION1, 1, -80, 4, 0, 0, 25, 1, 0, 0},
        {"earlier errors", 3, 2, XQTC_ACTION1, 1, 0, 3, 1, 0, 25, 1, 0, 0},
        {"top level fails", 3, 2, XQTC_ACTION1, 0, -6, 3, 0, 0, 25, 1, 0, 0},
        {"second ok", 3, 4, XQTC_ACTION2, 1, 0, 4, 0, 0, 4, 0, 1, 0},
        {"second fails", 3, 4, XQTC_ACTION2, 1, -80, 4, 0, 0, 4, 1, 0, 0},
        {"second top fails", 3, 4, XQTC_ACTION2, 0, -80, 4, 0, 0, 25, 1, 0, 0},
    };
    for (const auto &c : cases) {
        auto res = new_result();
        res->act_1st = uint8_t(c.act1);
        res->act_2nd = uint8_t(c.act2);
        res->nr_action_error = c.errors_before;
        sctrl_scan_add_virus_info(res.get(), "v", "", 2, 1);
        Block b(res.get(), c.status, c.layer);
        int action = c.action_in;
        EXPECT_EQ(c.rc, sctrl_process_file(ctx_, &b.cb, c.time_code, &action)) << c.what;
        EXPECT_EQ(c.action_out, action) << c.what;
        EXPECT_EQ(c.action_errors, res->nr_action_error) << c.what;
        EXPECT_EQ(c.handled, res->nr_virus_handled) << c.what;
        EXPECT_EQ(c.denies, res->nr_action_deny) << c.what;
        // For a member at the first action time, with no earlier action errors, the tail entry
        // records the requested action and the engine's status as its result.
        if (c.layer > 0 && c.time_code == XQTC_ACTION1 && c.errors_before == 0) {
            EXPECT_EQ(c.action_in, res->virus_tail->act_1st) << c.what;
            EXPECT_EQ(c.status, res->virus_tail->act_1st_result) << c.what;
        }
    }
}

// For a pattern hit inside an archive (layer 1), the test checks the action handed back to the
// engine. Where this is -1, quarantine or deny is instead counted on the result. Earlier action
// errors force 25.
TEST_F(Callbacks, EngineActionForMembers)
{
    struct {
        const char *sig;
        uint32_t errors;
        int action;
        uint32_t quarantines, denies;
    } cases[] = {
        {"Q3_A", 0, 3, 0, 0},      // 2/3: the second action
        {"Q25_A", 0, -1, 1, 0},    // 2/25: counted as quarantine
        {"Gen_A", 0, 3, 0, 0},     // 3/2
        {"Odd_A", 0, 4, 0, 0},     // 4/2
        {"P4_A", 0, 4, 0, 0},      // 25/4
        {"D0_A", 0, -1, 0, 1},     // 0/25: deny
        {"Gen_A", 1, 25, 0, 0},    // earlier action errors: pass
    };
    for (const auto &c : cases) {
        auto res = new_result();
        res->active_action_enable = 1;
        res->prevention_level = 10;
        res->nr_action_error = c.errors;
        Block b(res.get(), 0, 1);
        b.detect(XQDK_PATTERN, c.sig);
        int action = XQ_ACT_NONE;
        EXPECT_EQ(0, scan(b, &action)) << c.sig;
        EXPECT_EQ(c.action, action) << c.sig;
        EXPECT_EQ(c.quarantines, res->nr_action_quarantine) << c.sig;
        EXPECT_EQ(c.denies, res->nr_action_deny) << c.sig;
        // Each member detection is counted once as a virus in a compressed file.
        EXPECT_EQ(1u, res->nr_virus_in_compressed_file) << c.sig;
    }
}

TEST_F(Callbacks, AdvancedFileInfoChain)
{
    // One record of each kind, linked in order, then the password record.
    auto chain_of = [](std::vector<XQAFI> &recs) {
        for (size_t i = 0; i + 1 < recs.size(); ++i)
            recs[i].afi_Next = &recs[i + 1];
        return recs.data();
    };
    const uint32_t ids[] = {7, 42};
    // Builds the nine records in the order the log lines are checked, including an unknown ID 31
    // before the password record. Without the basic record, the first element is erased, so the
    // data type stays unknown.
    auto make = [&](int type, int sub_type, int flag, bool with_basic) {
        std::vector<XQAFI> recs(9);
        recs[0].afi_Id = XQAFI_BASIC;
        recs[0].afi_u.basic = {int16_t(type), int16_t(sub_type), 3, "doc.zip"};
        recs[1].afi_Id = XQAFI_PATTERN_IDS;
        recs[1].afi_u.patterns = {2, ids};
        recs[2].afi_Id = XQAFI_LAYER_BEGIN;
        recs[2].afi_u.layer = 1;
        recs[3].afi_Id = XQAFI_SHA1;
        // Byte i is i*17 kept to 8 bits. Bytes 0..15 give 00 through ff, then 272 wraps to 0x10,
        // 289 to 0x21, and so on, matching the logged hex string.
        for (int i = 0; i < 20; ++i)
            recs[3].afi_u.sha1[i] = uint8_t(i * 17);
        recs[4].afi_Id = XQAFI_RULE_MATCHED;
        recs[4].afi_u.rule = {99, 4, 2, "RuleX", "Ransom"};
        recs[5].afi_Id = XQAFI_CUSTOM_LIST;
        recs[5].afi_u.custom.c_FilterCrc = 0xdeadbeef;
        memset(recs[5].afi_u.custom.c_Sha1, 0xab, 20);
        recs[6].afi_Id = XQAFI_LAYER_END;
        recs[6].afi_u.layer = 1;
        recs[7].afi_Id = 31;
        recs[8].afi_Id = XQAFI_PASSWORD;
        recs[8].afi_u.password = flag;
        if (!with_basic)
            recs.erase(recs.begin());
        return recs;
    };

    auto res = new_result();
    sctrl_scan_user user {res.get(), nullptr};
    auto recs = make(1, 6, 1, true);
    EXPECT_EQ(0, sctrl_adv_file_info_callback(ctx_, chain_of(recs), &user));
    for (const char *line : {"AFI basic: type=1 subtype=6 name=[doc.zip] nametype=3", "AFI pattern ids: [7,42]",
                             "AFI layer begin: 1", "AFI SHA1: 00112233445566778899aabbccddeeff10213243",
                             "AFI rule matched: rule=99 name=[RuleX] level=4 category=[Ransom] class=2",
                             "AFI custom list: filter_crc=0xdeadbeef SHA1: abababababababababababababababababababab",
                             "AFI layer end: 1", "Unexpected AFI ID=31", "AFI password protection: flag=1"})
        EXPECT_TRUE(log_.Contains(line)) << line;
    // This chain is a protected type 1/6 file with no prior error, so the password status is
    // recorded and the file is counted unscannable.
    EXPECT_EQ(XQ_RC_PASSWORD, res->error_code);
    EXPECT_EQ(1u, res->nr_unscannable);

    // The rule applies only to a protected 1/6 file with no error yet.
    const struct {
        int type, sub_type, flag, prior_error;
        bool with_basic;
        int error;
        uint32_t unscannable;
    } cases[] = {
        {1, 6, 1, 0, true, XQ_RC_PASSWORD, 1},
        {1, 6, 0, 0, true, 0, 0},       // not protected
        {1, 5, 1, 0, true, 0, 0},       // other sub-type
        {2, 6, 1, 0, true, 0, 0},       // other data type
        {1, 6, 1, -73, true, -73, 0},   // an earlier error stays
        {1, 6, 1, 0, false, 0, 0},      // no basic record: type unknown
    };
    for (const auto &c : cases) {
        auto r = new_result();
        r->error_code = c.prior_error;
        sctrl_scan_user u {r.get(), nullptr};
        auto chain = make(c.type, c.sub_type, c.flag, c.with_basic);
        EXPECT_EQ(0, sctrl_adv_file_info_callback(ctx_, chain_of(chain), &u));
        EXPECT_EQ(c.error, r->error_code) << c.type << "/" << c.sub_type << " flag " << c.flag;
        EXPECT_EQ(c.unscannable, r->nr_unscannable) << c.type << "/" << c.sub_type << " flag " << c.flag;
    }

    // A second report for the same file counts it once only; a null chain
    // or missing user data changes nothing.
    EXPECT_EQ(0, sctrl_adv_file_info_callback(ctx_, chain_of(recs), &user));
    EXPECT_EQ(0, sctrl_adv_file_info_callback(ctx_, nullptr, &user));
    EXPECT_EQ(0, sctrl_adv_file_info_callback(ctx_, chain_of(recs), nullptr));
    EXPECT_EQ(XQ_RC_PASSWORD, res->error_code);
    EXPECT_EQ(1u, res->nr_unscannable);
}

} // namespace

