/* Logger: lines per second from 16 producer threads, and how many lines the
 * default queue (10000) drops. Standard output, which the writer copies every
 * line to, goes to /dev/null during the run. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tarn_log.h"
#include "tarn_prefix.h"

namespace {

// With 625 lines per thread the 16 producers make 10000 calls per iteration, exactly the default
// queue size; with 6250 they make 100000, ten times that.
constexpr int kProducers = 16;

void BM_Log16Producers(benchmark::State &state)
{
    const int per_thread = (int)state.range(0);
    std::string dir = std::filesystem::temp_directory_path() / "tarn-bench-log-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards dir names the folder it
    // created.
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp");
        return;
    }
    TARNPrefix::GetInstance();
    // Buffered output is flushed before fd 1 moves, so it reaches the real stdout. saved holds
    // that stdout for the restore after the run, and null_fd can be closed once dup2 has copied it
    // onto fd 1.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);

    tarn_log_path = strdup(dir.c_str());
    tarn_log_file_MB = 100;
    tarn_log_init();
    int64_t dropped = 0, written = 0;
    double produce_s = 0;
    for (auto _ : state) {
        // The drop and free counts are cumulative, so each iteration works from these snapshots.
        int32_t drops0 = __atomic_load_n(&q_drop_len, __ATOMIC_SEQ_CST);
        int32_t freed0 = __atomic_load_n(&g_log_delete_count, __ATOMIC_SEQ_CST);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kProducers; ++t) {
            threads.emplace_back([per_thread] {
                tarn_log_set_uuid("0000-0000-0000");
                for (int i = 0; i < per_thread; ++i)
                    TARN_LOG(3, "benchmark line %d with a typical amount of text after it", i);
            });
        }
        for (auto &t : threads)
            t.join();
        // produce_s covers only the time the producers ran, not the drain below, so
        // calls_per_s_producing measures the calling side alone.
        produce_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        int32_t drops = __atomic_load_n(&q_drop_len, __ATOMIC_SEQ_CST) - drops0;
        // Example: 100000 calls with 90000 drops leaves 10000 accepted. Waiting for those 10000
        // frees means the next iteration starts with an empty queue and inherits no backlog.
        int64_t accepted = (int64_t)kProducers * per_thread - drops;
        /* Until the writer freed every accepted message. */
        while (__atomic_load_n(&g_log_delete_count, __ATOMIC_SEQ_CST) - freed0 < accepted)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        dropped += drops;
        written += accepted;
    }
    // The writer stops before fd 1 is restored, so anything it copies to standard output while
    // shutting down still goes to /dev/null.
    tarn_log_fini();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    const double total = (double)state.iterations() * kProducers * per_thread;
    // kIsRate divides the written total by the run's real time, drain waits included.
    state.counters["written_lines_per_s"] = benchmark::Counter((double)written, benchmark::Counter::kIsRate);
    state.counters["dropped_pct"] = 100.0 * (double)dropped / total;
    state.counters["dropped_per_iter"] = (double)dropped / (double)state.iterations();
    state.counters["calls_per_s_producing"] = total / produce_s;
}
BENCHMARK(BM_Log16Producers)->Arg(625)->Arg(6250)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
