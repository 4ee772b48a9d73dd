// Scan-control tables: the exclusion decision beside glibc fnmatch doing the
// same wildcard work, and the top-N scanned-files cache beside the plain LRU.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <locale.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "plain_lru.h"
#include "scanctrl_am_config.h"
#include "tarn_event_am.h"
#include "tarn_lrucache.h"

namespace {

// Number of generated paths each exclusion benchmark checks per iteration, and the multiplier for
// the items-processed count.
constexpr int kPaths = 10000;

// Builds kPaths paths over 97 top directories and 13 subdirectories, with i % 3 choosing the
// extension: i = 0 gives /srv/app0/data/Sub0/file0.bin and i = 1 gives
// /srv/app1/data/Sub1/file1.log.
std::vector<std::string> MakePaths()
{
    std::vector<std::string> p;
    for (int i = 0; i < kPaths; ++i)
        p.push_back("/srv/app" + std::to_string(i % 97) + "/data/Sub" + std::to_string(i % 13) + "/file" +
                    std::to_string(i) + (i % 3 ? ".log" : ".bin"));
    return p;
}

// n directory entries and n file entries, half of them wildcards; none
// matches the paths, so every entry is tried.
std::string Entries(int n, bool dirs)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (!s.empty())
            s += ",";
        if (dirs)
            s += i % 2 ? "/opt/vendor" + std::to_string(i) + "/*/cache/" : "/opt/vendor" + std::to_string(i);
        else
            s += i % 2 ? "*.tmp" + std::to_string(i) : "/opt/keep/name" + std::to_string(i) + ".dat";
    }
    return s;
}

// Times file_in_exclude_table over every generated path, with both config lists built from n =
// range(0) entries; all setup happens before the timed loop.
void BM_ExclusionDecision(benchmark::State &state)
{
    int n = int(state.range(0));
    tarn_am_config *cfg = tarn_event_new_am_config();
    cfg->exception_dir_list = strdup(Entries(n, true).c_str());
    cfg->exception_file_list = strdup(Entries(n, false).c_str());
    scanctrl_am_config_info *info = am_config_info_new(cfg);
    auto paths = MakePaths();
    std::vector<tarn_scan_result *> results;
    for (const auto &p : paths) {
        tarn_scan_result *r = tarn_event_new_scan_result();
        r->target = strdup(p.c_str());
        results.push_back(r);
    }
    int excluded = 0;
    // Counting hits and handing the total to DoNotOptimize keeps the calls from being optimised
    // away.
    for (auto _ : state)
        for (tarn_scan_result *r : results)
            excluded += file_in_exclude_table(nullptr, info, r) != 0;
    benchmark::DoNotOptimize(excluded);
    state.SetItemsProcessed(state.iterations() * kPaths);
    for (tarn_scan_result *r : results)
        tarn_event_free_scan_result(r);
    am_config_info_delete(info);
}

// The same decision's wildcard and plain comparisons with fnmatch.
void BM_ExclusionFnmatch(benchmark::State &state)
{
    // fnmatch with FNM_CASEFOLD depends on the locale, so C.UTF-8 is set for this run and the C
    // locale is put back at the end.
    setlocale(LC_ALL, "C.UTF-8");
    int n = int(state.range(0));
    char **dirs = nullptr, **files = nullptr;
    // Splits the same comma lists into arrays that the loops below walk until they reach a null
    // entry.
    am_config_strsplit(Entries(n, true).c_str(), 0, &dirs);
    am_config_strsplit(Entries(n, false).c_str(), 0, &files);
    auto paths = MakePaths();
    const int flags = FNM_CASEFOLD | FNM_NOESCAPE;
    int excluded = 0;
    for (auto _ : state)
        for (const auto &p : paths) {
            // Splits at the last slash: for /srv/app0/data/Sub0/file0.bin the folder is
            // /srv/app0/data/Sub0/, slash kept, and the name is file0.bin.
            size_t slash = p.rfind('/');
            std::string folder = p.substr(0, slash) + "/";
            const char *name = p.c_str() + slash + 1;
            bool hit = false;
            // Four passes in this order: directory patterns against the folder, file patterns
            // against the name, file entries against the whole path ignoring case, then directory
            // entries through compare_values; !hit stops at the first match.
            for (char **e = dirs; !hit && *e; ++e)
                hit = fnmatch(*e, folder.c_str(), flags) == 0;
            for (char **e = files; !hit && *e; ++e)
                hit = fnmatch(*e, name, flags) == 0;
            for (char **e = files; !hit && *e; ++e)
                hit = strcasecmp(*e, p.c_str()) == 0;
            for (char **e = dirs; !hit && *e; ++e)
                hit = compare_values(p.c_str(), *e) == 0;
            excluded += hit;
        }
    benchmark::DoNotOptimize(excluded);
    state.SetItemsProcessed(state.iterations() * kPaths);
    am_config_strfreev(dirs);
    am_config_strfreev(files);
    setlocale(LC_ALL, "C");
}

// Both forms run with 10, 100 and 1000 entries per list, so their costs can be compared as the
// tables grow.
BENCHMARK(BM_ExclusionDecision)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExclusionFnmatch)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// ---- top-N cache: 1M adds over 5000 paths ----

constexpr int kAdds = 1000000;
// Keys are used in a fixed cycle, so a key comes back only after 4999 others, more than the 1000
// entries the caches hold.
constexpr int kKeys = 5000;
constexpr uint32_t kCapacity = 1000;

// Built once, on the first call; C++ makes the initialisation of a function-local static
// thread-safe, so concurrent benchmark threads share one list.
const std::vector<std::string> &Keys()
{
    static std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int i = 0; i < kKeys; ++i)
            k.push_back("/var/lib/app/data/dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".bin");
        return k;
    }();
    return keys;
}

// Shared by every benchmark thread; thread 0 creates and deletes each.
TARNTopNScannedFilesCache *g_topn = nullptr;
PlainLruT<std::string> *g_plain = nullptr;

void BM_TopNAdd(benchmark::State &state)
{
    if (state.thread_index() == 0)
        g_topn = new TARNTopNScannedFilesCache(kCapacity, TARN_CACHE_BY_COUNT);
    const auto &keys = Keys();
    // Each thread starts 7919 keys further along the cycle: thread 1 starts at 7919 % 5000 = key
    // 2919.
    size_t i = size_t(state.thread_index()) * 7919;
    TARNTopNScannedFilesValue v;
    v.size = 4096;
    v.openCount = 1;
    for (auto _ : state) {
        const std::string &k = keys[i++ % kKeys];
        v.name = k;
        // Each iteration adds one key with a fixed value of size 4096 and openCount 1, passing the
        // value type's Dump function.
        g_topn->AddCacheNode(k, v, TARNTopNScannedFilesValue::Dump, nullptr, 17);
    }
    if (state.thread_index() == 0) {
        delete g_topn;
        g_topn = nullptr;
    }
}

void BM_PlainLruAdd(benchmark::State &state)
{
    if (state.thread_index() == 0)
        g_plain = new PlainLruT<std::string>(kCapacity);
    const auto &keys = Keys();
    size_t i = size_t(state.thread_index()) * 7919;
    for (auto _ : state) {
        const std::string &k = keys[i++ % kKeys];
        // Stands in for an add: a lookup, then an insert only on a miss, with a block of the value
        // type's size as payload.
        if (!g_plain->get(k))
            g_plain->add(k, malloc(sizeof(TARNTopNScannedFilesValue)));
    }
    if (state.thread_index() == 0) {
        delete g_plain;
        g_plain = nullptr;
    }
}

// Both caches get kAdds adds in all: one thread does every add, or eight threads do kAdds / 8 =
// 125000 each; real time is reported because the threads run at once.
BENCHMARK(BM_TopNAdd)->Threads(1)->Iterations(kAdds)->UseRealTime();
BENCHMARK(BM_TopNAdd)->Threads(8)->Iterations(kAdds / 8)->UseRealTime();
BENCHMARK(BM_PlainLruAdd)->Threads(1)->Iterations(kAdds)->UseRealTime();
BENCHMARK(BM_PlainLruAdd)->Threads(8)->Iterations(kAdds / 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
