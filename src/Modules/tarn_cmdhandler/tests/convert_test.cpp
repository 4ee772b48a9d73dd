// The configuration converters, as tables over small documents: hour-of-week
// assignment and compaction, scan profiles, cloud-scan servers, the global
// record, the custom-list files and allocation failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_convert.h"
#include "fsync_fault.h"
#include "scancache/config.h"
#include "scancache/policy.h"
#include "tarn_bramble_list.h"
#include "tarn_records_alloc.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

using namespace QoaPluginAm;

namespace {

// Each deleter hands its record back to the matching tarn_event_free_* call, so a record held in
// VmPtr, GlobalPtr or AmPtr is freed on every way out of a test, including the early return of a
// failed ASSERT.
struct VmFree {
    void operator()(tarn_vm_config *c) const { tarn_event_free_vm_config(c); }
};
struct GlobalFree {
    void operator()(tarn_global_config *c) const { tarn_event_free_global_config(c); }
};
struct AmFree {
    void operator()(tarn_am_config *c) const { tarn_event_free_am_config(c); }
};
using VmPtr = std::unique_ptr<tarn_vm_config, VmFree>;
using GlobalPtr = std::unique_ptr<tarn_global_config, GlobalFree>;
using AmPtr = std::unique_ptr<tarn_am_config, AmFree>;

// One character per hour of the week (7 × 24 = 168), each '1', so a schedule built from it covers
// every hour.
std::string AllHours()
{
    return std::string(168, '1');
}

// Wraps the inner elements in an AmSecurityConfig root with the given attributes. A parse failure
// is recorded with the XML text, but the object is still returned so the rest of the test can go
// on.
std::unique_ptr<CAmVmConfig> Vm(const std::string &inner, const std::string &attrs = "")
{
    auto vm = std::make_unique<CAmVmConfig>();
    std::string xml = "<AmSecurityConfig " + attrs + ">" + inner + "</AmSecurityConfig>";
    EXPECT_EQ(0, vm->FromXMLText(xml)) << xml;
    return vm;
}

// Same as Vm for the global document, except that the root's attributes come first, since most
// global tests set only attributes.
std::unique_ptr<CAmGlobalConfig> Global(const std::string &attrs, const std::string &inner = "")
{
    auto g = std::make_unique<CAmGlobalConfig>();
    std::string xml = "<AmGlobalConfig " + attrs + ">" + inner + "</AmGlobalConfig>";
    EXPECT_EQ(0, g->FromXMLText(xml)) << xml;
    return g;
}

// One AntiMalware element per id, named "p" plus the id, with attrs copied onto each. For example,
// {1, 2} gives profiles 1 and 2, which differ only in id and name.
std::string Profiles(const std::vector<int> &ids, const std::string &attrs = "")
{
    std::string s = "<AntiMalwares>";
    for (int id : ids)
        s += "<AntiMalware id=\"" + std::to_string(id) + "\" name=\"p" + std::to_string(id) + "\" " + attrs + "/>";
    return s + "</AntiMalwares>";
}

// As the HourOfWeek table shows, type 0 assignments fill the hour-of-week table through their
// schedule, type 1 sets the manual index and type 2 the scheduled index. Priority and schedule id
// default to 0.
std::string Assign(int id, int type, int prio = 0, int sched = 0)
{
    return "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(id) + "\" antiMalwareType=\"" +
           std::to_string(type) + "\" antiMalwareRealTimePriority=\"" + std::to_string(prio) +
           "\" antiMalwareRealTimeScheduleId=\"" + std::to_string(sched) + "\"/>";
}

// The hours text is used as given. A text shorter than 168 characters covers only the hours it
// spells out (see "short hour text").
std::string Schedule(int id, const std::string &hours)
{
    return "<Schedule id=\"" + std::to_string(id) + "\" name=\"s\" hourOfWeek=\"" + hours + "\"/>";
}

// Each test runs in a fresh working folder (the list files live there).
class ConvertTest : public ::testing::Test {
protected:
    // custom_ipc_conn_timeout is process-wide. Resetting it to 0 means no override carries over
    // from an earlier test into the timeout the conversion picks.
    void SetUp() override { custom_ipc_conn_timeout = 0; }
    // Disarms allocation-failure injection. This matters when an assertion fails while
    // FailEachAllocation has it armed, because a later test would otherwise see failing
    // allocations.
    void TearDown() override { tarn_records_fail_alloc_after(-1); }
    // Constructed before SetUp and destroyed after TearDown, so list files written to the working
    // folder stay inside the temporary folder.
    tarn_test::InTempDir cwd_;
    // Collects log output over the whole test. Contains checks can therefore match a message
    // logged by any earlier step or loop iteration until Clear is called.
    tarn_test::LogCapture log_;
};

// Reads the index as an unsigned byte, so "no profile for this hour" compares as 255 whatever the
// signedness of the stored type.
int Ix(const tarn_vm_config *r, int hour)
{
    return static_cast<uint8_t>(r->am_assignment.realtime_scan_index[hour]);
}

TEST_F(ConvertTest, HourOfWeek)
{
    // Hours 0–23 are on and hours 24–167 are off.
    std::string first_day = std::string(24, '1') + std::string(144, '0');
    struct Case {
        const char *name;
        std::string inner;
        int profiles;                     /* after compaction */
        std::vector<std::pair<int, int>> hours; /* hour, profile index */
        int manual, scheduled;
    };
    // In "equal priority" both profiles cover every hour at priority 5 and the one listed first
    // (2) keeps them all, so a single profile remains at index 0. In "lower priority number wins"
    // profile 2 (priority 3) takes hours 0–23 and profile 1 (priority 9) takes the rest. Kept
    // profiles stay in document order, so 1 is index 0 and 2 is index 1. In "short hour text",
    // "0011" turns on hours 2 and 3 only.
    const Case cases[] = {
        {"no assignment", Profiles({1, 2}) + "<Schedules>" + Schedule(1, AllHours()) + "</Schedules>", 0,
         {{0, 255}, {100, 255}, {167, 255}}, 255, 255},
        {"equal priority: first wins",
         Profiles({1, 2}) + "<Schedules>" + Schedule(1, AllHours()) + "</Schedules><AntiMalwareAssignments>" +
             Assign(2, 0, 5, 1) + Assign(1, 0, 5, 1) + "</AntiMalwareAssignments>",
         1, {{0, 0}, {167, 0}}, 255, 255},
        {"lower priority number wins",
         Profiles({1, 2}) + "<Schedules>" + Schedule(1, AllHours()) + Schedule(2, first_day) +
             "</Schedules><AntiMalwareAssignments>" + Assign(1, 0, 9, 1) + Assign(2, 0, 3, 2) +
             "</AntiMalwareAssignments>",
         2, {{0, 1}, {23, 1}, {24, 0}, {167, 0}}, 255, 255},
        {"127 never wins",
         Profiles({1}) + "<Schedules>" + Schedule(1, AllHours()) + "</Schedules><AntiMalwareAssignments>" +
             Assign(1, 0, 127, 1) + Assign(1, 0, 200, 1) + "</AntiMalwareAssignments>",
         0, {{0, 255}, {167, 255}}, 255, 255},
        {"short hour text",
         Profiles({1}) + "<Schedules>" + Schedule(1, "0011") + "</Schedules><AntiMalwareAssignments>" +
             Assign(1, 0, 1, 1) + "</AntiMalwareAssignments>",
         1, {{0, 255}, {2, 0}, {3, 0}, {4, 255}, {167, 255}}, 255, 255},
        {"compaction renumbers",
         Profiles({10, 20, 30}) + "<AntiMalwareAssignments>" + Assign(30, 1) + Assign(10, 2) + Assign(30, 7) +
             "</AntiMalwareAssignments>",
         2, {{0, 255}}, 1, 0},
    };
    for (const Case &c : cases) {
        // Labels every failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        auto vm = Vm(c.inner);
        // The third argument reaches the record's conf_from_agent, as GuestSensorAndExclusions
        // shows with 0.
        VmPtr r(convert_vm_config("vm-1", *vm, 1));
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.profiles, r->n_am_config);
        for (auto [hour, ix] : c.hours)
            EXPECT_EQ(ix, Ix(r.get(), hour)) << "hour " << hour;
        EXPECT_EQ(c.manual, static_cast<uint8_t>(r->am_assignment.manual_scan_index));
        EXPECT_EQ(c.scheduled, static_cast<uint8_t>(r->am_assignment.schedule_scan_index));
        // Every slot up to the compacted count must hold a profile record.
        for (int i = 0; i < r->n_am_config; ++i)
            ASSERT_NE(nullptr, r->am_config[i]);
        // Profile 30 is assigned before 10, yet compaction keeps document order (10 at index 0, 30
        // at index 1) and drops the unassigned profile 20.
        if (std::string(c.name) == "compaction renumbers") {
            EXPECT_EQ(10, r->am_config[0]->config_id);
            EXPECT_EQ(30, r->am_config[1]->config_id);
        }
    }
}

TEST_F(ConvertTest, GuestDocumentsThatAreRefused)
{
    // Ids 1 through 128, which is exactly the largest count the conversion accepts.
    std::vector<int> max;
    for (int i = 1; i <= 128; ++i)
        max.push_back(i);
    struct Case {
        const char *name;
        std::string inner;
        const char *message;
    };
    // Profile 5 is not among the one profile present, so the lookup yields index -1 with count 1.
    // Schedule 4 is never declared, so the hour-of-week lookup fails.
    const Case cases[] = {
        {"unknown profile", Profiles({1}) + "<AntiMalwareAssignments>" + Assign(5, 1) + "</AntiMalwareAssignments>",
         "Get object index failed: GetAntiMalwareId=5, ix=-1, count=1"},
        {"missing schedule",
         Profiles({1}) + "<AntiMalwareAssignments>" + Assign(1, 0, 1, 4) + "</AntiMalwareAssignments>",
         "get_hour_of_week() failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto vm = Vm(c.inner);
        // A refused document gives null, never a partial record, and logs why.
        EXPECT_EQ(nullptr, convert_vm_config("vm-1", *vm, 1));
        EXPECT_TRUE(log_.Contains(c.message));
    }
    // An assignment refused after a good one leaves the scan-result cache
    // as it was.
    auto half = Vm(Profiles({1}) + "<Schedules>" + Schedule(1, AllHours()) + "</Schedules><AntiMalwareAssignments>" +
                   Assign(1, 0, 1, 1) + Assign(7, 1) + "</AntiMalwareAssignments><ScanCachePolicys><ScanCachePolicy "
                   "id=\"3\" name=\"c\" expiryTimeSecs=\"60\"/></ScanCachePolicys><ScanCachePolicyAssignment "
                   "amRealTime=\"3\" im=\"3\"/>");
    // Assignment 1 is valid, then the assignment to unknown profile 7 refuses the whole document.
    // The cache policy assignment (real-time and IM to policy 3) must not have been registered for
    // this guest.
    EXPECT_EQ(nullptr, convert_vm_config("vm-refused", *half, 1));
    for (scancache_type_t kind : {SCANCACHE_TYPE_AM_RT, SCANCACHE_TYPE_IM})
        EXPECT_EQ(nullptr, scancache_vm_cfg_get("vm-refused", kind)) << kind;

    // A document with more profiles is refused by its parse; objects filled
    // otherwise are refused here.
    auto over = Vm(Profiles(max) + "<AntiMalwareAssignments>" + Assign(1, 1) + "</AntiMalwareAssignments>");
    // An extra profile with id 129 is appended after parsing. This brings the count to 129, one
    // past the limit, which a parsed document could not reach.
    auto extra = std::make_unique<CAmConfig>();
    extra->SetId(129);
    over->antiMalwares.Append(std::move(extra));
    EXPECT_EQ(nullptr, convert_vm_config("vm-1", *over, 1));
    EXPECT_TRUE(log_.Contains("129 scan profiles, at most 128"));

    // Only profile 128 is assigned (scheduled), so compaction keeps one record and its config_id
    // shows the last of the 128 ids survived.
    auto vm = Vm(Profiles(max) + "<AntiMalwareAssignments>" + Assign(128, 2) + "</AntiMalwareAssignments>");
    VmPtr r(convert_vm_config("vm-1", *vm, 1));
    ASSERT_NE(nullptr, r) << "128 profiles are accepted";
    EXPECT_EQ(1, r->n_am_config);
    EXPECT_EQ(128, r->am_config[0]->config_id);
}

// One profile converted from attributes, with the guest's lists around it.
AmPtr Profile(const std::string &attrs, const std::string &extra = "")
{
    // Profile 4 sits among lists whose ids are distinct across kinds: extension lists 1
    // ("exe;dll") and 2 ("tmp"), file lists 3 ("/a/b") and 4 ("/bin/sh"), directory lists 5
    // ("/home") and 6 ("/proc"). extra adds guest-level elements after the lists.
    auto vm = Vm("<AntiMalwares><AntiMalware id=\"4\" name=\"p\" " + attrs +
                 "/></AntiMalwares><ScanFileExtLists><ScanFileExtList id=\"1\" name=\"e\" items=\"exe;dll\"/>"
                 "<ScanFileExtList id=\"2\" name=\"x\" items=\"tmp\"/></ScanFileExtLists>"
                 "<ScanFileLists><ScanFileList id=\"3\" name=\"f\" items=\"/a/b\"/><ScanFileList id=\"4\" name=\"p\" "
                 "items=\"/bin/sh\"/></ScanFileLists><ScanDirectoryLists><ScanDirectoryList id=\"5\" name=\"d\" "
                 "items=\"/home\"/><ScanDirectoryList id=\"6\" name=\"x\" items=\"/proc\"/></ScanDirectoryLists>" +
                 extra);
    // The whole guest document is passed along with the profile, so list ids in the profile's
    // attributes resolve to their item text.
    return AmPtr(convert_am_config(*vm, *vm->antiMalwares.ItemAs<CAmConfig>(0)));
}

TEST_F(ConvertTest, ProfileFileChoiceArchivesAndLists)
{
    // Active scanning is expected to set both flags together, so they are compared as a pair.
    const uint32_t kActive = SFLAG_ACTIVE_SCAN | SFLAG_TRUE_FILE_TYPE;
    struct Case {
        const char *attrs;
        bool all_files, active;
        const char *ext;
    };
    // filesToScan 1 sets the all-files flag with no extension list. Value 3 keeps the all-files
    // flag and attaches list 1's items, while unknown list 9 leaves the extension text null. Value
    // 2 clears all-files and sets both active-scan flags.
    const Case choices[] = {
        {"filesToScan=\"1\" scanFileExtList=\"1\"", true, false, nullptr},
        {"filesToScan=\"3\" scanFileExtList=\"1\"", true, false, "exe;dll"},
        {"filesToScan=\"3\" scanFileExtList=\"9\"", true, false, nullptr},
        {"filesToScan=\"2\"", false, true, nullptr},
    };
    for (const Case &c : choices) {
        SCOPED_TRACE(c.attrs);
        AmPtr p = Profile(c.attrs);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.all_files, (p->flags & SFLAG_PROCESS_ALL_FILE) != 0);
        EXPECT_EQ(c.active ? kActive : 0u, p->flags & kActive);
        EXPECT_STREQ(c.ext, p->extlist_Process);
    }

    struct Archive {
        const char *attrs;
        int32_t count, size;
    };
    // Size is in megabytes. 2047 MB is 2,146,435,072 bytes, which fits in int32. 2048 MB would be
    // 2,147,483,648, one past INT32_MAX, so it is clamped. A count of 0 gives 10, a count of -1
    // gives 0, and a negative size gives 0.
    const Archive archives[] = {
        {"scanCompressedNumberOfFiles=\"0\" scanCompressedSmaller=\"2047\"", 10, 2047 * 1048576},
        {"scanCompressedNumberOfFiles=\"-1\" scanCompressedSmaller=\"2048\"", 0, INT32_MAX},
        {"scanCompressedNumberOfFiles=\"7\" scanCompressedSmaller=\"-3\"", 7, 0},
        {"scanCompressedNumberOfFiles=\"7\" scanCompressedSmaller=\"2147483647\"", 7, INT32_MAX},
    };
    for (const Archive &a : archives) {
        SCOPED_TRACE(a.attrs);
        AmPtr p = Profile(a.attrs);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(a.count, p->extract_file_count);
        EXPECT_EQ(a.size, p->extract_file_size);
    }

    // Each list attribute names a list id, and the record receives that list's items: directory 5
    // for scanning, directory 6, file 3, process file 4 and extension list 2 as exclusions.
    AmPtr p = Profile("scanCompressed=\"true\" scanCompressedLayer=\"3\" scanFilesActivity=\"2\" scanDirList=\"5\" "
                      "excludedScanDirList=\"6\" excludedScanFileList=\"3\" excludedScanProcessFileList=\"4\" "
                      "excludedScanFileExtList=\"2\" processWildcardExclusionEnabled=\"true\"");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(4, p->config_id);
    EXPECT_NE(0u, p->flags & SFLAG_EXTRACT_ARCHIVE);
    EXPECT_EQ(3, p->scanlayer_decompress);
    EXPECT_EQ(2, p->scan_mode);
    EXPECT_STREQ("/home", p->scan_dir_list);
    EXPECT_STREQ("/proc", p->exception_dir_list);
    EXPECT_STREQ("/a/b", p->exception_file_list);
    EXPECT_STREQ("/bin/sh", p->exception_proc_list);
    EXPECT_STREQ("tmp", p->extlist_ProcessExclude);
    EXPECT_EQ(1, p->exception_proc_wildcard_enabled);
    // An unknown activity value 9 gives scan mode 1. Without scanCompressed the extract flag stays
    // clear, and without scanDirList the field stays null.
    AmPtr q = Profile("scanFilesActivity=\"9\"");
    EXPECT_EQ(1, q->scan_mode);
    EXPECT_EQ(0u, q->flags & SFLAG_EXTRACT_ARCHIVE);
    EXPECT_EQ(nullptr, q->scan_dir_list);
}

TEST_F(ConvertTest, ProfileActions)
{
    // Document codes 1..5 are engine codes 25, 4, 2, 3, 0.
    struct Case {
        const char *attrs;
        int first, second;
    };
    // The second action survives only after a first action of 25 or 3. After 4, 2 or 0 it becomes
    // 255. An unknown first code (8) gives 255 yet keeps its second (2 becomes 4).
    const Case custom[] = {
        {"scanCustomAction1=\"1\" scanCustomAction2=\"3\"", 25, 2},  /* 25 keeps its second */
        {"scanCustomAction1=\"2\" scanCustomAction2=\"3\"", 4, 255}, /* after 4: none */
        {"scanCustomAction1=\"3\" scanCustomAction2=\"4\"", 2, 255}, /* after 2: none */
        {"scanCustomAction1=\"5\" scanCustomAction2=\"4\"", 0, 255}, /* after 0: none */
        {"scanCustomAction1=\"4\" scanCustomAction2=\"1\"", 3, 2},   /* after 3: 2 */
        {"scanCustomAction1=\"8\" scanCustomAction2=\"2\"", 255, 4},
    };
    for (const Case &c : custom) {
        SCOPED_TRACE(c.attrs);
        // scanAction 2 picks the custom actions, which leaves active_action_enable at 0.
        AmPtr p = Profile(std::string("scanAction=\"2\" ") + c.attrs);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, p->active_action_enable);
        EXPECT_EQ(c.first, p->action_1st);
        EXPECT_EQ(c.second, p->action_2nd);
    }

    AmPtr p = Profile("scanAction=\"2\" scanCustomActionForOtherThreat=\"4\" scanCustomActionForTrojan=\"2\" "
                      "scanCustomActionForVirus=\"1\" scanCustomActionForSpyware=\"5\" scanCustomActionForPacker=\"3\" "
                      "scanCustomActionForGeneric=\"0\" scanCustomActionForZentaxPattern=\"4\" "
                      "scanCustomActionForMiroLevel1=\"4\" scanCustomActionForMiroLevel2=\"2\" "
                      "scanCustomActionForMiroLevel3=\"1\" scanCustomActionForMiroLevel4=\"9\" "
                      "unScannableFileAction=\"5\"");
    ASSERT_NE(nullptr, p);
    // Expected first and second actions for each of the 17 per-type pairs. The second follows the
    // same rule as the single custom pair, and the entries expected as 255 are those no attribute
    // here reaches.
    const int first[17] = {3, 4, 25, 25, 0, 2, 25, 3, 255, 255, 255, 255, 255, 255, 255, 255, 3};
    const int second[17] = {2, 255, 255, 255, 255, 255, 255, 2, 255, 255, 255, 255, 255, 255, 255, 255, 2};
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(first[i], p->action_1st_by_type[i]) << "pair " << i;
        EXPECT_EQ(second[i], p->action_2nd_by_type[i]) << "pair " << i;
    }
    // Miro levels 1–4 take codes 4, 2, 1 and 9, giving 3, 4, 25 and 255 (9 is out of range). Only
    // level 1's first action, 3, keeps a second (2).
    const int levels[4] = {3, 4, 25, 255}, levels2[4] = {2, 255, 255, 255};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(levels[i], p->action_miro_aggressive[i]);
        EXPECT_EQ(levels2[i], p->action_2nd_miro_aggressive[i]);
    }
    EXPECT_EQ(0, p->action_other);
    EXPECT_EQ(255, p->action_generic);

    // scanAction 1 turns active actions on and fixes both overall actions at 25. A per-type
    // attribute still applies (generic 3 becomes 2 at pair 6), and Miro level 1 becomes 2 while
    // levels 2–4 become 25.
    AmPtr r = Profile("scanAction=\"1\" scanCustomActionForGeneric=\"3\" scanCustomActionForVirus=\"2\"");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->active_action_enable);
    EXPECT_EQ(25, r->action_1st);
    EXPECT_EQ(25, r->action_2nd);
    EXPECT_EQ(2, r->action_1st_by_type[6]);
    EXPECT_EQ(255, r->action_2nd_by_type[6]);
    EXPECT_EQ(25, r->action_1st_by_type[2]) << "other pairs keep the defaults";
    const int rec_levels[4] = {2, 25, 25, 25};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rec_levels[i], r->action_miro_aggressive[i]);
        EXPECT_EQ(255, r->action_2nd_miro_aggressive[i]);
    }
    // Code 6 is past the 1..5 range, so the generic pair gets 255.
    AmPtr out_of_range = Profile("scanCustomActionForGeneric=\"6\"");
    EXPECT_EQ(255, out_of_range->action_1st_by_type[6]);
}

TEST_F(ConvertTest, ProfileCpuLevelsAndBehaviourMonitoring)
{
    struct Cpu {
        const char *attrs;
        int level, limit;
    };
    // Usage 1 gives limit 20, 2 gives 50, and 0 becomes level 3 with limit 100. An explicit
    // cpuLimit (35) replaces the level's limit, and 300 is cut to 100.
    const Cpu cpus[] = {{"cpuUsage=\"1\"", 1, 20},         {"cpuUsage=\"2\"", 2, 50},
                        {"cpuUsage=\"0\"", 3, 100},        {"cpuUsage=\"1\" cpuLimit=\"35\"", 1, 35},
                        {"cpuUsage=\"3\" cpuLimit=\"300\"", 3, 100}};
    for (const Cpu &c : cpus) {
        SCOPED_TRACE(c.attrs);
        AmPtr p = Profile(c.attrs);
        EXPECT_EQ(c.level, p->cpu_usage_level);
        EXPECT_EQ(c.limit, p->cpu_limit);
    }

    struct Levels {
        const char *attrs;
        int miro, detection, prevention, bm, bm2;
        const char *message;
    };
    // Miro level 7 is out of range and becomes 2. Prevention 4 is set to 2 next to detection 3 but
    // kept next to detection 4. With Miro detection disabled the aggressive level is 0, and
    // detection 0 becomes 2. Missing behaviour-monitoring levels are 2.
    const Levels levels[] = {
        {"enableMiroDetection=\"true\" miroDetectionLevel=\"7\" detectionLevel=\"3\" preventionLevel=\"4\"", 2, 3, 2,
         2, 2, "GetPreventionLevel out of valid range, set to default 2"},
        {"enableMiroDetection=\"true\" miroDetectionLevel=\"3\" detectionLevel=\"4\" preventionLevel=\"4\" "
         "bmDetectionLevel=\"3\" bmPreventionLevel=\"1\"",
         3, 4, 4, 3, 1, nullptr},
        {"enableMiroDetection=\"false\" miroDetectionLevel=\"3\" detectionLevel=\"0\" bmDetectionLevel=\"2\" "
         "bmPreventionLevel=\"2\"",
         0, 2, 2, 2, 2, "GetDetectionLevel out of valid range, set to default 2"},
    };
    for (const Levels &l : levels) {
        SCOPED_TRACE(l.attrs);
        AmPtr p = Profile(l.attrs);
        EXPECT_EQ(l.miro, p->cfg_miro_aggressive_level);
        EXPECT_EQ(l.detection, p->cfg_miro_detection_level);
        EXPECT_EQ(l.prevention, p->cfg_miro_prevention_level);
        EXPECT_EQ(l.bm, p->bm_level);
        EXPECT_EQ(l.bm2, p->bm_level_2);
        if (l.message) {
            EXPECT_TRUE(log_.Contains(l.message));
        }
    }
    // Logged by the first row (Miro level 7). It is checked after the loop because log_ keeps
    // every iteration's output.
    EXPECT_TRUE(log_.Contains("GetMIRODetectionLevel out of valid range, set to default 2"));

    // Guest-wide settings that the profile conversion copies into each profile record.
    const std::string guest =
        "<MiroRuleSetting ruleExclusionEnabled=\"true\" ruleExclusion=\"R1;R2\"/>"
        "<TessalineSetting soDetectionEnabled=\"true\"/>"
        "<BehaviorMonitoringSetting pathExclusionEnabled=\"true\" pathExclusion=\"/opt\" quenkReportBitmaps=\"6\"/>"
        "<FileHashSetting maxFileHashFileSizeMB=\"9\" fileHashCalculationEnabled=\"true\" "
        "fileHashTypeSHA1Enabled=\"true\"/>";
    const std::string bm = "skellEnabled=\"true\" skellReportEnabled=\"true\" scanCustomActionForBehaviorMonitor=\"2\" "
                           "ransomwareDetection=\"true\"";
    // The global conversion runs first because it leaves process-wide state that the later profile
    // conversion reads: under the "EL" CPU label, behaviour monitoring comes out disabled.
    for (const char *label : {"M", "EL"}) {
        SCOPED_TRACE(label);
        auto g = Global(std::string("cpuUsage=\"") + label + "\"");
        GlobalPtr gr(convert_global_config(*g, 1, nullptr));
        ASSERT_NE(nullptr, gr);
        AmPtr p = Profile(bm, guest);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(std::string(label) == "EL" ? 0 : 1, p->bmConfig.enabled);
        EXPECT_EQ(1u, p->bmConfig.setting);
        // Action code 2 becomes 4 by the same document-to-engine mapping as the scan actions, and
        // action_set records that an action was given.
        EXPECT_EQ(4u, p->bmConfig.action);
        EXPECT_EQ(1u, p->bmConfig.action_set);
        EXPECT_EQ(1u, p->bmConfig.path_exclusion_enabled);
        EXPECT_STREQ("/opt", p->bmConfig.path_exclusion);
        EXPECT_EQ(6u, p->bm_setting_3);
        EXPECT_EQ(1u, p->bm_setting_2);
        EXPECT_STREQ("R1;R2", p->miro_rule_exclusion);
        EXPECT_STREQ("R1;R2", p->miro_rule_exclusion_copy);
        EXPECT_EQ(1, p->miro_rule_exclusion_enabled);
        EXPECT_EQ(1, p->soDetectionEnabled);
        EXPECT_EQ(0, p->soSubmissionEnabled);
        EXPECT_EQ(TARN_HASH_CAL_ENABLED | TARN_HASH_SHA1_ENABLED, p->guest_feature_bits);
        EXPECT_EQ(9u, p->guest_setting);
    }
    // Action 0 means none, so the action is 255 and action_set is 0. With no MiroRuleSetting
    // element the exclusion text stays null.
    AmPtr none = Profile("scanCustomActionForBehaviorMonitor=\"0\"");
    EXPECT_EQ(255u, none->bmConfig.action);
    EXPECT_EQ(0u, none->bmConfig.action_set);
    EXPECT_EQ(nullptr, none->miro_rule_exclusion);
}

TEST_F(ConvertTest, CloudScanServers)
{
    struct Case {
        const char *text;
        std::vector<std::string> servers;
    };
    // Empty pieces between commas are kept, but a trailing empty piece is dropped ("a,,b," gives
    // three, "," gives one empty). An empty text gives no array at all.
    const Case cases[] = {{"a,,b,", {"a", "", "b"}}, {"", {}}, {"a", {"a"}}, {",", {""}}, {"a,b", {"a", "b"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        GlobalPtr g(tarn_event_new_global_config(0));
        ASSERT_EQ(0, parse_pelk_servers(g.get(), c.text));
        ASSERT_EQ(static_cast<int>(c.servers.size()), g->n_pelk_server);
        for (size_t i = 0; i < c.servers.size(); ++i)
            EXPECT_EQ(c.servers[i], g->pelk_servers[i]);
        // The array carries one null slot past the last server, so readers can stop at null as
        // well as at the count.
        if (!c.servers.empty())
            EXPECT_EQ(nullptr, g->pelk_servers[c.servers.size()]) << "one extra empty slot";
        else
            EXPECT_EQ(nullptr, g->pelk_servers);
    }
    GlobalPtr g(tarn_event_new_global_config(0));
    // The first allocation succeeds and the next one fails. The call then returns -1 without
    // publishing a partial list, so the count stays 0.
    tarn_records_fail_alloc_after(1);
    EXPECT_EQ(-1, parse_pelk_servers(g.get(), "a,b"));
    tarn_records_fail_alloc_after(-1);
    EXPECT_EQ(0, g->n_pelk_server);
}

TEST_F(ConvertTest, GlobalRecord)
{
    const std::string proxies =
        "<PelkSetting nimbleScanEnabled=\"true\" nimbleScanServers=\"s1,s2\" useGlobalScanServer=\"true\" "
        "globalScanServer=\"g.example\" nimbleScanProxyIDForGlobal=\"1\"/>"
        "<ScanCacheSettings maxEntriesAM=\"10\" maxConcurrentScans=\"3\"/>"
        "<ProxyConfigurations><ProxyConfiguration id=\"1\" name=\"a\" type=\"4\" host=\"h1\" port=\"81\" user=\"u\" "
        "password=\"pw\"/><ProxyConfiguration id=\"2\" name=\"b\" type=\"5\" host=\"h2\" port=\"82\"/>"
        "</ProxyConfigurations><Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"SENSOR\" state=\"1\"/>"
        "<Feature name=\"FW\" state=\"0\"/><Feature name=\"XYZ\" state=\"1\"/></Features>";
    // threadPoolMode 9 and eventSourceMode 7 are out of range and become 0 and -1.
    // qomProxyIDForGlobal 2 points at proxy 2 (type 5, no user, so no authentication).
    // tolvanProxyIDForGlobal 5 names no proxy, which disables that proxy and logs the error.
    auto g = Global("agentVersion=\"1.2.3.4\" threadPoolMode=\"9\" eventSourceMode=\"7\" qomProxyIDForGlobal=\"2\" "
                    "tolvanProxyIDForGlobal=\"5\" tolvanServer=\"t\" databaseKey=\"k\" pmqServerKey=\"sk\"",
                    proxies);
    GlobalPtr r(convert_global_config(*g, 1, nullptr));
    ASSERT_NE(nullptr, r);
    // Only features whose state is 1 count. FW (state 0) and the unknown XYZ add nothing.
    EXPECT_EQ(TARN_FEATURE_AM | TARN_FEATURE_SENSOR, r->features);
    EXPECT_EQ(0, r->thread_pool_mode);
    EXPECT_EQ(-1, r->event_source_mode);
    EXPECT_EQ(1u, r->pelk_enable);
    EXPECT_EQ(1u, r->global_server_enable);
    EXPECT_STREQ("g.example", r->pelk_global_server);
    ASSERT_EQ(2, r->n_pelk_server);
    // The cloud-scan proxy comes from nimbleScanProxyIDForGlobal 1: host h1, port 81, and a user
    // that turns authentication on.
    EXPECT_EQ(1u, r->proxy_enable);
    EXPECT_STREQ("h1", r->proxy_addr);
    EXPECT_EQ(81u, r->proxy_port);
    EXPECT_EQ(1u, r->proxy_auth_enable);
    EXPECT_STREQ("pw", r->proxy_auth_pass);
    EXPECT_EQ(1, r->qom_proxy.enable);
    EXPECT_EQ(5, r->qom_proxy.kind);
    EXPECT_EQ(0, r->qom_proxy.auth_enable);
    EXPECT_EQ(0, r->tolvan_proxy.enable);
    EXPECT_TRUE(log_.Contains("ERROR convert_global_config() invalid proxy setting"));
    EXPECT_STREQ("1.2.3.4", r->agent_version);
    EXPECT_STREQ("k", r->database_key);
    EXPECT_STREQ("sk", r->pmq_server_key);
    // With no cpuUsage attribute the label is "UL" and the level is the OTHER value.
    EXPECT_STREQ("UL", r->cpu_label) << "no label";
    EXPECT_EQ(TARN_CPU_LABEL_LEVEL_OTHER, r->cpu_usage_level);
    EXPECT_EQ(3u, r->max_concurrent_scans);
    EXPECT_EQ(1u, r->conf_from_agent);

    // In-range modes are kept, and a second argument of 0 gives conf_from_agent 0.
    auto valid = Global("threadPoolMode=\"2\" eventSourceMode=\"2\" cpuUsage=\"L\"");
    GlobalPtr v(convert_global_config(*valid, 0, nullptr));
    EXPECT_EQ(2, v->thread_pool_mode);
    EXPECT_EQ(2, v->event_source_mode);
    EXPECT_EQ(TARN_CPU_LABEL_LEVEL_L, v->cpu_usage_level);
    EXPECT_EQ(0u, v->conf_from_agent);
}

/* A negative size limit means no bound (the largest value, as the agent's -1
 * read by a plain cast); a negative count, capacity or time takes the
 * attribute's default (0), since a huge one would cost memory or threads,
 * or never come. */
TEST_F(ConvertTest, NegativeSizesAndLimits)
{
    // The value an unbounded limit is expected to read back as.
    constexpr long long kNoBound = UINT32_MAX;
    using Get = std::function<long long(const tarn_global_config &, const tarn_vm_config &)>;
    struct Case {
        const char *element, *attribute;
        bool global;
        long long negative_gives; /* -1: the default, logged */
        Get get;                  /* null: the value goes to the scan-result cache only */
    };
    // Each getter reads the converted value back from the global or guest record. Rows without one
    // are checked only by their log message.
    const Case cases[] = {
        {"QuarantineSetting", "maxQuarantinedSpaceMB", true, kNoBound,
         [](auto &g, auto &) { return (long long)g.max_quarantined_space_mb; }},
        {"QuarantineSetting", "maxGuestQuarantinedSpaceMB", true, kNoBound,
         [](auto &g, auto &) { return (long long)g.max_guest_quarantined_space_mb; }},
        {"QuarantineSetting", "maxQuarantinedFileSizeBytes", true, kNoBound,
         [](auto &g, auto &) { return (long long)g.max_quarantined_file_size_b; }},
        {"ScanLimitationSetting", "maxFileScanSize", true, kNoBound,
         [](auto &g, auto &) { return (long long)g.max_file_scan_size_mb; }},
        {"FileHashSetting", "maxFileHashFileSizeMB", false, kNoBound,
         [](auto &, auto &v) { return (long long)v.am_config[0]->guest_setting; }},
        {"ScanLimitationSetting", "multiThreadScanCount", true, -1,
         [](auto &g, auto &) { return (long long)g.multi_thread_scan_count; }},
        {"ScanCacheSettings", "maxConcurrentScans", true, -1,
         [](auto &g, auto &) { return (long long)g.max_concurrent_scans; }},
        {"ScanCacheSettings", "maxEntriesAM", true, -1, nullptr},
        {"ScanCacheSettings", "maxEntriesAMRT", true, -1, nullptr},
        {"ScanCacheSettings", "maxEntriesIM", true, -1, nullptr},
        {"FastTrackSetting", "durationSecond", true, -1,
         [](auto &g, auto &) { return (long long)g.fast_track_duration; }},
        {"FastTrackSetting", "uploadIntervalSecond", true, -1,
         [](auto &g, auto &) { return (long long)g.fast_track_upload_interval; }},
        {"FastTrackSetting", "startTime", true, -1, [](auto &g, auto &) { return (long long)g.fast_track_start_time; }},
        {"AmSecurityConfig", "processChainInfoSizeThresholdInKb", false, -1,
         [](auto &, auto &v) { return (long long)v.processChainInfoSizeThresholdKB; }},
        {"ScanCachePolicy", "expiryTimeSecs", false, -1,
         [](auto &, auto &) {
             // Looks up policy 3 under tenant 5, the tenantId and policy id the guest document
             // sets. It gives -99 when no policy is registered and releases its reference before
             // returning.
             scancache_policy_s *p = scancache_policy_get(5, 3);
             long long e = p ? (long long)p->expiry : -99;
             scancache_policy_put(p);
             return e;
         }},
    };
    /* The documents with every attribute at the value given (at 7 only those
     * read back, so the cache's capacities stay as they are). */
    auto convert = [&](long long value, GlobalPtr &g, VmPtr &v) {
        // Groups attributes by element so each element is written once with all of its attributes.
        std::map<std::string, std::string> attrs;
        for (const Case &c : cases)
            if (value < 0 || c.get)
                attrs[c.element] += std::string(" ") + c.attribute + "=\"" + std::to_string(value) + "\"";
        std::string global_inner;
        // All four global elements are written even when empty, so they are always present.
        for (const char *e : {"QuarantineSetting", "ScanLimitationSetting", "ScanCacheSettings", "FastTrackSetting"})
            global_inner += std::string("<") + e + attrs[e] + "/>";
        auto gd = Global("", global_inner);
        g.reset(convert_global_config(*gd, 1, nullptr));
        // Profile 1 gets a manual assignment so that am_config[0] exists for the FileHashSetting
        // getter to read.
        auto vd = Vm(Profiles({1}) + "<AntiMalwareAssignments>" + Assign(1, 1) + "</AntiMalwareAssignments><FileHashSetting" +
                         attrs["FileHashSetting"] + "/><ScanCachePolicys><ScanCachePolicy id=\"3\" name=\"c\"" +
                         attrs["ScanCachePolicy"] + "/></ScanCachePolicys>",
                     "tenantId=\"5\"" + attrs["AmSecurityConfig"]);
        v.reset(convert_vm_config("vm-neg", *vd, 1));
    };
    GlobalPtr g;
    VmPtr v;
    // At -1 every attribute in the table is present at once, so one pair of conversions checks all
    // the rows.
    convert(-1, g, v);
    ASSERT_NE(nullptr, g);
    ASSERT_NE(nullptr, v);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        // The exact wording of the log line, ending in ": no bound" for size limits or ", default
        // 0 used" for the others.
        const std::string said = std::string("attribute '") + c.attribute + "' of <" + c.element + "> is negative (-1)";
        const bool unbounded = c.negative_gives == kNoBound;
        EXPECT_TRUE(log_.Contains(said + (unbounded ? ": no bound" : ", default 0 used"))) << log_.All();
        if (c.get) {
            EXPECT_EQ(unbounded ? kNoBound : 0, c.get(*g, *v));
        }
    }
    // Cleared so that the second pass is judged only by its own log output.
    log_.Clear();
    // At 7 every read-back field, the unbounded ones included, must hold 7 and nothing may be
    // logged as negative.
    convert(7, g, v);
    ASSERT_NE(nullptr, g);
    ASSERT_NE(nullptr, v);
    EXPECT_FALSE(log_.Contains("is negative"));
    for (const Case &c : cases) {
        if (c.get) {
            EXPECT_EQ(7, c.get(*g, *v)) << c.attribute;
        }
    }
}

TEST_F(ConvertTest, CommandTimeout)
{
    struct Case {
        const char *attrs;
        uint32_t option, expected;
    };
    // A missing, zero or negative attribute gives 600 and a positive one is used as is. A nonzero
    // custom_ipc_conn_timeout option (30) takes precedence over the document.
    const Case cases[] = {{"", 0, 600},
                          {"timeoutQoamCommandChannel=\"0\"", 0, 600},
                          {"timeoutQoamCommandChannel=\"-5\"", 0, 600},
                          {"timeoutQoamCommandChannel=\"45\"", 0, 45},
                          {"timeoutQoamCommandChannel=\"45\"", 30, 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        custom_ipc_conn_timeout = c.option;
        // Preset to 1 so that each case proves the conversion itself wrote the value.
        tarn_ipc_conn_timeout = 1;
        auto g = Global(c.attrs);
        GlobalPtr r(convert_global_config(*g, 1, nullptr));
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.expected, tarn_ipc_conn_timeout);
    }
    // Both process-wide timeouts are put back for later tests.
    custom_ipc_conn_timeout = 0;
    tarn_ipc_conn_timeout = 600;
}

std::string Object(const std::string &rule, const std::string &crc, const std::string &sha1, int action, int source,
                   long long expire)
{
    return "<SuspiciousObject id=\"1\" name=\"n\" ruleName=\"" + rule + "\" filterCRC=\"" + crc + "\" sha1=\"" + sha1 +
           "\" detectedAction=\"" + std::to_string(action) + "\" sourceType=\"" + std::to_string(source) +
           "\" expireTime=\"" + std::to_string(expire) + "\"/>";
}

// Writes the low `bytes` bytes of v, most significant first. For example, Be(0x1A2B3C4D, 4) gives
// 1A 2B 3C 4D.
std::string Be(uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The entry as the layout defines it, built byte by byte.
std::string Entry(uint32_t crc, uint32_t source, uint32_t action, uint64_t expire, const std::string &sha1_bytes,
                  const std::string &name)
{
    // Offsets: CRC 0–3, source 4–7, action 8–11, four zero bytes 12–15, expiry 16–23, SHA-1 24–43,
    // name 44–59, four zero bytes 60–63, for 64 in all.
    std::string e = Be(crc, 4) + Be(source, 4) + Be(action, 4) + Be(0, 4) + Be(expire, 8);
    std::string sha = sha1_bytes;
    // A shorter digest is zero-padded to 20 bytes, and the name is cut to 16 bytes and
    // zero-padded.
    sha.resize(20, '\0');
    std::string n = name.substr(0, 16);
    n.resize(16, '\0');
    e += sha + n + Be(0, 4);
    EXPECT_EQ(64u, e.size());
    return e;
}

TEST_F(ConvertTest, CustomListFiles)
{
    // The first object has source 0 and lands in the CDF file, the second has source 2 and lands
    // in the UDF file. Action 3 becomes 2 and action 2 becomes 4. Expiry -1 becomes UINT64_MAX,
    // the mixed-case CRC is read as hex, "abc" becomes bytes AB C0, and the 20-character rule name
    // is cut to 16.
    const std::string objects =
        "<SuspiciousObjects>" +
        Object("ExactlySixteen16", "1A2b3C4d", "00112233445566778899AABBCCDDEEFF00112233", 3, 0, 1893456000) +
        Object("TwentyCharacterName!", "ffffffff", "abc", 2, 2, -1) + "</SuspiciousObjects>";
    auto g = Global("", objects);
    int changed = 0;
    GlobalPtr r(convert_global_config(*g, 1, &changed));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, changed);
    const std::string sha_full("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x00\x11\x22\x33", 20);
    // Each file starts with the entry count as four big-endian bytes, followed by the 64-byte
    // entries.
    const std::string cdf = Be(1, 4) + Entry(0x1A2B3C4D, 0, 2, 1893456000, sha_full, "ExactlySixteen16");
    const std::string udf = Be(1, 4) + Entry(0xFFFFFFFF, 2, 4, UINT64_MAX, std::string("\xAB\xC0", 2), "TwentyCharacterN");
    EXPECT_EQ(cdf, tarn_test::ReadFile(TARN_BRAMBLE_CDF_FILE));
    EXPECT_EQ(udf, tarn_test::ReadFile(TARN_BRAMBLE_UDF_FILE));
    // The temporary file is gone once it has been renamed to the final name.
    EXPECT_FALSE(std::filesystem::exists(TARN_BRAMBLE_CDF_TMP_FILE));

    struct stat before, after;
    ASSERT_EQ(0, stat(TARN_BRAMBLE_CDF_FILE, &before));
    // The 20 ms pause makes any rewrite show a later modification time, so equal inode and time
    // prove the file was left alone.
    usleep(20000);
    changed = 0;
    GlobalPtr again(convert_global_config(*g, 1, &changed));
    EXPECT_EQ(0, changed) << "the same list again changes nothing";
    ASSERT_EQ(0, stat(TARN_BRAMBLE_CDF_FILE, &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(log_.Contains("Write 1 entries successfully, but no update"));

    // A document with no suspicious objects removes both files and reports a change. A second run
    // has nothing to remove and reports none.
    auto empty = Global("");
    changed = 0;
    GlobalPtr e1(convert_global_config(*empty, 1, &changed));
    EXPECT_EQ(1, changed) << "an empty list removes existing files";
    EXPECT_FALSE(std::filesystem::exists(TARN_BRAMBLE_CDF_FILE));
    EXPECT_FALSE(std::filesystem::exists(TARN_BRAMBLE_UDF_FILE));
    changed = 0;
    GlobalPtr e2(convert_global_config(*empty, 1, &changed));
    EXPECT_EQ(0, changed) << "neither file existed";
}

TEST_F(ConvertTest, ListFileThatCannotBeWrittenKeepsTheOldOne)
{
    const std::string entry(64, 'x');
    int changed = 0;
    // The arguments are the temporary name, the final name, the entries, the entry count and the
    // change flag. The first write creates the final file and sets the flag.
    ASSERT_EQ(0, write_bramble_list_data("a.tmp", "a.dat", reinterpret_cast<const unsigned char *>(entry.data()), 1,
                                         &changed));
    EXPECT_EQ(1, changed);
    std::string old = tarn_test::ReadFile("a.dat");
    changed = 0;
    // The temporary file cannot be created in a missing folder, so the call returns a negative
    // value, logs it, leaves the flag at 0 and keeps the old final file.
    EXPECT_GT(0, write_bramble_list_data("no/such/dir/a.tmp", "a.dat",
                                         reinterpret_cast<const unsigned char *>(entry.data()), 1, &changed));
    EXPECT_EQ(0, changed);
    EXPECT_EQ(old, tarn_test::ReadFile("a.dat"));
    EXPECT_TRUE(log_.Contains("Write no/such/dir/a.tmp failed, delete it."));

    // A new list whose bytes cannot be made durable does not replace the old
    // one; a new list that can is renamed in and its folder synced.
    const std::string other(64, 'y');
    {
        // Scoped: while disk is alive fsync fails with EIO, and that error comes back negated. The
        // temporary file is removed and the old list stays.
        fsync_fault::Failing disk(EIO);
        EXPECT_EQ(-EIO, write_bramble_list_data("a.tmp", "a.dat", reinterpret_cast<const unsigned char *>(other.data()),
                                                1, &changed));
    }
    EXPECT_EQ(0, changed);
    EXPECT_EQ(old, tarn_test::ReadFile("a.dat"));
    EXPECT_FALSE(std::filesystem::exists("a.tmp"));
    // Snapshot of the folder-sync counter. A successful replacement must sync the folder exactly
    // once.
    const int synced = fsync_fault::folder_syncs;
    ASSERT_EQ(0, write_bramble_list_data("a.tmp", "a.dat", reinterpret_cast<const unsigned char *>(other.data()), 1,
                                         &changed));
    EXPECT_EQ(1, changed);
    // The first four bytes hold the entry count, so the entry itself starts at offset 4.
    EXPECT_EQ(other, tarn_test::ReadFile("a.dat").substr(4));
    EXPECT_EQ(synced + 1, fsync_fault::folder_syncs.load());
}

// A list at the final name that is not the daemon's own (another user's, or
// one others may write) is never kept, even holding the same bytes: the new
// list is laid in its place.
TEST_F(ConvertTest, ListFileNotTheDaemonsOwnIsReplaced)
{
    const std::string entry(64, 'w');
    std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"writable by others", [] { ASSERT_EQ(0, chmod("o.dat", 0666)); }}};
    if (geteuid() == 0) /* laying another user's file needs root */
        cases.push_back({"another user's", [] {
                             ASSERT_EQ(0, chown("o.dat", tarn_test::kNobody, tarn_test::kNobody));
                         }});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Removes what the previous case left, so each case starts from a file the daemon wrote
        // itself.
        unlink("o.dat");
        ASSERT_EQ(0, write_bramble_list_data("o.tmp", "o.dat", reinterpret_cast<const unsigned char *>(entry.data()),
                                             1, nullptr));
        c.second();
        int changed = 0;
        // Same bytes as before, yet the file is replaced because of its owner or mode. changed is
        // set, and the new file belongs to the effective user with no group or other write bits.
        ASSERT_EQ(0, write_bramble_list_data("o.tmp", "o.dat", reinterpret_cast<const unsigned char *>(entry.data()),
                                             1, &changed));
        EXPECT_EQ(1, changed);
        struct stat st;
        ASSERT_EQ(0, lstat("o.dat", &st));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(0u, st.st_mode & 022);
        EXPECT_EQ(entry, tarn_test::ReadFile("o.dat").substr(4));
    }
}

// A FIFO at a list file's name is not waited on (the configuration mutex
// would be held for good): it differs from any list and is replaced by it,
// or removed for an empty list.
TEST_F(ConvertTest, ListFileNameHoldingAFifo)
{
    const std::string entry(64, 'z');
    // Count 1 must lay a regular file over the FIFO, and count 0 must remove it.
    for (size_t count : {size_t(1), size_t(0)}) {
        SCOPED_TRACE(count);
        unlink("f.dat");
        ASSERT_EQ(0, mkfifo("f.dat", 0600));
        int changed = 0;
        // Runs on another thread so that an open blocked on the FIFO stalls only the future, not
        // the test.
        auto write = std::async(std::launch::async, [&] {
            return write_bramble_list_data("f.tmp", "f.dat", reinterpret_cast<const unsigned char *>(entry.data()),
                                           count, &changed);
        });
        // Ten seconds is far beyond a normal write. Being late means the open blocked.
        const bool done = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!done) /* a writer lets a blocked open go on, so the test can end */
            for (int i = 0; i < 20 && write.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
                if (int fd = open("f.dat", O_WRONLY | O_NONBLOCK); fd >= 0)
                    close(fd);
        // Asserted only after the unblocking loop: the future's destructor waits for the thread,
        // so returning while it is blocked would hang the test.
        ASSERT_TRUE(done) << "the list file's open waited on a FIFO";
        EXPECT_EQ(0, write.get());
        EXPECT_EQ(1, changed);
        struct stat st;
        if (count) {
            ASSERT_EQ(0, lstat("f.dat", &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(entry, tarn_test::ReadFile("f.dat").substr(4));
        } else {
            EXPECT_NE(0, lstat("f.dat", &st));
        }
    }
}

TEST_F(ConvertTest, ScanCacheGetsEachKindOfTheGuest)
{
    // Profiles 1 and 2 are each assigned, and the cache policy assignment names a distinct policy
    // per scan kind: scheduled 11, on-demand 12, IM 13, real-time 14.
    auto vm = Vm(Profiles({1, 2}, "scanCompressed=\"true\"") + "<Schedules>" + Schedule(1, AllHours()) +
                     "</Schedules><AntiMalwareAssignments>" + Assign(1, 0, 1, 1) + Assign(2, 1) + Assign(1, 2) +
                     "</AntiMalwareAssignments><ScanCachePolicyAssignment amScheduled=\"11\" amOnDemand=\"12\" "
                     "im=\"13\" amRealTime=\"14\"/>",
                 "tenantId=\"5\"");
    VmPtr r(convert_vm_config("guest-cache", *vm, 1));
    ASSERT_NE(nullptr, r);
    const std::pair<scancache_type_t, uint32_t> kinds[] = {
        {SCANCACHE_TYPE_AM_RT, 14}, {SCANCACHE_TYPE_AM, 12}, {SCANCACHE_TYPE_AM_S, 11}, {SCANCACHE_TYPE_IM, 13}};
    // Each registration is looked up under the guest's id, must carry its policy id and tenant 5,
    // and is released with put.
    for (auto [kind, policy] : kinds) {
        scancache_vmconfig_s *c = scancache_vm_cfg_get("guest-cache", kind);
        ASSERT_NE(nullptr, c) << kind;
        EXPECT_EQ(policy, c->policy_id);
        EXPECT_EQ(5u, c->tenant_id);
        scancache_vm_cfg_put(c);
    }
    // Profiles 1 and 2 differ only in their identity: the same normal form.
    EXPECT_EQ(normalise_am_config(*vm->antiMalwares.ItemAs<CAmConfig>(0)),
              normalise_am_config(*vm->antiMalwares.ItemAs<CAmConfig>(1)));
    CAmConfig &first = *vm->antiMalwares.ItemAs<CAmConfig>(0);
    // Snapshot of the serialised profile, to show that normalising it changes nothing in the
    // object.
    const std::string before = first.ToUtf8Xml();
    // The normal form leaves out the id, which is why profiles 1 and 2 compare equal.
    EXPECT_EQ(std::string::npos, normalise_am_config(first).find("id="));
    EXPECT_EQ(before, first.ToUtf8Xml()) << "the profile is left as it was";
}

TEST_F(ConvertTest, GuestSensorAndExclusions)
{
    // The element and attribute names, kenelExcludeFolder included, are the ones the document
    // format reads.
    auto vm = Vm("<KernelExclusionHiddenSetting kenelExcludeFolder=\"/k\" excludeProcessAll=\"sh\"/>"
                 "<SensorDataSetting sensorIndicatorEnabled=\"true\" activityDataFormat=\"2\" "
                 "filteringRulesOverride=\"r\" fileChmodEventEnabled=\"true\"/>",
                 "xdrWaveFieldsEnabledLevel=\"3\" processChainInfoSizeThresholdInKb=\"40\"");
    // The guest id is longer than 47 characters and is stored cut to 47. Passing 0 gives
    // conf_from_agent 0.
    VmPtr r(convert_vm_config("a-very-long-guest-identifier-that-goes-past-47-characters", *vm, 0));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(47u, strlen(r->vm_id));
    EXPECT_EQ(0, r->conf_from_agent);
    EXPECT_EQ(1, r->sensor.enabled);
    EXPECT_EQ(2, r->sensor.activity_data_format);
    EXPECT_EQ(1, r->sensor.file_chmod_event);
    EXPECT_STREQ("r", r->sensor.filtering_rules);
    EXPECT_STREQ("/k", r->kernel_exclude_folder);
    EXPECT_STREQ("sh", r->kernel_exclude_process_all);
    // A kernel exclusion that the document leaves out reads as an empty string, not null.
    EXPECT_STREQ("", r->kernel_exclude_file);
    EXPECT_EQ(3, r->xdrWaveFieldsEnabled);
    EXPECT_EQ(40u, r->processChainInfoSizeThresholdKB);
    EXPECT_TRUE(log_.Contains("folder kernel_exclusion: /k"));
}

// Makes the n-th allocation fail for n = 0, 1, ... until the conversion
// succeeds; the number of failed runs.
template <typename F> int FailEachAllocation(F convert)
{
    // Counts the runs that failed before the first success, which is also the number of
    // allocations the full conversion makes.
    int failures = 0;
    // The bound of 500 stops a conversion that never succeeds from looping forever.
    for (int n = 0; n < 500; ++n) {
        tarn_records_fail_alloc_after(n);
        bool ok = convert();
        // Disarmed before checking the result, so the test's own code never meets an injected
        // failure.
        tarn_records_fail_alloc_after(-1);
        if (ok)
            return failures;
        ++failures;
    }
    ADD_FAILURE() << "still failing after 500 allocations";
    return failures;
}

// Every allocation of a conversion is made to fail in turn: each failure
// gives null and frees what was built (the sanitizer reports any leak).
TEST_F(ConvertTest, AllocationFailureAtEachStepFreesEverything)
{
    // Sample documents fuller than the inline ones, so that many allocation sites are reached.
    const std::string sample_dir = TARN_CMD_SAMPLES_DIR;
    std::string gxml = tarn_test::ReadFile(sample_dir + "/amgblcfg.xml"), vxml = tarn_test::ReadFile(sample_dir + "/amvmcfg_host.xml");
    CAmGlobalConfig g;
    ASSERT_EQ(0, g.FromXMLText(gxml));
    CAmVmConfig vm;
    ASSERT_EQ(0, vm.FromXMLText(vxml));
    // The temporary pointer frees a successful result at once. More than 20 failed runs for the
    // global record and more than 5 for the guest show that many distinct allocation points were
    // each made to fail.
    EXPECT_GT(FailEachAllocation([&] { return GlobalPtr(convert_global_config(g, 1, nullptr)) != nullptr; }), 20);
    EXPECT_GT(FailEachAllocation([&] { return VmPtr(convert_vm_config("vm", vm, 1)) != nullptr; }), 5);
}

} // namespace
