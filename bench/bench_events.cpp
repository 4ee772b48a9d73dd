/* Event delivery: asynchronous throughput into a no-op router beside plain
 * GLib thread pools carrying the same payloads (8 threads, and the 64 threads
 * the growth rule reaches), and the cost of a synchronous send against a
 * direct function call. Every case reports the threads started per iteration,
 * counted by wrapping pthread_create, since starting and ending threads is
 * what a pool that resizes too often pays for. */
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <glib.h>

#include "tarn_event.h"

std::atomic<uint64_t> g_thread_starts{0};

/* Every thread the process starts, GLib's pool threads included, passes here. */
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    g_thread_starts.fetch_add(1, std::memory_order_relaxed);
    return real(thread, attr, fn, arg);
}

namespace {

constexpr int kBatch = 20000; /* events per sender per iteration */
constexpr uint64_t kPayload = 64;

std::atomic<uint64_t> g_done{0};

int noop_router(tarn_event_t *, void **, uint64_t *)
{
    g_done.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void wait_done(uint64_t want)
{
    while (g_done.load(std::memory_order_acquire) < want)
        std::this_thread::yield();
}

/* Threads started per iteration beyond the senders themselves. */
void report_thread_starts(benchmark::State &state, uint64_t before, int senders)
{
    double starts = (double)(g_thread_starts.load() - before) - (double)state.iterations() * senders;
    state.counters["thread_starts"] = benchmark::Counter(starts / (double)state.iterations());
}

/* Grow and shrink steps of the first pool per iteration. */
void report_pool_steps(benchmark::State &state, const tarn_pool_stats_t &before)
{
    tarn_pool_stats_t after{};
    tarn_event_get_pool_stats(get_tarn_ctx(), TARN_POOL_FIRST, &after);
    double n = (double)state.iterations();
    state.counters["grow_steps"] = benchmark::Counter((double)(after.grow_steps - before.grow_steps) / n);
    state.counters["shrink_steps"] = benchmark::Counter((double)(after.shrink_steps - before.shrink_steps) / n);
}

/* Each iteration: `senders` threads send kBatch events each; the iteration
 * ends when every event was delivered and released. */
void BM_AsyncEvents(benchmark::State &state)
{
    const int senders = (int)state.range(0);
    init_tarn_ctx();
    tarn_event_set_router(noop_router);
    tarn_pool_stats_t steps{};
    tarn_event_get_pool_stats(get_tarn_ctx(), TARN_POOL_FIRST, &steps);
    const uint64_t starts = g_thread_starts.load();
    for (auto _ : state) {
        g_done = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < kBatch; ++i) {
                    tarn_event_t *ev = tarn_event_alloc(kPayload);
                    ev->dst_module_id = 0x00ABC000;
                    ev->event_id = 0x00ABC001;
                    send_tarn_event_async(ev);
                    tarn_event_release(ev);
                }
            });
        }
        for (auto &t : threads)
            t.join();
        wait_done((uint64_t)senders * kBatch);
    }
    tarn_event_set_router(nullptr);
    state.SetItemsProcessed(state.iterations() * senders * kBatch);
    report_thread_starts(state, starts, senders);
    report_pool_steps(state, steps);
}
BENCHMARK(BM_AsyncEvents)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void plain_worker(gpointer data, gpointer)
{
    free(data);
    g_done.fetch_add(1, std::memory_order_relaxed);
}

/* The same payloads pushed straight onto a GLib pool. Arguments: senders,
 * threads of the pool, and whether the pool is sized before every push by
 * the same growth rule as the event pools (8 growing in steps of 8 to 64). */
void BM_PlainGThreadPool(benchmark::State &state)
{
    const int senders = (int)state.range(0);
    const int threads_in_pool = (int)state.range(1);
    const bool grow = state.range(2) != 0;
    GThreadPool *pool = g_thread_pool_new(plain_worker, nullptr, threads_in_pool, TRUE, nullptr);
    const uint64_t starts = g_thread_starts.load();
    for (auto _ : state) {
        g_done = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; ++t) {
            threads.emplace_back([pool, grow] {
                for (int i = 0; i < kBatch; ++i) {
                    if (grow)
                        tarn_thread_pool_adjust(pool, 8, 64);
                    g_thread_pool_push(pool, calloc(1, kPayload), nullptr);
                }
            });
        }
        for (auto &t : threads)
            t.join();
        wait_done((uint64_t)senders * kBatch);
    }
    state.SetItemsProcessed(state.iterations() * senders * kBatch);
    report_thread_starts(state, starts, senders);
    g_thread_pool_free(pool, FALSE, TRUE);
}
BENCHMARK(BM_PlainGThreadPool)
    ->ArgNames({"senders", "threads", "grow"})
    ->Args({1, 8, 0})
    ->Args({8, 8, 0})
    ->Args({1, 64, 0})
    ->Args({8, 64, 0})
    ->Args({1, 8, 1})
    ->Args({8, 8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/* Events on the serial pool (one thread, never resized). */
void BM_AsyncEventsSerial(benchmark::State &state)
{
    const int senders = (int)state.range(0);
    init_tarn_ctx();
    tarn_event_set_router(noop_router);
    for (auto _ : state) {
        g_done = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < kBatch; ++i) {
                    tarn_event_t *ev = tarn_event_alloc(kPayload);
                    ev->dst_module_id = 0x00ABC000;
                    ev->flags = TARN_EVENT_FLAG_SERIAL;
                    send_tarn_event_async(ev);
                    tarn_event_release(ev);
                }
            });
        }
        for (auto &t : threads)
            t.join();
        wait_done((uint64_t)senders * kBatch);
    }
    tarn_event_set_router(nullptr);
    state.SetItemsProcessed(state.iterations() * senders * kBatch);
}
BENCHMARK(BM_AsyncEventsSerial)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainSerialPool(benchmark::State &state)
{
    const int senders = (int)state.range(0);
    GThreadPool *pool = g_thread_pool_new(plain_worker, nullptr, 1, TRUE, nullptr);
    for (auto _ : state) {
        g_done = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; ++t) {
            threads.emplace_back([pool] {
                for (int i = 0; i < kBatch; ++i)
                    g_thread_pool_push(pool, calloc(1, kPayload), nullptr);
            });
        }
        for (auto &t : threads)
            t.join();
        wait_done((uint64_t)senders * kBatch);
    }
    g_thread_pool_free(pool, FALSE, TRUE);
    state.SetItemsProcessed(state.iterations() * senders * kBatch);
}
BENCHMARK(BM_PlainSerialPool)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

int direct_module(tarn_event_t *ev, void **result, uint64_t *size)
{
    benchmark::DoNotOptimize(ev);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(size);
    return 0;
}

/* Synchronous send of one reused event (no allocation). */
void BM_SyncSend(benchmark::State &state)
{
    init_tarn_ctx();
    tarn_event_set_router(direct_module);
    tarn_event_t *ev = tarn_event_alloc(kPayload);
    ev->dst_module_id = 0x00ABC000;
    for (auto _ : state) {
        send_tarn_event_sync(ev);
        benchmark::DoNotOptimize(ev->result);
    }
    tarn_event_release(ev);
    tarn_event_set_router(nullptr);
}
BENCHMARK(BM_SyncSend);

/* Allocation, synchronous send and release, as a sender does it. */
void BM_SyncAllocSendRelease(benchmark::State &state)
{
    init_tarn_ctx();
    tarn_event_set_router(direct_module);
    for (auto _ : state) {
        tarn_event_t *ev = tarn_event_alloc(kPayload);
        ev->dst_module_id = 0x00ABC000;
        send_tarn_event_sync(ev);
        tarn_event_release(ev);
    }
    tarn_event_set_router(nullptr);
}
BENCHMARK(BM_SyncAllocSendRelease);

/* The module called directly, through a function pointer as the router is. */
void BM_DirectCall(benchmark::State &state)
{
    int (*volatile fn)(tarn_event_t *, void **, uint64_t *) = direct_module;
    tarn_event_t *ev = tarn_event_alloc(kPayload);
    for (auto _ : state) {
        void *r = nullptr;
        uint64_t s = 0;
        benchmark::DoNotOptimize(fn(ev, &r, &s));
    }
    tarn_event_release(ev);
}
BENCHMARK(BM_DirectCall);

} // namespace

BENCHMARK_MAIN();
