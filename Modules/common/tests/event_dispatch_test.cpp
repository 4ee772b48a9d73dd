/* Event-dispatcher client: subscriptions as the dispatcher sees them, and the
 * result records of dispatched queries. */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tarn_test/events.h"
#include "tarn_event_dispatch.h"

namespace {

/* What a stand-in dispatcher saw of each event sent to it. */
struct Seen {
    // Header fields copied from the event as the router received it, later compared with what each
    // client call should have sent.
    uint32_t dst, src, id, sync;
    std::vector<uint32_t> words; /* the payload as u32 words (a table is expanded) */
    // Kept apart from words because an empty vector cannot tell a null payload from an empty one;
    // DUMP is expected to carry no payload at all.
    bool payload_null;
};

// Every access to g_seen, in the router and in take_seen, holds this mutex, since events can be
// delivered while the test body is draining.
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

// Records only events addressed to the dispatcher and answers 0. Any other destination gets -1 and
// leaves no record. Table events are flattened as module_id, count, then four words per entry;
// other payloads become payload_size / 4 words, so a payload_size of 10 records 2 words and drops
// the 2-byte remainder.
int dispatcher_router(tarn_event_t *ev, void **, uint64_t *)
{
    if (ev->dst_module_id != TARN_MODULE_DISPATCHER)
        return -1;
    Seen s{ev->dst_module_id, ev->src_module_id, ev->event_id, ev->sync, {}, ev->payload == nullptr};
    if (ev->event_id == TARN_EVENT_DISPATCHER_REGISTER_TABLE ||
        ev->event_id == TARN_EVENT_DISPATCHER_UNREGISTER_TABLE) {
        /* The table lives only during the synchronous send: copy it now. */
        const auto *t = (const TARNDispatchEventTable *)ev->payload;
        EXPECT_EQ(ev->payload_size, sizeof(TARNDispatchEventTable));
        s.words = {t->module_id, t->count};
        // Checking entries lets a table with a count but no entry array record just its two header
        // words, as the unregister-with-count-0 case needs.
        for (uint32_t i = 0; t->entries && i < t->count; ++i) {
            const TARNDispatchEventEntry &e = t->entries[i];
            s.words.insert(s.words.end(), {e.event_id, e.priority, e.mode, e.flag});
        }
    } else if (ev->payload) {
        const auto *w = (const uint32_t *)ev->payload;
        s.words.assign(w, w + ev->payload_size / 4);
    }
    std::lock_guard<std::mutex> lk(g_seen_mutex);
    g_seen.push_back(s);
    return 0;
}

// Waits until no event is still queued, so a test sees every event its calls produced. The swap
// leaves g_seen empty for the next drain.
std::vector<Seen> take_seen()
{
    EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
    std::lock_guard<std::mutex> lk(g_seen_mutex);
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
}

class DispatchTest : public ::testing::Test {
protected:
    // The context must exist before anything is sent. The drain then discards records left from
    // earlier tests, and the router is installed last, so each test starts with an empty log.
    void SetUp() override
    {
        ASSERT_NE(init_tarn_ctx(), nullptr);
        take_seen();
        tarn_event_set_router(dispatcher_router);
    }
    // Removing the router keeps later tests, including those without this fixture, from recording
    // into g_seen or being refused with -1.
    void TearDown() override { tarn_event_set_router(nullptr); }
};

} // namespace

// Register and Unregister are sent synchronously from the calling module, while Dump is sent
// asynchronously from the daemon with no payload.
TEST_F(DispatchTest, SingleSubscriptionRecords)
{
    EXPECT_EQ(EventDispatchRegister(0x0047D000, 0x0011900D, 2, 0, 0), 0);
    EXPECT_EQ(EventDispatchUnregister(0x0047D000), 0);
    EXPECT_EQ(EventDispatchDump(), 0);
    std::vector<Seen> seen = take_seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].id, TARN_EVENT_DISPATCHER_REGISTER);
    EXPECT_EQ(seen[0].src, 0x0047D000u);
    EXPECT_EQ(seen[0].sync, 1u);
    // The payload puts the second argument (0x0011900D) first, then the module, then the remaining
    // three arguments in call order.
    EXPECT_EQ(seen[0].words, (std::vector<uint32_t>{0x0011900D, 0x0047D000, 2, 0, 0}));
    EXPECT_EQ(seen[1].id, TARN_EVENT_DISPATCHER_UNREGISTER);
    EXPECT_EQ(seen[1].words, (std::vector<uint32_t>{0x0047D000}));
    EXPECT_EQ(seen[2].id, TARN_EVENT_DISPATCHER_DUMP);
    EXPECT_EQ(seen[2].src, (uint32_t)TARN_MODULE_DAEMON);
    EXPECT_EQ(seen[2].sync, 0u);
    EXPECT_TRUE(seen[2].payload_null);
}

TEST_F(DispatchTest, TableRegistrationArgumentsAndPayload)
{
    const TARNDispatchEventEntry table[] = {{0x0011900C, 2, 1, 0}, {0x00119016, 1, 1, 0}};
    struct Case {
        const char *what;
        bool unregister;
        uint32_t module;
        uint32_t count;
        const TARNDispatchEventEntry *table;
        int rc;
        bool sent;
    } cases[] = {
        {"register", false, 0x00132000, 2, table, 0, true},
        {"register, module 0", false, 0, 2, table, -1, false},
        {"register, count 0", false, 0x00132000, 0, table, -1, false},
        {"register, no table", false, 0x00132000, 2, nullptr, -1, false},
        {"unregister", true, 0x00132000, 2, table, 0, true},
        {"unregister, count 0", true, 0x00132000, 0, nullptr, 0, true},
        {"unregister, module 0", true, 0, 2, table, -1, false},
    };
    // Every rejected case returns -1 and sends nothing. Unregister alone accepts count 0 with no
    // table and still sends an event whose words are just the module and the count 0.
    for (const auto &c : cases) {
        int rc = c.unregister ? TARNDispatchEventUnregister(c.module, c.count, c.table)
                              : TARNDispatchEventRegister(c.module, c.count, c.table);
        EXPECT_EQ(rc, c.rc) << c.what;
        std::vector<Seen> seen = take_seen();
        ASSERT_EQ(seen.size(), c.sent ? 1u : 0u) << c.what;
        if (!c.sent)
            continue;
        EXPECT_EQ(seen[0].id, c.unregister ? TARN_EVENT_DISPATCHER_UNREGISTER_TABLE
                                           : TARN_EVENT_DISPATCHER_REGISTER_TABLE);
        EXPECT_EQ(seen[0].dst, (uint32_t)TARN_MODULE_DISPATCHER);
        EXPECT_EQ(seen[0].src, c.module);
        EXPECT_EQ(seen[0].sync, 1u);
        // The expected words are built with the same flattening as the router, so every entry
        // field is compared in order.
        std::vector<uint32_t> want = {c.module, c.count};
        for (uint32_t i = 0; c.table && i < c.count; ++i)
            want.insert(want.end(), {c.table[i].event_id, c.table[i].priority, c.table[i].mode, c.table[i].flag});
        EXPECT_EQ(seen[0].words, want) << c.what;
    }
}

// Each new result starts with result 0 and the given type. Only the nonzero sizes get data,
// zero-filled to that size, and only the 18776-byte case gets EventDispatchResultDataFree as its
// destructor.
TEST(DispatchResult, CreateSizesAndDestructors)
{
    struct Case {
        uint32_t type;
        uint32_t size;
        bool destructor;
    } cases[] = {{0, 0, false}, {1, 12, false}, {2, 0, false}, {3, 0, false},
                 {5, 36, false}, {6, 18776, true}, {7, 0, false}};
    for (const auto &c : cases) {
        EventDispatchResult *r = EventDispatchResultCreate(c.type);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->result, 0u);
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->data_size, c.size);
        EXPECT_EQ(r->data != nullptr, c.size > 0);
        EXPECT_EQ(r->data_destructor == EventDispatchResultDataFree, c.destructor);
        for (uint32_t i = 0; i < c.size; ++i)
            ASSERT_EQ(((unsigned char *)r->data)[i], 0) << c.type;
        EventDispatchResultFree(r);
    }
    EventDispatchResultFree(nullptr);
}

// Types 1, 5 and 6 pass only with their exact size and non-null data; one byte short fails. Types
// 0, 2 and 3 pass with size 0 and no data, and 4 passes with size 9. Types 7 and 0xFFFFFFFF never
// pass, and any mismatch with the expected type fails.
TEST(DispatchResult, Validity)
{
    EventDispatchResult r{};
    char data[4];
    struct Case {
        uint32_t type, size;
        bool has_data;
        uint32_t expected;
        int valid;
    } cases[] = {
        {1, 12, true, 1, 1},     {1, 12, false, 1, 0},   {1, 11, true, 1, 0},   {5, 36, true, 5, 1},
        {5, 36, true, 6, 0},     {6, 18776, true, 6, 1}, {6, 18775, true, 6, 0}, {6, 18776, false, 6, 0},
        {6, 18776, true, 5, 0},  {3, 0, false, 3, 1},    {2, 0, false, 2, 1},   {0, 0, false, 0, 1},
        {4, 9, true, 4, 1},      {7, 0, false, 7, 0},    {0xFFFFFFFF, 0, false, 0xFFFFFFFF, 0},
    };
    for (const auto &c : cases) {
        r.type = c.type;
        r.data_size = c.size;
        r.data = c.has_data ? data : nullptr;
        EXPECT_EQ(IsValidEventDispatchResult(&r, c.expected), c.valid)
            << c.type << "/" << c.size << "/" << c.has_data << "/" << c.expected;
    }
    EXPECT_EQ(IsValidEventDispatchResult(nullptr, 1), 0);
}

// The router refuses with 15 unless the event carries a valid result of the expected type. Word
// 2341 is set twice and must read back as the second text. Word 2340 is not owned and is refused
// with -1.
TEST_F(DispatchTest, MetricsResultOwnsItsTextsThroughTheEvent)
{
    /* A stand-in subscriber fills owned texts (LeakSanitizer checks they are
     * all freed with the event). */
    tarn_event_set_router([](tarn_event_t *ev, void **, uint64_t *) {
        auto *res = (EventDispatchResult *)ev->result;
        if (!IsValidEventDispatchResult(res, TARN_DISPATCH_RESULT_TYPE_METRICS))
            return 15;
        auto *block = (tarn_metrics_block_t *)res->data;
        const unsigned owned[] = TARN_METRICS_OWNED_WORDS;
        for (unsigned w : owned)
            EXPECT_EQ(tarn_metrics_block_set_text(block, w, "text"), 0);
        EXPECT_EQ(tarn_metrics_block_set_text(block, 2341, "replaced"), 0);
        EXPECT_EQ(tarn_metrics_block_set_text(block, 2340, "not owned"), -1);
        block->zenta_scan_flag = 7;
        strcpy(block->kycpr_pattern_version, "1234500");
        res->result = 1;
        return 0;
    });
    tarn_event_t *ev = tarn_event_alloc(0);
    ASSERT_NE(ev, nullptr);
    ev->dst_module_id = TARN_MODULE_DISPATCHER;
    ev->src_module_id = TARN_MODULE_CMDHANDLER;
    ev->event_id = TARN_EVENT_DISPATCHER_GET_METRICS;
    EventDispatchResult *res = EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_NE(res, nullptr);
    ev->result = res;
    ev->result_size = sizeof(EventDispatchResult);
    // With this destructor, releasing the event frees the result, its block and every text set in
    // it.
    ev->result_destructor = EventDispatchResultFree;
    send_tarn_event_sync(ev);
    ASSERT_EQ(IsValidEventDispatchResult(res, TARN_DISPATCH_RESULT_TYPE_METRICS), 1);
    const auto *block = (const tarn_metrics_block_t *)res->data;
    // The set_text index is the block's 64-bit word index, so words[2341] holds the char pointer
    // set inside the router.
    const auto *words = (const uint64_t *)res->data;
    EXPECT_EQ(res->result, 1u);
    EXPECT_STREQ((const char *)words[2341], "replaced");
    EXPECT_STREQ((const char *)words[56], "text");
    // The raw offsets 18712 and 18613 are checked against the fields the router wrote by name,
    // which pins the block layout.
    EXPECT_EQ(*(const uint32_t *)((const char *)res->data + 18712), 7u);
    EXPECT_STREQ((const char *)res->data + 18613, "1234500");
    EXPECT_EQ(block->zenta_scan_flag, 7u);
    EXPECT_EQ(tarn_event_release(ev), 0);

    /* A block freed without any text set. */
    EventDispatchResultFree(EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_METRICS));
    EventDispatchResultDataFree(nullptr);
}

// A new notify record is zeroed. The test hands a malloc'd buffer to it and relies on
// EventDispatchNotifyDataFree to release both. Null is accepted.
TEST(DispatchNotify, AllocAndFree)
{
    EventDispatchNotifyData *d = EventDispatchNotifyDataAlloc();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->word, 0u);
    EXPECT_EQ(d->buffer, nullptr);
    d->buffer = malloc(64);
    EventDispatchNotifyDataFree(d);
    EventDispatchNotifyDataFree(EventDispatchNotifyDataAlloc());
    EventDispatchNotifyDataFree(nullptr);
}
