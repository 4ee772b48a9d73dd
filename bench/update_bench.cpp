// Cost of turning id strings into entities and entities into the texts of
// their Lua tables (a large repository lists thousands of components).
#include <benchmark/benchmark.h>

#include <cstring>

#include "entity.h"

namespace {

// Ids with negative fields, a build number, a version with no fields, four fields, a large major
// number and a five-digit minor.
const char* const kIds[] = {
    "c3t4v1950000l1p-1r-1o-1", "c2t1207959858v9.5.1040", "c22t2213v1.5", "c1t6v2.5.1001l1p3r0o0",
    "c3t1208222822v123456789", "c3t4v9.12345l1p2r3o4",
};

void BM_ParseEntity(benchmark::State& state) {
    EKWRELAY_EntityItem item{};
    for (auto _ : state) {
        for (const char* id : kIds) {
            // DoNotOptimize keeps each result, nullptr on success, from being dropped.
            benchmark::DoNotOptimize(update::ParseEntity(id, std::strlen(id), &item));
        }
    }
    // Counts one item per id parsed.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kIds)));
}
BENCHMARK(BM_ParseEntity);

void BM_EntityTexts(benchmark::State& state) {
    EKWRELAY_EntityItem items[std::size(kIds)];
    // The ids are parsed once before the timed loop, so only the four text builders are timed.
    for (size_t i = 0; i < std::size(kIds); ++i) update::ParseEntity(kIds[i], std::strlen(kIds[i]), &items[i]);
    for (auto _ : state) {
        for (const auto& e : items) {
            benchmark::DoNotOptimize(update::VersionText(e, false));
            benchmark::DoNotOptimize(update::ComponentName(e));
            benchmark::DoNotOptimize(update::ExtractName(e));
            benchmark::DoNotOptimize(update::FriendlyName(e));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(items)));
}
BENCHMARK(BM_EntityTexts);

}  // namespace

BENCHMARK_MAIN();
