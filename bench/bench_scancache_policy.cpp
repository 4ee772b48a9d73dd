// Policy match: 1M names against 20 patterns, beside fnmatch with FNM_CASEFOLD.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "scancache/policy.h"

namespace {

const char *const kPatterns[20] = {
    "*.exe", "*.dll", "*.sys", "*.scr", "*.com", "*.bat", "*.cmd", "*.vbs", "*.js", "*.jar",
    "*.ps1", "*.msi", "*.doc?", "*.xls?", "*.ppt?", "/opt/*/bin/*", "/usr/local/*", "*.so.?", "*.elf", "*.bin",
};

std::vector<std::string> make_names()
{
    std::vector<std::string> names;
    // The mixed-case .EXE and .Dll test case folding. With .docx matching *.doc? and .so.1
    // matching *.so.?, four of every ten names match under fnmatch with FNM_CASEFOLD. Without
    // FNM_PATHNAME a leading * also crosses slashes.
    const char *exts[] = {".txt", ".log", ".EXE", ".Dll", ".c", ".h", ".png", ".docx", ".so.1", ".dat"};
    for (int i = 0; i < 1000; ++i)
        names.push_back("/home/User" + std::to_string(i % 37) + "/Projects/data/file_" + std::to_string(i) +
                        exts[i % 10]);
    return names;
}

std::string joined()
{
    std::string s;
    // The patterns are joined by commas, with no leading or trailing comma, as in
    // "*.exe,*.dll,...,*.bin".
    for (const char *p : kPatterns) {
        if (!s.empty())
            s += ",";
        s += p;
    }
    return s;
}

void BM_PolicyMatch(benchmark::State &state)
{
    const std::vector<std::string> names = make_names();
    std::string inc = joined();
    PolicyWrapper policy(1, 1, 60, false, inc.c_str(), "");
    size_t i = 0;
    int64_t matched = 0;
    for (auto _ : state) {
        matched += policy.match(names[i].c_str());
        // The index wraps at 1000, so the million iterations visit each name 1000 times.
        if (++i == names.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["matched"] = static_cast<double>(matched);
}

void BM_FnmatchCasefold(benchmark::State &state)
{
    const std::vector<std::string> names = make_names();
    size_t i = 0;
    int64_t matched = 0;
    for (auto _ : state) {
        // Patterns are tried in order and the first match ends the loop, so a matching name costs
        // fewer fnmatch calls than a miss.
        bool m = false;
        for (const char *p : kPatterns)
            if (fnmatch(p, names[i].c_str(), FNM_CASEFOLD) == 0) {
                m = true;
                break;
            }
        matched += m;
        if (++i == names.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    // By the four-in-ten rule, 1000000 iterations give matched = 400000 here.
    state.counters["matched"] = static_cast<double>(matched);
}

BENCHMARK(BM_PolicyMatch)->Iterations(1000000);
BENCHMARK(BM_FnmatchCasefold)->Iterations(1000000);

} // namespace

BENCHMARK_MAIN();
