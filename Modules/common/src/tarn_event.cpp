/* Delivery of daemon events.
 *
 * One process-wide context, made on first use and never freed (pool threads
 * and modules may touch it until the process ends), holds the pools, the
 * daemon core's queue and the counters. A synchronous send runs the handler
 * in the caller's thread; an asynchronous send takes a reference, numbers
 * the event under one short mutex, and pushes it onto the pool its flags
 * choose (GLib pools in exclusive mode: every thread is started at once and
 * kept). Events for the daemon core are also queued for its main loop. The
 * worker hands the event to the router (the module manager), keeps the
 * module's result and drops the send's reference. Pending counts, latency
 * sums and drops are atomics: a send takes the numbering mutex, and a pool's
 * growth lock only when that pool is resized.
 *
 * Pool growth in mode 1: before every asynchronous push onto the first or
 * second pool the growth rule of tarn_thread_pool_adjust is applied as it
 * stands (work waiting: 8 more threads up to the pool's maximum; nothing
 * waiting: 8 fewer down to 8). One departure: a pool shrinks only after
 * TARN_POOL_SHRINK_HOLD_NS (1 s) without growth. GLib starts every thread of
 * an exclusive pool as soon as its maximum rises and ends the surplus ones as
 * soon as it falls, so shrinking on the first idle send after a growth made
 * a steady stream of events start and end threads all the time. Measured with
 * bench/bench_events.cpp (Release, shared machine, 20,000 events per sender
 * and iteration): with the hold, 8 thread starts per iteration with one
 * sender and 2 with eight; the same rule applied before every push without
 * the hold (BM_PlainGThreadPool, grow:1) started 1,140 and 2,373 threads per
 * iteration and delivered 10.8k and 60k events/s against 40.8k and 105k with
 * the hold. The growth itself is kept as the rule gives it. */
#include "tarn_event.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "tarn_common.h"
#include "tarn_daemon_files.h"
#include "tarn_log.h"

#include "tarn_tsan.h"

extern "C" {
int tarn_max_event = 5000;
int tarn_thread_pool_mode = 1;
int tarn_thread_pool_mode_ini = 0;
int tarn_sync_process_tp_cnt = 8;
int tarn_sync_file_tp_cnt = 8;
int tarn_async_common_tp_cnt = 16;
}

namespace {

const char kGlobalConfigFile[] = "./amgblcfg.xml";

std::atomic<tarn_ctx_t *> g_ctx{nullptr};
std::mutex g_ctx_mutex;
std::atomic<tarn_event_router_fn> g_router{nullptr};

tarn_ctx_t *ctx_or_abort()
{
    tarn_ctx_t *ctx = get_tarn_ctx();
    if (!ctx) {
        TARN_LOG(2, "daemon event context is not available, abort");
        abort();
    }
    return ctx;
}

/* Counts below 1 give the default, counts above the limit the limit: a pool
 * without threads would never deliver, and a huge one starts every thread at once. */
int checked_pool_count(int *count, int def, const char *name)
{
    if (*count < 1) {
        TARN_LOG(4, "%s=%d is too low, using the default %d", name, *count, def);
        *count = def;
    } else if (*count > TARN_POOL_COUNT_LIMIT) {
        TARN_LOG(4, "%s=%d is too high, using the maximum %d", name, *count, TARN_POOL_COUNT_LIMIT);
        *count = TARN_POOL_COUNT_LIMIT;
    }
    return *count;
}

GThreadPool *new_pool(int threads, const char *name)
{
    GError *err = nullptr;
    GThreadPool *pool = g_thread_pool_new(tarn_event_handler, nullptr, threads, TRUE, &err);
    if (!pool || err) {
        TARN_LOG(2, "Create %s thread pool with %d threads failed: %s", name, threads,
                 err && err->message ? err->message : "unknown error");
        if (err)
            g_error_free(err);
        if (pool)
            g_thread_pool_free(pool, TRUE, FALSE);
        return nullptr;
    }
    return pool;
}

void free_pool(GThreadPool *pool)
{
    if (pool)
        g_thread_pool_free(pool, TRUE, FALSE);
}

void ctx_destroy(tarn_ctx_t *ctx)
{
    free_pool(ctx->first_pool);
    free_pool(ctx->second_pool);
    free_pool(ctx->process_pool);
    free_pool(ctx->file_pool);
    free_pool(ctx->common_pool);
    free_pool(ctx->serial_pool);
    if (ctx->main_queue)
        g_async_queue_unref(ctx->main_queue);
    if (ctx->destructors)
        g_hash_table_destroy(ctx->destructors);
    pthread_mutex_destroy(&ctx->send_mutex);
    pthread_mutex_destroy(&ctx->destructor_mutex);
    pthread_mutex_destroy(&ctx->pause_mutex);
    pthread_cond_destroy(&ctx->pause_cond);
    free(ctx);
}

tarn_ctx_t *ctx_create()
{
    tarn_ctx_t *ctx = (tarn_ctx_t *)calloc(1, sizeof(tarn_ctx_t));
    if (!ctx)
        return nullptr;
    if (pthread_mutex_init(&ctx->send_mutex, nullptr) != 0) {
        free(ctx);
        return nullptr;
    }
    if (pthread_mutex_init(&ctx->destructor_mutex, nullptr) != 0) {
        pthread_mutex_destroy(&ctx->send_mutex);
        free(ctx);
        return nullptr;
    }
    if (pthread_mutex_init(&ctx->pause_mutex, nullptr) != 0) {
        pthread_mutex_destroy(&ctx->send_mutex);
        pthread_mutex_destroy(&ctx->destructor_mutex);
        free(ctx);
        return nullptr;
    }
    if (pthread_cond_init(&ctx->pause_cond, nullptr) != 0) {
        pthread_mutex_destroy(&ctx->send_mutex);
        pthread_mutex_destroy(&ctx->destructor_mutex);
        pthread_mutex_destroy(&ctx->pause_mutex);
        free(ctx);
        return nullptr;
    }
    ctx->running = 1;

    bool ok;
    if (tarn_thread_pool_mode == 1) {
        ok = (ctx->first_pool = new_pool(TARN_POOL_INITIAL_THREADS, "first")) != nullptr &&
             (ctx->second_pool = new_pool(TARN_POOL_INITIAL_THREADS, "second")) != nullptr;
    } else {
        int np = checked_pool_count(&tarn_sync_process_tp_cnt, 8, "tarn_sync_process_tp_cnt");
        int nf = checked_pool_count(&tarn_sync_file_tp_cnt, 8, "tarn_sync_file_tp_cnt");
        int nc = checked_pool_count(&tarn_async_common_tp_cnt, 16, "tarn_async_common_tp_cnt");
        ok = (ctx->process_pool = new_pool(np, "process")) != nullptr &&
             (ctx->file_pool = new_pool(nf, "file")) != nullptr &&
             (ctx->common_pool = new_pool(nc, "common")) != nullptr;
    }
    if (ok)
        ok = (ctx->serial_pool = new_pool(1, "serial")) != nullptr;
    if (ok) {
        ctx->main_queue = g_async_queue_new();
        ctx->pending = 0;
        ctx->destructors = g_hash_table_new_full(g_int_hash, g_int_equal, free, free);
        ok = ctx->main_queue && ctx->destructors;
    }
    if (!ok) {
        ctx_destroy(ctx);
        return nullptr;
    }
    return ctx;
}

bool mode_one(const tarn_ctx_t *ctx)
{
    return ctx->first_pool != nullptr;
}

/* The pool an asynchronous event goes to, by the same tests in the same order
 * for sending and for latency accounting. */
tarn_pool_index pool_index_for(const tarn_ctx_t *ctx, uint32_t flags)
{
    if (mode_one(ctx)) {
        if (flags & TARN_EVENT_FLAG_SERIAL)
            return TARN_POOL_SERIAL;
        if (flags & TARN_EVENT_FLAG_SECOND)
            return TARN_POOL_SECOND;
        return TARN_POOL_FIRST;
    }
    switch (flags & TARN_EVENT_FLAG_POOL_MASK) {
    case TARN_EVENT_FLAG_PROCESS:
        return TARN_POOL_PROCESS;
    case TARN_EVENT_FLAG_FILE:
        return TARN_POOL_FILE;
    case TARN_EVENT_FLAG_SECOND:
        return TARN_POOL_COMMON;
    default:
        return TARN_POOL_SERIAL;
    }
}

GThreadPool *pool_at(const tarn_ctx_t *ctx, tarn_pool_index idx)
{
    switch (idx) {
    case TARN_POOL_SECOND:
        return ctx->second_pool;
    case TARN_POOL_FIRST:
        return ctx->first_pool;
    case TARN_POOL_SERIAL:
        return ctx->serial_pool;
    case TARN_POOL_COMMON:
        return ctx->common_pool;
    case TARN_POOL_PROCESS:
        return ctx->process_pool;
    case TARN_POOL_FILE:
        return ctx->file_pool;
    default:
        return nullptr;
    }
}

void free_with(tarn_event_destructor_fn fn, void *data)
{
    if (!data)
        return;
    if (fn)
        fn(data);
    else
        free(data);
}

/* Every change of the pending count is an atomic add, so the worker lowers it
 * without taking the send mutex that senders hold to number their events. */
void pending_done(tarn_ctx_t *ctx)
{
    __atomic_sub_fetch(&ctx->pending, 1, __ATOMIC_ACQ_REL);
}

/* Growth state of the growable pools. The current maximum is kept here, so
 * that a send asks GLib only whether work is waiting (one queue lock) rather
 * than also reading the maximum back; it changes only under `mutex`, which
 * also orders GLib's own setting with it. */
struct PoolGrowth {
    std::atomic<int> max_threads{TARN_POOL_INITIAL_THREADS};
    std::atomic<int64_t> last_growth_ns{INT64_MIN / 2}; /* steady clock */
    std::atomic<uint64_t> grow_steps{0};
    std::atomic<uint64_t> shrink_steps{0};
    std::mutex mutex;
};
PoolGrowth g_growth[TARN_POOL_COUNT];

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The growth rule: 1 grown, 2 shrunk (with the new maximum in *next),
 * 0 unchanged, 3 at the maximum with work waiting. */
int growth_step(int current, bool waiting, int min, int max, int *next)
{
    if (waiting) {
        if (current >= max)
            return 3;
        *next = MIN(current + TARN_POOL_STEP, max);
        return 1;
    }
    if (current <= min)
        return 0;
    *next = MAX(current - TARN_POOL_STEP, min);
    return 2;
}

/* A stamp taken before this call may be older than a growth stored
 * meanwhile by another sender, so the hold is judged on a fresh stamp and a
 * signed difference. */
bool within_hold(const PoolGrowth &g)
{
    return steady_ns() - g.last_growth_ns.load(std::memory_order_acquire) < (int64_t)TARN_POOL_SHRINK_HOLD_NS;
}

/* Pool adjustment before an asynchronous push. Growth is immediate; a shrink
 * waits until the pool has not grown for TARN_POOL_SHRINK_HOLD_NS. GLib starts
 * every thread of an exclusive pool as soon as its maximum rises and ends the
 * surplus ones as soon as it falls, so shrinking on the first idle send after
 * a growth made a steady stream of events create and end threads all the time. */
void adjust_on_send(GThreadPool *pool, tarn_pool_index idx, int max)
{
    PoolGrowth &g = g_growth[idx];
    const bool waiting = g_thread_pool_unprocessed(pool) > 0;
    const int seen = g.max_threads.load(std::memory_order_relaxed);
    if (waiting ? seen >= max : (seen <= TARN_POOL_INITIAL_THREADS || within_hold(g)))
        return;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!waiting && within_hold(g))
        return;
    int next = 0;
    switch (growth_step(g.max_threads.load(std::memory_order_relaxed), waiting, TARN_POOL_INITIAL_THREADS, max,
                        &next)) {
    case 1:
        g_thread_pool_set_max_threads(pool, next, nullptr);
        g.max_threads.store(next, std::memory_order_relaxed);
        g.last_growth_ns.store(steady_ns(), std::memory_order_release);
        g.grow_steps.fetch_add(1, std::memory_order_relaxed);
        break;
    case 2:
        g_thread_pool_set_max_threads(pool, next, nullptr);
        g.max_threads.store(next, std::memory_order_relaxed);
        g.shrink_steps.fetch_add(1, std::memory_order_relaxed);
        break;
    default:
        break;
    }
}

/* Steps common to both sends; returns the pending count with this event. */
int32_t send_prepare(tarn_ctx_t *ctx, tarn_event_t *ev)
{
    ev->enqueue_time_ns = TARNTimeGetTimeStampNS();
    tarn_event_retain(ev);
    pthread_mutex_lock(&ctx->send_mutex);
    int32_t pending = __atomic_add_fetch(&ctx->pending, 1, __ATOMIC_ACQ_REL);
    ev->seq = ++ctx->seq;
    pthread_mutex_unlock(&ctx->send_mutex);
    return pending;
}

/* A registry slot. Slots are never freed while the process runs: the entry
 * inside is what get_tarn_event_destructor hands out, and a caller may keep
 * that pointer across a clear. A clear empties the slot and a later set for
 * the same id fills it again, so there is at most one slot per id ever set. */
struct destructor_slot {
    tarn_event_destructor_entry_t entry;
    bool live;                           /* under destructor_mutex */
};

/* The destructor fields are read without the table mutex by holders of the
 * entry pointer, so every change is a single atomic store. */
void store_destructor(tarn_event_destructor_fn *field, tarn_event_destructor_fn fn)
{
    __atomic_store_n(field, fn, __ATOMIC_RELEASE);
}

destructor_slot *find_slot(tarn_ctx_t *ctx, uint32_t event_id)
{
    return (destructor_slot *)g_hash_table_lookup(ctx->destructors, &event_id);
}

} // namespace

extern "C" {

tarn_event_router_fn tarn_event_set_router(tarn_event_router_fn router)
{
    return g_router.exchange(router);
}

tarn_event_router_fn tarn_event_get_router(void)
{
    return g_router.load();
}

tarn_ctx_t *init_tarn_ctx(void)
{
    tarn_ctx_t *ctx = g_ctx.load(std::memory_order_acquire);
    if (ctx)
        return ctx;
    std::lock_guard<std::mutex> guard(g_ctx_mutex);
    ctx = g_ctx.load(std::memory_order_relaxed);
    if (!ctx) {
        ctx = ctx_create();
        if (ctx)
            g_ctx.store(ctx, std::memory_order_release);
    }
    return ctx;
}

tarn_ctx_t *get_tarn_ctx(void)
{
    return init_tarn_ctx();
}

tarn_event_t *tarn_event_alloc(uint64_t size)
{
    tarn_event_t *ev = (tarn_event_t *)calloc(1, sizeof(tarn_event_t));
    if (!ev)
        return nullptr;
    if (size > 0) {
        ev->payload = calloc(1, size);
        if (!ev->payload) {
            free(ev);
            return nullptr;
        }
        ev->payload_size = size;
    }
    ev->ref_count = 1;
    ev->reserved = TARN_EVENT_RESERVED_WORD;
    return ev;
}

void tarn_event_retain(tarn_event_t *ev)
{
    if (!ev)
        return;
    int32_t old = __atomic_load_n(&ev->ref_count, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&ev->ref_count, &old, old + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
    }
}

int tarn_event_release(tarn_event_t *ev)
{
    if (!ev)
        return 0;
    int32_t old = __atomic_load_n(&ev->ref_count, __ATOMIC_RELAXED);
    do {
        if (old <= 0) {
            TARN_LOG(2, "release of event 0x%.08x with reference count %d ignored", ev->event_id, old);
            return 0;
        }
    } while (!__atomic_compare_exchange_n(&ev->ref_count, &old, old - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    if (old > 1)
        return 1;
    free_with(ev->payload_destructor, ev->payload);
    free_with(ev->result_destructor, ev->result);
    free(ev);
    return 0;
}

int send_tarn_event_sync(tarn_event_t *ev)
{
    if (!ev)
        return 0;
    tarn_ctx_t *ctx = ctx_or_abort();
    ev->sync = 1;
    send_prepare(ctx, ev);
    tarn_event_handler(ev, nullptr);
    return 0;
}

int send_tarn_event_async(tarn_event_t *ev)
{
    if (!ev)
        return 0;
    tarn_ctx_t *ctx = ctx_or_abort();
    ev->sync = 0;
    int32_t pending = send_prepare(ctx, ev);
    if (tarn_max_event != 0 && pending > tarn_max_event && (ev->flags & TARN_EVENT_FLAG_DROPPABLE)) {
        tarn_event_release(ev);
        pending_done(ctx);
        __atomic_add_fetch(&ctx->dropped, 1, __ATOMIC_SEQ_CST);
        return 0;
    }
    tarn_pool_index idx = pool_index_for(ctx, ev->flags);
    if (idx == TARN_POOL_FIRST)
        adjust_on_send(ctx->first_pool, idx, TARN_POOL_FIRST_MAX);
    else if (idx == TARN_POOL_SECOND)
        adjust_on_send(ctx->second_pool, idx, TARN_POOL_SECOND_MAX);
    GThreadPool *pool = pool_at(ctx, idx);
    GError *err = nullptr;
    TARN_HANDOVER_RELEASE(ev);
    /* GLib queues the event even when it reports that it could not start one
     * more thread, so the failure is only logged. */
    if (!g_thread_pool_push(pool, ev, &err)) {
        TARN_LOG(3, "push event 0x%.08x to thread pool: %s", ev->event_id,
                 err && err->message ? err->message : "unknown error");
    }
    if (err)
        g_error_free(err);
    return 0;
}

void tarn_event_handler(gpointer data, gpointer unused)
{
    (void)unused;
    tarn_event_t *ev = (tarn_event_t *)data;
    if (!ev)
        return;
    TARN_HANDOVER_ACQUIRE(ev);
    tarn_ctx_t *ctx = ctx_or_abort();
    ev->start_time_ns = TARNTimeGetTimeStampNS();
    if (!ev->sync) {
        tarn_latency_t *lat = &ctx->latency[pool_index_for(ctx, ev->flags)];
        uint64_t wait_us =
            ev->start_time_ns > ev->enqueue_time_ns ? (ev->start_time_ns - ev->enqueue_time_ns) / 1000u : 0;
        __atomic_add_fetch(&lat->sum_us, wait_us, __ATOMIC_RELAXED);
        __atomic_add_fetch(&lat->count, 1, __ATOMIC_RELAXED);
    }

    /* The running flag is written under the pause mutex and read atomically
     * here; the mutex is taken only to wait while delivery is paused. */
    if (!__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&ctx->pause_mutex);
        while (!ctx->running)
            pthread_cond_wait(&ctx->pause_cond, &ctx->pause_mutex);
        pthread_mutex_unlock(&ctx->pause_mutex);
    }

    if (ev->dst_module_id == TARN_MODULE_DAEMON) {
        tarn_event_retain(ev);
        TARN_HANDOVER_RELEASE(ev);
        g_async_queue_push(ctx->main_queue, ev);
    }

    void *result = nullptr;
    uint64_t result_size = 0;
    tarn_event_router_fn router = g_router.load();
    if (router)
        (void)router(ev, &result, &result_size);

    if (!ev->result) {
        ev->result = result;
        ev->result_size = result_size;
    } else if (result && result != ev->result) {
        /* The event already carries a result; the module's would otherwise leak. */
        free(result);
    }

    tarn_event_release(ev);
    pending_done(ctx);
}

int tarn_event_thread_stop(void)
{
    tarn_ctx_t *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

int tarn_event_thread_resume(void)
{
    tarn_ctx_t *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&ctx->pause_cond);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

tarn_event_t *tarn_event_main_queue_pop(tarn_ctx_t *ctx, uint64_t timeout_us)
{
    if (!ctx || !ctx->main_queue)
        return nullptr;
    tarn_event_t *ev = (tarn_event_t *)g_async_queue_timeout_pop(ctx->main_queue, (guint64)timeout_us);
    if (ev)
        TARN_HANDOVER_ACQUIRE(ev);
    return ev;
}

int tarn_event_get_pool_stats(tarn_ctx_t *ctx, int pool_index, tarn_pool_stats_t *out)
{
    if (!ctx || !out || pool_index < 0 || pool_index >= TARN_POOL_COUNT)
        return -1;
    memset(out, 0, sizeof(*out));
    auto idx = (tarn_pool_index)pool_index;
    GThreadPool *pool = pool_at(ctx, idx);
    out->dequeue_count = __atomic_load_n(&ctx->latency[idx].count, __ATOMIC_RELAXED);
    out->dequeue_time_us = __atomic_load_n(&ctx->latency[idx].sum_us, __ATOMIC_RELAXED);
    if (!pool)
        return 0;
    out->present = 1;
    switch (idx) {
    case TARN_POOL_FIRST:
        out->min_threads = TARN_POOL_INITIAL_THREADS;
        out->max_threads = TARN_POOL_FIRST_MAX;
        break;
    case TARN_POOL_SECOND:
        out->min_threads = TARN_POOL_INITIAL_THREADS;
        out->max_threads = TARN_POOL_SECOND_MAX;
        break;
    case TARN_POOL_SERIAL:
        out->min_threads = out->max_threads = 1;
        break;
    case TARN_POOL_PROCESS:
        out->min_threads = out->max_threads = tarn_sync_process_tp_cnt;
        break;
    case TARN_POOL_FILE:
        out->min_threads = out->max_threads = tarn_sync_file_tp_cnt;
        break;
    case TARN_POOL_COMMON:
        out->min_threads = out->max_threads = tarn_async_common_tp_cnt;
        break;
    default:
        break;
    }
    if (idx == TARN_POOL_FIRST || idx == TARN_POOL_SECOND) {
        out->current_threads = g_growth[idx].max_threads.load(std::memory_order_relaxed);
        out->grow_steps = g_growth[idx].grow_steps.load(std::memory_order_relaxed);
        out->shrink_steps = g_growth[idx].shrink_steps.load(std::memory_order_relaxed);
    } else {
        out->current_threads = g_thread_pool_get_max_threads(pool);
    }
    out->unprocessed = (int)g_thread_pool_unprocessed(pool);
    return 0;
}

int set_tarn_event_destructor(uint32_t event_id, tarn_event_destructor_fn payload_destructor,
                              tarn_event_destructor_fn result_destructor)
{
    tarn_ctx_t *ctx = ctx_or_abort();
    int rc = 0;
    pthread_mutex_lock(&ctx->destructor_mutex);
    destructor_slot *slot = find_slot(ctx, event_id);
    if (!slot) {
        auto *key = (uint32_t *)malloc(sizeof(uint32_t));
        slot = (destructor_slot *)calloc(1, sizeof(*slot));
        if (!key || !slot) {
            free(key);
            free(slot);
            slot = nullptr;
            rc = -1;
        } else {
            *key = event_id;
            slot->entry.event_id = event_id;
            g_hash_table_insert(ctx->destructors, key, slot);
        }
    }
    if (slot) {
        /* A cleared slot was emptied, so it starts again as a new entry. */
        slot->live = true;
        if (payload_destructor)
            store_destructor(&slot->entry.payload_destructor, payload_destructor);
        if (result_destructor)
            store_destructor(&slot->entry.result_destructor, result_destructor);
    }
    pthread_mutex_unlock(&ctx->destructor_mutex);
    return rc;
}

tarn_event_destructor_entry_t *get_tarn_event_destructor(uint32_t event_id)
{
    tarn_ctx_t *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->destructor_mutex);
    destructor_slot *slot = find_slot(ctx, event_id);
    tarn_event_destructor_entry_t *entry = slot && slot->live ? &slot->entry : nullptr;
    pthread_mutex_unlock(&ctx->destructor_mutex);
    return entry;
}

int copy_tarn_event_destructor(uint32_t event_id, tarn_event_destructor_entry_t *out)
{
    if (!out)
        return -1;
    tarn_ctx_t *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->destructor_mutex);
    destructor_slot *slot = find_slot(ctx, event_id);
    bool live = slot && slot->live;
    if (live)
        *out = slot->entry;
    pthread_mutex_unlock(&ctx->destructor_mutex);
    return live ? 0 : -1;
}

int clear_tarn_event_destructor(uint32_t event_id)
{
    tarn_ctx_t *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->destructor_mutex);
    destructor_slot *slot = find_slot(ctx, event_id);
    if (slot && slot->live) {
        slot->live = false;
        store_destructor(&slot->entry.payload_destructor, nullptr);
        store_destructor(&slot->entry.result_destructor, nullptr);
    }
    pthread_mutex_unlock(&ctx->destructor_mutex);
    return 0;
}

int tarn_thread_pool_adjust(GThreadPool *pool, int min, int max)
{
    if (!pool)
        return 0;
    int next = 0;
    int rc = growth_step(g_thread_pool_get_max_threads(pool), g_thread_pool_unprocessed(pool) > 0, min, max, &next);
    if (rc == 1 || rc == 2)
        g_thread_pool_set_max_threads(pool, next, nullptr);
    return rc;
}

bool tarn_thread_pool_mode_valid(int mode)
{
    return mode == 0 || mode == 1 || mode == 2;
}

bool tarn_thread_pool_mode_set(int mode)
{
    return mode == 1 || mode == 2;
}

bool tarn_event_source_mode_valid(int mode)
{
    return mode >= -1 && mode <= 2;
}

bool tarn_thread_pool_mode_changed(int mode)
{
    return !tarn_thread_pool_mode_set(tarn_thread_pool_mode_ini) && tarn_thread_pool_mode_set(mode) &&
           mode != tarn_thread_pool_mode;
}

int tarn_thread_pool_mode_get_from_config(void)
{
    int mode = 0;
    /* Through the daemon's opener, as each worker starts: only its own
     * document, never waited on as a FIFO, and never read past its bound
     * (a sparse file of a terabyte would end the worker). */
    const tarn_daemon_read file = tarn_read_daemon_file(tarn_file_id::global_config, kGlobalConfigFile);
    if (!file.read.missing()) {
        tinyxml2::XMLDocument doc;
        const bool loaded =
            file.read.ok && doc.Parse(file.read.content.data(), file.read.content.size()) == tinyxml2::XML_SUCCESS;
        if (!file.read.ok) {
            TARN_LOG(3, "Failed to load %s: %s", kGlobalConfigFile, file.read.why.c_str());
        } else if (!loaded) {
            TARN_LOG(3, "Failed to load %s", kGlobalConfigFile);
        } else {
            for (const tinyxml2::XMLElement *e = doc.FirstChildElement(); e; e = e->NextSiblingElement()) {
                if (strncmp(e->Name(), "AmGlobalConfig", strlen("AmGlobalConfig")) != 0)
                    continue;
                int v = 0;
                if (e->QueryIntAttribute("threadPoolMode", &v) == tinyxml2::XML_SUCCESS &&
                    tarn_thread_pool_mode_valid(v))
                    mode = v;
                break;
            }
        }
    }
    TARN_LOG(2, "Thread pool mode from config is %d", mode);
    return mode;
}

void tarn_thread_pool_mode_set_default(void)
{
    int configured = tarn_thread_pool_mode_get_from_config();
    if (tarn_thread_pool_mode_set(tarn_thread_pool_mode_ini))
        tarn_thread_pool_mode = tarn_thread_pool_mode_ini;
    else if (tarn_thread_pool_mode_set(configured))
        tarn_thread_pool_mode = configured;
    else
        tarn_thread_pool_mode = 1;
}

} // extern "C"
