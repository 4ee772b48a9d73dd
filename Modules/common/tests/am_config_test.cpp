/*
 * Tests the scan-profile record: the defaults of a new tarn_am_config, which fields
 * tarn_am_config_t_equal weighs, deep copying and the debug dump. The VM, global and real-time
 * filter records are tested here as well. Allocation failures are forced with
 * tarn_records_fail_alloc_after: n lets n allocations succeed before the next one fails, and -1
 * turns failures off. Each test sets it back to -1 right after the call under test, so later
 * allocations are unaffected. Each record made here is released through its own free function,
 * which must also release the texts and lists the tests put in it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tarn_am_config.h"
#include "tarn_records_alloc.h"
#include "tarn_test/log_capture.h"

namespace {

// Owns one new profile and frees it when it leaves scope. Each test and each table row therefore
// gets a fresh default record, even when an assertion ends the test early.
struct Profile {
    tarn_am_config *p = tarn_event_new_am_config();
    ~Profile() { tarn_event_free_am_config(p); }
};

TEST(AmConfig, DefaultsOfANewProfile)
{
    Profile c;
    ASSERT_NE(c.p, nullptr);
    const tarn_am_config &p = *c.p;
    // Every field is widened to long long so that fields of different widths share one comparison.
    // The single-bit flag tests are reduced to 0 or 1 first, and each failure names its row.
    struct {
        const char *name;
        long long got, want;
    } cases[] = {
        {"flags", p.flags, 0x6215B},
        {"SFLAG_ACTIVE_SCAN", (p.flags & SFLAG_ACTIVE_SCAN) != 0, 1},
        {"SFLAG_EXPAND_LITE", (p.flags & SFLAG_EXPAND_LITE) != 0, 1},
        {"SFLAG_EXTRACT_ARCHIVE", (p.flags & SFLAG_EXTRACT_ARCHIVE) != 0, 1},
        {"SFLAG_PROCESS_ALL_FILE", (p.flags & SFLAG_PROCESS_ALL_FILE) != 0, 0},
        {"scanlayer_decompress", p.scanlayer_decompress, 20},
        {"scanlayer_msg", p.scanlayer_msg, 5},
        {"scanlayer_ole", p.scanlayer_ole, 20},
        {"scanlayer_rtf", p.scanlayer_rtf, 5},
        {"extract_file_count", p.extract_file_count, 10},
        {"extract_file_size", p.extract_file_size, 2147483647},
        {"cfg_spyware", p.cfg_spyware, 1},
        {"cfg_greyarea", p.cfg_greyarea, 255},
        {"cfg_product_id", p.cfg_product_id, 2},
        {"cfg_PETrapSensitivity", p.cfg_PETrapSensitivity, 1},
        {"cfg_MailTrap", p.cfg_MailTrap, 1},
        {"cfg_aggressive", p.cfg_aggressive, 1},
        {"cfg_strip_macro", p.cfg_strip_macro, 0},
        {"heuristic_level", p.heuristic_level, 2},
        {"memory_decompress_size", p.memory_decompress_size, 409600},
        {"active_action_enable", p.active_action_enable, 1},
        {"action_1st", p.action_1st, 25},
        {"action_2nd", p.action_2nd, 25},
        {"action_other", p.action_other, 0},
        {"action_1st_by_type[16]", p.action_1st_by_type[16], 25},
        {"action_2nd_by_type[0]", p.action_2nd_by_type[0], 25},
        {"cfg_scanole", p.cfg_scanole, 1},
        {"rtscan_switch", p.rtscan_switch, 1},
        {"cpu_limit", p.cpu_limit, 0},
        {"cpu_usage_level", p.cpu_usage_level, 3},
        {"cfg_default_on", p.cfg_default_on, 1},
        {"scan_mode", p.scan_mode, 3},
        {"cfg_miro_aggressive_level", p.cfg_miro_aggressive_level, 4},
        {"action_miro_aggressive[3]", p.action_miro_aggressive[3], 25},
        {"action_2nd_miro_aggressive[0]", p.action_2nd_miro_aggressive[0], 25},
        {"overwrite_cdf_act", p.overwrite_cdf_act, 255},
        {"overwrite_udf_act", p.overwrite_udf_act, 255},
        {"cfg_miro_detection_level", p.cfg_miro_detection_level, 2},
        {"cfg_miro_prevention_level", p.cfg_miro_prevention_level, 2},
        {"guest_feature_bits", p.guest_feature_bits, 0},
        {"bm_level", p.bm_level, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    // Default paths are relative to the working folder, while extlist_Process and
    // miro_rule_exclusion_copy start as null rather than as empty text.
    EXPECT_STREQ(p.path_hospital, "./zenta/hospital");
    EXPECT_STREQ(p.path_tmp, "./zenta/tmp");
    EXPECT_STREQ(p.path_extract, "./zenta/extract");
    EXPECT_STREQ(p.path_log, "./zenta/log");
    EXPECT_EQ(p.extlist_Process, nullptr);
    EXPECT_EQ(p.miro_rule_exclusion_copy, nullptr);
}

TEST(AmConfig, EqualityTable)
{
    using Change = std::function<void(tarn_am_config *)>;
    // Each row changes one field of the second of two default records. Rows marked equal name
    // fields the comparison skips, so the records stay equal; the other rows name fields it
    // weighs.
    struct Case {
        const char *what;
        Change change;
        bool equal;
    } cases[] = {
        {"nothing", [](tarn_am_config *) {}, true},
        {"extlist_ArchProcessBlock", [](tarn_am_config *c) { c->extlist_ArchProcessBlock = strdup("exe"); }, true},
        {"bmConfig.enabled", [](tarn_am_config *c) { c->bmConfig.enabled = 1; }, true},
        {"list_text_b", [](tarn_am_config *c) { c->list_text_b = strdup("x"); }, true},
        {"bm_level", [](tarn_am_config *c) { c->bm_level = 3; }, true},
        {"miro_rule_exclusion_copy", [](tarn_am_config *c) { c->miro_rule_exclusion_copy = strdup("r"); }, true},
        {"cpu_limit", [](tarn_am_config *c) { c->cpu_limit = 50; }, false},
        {"soSubmissionEnabled", [](tarn_am_config *c) { c->soSubmissionEnabled = 1; }, false},
        {"config_id", [](tarn_am_config *c) { c->config_id = 7; }, false},
        {"scan_dir_list null vs text", [](tarn_am_config *c) { c->scan_dir_list = strdup("/a"); }, false},
        {"list_text_a", [](tarn_am_config *c) { c->list_text_a = strdup("x"); }, false},
        {"list_text_c", [](tarn_am_config *c) { c->list_text_c = strdup("x"); }, false},
        {"overwrite_udf_act", [](tarn_am_config *c) { c->overwrite_udf_act = 2; }, false},
        {"guest_setting", [](tarn_am_config *c) { c->guest_setting = 128; }, false},
        {"BM path exclusion", [](tarn_am_config *c) { c->bmConfig.path_exclusion = strdup("/p"); }, false},
        {"cfg_strip_macro", [](tarn_am_config *c) { c->cfg_strip_macro = 1; }, false},
        {"path_tmp other pointer", [](tarn_am_config *c) { c->path_tmp = "./zenta/tmp2"; }, false},
        {"action_2nd_by_type", [](tarn_am_config *c) { c->action_2nd_by_type[3] = 2; }, false},
        {"exception_proc_wildcard_enabled", [](tarn_am_config *c) { c->exception_proc_wildcard_enabled = 1; }, false},
    };
    for (const auto &c : cases) {
        // New records for every row keep one row's change from leaking into the next, and b's
        // destructor releases the text that row added.
        Profile a, b;
        c.change(b.p);
        EXPECT_EQ(tarn_am_config_t_equal(a.p, b.p), c.equal ? 1 : 0) << c.what;
        // Both argument orders are checked, so the comparison must be symmetric, including the
        // case of a text on one side only.
        EXPECT_EQ(tarn_am_config_t_equal(b.p, a.p), c.equal ? 1 : 0) << c.what;
    }
    Profile a;
    // A null record on either side counts as unequal.
    EXPECT_EQ(tarn_am_config_t_equal(nullptr, a.p), 0);
    EXPECT_EQ(tarn_am_config_t_equal(a.p, nullptr), 0);
}

// Two separate strdup copies of the same list have different pointers, yet the records compare
// equal, so texts are compared by content.
TEST(AmConfig, EqualTextsCompareByContent)
{
    Profile a, b;
    a.p->exception_dir_list = strdup("/tmp,/var");
    b.p->exception_dir_list = strdup("/tmp,/var");
    EXPECT_EQ(tarn_am_config_t_equal(a.p, b.p), 1);
}

TEST(AmConfig, CopySurvivesTheFreeOfItsSource)
{
    // The source has texts in several field groups, and its path_tmp and path_log are null. This
    // shows that the copy owns fresh strings and gets default paths in place of the null ones.
    tarn_am_config *src = tarn_event_new_am_config();
    src->config_id = 42;
    src->extlist_Process = strdup("exe,dll");
    src->exception_proc_list = strdup("/usr/bin/a");
    src->mime_typelist_ProcessBlock = strdup("text/html");
    src->miro_rule_exclusion = strdup("rule1");
    src->miro_rule_exclusion_copy = strdup("rule1");
    src->bmConfig.path_exclusion = strdup("/opt");
    src->path_tmp = nullptr;
    src->path_log = nullptr;
    tarn_am_config *copy = tarn_am_config_copy(src);
    ASSERT_NE(copy, nullptr);
    // Different pointers prove the texts were duplicated rather than shared, so freeing src below
    // leaves the copy's texts valid.
    EXPECT_NE(copy->extlist_Process, src->extlist_Process);
    EXPECT_NE(copy->miro_rule_exclusion_copy, src->miro_rule_exclusion_copy);
    EXPECT_EQ(tarn_am_config_t_equal(src, copy), 0); // path_tmp restored in the copy only
    // Every later check reads the copy after its source is gone, which would touch freed memory if
    // any text were shared.
    tarn_event_free_am_config(src);
    EXPECT_EQ(copy->config_id, 42);
    EXPECT_STREQ(copy->extlist_Process, "exe,dll");
    EXPECT_STREQ(copy->exception_proc_list, "/usr/bin/a");
    EXPECT_STREQ(copy->mime_typelist_ProcessBlock, "text/html");
    EXPECT_STREQ(copy->miro_rule_exclusion_copy, "rule1");
    EXPECT_STREQ(copy->bmConfig.path_exclusion, "/opt");
    EXPECT_STREQ(copy->path_tmp, "./zenta/tmp");
    EXPECT_STREQ(copy->path_log, "./zenta/log");
    tarn_event_free_am_config(copy);
    // Copying null gives null.
    EXPECT_EQ(tarn_am_config_copy(nullptr), nullptr);
}

TEST(AmConfig, FailedCopyLeaksNothingAndLeavesTheSource)
{
    tarn_am_config *src = tarn_event_new_am_config();
    // With these four texts, the copy takes five allocations, so n from 0 to 4 makes each of them
    // fail once.
    src->extlist_Process = strdup("exe");
    src->scan_dir_list = strdup("/home");
    src->miro_rule_exclusion_copy = strdup("r");
    src->bmConfig.path_exclusion = strdup("/x");
    // Fail each allocation in turn: the record, then every text.
    for (int n = 0; n < 5; ++n) {
        tarn_records_fail_alloc_after(n);
        tarn_am_config *copy = tarn_am_config_copy(src);
        tarn_records_fail_alloc_after(-1);
        // Whichever allocation fails, the result must be null with the partly built copy already
        // released.
        EXPECT_EQ(copy, nullptr) << "failure at allocation " << n;
        // Freeing null is accepted, so the loop needs no branch.
        tarn_event_free_am_config(copy);
    }
    // With five allocations allowed none fails and the copy succeeds, which shows the loop above
    // reached every allocation.
    tarn_records_fail_alloc_after(5);
    tarn_am_config *copy = tarn_am_config_copy(src);
    tarn_records_fail_alloc_after(-1);
    ASSERT_NE(copy, nullptr);
    tarn_event_free_am_config(copy);
    // The failed attempts leave the source's texts as they were.
    EXPECT_STREQ(src->extlist_Process, "exe");
    tarn_event_free_am_config(src);
}

TEST(AmConfig, DumpWritesLabelsInOrderOnlyAtDebugLevel)
{
    Profile c;
    // 0x2a is set so the hexadecimal form of cfg_product_id can be checked below.
    c.p->cfg_product_id = 0x2a;
    {
        // With the capture built from 31, the dump writes nothing, so its output depends on the
        // log level.
        tarn_test::LogCapture quiet(31);
        dump_am_config(c.p);
        EXPECT_TRUE(quiet.Lines().empty());
    }
    tarn_test::LogCapture log;
    dump_am_config(c.p);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    // The dump's first and last lines are its enter and leave markers.
    EXPECT_NE(lines.front().find("-->dump_am_config"), std::string::npos);
    EXPECT_NE(lines.back().find("<--dump_am_config"), std::string::npos);
    // Two hexadecimal forms are used: flags as eight digits with no prefix, and cfg_product_id as
    // eight digits after 0x, so 42 shows as 0x0000002a. cpu_usage_level is written in decimal.
    EXPECT_TRUE(log.Contains("[AmConfig] ==flags = 0006215b"));
    EXPECT_TRUE(log.Contains("[AmConfig] ==cfg_product_id = 0x0000002a"));
    EXPECT_TRUE(log.Contains("[AmConfig] ==cpu_usage_level = 3"));
    // Both indices start at 0, so if either label is missing the strict less-than fails.
    // scan_dir_list must come before the BM path exclusion line.
    size_t first = 0, second = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("==scan_dir_list =") != std::string::npos)
            first = i;
        if (lines[i].find("==BM path exclusion =") != std::string::npos)
            second = i;
    }
    EXPECT_LT(first, second);
}

TEST(VmConfig, NewRecordTable)
{
    // The rows cover a normal id, an empty id with no profiles, and a 60-character id that is cut
    // to its first 47 characters.
    struct {
        const char *id;
        int count;
        const char *want_id;
    } cases[] = {
        {"0000-0000-0000", 3, "0000-0000-0000"},
        {"", 0, ""},
        {"123456789012345678901234567890123456789012345678901234567890", 1,
         "12345678901234567890123456789012345678901234567"},
    };
    for (const auto &c : cases) {
        tarn_vm_config *v = tarn_event_new_vm_config(c.id, c.count);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->vm_id, c.want_id);
        EXPECT_EQ(v->n_am_config, c.count);
        // The profile pointer array exists only for a positive count; a count of zero leaves it
        // null.
        EXPECT_EQ(v->am_config == nullptr, c.count == 0);
        // Every assignment index starts at -1, including one index for each hour of the week.
        EXPECT_EQ(v->am_assignment.schedule_scan_index, -1);
        EXPECT_EQ(v->am_assignment.manual_scan_index, -1);
        for (int h = 0; h < TARN_HOURS_PER_WEEK; ++h)
            ASSERT_EQ(v->am_assignment.realtime_scan_index[h], -1) << h;
        // The slots and texts are filled so that tarn_event_free_vm_config has to release the
        // profiles and the sensor and kernel texts too.
        for (int i = 0; i < c.count; ++i)
            v->am_config[i] = tarn_event_new_am_config();
        v->sensor.filtering_rules = strdup("rules");
        v->kernel_exclude_process_all = strdup("/bin/x");
        tarn_event_free_vm_config(v);
    }
    // Freeing null is accepted.
    tarn_event_free_vm_config(nullptr);
    // The first allocation succeeds and the next one fails. With a count of 2, the call then
    // returns null rather than a partial record.
    tarn_records_fail_alloc_after(1);
    EXPECT_EQ(tarn_event_new_vm_config("g", 2), nullptr);
    tarn_records_fail_alloc_after(-1);
}

TEST(GlobalConfig, NewAndFreeWithAndWithoutServers)
{
    // With no servers, the server array stays null.
    tarn_global_config *g = tarn_event_new_global_config(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->pelk_servers, nullptr);
    tarn_event_free_global_config(g);

    g = tarn_event_new_global_config(2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_pelk_server, 2);
    g->pelk_servers[0] = strdup("a");
    g->pelk_servers[1] = strdup("b");
    // The array has one more slot than n_pelk_server, and that slot starts null.
    EXPECT_EQ(g->pelk_servers[2], nullptr);
    // Proxy, label and version texts are set so the free function must release them too.
    g->proxy_addr = strdup("proxy");
    g->tolvan_proxy.addr = strdup("p2");
    g->tolvan_proxy.pass = strdup("secret");
    g->qom_proxy.user = strdup("u");
    g->cpu_label = strdup("EL");
    g->vfs_filter_driver_ver = strdup("1.0");
    g->features = TARN_FEATURE_AM | TARN_FEATURE_SENSOR;
    // Features are single bits of a 64-bit mask: AM is bit 62 and SENSOR is bit 53.
    EXPECT_EQ(g->features, (UINT64_C(1) << 62) | (UINT64_C(1) << 53));
    tarn_event_free_global_config(g);
    tarn_event_free_global_config(nullptr);
}

TEST(RtscanFilter, CopiesAreDeepAndFailuresLeakNothing)
{
    // The filter is built by hand with calloc and strdup so that the free functions can release it
    // with the C library.
    auto *f = static_cast<tarn_rtscan_filter *>(calloc(1, sizeof(tarn_rtscan_filter)));
    f->scan_ext.count = 2;
    f->scan_ext.items = static_cast<char **>(calloc(2, sizeof(char *)));
    f->scan_ext.items[0] = strdup("exe");
    f->scan_ext.items[1] = strdup("dll");
    f->exclude_dir.count = 1;
    f->exclude_dir.items = static_cast<char **>(calloc(1, sizeof(char *)));
    f->exclude_dir.items[0] = strdup("/tmp");
    f->skip_network_dir = 1;

    // The null slot in the middle must stay null in the copy, while the other slots are copied.
    tarn_rtscan_filter *filters[3] = {f, nullptr, f};
    tarn_rtscan_filter **copies = tarn_event_copy_rtscan_filters(filters, 3);
    ASSERT_NE(copies, nullptr);
    EXPECT_EQ(copies[1], nullptr);
    ASSERT_NE(copies[2], nullptr);
    EXPECT_STREQ(copies[2]->scan_ext.items[1], "dll");
    // The same text at a different pointer shows that the strings were duplicated.
    EXPECT_NE(copies[2]->scan_ext.items[1], f->scan_ext.items[1]);
    EXPECT_EQ(copies[2]->skip_network_dir, 1u);
    tarn_event_free_rtscan_filters(copies, 3);

    // For each of the first six allocations, a failure there makes the whole copy null.
    for (int n = 0; n < 6; ++n) {
        tarn_records_fail_alloc_after(n);
        tarn_rtscan_filter *c = tarn_event_copy_rtscan_filter(f);
        tarn_records_fail_alloc_after(-1);
        EXPECT_EQ(c, nullptr) << n;
    }

    auto *cfg = static_cast<tarn_rtscan_config *>(calloc(1, sizeof(tarn_rtscan_config)));
    cfg->count = 2;
    cfg->filters = static_cast<tarn_rtscan_filter **>(calloc(2, sizeof(tarn_rtscan_filter *)));
    cfg->filters[0] = f;
    // Freeing the config releases its filter array and the filter f with its lists, and it passes
    // over the null second slot.
    tarn_event_free_rtscan_config(cfg);
    tarn_event_free_rtscan_config(nullptr);
}

} // namespace
