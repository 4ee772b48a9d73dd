// Aho-Corasick tables of the policy compiler beside Hyperscan's literal
// mode: build time, peak heap during the build, and scan speed over the
// same patterns and text.
//
// The build case runs again and again in one process, so its memory is warm;
// a one-shot compile also pays the first touch of its tables, which the whole
// qoc run at 100,000 patterns beside it shows. The scan case walks this
// file's own copy of the kernel driver's walk over the compiled tables: it
// measures the file format's table layout (the reference figure for it), not
// code of the project.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench_child_rss.h"
#include "qox/ac_build.h"
#include "qox/globals.h"

#ifdef QOX_BENCH_HYPERSCAN
#include <hs/hs.h>
#endif

// ---- Heap accounting: current and peak bytes, for both builders ----
namespace heap {
std::atomic<long long> current{0}, peak{0};
void add(long long n) {
    const long long now = current.fetch_add(n) + n;
    long long p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
}
void reset_peak() { peak.store(current.load()); }
}  // namespace heap

void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    heap::add((long long)malloc_usable_size(p));
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    heap::add(-(long long)malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

std::vector<std::string> make_patterns(size_t n) {
    std::mt19937 rng{uint32_t(n)};
    static const char al[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> out(n);
    for (auto& s : out) {
        // Short enough that 100k patterns stay within one tag's state limit.
        const size_t len = 4 + rng() % 3;
        for (size_t i = 0; i < len; ++i) s.push_back(al[rng() % 36]);
    }
    return out;
}

// 16 MiB of text from a similar alphabet with some patterns planted.
const std::string& scan_text(const std::vector<std::string>& pats) {
    static std::string text;
    static size_t made_for = 0;
    if (made_for == pats.size()) return text;
    std::mt19937 rng(7);
    static const char al[] = "abcdefghijklmnopqrstuvwxyz0123456789 \r\n";
    text.assign(16u << 20, ' ');
    for (auto& c : text) c = al[rng() % (sizeof al - 1)];
    for (size_t pos = 0; pos + 64 < text.size(); pos += 4096) {
        const std::string& p = pats[rng() % pats.size()];
        std::memcpy(&text[pos], p.data(), p.size());
    }
    made_for = pats.size();
    return text;
}

struct automaton {
    ac_trie trie;
    qox_pattern_block block;
    std::vector<qox_pattern_rule> recs;
};

bool build(automaton& a, const std::vector<std::string>& pats) {
    a.recs.resize(pats.size());
    for (size_t k = 0; k < pats.size(); ++k) a.recs[k].code = uint32_t(k);
    for (size_t k = 0; k < pats.size(); ++k)
        addpattern1(a.trie, reinterpret_cast<const uint8_t*>(pats[k].data()), int(pats[k].size()), &a.recs[k]);
    add_faillinks(a.trie);
    optimizepattern(a.trie);
    return compilepattern(a.trie, a.block) == 0;
}

size_t table_bytes(const qox_pattern_block& b) {
    return b.rows.size() * 4 + b.sparse_start.size() * 4 + b.sparse.size() * 4 + b.fail.size() * 4 +
           b.first_rule.size() * 4 + b.rules.size() * 44 + b.side.size() * 16 + b.ext_index.size() * 4;
}

// A copy of the driver's walk over the tables (the driver is not in this
// tree); counts rule records reported.
size_t reference_walk(const qox_pattern_block& b, const std::string& text) {
    size_t hits = 0;
    int32_t s = 0;
    const int32_t n_full = b.n_full;
    const int32_t* rows = b.rows.data();
    for (unsigned char x : text) {
        int32_t e;
        for (;;) {
            if (s < n_full) {
                e = rows[size_t(s) * 256 + x];
                s = e >> 2;
                break;
            }
            bool found = false;
            const uint8_t lx = trlower[x];
            for (size_t w = size_t(b.sparse_start[size_t(s)]);; ++w) {
                const uint32_t word = b.sparse[w];
                if (word == 256) break;
                if ((word & 0xff) == lx) {
                    s = int32_t(word >> 14);
                    found = true;
                    break;
                }
            }
            if (found) {
                e = 1;  // rules are looked up below
                break;
            }
            s = b.fail[size_t(s)] >> 1;
        }
        if (int32_t r = b.first_rule[size_t(s)]) {
            for (;; ++r) {
                ++hits;
                if (b.rules[size_t(r)].flags & (1u << 20)) break;
            }
        }
        (void)e;
    }
    return hits;
}

void BM_AutomatonBuild(benchmark::State& st) {
    qoc_stdout = 0;
    const auto pats = make_patterns(size_t(st.range(0)));
    size_t tables = 0;
    long long peak = 0;
    for (auto _ : st) {
        heap::reset_peak();
        const long long base = heap::current.load();
        {
            automaton a;
            if (!build(a, pats)) {
                st.SkipWithError("too many states");
                return;
            }
            tables = table_bytes(a.block);
            st.counters["states"] = double(a.block.n_states);
            benchmark::DoNotOptimize(a.block.n_states);
        }
        peak = heap::peak.load() - base;
    }
    st.counters["peak_heap_MB"] = double(peak) / (1 << 20);
    st.counters["table_MB"] = double(tables) / (1 << 20);
}
BENCHMARK(BM_AutomatonBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

#ifdef QOC_BIN
// The whole qoc program on a policy of 100,000 payload patterns: start-up,
// parse, build with cold memory, write. Peak RSS of the child.
void BM_QocProgram100kPatterns(benchmark::State& st) {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/qox_bench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            st.SkipWithError("no temporary folder");
            return;
        }
        dir = tmpl;
        std::atexit([] { std::filesystem::remove_all(dir); });
        const std::string cmd = std::string(PYTHON3) + " " + QOC_GEN_PAYLOAD +
                                " --rules 0 --contypes 240 --patterns 100000 " + dir + "/policy.xml";
        if (std::system(cmd.c_str()) != 0) {
            st.SkipWithError("policy generator failed");
            return;
        }
    }
    long rss = 0;
    for (auto _ : st) rss = bench_child::run_child(dir + "/rss", {QOC_BIN, "-r", "-c", dir + "/policy.xml", "-o", dir + "/out.wqf"});
    if (rss < 0) st.SkipWithError("qoc failed");
    st.counters["peak_rss_MiB"] = double(rss) / 1024.0;
}
BENCHMARK(BM_QocProgram100kPatterns)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_FormatTableWalkReference(benchmark::State& st) {
    qoc_stdout = 0;
    const auto pats = make_patterns(size_t(st.range(0)));
    const std::string& text = scan_text(pats);
    automaton a;
    if (!build(a, pats)) {
        st.SkipWithError("too many states");
        return;
    }
    size_t hits = 0;
    for (auto _ : st) hits = reference_walk(a.block, text);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
    st.counters["hits"] = double(hits);
}
BENCHMARK(BM_FormatTableWalkReference)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

#ifdef QOX_BENCH_HYPERSCAN
// Hyperscan allocates through these, so its peak is counted like ours.
void* hs_counting_alloc(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (p) heap::add((long long)malloc_usable_size(p));
    return p;
}
void hs_counting_free(void* p) {
    if (!p) return;
    heap::add(-(long long)malloc_usable_size(p));
    std::free(p);
}

hs_database_t* hs_build(const std::vector<std::string>& pats) {
    std::vector<const char*> exprs;
    std::vector<size_t> lens;
    std::vector<unsigned> flags, ids;
    for (size_t k = 0; k < pats.size(); ++k) {
        exprs.push_back(pats[k].data());
        lens.push_back(pats[k].size());
        flags.push_back(HS_FLAG_CASELESS);
        ids.push_back(unsigned(k));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), unsigned(pats.size()), HS_MODE_BLOCK,
                             nullptr, &db, &err) != HS_SUCCESS) {
        hs_free_compile_error(err);
        return nullptr;
    }
    return db;
}

void BM_HyperscanCompile(benchmark::State& st) {
    hs_set_allocator(hs_counting_alloc, hs_counting_free);
    const auto pats = make_patterns(size_t(st.range(0)));
    long long peak = 0;
    size_t dbsize = 0;
    for (auto _ : st) {
        heap::reset_peak();
        const long long base = heap::current.load();
        hs_database_t* db = hs_build(pats);
        if (!db) {
            st.SkipWithError("hyperscan compile failed");
            return;
        }
        peak = heap::peak.load() - base;
        hs_database_size(db, &dbsize);
        hs_free_database(db);
    }
    st.counters["peak_heap_MB"] = double(peak) / (1 << 20);
    st.counters["table_MB"] = double(dbsize) / (1 << 20);
}
BENCHMARK(BM_HyperscanCompile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int count_hit(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
    ++*static_cast<size_t*>(ctx);
    return 0;
}

void BM_HyperscanScan(benchmark::State& st) {
    const auto pats = make_patterns(size_t(st.range(0)));
    const std::string& text = scan_text(pats);
    hs_database_t* db = hs_build(pats);
    hs_scratch_t* scratch = nullptr;
    if (!db || hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
        st.SkipWithError("hyperscan setup failed");
        return;
    }
    size_t hits = 0;
    for (auto _ : st) {
        hits = 0;
        hs_scan(db, text.data(), unsigned(text.size()), 0, scratch, count_hit, &hits);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
    st.counters["hits"] = double(hits);
    hs_free_scratch(scratch);
    hs_free_database(db);
}
BENCHMARK(BM_HyperscanScan)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) { return bench_child::main(argc, argv); }
