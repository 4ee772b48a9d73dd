// Payload compiler benchmark: policies with 1k, 10k and 100k payload
// patterns compiled in process (time) and by the qoc program (time and peak
// memory), and the connection-type analysis over 255 types of 20 ranges
// each: the sweep over sorted ranges against the per-port scan.
#include <benchmark/benchmark.h>

#include "bench_child_rss.h"
#include <openssl/bio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "qox/filter_file.h"
#include "qox/globals.h"
#include "qox/qoc_compile.h"
#include "qox/qoc_payload.h"

namespace {

// The temporary folder shared by every benchmark here. It is created on the first policy_file call
// and removed at exit.
std::string g_dir;

// Returns a generated policy path for a pattern count, cached so each count is generated only
// once. Any failure, creating the folder or running the generator, aborts the whole run.
std::string policy_file(int patterns) {
    static std::map<int, std::string> made;
    auto it = made.find(patterns);
    if (it != made.end()) return it->second;
    if (g_dir.empty()) {
        // mkdtemp replaces the six X characters in place. The atexit cleanup is registered only
        // here, when g_dir is still empty, so it is registered once.
        char tmpl[] = "/tmp/qoc2_bench.XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        g_dir = tmpl;
        std::atexit([] { std::filesystem::remove_all(g_dir); });
    }
    const std::string path = g_dir + "/policy" + std::to_string(patterns) + ".xml";
    // The generator writes a policy with 0 rules, 240 connection types and the requested number of
    // payload patterns.
    const std::string cmd = std::string(PYTHON3) + " " + QOC_GEN_PAYLOAD + " --rules 0 --contypes 240 --patterns " +
                            std::to_string(patterns) + " " + path;
    if (std::system(cmd.c_str()) != 0) std::abort();
    made[patterns] = path;
    return path;
}

std::string slurp(const std::string& path) { return bench_child::slurp(path); }

// Returns the child's peak RSS in KiB, which the callers divide by 1024 for MiB. A negative result
// signals failure.
long run_child(const std::vector<std::string>& args) { return bench_child::run_child(g_dir + "/rss", args); }

void BM_CompilePatterns(benchmark::State& state) {
    const std::string text = slurp(policy_file(int(state.range(0))));
    qoc_stdout = 0;
    for (auto _ : state) {
        qox_config_header h{};
        // A memory BIO is created per iteration because reading consumes it.
        BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
        if (qoc_compile(g_dir.c_str(), bio, h) != 0) state.SkipWithError("compile failed");
        BIO_free(bio);
        // Filters go to /dev/null, so writing is timed without storing output.
        FILE* out = std::fopen("/dev/null", "wb");
        qox_write_filters(h, out);
        std::fclose(out);
    }
    state.counters["patterns"] = double(state.range(0));
}

void BM_QocProgramPatterns(benchmark::State& state) {
    const std::string in = policy_file(int(state.range(0)));
    long rss = 0;
    // Only the last iteration's RSS survives into the counter.
    for (auto _ : state) rss = run_child({QOC_BIN, "-r", "-c", in, "-o", g_dir + "/out.wqf"});
    if (rss < 0) state.SkipWithError("qoc failed");
    state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
}

// 255 types of 20 ranges each: every port lies in at most 8 types per
// direction, no ssl records, no type overlaps itself.
std::vector<qox_contype> analysis_records() {
    std::vector<qox_contype> recs;
    for (int t = 1; t <= 255; ++t) {
        for (int k = 0; k < 20; ++k) {
            qox_contype r;
            r.ctype = uint16_t(t);
            // Within one type, ranges start 3270 ports apart and are 41 ports wide, so a type
            // never overlaps itself. For t = 255, k = 19, low is 62130 + 3150 + 21 = 65301 and
            // high is 65341, still below 65536. Odd types are inbound.
            r.port_low = uint32_t(k * 3270 + (t % 64) * 50 + (t / 64) * 7);
            r.port_high = r.port_low + 40;
            r.flags = qoc_ct::TCP | ((t % 2) ? qoc_ct::INBOUND : 0);
            recs.push_back(r);
        }
    }
    return recs;
}

void BM_AnalyzeScan(benchmark::State& state) {
    const auto recs = analysis_records();
    size_t n = 0;
    // A nonzero argument passes true to the analysis; the callback only counts messages.
    for (auto _ : state) qoc_analyze_contypes_scan(recs, state.range(0) != 0, [&](const qoc_ct_message&) { ++n; });
    // Messages are reported per iteration, so the counter does not grow with the iteration count.
    state.counters["messages"] = double(n) / double(state.iterations());
}

void BM_AnalyzeSweep(benchmark::State& state) {
    const auto recs = analysis_records();
    size_t n = 0;
    for (auto _ : state) qoc_analyze_contypes_sweep(recs, state.range(0) != 0, [&](const qoc_ct_message&) { ++n; });
    state.counters["messages"] = double(n) / double(state.iterations());
}

BENCHMARK(BM_CompilePatterns)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Real time is used because the work happens in a child process, which the parent's CPU time would
// not show.
BENCHMARK(BM_QocProgramPatterns)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalyzeScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeSweep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// main comes from bench_child.
int main(int argc, char** argv) { return bench_child::main(argc, argv); }
