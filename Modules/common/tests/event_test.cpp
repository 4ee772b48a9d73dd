/* Daemon events and their delivery. Suites whose outcome depends on one-time
 * process state (sequence numbers, pool mode, pausing, the mode chosen from
 * the configuration) run as separate ctest entries; see common.cmake. */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "tarn_event.h"

using tarn_test::WaitFor;

namespace {

// Destination module id that new_event puts on every event; the routers here decide what to do by
// event_id, so kGated and kOther govern how an event is handled, not where it is addressed.
constexpr uint32_t kDst = 0x00ABC000;
// Events with this id block inside gated_router while the gate is closed, which keeps them counted
// as pending for as long as a test needs.
constexpr uint32_t kGated = 0x00ABC001;
// Events with this id pass the gate and are also counted in g_routed_other, so a test can tell its
// own sends apart from a held burst.
constexpr uint32_t kOther = 0x00ABC002;

// Atomic because routers and destructors run on pool worker threads while the test thread reads
// the counts; reset_counters zeroes all four.
std::atomic<int> g_routed{0};
std::atomic<int> g_routed_other{0};
std::atomic<int> g_payload_freed{0};
std::atomic<int> g_result_freed{0};

// Counts each run before freeing, so a test can check that the event code called the payload
// destructor exactly once per event, or not at all.
void counting_payload_free(void *p)
{
    g_payload_freed++;
    free(p);
}

// Same as counting_payload_free for the result slot; ModuleResultsAttachedOrFreed uses the running
// total to show that a shared pointer was freed once.
void counting_result_free(void *p)
{
    g_result_freed++;
    free(p);
}

// Ignores the result slots, so events routed here keep whatever result the sender attached; it
// returns -1 for every event, yet the tests expect the sends themselves to return 0.
int counting_router(tarn_event_t *ev, void **, uint64_t *)
{
    g_routed++;
    if (ev->event_id == kOther)
        g_routed_other++;
    return -1;
}

/* Holds events with id kGated until the gate opens. */
std::mutex g_gate_mutex;
// Waiters check g_gate_open in the wait predicate under g_gate_mutex, so a set_gate that happens
// before a wait starts is not missed.
std::condition_variable g_gate_cv;
// Starts open so gated_router passes events through; a test that closes it must open it again
// before waiting for the pending count to reach zero, since held events do not finish.
bool g_gate_open = true;

// Changes the flag under the lock and wakes every waiter, as many worker threads may be blocked on
// the gate at once.
void set_gate(bool open)
{
    std::lock_guard<std::mutex> lk(g_gate_mutex);
    g_gate_open = open;
    g_gate_cv.notify_all();
}

// Only kGated events wait; all others, kOther among them, go straight to counting_router even
// while the gate is closed.
int gated_router(tarn_event_t *ev, void **r, uint64_t *s)
{
    if (ev->event_id == kGated) {
        std::unique_lock<std::mutex> lk(g_gate_mutex);
        g_gate_cv.wait(lk, [] { return g_gate_open; });
    }
    // A held event is counted once the gate opens, so g_routed ends up including the whole held
    // burst.
    return counting_router(ev, r, s);
}

void reset_counters()
{
    g_routed = 0;
    g_routed_other = 0;
    g_payload_freed = 0;
    g_result_freed = 0;
}

// Returns an event holding the single reference alloc gives it; with the default payload of 0
// there is no payload buffer. EXPECT is used instead of ASSERT because gtest's ASSERT macros only
// compile in functions returning void.
tarn_event_t *new_event(uint32_t id, uint32_t flags, uint64_t payload = 0)
{
    tarn_event_t *ev = tarn_event_alloc(payload);
    EXPECT_NE(ev, nullptr);
    ev->dst_module_id = kDst;
    ev->src_module_id = 0x00100400;
    ev->event_id = id;
    ev->flags = flags;
    return ev;
}

// Reads every latency slot with a sequentially consistent atomic load because workers bump the
// counts concurrently; a slot's index is the pool index, as ctx->latency[st.pool] elsewhere shows.
std::vector<uint64_t> latency_counts()
{
    tarn_ctx_t *ctx = get_tarn_ctx();
    std::vector<uint64_t> v;
    for (auto &l : ctx->latency)
        v.push_back(__atomic_load_n(&l.count, __ATOMIC_SEQ_CST));
    return v;
}

/* Sends one asynchronous event with the flags and returns the index of the
 * pool whose latency count moved (-1 none, -2 several). */
int pool_used(uint32_t flags)
{
    // Works by the difference of two snapshots: counts of {3, 0, 5} before and {3, 0, 6} after
    // give 2. Any other asynchronous traffic in flight would also move a count, so it is only used
    // while nothing else is being sent.
    std::vector<uint64_t> before = latency_counts();
    tarn_event_t *ev = new_event(kOther, flags);
    send_tarn_event_async(ev);
    tarn_event_release(ev);
    // The after snapshot is taken only once the event has been dequeued and run, so its count
    // increase is included.
    EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
    std::vector<uint64_t> after = latency_counts();
    int idx = -1;
    for (size_t i = 0; i < after.size(); ++i) {
        if (after[i] == before[i])
            continue;
        // Two counts moving, or one count moving by more than one, both give -2.
        if (idx != -1 || after[i] != before[i] + 1)
            return -2;
        idx = (int)i;
    }
    return idx;
}

// Tests share one process-wide context, so each begins with zeroed counters and counting_router
// installed.
class EventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(init_tarn_ctx(), nullptr);
        reset_counters();
        tarn_event_set_router(counting_router);
    }
    void TearDown() override
    {
        // Draining before the router is removed keeps an event queued by one test from reaching
        // the next test's router or counters.
        EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
        tarn_event_set_router(nullptr);
    }
};

} // namespace

/* ---- sequence numbers: first process-wide sends, own ctest entry ---- */
TEST(EventSeq, FirstIsOneAndWrapsAt65536)
{
    // A plain TEST without the fixture, so it installs the router itself; the sequence numbers it
    // checks assume these are the process's first sends.
    tarn_event_set_router(counting_router);
    tarn_event_t *ev = new_event(kOther, 0);
    send_tarn_event_sync(ev);
    // The first send of the process gets sequence number 1.
    EXPECT_EQ(ev->seq, 1);
    // The counter is sixteen bits wide: the 65,535th send gets 65535 and the 65,536th wraps to 0,
    // as 65536 mod 65536 gives.
    for (int i = 2; i <= 65536; ++i) {
        ev->result = nullptr;
        send_tarn_event_sync(ev);
        if (i == 65535) {
            EXPECT_EQ(ev->seq, 65535);
        }
    }
    EXPECT_EQ(ev->seq, 0); /* the 65,536th */
    // Synchronous and asynchronous sends share the counter: after 0 comes 1, as 65537 mod 65536
    // gives.
    send_tarn_event_async(ev);
    EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
    EXPECT_EQ(ev->seq, 1);
    // Once both kinds of send are done the reference from new_event is the last one, so releasing
    // it frees the event.
    EXPECT_EQ(tarn_event_release(ev), 0);
    tarn_event_set_router(nullptr);
}

TEST_F(EventsTest, AllocZeroFillsAndCountsOneReference)
{
    // Payload bytes must come back zeroed, the reference count at 1 and every other checked field
    // at its fresh value.
    tarn_event_t *ev = tarn_event_alloc(32);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->payload_size, 32u);
    ASSERT_NE(ev->payload, nullptr);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(((unsigned char *)ev->payload)[i], 0);
    EXPECT_EQ(ev->ref_count, 1);
    EXPECT_EQ(ev->reserved, 100u);
    EXPECT_EQ(ev->result, nullptr);
    EXPECT_EQ(ev->flags, 0u);
    // Release returns the count left: 1 after the extra retain, then 0 when the event is freed.
    tarn_event_retain(ev);
    EXPECT_EQ(tarn_event_release(ev), 1);
    EXPECT_EQ(tarn_event_release(ev), 0);

    // A zero payload size still yields an event, just one with no payload buffer.
    tarn_event_t *empty = tarn_event_alloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->payload, nullptr);
    EXPECT_EQ(empty->payload_size, 0u);
    EXPECT_EQ(tarn_event_release(empty), 0);
}

TEST_F(EventsTest, DestructorsRunOnceAtLastRelease)
{
    // Covers both send paths with and without destructors, four cases in all, each counted from
    // zero.
    struct Case {
        bool sync;
        bool destructors;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto &c : cases) {
        reset_counters();
        tarn_event_t *ev = new_event(kOther, 0, 24);
        // The sender attaches a heap result of its own before sending.
        ev->result = malloc(8);
        ev->result_size = 8;
        if (c.destructors) {
            ev->payload_destructor = counting_payload_free;
            ev->result_destructor = counting_result_free;
        }
        if (c.sync) {
            EXPECT_EQ(send_tarn_event_sync(ev), 0);
            // After a synchronous send returns, the event holds only the caller's reference and no
            // destructor has run yet.
            EXPECT_EQ(ev->ref_count, 1);
            EXPECT_EQ(g_payload_freed, 0);
            EXPECT_EQ(tarn_event_release(ev), 0);
        } else {
            tarn_event_retain(ev); /* keep it observable after the worker */
            EXPECT_EQ(send_tarn_event_async(ev), 0);
            EXPECT_EQ(tarn_event_release(ev), 1);
            ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
            // Once the worker is done only the retained reference is left, and the destructors
            // wait for it.
            EXPECT_EQ(ev->ref_count, 1);
            EXPECT_EQ(g_payload_freed, 0);
            EXPECT_EQ(tarn_event_release(ev), 0);
        }
        // Each event is routed once whichever path sent it; destructors run at the last release
        // only when they were set.
        EXPECT_EQ(g_routed, 1);
        EXPECT_EQ(g_payload_freed, c.destructors ? 1 : 0);
        EXPECT_EQ(g_result_freed, c.destructors ? 1 : 0);
    }
}

namespace {
// Holds the pointer result_router last left in the out slot, so a test can compare it with what
// ended up on the event.
void *g_module_result;
// Ids 1 and 2 return a 16-byte heap block through the out slots; id 3 attaches a 4-byte block
// itself and returns the same pointer; other ids leave the slots alone.
int result_router(tarn_event_t *ev, void **result, uint64_t *size)
{
    switch (ev->event_id) {
    case 1: /* returns a heap result through the out slots */
    case 2:
        *result = malloc(16);
        *size = 16;
        break;
    case 3: /* attaches its result itself and also returns it */
        ev->result = malloc(4);
        ev->result_size = 4;
        ev->result_destructor = counting_result_free;
        *result = ev->result;
        *size = 4;
        break;
    default:
        break;
    }
    g_module_result = *result;
    return -1;
}
} // namespace

TEST_F(EventsTest, ModuleResultsAttachedOrFreed)
{
    // Each block below uses a fresh event; the comments say which result wins and how the other is
    // freed.
    tarn_event_set_router(result_router);
    /* 1: the event had no result: the module's becomes it, freed with free. */
    tarn_event_t *ev = new_event(1, 0);
    EXPECT_EQ(send_tarn_event_sync(ev), 0);
    EXPECT_EQ(ev->result, g_module_result);
    EXPECT_EQ(ev->result_size, 16u);
    EXPECT_EQ(tarn_event_release(ev), 0);

    /* 2: the sender attached a result: the module's is ignored and freed
     * (LeakSanitizer fails the run if it is not). */
    ev = new_event(2, 0);
    // Owned by the sender and freed through counting_result_free, so the count shows this block,
    // not the module's, was freed at release.
    void *mine = malloc(8);
    ev->result = mine;
    ev->result_size = 8;
    ev->result_destructor = counting_result_free;
    send_tarn_event_sync(ev);
    EXPECT_EQ(ev->result, mine);
    EXPECT_EQ(ev->result_size, 8u);
    EXPECT_EQ(tarn_event_release(ev), 0);
    EXPECT_EQ(g_result_freed, 1);

    /* 2, asynchronously. */
    ev = new_event(2, 0x08);
    ev->result = malloc(8);
    ev->result_destructor = counting_result_free;
    send_tarn_event_async(ev);
    // The count reaches 2 only after the worker is done with the event, so it is checked after
    // draining.
    tarn_event_release(ev);
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    EXPECT_EQ(g_result_freed, 2);

    /* 3: the module attached and returned the same pointer: freed once. */
    ev = new_event(3, 0);
    send_tarn_event_sync(ev);
    EXPECT_EQ(ev->result, g_module_result);
    EXPECT_EQ(tarn_event_release(ev), 0);
    // A total of 3 means the shared pointer went through result_destructor once and was not freed
    // a second time as the module's result.
    EXPECT_EQ(g_result_freed, 3);

    /* No router (no module): the send still returns 0 and the result stays empty. */
    tarn_event_set_router(nullptr);
    ev = new_event(1, 0);
    EXPECT_EQ(send_tarn_event_sync(ev), 0);
    EXPECT_EQ(ev->result, nullptr);
    EXPECT_EQ(tarn_event_release(ev), 0);
}

TEST_F(EventsTest, DropRuleAtTheLimit)
{
    // The limit of pending events that the drop rule counts against; every number below assumes
    // this default.
    ASSERT_EQ(tarn_max_event, 5000);
    tarn_ctx_t *ctx = get_tarn_ctx();
    const int32_t dropped_before = __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST);
    // kGated events sent with flags 0 go to the first pool in mode one, so its workers block and
    // the rest of the burst queues behind them.
    tarn_event_set_router(gated_router);
    set_gate(false);
    /* 4,999 held events, then a droppable one that is the 5,000th: kept. */
    for (int i = 0; i < 4999; ++i) {
        tarn_event_t *ev = new_event(kGated, 0);
        send_tarn_event_async(ev);
        tarn_event_release(ev);
    }
    // The 5,000th pending event: droppable, but at the limit rather than past it, so it is kept
    // and its payload is not freed.
    tarn_event_t *ev = new_event(kGated, TARN_EVENT_FLAG_DROPPABLE, 8);
    ev->payload_destructor = counting_payload_free;
    send_tarn_event_async(ev);
    tarn_event_release(ev);
    // The pending count covers both queued events and those blocked inside workers.
    EXPECT_EQ(tarn_test::PendingEvents(), 5000);
    EXPECT_EQ(g_payload_freed, 0);

    // Each case adds one kOther event above the 5,000 held. The asynchronous ones carry the serial
    // flag so they run on the serial pool instead of behind the blocked first-pool workers; only
    // the droppable one past the limit is dropped, while a non-droppable flag, a synchronous send
    // or a limit of 0 keeps the event.
    struct Case {
        const char *what;
        int max_event;
        bool sync;
        uint32_t flags;
        bool dropped;
    } cases[] = {
        {"droppable, 5,001st", 5000, false, TARN_EVENT_FLAG_DROPPABLE | TARN_EVENT_FLAG_SERIAL, true},
        {"not droppable", 5000, false, TARN_EVENT_FLAG_SERIAL, false},
        {"synchronous", 5000, true, TARN_EVENT_FLAG_DROPPABLE, false},
        {"dropping disabled", 0, false, TARN_EVENT_FLAG_DROPPABLE | TARN_EVENT_FLAG_SERIAL, false},
    };
    for (const auto &c : cases) {
        // Set per case so that the case with limit 0 turns dropping off.
        tarn_max_event = c.max_event;
        int routed_before = g_routed_other;
        int freed_before = g_payload_freed;
        int32_t dropped0 = __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST);
        tarn_event_t *e = new_event(kOther, c.flags, 8);
        e->payload_destructor = counting_payload_free;
        EXPECT_EQ(c.sync ? send_tarn_event_sync(e) : send_tarn_event_async(e), 0);
        tarn_event_release(e);
        if (c.dropped) {
            // A dropped event has its payload destructor run at once and adds one to ctx->dropped.
            EXPECT_EQ(g_payload_freed, freed_before + 1) << c.what;
            EXPECT_EQ(__atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST), dropped0 + 1) << c.what;
        } else {
            // Kept events reach the router despite the closed gate, since kOther is not held, and
            // their payloads are freed afterwards.
            EXPECT_TRUE(WaitFor([&] { return g_routed_other == routed_before + 1; })) << c.what;
            EXPECT_TRUE(WaitFor([&] { return g_payload_freed == freed_before + 1; })) << c.what;
            EXPECT_EQ(__atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST), dropped0) << c.what;
        }
        // Wait until only the held 5,000 remain, so each case meets the same state.
        EXPECT_TRUE(WaitFor([] { return tarn_test::PendingEvents() == 5000; })) << c.what;
    }
    // The limit is process-wide, so it is restored before other tests run.
    tarn_max_event = 5000;
    // Three of the four cases were routed; the dropped one never was.
    EXPECT_EQ(g_routed_other, 3);
    set_gate(true);
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    // Across the whole test exactly one event was dropped.
    EXPECT_EQ(__atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST), dropped_before + 1);
    // Once the gate opens the held 5,000 are routed too, on top of the three kOther events.
    EXPECT_EQ(g_routed, 5000 + 3);
    /* The held burst grew the first pool to its maximum. */
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->first_pool), TARN_POOL_FIRST_MAX);
}

TEST_F(EventsTest, PoolChoiceModeOne)
{
    // This entry runs in mode one, where only the first, second and serial pools exist.
    ASSERT_EQ(tarn_thread_pool_mode, 1);
    tarn_ctx_t *ctx = get_tarn_ctx();
    ASSERT_NE(ctx->first_pool, nullptr);
    ASSERT_NE(ctx->second_pool, nullptr);
    ASSERT_NE(ctx->serial_pool, nullptr);
    EXPECT_EQ(ctx->process_pool, nullptr);
    EXPECT_EQ(ctx->file_pool, nullptr);
    EXPECT_EQ(ctx->common_pool, nullptr);
    // The serial pool has a single thread, so the events it takes run one at a time.
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->serial_pool), 1);
    // In mode one bit 0x04 selects the serial pool and outranks 0x08, which alone selects the
    // second pool; bits 0x02, 0x10 and 0x20 do not change the choice. So 0x3C, which has 0x04,
    // goes serial, while 0x28 goes to the second pool.
    struct Case {
        uint32_t flags;
        int pool;
    } cases[] = {
        {0x00, TARN_POOL_FIRST},  {0x02, TARN_POOL_FIRST},  {0x04, TARN_POOL_SERIAL}, {0x06, TARN_POOL_SERIAL},
        {0x08, TARN_POOL_SECOND}, {0x0C, TARN_POOL_SERIAL}, {0x10, TARN_POOL_FIRST},  {0x20, TARN_POOL_FIRST},
        {0x3C, TARN_POOL_SERIAL}, {0x28, TARN_POOL_SECOND},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pool_used(c.flags), c.pool) << std::hex << c.flags;

    /* What the metrics report reads of each pool. */
    struct Stats {
        // Absent pools report zero presence and zero bounds; present ones report the bounds set
        // when the context was made.
        int pool, present, min, max;
    } stats[] = {{TARN_POOL_FIRST, 1, 8, 64},  {TARN_POOL_SECOND, 1, 8, 32}, {TARN_POOL_SERIAL, 1, 1, 1},
                 {TARN_POOL_COMMON, 0, 0, 0}, {TARN_POOL_PROCESS, 0, 0, 0}, {TARN_POOL_FILE, 0, 0, 0}};
    for (const auto &st : stats) {
        tarn_pool_stats_t out;
        ASSERT_EQ(tarn_event_get_pool_stats(ctx, st.pool, &out), 0);
        EXPECT_EQ(out.present, st.present) << st.pool;
        EXPECT_EQ(out.min_threads, st.min) << st.pool;
        EXPECT_EQ(out.max_threads, st.max) << st.pool;
        // The reported dequeue count is the same counter pool_used watches.
        EXPECT_EQ(out.dequeue_count, ctx->latency[st.pool].count) << st.pool;
        if (st.present) {
            // Only a lower bound, since earlier bursts in the process may have grown the pool.
            EXPECT_GE(out.current_threads, st.min) << st.pool;
        }
    }
    tarn_pool_stats_t out;
    // TARN_POOL_COUNT is one past the last pool index, so it is refused with -1.
    EXPECT_EQ(tarn_event_get_pool_stats(ctx, TARN_POOL_COUNT, &out), -1);

    /* Synchronous sends touch no pool. */
    std::vector<uint64_t> before = latency_counts();
    // Synchronous sends run in the calling thread, so no latency count moves.
    tarn_event_t *ev = new_event(kOther, 0);
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    EXPECT_EQ(latency_counts(), before);
}

TEST_F(EventsTest, DaemonCoreEventsAlsoReachTheMainLoopQueue)
{
    // Events addressed to 0x00100400 are offered to the router and also put on the main loop
    // queue, on both send paths.
    tarn_ctx_t *ctx = get_tarn_ctx();
    for (bool sync : {true, false}) {
        g_routed = 0;
        tarn_event_t *ev = new_event(0x00100401, 0);
        ev->dst_module_id = 0x00100400;
        // The extra reference keeps the event alive so the popped pointer can be compared with it
        // after the queue hands it over.
        tarn_event_retain(ev);
        if (sync)
            send_tarn_event_sync(ev);
        else
            send_tarn_event_async(ev);
        // The popped pointer must be the very event sent, not a copy.
        tarn_event_t *popped = tarn_event_main_queue_pop(ctx, 5000000);
        ASSERT_EQ(popped, ev);
        ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
        EXPECT_EQ(g_routed, 1); /* offered to the router as well */
        EXPECT_EQ(ev->ref_count, 3); /* sender, kept, queue */
        EXPECT_EQ(tarn_event_release(popped), 1);
        EXPECT_EQ(tarn_event_release(ev), 1);
        EXPECT_EQ(tarn_event_release(ev), 0);
    }
    // Each send was queued exactly once, so nothing is left to pop.
    EXPECT_EQ(tarn_event_main_queue_pop(ctx, 1000), nullptr);
}

TEST_F(EventsTest, DestructorRegistry)
{
    // An id no other test registers, so the registry starts without it.
    const uint32_t id = 0x00ABC0FF;
    tarn_event_destructor_entry_t e{};
    // Copy returns -1 both for an absent id and for a null destination.
    EXPECT_EQ(copy_tarn_event_destructor(id, &e), -1);
    EXPECT_EQ(set_tarn_event_destructor(id, counting_payload_free, nullptr), 0);
    EXPECT_EQ(copy_tarn_event_destructor(id, nullptr), -1);
    ASSERT_EQ(copy_tarn_event_destructor(id, &e), 0);
    EXPECT_EQ(e.event_id, id);
    EXPECT_EQ(e.payload_destructor, counting_payload_free);
    EXPECT_EQ(e.result_destructor, nullptr);
    /* A null argument keeps what is stored. */
    EXPECT_EQ(set_tarn_event_destructor(id, nullptr, counting_result_free), 0);
    ASSERT_EQ(copy_tarn_event_destructor(id, &e), 0);
    EXPECT_EQ(e.payload_destructor, counting_payload_free);
    EXPECT_EQ(e.result_destructor, counting_result_free);
    // Clearing removes the entry; clearing it again is not an error and also returns 0.
    EXPECT_EQ(clear_tarn_event_destructor(id), 0);
    EXPECT_EQ(copy_tarn_event_destructor(id, &e), -1);
    EXPECT_EQ(clear_tarn_event_destructor(id), 0);
    /* The registry is not consulted by release. */
    EXPECT_EQ(set_tarn_event_destructor(kOther, counting_payload_free, counting_result_free), 0);
    // The event carries no destructors of its own, and the ones registered for kOther are not used
    // at release, so the count stays at 0.
    tarn_event_t *ev = new_event(kOther, 0, 8);
    tarn_event_release(ev);
    EXPECT_EQ(g_payload_freed, 0);
    // Removed so that later tests sending kOther find no registry entry.
    clear_tarn_event_destructor(kOther);
}

/* A reader gets whole copies while another thread keeps setting and
 * clearing the entry: it never reads an entry after the clear freed it. */
TEST_F(EventsTest, DestructorRegistryReadWhileCleared)
{
    // An id of its own, so the writer's set and clear do not touch DestructorRegistry's entry.
    const uint32_t id = 0x00ABC0FE;
    /* Present before the writer starts, so the first reads find it. */
    ASSERT_EQ(set_tarn_event_destructor(id, counting_payload_free, counting_result_free), 0);
    std::atomic<bool> stop{false};
    // Sets and clears in a tight loop, so reads keep meeting the entry while it is being added or
    // removed.
    std::thread writer([&] {
        while (!stop.load()) {
            set_tarn_event_destructor(id, counting_payload_free, counting_result_free);
            clear_tarn_event_destructor(id);
        }
    });
    int found = 0, whole = 0;
    /* Until some reads found the entry: on a busy machine the writer may
     * keep it cleared through the first hundred thousand. */
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // At least 100,000 reads, then on until 100 copies were found or 60 seconds have passed.
    for (int i = 0; i < 100000 || (found < 100 && std::chrono::steady_clock::now() < limit); ++i) {
        tarn_event_destructor_entry_t e{};
        if (copy_tarn_event_destructor(id, &e) != 0)
            continue;
        ++found;
        // A copy counts as whole only if all three fields match what the writer stores; a torn
        // read would fail at least one of them.
        whole += e.event_id == id && e.payload_destructor == counting_payload_free &&
                 e.result_destructor == counting_result_free;
    }
    stop.store(true);
    writer.join();
    EXPECT_GT(found, 0);
    // Every copy that was found was whole.
    EXPECT_EQ(whole, found);
}

TEST_F(EventsTest, ModePredicates)
{
    // The table pins three ranges: valid modes are 0 to 2, set modes are 1 and 2, and valid event
    // source modes are -1 to 2.
    struct Case {
        int v;
        bool valid, set, source;
    } cases[] = {
        {-2, false, false, false}, {-1, false, false, true}, {0, true, false, true},
        {1, true, true, true},     {2, true, true, true},    {3, false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tarn_thread_pool_mode_valid(c.v), c.valid) << c.v;
        EXPECT_EQ(tarn_thread_pool_mode_set(c.v), c.set) << c.v;
        EXPECT_EQ(tarn_event_source_mode_valid(c.v), c.source) << c.v;
    }
}

namespace {
// Waits on the same gate as gated_router, so set_gate drives both.
void blocking_task(gpointer, gpointer)
{
    std::unique_lock<std::mutex> lk(g_gate_mutex);
    g_gate_cv.wait(lk, [] { return g_gate_open; });
}
} // namespace

TEST(EventsPool, AdjustGrowsAndShrinksInSteps)
{
    set_gate(false);
    // A non-exclusive pool of at most 8 threads, so 8 of the 200 tasks start and block and 192
    // stay queued.
    GThreadPool *pool = g_thread_pool_new(blocking_task, nullptr, 8, FALSE, nullptr);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 200; ++i)
        g_thread_pool_push(pool, GINT_TO_POINTER(i + 1), nullptr);
    ASSERT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(pool) == 192; }));

    struct Step {
        int set_max; /* 0: leave */
        int rc;
        int max_after;
    } busy[] = {{16, 1, 24}, {60, 1, 64}, {0, 3, 64}};
    for (const auto &s : busy) {
        if (s.set_max)
            g_thread_pool_set_max_threads(pool, s.set_max, nullptr);
        EXPECT_EQ(tarn_thread_pool_adjust(pool, 8, 64), s.rc);
        EXPECT_EQ(g_thread_pool_get_max_threads(pool), s.max_after);
    }
    set_gate(true);
    ASSERT_TRUE(WaitFor([&] { return g_thread_pool_unprocessed(pool) == 0; }));
    // Now idle: each adjust shrinks the maximum by 8 and returns 2, from 24 to 16 and from 16 to
    // 8, and at the minimum it returns 0.
    Step idle[] = {{24, 2, 16}, {0, 2, 8}, {0, 0, 8}};
    for (const auto &s : idle) {
        if (s.set_max)
            g_thread_pool_set_max_threads(pool, s.set_max, nullptr);
        EXPECT_EQ(tarn_thread_pool_adjust(pool, 8, 64), s.rc);
        EXPECT_EQ(g_thread_pool_get_max_threads(pool), s.max_after);
    }
    // Waits for the running tasks to end before freeing the pool.
    g_thread_pool_free(pool, FALSE, TRUE);
    // A null pool is accepted and returns 0.
    EXPECT_EQ(tarn_thread_pool_adjust(nullptr, 8, 64), 0);
}

namespace {
std::atomic<int> g_stress_routed{0};
// Counts every event; odd ids also return a 4-byte heap result, so freeing module results is
// exercised from many threads at once.
int stress_router(tarn_event_t *ev, void **result, uint64_t *size)
{
    g_stress_routed++;
    if (ev->event_id & 1) {
        *result = malloc(4);
        *size = 4;
    }
    return 0;
}
} // namespace

TEST_F(EventsTest, StressSixteenSendersAsync)
{
    // 16 senders times 10,000 events gives 160,000 sends.
    constexpr int kThreads = 16;
    constexpr int kPerThread = 10000;
    // Each sender cycles through three flag sets, so the default, serial and second pools take
    // load together.
    const uint32_t flags[] = {0, TARN_EVENT_FLAG_SERIAL, TARN_EVENT_FLAG_SECOND};
    g_stress_routed = 0;
    tarn_event_set_router(stress_router);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                tarn_event_t *ev = tarn_event_alloc(16);
                ASSERT_NE(ev, nullptr);
                ev->dst_module_id = kDst;
                // Ids are unique across threads: thread 2, event 5 gets 20005.
                ev->event_id = (uint32_t)(t * kPerThread + i);
                ev->flags = flags[i % 3];
                ev->payload_destructor = counting_payload_free;
                ((int *)ev->payload)[0] = i;
                send_tarn_event_async(ev);
                tarn_event_release(ev);
            }
        });
    }
    for (auto &s : senders)
        s.join();
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents(120000));
    EXPECT_EQ(tarn_test::PendingEvents(), 0);
    EXPECT_EQ(g_stress_routed, kThreads * kPerThread);
    // Waited for rather than read once, allowing the last payload destructors to run after the
    // pending count has reached zero.
    EXPECT_TRUE(WaitFor([] { return g_payload_freed == kThreads * kPerThread; }));
}

/* ---- growth under many senders: own ctest entry (fresh pools) ---- */
namespace {
// Spins for 20 microseconds instead of sleeping, so each event occupies a worker and a burst backs
// up in the pool.
int busy_router(tarn_event_t *, void **, uint64_t *)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < end) {
    }
    return 0;
}

// Reads the first pool's stats from the shared context and flags a failing call as a test failure.
tarn_pool_stats_t first_pool_stats()
{
    tarn_pool_stats_t out{};
    EXPECT_EQ(tarn_event_get_pool_stats(get_tarn_ctx(), TARN_POOL_FIRST, &out), 0);
    return out;
}
} // namespace

TEST(EventsGrowth, EightSendersDoNotChurnThePoolAndIdleShrinksAfterTheHold)
{
    // Runs as its own process, so the first pool starts at its initial size with no steps counted.
    ASSERT_NE(init_tarn_ctx(), nullptr);
    tarn_event_set_router(busy_router);
    /* Bursts with short pauses: work waits in the pool during a burst and the
     * queue is empty between them, so every send both may grow and may shrink.
     * Each send checks the end itself, so however late a sender or this
     * thread is woken, no send comes after the hold has passed. */
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                // Bursts of up to 64 sends, each followed by a 500-microsecond pause.
                for (int i = 0; i < 64 && std::chrono::steady_clock::now() < end; ++i) {
                    tarn_event_t *ev = new_event(kOther, 0);
                    send_tarn_event_async(ev);
                    tarn_event_release(ev);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    for (auto &s : senders)
        s.join();
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    tarn_pool_stats_t busy = first_pool_stats();
    EXPECT_GE(busy.grow_steps, 1u);
    /* 8 to 64 is seven steps; within the hold nothing shrinks. */
    EXPECT_LE(busy.grow_steps, 7u);
    EXPECT_EQ(busy.shrink_steps, 0u);
    // Each step adds 8 threads: three grow steps give 8 + 24 = 32.
    EXPECT_EQ(busy.current_threads, 8 + 8 * (int)busy.grow_steps);
    EXPECT_EQ(g_thread_pool_get_max_threads(get_tarn_ctx()->first_pool), busy.current_threads);

    /* Idle past the hold: each send steps the pool down by 8 until it is back at 8. */
    std::this_thread::sleep_for(std::chrono::nanoseconds(TARN_POOL_SHRINK_HOLD_NS) + std::chrono::milliseconds(100));
    // Ten sends, each drained before the next, are more than the at most seven steps down from 64
    // to 8.
    for (int i = 0; i < 10; ++i) {
        tarn_event_t *ev = new_event(kOther, 0);
        send_tarn_event_async(ev);
        tarn_event_release(ev);
        ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    }
    tarn_pool_stats_t idle = first_pool_stats();
    EXPECT_EQ(idle.current_threads, TARN_POOL_INITIAL_THREADS);
    EXPECT_EQ(idle.grow_steps, busy.grow_steps);
    // Every step up is undone by exactly one step down.
    EXPECT_EQ(idle.shrink_steps, busy.grow_steps);
    EXPECT_EQ(g_thread_pool_get_max_threads(get_tarn_ctx()->first_pool), TARN_POOL_INITIAL_THREADS);
    tarn_event_set_router(nullptr);
}

/* ---- first use from many threads at once: own ctest entry ---- */
TEST(EventsFirstUse, OneContextForRacingThreads)
{
    std::vector<std::thread> threads;
    // One slot per thread, so no two threads write the same element, and the main thread reads
    // them only after joining.
    std::vector<tarn_ctx_t *> seen(16, nullptr);
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            // All threads spin until go is set, so their first calls overlap.
            while (!go)
                std::this_thread::yield();
            // Even threads call init and odd ones call get, so both entry points race to create
            // the context.
            seen[i] = i % 2 ? get_tarn_ctx() : init_tarn_ctx();
        });
    go = true;
    for (auto &t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (tarn_ctx_t *c : seen)
        EXPECT_EQ(c, seen[0]);
    /* A second context would have been made and lost: LeakSanitizer reports it. */
}

/* ---- mode 2: own ctest entry (the mode is fixed when the context is made) ---- */
TEST(EventsMode2, PoolCountsBoundedAndChoiceByFlags)
{
    // Set before the first init_tarn_ctx, since the mode and pool sizes are fixed when the context
    // is made.
    tarn_thread_pool_mode = 2;
    tarn_sync_process_tp_cnt = 0;  /* below 1: default 8 */
    tarn_sync_file_tp_cnt = 100000; /* clamped to 256 */
    tarn_async_common_tp_cnt = -5;  /* default 16 */
    // Creating the context also writes the corrected counts back: 0 becomes 8, 100000 is capped at
    // 256 and -5 becomes 16.
    tarn_ctx_t *ctx = init_tarn_ctx();
    ASSERT_NE(ctx, nullptr);
    // Later calls return the same context.
    EXPECT_EQ(init_tarn_ctx(), ctx);
    EXPECT_EQ(get_tarn_ctx(), ctx);
    EXPECT_EQ(tarn_sync_process_tp_cnt, 8);
    EXPECT_EQ(tarn_sync_file_tp_cnt, 256);
    EXPECT_EQ(tarn_async_common_tp_cnt, 16);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->process_pool), 8);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->file_pool), 256);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->common_pool), 16);
    EXPECT_EQ(g_thread_pool_get_max_threads(ctx->serial_pool), 1);
    EXPECT_EQ(ctx->first_pool, nullptr);
    EXPECT_EQ(ctx->second_pool, nullptr);

    tarn_event_set_router(counting_router);
    // In mode two bit 0x08 alone picks the common pool, 0x10 the process pool and 0x20 the file
    // pool; none of them, bit 0x04 alongside one, or any two together (0x18, 0x28, 0x30, 0x0C)
    // picks the serial pool. Bit 0x02 does not change the choice.
    struct Case {
        uint32_t flags;
        int pool;
    } cases[] = {
        {0x00, TARN_POOL_SERIAL},  {0x02, TARN_POOL_SERIAL}, {0x04, TARN_POOL_SERIAL}, {0x08, TARN_POOL_COMMON},
        {0x0A, TARN_POOL_COMMON},  {0x10, TARN_POOL_PROCESS}, {0x12, TARN_POOL_PROCESS}, {0x20, TARN_POOL_FILE},
        {0x18, TARN_POOL_SERIAL},  {0x28, TARN_POOL_SERIAL}, {0x0C, TARN_POOL_SERIAL}, {0x30, TARN_POOL_SERIAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pool_used(c.flags), c.pool) << std::hex << c.flags;
    tarn_event_set_router(nullptr);

    struct Stats {
        // Pools in mode two are fixed in size: min, max and current are equal, and nothing is left
        // queued after pool_used drained each send.
        int pool, present, min_max;
    } stats[] = {{TARN_POOL_FIRST, 0, 0},    {TARN_POOL_SECOND, 0, 0},  {TARN_POOL_SERIAL, 1, 1},
                 {TARN_POOL_COMMON, 1, 16}, {TARN_POOL_PROCESS, 1, 8}, {TARN_POOL_FILE, 1, 256}};
    for (const auto &st : stats) {
        tarn_pool_stats_t out;
        ASSERT_EQ(tarn_event_get_pool_stats(ctx, st.pool, &out), 0);
        EXPECT_EQ(out.present, st.present) << st.pool;
        EXPECT_EQ(out.min_threads, st.min_max) << st.pool;
        EXPECT_EQ(out.max_threads, st.min_max) << st.pool;
        EXPECT_EQ(out.current_threads, st.min_max) << st.pool;
        EXPECT_EQ(out.unprocessed, 0) << st.pool;
    }
}

/* ---- pausing: own ctest entry ---- */
TEST(EventsPause, SendsWaitWhilePaused)
{
    ASSERT_NE(init_tarn_ctx(), nullptr);
    reset_counters();
    tarn_event_set_router(counting_router);
    // Pausing returns 0 and holds both kinds of send.
    EXPECT_EQ(tarn_event_thread_stop(), 0);

    tarn_event_t *async_ev = new_event(kOther, 0);
    send_tarn_event_async(async_ev);
    tarn_event_release(async_ev);
    std::atomic<bool> sync_returned{false};
    // The synchronous send is made from its own thread because it blocks while paused.
    std::thread syncer([&] {
        tarn_event_t *ev = new_event(kOther, 0);
        send_tarn_event_sync(ev);
        sync_returned = true;
        tarn_event_release(ev);
    });
    // Both sends are counted as pending while paused.
    ASSERT_TRUE(WaitFor([] { return tarn_test::PendingEvents() == 2; }));
    // 200 ms gives the sends time to run had the pause not held them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_routed, 0);
    EXPECT_FALSE(sync_returned);

    // On resume the synchronous send returns and both events are routed.
    EXPECT_EQ(tarn_event_thread_resume(), 0);
    syncer.join();
    EXPECT_TRUE(sync_returned);
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    EXPECT_EQ(g_routed, 2);
    tarn_event_set_router(nullptr);
}

/* ---- the mode chosen from "./amgblcfg.xml": own ctest entry ---- */
TEST(EventsConfigMode, ChosenFromGlobalConfig)
{
    // Each case writes into a fresh temporary directory made the working directory, so
    // "./amgblcfg.xml" is this test's own file.
    tarn_test::TempDir dir;
    tarn_test::ScopedCwd cwd(dir.path());
    struct Case {
        const char *what;
        const char *xml; /* null: no file */
        int ini;
        int configured;
        int mode;
    } cases[] = {
        {"no file", nullptr, 0, 0, 1},
        {"mode 2", "<AmGlobalConfig threadPoolMode=\"2\"/>", 0, 2, 2},
        {"mode 1", "<AmGlobalConfig threadPoolMode=\"1\"/>", 0, 1, 1},
        {"mode 0", "<AmGlobalConfig threadPoolMode=\"0\"/>", 0, 0, 1},
        {"invalid 5", "<AmGlobalConfig threadPoolMode=\"5\"/>", 0, 0, 1},
        {"not a number", "<AmGlobalConfig threadPoolMode=\"two\"/>", 0, 0, 1},
        {"no attribute", "<AmGlobalConfig other=\"2\"/>", 0, 0, 1},
        {"not XML", "<AmGlobalConfig threadPoolMode=\"2\"", 0, 0, 1},
        {"name begins with", "<AmGlobalConfigV2 threadPoolMode=\"2\"/>", 0, 2, 2},
        {"first matching element only",
         "<?xml version=\"1.0\"?><AmGlobalConfig/><AmGlobalConfig threadPoolMode=\"2\"/>", 0, 0, 1},
        {"start-up mode wins (2)", "<AmGlobalConfig threadPoolMode=\"1\"/>", 2, 1, 2},
        {"start-up mode wins (1)", "<AmGlobalConfig threadPoolMode=\"2\"/>", 1, 2, 1},
        {"start-up mode 3 ignored", "<AmGlobalConfig threadPoolMode=\"2\"/>", 3, 2, 2},
    };
    for (const auto &c : cases) {
        // Removes the previous case's file, so the "no file" case really has none.
        std::filesystem::remove("amgblcfg.xml");
        if (c.xml)
            tarn_test::WriteFile("amgblcfg.xml", c.xml);
        // The start-up mode: 1 or 2 overrides the file, and any other value leaves the choice to
        // it.
        tarn_thread_pool_mode_ini = c.ini;
        // Reset to 0 so set_default chooses anew in each case.
        tarn_thread_pool_mode = 0;
        // The configured value comes from the threadPoolMode attribute of the first element whose
        // name begins with AmGlobalConfig; anything but 1 or 2, or an unreadable file, gives 0,
        // and then the default is 1.
        EXPECT_EQ(tarn_thread_pool_mode_get_from_config(), c.configured) << c.what;
        tarn_thread_pool_mode_set_default();
        EXPECT_EQ(tarn_thread_pool_mode, c.mode) << c.what;
    }

    // Per the table, a new value v counts as a change only when the start-up mode is not 1 or 2, v
    // is 1 or 2, and v differs from the current mode; a start-up mode of 5 behaves like 0.
    struct Changed {
        int ini, current, v;
        bool changed;
    } changed[] = {
        {0, 1, 2, true}, {0, 1, 1, false}, {0, 2, 1, true}, {0, 1, 0, false},
        {0, 1, 3, false}, {1, 1, 2, false}, {2, 2, 1, false}, {5, 1, 2, true},
    };
    for (const auto &c : changed) {
        tarn_thread_pool_mode_ini = c.ini;
        tarn_thread_pool_mode = c.current;
        EXPECT_EQ(tarn_thread_pool_mode_changed(c.v), c.changed) << c.ini << " " << c.current << " " << c.v;
    }
    // Restores the process-wide values for tests that follow in this process.
    tarn_thread_pool_mode_ini = 0;
    tarn_thread_pool_mode = 1;
}
