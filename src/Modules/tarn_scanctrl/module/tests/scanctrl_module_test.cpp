// The scan control module's functions called directly: options, life cycle,
// configuration events, scan path, dispatch result and the handlers. Every
// event the module sends meets a test router, which records it and passes
// the module's own events back to it.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "modules_test_util.h"
#include "quarantine.h"
#include "sapscan_scan.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_module_test_util.h"
#include "scanctrl_tarn_module.h"
#include "tarn_lrucache.h"
#include "tarn_pelk.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/wait.h"
#include "zenta_testio.h"

// The module's top-N cache; TopNFile fills it directly and flushes it before and after.
extern TARNTopNScannedFilesCache topNScannedFiles;

namespace {

using namespace sctest;
namespace fs = std::filesystem;

// One record per routed event. The scan-result and table fields stay at their -1 and 0 defaults
// for other events.
struct Sent {
    uint32_t id = 0, src = 0, dst = 0, sync = 0;
    int virus_found = -1;
    std::string qid;
    int qtype = -1;
    uint32_t table_count = 0;
};

std::mutex g_mu;
std::vector<Sent> g_sent;
// Atomic because the router also runs on the module's own threads. While it is null, events are
// only recorded.
std::atomic<void *> g_module{nullptr};

// Stands in for the dispatcher. Every event is recorded, those addressed to the scan control
// module are delivered back into it, and the rest are answered 0.
int Router(tarn_event_t *ev, void **result, uint64_t *size)
{
    Sent s;
    s.id = ev->event_id;
    s.src = ev->src_module_id;
    s.dst = ev->dst_module_id;
    s.sync = ev->sync;
    // The scan-result fields are copied now, since the sender releases the event afterwards.
    if (ev->event_id == TARN_EVENT_CMDHANDLER_SCAN_RESULT && ev->payload) {
        auto *r = static_cast<tarn_scan_result *>(ev->payload);
        s.virus_found = r->virus_found;
        s.qid = r->quarantine_info ? r->quarantine_info : "";
        s.qtype = r->quarantine_type;
    }
    if (ev->event_id == TARN_EVENT_DISPATCHER_REGISTER_TABLE && ev->payload)
        s.table_count = static_cast<TARNDispatchEventTable *>(ev->payload)->count;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_sent.push_back(s);
    }
    if (ev->dst_module_id == TARN_MODULE_SCANCTRL && g_module.load())
        return scanctrl_tarn_module_receive_event(g_module.load(), ev, result, size);
    return 0;
}

size_t Count(uint32_t id)
{
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (const Sent &s : g_sent)
        n += s.id == id;
    return n;
}

std::vector<Sent> Taken(uint32_t id)
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<Sent> out;
    for (const Sent &s : g_sent)
        if (s.id == id)
            out.push_back(s);
    return out;
}

void ClearSent()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_sent.clear();
}

time_t g_now = 0;
// Installed with scanctrl_test_set_clock, so the hour-of-week lookup sees g_now instead of the
// wall clock.
time_t FixedClock()
{
    return g_now;
}

class Module : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // UTC makes the hour computed from the fixed times below independent of the host's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_NE(nullptr, init_tarn_ctx());
        // One router for the whole suite; each test only changes g_module.
        tarn_event_set_router(Router);
    }
    void SetUp() override
    {
        pelk_test_reset();
        ClearSent();
        // guests is made beside work, so the module's quarantine store resolves to
        // ../guests/<vm>/quarantined from inside work.
        fs::create_directories("work");
        fs::create_directories("guests");
        fs::current_path("work");
        tarn_test::WriteFile("mrv$ulk.001", kPatterns);
        tarn_test::WriteFile("pelk$oth.001", kPatterns);
        // Module waits are scaled down; tests that time the scheduler set their own scale.
        scanctrl_test_set_wait_scale(0.001);
    }
    void TearDown() override
    {
        // The stop's events are drained, and g_module is cleared before destroy, so the router no
        // longer delivers into a freed module.
        if (m_) {
            scanctrl_tarn_module_stop(m_);
            Drain();
            g_module = nullptr;
            scanctrl_tarn_module_destroy(m_);
        }
        // Clearing the clock hook leaves the next test on the wall clock.
        scanctrl_test_set_clock(nullptr);
        Drain();
    }
    static void Drain() { ASSERT_TRUE(tarn_test::WaitForNoPendingEvents()); }

    sctrl_manager *Start(const char *args = "")
    {
        // g_module is set before start, so the events start sends to the module itself reach it
        // through the router.
        m_ = static_cast<sctrl_manager *>(scanctrl_tarn_module_init(args));
        EXPECT_NE(nullptr, m_);
        g_module = m_;
        EXPECT_EQ(0, scanctrl_tarn_module_start(m_));
        return m_;
    }
    // Delivers straight into the module. With release false, the caller can still read the event's
    // result and must release the event itself.
    int Send(tarn_event_t *ev, bool release = true)
    {
        void *res = nullptr;
        uint64_t size = 0;
        int rc = scanctrl_tarn_module_receive_event(m_, ev, &res, &size);
        // A result given back through res is moved onto the event when the event has none; if the
        // caller already put one there, the extra is freed.
        if (res) {
            if (!ev->result) {
                ev->result = res;
                ev->result_size = size;
            } else {
                free(res);
            }
        }
        if (release)
            tarn_event_release(ev);
        return rc;
    }
    // The first int32 of the result; 12345 signals that no result came back.
    int IntResult(uint32_t id, void *payload, tarn_event_destructor_fn d = nullptr)
    {
        tarn_event_t *ev = Event(id, payload, d);
        int rc = Send(ev, false);
        EXPECT_EQ(0, rc);
        int v = ev->result ? *static_cast<int32_t *>(ev->result) : 12345;
        tarn_event_release(ev);
        return v;
    }
    // pelk is the PELK switch and size_mb the scan size limit, both passed to Global.
    int Configure(uint32_t pelk = 0, uint32_t size_mb = 0)
    {
        return Send(Event(TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, Global(pelk, size_mb), FreeGlobal));
    }
    int Assign(tarn_vm_config *v) { return Send(Event(TARN_EVENT_DISPATCHER_VM_CONFIG, v, FreeGuest)); }
    // Requests without a plug-in get one on their path.
    Verdict Scan(tarn_scan_request *req, uint32_t id = TARN_EVENT_SCANENGINE_SCAN_SYNC_1, uint32_t type = 1)
    {
        // A plug-in is opened on the request's path only when none was given and the file exists;
        // only that plug-in is closed here.
        XQIOPlugIn *io = nullptr;
        if (!req->ioplugin && req->path && fs::exists(req->path))
            req->ioplugin = io = zenta_testio_file_open(req->path, 0);
        tarn_event_t *ev = ScanEvent(req, id, type);
        Verdict v = Read(ev);
        // rc comes from the delivery, and action, virus_found and scanned are read again from the
        // event after the module has written them.
        v.rc = Send(ev, false);
        v = Verdict {v.rc, Read(ev).action, Read(ev).virus_found, Read(ev).scanned};
        tarn_event_release(ev);
        if (io)
            zenta_testio_file_close(io);
        return v;
    }
    std::string File(const std::string &name, const std::string &content)
    {
        std::string p = fs::absolute(name).string();
        tarn_test::WriteFile(p, content);
        return p;
    }

    et::Scratch scratch_;
    tarn_test::LogCapture log_;
    sctrl_manager *m_ = nullptr;
};

TEST_F(Module, OptionsAndTheirRanges)
{
    struct Case {
        const char *args;
        int max_objs, ipresolve, mmap;
    } cases[] = {
        {"max_objs=0", 8, 0, 4096},
        {"max_objs=9", 8, 0, 4096},
        {"max_objs=3,pelk_ipresolve_mode=2", 3, 2, 4096},
        {"pelk_ipresolve_mode=3", 8, 0, 4096},
        {"max_objs=2,foo,mmap_threshold=1", 2, 0, 4096},
        {"max_objs=2,=5,mmap_threshold=1", 2, 0, 4096},
        {"mmap_threshold=1,max_objs=", 8, 0, 1},
        {"max_objs=2,,mmap_threshold=1", 2, 0, 4096},
        {",max_objs=2", 8, 0, 4096},
    };
    // parse_arg resets every option to its default first: max_objs 8, ipresolve mode 0, mmap
    // threshold 4096. Out-of-range values (0 and 9 objects, mode 3) give the default. A pair
    // without '=', with an empty key, with an empty value, or an empty pair is skipped and the
    // rest still counts. A leading comma leaves max_objs at 8.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        parse_arg(c.args);
        EXPECT_EQ(c.max_objs, sctrl_max_objs);
        EXPECT_EQ(c.ipresolve, sctrl_pelk_ipresolve_mode);
        EXPECT_EQ(c.mmap, sctrl_mmap_threshold);
    }
    // Longer strings are cut at 512 characters: a pair past them is not seen.
    std::string pad = "x=" + std::string(497, '1') + ",";
    // 500 characters of padding plus "max_objs=3" make 510, inside the 512 that are read.
    ASSERT_EQ(500u, pad.size());
    parse_arg((pad + "max_objs=3").c_str());
    EXPECT_EQ(3, sctrl_max_objs);
    // The second pair begins at offset 511, so only its first character is within 512 and the
    // threshold keeps 4096.
    parse_arg((pad + "max_objs=3,mmap_threshold=7").c_str());
    EXPECT_EQ(4096, sctrl_mmap_threshold);
    // The ratio line prints the ratio, and defaults come back on every parse.
    log_.Clear();
    // After three options are set in one parse, an empty parse brings back -1 for the ratio and
    // file size and 2147483647 for the read unit.
    parse_arg("extract_file_ratio=42,extract_file_size=7,debug_read_unit=64");
    EXPECT_TRUE(log_.Contains("extract_file_radio=42"));
    EXPECT_EQ(64, sctrl_debug_read_unit);
    parse_arg("");
    EXPECT_EQ(-1, sctrl_extract_file_ratio);
    EXPECT_EQ(2147483647, sctrl_debug_read_unit);
    EXPECT_EQ(-1, am_engine_options()->extract_file_size);
}

TEST_F(Module, StartRegistersAnnouncesAndStops)
{
    // At scale 1.0 the scheduler really waits 600 s, so the timed stop below shows the wait being
    // cut short.
    scanctrl_test_set_wait_scale(1.0); // the scheduler's real 600 s
    Start();
    EXPECT_TRUE(log_.Contains("SCTRL module has started."));
    auto reg = Taken(TARN_EVENT_DISPATCHER_REGISTER_TABLE);
    ASSERT_EQ(1u, reg.size());
    // The module registers one dispatch table with 6 entries.
    EXPECT_EQ(6u, reg[0].table_count);
    Drain();
    ASSERT_EQ(1u, Count(TARN_EVENT_DISPATCHER_SCANCTRL_LOADED));

    // Nothing is served before the first global configuration.
    Verdict v = Scan(Request("vm-1", "/nowhere"));
    // Return code 3 answers a scan before the first global configuration.
    EXPECT_EQ(3, v.rc);
    EXPECT_TRUE(log_.Contains("SCTRL object has NOT been initialized."));
    // A restart without working objects announces the module again.
    EXPECT_EQ(0, Send(Event(TARN_EVENT_SCANENGINE_RESTART)));
    Drain();
    EXPECT_EQ(2u, Count(TARN_EVENT_DISPATCHER_SCANCTRL_LOADED));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, scanctrl_tarn_module_stop(m_));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the 600 s wait is cut short";
    Drain();
    EXPECT_EQ(1u, Count(TARN_EVENT_DISPATCHER_UNREGISTER_TABLE));
    auto stopping = Taken(TARN_EVENT_COMMON_SCANCTRL_STOPPING);
    ASSERT_EQ(1u, stopping.size());
    // The stopping notice goes to the real-time scan module.
    EXPECT_EQ(TARN_MODULE_RTSCAN, stopping[0].dst);
    EXPECT_TRUE(log_.Contains("SCTRL module has stopped."));
    // After a stop, a restart returns 3, a null module gives 3 to start and stop, and a null event
    // gives 8.
    EXPECT_EQ(3, Send(Event(TARN_EVENT_SCANENGINE_RESTART)));
    EXPECT_EQ(3, scanctrl_tarn_module_start(nullptr));
    EXPECT_EQ(3, scanctrl_tarn_module_stop(nullptr));
    EXPECT_EQ(8, scanctrl_tarn_module_receive_event(m_, nullptr, nullptr, nullptr));
}

TEST_F(Module, StartRemovesCopiesOfCutShortCleans)
{
    // Copies of infected files that cleans cut short by a crash left.
    fs::create_directories("zenta/tmp");
    // Only the first name is one of the module's leftover copies: it is removed at start, while
    // the two-letter suffix and the engine's file stay.
    tarn_test::WriteFile("zenta/tmp/clean_virus.Ab12Cd", "xx DENY-ME-PLEASE xx");
    tarn_test::WriteFile("zenta/tmp/clean_virus.zz", "not one of ours");
    tarn_test::WriteFile("zenta/tmp/engine.tmp", "the engine's own");
    Start();
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator("zenta/tmp"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::vector<std::string>({"clean_virus.zz", "engine.tmp"}), names);
}

TEST_F(Module, SchedulerRecountsUntilStopped)
{
    // 600 s scaled by 0.0001 is a 60 ms period.
    scanctrl_test_set_wait_scale(0.0001); // 60 ms
    Start();
    ASSERT_TRUE(tarn_test::WaitFor([] { return Count(TARN_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC) >= 2; }));
    scanctrl_tarn_module_stop(m_);
    Drain();
    const size_t n = Count(TARN_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC);
    // 150 ms covers more than two periods, so an unchanged count shows that the stop ended the
    // recounting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(n, Count(TARN_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC));
}

TEST_F(Module, CloudRatingBinding)
{
    Start();
    // Start calls the PELK binding's first entry once.
    EXPECT_EQ(1u, pelk_test_calls(0));
    ClearSent();
    // The PELK purge callback sends the real-time purge synchronously (sync 1).
    EXPECT_EQ(0, pelk_test_call_purge());
    auto purge = Taken(TARN_EVENT_RTSCAN_PURGE_CACHES);
    ASSERT_EQ(1u, purge.size());
    EXPECT_EQ(1u, purge[0].sync);

    EXPECT_EQ(0, Configure(1));
    EXPECT_EQ(1u, pelk_test_calls(2)) << "enable 1 starts server checking";
    EXPECT_EQ(1u, pelk_test_calls(4)) << "the new object gets its handle";
    // A scan whose cloud query failed is reported to the cloud module.
    ASSERT_EQ(0, Assign(Guest("vm-1")));
    Scan(Request("vm-1", File("cloud.txt", "xx CLOUD-QUERY-FAILS xx")));
    EXPECT_EQ(1u, pelk_test_calls(6));
    EXPECT_TRUE(log_.Contains("pELK Query error, report to tarn pELK module."));
    pelk_test_fail_config(7);
    // A PELK refusal returns its own code 7: the size stays 0 and pelk_enable stays 1, because the
    // handler returns before anything else.
    EXPECT_EQ(7, Configure(0, 5));
    EXPECT_EQ(0u, sctrl_get_max_file_scan_size()) << "a refused configuration changes nothing";
    EXPECT_EQ(1, m_->pelk_enable);
    pelk_test_fail_config(0);
    EXPECT_EQ(0, Configure(0));
    // Switching PELK off stops server checking at least once.
    EXPECT_GE(pelk_test_calls(3), 1u);

    scanctrl_tarn_module_stop(m_);
    scanctrl_tarn_module_destroy(m_);
    m_ = nullptr;
    g_module = nullptr;
    // Destroy calls entry 1 once.
    EXPECT_EQ(1u, pelk_test_calls(1));

    pelk_test_reset();
    pelk_test_fail_init(1);
    log_.Clear();
    Start();
    EXPECT_TRUE(log_.Contains("initialization pELK module error"));
    // With PELK initialization failed, the module runs without it: enabling is accepted with 0, no
    // PELK entry 2 to 5 is called, and the switch stays 0.
    EXPECT_EQ(0, Configure(1));
    EXPECT_EQ(0u, pelk_test_calls(2) + pelk_test_calls(3) + pelk_test_calls(4) + pelk_test_calls(5));
    EXPECT_EQ(0, m_->pelk_enable);
}

TEST_F(Module, GlobalConfigurationBuildsAndRebuilds)
{
    Start();
    ClearSent();
    // The first configuration creates object 0 and makes it the working one.
    EXPECT_EQ(0, Configure(0, 3));
    EXPECT_EQ(1, m_->working);
    EXPECT_EQ(0, m_->current);
    EXPECT_EQ(3u, sctrl_get_max_file_scan_size());
    // The next event sends the purge exactly once.
    Send(Event(0x0047D0FFu));
    Send(Event(0x0047D0FFu));
    EXPECT_EQ(1u, Count(TARN_EVENT_RTSCAN_PURGE_CACHES));

    // Same switch, same engine settings: only the size changes.
    EXPECT_EQ(0, Configure(0, 9));
    // Only the size changed and no change function reported 1, so the handler does not restart and
    // current stays 0.
    EXPECT_EQ(0, m_->current);
    EXPECT_EQ(9u, sctrl_get_max_file_scan_size());

    // An agent-made configuration shields against one that is not.
    tarn_global_config *g = Global(0, 4, 1);
    EXPECT_EQ(0, Send(Event(TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, g, FreeGlobal)));
    EXPECT_EQ(0, Configure(0, 5));
    // The non-agent size 5 was skipped, so the agent's 4 remains.
    EXPECT_EQ(4u, sctrl_get_max_file_scan_size());
    EXPECT_TRUE(log_.Contains("is configured by agent, so skip the configuration"));

    // A pattern update restarts: the old object goes once idle.
    EXPECT_EQ(0, Send(Event(TARN_EVENT_DISPATCHER_PATTERN_UPDATE)));
    Drain();
    Send(Event(0x0047D0FFu));
    // The pattern update built object 1. Once object 0 was idle, the next event removed it,
    // leaving one working object.
    EXPECT_EQ(1, m_->current);
    EXPECT_EQ(1, m_->working);
    EXPECT_EQ(nullptr, m_->objs[0]);

    // An event without a payload is logged and still answered 0.
    EXPECT_EQ(0, Send(Event(TARN_EVENT_DISPATCHER_GLOBAL_CONFIG)));
    EXPECT_TRUE(log_.Contains("NULL == pglobal_config"));
}

TEST_F(Module, RestartWithEveryObjectBusyFails)
{
    Start("max_objs=2");
    ASSERT_EQ(0, Configure());
    // Handlers run under sctrl_mutex, so calling the restart directly takes it too. A running
    // count above 0 marks an object busy.
    pthread_mutex_lock(&sctrl_mutex);
    m_->objs[0]->running.Add(1);
    // Slot 0 is busy and slot 1 is free, so the restart succeeds into slot 1.
    EXPECT_EQ(0, scanctrl_restart_sctrl(m_));
    m_->objs[1]->running.Add(1);
    // With both of the 2 slots busy, the restart returns 11 and current stays 1.
    EXPECT_EQ(11, scanctrl_restart_sctrl(m_));
    EXPECT_EQ(1, m_->current);
    m_->objs[0]->running.Add(-1);
    m_->objs[1]->running.Add(-1);
    pthread_mutex_unlock(&sctrl_mutex);
    EXPECT_TRUE(log_.Contains("SCTRL Object table is full. (Couldn't restart now)"));
}

TEST_F(Module, AssignmentEdges)
{
    Start();
    ASSERT_EQ(0, Configure());
    ASSERT_EQ(0, Assign(Guest("vm-1")));
    const size_t one = g_list_length(m_->config_manager->configs);
    EXPECT_EQ(1u, one);

    struct Bad {
        const char *name;
        void (*edit)(tarn_vm_config *);
        const char *line;
    } bad[] = {
        {"hour 100 equals the count", [](tarn_vm_config *v) { v->am_assignment.realtime_scan_index[100] = 2; },
         "ERROR realtime_scan_index >= pset_am_vm_config->n_am_config"},
        {"index -2", [](tarn_vm_config *v) { v->am_assignment.manual_scan_index = -2; },
         "ERROR manual_scan_index >= pset_am_vm_config->n_am_config"},
        {"null entry named", [](tarn_vm_config *v) {
             tarn_event_free_am_config(v->am_config[1]);
             v->am_config[1] = nullptr;
             v->am_assignment.schedule_scan_index = 1;
         },
         "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config"},
        {"1025 profiles", [](tarn_vm_config *v) { v->n_am_config = 1025; }, "ERROR n_am_config"},
        {"negative count", [](tarn_vm_config *v) { v->n_am_config = -1; }, "ERROR n_am_config"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        log_.Clear();
        // Each case starts from two profiles with every hour on profile 0; config_id 50 sets
        // profile 0 apart from profile 1.
        tarn_vm_config *v = Guest("vm-1", 2, 0);
        v->am_config[0]->config_id = 50;
        const int real = v->n_am_config;
        b.edit(v);
        // No destructor is given, so the test frees the payload itself. The real count is restored
        // first because an edit may have broken it, and the payload is cleared before release.
        tarn_event_t *ev = Event(TARN_EVENT_DISPATCHER_VM_CONFIG, v, nullptr);
        EXPECT_EQ(-1, Send(ev, false));
        v->n_am_config = real;
        tarn_event_free_vm_config(v);
        ev->payload = nullptr;
        tarn_event_release(ev);
        EXPECT_TRUE(log_.Contains(b.line));
        EXPECT_TRUE(log_.Contains("ERROR scanctrl_tarn_module_handle_am_assignment_event()"));
    }

    // Two equal profiles share one configuration; a reassignment drops the
    // records nothing uses any more, with their engine objects.
    tarn_vm_config *v = Guest("vm-2", 2, 0);
    v->am_assignment.manual_scan_index = 1;
    ASSERT_EQ(0, Assign(v));
    EXPECT_EQ(1u, g_list_length(m_->config_manager->configs));
    v = Guest("vm-1", 1);
    v->am_config[0]->config_id = 77;
    v->am_config[0]->cpu_limit = 50;
    // Reassigning vm-1 and then vm-2 to profile 77 drops the old record's references to 0.
    // drop_unused then deletes it with its engine, leaving one record and one engine.
    ASSERT_EQ(0, Assign(v));
    v = Guest("vm-2", 1);
    v->am_config[0]->config_id = 77;
    v->am_config[0]->cpu_limit = 50;
    ASSERT_EQ(0, Assign(v));
    EXPECT_EQ(1u, g_list_length(m_->config_manager->configs));
    EXPECT_EQ(1u, g_list_length(m_->objs[m_->current]->engine_manager->engines));
    EXPECT_TRUE(log_.Contains("delete am_config_info"));
    // Neither a local nor a guest threshold was set, so the value stays 128.
    EXPECT_EQ(128u, final_process_chain_info_size_threshold_kb);
}

TEST_F(Module, ProfileOfTheHourAndTheSizeLimit)
{
    Start();
    ASSERT_EQ(0, Configure());
    tarn_vm_config *v = Guest("vm-1", 3, 0);
    v->am_config[1]->config_id = 14;
    v->am_config[2]->config_id = 167;
    // The index is the hour of the week: days since the week start times 24, plus the hour.
    v->am_assignment.realtime_scan_index[14] = 1;
    v->am_assignment.realtime_scan_index[167] = 2;
    ASSERT_EQ(0, Assign(v));
    scanctrl_test_set_clock(FixedClock);
    struct Hour {
        time_t t;
        int config;
    } hours[] = {
        {1700352000 + 14 * 3600 + 1800, 14},                  // Sunday 14:30 UTC
        {1700352000 + 6 * 86400 + 23 * 3600 + 59 * 60, 167}, // Saturday 23:59
        {1700352000 + 86400 + 3 * 3600, 0},                   // Monday 03:00
    };
    // 14:30 on the first day is hour 0 * 24 + 14 = 14, and 23:59 on the sixth day after is 6 * 24
    // + 23 = 167. Hour 1 * 24 + 3 = 27 was not edited, so it keeps the profile that Guest gave it,
    // which answers 0.
    for (const Hour &h : hours) {
        g_now = h.t;
        struct ProfileQuery {
            char vm[48];
            int32_t type;
        } *q = static_cast<ProfileQuery *>(calloc(1, sizeof(ProfileQuery)));
        strcpy(q->vm, "vm-1");
        q->type = TARN_PROFILE_TYPE_REALTIME;
        EXPECT_EQ(h.config, IntResult(TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG, q)) << h.t;
    }
    scanctrl_test_set_clock(nullptr);

    const std::string small = File("small.txt", std::string(10, 'a'));
    struct Limit {
        uint32_t mb;
        const char *line;
    } limits[] = {
        {0, "max_file_scan_size_bytes:2147483647"},
        {2048, "max_file_scan_size_bytes:2147483647"},
        {2047, "max_file_scan_size_bytes:2146435072"},
    };
    // 0 means no limit and is logged as 2147483647. 2048 MB would be 2147483648 bytes, which is
    // held at 2147483647. 2047 MB is 2047 * 1048576 = 2146435072 bytes.
    for (const Limit &l : limits) {
        log_.Clear();
        sctrl_set_max_file_scan_size(l.mb);
        Verdict r = Scan(Request("vm-1", small));
        EXPECT_EQ(TARN_SCAN_CLEAN, r.virus_found);
        EXPECT_TRUE(log_.Contains(l.line)) << l.mb;
    }
}

TEST_F(Module, ScanPathSkips)
{
    // audit_performance=1 makes every scan log its time.
    Start("audit_performance=1");
    ASSERT_EQ(0, Configure(0, 1));
    tarn_vm_config *v = Guest("vm-1");
    v->am_config[0]->scan_mode = 1;
    ASSERT_EQ(0, Assign(v));
    const std::string clean = File("clean.txt", "nothing here");
    const std::string big = File("big.bin", std::string(1048577, 'b'));
    const std::string empty = File("empty.txt", "");

    // A guest that is not in the table.
    Verdict r = Scan(Request("vm-9", clean));
    // Return code 12 answers a guest that is not in the table.
    EXPECT_EQ(12, r.rc);
    EXPECT_TRUE(log_.Contains("(vm-9) can not found vm."));

    struct Case {
        const char *name;
        std::string path;
        uint16_t profile, kind;
        int virus_found, action;
    } cases[] = {
        {"clean", clean, TARN_PROFILE_TYPE_MANUAL, 1, 1, 1},
        {"over the limit", big, TARN_PROFILE_TYPE_MANUAL, 1, 8, 1},
        {"empty", empty, TARN_PROFILE_TYPE_MANUAL, 1, 8, 1},
        {"close with scan_mode 1", clean, TARN_PROFILE_TYPE_REALTIME, TARN_FILE_EVENT_CLOSE, 14, 2},
        {"open with scan_mode 1", clean, TARN_PROFILE_TYPE_REALTIME, TARN_FILE_EVENT_OPEN, 1, 1},
    };
    // With a 1 MB limit, 1048577 bytes is one byte over and reports 8, and an empty file also
    // reports 8. With scan_mode 1, a real-time close event reports 14 with action 2, while an open
    // event is scanned as clean.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_scan_request *req = Request("vm-1", c.path, c.profile);
        req->file_event_type = c.kind;
        XQIOPlugIn *io = zenta_testio_file_open(c.path.c_str(), 0);
        req->ioplugin = io;
        r = Scan(req);
        zenta_testio_file_close(io);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.virus_found, r.virus_found);
        EXPECT_EQ(c.action, r.action);
    }
    EXPECT_TRUE(log_.Contains("skip ZENTA scan:"));
    EXPECT_TRUE(log_.Contains("[SCAN] (0) time:(")) << "audit_performance times each scan";

    // Asynchronous file events and a stopping module scan nothing.
    tarn_scan_request *req = Request("vm-1", clean);
    // Requests flagged as asynchronous file events are answered without a scan: action 0, and no
    // report.
    req->flags = TARN_SCAN_REQ_FLAG_ASYNC_FILE_EVENT;
    r = Scan(req);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(0, r.action);
    // After notify_stop, scans are answered with action 0, and no scan result is sent.
    scanctrl_tarn_module_notify_stop(m_);
    r = Scan(Request("vm-1", clean));
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(0, r.action);
    EXPECT_EQ(0u, Count(TARN_EVENT_CMDHANDLER_SCAN_RESULT));
    // A scan event without a request gives 12.
    EXPECT_EQ(12, Send(Event(TARN_EVENT_SCANENGINE_SCAN_SYNC_1)));
}

TEST_F(Module, DetectionsAreReportedPerDeliveryEvent)
{
    Start();
    ASSERT_EQ(0, Configure());
    tarn_vm_config *guest = Guest("vm-1");
    // Per-type actions of the profile travel in the result: the engine's
    // callback picks the detection's action from them.
    for (int t = 0; t < TARN_NR_MALWARE_TYPES; ++t) {
        // First actions 1 up to TARN_NR_MALWARE_TYPES by type, and second action 25 for all.
        guest->am_config[0]->action_1st_by_type[t] = uint8_t(t + 1);
        guest->am_config[0]->action_2nd_by_type[t] = 25;
    }
    ASSERT_EQ(0, Assign(guest));
    const std::string bad = File("bad.txt", "xx DENY-ME-PLEASE xx");

    Verdict r = Scan(Request("vm-1", bad));
    EXPECT_EQ(2, r.virus_found);
    EXPECT_EQ(3, r.action);
    Drain();
    EXPECT_EQ(1u, Count(TARN_EVENT_CMDHANDLER_SCAN_RESULT));

    // A result of another type counts as absent: untouched, and reported.
    tarn_scan_request *req = Request("vm-1", bad);
    XQIOPlugIn *io = zenta_testio_file_open(bad.c_str(), 0);
    req->ioplugin = io;
    // Result type 2 is not the kind of result the module writes: it is logged, left at 0, and
    // reported with the on-demand scan module as the source.
    tarn_event_t *ev = ScanEvent(req, TARN_EVENT_SCANENGINE_SCAN_SYNC_1, 2);
    EXPECT_EQ(0, Send(ev, false));
    EXPECT_EQ(0u, static_cast<EventDispatchResult *>(ev->result)->result);
    tarn_event_release(ev);
    EXPECT_TRUE(log_.Contains("Invalid EventDispatchResult, file="));
    Drain();
    auto reports = Taken(TARN_EVENT_CMDHANDLER_SCAN_RESULT);
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(TARN_MODULE_ODS, reports[1].src);

    // 0x47D010 and 0x0FFFFC0D hand the result back; 0x0FFFFC0E drops it.
    for (uint32_t id : {TARN_EVENT_SCANENGINE_SCAN_SYNC, TARN_EVENT_COMMON_SCAN_SYNC_1, TARN_EVENT_COMMON_SCAN_SYNC_2}) {
        req = Request("vm-1", bad);
        req->ioplugin = io;
        ev = ScanEvent(req, id, 0);
        EXPECT_EQ(0, Send(ev, false));
        // The third id hands no result back; the other two return the scan result with its action
        // table.
        if (id == TARN_EVENT_COMMON_SCAN_SYNC_2) {
            EXPECT_EQ(nullptr, ev->result);
        } else {
            ASSERT_NE(nullptr, ev->result);
            const auto *res = static_cast<tarn_scan_result *>(ev->result);
            EXPECT_EQ(2, res->virus_found);
            EXPECT_EQ(1, res->action_by_type[0]);
            EXPECT_EQ(TARN_NR_MALWARE_TYPES, res->action_by_type[TARN_NR_MALWARE_TYPES - 1]);
            // The entry just past the per-type first actions holds the second action 25.
            EXPECT_EQ(25, res->action_by_type[TARN_NR_MALWARE_TYPES]);
        }
        tarn_event_release(ev);
    }
    zenta_testio_file_close(io);
    Drain();
    // The three deliveries added no report: the count is still 2.
    EXPECT_EQ(2u, Count(TARN_EVENT_CMDHANDLER_SCAN_RESULT));
}

// A guest's document that arrives while the module has no engine (before
// any global configuration, or after one whose main pattern was missing) is
// kept: the configuration that brings the engine scans the guest with it.
TEST_F(Module, AGuestAppliedWithoutAnEngineScansOnceTheEngineComes)
{
    struct Case {
        const char *name;
        bool configured_without_pattern;
    } cases[] = {{"before any global configuration", false}, {"after one that found no pattern", true}};
    // Each case runs its own module life, and clears m_ so TearDown finds nothing to stop.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const std::string bad = File("bad.txt", "xx DENY-ME-PLEASE xx");
        if (c.configured_without_pattern) {
            // Hiding the main pattern makes the configuration fail with SCTRL_RC_CREATE, and no
            // object exists.
            fs::rename("mrv$ulk.001", "held.001");
            ASSERT_EQ(SCTRL_RC_CREATE, Configure());
            EXPECT_TRUE(log_.Contains("ZENTA pattern not found."));
            fs::rename("held.001", "mrv$ulk.001");
        }
        EXPECT_EQ(SCTRL_NO_OBJECT, m_->current);
        // The guest is accepted with no object, but its scans are refused with 3 until an engine
        // exists.
        EXPECT_EQ(0, Assign(Guest("vm-1")));
        EXPECT_EQ(3, Scan(Request("vm-1", bad)).rc) << "no engine yet";

        // This agent-made configuration brings the engine, and the kept guest record is scanned
        // with it.
        ASSERT_EQ(0, Send(Event(TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, Global(0, 0, 1), FreeGlobal)));
        const Verdict r = Scan(Request("vm-1", bad));
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(2, r.virus_found) << "scanned with the guest's document";
        EXPECT_EQ(1, r.scanned);

        scanctrl_tarn_module_stop(m_);
        Drain();
        g_module = nullptr;
        scanctrl_tarn_module_destroy(m_);
        m_ = nullptr;
    }
}

// A level-2 detection that the profile passes is backed up for submission
// when the profile asks for it, and the report names the backup.
TEST_F(Module, SuspiciousFileIsBackedUpWhenTheProfileSubmits)
{
    Start();
    ASSERT_EQ(0, Configure());
    tarn_vm_config *guest = Guest("vm-1", 2);
    guest->am_config[1]->soSubmissionEnabled = 1;
    // Profile 1, which submits, serves manual scans; the scheduled slot keeps Guest's profile,
    // which does not.
    guest->am_assignment.manual_scan_index = 1;
    ASSERT_EQ(0, Assign(guest));
    const std::string path = File("suspicious.txt", "xx SUSPICIOUS-LEVEL-TWO xx");
    const std::string store = "../guests/vm-1/quarantined";

    // The scheduled slot's profile does not submit: nothing is kept.
    Verdict r = Scan(Request("vm-1", path, TARN_PROFILE_TYPE_SCHEDULED));
    EXPECT_EQ(2, r.virus_found);
    EXPECT_EQ(1, r.action) << "a pass action lets the file through";
    EXPECT_TRUE(log_.Contains("bypass file: soSubmissionEnabled=0, miro_detection_level=2"));
    Drain();
    auto reports = Taken(TARN_EVENT_CMDHANDLER_SCAN_RESULT);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("", reports[0].qid);

    r = Scan(Request("vm-1", path));
    EXPECT_EQ(2, r.virus_found);
    EXPECT_EQ(1, r.action);
    EXPECT_TRUE(log_.Contains("bypass file: soSubmissionEnabled=1, miro_detection_level=2"));
    EXPECT_TRUE(log_.Contains("Backup suspicious file done - ret=0"));
    Drain();
    reports = Taken(TARN_EVENT_CMDHANDLER_SCAN_RESULT);
    ASSERT_EQ(2u, reports.size());
    ASSERT_NE("", reports[1].qid) << "the report names the backup";
    // Quarantine type 1 marks a suspicious-object backup, which keeps the original file in place.
    EXPECT_EQ(1, reports[1].qtype) << "a suspicious-object backup";
    EXPECT_TRUE(fs::exists(store + "/" + reports[1].qid + ".qtn"));
    EXPECT_EQ("xx SUSPICIOUS-LEVEL-TWO xx", tarn_test::ReadFile(path)) << "a backup keeps the file";
}

TEST_F(Module, RestartAndStopWhileAScanIsInside)
{
    Start();
    ASSERT_EQ(0, Configure());
    ASSERT_EQ(0, Assign(Guest("vm-1")));
    const std::string bad = File("held.txt", "xx DENY-ME-PLEASE xx");
    HeldIo held(bad);
    Verdict v;
    std::thread scan([&] {
        tarn_scan_request *req = Request("vm-1", bad);
        req->ioplugin = held.io();
        v = Scan(req);
    });
    // The held plug-in keeps the scan inside the engine of object 0 until Release.
    ASSERT_TRUE(held.WaitEntered());
    // The restart replaces the object and the guest's profile; the scan
    // keeps its engine object and configuration until it ends.
    EXPECT_EQ(0, Send(Event(TARN_EVENT_DISPATCHER_PATTERN_UPDATE)));
    Drain();
    tarn_vm_config *g = Guest("vm-1");
    g->am_config[0]->config_id = 9;
    ASSERT_EQ(0, Assign(g));
    // This event's cleanup keeps the busy object 0 next to the new object 1, so two are working.
    Send(Event(0x0047D0FFu));
    EXPECT_EQ(2, m_->working);
    EXPECT_TRUE(log_.Contains("sctrl_manager_clean() - don't clean objects: 0 shutdown=1 running=1"));
    // A stop while the scan stays inside gives up waiting.
    scanctrl_tarn_module_stop(m_);
    EXPECT_TRUE(log_.Contains("SCTRL module stop pending..."));
    // The stop removes the idle new object and gives up on the busy one.
    EXPECT_EQ(1, m_->working) << "the idle new object went, the busy one stays";
    held.Release();
    scan.join();
    EXPECT_EQ(2, v.virus_found);
    EXPECT_EQ(3, v.action);
    // The cleanup is called under sctrl_mutex, as the handlers are; with the scan over, the last
    // object goes.
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager_clean(m_);
    pthread_mutex_unlock(&sctrl_mutex);
    EXPECT_EQ(0, m_->working);
}

TEST_F(Module, ProcessChainOnlyForAProcessAndWithinTheThreshold)
{
    Start();
    ASSERT_EQ(0, Configure());
    tarn_vm_config *v = Guest("vm-1");
    v->xdrWaveFieldsEnabled = 1;
    ASSERT_EQ(0, Assign(v));
    EXPECT_EQ(1, final_xdr_wave_fields_enabled);
    const std::string bad = File("chain.txt", "xx DENY-ME-PLEASE xx");
    auto inventory_queries = [] {
        std::lock_guard<std::mutex> g(g_mu);
        size_t n = 0;
        for (const Sent &s : g_sent)
            n += s.dst == TARN_MODULE_METAINV;
        return n;
    };
    ClearSent();
    EXPECT_EQ(3, Scan(Request("vm-1", bad)).action);
    Drain();
    // A request with pid 0 sends nothing to the inventory module; pid 4242 does.
    EXPECT_EQ(0u, inventory_queries()) << "pid 0 asks nothing";
    tarn_scan_request *req = Request("vm-1", bad);
    req->pid = 4242;
    EXPECT_EQ(3, Scan(req).action);
    Drain();
    EXPECT_GT(inventory_queries(), 0u);
    EXPECT_EQ(2u, Count(TARN_EVENT_CMDHANDLER_SCAN_RESULT));

    struct Case {
        size_t bytes;
        uint32_t kb;
        int fits;
    } cases[] = {{131072, 128, 1}, {131073, 128, 0}, {0, 0, 1}, {1, 0, 0}, {5000000, 4194304, 1}};
    // The threshold is in KB, so 128 KB is 131072 bytes: that size fits and one byte more does
    // not. A 0 threshold fits only 0 bytes. 4194304 KB is 2^32 bytes, past uint32_t, and 5000000
    // bytes still fits.
    for (const Case &c : cases)
        EXPECT_EQ(c.fits, sctrl_process_chain_fits(c.bytes, c.kb)) << c.bytes << " " << c.kb;
}

TEST_F(Module, RealTimeScanConfigOfAGuest)
{
    Start();
    ASSERT_EQ(0, Configure());
    // Two profiles, with every hour and the scheduled slot at -1.
    tarn_vm_config *v = Guest("vm-1", 2, -1);
    v->am_config[1]->config_id = 5;
    v->am_config[1]->extlist_Process = strdup("js");
    v->am_assignment.realtime_scan_index[5] = 1;
    v->am_assignment.manual_scan_index = 0;
    v->sensor.enabled = 1;
    // The records are built directly, as the assignment handler builds them, and passed in order
    // of the profiles.
    scanctrl_am_config_info *infos[2] = {scanctrl_am_config_add(m_->config_manager, v->am_config[0]),
                                         scanctrl_am_config_add(m_->config_manager, v->am_config[1])};
    tarn_rtscan_config *c = generate_rtscan_config(v, infos);
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("vm-1", c->vm_id);
    ASSERT_EQ(2, c->count);
    ASSERT_NE(nullptr, c->filters[1]);
    EXPECT_EQ(1, c->filters[1]->scan_ext.count);
    EXPECT_EQ(1, c->realtime_scan_index[5]);
    EXPECT_EQ(-1, c->realtime_scan_index[6]);
    EXPECT_EQ(0, c->manual_scan_index);
    EXPECT_EQ(-1, c->schedule_scan_index);
    // Hour 5 has a profile and the sensor is on, so exactly these two flags are set.
    EXPECT_EQ(TARN_RTSCAN_HAS_HOUR_PROFILE | TARN_RTSCAN_SENSOR_ENABLED, c->flags);
    rtscan_config_delete(c);
    tarn_event_free_vm_config(v);
}

TEST(Decision, ActionAndReport)
{
    struct Case {
        int vf, a1, a2, err, kind;
        int action, report;
    } cases[] = {
        {2, 2, 25, 0, 1, 3, 1},  {2, 3, 25, 0, 1, 1, 1},  {2, 3, 25, -1, 1, 1, 1}, {2, 3, 2, -1, 1, 3, 1},
        {2, 4, 25, -1, 1, 1, 1}, {2, 25, 25, 0, 1, 1, 1}, {2, 0, 2, -1, 1, 3, 1},  {4, 2, 25, 0, 1, 3, 1},
        {4, 3, 25, 0, 1, 1, 0},  {14, 0, 0, 0, 2, 2, 0},  {14, 0, 0, 0, 1, 1, 0},  {1, 2, 2, 0, 1, 1, 0},
        {0, 2, 2, 0, 1, 2, 0},   {3, 2, 2, 0, 1, 2, 0},   {6, 2, 2, 0, 1, 1, 0},   {8, 2, 2, 0, 1, 1, 0},
    };
    // Each row gives virus_found, first action, second action, the first action's error and the
    // file event kind, starting from action 1. Found 2 with first action 2 gives 3. First action 3
    // failing with second action 2 gives 3. Found 4 with first action 3 is not reported. Found 14
    // gives 2 for kind 2 and 1 for kind 1. Found 0 and 3 give 2. Found 1, 6 and 8 give 1 and are
    // not reported.
    for (const Case &c : cases) {
        tarn_scan_result *r = tarn_event_new_scan_result();
        r->virus_found = c.vf;
        r->act_1st = uint8_t(c.a1);
        r->act_2nd = uint8_t(c.a2);
        r->act_1st_error_code = c.err;
        r->file_event_type = uint16_t(c.kind);
        int action = 1;
        scanctrl_determine_send_dispatch_result(r, &action);
        EXPECT_EQ(c.action, action) << c.vf << "/" << c.a1 << "/" << c.a2 << "/" << c.err;
        EXPECT_EQ(c.report, r->report) << c.vf << "/" << c.a1;
        tarn_event_free_scan_result(r);
    }
}

TEST_F(Module, Handlers)
{
    // The kycpr pattern file gives the metrics a version to report.
    fs::copy_file(fs::path(ENGINE_FIXTURES) / "kycpr.005", "kycpr.005");
    Start();
    ASSERT_EQ(0, Configure());
    tarn_vm_config *v = Guest("Vm-Mixed");
    v->am_config[0]->config_id = 31;
    v->am_config[0]->extlist_Process = strdup("exe,com");
    v->am_config[0]->scan_dir_list = strdup("/srv");
    v->am_config[0]->exception_dir_list = strdup("/tmp/a,/tmp/b,/tmp/c");
    v->am_config[0]->rtscan_switch = 0;
    ASSERT_EQ(0, Assign(v));

    struct ProfileQuery {
        char vm[48];
        int32_t type;
    };
    auto query = [](const char *vm, int type) {
        auto *q = static_cast<ProfileQuery *>(calloc(1, sizeof(ProfileQuery)));
        strcpy(q->vm, vm);
        q->type = type;
        return q;
    };
    // Type 2 answers the profile's config_id 31; an unknown guest and a missing query both answer
    // -2.
    EXPECT_EQ(31, IntResult(TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG, query("Vm-Mixed", 2)));
    EXPECT_EQ(-2, IntResult(TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG, query("nobody", 2)));
    EXPECT_EQ(-2, IntResult(TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG, nullptr));

    // Type 3 hands back a copy of the profile; an unknown guest or a missing query gives 254.
    tarn_event_t *ev = Event(TARN_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, query("Vm-Mixed", 3));
    EXPECT_EQ(0, Send(ev, false));
    ASSERT_NE(nullptr, ev->result);
    EXPECT_EQ(31, static_cast<tarn_am_config *>(ev->result)->config_id);
    tarn_event_release(ev);
    EXPECT_EQ(254, Send(Event(TARN_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, query("nobody", 3))));
    EXPECT_EQ(254, Send(Event(TARN_EVENT_SCANENGINE_GET_DUP_MS_CONFIG)));

    // The filter is built from the guest's profile: "exe,com" becomes 2 extensions, "/srv" 1
    // directory and three exception folders 3. The reserved list is never copied and stays zeroed.
    ev = Event(TARN_EVENT_COMMON_START_ODS, query("Vm-Mixed", 2));
    EXPECT_EQ(0, Send(ev, false));
    ASSERT_NE(nullptr, ev->result);
    auto *f = static_cast<tarn_rtscan_filter *>(ev->result);
    ASSERT_EQ(2, f->scan_ext.count);
    EXPECT_STREQ("com", f->scan_ext.items[1]);
    EXPECT_EQ(1, f->scan_dir.count);
    EXPECT_EQ(0, f->exclude_ext.count);
    EXPECT_EQ(3, f->exclude_dir.count);
    EXPECT_EQ(0, f->reserved.count);
    EXPECT_EQ(nullptr, f->reserved.items);
    EXPECT_EQ(1u, f->skip_network_dir) << "rtscan_switch 0";
    tarn_event_release(ev);

    // A missing qid or path gives -1, and an unknown qid gives 404.
    EXPECT_EQ(-1, IntResult(TARN_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, nullptr));
    EXPECT_EQ(-1, IntResult(TARN_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, nullptr));
    EXPECT_TRUE(log_.Contains("NULL == qid"));
    EXPECT_TRUE(log_.Contains("NULL == file_path"));
    EXPECT_EQ(404, IntResult(TARN_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, strdup("0000-none")));

    // Metrics: only into a type-6 result.
    ev = Event(TARN_EVENT_DISPATCHER_GET_METRICS);
    ev->result = EventDispatchResultCreate(1);
    ev->result_destructor = EventDispatchResultFree;
    // Only a type-6 result is filled; type 1 is refused with 15.
    EXPECT_EQ(15, Send(ev, false));
    tarn_event_release(ev);
    ev = Event(TARN_EVENT_DISPATCHER_GET_METRICS);
    ev->result = EventDispatchResultCreate(6);
    ev->result_destructor = EventDispatchResultFree;
    EXPECT_EQ(0, Send(ev, false));
    auto *block = static_cast<tarn_metrics_block_t *>(static_cast<EventDispatchResult *>(ev->result)->data);
    ASSERT_NE(nullptr, block->topn_scanned_files);
    // Nothing was scanned, so the top-N list is an empty JSON array.
    EXPECT_STREQ("[]", block->topn_scanned_files);
    EXPECT_STREQ("200503", block->kycpr_pattern_version) << "major 2, file 005, build 3";
    tarn_event_release(ev);

    // Deleting a guest ignores case; an unknown one is logged.
    EXPECT_EQ(0, Send(Event(TARN_EVENT_COMMON_DELETE_VM, strdup("vm-other"))));
    EXPECT_TRUE(log_.Contains("vm not found [vm-other]"));
    EXPECT_EQ(0, Send(Event(TARN_EVENT_DISPATCHER_VM_DELETED, strdup("VM-MIXED"))));
    EXPECT_TRUE(log_.Contains("vm found, and delete [VM-MIXED]"));
    EXPECT_EQ(-2, IntResult(TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG, query("Vm-Mixed", 2)));
    EXPECT_EQ(0, Send(Event(0x0047D0FEu)));
}

TEST_F(Module, TopNFile)
{
    Start();
    ASSERT_EQ(0, Configure());
    topNScannedFiles.FlushCache();
    // File i is added i + 1 times: /f11 has 12 hits and comes first. Only 10 of the 12 are
    // written.
    for (int i = 0; i < 12; ++i) {
        TARNTopNScannedFilesValue v;
        v.name = "/f" + std::to_string(i);
        for (int k = 0; k <= i; ++k)
            topNScannedFiles.AddCacheNode(v.name, v, TARNTopNScannedFilesValue::Dump, nullptr, 5);
    }
    const std::string out = fs::absolute("topn.txt").string();
    EXPECT_EQ(0, Send(Event(TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(out.c_str()))));
    const std::string text = tarn_test::ReadFile(out);
    EXPECT_NE(std::string::npos, text.find("Top 10 Scanned File [1]:\n Name                 = /f11\n"));
    EXPECT_NE(std::string::npos, text.find("Top 10 Scanned File [10]:"));
    EXPECT_EQ(std::string::npos, text.find("[11]"));
    struct stat st {};
    ASSERT_EQ(0, stat(out.c_str(), &st));
    // The output file is created with mode 0600.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A link planted at the path is not followed.
    const std::string target = fs::absolute("victim").string();
    tarn_test::WriteFile(target, "keep");
    const std::string link = fs::absolute("link.txt").string();
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_EQ(0, Send(Event(TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(link.c_str()))));
    EXPECT_EQ("keep", tarn_test::ReadFile(target));

    // A write that fails (a full disk) is said in the log, not passed over.
    EXPECT_EQ(0, Send(Event(TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup("/dev/full"))));
    EXPECT_TRUE(log_.Contains("[TOPN] writing /dev/full failed"));

    // A FIFO nobody reads is refused at once instead of holding the handler.
    const std::string fifo = fs::absolute("topn.fifo").string();
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        Send(Event(TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(fifo.c_str())));
        done = true;
    });
    // A module stuck opening the FIFO would hold the handler; if no answer comes in 5 s, a reader
    // is opened so the test can still join.
    const bool answered = tarn_test::WaitFor([&] { return done.load(); }, std::chrono::seconds(5));
    if (!answered) {
        int fd = open(fifo.c_str(), O_RDONLY); // lets the stuck writer go
        tarn_test::WaitFor([&] { return done.load(); }, std::chrono::seconds(5));
        close(fd);
    }
    sender.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(log_.Contains("[TOPN] cannot open " + fifo));
    topNScannedFiles.FlushCache();
}

TEST_F(Module, CloneOfTheHourEngineContext)
{
    Start();
    ASSERT_EQ(0, Configure());
    ASSERT_EQ(0, Assign(Guest("vm-1")));
    char guest[48] = "vm-1";
    XQC handle = 0;
    // The payload is a stack buffer: the handler clears ev->payload, so the release does not free
    // it.
    tarn_event_t *ev = Event(TARN_EVENT_SCANENGINE_CLONE_XQC, guest);
    // The clone is written through ev->result. The pointer is cleared before release because it
    // points at a stack variable.
    ev->result = &handle;
    EXPECT_EQ(0, Send(ev, false));
    EXPECT_EQ(nullptr, ev->payload);
    EXPECT_NE(0u, handle);
    ev->result = nullptr;
    tarn_event_release(ev);
    // The cloned context belongs to the caller, which ends it with XQQuit.
    EXPECT_EQ(0, XQQuit(handle));

    char nobody[48] = "vm-none";
    handle = 7;
    ev = Event(TARN_EVENT_SCANENGINE_CLONE_XQC, nobody);
    ev->result = &handle;
    // An unknown guest or a missing payload gives 14, and the handle is set to 0.
    EXPECT_EQ(14, Send(ev, false));
    EXPECT_EQ(0u, handle);
    ev->result = nullptr;
    tarn_event_release(ev);
    ev = Event(TARN_EVENT_SCANENGINE_CLONE_XQC);
    ev->result = &handle;
    EXPECT_EQ(14, Send(ev, false));
    ev->result = nullptr;
    tarn_event_release(ev);
}

} // namespace
