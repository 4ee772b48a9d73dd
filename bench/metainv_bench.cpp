// Inventory module benchmarks.
//  - HashHelper over 1 MiB and 1 GiB files (warm page cache), all three
//    content digests, with the 4096-byte read and a 1 MiB read for
//    comparison, beside `rhash --md5 --sha1 --sha256` on the same file.
//  - Cached MetaInvUtil::QueryMeta through the module from 1, 8 and 64
//    threads (queries/s, p99 in µs) beside direct calls into the engine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metainvUtil.h"
#include "metainv_helpers.h"
#include "metainv_module.h"
#include "qoinveng.h"
#include "tarn_event.h"

namespace {

namespace fs = std::filesystem;

// Scratch files, made once per size and removed at exit.
class Files {
public:
    // Runs at program exit and removes the scratch folder only if Get() made one. The error_code
    // overload keeps it from throwing.
    ~Files()
    {
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    // Under the mutex, creates the folder on the first call and writes each size's file once.
    // Later calls return the cached path. The reference stays valid because std::map never moves
    // its elements on insertion.
    const std::string &Get(size_t size)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (dir_.empty()) {
            char tmpl[] = "/tmp/metainv-bench-XXXXXX";
            // If mkdtemp fails, the files go straight into /tmp.
            dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        }
        auto it = paths_.find(size);
        if (it != paths_.end())
            return it->second;
        std::string path = dir_ + "/f" + std::to_string(size);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A 1 MiB patterned block is written over and over; the last write is shorter. A 1 GiB
        // file takes 1024 writes.
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 13);
        for (size_t done = 0; done < size;) {
            size_t n = std::min(block.size(), size - done);
            // A short or failed write ends the loop.
            if (write(fd, block.data(), n) != ssize_t(n))
                break;
            done += n;
        }
        close(fd);
        // Returns a reference to the map's stored copy, not to the local string.
        return paths_[size] = path;
    }

private:
    std::mutex mu_;
    std::string dir_;
    std::map<size_t, std::string> paths_;
};
Files g_files;

// Reads the whole file once through cat so it sits in the page cache. The exit status is ignored.
void WarmUp(const std::string &path)
{
    std::string cmd = "cat '" + path + "' > /dev/null";
    if (system(cmd.c_str()) != 0) {
    }
}

// args: file size in MiB, read chunk in bytes.
void BM_HashHelper(benchmark::State &state)
{
    // The size argument is in MiB: 1024 << 20 is 1 GiB.
    const size_t size = size_t(state.range(0)) << 20;
    const size_t chunk = size_t(state.range(1));
    const std::string &path = g_files.Get(size);
    WarmUp(path);
    for (auto _ : state) {
        metadata_input_s in{};
        metadata_output_s out{};
        MetaUtilUserData_t ud{};
        in.path = path.c_str();
        in.query_flags = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5;
        // Success needs both a zero return and the MD5 bit set in result_flags.
        if (MetaInvHashWithChunk(&in, &out, &ud, chunk) != 0 || !(out.result_flags & METAINV_FLAG_MD5))
            state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(out.sha256[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
// ArgsProduct gives four runs: 1 MiB and 1 GiB, each with 4096-byte and 1 MiB reads. Real time
// includes I/O waits.
BENCHMARK(BM_HashHelper)->ArgsProduct({{1, 1024}, {4096, 1 << 20}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rhash(benchmark::State &state)
{
    // The benchmark is skipped when rhash is not on PATH.
    if (system("command -v rhash > /dev/null 2>&1") != 0) {
        state.SkipWithError("rhash is not installed");
        return;
    }
    const size_t size = size_t(state.range(0)) << 20;
    const std::string &path = g_files.Get(size);
    WarmUp(path);
    // rhash output is discarded. The timed cost includes starting the shell and the process.
    const std::string cmd = "rhash --md5 --sha1 --sha256 '" + path + "' > /dev/null";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("rhash failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Rhash)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- cached queries ----

void *g_ctx = nullptr;

// Events for other modules return 0. Metainv events are handed to the module instance in g_ctx.
int Route(tarn_event_t *ev, void **result, uint64_t *size)
{
    if (ev->dst_module_id != TARN_MODULE_METAINV)
        return 0;
    return metainv_receive_event(g_ctx, ev, result, size);
}

// The router is installed before metainv_init. Teardown stops the module before destroying it.
struct Setup {
    Setup()
    {
        tarn_event_set_router(Route);
        g_ctx = metainv_init(nullptr);
    }
    ~Setup()
    {
        metainv_notify_stop(g_ctx);
        metainv_destroy(g_ctx);
    }
};

// Adds the path digest to the three content digests.
constexpr uint32_t kWanted = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5 | METAINV_FLAG_PATH_SHA1;

// Counts as success only when the query succeeds and is answered from the cache. A freshly
// computed answer counts as a failure.
int ClientQuery(const std::string &path, uint64_t size)
{
    MetaInvUtil u;
    MetaUtilQueryOption_t o{};
    o.wanted_flags = kWanted;
    o.query_kind = METAINV_QUERY_KIND_HASH;
    o.path = path.c_str();
    o.size = size;
    u.SetQueryOption(o);
    int rc = u.QueryMeta();
    return rc == METAINV_OK && u.GetCacheExistence() == METAINV_FROM_CACHE ? 0 : -1;
}

// Calls the engine directly, without the module. Both structs get their version and body length
// first, and cache_existence must be 1.
int DirectQuery(const std::string &path, uint64_t size)
{
    metadata_input_s in{};
    metadata_output_s out{};
    MetaUtilUserData_t ud{};
    in.version = METAINV_INPUT_VERSION;
    in.body_len = METAINV_INPUT_BODY_LEN;
    in.path = path.c_str();
    in.file_size = size;
    in.query_flags = kWanted;
    out.version = METAINV_OUTPUT_VERSION;
    out.body_len = METAINV_OUTPUT_BODY_LEN;
    int rc = qoinv_query(&in, &out, &ud);
    return rc == 0 && out.cache_existence == 1 ? 0 : -1;
}

// Each iteration: every thread runs kPerThread cached queries; per-query
// latencies give the p99.
template <int (*Fn)(const std::string &, uint64_t)> void BM_Cached(benchmark::State &state)
{
    // The function-local static initializes the module once, on the first run of either variant.
    // It is shared by all thread counts and torn down at exit.
    static Setup setup;
    const int threads = int(state.range(0));
    constexpr int kPerThread = 2000;
    const size_t size = 4096;
    const std::string &path = g_files.Get(size);
    // The first query may compute and fill the cache. The benchmark is skipped only if the second
    // one also misses.
    if (ClientQuery(path, size) != 0 && ClientQuery(path, size) != 0) { // first fills the cache
        state.SkipWithError("query not answered from the cache");
        return;
    }
    std::vector<double> lat;
    // Space is reserved for four iterations of samples; the vector grows past that if needed.
    lat.reserve(size_t(threads) * kPerThread * 4);
    std::mutex mu;
    int failures = 0;
    // Threads are created and joined inside each timed iteration.
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                std::vector<double> mine;
                mine.reserve(kPerThread);
                int bad = 0;
                for (int i = 0; i < kPerThread; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    bad += Fn(path, size) != 0;
                    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                                       .count());
                }
                std::lock_guard<std::mutex> g(mu);
                lat.insert(lat.end(), mine.begin(), mine.end());
                failures += bad;
            });
        for (auto &th : pool)
            th.join();
    }
    // Failures add up across all iterations, so a single miss marks the whole run.
    if (failures)
        state.SkipWithError("a query was not answered from the cache");
    std::sort(lat.begin(), lat.end());
    // The index is (n-1)×0.99, truncated. With 2000 samples, 1999×0.99 = 1979.01 gives index 1979.
    state.counters["p99_us"] = lat.empty() ? 0 : lat[size_t(double(lat.size() - 1) * 0.99)];
    // kIsRate divides by the elapsed time, which is real time here, to give queries per second.
    state.counters["queries_per_s"] =
        benchmark::Counter(double(state.iterations()) * threads * kPerThread, benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_Cached, ClientQuery)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Cached, DirectQuery)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
