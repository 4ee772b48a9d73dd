// Ratings per second and latency percentiles through the cloud module's
// entry (module, handle pool, engine binding, stand-in engine over libcurl)
// beside bare libcurl, one easy handle per thread with the same kept-alive
// request: the floor, since the stand-in engine itself speaks libcurl.
// The service on 127.0.0.1 answers at once or after 2 ms. Also the cost of
// a refusal: beyond 128 busy handles, and while failed open.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qubl_service.h"
#include "qubleng.h"
#include "tarn_am_config.h"
#include "tarn_event_ids.h"
#include "tarn_log.h"
#include "tolvan_engine.h"
#include "tolvan_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// Built once and shared by every benchmark: it starts the local service, starts the module, and
// hands the module a global configuration that points it at the service's port.
struct Setup {
    Setup()
    {
        tarn_log_mask = 0; // no log lines in the measured path
        QublService::Options o;
        // This gives 300 service threads, which is more than the 256 callers of the largest case.
        o.threads = 300;
        svc = std::make_unique<QublService>(o);
        if (!svc->Start())
            abort();
        ops = get_tarn_operations();
        ctx = ops->init("");
        // A null context or a nonzero start aborts the process, because no case can run without
        // the module.
        if (!ctx || ops->start(ctx) != 0)
            abort();
        server = "127.0.0.1:" + std::to_string(svc->Port());
        tarn_global_config g;
        // Zeroing the struct leaves every field except the server and the host guid at zero.
        memset(&g, 0, sizeof(g));
        // The server string is a member of the Setup that S() never deletes, so the pointer stays
        // valid after this call.
        g.tolvan_server = const_cast<char *>(server.c_str());
        g.host_guid = const_cast<char *>("HOST-GUID-0001");
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->event_id = TARN_EVENT_DISPATCHER_GLOBAL_CONFIG;
        ev->payload = &g;
        if (ops->receive_event(ctx, ev, nullptr, nullptr) != 0)
            abort();
        // The payload is cleared before release so that the event no longer refers to the stack
        // struct g.
        ev->payload = nullptr;
        tarn_event_release(ev);
        // Every bare-curl request reuses this fixed URL and its fixed hashes.
        url = "http://" + server + "/rate?guid=HOST-GUID-0001&sha1=00112233445566778899aabbccddeeff00112233"
                                   "&md5=00112233445566778899aabbccddeeff";
    }
    std::unique_ptr<QublService> svc;
    tarn_module_operations *ops = nullptr;
    void *ctx = nullptr;
    std::string server, url;
};

// The function-local static is built on first use, and C++ makes that first initialisation
// thread-safe. It is allocated with new and never deleted, so no teardown runs at exit.
Setup &S()
{
    static Setup *s = new Setup();
    return *s;
}

/* One rating through the module entry; true when rated. */
bool ModuleRate(tarn_event_t *ev)
{
    void *res = nullptr;
    uint64_t size = 0;
    int rc = S().ops->receive_event(S().ctx, ev, &res, &size);
    // The result buffer is freed on both paths; free of a null pointer does nothing when the
    // module returned no result.
    free(res);
    return rc == 0;
}

tarn_event_t *RateEvent()
{
    // The payload is sized for the rate request. The sha1 bytes are i * 0x11 cut to 8 bits: i = 15
    // gives 0xFF, and i = 16 gives 0x110, which becomes 0x10.
    tarn_event_t *ev = tarn_event_alloc(sizeof(tolvan_rate_file_t));
    ev->event_id = TARN_EVENT_TOLVAN_RATE_FILE;
    auto *req = static_cast<tolvan_rate_file_t *>(ev->payload);
    strcpy(req->guid, "0000-0000-0000");
    for (int i = 0; i < 20; ++i)
        req->sha1[i] = static_cast<unsigned char>(i * 0x11);
    return ev;
}

size_t Sink(char *, size_t size, size_t n, void *)
{
    // Reporting every byte as taken keeps libcurl from aborting the transfer, and the response
    // body is discarded.
    return size * n;
}

/* Runs `callers` threads of `per` calls each; fills latencies (ns) of the
 * successful calls and of the refused ones. Returns the wall time (s). */
template <typename Call, typename Init>
double RunCallers(int callers, int per, Init init, Call call, std::vector<int64_t> &ok, std::vector<int64_t> &refused)
{
    // Each thread writes only its own vectors, so no locking is needed; they are merged after the
    // join.
    std::vector<std::vector<int64_t>> okBy(callers), refusedBy(callers);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            // Per-caller state, such as a curl handle or an event, is built before the thread
            // counts itself ready, so its cost falls outside the timed span.
            auto state = init();
            okBy[t].reserve(per);
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < per; ++i) {
                auto t0 = Clock::now();
                bool good = call(state);
                int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
                (good ? okBy[t] : refusedBy[t]).push_back(ns);
            }
        });
    while (ready.load() < callers)
        std::this_thread::yield();
    // The clock starts only once every thread is ready, and all threads are released together by
    // go.
    auto start = Clock::now();
    go.store(true);
    for (auto &th : threads)
        th.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (int t = 0; t < callers; ++t) {
        ok.insert(ok.end(), okBy[t].begin(), okBy[t].end());
        refused.insert(refused.end(), refusedBy[t].begin(), refusedBy[t].end());
    }
    return secs;
}

double Percentile(std::vector<int64_t> &v, double p)
{
    if (v.empty())
        return 0;
    // The rank is truncated: with 1000 samples and p = 0.99, k = 989. nth_element reorders v in
    // place, and the result is converted from ns to µs.
    size_t k = static_cast<size_t>(p * (v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k] / 1000.0;
}

void Report(benchmark::State &state, double secs, std::vector<int64_t> &ok, std::vector<int64_t> &refused)
{
    // With UseManualTime, this wall time replaces the loop's own timing. The counters are
    // overwritten each iteration, so the last of the three iterations is what gets reported.
    state.SetIterationTime(secs);
    state.counters["ratings_per_s"] = ok.size() / secs;
    state.counters["p50_us"] = Percentile(ok, 0.50);
    state.counters["p99_us"] = Percentile(ok, 0.99);
    state.counters["refused"] = static_cast<double>(refused.size());
    // The refused percentile is set only when at least one call was refused.
    if (!refused.empty())
        state.counters["refused_p99_us"] = Percentile(refused, 0.99);
}

int PerCaller(int callers, int delayMs)
{
    // Delayed cases get a smaller total, and each caller makes at least 20 calls. With 256 callers
    // and no delay, 20000 / 256 gives 78 calls each; with a delay, 2000 / 256 gives 7, which is
    // raised to 20.
    int total = delayMs ? 2000 : 20000;
    return std::max(20, total / callers);
}

void SetDelay(int delayMs)
{
    if (delayMs)
        S().svc->Delay(static_cast<uint32_t>(delayMs));
    else
        S().svc->Answer();
}

/* Arguments: callers, service delay (ms). init makes a caller's state,
 * call rates once with it. */
template <typename Init, typename Call> void RatingBench(benchmark::State &state, Init init, Call call)
{
    const int callers = static_cast<int>(state.range(0));
    const int delayMs = static_cast<int>(state.range(1));
    SetDelay(delayMs);
    const int per = PerCaller(callers, delayMs);
    for (auto _ : state) {
        std::vector<int64_t> ok, refused;
        double secs = RunCallers(callers, per, init, call, ok, refused);
        Report(state, secs, ok, refused);
    }
}

void BM_ModuleRating(benchmark::State &state)
{
    // Each caller thread owns one event for all of its calls, and the deleter releases it when the
    // thread ends.
    RatingBench(
        state, [] { return std::unique_ptr<tarn_event_t, int (*)(tarn_event_t *)>(RateEvent(), tarn_event_release); },
        [](auto &ev) { return ModuleRate(ev.get()); });
}

void BM_BareCurl(benchmark::State &state)
{
    // The URL is copied into a local that the init lambda captures by reference; RunCallers joins
    // every thread before this function returns.
    const std::string url = S().url;
    RatingBench(
        state,
        [&] {
            std::unique_ptr<CURL, void (*)(CURL *)> c(curl_easy_init(), curl_easy_cleanup);
            curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
            // NOSIGNAL is needed when libcurl is used from many threads with timeouts. An empty
            // proxy string turns off any proxy taken from the environment. Reusing the handle
            // keeps its connection alive between performs.
            curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
            curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 3000L);
            curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 3000L);
            curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Sink);
            return c;
        },
        [](auto &c) {
            long status = 0;
            // A call counts as good only when the transfer succeeds and the status is 200.
            return curl_easy_perform(c.get()) == CURLE_OK &&
                   curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        });
}

/* The stand-in engine alone, one connection handle per thread: what the
 * module and its pool add shows between this and BM_ModuleRating. */
struct EngineCaller {
    // Each thread gets one engine handle, initialised in the constructor and released in the
    // destructor. The sha1 is all zero.
    KY_UF_CTX_HANDLE h = nullptr;
    unsigned char sha1[20] = {};
    tagKY_CS_RATE_DATA data;
    EngineCaller() { KY_UF_initHandle(&h); }
    ~EngineCaller() { KY_UF_uninitHandle(h); }
};

void BM_EngineHandle(benchmark::State &state)
{
    RatingBench(
        state, [] { return std::make_unique<EngineCaller>(); },
        [](auto &t) {
            // Every call sets the guid and builds a fresh hash handle. After rating, it frees the
            // hash and cleans the engine handle so the next call starts clean. A return of 1 means
            // the file was rated.
            KY_UF_setHandleOption(t->h, KY_UF_HANDLE_OPTION_GUID, "HOST-GUID-0001", 14);
            KY_CS_HASH_HANDLE hash = nullptr;
            KY_CS_initHashHandle(&hash);
            KY_CS_setHashToHandle(hash, KY_CS_HASH_SHA1, t->sha1);
            t->data.hash = hash;
            bool good = KY_CS_rateFileCtx(nullptr, nullptr, &t->data, nullptr, 0, nullptr, 0, t->h) == 1;
            KY_CS_uninitHashHandle(hash);
            KY_UF_cleanHandle(t->h);
            return good;
        });
}

void Args(benchmark::internal::Benchmark *b)
{
    // This gives ten argument pairs per benchmark: five caller counts, each with no delay and with
    // 2 ms.
    for (int delay : {0, 2})
        for (int callers : {1, 8, 64, 128, 256})
            b->Args({callers, delay});
    b->ArgNames({"callers", "delay_ms"})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BareCurl)->Apply(Args);
BENCHMARK(BM_EngineHandle)->Apply(Args);
BENCHMARK(BM_ModuleRating)->Apply(Args);

/* The 129th rating while 128 are busy: refused without waiting. */
void BM_RefusalBeyond128(benchmark::State &state)
{
    S().svc->Answer();
    // With the hold on, each of the MaxHandles threads stays inside its rating, so the loop below
    // waits until all of them are held.
    qubleng_test_hold_ratings(1);
    std::vector<std::thread> busy;
    for (int i = 0; i < TolvanEngine::MaxHandles; ++i)
        busy.emplace_back([] {
            std::unique_ptr<tarn_event_t, int (*)(tarn_event_t *)> ev(RateEvent(), tarn_event_release);
            ModuleRate(ev.get());
        });
    while (qubleng_test_held_ratings() < TolvanEngine::MaxHandles)
        std::this_thread::yield();
    // A single event is reused for every measured call, and each of those calls is the one beyond
    // the busy handles.
    tarn_event_t *ev = RateEvent();
    for (auto _ : state)
        benchmark::DoNotOptimize(ModuleRate(ev));
    tarn_event_release(ev);
    // The hold is lifted before the join so that the held threads can finish.
    qubleng_test_hold_ratings(0);
    for (auto &t : busy)
        t.join();
}
BENCHMARK(BM_RefusalBeyond128)->Unit(benchmark::kMicrosecond);

/* Ratings while failed open: refused at once (the monitor is woken, but its
 * probes are spaced far apart here). */
void BM_RefusalFailedOpen(benchmark::State &state)
{
    // All three probe periods are set to an hour.
    HCMonitorThread::SetTestPeriods(3600000, 3600000, 3600000);
    // With the service refusing, any probe that does run fails rather than clearing fail-open.
    S().svc->Refuse();
    HCMonitorThread &m = TolvanEngine::GetInstance()->Monitor();
    // Counting up to the threshold is what puts the monitor into fail-open before the measured
    // loop starts.
    for (int i = 0; i < HCMonitorThread::FailOpenThreshold; ++i)
        m.IncreaseFailureCount();
    tarn_event_t *ev = RateEvent();
    for (auto _ : state)
        benchmark::DoNotOptimize(ModuleRate(ev));
    tarn_event_release(ev);
    // The check runs after the loop, so a monitor that left fail-open partway through marks the
    // whole run as an error.
    if (!m.IsFailOpened())
        state.SkipWithError("the monitor left fail-open during the run");
}
BENCHMARK(BM_RefusalFailedOpen)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
