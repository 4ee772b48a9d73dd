// Inventory module: argument and size-limit tables, life cycle around the
// engine stand-in (blocking hook), metrics, engine log bridge and the query
// path of its events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metainv_core.h"
#include "metainv_module.h"
#include "metainv_test_util.h"
#include "qoinveng.h"
#include "tarn_event_dispatch.h"
#include "tarn_log.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/wait.h"
#include "zenta_testio.h"

using mitest::Event;
using mitest::Query;

namespace {

// Events the module sends (subscriptions) go nowhere.
int NoRoute(tarn_event_t *, void **, uint64_t *)
{
    return 0;
}

TEST(MetaInvArgs, Table)
{
    // The path is 600 - 12 = 588 characters, so "procfs_path=" plus the path makes 600. After the
    // cut to 511 characters, 511 - 12 = 499 are left for the path.
    const std::string long_path(600 - 12, 'p');
    struct Case {
        const char *text;
        uint32_t enable, capacity, debug;
        std::string path;
    } cases[] = {
        {nullptr, 1, 20000, 0, "/proc"},
        {"", 1, 20000, 0, "/proc"},
        {"procinfo_table_enable=0,debug", 0, 20000, 0, "/proc"},
        {"procinfo_table_capacity=5,colour=blue,debug=3", 1, 5, 3, "/proc"},
        {"=5,debug=2", 1, 20000, 0, "/proc"},
        {"debug=,procinfo_table_enable=0", 1, 20000, 0, "/proc"},
        {"procfs_path=/host/proc,procinfo_table_enable=7", 7, 20000, 0, "/host/proc"},
    };
    // The expected rows show several rules. Unknown keys such as colour are skipped. A bare
    // "debug" leaves debug at 0. Enable keeps 7 as given. An entry with an empty key or an empty
    // value leaves every field at its default, even a well-formed entry beside it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        MetaInvArgs a;
        MetaInvParseArgs(c.text, a);
        EXPECT_EQ(c.enable, a.procinfo_table_enable);
        EXPECT_EQ(c.capacity, a.procinfo_table_capacity);
        EXPECT_EQ(c.debug, a.debug);
        EXPECT_EQ(c.path, a.procfs_path);
    }
    // The argument text is cut to 511 characters.
    MetaInvArgs a;
    MetaInvParseArgs(("procfs_path=" + long_path).c_str(), a);
    EXPECT_EQ(511u - 12u, strlen(a.procfs_path));
}

// A guest record with profiles of the given limits (MiB); -1: absent entry.
class VmConfig {
public:
    // Each limit gets its own heap profile, so the pointers in ptrs_ stay valid while the vector
    // grows. An absent entry stays a null pointer at its index, and n_am_config still counts it.
    explicit VmConfig(std::vector<int64_t> limits)
    {
        memset(&cfg_, 0, sizeof cfg_);
        cfg_.n_am_config = int32_t(limits.size());
        ptrs_.resize(limits.size(), nullptr);
        for (size_t i = 0; i < limits.size(); ++i) {
            if (limits[i] < 0)
                continue;
            profiles_.push_back(std::make_unique<tarn_am_config>());
            memset(profiles_.back().get(), 0, sizeof(tarn_am_config));
            profiles_.back()->guest_setting = uint32_t(limits[i]);
            ptrs_[i] = profiles_.back().get();
        }
        cfg_.am_config = ptrs_.data();
        cfg_.am_assignment.manual_scan_index = -1;
        cfg_.am_assignment.schedule_scan_index = -1;
        // Filling with 0xFF makes every hourly int8_t index -1. Together with the -1 manual and
        // scheduled indexes, this means no profile is assigned until a case sets one.
        memset(cfg_.am_assignment.realtime_scan_index, 0xFF, TARN_HOURS_PER_WEEK);
    }
    tarn_vm_config *get() { return &cfg_; }
    tarn_am_assignment &a() { return cfg_.am_assignment; }

private:
    // cfg_.am_config points into ptrs_, so the returned record is valid only while this object
    // lives.
    tarn_vm_config cfg_;
    std::vector<std::unique_ptr<tarn_am_config>> profiles_;
    std::vector<tarn_am_config *> ptrs_;
};

constexpr uint64_t MiB = 1048576ull;

TEST(MetaInvSizeLimit, Table)
{
    struct Case {
        const char *name;
        std::vector<int64_t> limits;
        std::vector<std::pair<int, int8_t>> hours; // hour -> index
        int8_t manual, schedule;
        uint64_t want;
    } cases[] = {
        {"first valid hour decides", {10, 20, 30}, {{3, 9}, {5, 2}, {6, 0}}, 1, -1, 30 * MiB},
        {"absent at first valid hour: manual", {10, -1, 20}, {{2, 1}, {4, 0}}, 2, 0, 20 * MiB},
        {"manual out of range: scheduled", {10, -1, 30}, {{0, 1}}, 7, 2, 30 * MiB},
        {"manual absent: default", {10, -1}, {}, 1, 0, METAINV_DEFAULT_SIZE_LIMIT},
        {"nothing valid: default", {10}, {{0, 4}}, -1, 3, METAINV_DEFAULT_SIZE_LIMIT},
        {"zero", {0}, {{0, 0}}, -1, -1, 0},
        {"4096 MiB does not wrap", {4096}, {{0, 0}}, -1, -1, 4096 * MiB},
        {"largest", {0xFFFFFFFFll}, {{0, 0}}, -1, -1, 0xFFFFFFFFull * MiB},
    };
    // Traced through the rows, the first hour with an in-range index decides. In the first row,
    // hour 3's index 9 is past the three profiles, so hour 5's index 2 gives 30 MiB. If that hour
    // names an absent profile, later hours are not tried; the manual index is used, then the
    // scheduled one. In "manual absent: default", scheduled index 0 (10 MiB) is never reached.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VmConfig v(c.limits);
        for (auto [h, idx] : c.hours)
            v.a().realtime_scan_index[h] = idx;
        v.a().manual_scan_index = c.manual;
        v.a().schedule_scan_index = c.schedule;
        // 77 is the fallback. The expected values show MiB multiplication in 64 bits: 4096 MiB is
        // 2^32 and does not wrap to 0.
        EXPECT_EQ(c.want, MetaInvSizeLimit(v.get(), 77));
    }
    VmConfig v({1});
    v.a().realtime_scan_index[0] = 0;
    // A null config and a run with tarn_running_on_qova set both return the fallback unchanged,
    // even though v holds a valid one-profile assignment.
    EXPECT_EQ(77u, MetaInvSizeLimit(nullptr, 77));
    tarn_running_on_qova = 1;
    EXPECT_EQ(77u, MetaInvSizeLimit(v.get(), 77));
    tarn_running_on_qova = 0;
}

TEST(MetaInvLog, EngineLevelsMapToDaemonLevels)
{
    tarn_test::LogCapture log;
    // Engine levels 0 to 4 map to daemon levels 2, 3, 4, 6 and 7; any level above 4, such as 9,
    // maps to 7.
    const int map[][2] = {{0, 2}, {1, 3}, {2, 4}, {3, 6}, {4, 7}, {9, 7}};
    for (auto [engine, daemon] : map) {
        SCOPED_TRACE(engine);
        log.Clear();
        tarn_log_mask = 1 << daemon;
        MetaInvEngineLog(engine, 42, "fn", "eng.c", "hello");
        EXPECT_EQ(1u, log.Count("[qo_am/" + std::to_string(daemon) + "] | [QOINVENG] hello | eng.c:42:fn"))
            << log.All();
        // With the level's bit masked out, the second call adds no line. The count stays at the
        // single line from the first call.
        tarn_log_mask = 0xFF & ~(1 << daemon);
        MetaInvEngineLog(engine, 42, "fn", "eng.c", "hello");
        EXPECT_EQ(1u, log.Count("[QOINVENG] hello"));
    }
}

class Module : public ::testing::Test {
protected:
    // NoRoute is installed before init, so subscription events sent during init and start go
    // nowhere. The previous router is kept for TearDown.
    void SetUp() override
    {
        qoinv_test_reset();
        old_ = tarn_event_set_router(NoRoute);
        ctx_ = metainv_init("debug=1");
        ASSERT_NE(nullptr, ctx_);
        ASSERT_EQ(0, metainv_start(ctx_));
        core_ = static_cast<MetaInvCore *>(ctx_);
        // A short stop step keeps notify_stop quick in tests that do not block a handler.
        core_->stop_step_ms = 5;
    }
    void TearDown() override
    {
        // ctx_ is null only after a test has already destroyed the context itself.
        if (ctx_) {
            metainv_notify_stop(ctx_);
            metainv_stop(ctx_);
            metainv_destroy(ctx_);
        }
        tarn_event_set_router(old_);
        qoinv_test_reset();
    }

    // Sends one event straight to the module.
    int Send(tarn_event_t *ev) { return metainv_receive_event(ctx_, ev, nullptr, nullptr); }

    // A query event carrying q's records; the payload is released with the event.
    int SendQuery(Query &q, int32_t *rc_out = nullptr, bool with_user_data = true)
    {
        tarn_event_t *ev = Event(TARN_EVENT_METAINV_QUERY, sizeof(metainv_query_payload));
        auto *p = static_cast<metainv_query_payload *>(ev->payload);
        // 77 is a marker: finding it after the send shows the module left rc unwritten.
        p->rc = 77;
        p->input = &q.in;
        p->output = &q.out;
        p->user_data = with_user_data ? &q.ud : nullptr;
        p->option = &q.option;
        int rc = Send(ev);
        // rc is read before tarn_event_release, because the payload goes with the event.
        if (rc_out)
            *rc_out = p->rc;
        tarn_event_release(ev);
        return rc;
    }

    void SetLimitMiB(uint32_t mib)
    {
        VmConfig v({mib});
        v.a().realtime_scan_index[0] = 0;
        tarn_event_t *ev = Event(TARN_EVENT_DISPATCHER_VM_CONFIG);
        // The payload points at the VmConfig owned by this frame. It is cleared before release so
        // the release does not act on it.
        ev->payload = v.get();
        EXPECT_EQ(0, Send(ev));
        ev->payload = nullptr;
        tarn_event_release(ev);
    }

    tarn_test::LogCapture log;
    tarn_event_router_fn old_ = nullptr;
    void *ctx_ = nullptr;
    MetaInvCore *core_ = nullptr;
    const std::string content_ = "inventory content";
};

TEST_F(Module, InitSetsTheExportedOptions)
{
    EXPECT_EQ(1, process_info_table_debug);
    EXPECT_EQ(1, process_info_table_enable_from_parse);
    EXPECT_TRUE(log.Contains("[METAINV] Engine initialized successfully"));
    // The init log reports the default capacity of 20000, since "debug=1" does not set it.
    EXPECT_TRUE(log.Contains("procinfo_table_capacity=20000"));
    EXPECT_EQ(METAINV_DEFAULT_SIZE_LIMIT, core_->hash_size_limit);
}

TEST_F(Module, SizeLimitDecidesWhichFilesAreQueried)
{
    SetLimitMiB(1);
    EXPECT_TRUE(log.Contains("[METAINV] Hash Size Limit is 1048576"));
    XQIOPlugIn *io = zenta_testio_mem_new(content_.data(), content_.size());
    struct Case {
        uint64_t size;
        uint32_t option;
        bool queried;
    } cases[] = {{MiB, 0, true}, {MiB + 1, 0, false}, {MiB + 1, METAINV_OPTION_IGNORE_SIZE_LIMIT, true}};
    for (const Case &c : cases) {
        // The sum only tells the three cases apart in the trace.
        SCOPED_TRACE(c.size + c.option);
        Query q("/data/x", c.size, METAINV_FLAG_SHA1);
        q.ud.io = io;
        q.option = c.option;
        int32_t rc = 0;
        EXPECT_EQ(0, SendQuery(q, &rc));
        // A skipped file still returns 0 from the event but leaves rc at the 77 marker and sets no
        // result flags.
        EXPECT_EQ(c.queried ? 0 : 77, rc);
        EXPECT_EQ(c.queried, (q.out.result_flags & METAINV_FLAG_SHA1) != 0);
        if (c.queried) {
            EXPECT_EQ(mitest::Digest("SHA1", content_), mitest::Hex(q.out.sha1, 20));
        }
    }
    EXPECT_TRUE(log.Contains("[METAINV] skip file /data/x(size=1048577, limit=1048576)"));
    zenta_testio_mem_free(io);

    // 0 MiB: every non-empty file is skipped; the appliance keeps its limit.
    SetLimitMiB(0);
    Query q("/data/y", 1, METAINV_FLAG_SHA1);
    EXPECT_EQ(0, SendQuery(q));
    EXPECT_EQ(0u, q.out.result_flags);
    // On the appliance, a new configuration does not change the limit, so the 0 set just before
    // stays. Off the appliance, the same 4096 MiB is applied.
    tarn_running_on_qova = 1;
    SetLimitMiB(4096);
    tarn_running_on_qova = 0;
    EXPECT_EQ(0u, core_->hash_size_limit);
    SetLimitMiB(4096);
    EXPECT_EQ(4096 * MiB, core_->hash_size_limit);
}

TEST_F(Module, BadQueriesAndEngineStatuses)
{
    // Null user data: rc 3 and -1.
    Query q("/data/x", 1, METAINV_FLAG_SHA1);
    int32_t rc = 0;
    // Missing user data is the one bad query that writes rc (3) and still fails the event.
    EXPECT_EQ(-1, SendQuery(q, &rc, false));
    EXPECT_EQ(3, rc);
    EXPECT_TRUE(log.Contains("[METAINV] Invalid query meta parameters"));

    // No payload, or one of the wrong size: -1, nothing written.
    for (uint64_t size : {uint64_t(0), uint64_t(sizeof(metainv_query_payload) - 8)}) {
        tarn_event_t *ev = Event(TARN_EVENT_METAINV_QUERY, size);
        if (size) {
            memset(ev->payload, 0x5A, size);
        }
        EXPECT_EQ(-1, Send(ev));
        if (size) {
            EXPECT_EQ(0x5A5A5A5A, *static_cast<int32_t *>(ev->payload));
        }
        tarn_event_release(ev);
    }
    EXPECT_EQ(2u, log.Count("[METAINV] Invalid data for TARN_EVENT_METAINV_QUERY event"));

    // An engine status travels in rc; the event itself succeeds.
    qoinv_test_force_status(0x42);
    Query q2("/data/x", 1, METAINV_FLAG_SHA1);
    EXPECT_EQ(0, SendQuery(q2, &rc));
    EXPECT_EQ(0x42, rc);
    qoinv_test_force_status(0);

    // Process queries are accepted without work; other modules' events ignored.
    for (uint32_t id : {TARN_EVENT_METAINV_QUERY_PROCESS, TARN_EVENT_METAINV_QUERY_PROCESS_LIST,
                        TARN_EVENT_METAINV_QUERY_PROCESS_TABLE, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, 0x34B004u}) {
        tarn_event_t *ev = Event(id);
        EXPECT_EQ(0, Send(ev));
        EXPECT_EQ(nullptr, ev->result);
        tarn_event_release(ev);
    }
    EXPECT_FALSE(log.Contains("Unsupported event"));
    tarn_event_t *ev = Event(0x419099);
    EXPECT_EQ(0, Send(ev));
    tarn_event_release(ev);
    EXPECT_TRUE(log.Contains("[METAINV] Unsupported event: 419099"));
    // in_flight returns to 0 after the accepted, rejected and ignored events alike.
    EXPECT_EQ(0, core_->in_flight);
}

TEST_F(Module, CredentialEvent)
{
    std::map<int32_t, std::string> users{{0, "x"}};
    MetaUtilQueryCredentialOption_t opt{&users, nullptr};
    tarn_event_t *ev = Event(TARN_EVENT_METAINV_QUERY_CREDENTIAL);
    ev->payload = &opt;
    EXPECT_EQ(0, Send(ev));
    // The existing name "x" is replaced by an empty string on the first query.
    EXPECT_EQ("", users[0]) << "not resolved yet";
    // Both a payload_size of 3 and a null payload fail, and each logs once.
    ev->payload_size = 3;
    EXPECT_EQ(-1, Send(ev));
    ev->payload = nullptr;
    ev->payload_size = 0;
    EXPECT_EQ(-1, Send(ev));
    EXPECT_EQ(2u, log.Count("[METAINV] Invalid send_data of TARN_EVENT_METAINV_QUERY_CREDENTIAL event"));
    tarn_event_release(ev);
}

TEST_F(Module, MetricsCopyTheEngineCounters)
{
    XQIOPlugIn *io = zenta_testio_mem_new(content_.data(), content_.size());
    // Three queries for the same path and size give one engine miss and two hits, as checked
    // below.
    for (int i = 0; i < 3; ++i) {
        Query q("/data/m", content_.size(), METAINV_FLAG_SHA256);
        q.ud.io = io;
        EXPECT_EQ(0, SendQuery(q));
    }
    zenta_testio_mem_free(io);
    const std::string version(40, 'v'); // longer than the slot: 32 bytes, no NUL
    qoinv_test_set_version(version.c_str());
    uint8_t buf[QOINV_METRICS_SIZE];
    size_t n = 0;
    // buf is the engine's own block, used as the reference for what the module copies.
    ASSERT_EQ(0, qoinv_get_metrics(buf, sizeof buf, &n));

    auto gather = [this](EventDispatchResult *res) {
        tarn_event_t *ev = Event(TARN_EVENT_DISPATCHER_GET_METRICS);
        ev->result = res;
        int rc = Send(ev);
        ev->result = nullptr;
        tarn_event_release(ev);
        return rc;
    };
    EventDispatchResult *res = EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_METRICS);
    auto *b = static_cast<tarn_metrics_block_t *>(res->data);
    // The 0xEE fill marks the words the module must not touch.
    memset(b->metainv_counters_2, 0xEE, sizeof b->metainv_counters_2);
    ASSERT_EQ(0, gather(res));
    EXPECT_EQ(0, memcmp(b->metainv_engine_version, buf, 32));
    EXPECT_EQ(std::string(32, 'v'), std::string(b->metainv_engine_version, 32));
    // The eleven first counters are 8-byte words at offset 32 + 8*i of the engine block, just
    // after the 32-byte version.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(0, memcmp(&b->metainv_counters_1[i], buf + 32 + 8 * i, 8)) << i;
    EXPECT_EQ(3u, b->metainv_counters_1[0]) << "queries";
    EXPECT_EQ(1u, b->metainv_counters_1[1]) << "misses";
    EXPECT_EQ(2u, b->metainv_counters_1[2]) << "hits";
    EXPECT_EQ(1u, b->metainv_counters_2[11]) << "hash helper calls";
    EXPECT_EQ(0, memcmp(&b->metainv_counters_2[12], buf + 184, 8));
    // Word 0 still holds the fill, so the metrics event wrote only the inventory slots.
    EXPECT_EQ(0xEEEEEEEEEEEEEEEEull, b->metainv_counters_2[0]) << "process-table words untouched";

    // Engine failure: every inventory field zero, the event still succeeds.
    qoinv_test_fail_metrics(5);
    ASSERT_EQ(0, gather(res));
    EXPECT_EQ(std::string(32, '\0'), std::string(b->metainv_engine_version, 32));
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(0u, b->metainv_counters_1[i]);
    EXPECT_EQ(0u, b->metainv_counters_2[11]);
    EXPECT_EQ(0u, b->metainv_counters_2[12]);
    EXPECT_TRUE(log.Contains("[METAINV] Get MetaInv Engine Metrics failed: rc=5"));
    EventDispatchResultFree(res);

    // Without a metrics result: -1.
    EXPECT_EQ(-1, gather(nullptr));
    EventDispatchResult *wrong = EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_1);
    EXPECT_EQ(-1, gather(wrong));
    EventDispatchResultFree(wrong);
    EXPECT_EQ(2u, log.Count("[METAINV] Invalid result_data of TARN_EVENT_DISPATCHER_GET_METRICS event"));
}

TEST(MetaInvSlots, NullContext)
{
    tarn_test::LogCapture log;
    tarn_event_t *ev = Event(TARN_EVENT_METAINV_QUERY);
    // Every slot that returns a value gives -1 for a null context. Five of the seven calls log
    // that no context was found.
    EXPECT_EQ(-1, metainv_start(nullptr));
    EXPECT_EQ(-1, metainv_stop(nullptr));
    EXPECT_EQ(-1, metainv_notify_stop(nullptr));
    EXPECT_EQ(-1, metainv_receive_event(nullptr, ev, nullptr, nullptr));
    metainv_module_ope.notify_stop(nullptr);
    metainv_destroy(nullptr);
    metainv_crash(nullptr);
    tarn_event_release(ev);
    EXPECT_EQ(5u, log.Count("[METAINV] Can not find module ctx"));
    // id and interested_event both report the module's own id. get_tarn_operations hands out this
    // same table.
    EXPECT_EQ(TARN_MODULE_METAINV, metainv_module_ope.id());
    EXPECT_EQ(TARN_MODULE_METAINV, metainv_module_ope.interested_event());
    EXPECT_EQ(&metainv_module_ope, get_tarn_operations());
}

TEST(MetaInvSlots, EngineStartFailureGivesNoContext)
{
    tarn_test::LogCapture log;
    qoinv_test_reset();
    // When the engine init fails with rc 6, init returns no context at all, so there is nothing to
    // start or destroy.
    qoinv_test_fail_init(6);
    EXPECT_EQ(nullptr, metainv_init(nullptr));
    EXPECT_TRUE(log.Contains("[METAINV] Engine initialized failed: rc=6"));
}

// Stop waits for a handler inside the engine; an event arriving meanwhile
// waits at the lock and is rejected untouched; the engine goes down once.
TEST_F(Module, StopWaitsForRunningHandlers)
{
    XQIOPlugIn *io = zenta_testio_mem_new(content_.data(), content_.size());
    // Blocking makes the handler stay inside the engine until it is released, holding in_flight at
    // 1.
    qoinv_test_block_queries(1);
    Query inside("/data/a", 1, METAINV_FLAG_SHA1);
    inside.ud.io = io;
    int inside_rc = -9;
    std::thread handler([&] { inside_rc = SendQuery(inside); });
    ASSERT_TRUE(tarn_test::WaitFor([] { return qoinv_test_blocked_queries() == 1; }));

    // Ten steps of a second: the stop outwaits the handler however late this
    // thread lets it go.
    core_->stop_step_ms = 1000;
    std::thread stopper([&] { metainv_notify_stop(ctx_); });
    ASSERT_TRUE(tarn_test::WaitFor([&] { return log.Contains("[METAINV] Waiting for threads(1) to leave"); }));
    Query late("/data/b", 1, METAINV_FLAG_SHA1);
    late.ud.io = io;
    int32_t late_rc = 0;
    int late_ret = 0;
    // The latecomer starts after the stop has begun. It must wait at the lock and then find the
    // state no longer active.
    std::thread latecomer([&] { late_ret = SendQuery(late, &late_rc); });
    // The 30 ms pause gives the latecomer time to reach the lock before the handler is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    qoinv_test_block_queries(0);
    stopper.join();
    handler.join();
    latecomer.join();

    EXPECT_EQ(0, inside_rc);
    EXPECT_EQ(-1, late_ret);
    // The rejected event returns -1 and leaves its payload untouched, so rc keeps the 77 marker.
    EXPECT_EQ(77, late_rc) << "payload untouched";
    EXPECT_EQ(0u, late.out.result_flags);
    EXPECT_TRUE(log.Contains("[METAINV] All threads leaves successfully"));
    EXPECT_TRUE(log.Contains("[METAINV] Reject event due to state is not active, state=0"));
    EXPECT_FALSE(log.Contains("Forced to stop"));
    EXPECT_EQ(0, metainv_stop(ctx_));
    EXPECT_TRUE(log.Contains("[METAINV] Metainv has stopped"));
    // The engine is deinitialized exactly once across notify_stop and stop.
    EXPECT_EQ(1, qoinv_test_deinit_calls());
    EXPECT_EQ(1u, log.Count("[METAINV] Engine de-initialized successfully"));
    zenta_testio_mem_free(io);
}

// A handler stuck past the bound: Stop gives up, leaves engine and cache
// alone, and destroy leaves the context to the handler.
TEST_F(Module, ForcedStopLeavesTheContextToStuckHandlers)
{
    XQIOPlugIn *io = zenta_testio_mem_new(content_.data(), content_.size());
    qoinv_test_block_queries(1);
    Query inside("/data/a", content_.size(), METAINV_FLAG_SHA1 | METAINV_FLAG_MD5);
    inside.ud.io = io;
    int inside_rc = -9;
    int32_t inside_q = -9;
    std::thread handler([&] { inside_rc = SendQuery(inside, &inside_q); });
    ASSERT_TRUE(tarn_test::WaitFor([] { return qoinv_test_blocked_queries() == 1; }));

    // SetUp's 5 ms step makes notify_stop give up while the handler is still blocked. The engine
    // is not deinitialized and the context is marked abandoned.
    EXPECT_EQ(0, metainv_notify_stop(ctx_));
    EXPECT_TRUE(log.Contains("[METAINV] Forced to stop, still 1 working threads"));
    EXPECT_EQ(0, qoinv_test_deinit_calls());
    EXPECT_TRUE(core_->Abandoned());
    EXPECT_EQ(0, metainv_stop(ctx_));
    // destroy leaves the abandoned context allocated. ctx_ is cleared so TearDown does not stop it
    // again, while core_ stays usable below.
    metainv_destroy(ctx_);
    EXPECT_TRUE(log.Contains("[METAINV] Module context left to its working threads"));
    ctx_ = nullptr;

    qoinv_test_block_queries(0);
    handler.join();
    // The released handler finishes normally through the abandoned context, and in_flight drops
    // back to 0.
    EXPECT_EQ(0, inside_rc);
    EXPECT_EQ(0, inside_q);
    EXPECT_EQ(mitest::Digest("MD5", content_), mitest::Hex(inside.out.md5, 16));
    EXPECT_EQ(0, core_->in_flight);
    zenta_testio_mem_free(io);
    // The module left the engine up, so the test takes it down itself.
    qoinv_deinit();
}

} // namespace
