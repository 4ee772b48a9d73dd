// The operations table of a freshly opened libtarn_tolvan.so called
// directly, as the module manager would, but without starting the module
// (the manager delivers nothing to an unstarted module).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qubleng.h"
#include "tarn_event_ids.h"
#include "tarn_test/log_capture.h"
#include "tolvan_module.h"

namespace {

// The module opened with dlopen: fresh globals for each instance.
struct DlModule {
    DlModule() : handle(dlopen((std::string(TARN_BUILD_LIB_DIR) + "/libtarn_tolvan.so").c_str(), RTLD_NOW))
    {
        if (handle)
            ops = reinterpret_cast<get_tarn_operations_fn>(dlsym(handle, TARN_MODULE_OPERATIONS_SYMBOL))();
    }
    ~DlModule()
    {
        if (handle)
            dlclose(handle);
    }
    template <typename Fn> Fn Sym(const char *name) { return reinterpret_cast<Fn>(dlsym(handle, name)); }
    void *handle;
    tarn_module_operations *ops = nullptr;
};

struct Event {
    explicit Event(uint32_t id, uint64_t payload = 0) : ev(tarn_event_alloc(payload))
    {
        ev->dst_module_id = TARN_MODULE_TOLVAN;
        ev->event_id = id;
    }
    ~Event() { tarn_event_release(ev); }
    tarn_event_t *ev;
};

TEST(TolvanEntry, TableIdsAndHooks)
{
    DlModule m;
    ASSERT_NE(nullptr, m.ops) << dlerror();
    EXPECT_EQ(TARN_MODULE_TOLVAN, m.ops->id());
    EXPECT_EQ(TARN_MODULE_TOLVAN, m.ops->interested_event());
    EXPECT_EQ(nullptr, m.ops->crash);
    auto loaded = m.Sym<int (*)(void)>("tarn_tolvan_so_loaded");
    auto unloading = m.Sym<void (*)(void)>("tarn_tolvan_so_unloading");
    ASSERT_TRUE(loaded && unloading);
    EXPECT_EQ(0, loaded());
    unloading();
    EXPECT_EQ(-1, m.ops->start(nullptr));
}

TEST(TolvanEntry, AnswersBeforeStartAndAfterDestroy)
{
    tarn_test::LogCapture log;
    DlModule m;
    ASSERT_NE(nullptr, m.ops) << dlerror();
    tarn_module_operations *ops = m.ops;
    void *ctx = ops->init("ignored=1");
    ASSERT_NE(nullptr, ctx);

    // The version is not read before a start: an empty text of size 1.
    Event version(TARN_EVENT_TOLVAN_GET_VERSION);
    void *res = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(0, ops->receive_event(ctx, version.ev, &res, &size));
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(1u, size);
    EXPECT_STREQ("", static_cast<char *>(res));
    free(res);

    struct Case {
        bool ctx, event;
        uint32_t id;
        int rc;
    } cases[] = {
        {false, true, TARN_EVENT_TOLVAN_GET_VERSION, -22},
        {true, false, 0, -22},
        {true, true, TARN_EVENT_DISPATCHER_TOLVAN_RESERVED_1, -48},
        {true, true, TARN_EVENT_DISPATCHER_TOLVAN_RESERVED_2, -48},
        {true, true, 0x12345678u, -48},
        {true, true, TARN_EVENT_TOLVAN_RATE_FILE, -1},        // no payload
        {true, true, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, -1}, // no payload
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Event e(c.id);
        EXPECT_EQ(c.rc, ops->receive_event(c.ctx ? ctx : nullptr, c.event ? e.ev : nullptr, &res, &size));
    }
    EXPECT_TRUE(log.Contains("[TOLVAN] The event type(1151373) is not supported"));
    EXPECT_TRUE(log.Contains("[TOLVAN] NULL == file_rating"));
    EXPECT_TRUE(log.Contains("[TOLVAN] NULL == pglobal_config"));

    // A payload shorter than the 84-byte record, and a GUID without its NUL.
    Event shortRate(TARN_EVENT_TOLVAN_RATE_FILE, 83);
    EXPECT_EQ(-1, ops->receive_event(ctx, shortRate.ev, &res, &size));
    Event noNul(TARN_EVENT_TOLVAN_RATE_FILE, sizeof(tolvan_rate_file_t));
    memset(noNul.ev->payload, 'g', TOLVAN_GUID_SIZE);
    EXPECT_EQ(-1, ops->receive_event(ctx, noNul.ev, &res, &size));
    EXPECT_EQ(0, qubleng_test_rating_count());

    // After destroy every event gets -143; the freed context is not read
    // (AddressSanitizer would report it).
    ops->notify_stop(ctx);
    ops->destroy(ctx);
    Event late(TARN_EVENT_TOLVAN_GET_VERSION);
    EXPECT_EQ(-143, ops->receive_event(ctx, late.ev, &res, &size));
    EXPECT_TRUE(log.Contains("[TOLVAN] Receive shutdown. TOLVAN object might be destroyed."));

    // A new instance answers again.
    void *again = ops->init(nullptr);
    Event v2(TARN_EVENT_TOLVAN_GET_VERSION);
    res = nullptr;
    EXPECT_EQ(0, ops->receive_event(again, v2.ev, &res, &size));
    free(res);
    ops->destroy(again);
}

} // namespace
