// Policy compiler benchmark: generated policies of about 1 MB and 10 MB,
// compiled in process (time) and by the qoc program (time and peak memory),
// beside expat alone: in process with empty handlers, and xmlwf.
#include <benchmark/benchmark.h>

#include "bench_child_rss.h"
#include <expat.h>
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

namespace {

// The temporary folder holding generated policies and compiler output; it is removed at exit.
std::string g_dir;

// Generates a policy of about mb megabytes once per size and returns its cached path. mb << 20
// turns megabytes into bytes, so 10 becomes 10485760.
std::string policy_file(size_t mb) {
    static std::map<size_t, std::string> made;
    auto it = made.find(mb);
    if (it != made.end()) return it->second;
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/qoc_bench.XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        g_dir = tmpl;
        std::atexit([] { std::filesystem::remove_all(g_dir); });
    }
    // The size is part of the file name, so the 1 MB and 10 MB policies do not overwrite each
    // other.
    const std::string path = g_dir + "/policy" + std::to_string(mb) + "mb.xml";
    const std::string cmd = std::string(PYTHON3) + " " + QOC_GEN_POLICY + " --size " + std::to_string(mb << 20) + " " + path;
    if (std::system(cmd.c_str()) != 0) std::abort();
    made[mb] = path;
    return path;
}

std::string slurp(const std::string& path) { return bench_child::slurp(path); }

long run_child(const std::vector<std::string>& args) { return bench_child::run_child(g_dir + "/rss", args); }

void BM_CompileInProcess(benchmark::State& state) {
    const std::string text = slurp(policy_file(size_t(state.range(0))));
    qoc_stdout = 0;
    for (auto _ : state) {
        qox_config_header h{};
        // A new read-only memory BIO over the same text is used each iteration, since the compile
        // consumes it.
        BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
        if (qoc_compile(g_dir.c_str(), bio, h) != 0) state.SkipWithError("compile failed");
        BIO_free(bio);
        // Compiled filters are written to /dev/null, so serialisation is timed without disk
        // storage.
        FILE* out = std::fopen("/dev/null", "wb");
        qox_write_filters(h, out);
        std::fclose(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The expat baseline uses empty handlers, so only tokenising and callback dispatch are timed. A
// new parser is created and freed every iteration.
void BM_ExpatInProcess(benchmark::State& state) {
    const std::string text = slurp(policy_file(size_t(state.range(0))));
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, [](void*, const char*, const char**) {}, [](void*, const char*) {});
        XML_SetCharacterDataHandler(p, [](void*, const char*, int) {});
        // The whole buffer goes to expat in one call, with the final flag set.
        if (XML_Parse(p, text.data(), int(text.size()), 1) != XML_STATUS_OK) state.SkipWithError("parse failed");
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_QocProgram(benchmark::State& state) {
    const std::string in = policy_file(size_t(state.range(0)));
    long rss = 0;
    // Only the last run's peak RSS is kept.
    for (auto _ : state) rss = run_child({QOC_BIN, "-r", "-c", in, "-o", g_dir + "/out.wqf"});
    if (rss < 0) state.SkipWithError("qoc failed");
    state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
    // The file is read back after timing, only to get its size for bytes per second.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(slurp(in).size()));
}

void BM_Xmlwf(benchmark::State& state) {
    const std::string in = policy_file(size_t(state.range(0)));
    long rss = 0;
    // xmlwf only checks well-formedness, which gives a floor for an external program reading the
    // same file.
    for (auto _ : state) rss = run_child({XMLWF, in});
    if (rss < 0) state.SkipWithError("xmlwf failed");
    state.counters["peak_rss_MiB"] = double(rss) / 1024.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(slurp(in).size()));
}

BENCHMARK(BM_CompileInProcess)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatInProcess)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
// Real time is used because the work happens in child processes that the parent's CPU time would
// not include.
BENCHMARK(BM_QocProgram)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xmlwf)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_child::main(argc, argv); }
