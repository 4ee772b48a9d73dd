// Handlers of the daemon events addressed to the command channel, and the
// converters they use, against the agent's listeners.
#include <gtest/gtest.h>

#include <cJSON.h>
#include <glib.h>
#include <tinyxml2.h>

#include <functional>
#include <mutex>
#include <vector>

#include "QoaPluginAm/AmEvent.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "event_test_util.h"
#include "tarn_records_alloc.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

using evtest::Agent;
using evtest::Frame;

namespace {

// Builds an event with its own payload copy, so the caller's data may be released at once. With
// size 0 the copy is skipped, so data may be null.
tarn_event_t *Ev(uint32_t id, const void *data, size_t size)
{
    tarn_event_t *ev = tarn_event_alloc(size);
    if (size)
        memcpy(ev->payload, data, size);
    ev->event_id = id;
    // Every test event is addressed to the command handler.
    ev->dst_module_id = CMD_HANDLER_MODULE_ID;
    return ev;
}

// An event that owns a heap record freed by its destructor.
template <typename T> tarn_event_t *Owned(uint32_t id, T *payload, void (*destroy)(T *))
{
    // The record is attached after allocation rather than copied. The destroy function is stored
    // as the payload destructor, which frees the record when the event is released.
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->event_id = id;
    ev->payload = payload;
    ev->payload_size = sizeof(T);
    // The typed destroy function is cast to the generic destructor type the event expects.
    ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(destroy);
    return ev;
}

// Deleter for EvPtr, so each event is released when its owner leaves scope, even on an ASSERT.
struct Released {
    void operator()(tarn_event_t *ev) const { tarn_event_release(ev); }
};
using EvPtr = std::unique_ptr<tarn_event_t, Released>;

// Zeroes the whole record so unused fields and padding are 0. The counters 11 to 55 are distinct,
// which lets each expected text show which counter goes where; for example "9002|1|11|33|22|44|55"
// puts counter[2] before counter[1].
tarn_scan_vm_state State(uint32_t profile, uint32_t scan, int32_t reason = 0, int32_t rc = 0, int32_t alive = 0,
                         char *dir = nullptr)
{
    tarn_scan_vm_state s;
    memset(&s, 0, sizeof(s));
    strcpy(s.vm_id, "vm-1");
    s.profile_type = profile;
    s.scan_type = scan;
    s.reason = reason;
    s.rc = rc;
    s.task_alive = alive;
    const uint32_t c[5] = {11, 22, 33, 44, 55};
    memcpy(s.counter, c, sizeof(c));
    // The directory pointer is borrowed, not copied; the record never owns it.
    s.directory = dir;
    return s;
}

// The attributes of an XML body's root element.
std::map<std::string, std::string> Attrs(const std::string &xml)
{
    std::map<std::string, std::string> out;
    tinyxml2::XMLDocument doc;
    // An unparsable body gives an empty map, so a lookup with [] yields "" and the test fails on
    // the value instead of crashing.
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS)
        return out;
    for (const tinyxml2::XMLAttribute *a = doc.RootElement()->FirstAttribute(); a; a = a->Next())
        out[a->Name()] = a->Value();
    return out;
}

// A non-const array, because the record's directory field is a char* and a string literal cannot
// be assigned to it.
char kDeepDir[] = "/deep/dir";

} // namespace

TEST(ScanStateEvents, TextsByEventAndCase)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    // The fixed text that follows the directory, or follows the kind alone when there is no
    // directory.
    const std::string depth =
        "|A directory was not scanned because the directory depth exceeded the maximum directory depth limit.";
    struct Row {
        uint32_t id;
        tarn_scan_vm_state st;
        std::string text;
    } rows[] = {
        {TARN_EVENT_CMDHANDLER_SCAN_STARTED, State(2, 2), "9001|1|0"},
        {TARN_EVENT_CMDHANDLER_SCAN_STOPPED, State(2, 2, 0), "9002|1|11|33|22|44|55"},
        {TARN_EVENT_CMDHANDLER_SCAN_STOPPED, State(3, 2, 1, 0), "9006|2|11|33|22|44"},
        {TARN_EVENT_CMDHANDLER_SCAN_STOPPED, State(9, 2, 1, 5, 1), "9007|0|cancelling vm scan failed(rc=5,task_alive=1)"},
        {TARN_EVENT_CMDHANDLER_SCAN_STOPPED, State(2, 2, 2, -3, 0), "9008|1|11|starting vm scan failed(rc=-3,task_alive=0)"},
        {TARN_EVENT_CMDHANDLER_SCAN_STOPPED, State(2, 2, 7, 2, 1),
         "9003|1|11|33|22|44|vm scan terminated(reason=7,rc=2,task_alive=1)"},
        {TARN_EVENT_CMDHANDLER_SCAN_PAUSED, State(3, 2), "9004|2|vm scan paused"},
        {TARN_EVENT_CMDHANDLER_SCAN_RESUMED, State(2, 0), "9005|1|vm scan resumed"},
        {TARN_EVENT_CMDHANDLER_SCAN_STALLED, State(2, 2), "9009|1|vm scan stalled"},
        {TARN_EVENT_CMDHANDLER_DIR_DEPTH_EXCEEDED, State(2, 2, 0, 0, 0, kDeepDir), "9019|1|/deep/dir" + depth},
        {TARN_EVENT_CMDHANDLER_DIR_DEPTH_EXCEEDED, State(2, 2), "9019|1|" + depth},  // no directory
        // Integrity-monitoring scans: base 9200, kind 1 only for profile 5.
        {TARN_EVENT_CMDHANDLER_SCAN_PAUSED, State(5, 3), "9204|1|vm scan paused"},
        {TARN_EVENT_CMDHANDLER_SCAN_STARTED, State(4, 3), "9201|0|0"},
        {TARN_EVENT_CMDHANDLER_SCAN_STOPPED, State(5, 3, 1, 0), "9206|1|11|33|22|44"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        // Clearing before each row makes Frames()[0] belong to this row.
        agent.Clear();
        EvPtr ev(Ev(r.id, &r.st, sizeof(r.st)));
        // A positive return goes with a frame having been sent.
        EXPECT_GT(handle_agent_event(ev.get()), 0);
        ASSERT_TRUE(agent.WaitFrames(1));
        Frame f = agent.Frames()[0];
        EXPECT_EQ(f.hdr.code, 1);
        EXPECT_EQ(f.Vm(), "vm-1");
        EXPECT_EQ(f.body, r.text);
    }

    // An integrity scan that completed: code 4 with no body, whatever the profile.
    agent.Clear();
    // Scan type 3 with reason 0 (a completed integrity scan) returns 0 and sends code 4 with no
    // body.
    tarn_scan_vm_state done = State(7, 3, 0);
    EvPtr ev(Ev(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, &done, sizeof(done)));
    EXPECT_EQ(0, handle_agent_event(ev.get()));
    ASSERT_TRUE(agent.WaitFrames(1));
    EXPECT_EQ(agent.Frames()[0].hdr.code, 4);
    EXPECT_EQ(agent.Frames()[0].hdr.data_len, 0u);
    EXPECT_EQ(agent.Frames()[0].Vm(), "vm-1");
}

TEST(ScanStateEvents, BadPayloadsAndUnreportedScansSendNothing)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    tarn_test::LogCapture log;
    tarn_scan_vm_state st = State(2, 2);
    // A payload one byte shorter than the record is refused with -1 before any field is read.
    EvPtr shortEv(Ev(TARN_EVENT_CMDHANDLER_SCAN_STARTED, &st, sizeof(st) - 1));
    EXPECT_EQ(-1, handle_agent_event(shortEv.get()));
    EvPtr none(Ev(TARN_EVENT_CMDHANDLER_SCAN_STARTED, nullptr, 0));
    EXPECT_EQ(-1, handle_agent_event(none.get()));
    // A record whose size its sender left unstated is read as a whole.
    EvPtr unsized(Ev(TARN_EVENT_CMDHANDLER_SCAN_STARTED, nullptr, 0));
    unsized->payload = &st;
    EXPECT_GT(handle_agent_event(unsized.get()), 0);
    unsized->payload = nullptr;
    ASSERT_TRUE(agent.WaitFrames(1));
    EXPECT_EQ(agent.Frames()[0].body, "9001|1|0");
    agent.Clear();
    EXPECT_EQ(-1, handle_agent_event(nullptr));
    // Three refusals (the short event, the empty event and the null event) log three lines. The
    // unsized event succeeded and logged nothing.
    EXPECT_EQ(3u, log.Count("handle_agent_event(): invalid event format"));

    // A guest text of 48 characters without terminator is cut to 47.
    log.Clear();
    tarn_scan_vm_state quiet = State(2, 4);
    // vm_id is filled to its end with no terminator, so the guest text is cut one byte short of
    // the field.
    memset(quiet.vm_id, 'g', sizeof(quiet.vm_id));
    EvPtr q(Ev(TARN_EVENT_CMDHANDLER_SCAN_PAUSED, &quiet, sizeof(quiet)));
    // Scan type 4 returns 0 and sends nothing.
    EXPECT_EQ(0, handle_agent_event(q.get()));
    EXPECT_TRUE(log.Lines().empty()) << log.All();  // scan_type 4: not even a log line

    quiet.scan_type = 2;
    EvPtr g(Ev(TARN_EVENT_CMDHANDLER_SCAN_PAUSED, &quiet, sizeof(quiet)));
    EXPECT_GT(handle_agent_event(g.get()), 0);
    ASSERT_TRUE(agent.WaitFrames(1));
    // The extra 20 ms lets any second frame arrive before the count of 1 is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1u, agent.Count());
    EXPECT_EQ(agent.Frames()[0].Vm(), std::string(47, 'g'));
}

namespace {

// One captured forwarded event: its ids and a copy of its payload bytes, so the check does not
// depend on the event living on.
struct Forwarded {
    uint32_t dst, src, id;
    std::string payload;
};
std::mutex g_fwd_mu;
std::vector<Forwarded> g_fwd;

// Records each routed event under the mutex and hands back a heap int of 42 as the route's result,
// with its size.
int CaptureRouter(tarn_event_t *ev, void **result, uint64_t *size)
{
    std::lock_guard<std::mutex> g(g_fwd_mu);
    g_fwd.push_back({ev->dst_module_id, ev->src_module_id, ev->event_id,
                     std::string(static_cast<const char *>(ev->payload), ev->payload_size)});
    int32_t *r = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    *r = 42;
    *result = r;
    *size = sizeof(int32_t);
    return 0;
}

} // namespace

TEST(ScanStateEvents, ApplicationControlAndIntegrityScansArePassedOn)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    // The router is swapped in and restored before the ASSERT at 576, so a failing check never
    // leaves the capture router installed.
    tarn_event_router_fn saved = tarn_event_set_router(CaptureRouter);
    g_fwd.clear();
    for (uint32_t profile : {6u, 7u}) {
        // Profiles 6 and 7 with reason 1 are forwarded to other modules rather than rendered for
        // the agent.
        tarn_scan_vm_state st = State(profile, 2, 1, 0);
        EvPtr ev(Ev(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, &st, sizeof(st)));
        void *payload = ev->payload;
        EXPECT_EQ(0, handle_agent_event(ev.get()));
        // The payload moved to the new event, which freed it (once: ASan).
        EXPECT_EQ(nullptr, ev->payload);
        EXPECT_EQ(0u, ev->payload_size);
        (void)payload;
    }
    tarn_event_set_router(saved);
    ASSERT_EQ(2u, g_fwd.size());
    // Each profile goes to its own destination id, and in the order the events were handled.
    EXPECT_EQ(g_fwd[0].dst, 0x00525800u);
    EXPECT_EQ(g_fwd[1].dst, 0x00596000u);
    for (const Forwarded &f : g_fwd) {
        EXPECT_EQ(f.src, CMD_HANDLER_MODULE_ID);
        EXPECT_EQ(f.id, TARN_EVENT_CMDHANDLER_SCAN_STOPPED);
        ASSERT_EQ(f.payload.size(), sizeof(tarn_scan_vm_state));
        // The forwarded bytes begin with vm_id, which shows the record was passed on whole.
        EXPECT_EQ(f.payload.substr(0, 4), "vm-1");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Nothing reached the agent for these two profiles.
    EXPECT_EQ(0u, agent.Count());

    // The helper's result is the first int of the forwarded event's result.
    saved = tarn_event_set_router(CaptureRouter);
    // The helper returns the first int32 of the router's result, which is 42 here.
    EXPECT_EQ(42, handle_agent_event_helper(0x00525800u, 1, malloc(8), 8, nullptr));
    tarn_event_set_router(saved);
}

namespace {

// A scan result with detections named as given; owned by the caller through
// the result's destructor.
tarn_scan_result *Result(const std::vector<const char *> &names)
{
    // Builds a real-time manual-type result with one detection per name, appended at the tail so
    // list order matches the order of names. nr_virus counts them.
    tarn_scan_result *r = tarn_event_new_scan_result();
    strcpy(r->vm_id, "vm-r");
    r->profile_type = TARN_PROFILE_TYPE_REALTIME;
    r->scan_type = 2;
    r->config_id = 3;
    r->target = strdup("/data/dir/file.exe");
    r->pid = 77;
    r->process_image_path = strdup("/usr/bin/proc");
    for (const char *n : names) {
        auto *v = static_cast<tarn_scan_virus_info *>(calloc(1, sizeof(tarn_scan_virus_info)));
        // snprintf cuts a name that is too long to the field and always ends it with a NUL.
        snprintf(v->name, sizeof(v->name), "%s", n);
        v->type = 2;
        if (r->virus_tail)
            r->virus_tail->next = v;
        else
            r->virus_head = v;
        r->virus_tail = v;
        ++r->nr_virus;
    }
    return r;
}

// Converts the result's first detection into a record and returns its XML attributes. A non-zero
// return from the converter fails the test.
std::map<std::string, std::string> AmRecord(const tarn_scan_result *r)
{
    QoaPluginAm::CSqlAmEvent rec;
    QoAm_VmId g;
    EXPECT_EQ(0, convert_am_event(r, r->virus_head, g, rec));
    return Attrs(rec.ToUtf8Xml());
}

} // namespace

TEST(ScanResultEvents, OneRecordPerDetectionInOrderSkippingPacp)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    // Of four detections, only "PACP_x" is dropped. The match is case-sensitive, so "pacp_x" is
    // still reported.
    tarn_scan_result *r = Result({"Virus_A", "PACP_x", "pacp_x", "Virus_C"});
    EvPtr ev(Owned(TARN_EVENT_CMDHANDLER_SCAN_RESULT, r, tarn_event_free_scan_result));
    EXPECT_EQ(0, handle_am_event(ev.get()));
    ASSERT_TRUE(agent.WaitFrames(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto f = agent.Frames();
    ASSERT_EQ(3u, f.size());
    // Frames arrive in detection order, one frame per kept detection.
    const char *expect[] = {"Virus_A", "pacp_x", "Virus_C"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f[i].hdr.code, 2);
        EXPECT_EQ(f[i].Vm(), "vm-r");
        auto a = Attrs(f[i].body);
        EXPECT_EQ(a["malwareName"], expect[i]);
        EXPECT_EQ(a["infectedFilePath"], "/data/dir/file.exe");
        EXPECT_EQ(a["infectedFileBaseName"], "file.exe");
        EXPECT_EQ(a["processPid"], "77");
    }
    EXPECT_EQ(-1, handle_am_event(nullptr));
    // A scan result shorter than its record is refused, nothing sent.
    agent.Clear();
    // Short events copy the first bytes of the real record, which ev still owns. Both a one-byte
    // shortfall and a 4-byte payload are refused, and nothing is sent.
    for (size_t size : {sizeof(tarn_scan_result) - 1, size_t(4)}) {
        tarn_test::LogCapture log;
        EvPtr shortEv(Ev(TARN_EVENT_CMDHANDLER_SCAN_RESULT, ev->payload, size));
        EXPECT_EQ(-1, handle_am_event(shortEv.get()));
        EXPECT_TRUE(log.Contains("scan result event without a scan result")) << log.All();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, agent.Count());

    // A name filling all 64 bytes, without terminator, is read no further.
    agent.Clear();
    tarn_scan_result *full = Result({"x"});
    // The name fills all 64 bytes with no NUL. The converter stops at the field's end, giving
    // exactly 64 N's.
    memset(full->virus_head->name, 'N', sizeof(full->virus_head->name));
    EvPtr ev2(Owned(TARN_EVENT_CMDHANDLER_SCAN_RESULT, full, tarn_event_free_scan_result));
    EXPECT_EQ(0, handle_am_event(ev2.get()));
    ASSERT_TRUE(agent.WaitFrames(1));
    EXPECT_EQ(Attrs(agent.Frames()[0].body)["malwareName"], std::string(64, 'N'));
}

TEST(ScanResultEvents, ActionsByScanKindAndProfile)
{
    struct Row {
        int32_t config_id;
        uint16_t profile_type;
        uint8_t act;
        int expect;
    } rows[] = {
        {3, 1, 0, 5}, {3, 2, 0, 1}, {3, 3, 0, 1}, {3, 1, 1, 0}, {3, 1, 2, 3}, {3, 2, 3, 4},
        {3, 2, 4, 2}, {3, 2, 5, 6}, {3, 2, 25, 1}, {3, 2, 24, 0}, {3, 2, 26, 0},
        // No profile: 0 is always 5, and 5 is not mapped.
        {-1, 2, 0, 5}, {-1, 2, 5, 0}, {-1, 2, 4, 2}, {-1, 2, 25, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.config_id) + "/" + std::to_string(row.profile_type) + "/" +
                     std::to_string(row.act));
        tarn_scan_result *r = Result({"V"});
        r->config_id = row.config_id;
        r->profile_type = row.profile_type;
        r->act_1st = row.act;
        // Both actions get the same value, so scanAction1 and scanAction2 must agree for every
        // row.
        r->act_2nd = row.act;
        auto a = AmRecord(r);
        EXPECT_EQ(a["scanAction1"], std::to_string(row.expect));
        EXPECT_EQ(a["scanAction2"], std::to_string(row.expect));
        tarn_event_free_scan_result(r);
    }
    // The scan type plays no part in the actions: a scan type of 1 on a
    // manual scan keeps 0 -> 1, a real-time one gives 5 whatever it says.
    for (auto [profile, scan, expect] : {std::tuple{2, 1, "1"}, {1, 2, "5"}, {1, 3, "5"}}) {
        tarn_scan_result *r = Result({"V"});
        r->config_id = 3;
        r->profile_type = static_cast<uint16_t>(profile);
        r->scan_type = static_cast<uint16_t>(scan);
        r->act_1st = 0;
        EXPECT_EQ(AmRecord(r)["scanAction1"], expect) << profile << "/" << scan;
        tarn_event_free_scan_result(r);
    }
    // The profile type is the agent's scan type.
    for (auto [profile, scan, expect] : {std::tuple{2, 2, "1"}, {3, 2, "2"}, {1, 2, "0"}, {5, 3, "1"}, {2, 3, "0"}}) {
        tarn_scan_result *r = Result({"V"});
        r->profile_type = static_cast<uint16_t>(profile);
        r->scan_type = static_cast<uint16_t>(scan);
        EXPECT_EQ(AmRecord(r)["scanType"], expect) << profile << "/" << scan;
        tarn_event_free_scan_result(r);
    }
}

TEST(ScanResultEvents, PathsOffsetsAndBadBytes)
{
    struct Row {
        const char *prefix, *target, *layer;
        uint16_t kind;
        uint32_t offset;
        std::string path, base;
    } rows[] = {
        {"/mnt", "/a/b.zip", "(x/y.txt)", 0, 0, "/mnt/a/b.zip(x/y.txt)", "y.txt)"},
        {nullptr, "/vm/root/etc/f", nullptr, 1, 8, "/etc/f", "f"},
        {"p:", "/short", "/in", 1, 999, "p:/in", "in"},  // the offset is clamped
        {nullptr, "nodir", nullptr, 0, 0, "nodir", "nodir"},
        // Not UTF-8: the path keeps its other characters, the base name is empty.
        {nullptr, "/d/caf\xE9.txt", nullptr, 0, 0, "/d/caf\xEF\xBF\xBD.txt", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        tarn_scan_result *r = Result({"V"});
        // The default target from Result is freed before it is replaced.
        free(r->target);
        r->target = strdup(row.target);
        r->path_prefix = row.prefix ? strdup(row.prefix) : nullptr;
        if (row.layer)
            r->virus_head->layer_path = strdup(row.layer);
        r->path_kind = row.kind;
        r->path_offset = row.offset;
        auto a = AmRecord(r);
        EXPECT_EQ(a["infectedFilePath"], row.path);
        EXPECT_EQ(a["infectedFileBaseName"], row.base);
        tarn_event_free_scan_result(r);
    }
}

TEST(ScanResultEvents, StatusTwoTakesTheDetectionsOwnActions)
{
    // virus_found 2 with error codes and actions set both on the result and on the detection, so
    // each expected value shows which source was used.
    auto make = [](uint8_t per_detection, uint8_t v_act2) {
        tarn_scan_result *r = Result({"V"});
        r->virus_found = 2;
        r->error_code = 9;
        r->error_code_2 = 4;
        r->act_1st = 2;
        r->act_2nd = 3;
        r->act_1st_error_code = 70;
        r->act_2nd_error_code = 71;
        r->per_detection = per_detection;
        tarn_scan_virus_info *v = r->virus_head;
        v->act_1st = 25;
        v->act_2nd = v_act2;
        v->act_1st_result = 5;
        v->act_2nd_result = 0;
        return r;
    };
    tarn_scan_result *r = make(0, 4);
    auto a = AmRecord(r);
    // With per_detection 0 and a detection second action of 4, the detection's own values are
    // used. scanResultAction1 comes from act_1st_result 5, act 25 maps to 1 and 4 maps to 2, and
    // errorCode is error_code 9.
    EXPECT_EQ(a["scanResultAction1"], "5");
    EXPECT_EQ(a["scanResultAction2"], "0");
    EXPECT_EQ(a["scanAction1"], "1");
    EXPECT_EQ(a["scanAction2"], "2");
    EXPECT_EQ(a["errorCode"], "9");
    tarn_event_free_scan_result(r);

    // Per-detection results, or a second action other than 3 or 4: the
    // result's own values and its second error code.
    for (auto [per, act2] : {std::pair{1, 4}, {0, 2}}) {
        r = make(static_cast<uint8_t>(per), static_cast<uint8_t>(act2));
        a = AmRecord(r);
        // Otherwise the result's values are used: act_1st_error_code 70, act 2 maps to 3, act 3
        // maps to 4, and errorCode comes from error_code_2.
        EXPECT_EQ(a["scanResultAction1"], "70");
        EXPECT_EQ(a["scanAction1"], "3");
        EXPECT_EQ(a["scanAction2"], "4");
        EXPECT_EQ(a["errorCode"], "4");
        tarn_event_free_scan_result(r);
    }
}

TEST(BehaviourMonitoring, BaseNameAndFileSize)
{
    tarn_test::TempDir dir;
    // The file holds five bytes, which is what targetFileSize reports.
    tarn_test::WriteFile(dir.str("target.bin"), "12345");
    tarn_bm_report_event_t *r = tarn_event_bm_report_new();
    strcpy(r->vm_id, "vm-b");
    r->targetType = 1;
    r->target = strdup(dir.str("target.bin").c_str());
    r->action = 4;
    r->aggressivenessLevel = 123456;
    QoaPluginAm::CSqlBrenkEvent rec;
    QoAm_VmId g;
    ASSERT_EQ(0, convert_bm_event(r, g, rec));
    auto a = Attrs(rec.ToUtf8Xml());
    EXPECT_EQ(evtest::Guest(g), "vm-b");
    // A report without a malware name gets this fixed name.
    EXPECT_EQ(a["malwareName"], "KY_MALWARE_BEHAVIOR");
    EXPECT_EQ(a["targetFileBaseName"], "target.bin");
    EXPECT_EQ(a["targetFileSize"], "5");
    EXPECT_EQ(a["scanAction"], "2");
    // 123456 is kept to its first four digits, 1234.
    EXPECT_EQ(a["detectionAggressivenessLevel"], "1234");  // four digits at most
    EXPECT_EQ(a["processName"], "");                        // always written
    tarn_event_bm_report_free(r);

    tarn_test::LogCapture log;
    r = tarn_event_bm_report_new();
    r->targetType = 1;
    // The target cannot be stat'ed. The base name is the whole text, since it has no slash.
    r->target = strdup("no-slash-missing");
    r->malwareName = strdup("Named");
    QoaPluginAm::CSqlBrenkEvent rec2;
    ASSERT_EQ(0, convert_bm_event(r, g, rec2));
    a = Attrs(rec2.ToUtf8Xml());
    EXPECT_EQ(a["targetFileBaseName"], "no-slash-missing");
    // When stat fails, targetFileSize is left out and the failure is logged with errno 2.
    EXPECT_EQ(a.count("targetFileSize"), 0u);
    EXPECT_EQ(a["malwareName"], "Named");
    EXPECT_TRUE(log.Contains("[CmdHdlr] stat(no-slash-missing) failed: 2"));
    tarn_event_bm_report_free(r);
}

namespace {

struct StatusRow {
    const char *name;
    std::function<tarn_event_t *()> make;  // the full event
    int ret;
    // The expected frame code. The body column is compared only for rows whose body has no
    // generated parts.
    int32_t code;  // 0: nothing reaches the agent
    const char *socket;
    const char *vm;  // null: global
    std::string body;
    // Marks rows whose payload is a fixed-size record, which are also checked unsized and short.
    bool fixed;  // a fixed record: also checked with a short payload
};

tarn_event_t *Bytes(uint32_t id, const std::string &b)
{
    return Ev(id, b.data(), b.size());
}

// Always fails, so cJSON cannot allocate when this is installed as its malloc hook.
void *FailingMalloc(size_t)
{
    return nullptr;
}

} // namespace

TEST(StatusEvents, EachHandlerRendersItsEvent)
{
    Agent agent;
    // Both sockets are started, since access-control events go to "ac" and the rest to "am".
    ASSERT_TRUE(agent.StartBoth());
    auto qtn = [](int32_t per_guest) {
        tarn_qtn_full_t q;
        memset(&q, 0, sizeof(q));
        strcpy(q.vm_id, "vm-q");
        q.per_guest = per_guest;
        // 3145728 KB is 3072 MB, matching the limit, so the body shows 3072 twice. per_guest 0
        // gives 9011 (appliance) and 1 gives 9010 (guest).
        q.usage_kb = 3145728;
        q.limit_mb = 3072;
        q.file_size = 10485760;
        return Ev(TARN_EVENT_CMDHANDLER_QUARANTINE_FULL, &q, sizeof(q));
    };
    auto hc = [](int32_t status, const char *text) {
        hc_cat_common h = {status, text ? strdup(text) : nullptr};
        tarn_event_t *ev = Ev(TARN_EVENT_CMDHANDLER_HEALTH_CHECK, &h, sizeof(h));
        // The destructor frees the strdup'd text together with the event. Status 1 gives 9303 and
        // any other status gives 9302.
        ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_hc_cat_common);
        return ev;
    };
    auto pelk = [](int32_t status, const char *server, const char *err) {
        // When the server is up (9013), the error text is not used; when it is down (9012), the
        // error text is embedded in the message.
        pelk_connection p = {status, server ? strdup(server) : nullptr, err ? strdup(err) : nullptr};
        tarn_event_t *ev = Ev(TARN_EVENT_CMDHANDLER_PELK_CONNECTION, &p, sizeof(p));
        ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_pelk_connection);
        return ev;
    };
    auto inv = [](uint32_t code) {
        // Record {code, 1, 2, 3}: code 12 sends "2|1|3", and code 13 sends an empty body.
        tarn_ac_inv_report_t r = {code, 1, 2, 3};
        return Ev(TARN_EVENT_CMDHANDLER_AC_INVENTORY_REPORT, &r, sizeof(r));
    };
    auto feedback = [] {
        tarn_feedback_metadata *d = tarn_event_new_feedback_metadata();
        d->eventGUID = strdup("guid-1");
        return Owned(TARN_EVENT_CMDHANDLER_SUSPICIOUS_OBJECT, d, tarn_event_free_feedback_metadata);
    };
    auto bm = [] {
        tarn_bm_report_event_t *r = tarn_event_bm_report_new();
        strcpy(r->vm_id, "vm-bm");
        r->target = strdup("/t");
        return Owned(TARN_EVENT_CMDHANDLER_BM_REPORT, r, tarn_event_bm_report_free);
    };
    auto adc = [] {
        // Two items let the body check show both the first and the second item.
        tarn_adc_report_event_s *r = tarn_event_adc_report_new();
        strcpy(r->vm_id, "vm-adc");
        r->policyId = "pol";
        for (int i = 0; i < 2; ++i) {
            auto item = std::make_unique<tarn_adc_report_item>();
            item->attackingProgram = "/bin/p" + std::to_string(i);
            item->target = "/f" + std::to_string(i);
            r->items.push_back(std::move(item));
        }
        return Owned(TARN_EVENT_CMDHANDLER_ADC_REPORT, r, tarn_event_adc_report_free);
    };

    const std::vector<StatusRow> rows = {
        {"qtn appliance", [&] { return qtn(0); }, 1, 1, "am", "vm-q", "9011|3072|3072|10485760|appliance quarantine limit", true},
        {"qtn guest", [&] { return qtn(1); }, 1, 1, "am", "vm-q", "9010|3072|3072|10485760|vm quarantine limit", true},
        {"hc ok", [&] { return hc(1, "T"); }, 1, 1, "am", nullptr, "9303|T", true},
        {"hc 2", [&] { return hc(2, "T"); }, 1, 1, "am", nullptr, "9302|T", true},
        {"hc null text", [&] { return hc(0, nullptr); }, 1, 1, "am", nullptr, "9302|", true},
        {"pelk up", [&] { return pelk(1, "srv", "ignored"); }, 1, 1, "am", nullptr, "9013|srv|NimbleScan Server Connected", true},
        {"pelk down", [&] { return pelk(0, "srv", "timeout"); }, 1, 1, "am", nullptr, "9012|srv|Error message is timeout .", true},
        {"pelk null texts", [&] { return pelk(0, nullptr, nullptr); }, 1, 1, "am", nullptr, "9012||Error message is  .", true},
        {"ac event", [] { return Bytes(TARN_EVENT_CMDHANDLER_AC_NOTIFICATIONS, "acbytes"); }, 0, 7, "ac", "0", "acbytes", false},
        {"ac event empty", [] { return Bytes(TARN_EVENT_CMDHANDLER_AC_NOTIFICATIONS, ""); }, 0, 7, "ac", "0", "", false},
        {"inv 12", [&] { return inv(12); }, 0, 12, "am", nullptr, "2|1|3", true},
        {"inv 13", [&] { return inv(13); }, 0, 13, "am", nullptr, "", true},
        {"rtim", [] { return Bytes(TARN_EVENT_CMDHANDLER_RTIM_REPORT, "rt"); }, 0, 15, "am", "0", "rt", false},
        {"im 18", [] { return Bytes(TARN_EVENT_CMDHANDLER_IM_BASELINE_COMPLETED, "b"); }, 0, 18, "am", "0", "b", false},
        {"im 19", [] { return Bytes(TARN_EVENT_CMDHANDLER_IM_SCAN_FOR_CHANGES_COMPLETED, "c"); }, 0, 19, "am", "0", "c", false},
        {"im 20", [] { return Bytes(TARN_EVENT_CMDHANDLER_IM_EVENT, "fq"); }, 0, 20, "am", "0", "fq", false},
        {"im 21 empty", [] { return Bytes(TARN_EVENT_CMDHANDLER_IM_PARTIAL_BASELINE_COMPLETED, ""); }, 0, 21, "am", "0", "", false},
        {"suspicious", feedback, 1, 22, "am", QOAM_HOST_VMID, "", true},
        {"bm", bm, 0, 17, "am", "vm-bm", "", true},
        {"adc", adc, 1, 23, "am", "vm-adc", "", true},
    };
    // Sends each event id to its handler. The integrity-monitoring ids fall through to
    // handle_im_event.
    auto handle = [](tarn_event_t *ev) {
        switch (ev->event_id) {
        case TARN_EVENT_CMDHANDLER_QUARANTINE_FULL: return handle_qtn_full_event(ev);
        case TARN_EVENT_CMDHANDLER_HEALTH_CHECK: return handle_hc_cat_common_event(ev);
        case TARN_EVENT_CMDHANDLER_PELK_CONNECTION: return handle_pelk_connection_event(ev);
        case TARN_EVENT_CMDHANDLER_AC_NOTIFICATIONS: return handle_ac_event(ev);
        case TARN_EVENT_CMDHANDLER_AC_INVENTORY_REPORT: return handle_ac_inv_report(ev);
        case TARN_EVENT_CMDHANDLER_RTIM_REPORT: return handle_rtim_report(ev);
        case TARN_EVENT_CMDHANDLER_SUSPICIOUS_OBJECT: return handle_suspicious_event(ev);
        case TARN_EVENT_CMDHANDLER_BM_REPORT: return handle_bm_report(ev);
        case TARN_EVENT_CMDHANDLER_ADC_REPORT: return handle_adc_report(ev);
        default: return handle_im_event(ev);
        }
    };
    for (const StatusRow &r : rows) {
        SCOPED_TRACE(r.name);
        agent.Clear();
        EvPtr ev(r.make());
        const int rc = handle(ev.get());
        // A positive expected return only requires some positive value.
        if (r.ret > 0)
            EXPECT_GT(rc, 0);
        else
            EXPECT_EQ(rc, r.ret);
        ASSERT_TRUE(agent.WaitFrames(1));
        // The short wait and the count of 1 catch a second frame sent for one event.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(1u, agent.Count());
        Frame f = agent.Frames()[0];
        EXPECT_EQ(f.hdr.code, r.code);
        EXPECT_EQ(f.socket, r.socket);
        EXPECT_EQ(f.Vm(), r.vm ? r.vm : "");
        // A row without a guest is sent with the global flag and an empty guest id.
        EXPECT_EQ(f.hdr.flags, r.vm ? 0u : QOAM_RQ_FLAG_GLOBAL);
        // These three bodies are checked by their parts rather than as whole texts.
        if (r.code == 22) {
            EXPECT_NE(f.body.find("\"eventGUID\":\"guid-1\""), std::string::npos) << f.body;
        } else if (r.code == 17) {
            EXPECT_EQ(Attrs(f.body)["malwareName"], "KY_MALWARE_BEHAVIOR");
        } else if (r.code == 23) {
            tinyxml2::XMLDocument doc;
            ASSERT_EQ(doc.Parse(f.body.c_str()), tinyxml2::XML_SUCCESS);
            EXPECT_STREQ(doc.RootElement()->Attribute("malwareName"), "HEU_BRENK_CRYPT");
            EXPECT_STREQ(doc.RootElement()->Attribute("target"), "Multiple");
            const tinyxml2::XMLElement *items = doc.RootElement()->FirstChildElement("AntiMalwareAdcEventItems");
            ASSERT_NE(items, nullptr);
            const tinyxml2::XMLElement *it = items->FirstChildElement();
            ASSERT_NE(it, nullptr);
            EXPECT_STREQ(it->Attribute("attackingProgram"), "/bin/p0");
            // Every item carries the same eventId as the report's root.
            EXPECT_STREQ(it->Attribute("eventId"), doc.RootElement()->Attribute("eventId"));
            EXPECT_STREQ(it->Attribute("restoreResult"), "1");
            EXPECT_STREQ(it->NextSiblingElement()->Attribute("target"), "/f1");
        } else {
            EXPECT_EQ(f.body, r.body);
        }

        // The unsized event borrows ev's payload pointer. It is cleared before release, so the
        // record is still freed only once, by ev.
        if (r.fixed) {
            // The record attached after allocation with its size unstated, as
            // the scan module sends its quarantine-full notice: the same event.
            agent.Clear();
            EvPtr unsized(tarn_event_alloc(0));
            unsized->event_id = ev->event_id;
            unsized->payload = ev->payload;
            const int rc2 = handle(unsized.get());
            unsized->payload = nullptr;
            EXPECT_EQ(rc2 > 0, rc > 0);
            ASSERT_TRUE(agent.WaitFrames(1));
            const Frame g = agent.Frames()[0];
            EXPECT_EQ(g.hdr.code, f.hdr.code);
            EXPECT_EQ(g.Vm(), f.Vm());
            // The bodies of codes 17, 22 and 23 are left out of the equality check on the repeat.
            if (r.code != 17 && r.code != 22 && r.code != 23) {
                EXPECT_EQ(g.body, f.body);
            }
        }

        // Without its payload (a byte payload: announced but absent), and a
        // fixed record also one byte short: refused, nothing sent.
        agent.Clear();
        EvPtr none(tarn_event_alloc(0));
        none->event_id = ev->event_id;
        // A size is announced but no payload is attached, which is refused with -1.
        none->payload_size = 4;
        EXPECT_EQ(-1, handle(none.get()));
        if (r.fixed) {
            // The sender's record ends a byte early (a 4-byte one too): the
            // handler must not read past it.
            for (size_t size : {static_cast<size_t>(ev->payload_size - 1), static_cast<size_t>(4)}) {
                tarn_test::LogCapture log;
                EvPtr shortEv(Ev(ev->event_id, ev->payload, size));
                EXPECT_EQ(-1, handle(shortEv.get()));
                EXPECT_TRUE(log.Contains("of " + std::to_string(ev->payload_size) + " bytes)")) << log.All();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // None of the refused events sent a frame.
        EXPECT_EQ(0u, agent.Count());
    }

    // Suspicious object whose JSON cannot be made: nothing sent, -1.
    agent.Clear();
    tarn_test::LogCapture log;
    EvPtr ev(feedback());
    // With a failing malloc, the feedback JSON cannot be built, so the handler returns -1. Passing
    // nullptr to cJSON_InitHooks restores the standard allocator.
    cJSON_Hooks hooks = {FailingMalloc, free};
    cJSON_InitHooks(&hooks);
    EXPECT_EQ(-1, handle_suspicious_event(ev.get()));
    cJSON_InitHooks(nullptr);
    EXPECT_TRUE(log.Contains("Failed to convert feedback to JSON"));

    // An ADC report whose item cannot be delivered stops there: no agent.
    qoam_evt_close_all();
    agent.am.Stop();
    EvPtr lost(adc());
    EXPECT_EQ(-1, handle_adc_report(lost.get()));
    EXPECT_TRUE(log.Contains("qoam_adcEvent(vm-adc, 'pol', 0) failed: -1"));
    EvPtr lostBm(bm());
    EXPECT_EQ(-1, handle_bm_report(lostBm.get()));
    EXPECT_TRUE(log.Contains("qoam_bmEvent(vm-bm, '', '/t', , 0) failed: -1"));
}

TEST(ScanSync, Requests)
{
    // A 1024-byte path is refused and a 1023-byte path is accepted.
    const std::string longPath(1024, 'p'), okPath(1023, 'p');
    struct Row {
        std::string json;
        int rc;
        uint16_t action;
        uint32_t count;
        std::string trace;  // all 48 bytes of the field, up to the first NUL
    } rows[] = {
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/a","/b"]})", 0, 25, 2, "t"},
        {R"({"batchID":"b","traceID":"t","action":2,"scanLargeFile":1,"fileLists":[]})", 0, 4, 0, "t"},
        {R"({"batchID":"b","traceID":"t","action":3,"fileLists":["/a"]})", 0, 2, 1, "t"},
        {R"({"batchID":"b","traceID":"t","action":4,"fileLists":["/a"]})", 0, 3, 1, "t"},
        {R"({"batchID":"b","traceID":"t","action":5,"fileLists":["/a"]})", 0, 0, 1, "t"},
        {R"({"batchID":"b","traceID":"t","action":9,"fileLists":["/a"]})", 0, 255, 1, "t"},
        {R"({"batchID":"b","traceID":")" + std::string(48, 'x') + R"(","action":1,"fileLists":[]})", 0, 25, 0,
         std::string(48, 'x')},
        {R"({"batchID":"b","traceID":")" + std::string(60, 'y') + R"(","action":1,"fileLists":[]})", 0, 25, 0,
         std::string(48, 'y')},
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":[")" + okPath + R"("]})", 0, 25, 1, "t"},
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/a",")" + longPath + R"("]})", -1, 25, 0, "t"},
        {R"({"traceID":"t","action":1,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","action":1,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":1})", -1, 0, 0, ""},
        {"not json", -1, 0, 0, ""},
        {"[1,2]", -1, 0, 0, ""},
        {R"({"batchID":1,"traceID":"t","action":1,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":null,"action":1,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":"1","fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":1,"scanLargeFile":true,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":"/a"})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/a",7]})", -1, 25, 0, "t"},
        // Numbers outside their field are of the wrong type; at the edges they fit.
        {R"({"batchID":"b","traceID":"t","action":1e400,"fileLists":["/a"]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":-1e400,"fileLists":["/a"]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":2147483648,"fileLists":["/a"]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":-2147483649,"fileLists":["/a"]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":2147483647,"fileLists":["/a"]})", 0, 255, 1, "t"},
        {R"({"batchID":"b","traceID":"t","action":-1,"fileLists":["/a"]})", 0, 255, 1, "t"},
        {R"({"batchID":"b","traceID":"t","action":3,"scanLargeFile":-1e300,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":3,"scanLargeFile":1e400,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":3,"scanLargeFile":-1,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":3,"scanLargeFile":65536,"fileLists":[]})", -1, 0, 0, ""},
        {R"({"batchID":"b","traceID":"t","action":3,"scanLargeFile":65535,"fileLists":[]})", 0, 2, 0, "t"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json.substr(0, 120));
        tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
        EXPECT_EQ(r.rc, convert_ods_sync_request(req, r.json.c_str()));
        EXPECT_EQ(req->count, r.count);
        // action and trace are compared only when the request was filled.
        if (r.rc == 0 || r.count > 0) {
            EXPECT_EQ(req->action, r.action);
            EXPECT_EQ(std::string(req->trace_id, strnlen(req->trace_id, sizeof(req->trace_id))), r.trace);
        }
        if (r.count > 0) {
            // The first path starts with '/' for the "/a" rows and with 'p' for the long-path row.
            EXPECT_EQ(req->paths[0][0], r.json.find("[\"/a\"") != std::string::npos ? '/' : 'p');
        }
        tarn_event_free_ods_sync_request(req);
    }

    // Out of memory at each allocation: -1 and nothing leaks.
    for (int n = 0; n < 4; ++n) {  // the batch id, the array, the paths' texts
        tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
        tarn_records_fail_alloc_after(n);
        int rc = convert_ods_sync_request(req, R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/a","/b"]})");
        // -1 turns the failure injection off.
        tarn_records_fail_alloc_after(-1);
        EXPECT_EQ(n < 3 ? -1 : 0, rc) << n;
        tarn_event_free_ods_sync_request(req);
    }
}

// A listed path that holds a NUL (the escape \u0000) names no file: it is
// listed as the empty path, which no open reaches, never as the name before
// the NUL. Escapes elsewhere (keys, ids, values before the list, a second
// "fileLists" that is not read) move no other path's verdict.
TEST(ScanSync, PathsWithANulNameNoFile)
{
    const std::string head = R"({"batchID":"b","traceID":"t","action":1,)";
    struct Row {
        std::string json;
        std::vector<std::string> paths;
        int nul_paths;
    } rows[] = {
        {head + R"("fileLists":["/d/a.txt\u0000.jpg","/d/b"]})", {"", "/d/b"}, 1},
        {head + R"("fileLists":["/d/b","\u0000","/d/a\u0000"]})", {"/d/b", "", ""}, 2},
        // An escaped backslash before "u0000" is no NUL; an escaped quote
        // does not end the string.
        {head + R"("fileLists":["/d/\\u0000","/d/\"q\u0000","/d/c"]})", {"/d/\\u0000", "", "/d/c"}, 1},
        {R"({"x\u0000":{"k":["s","t\u0000",{"\u0000":"\u0000"}]},"batchID":"b\u0000c","traceID":"t",)"
         R"("action":1,"fileLists":["/a","/b\u0000"]})",
         {"/a", ""}, 1},
        {head + R"("fileLists":["/a","/b"],"fileLists":["/c\u0000"]})", {"/a", "/b"}, 0},
        {head + R"("fileLists":["/a\u0000b"],"fileLists":["/c"]})", {""}, 1},
        {head + R"("fileLists":["/a"]} "\u0000")", {"/a"}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        tarn_test::LogCapture log;
        tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
        ASSERT_EQ(0, convert_ods_sync_request(req, r.json.c_str()));
        std::vector<std::string> got;
        for (uint32_t i = 0; i < req->count; ++i)
            got.emplace_back(req->paths[i]);
        EXPECT_EQ(r.paths, got);
        // One summary line is logged per request, however many paths hold a NUL. It gives the
        // count, as in "2 of 3 paths".
        EXPECT_EQ(r.nul_paths ? 1u : 0u, log.Count("hold a NUL byte; no file has such a name")) << log.All();
        if (r.nul_paths) {
            EXPECT_TRUE(log.Contains(std::to_string(r.nul_paths) + " of " + std::to_string(r.paths.size()) +
                                     " paths hold a NUL byte"))
                << log.All();
        }
        tarn_event_free_ods_sync_request(req);
    }
}

TEST(ScanSync, Report)
{
    // Without a request or a response, the report has only the error code, zero counts and an
    // empty list.
    EXPECT_EQ(convert_ods_sync_report(-1, nullptr, nullptr),
              R"({"errorCode":-1,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");

    tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
    ASSERT_EQ(0, convert_ods_sync_request(
                     req, (R"({"batchID":"b-1","traceID":")" + std::string(48, 'T') + R"(","action":1,"fileLists":[]})")
                              .c_str()));
    tarn_ods_sync_response *resp = tarn_event_new_ods_sync_response();
    resp->files_scanned = 3;
    resp->files_infected = 2;
    tarn_ods_sync_infected_file *a = tarn_event_new_ods_sync_infected_file();
    a->path = strdup("/x/a");
    a->virus_name = strdup("V1");
    a->virus_major_type = 2;
    a->quarantine_id = strdup("abc");
    a->action = 4;
    a->error_code = 2;
    tarn_ods_sync_infected_file *b = tarn_event_new_ods_sync_infected_file();
    b->action = 5;
    b->error_code = 7;
    a->next = b;
    resp->infected_files = a;
    // action 4 is reported as 2 and 5 as 6. A quarantine id gets ".qtn" appended, a null text
    // becomes "", and error code 2 is reported as 0 while 7 is kept.
    EXPECT_EQ(convert_ods_sync_report(0, req, resp),
              R"({"errorCode":0,"batchID":"b-1","traceID":")" + std::string(48, 'T') +
                  R"(","numOfFileScanned":3,"numOfFileInfected":2,"infectedFiles":[)"
                  R"({"eventType":"am","event":{"path":"/x/a","virusName":"V1","virusMajorType":2,"action":2,"quarantineID":"abc.qtn","errorCode":0}},)"
                  R"({"eventType":"am","event":{"path":"","virusName":"","virusMajorType":0,"action":6,"quarantineID":"","errorCode":7}}]})");
    tarn_event_free_ods_sync_response(resp);
    tarn_event_free_ods_sync_request(req);
}

// What the common library counts for an entry's text beyond its printed
// object and comma: the four numbers at 11 characters, and ".qtn" when there
// is no quarantine id.
uint64_t CountedBeyondPrinted(const std::string &printed, bool has_qid)
{
    // Example: virusMajorType 1, action 1 and errorCode 0 have printed widths of 1, 1 and 1, so
    // the extra is 44 - 3 = 41, plus 4 when there is no quarantine id.
    cJSON *item = cJSON_Parse(printed.c_str());
    const cJSON *ev = cJSON_GetObjectItemCaseSensitive(item, "event");
    uint64_t widths = 0;
    for (const char *key : {"virusMajorType", "action", "errorCode"})
        widths += std::to_string(cJSON_GetObjectItemCaseSensitive(ev, key)->valueint).size();
    cJSON_Delete(item);
    // 11 characters is the width of the widest int32, "-2147483648".
    return 4 * 11 - widths + (has_qid ? 0 : 4);
}

// The report's texts as JSON escapes them, bytes that are not UTF-8 each
// replaced by U+FFFD, entries in list order; and what an entry is charged
// (its cost) covers its text in the report and its record, its text part
// following the printed entry byte for byte (a layout that drifts between
// the two fails here).
TEST(ScanSync, ReportEscapesTextsAndEntriesCostTheirText)
{
    const std::string controls(300, '\x01');
    const std::string fffd = "\xef\xbf\xbd";
    struct Entry {
        const char *what;
        std::string path, name;
        const char *qid;
        int32_t type, action, error;
        std::string printed;
    } entries[] = {
        {"quote, backslash, named controls", "/d/\"q\"\\b\n\t\r\b\f", "N", "q", 1, 0, 0,
         R"({"eventType":"am","event":{"path":"/d/\"q\"\\b\n\t\r\b\f","virusName":"N","virusMajorType":1,)"
         R"("action":1,"quarantineID":"q.qtn","errorCode":0}})"},
        {"other controls", controls, "\x1f", nullptr, -1, 25, -72, ""},
        {"UTF-8 and slash kept, widest numbers", "/d/\xc3\xa9t\xc3\xa9", std::string(63, 'V'), "id-1",
         INT32_MIN, 99, INT32_MAX,
         "{\"eventType\":\"am\",\"event\":{\"path\":\"/d/\xc3\xa9t\xc3\xa9\",\"virusName\":\"" + std::string(63, 'V') +
             R"(","virusMajorType":-2147483648,"action":0,"quarantineID":"id-1.qtn","errorCode":2147483647}})"},
        {"bytes that are not UTF-8", "/d/bad\xff\xfename\xc0\xaf\xed\xa0\x80-\xc3\xa9-\xe2\x82", "V\xc3", "q\x80", 2, 3,
         0, ""},
    };
    std::string escaped;
    // Each refused byte alone: a lone lead, an overlong form, a surrogate,
    // a sequence cut short; a valid character between them stays.
    entries[3].printed = R"({"eventType":"am","event":{"path":"/d/bad)" + fffd + fffd + "name" + fffd + fffd + fffd +
                         fffd + fffd + "-\xc3\xa9-" + fffd + fffd + R"(","virusName":"V)" + fffd +
                         R"(","virusMajorType":2,"action":4,"quarantineID":"q)" + fffd + R"(.qtn","errorCode":0}})";
    for (int i = 0; i < 300; ++i)
        escaped += "\\u0001";
    entries[1].printed = R"({"eventType":"am","event":{"path":")" + escaped +
                         R"(","virusName":"\u001f","virusMajorType":-1,"action":1,"quarantineID":"","errorCode":-72}})";
    const std::string none = R"({"errorCode":0,"numOfFileScanned":4,"numOfFileInfected":4,"infectedFiles":[]})";
    auto make = [](const Entry &e) {
        tarn_ods_sync_infected_file *f = tarn_event_new_ods_sync_infected_file();
        f->path = strdup(e.path.c_str());
        f->virus_name = strdup(e.name.c_str());
        f->quarantine_id = e.qid ? strdup(e.qid) : nullptr;
        f->virus_major_type = e.type;
        f->action = e.action;
        f->error_code = e.error;
        return f;
    };
    tarn_ods_sync_response *resp = tarn_event_new_ods_sync_response();
    resp->files_scanned = resp->files_infected = 4;
    tarn_ods_sync_infected_file **tail = &resp->infected_files;
    std::string all;
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.what);
        tarn_ods_sync_infected_file *f = make(e);
        // A copy of the response that holds only this entry, so each entry's report can be checked
        // on its own.
        tarn_ods_sync_response one = *resp;
        one.infected_files = f;
        f->next = nullptr;
        const std::string report = convert_ods_sync_report(0, nullptr, &one);
        // The expected report is the empty report without its closing "]}", then the entry, then
        // "]}".
        EXPECT_EQ(none.substr(0, none.size() - 2) + e.printed + "]}", report);
        EXPECT_TRUE(g_utf8_validate(report.data(), gssize(report.size()), nullptr));
        const size_t head = none.size() - 2;
        const std::string entry = report.substr(head, report.size() - head - 2);
        // The counted text bytes are the printed entry, one byte for the comma, and the extra from
        // CountedBeyondPrinted. Any drift between the printer and the counter fails here.
        EXPECT_EQ(entry.size() + 1 + CountedBeyondPrinted(entry, e.qid != nullptr),
                  tarn_ods_sync_infected_file_text_bytes(f));
        /* Text with its comma, the four numbers at their widest, and the record. */
        const uint64_t cost = tarn_ods_sync_infected_file_cost(f);
        // The cost is at least the printed text with its comma, the record and both strings, and
        // at most that plus fixed slack for the numbers and ids.
        EXPECT_GE(cost, e.printed.size() + 1 + sizeof(*f) + e.path.size() + e.name.size());
        EXPECT_LE(cost, e.printed.size() + 1 + 48 + 4 * 48 + sizeof(*f) + e.path.size() + e.name.size());
        all += (all.empty() ? "" : ",") + e.printed;
        *tail = f;
        tail = &f->next;
    }
    EXPECT_EQ(none.substr(0, none.size() - 2) + all + "]}", convert_ods_sync_report(0, nullptr, resp));
    // A null entry costs nothing.
    EXPECT_EQ(0u, tarn_ods_sync_infected_file_cost(nullptr));
    tarn_event_free_ods_sync_response(resp);
}

// The request's ids as the agent sent them: a byte of the batch id that is
// not UTF-8, and a trace id whose 48 bytes end inside a character, each
// refused byte a U+FFFD.
TEST(ScanSync, ReportOfByteIdsIsUtf8)
{
    // The trace is 46 ASCII bytes followed by a three-byte character, 49 bytes in all. The 48-byte
    // field keeps only two bytes of that character, and each of them becomes U+FFFD.
    const std::string fffd = "\xef\xbf\xbd", trace = std::string(46, 'T');
    tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
    ASSERT_EQ(0, convert_ods_sync_request(req, ("{\"batchID\":\"b\xff\",\"traceID\":\"" + trace +
                                                "\xe2\x82\xac\",\"action\":3,\"fileLists\":[]}")
                                                   .c_str()));
    // The single byte in the batch id that is not UTF-8 becomes one U+FFFD.
    EXPECT_EQ("{\"errorCode\":0,\"batchID\":\"b" + fffd + "\",\"traceID\":\"" + trace + fffd + fffd +
                  "\",\"numOfFileScanned\":0,\"numOfFileInfected\":0,\"infectedFiles\":[]}",
              convert_ods_sync_report(0, req, nullptr));
    tarn_event_free_ods_sync_request(req);
}
