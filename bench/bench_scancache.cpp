// Scan-result cache throughput beside a plain mutex-guarded hash map with a
// list LRU keyed by the same SHA-256 key (the floor we measure against).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plain_lru.h"
#include "scancache/cache.h"
#include "scancache/config.h"
#include "scancache/policy.h"

namespace {

// With 150000 names and room for 100000, the first 100000 names are preloaded, so a uniform pick
// lands on a preloaded name about two times in three until evictions change the set.
constexpr int kFill = 100000;
constexpr int kNames = 150000; // more names than room: misses and evictions
constexpr int kOps = 1000000;

std::vector<std::string> g_names;

// Every name shares this one attribute record, so in plain_key only the name varies.
const _tarn_file_attr_basic kAttr{1700000000, 1700000100, 4096, 0};

void *new_blob(int v)
{
    // Each add gets a fresh heap int as its blob.
    int *b = static_cast<int *>(malloc(sizeof(int)));
    *b = v;
    return b;
}

// ---- the floor: mutex + unordered_map + list LRU (plain_lru.h) ----

using Key = std::array<unsigned char, 32>;
struct KeyHash {
    size_t operator()(const Key &k) const
    {
        // The hash is the first sizeof(size_t) bytes of the SHA-256 key, which are already evenly
        // spread.
        size_t h;
        memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

using PlainLru = PlainLruT<Key, KeyHash>;

PlainLru *g_plain = nullptr;
unsigned char g_digest[32];

// Same inputs as the cache's key: name, policy id, times, size, config digest.
Key plain_key(const std::string &name)
{
    // The algorithm is fetched once per process, but each thread keeps its own EVP_MD_CTX, because
    // one context cannot be used by two threads at once.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint32_t policy = 1;
    Key k;
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestUpdate(ctx, &policy, sizeof policy);
    EVP_DigestUpdate(ctx, &kAttr.ctime, 8);
    EVP_DigestUpdate(ctx, &kAttr.mtime, 8);
    EVP_DigestUpdate(ctx, &kAttr.size, 8);
    EVP_DigestUpdate(ctx, g_digest, sizeof g_digest);
    EVP_DigestFinal_ex(ctx, k.data(), &len);
    return k;
}

void setup_once()
{
    g_names.reserve(kNames);
    for (int i = 0; i < kNames; ++i)
        g_names.push_back("/home/user/project/src/file_" + std::to_string(i * 2654435761u % 1000003) + ".exe");
    scancache_policy_set(1, 1, 3600, 0, "*.exe,*.dll", "/tmp/*");
    scancache_vm_cfg_set("bench-guest", SCANCACHE_TYPE_AM, 1, 1, "profile");
    // The digest is copied out before c goes back through scancache_vm_cfg_put, so plain_key can
    // fold in the same config digest that the cache uses.
    scancache_vmconfig_s *c = scancache_vm_cfg_get("bench-guest", SCANCACHE_TYPE_AM);
    memcpy(g_digest, c->digest, sizeof g_digest);
    scancache_vm_cfg_put(c);
    scancache_config_s sizes{0, kFill, 0};
    scancache_cfg(&sizes);
    // kFill goes both to the cache configuration above and to PlainLru, and the loop fills both
    // with the same first kFill names.
    g_plain = new PlainLru(kFill);
    for (int i = 0; i < kFill; ++i) {
        scancache_add("bench-guest", SCANCACHE_TYPE_AM, g_names[i].c_str(), i % 1000, &kAttr, nullptr, 0,
                      new_blob(i), sizeof(int));
        g_plain->add(plain_key(g_names[i]), new_blob(i));
    }
}

// One op of the mix: three gets for each add, over more names than room.
inline uint32_t next(uint32_t &x)
{
    // This is an xorshift step with shifts 13, 17 and 5, and a nonzero state stays nonzero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void BM_ScanCacheMixed(benchmark::State &state)
{
    // Each benchmark thread seeds its generator from its own index, so the threads draw different
    // name sequences.
    uint32_t x = 2463534242u + static_cast<uint32_t>(state.thread_index()) * 7919u;
    int64_t hits = 0;
    for (auto _ : state) {
        uint32_t r = next(x);
        const std::string &name = g_names[r % kNames];
        // The top byte picks the operation. (r >> 24) % 4 is 0 for about one op in four, which is
        // an add; the rest are gets. The low bits choose the name.
        if ((r >> 24) % 4 == 0) {
            scancache_add("bench-guest", SCANCACHE_TYPE_AM, name.c_str(), static_cast<int32_t>(r % 1000), &kAttr,
                          nullptr, 0, new_blob(1), sizeof(int));
        } else {
            scancache_blob *ref = nullptr;
            uint32_t size = 0;
            if (scancache_get("bench-guest", SCANCACHE_TYPE_AM, name.c_str(), &kAttr, nullptr, 0, &ref, &size)) {
                ++hits;
                scancache_blob_release(ref);
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    // kAvgThreads reports hits averaged over the threads instead of summed.
    state.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgThreads);
}

void BM_PlainLruMixed(benchmark::State &state)
{
    uint32_t x = 2463534242u + static_cast<uint32_t>(state.thread_index()) * 7919u;
    int64_t hits = 0;
    for (auto _ : state) {
        uint32_t r = next(x);
        const std::string &name = g_names[r % kNames];
        // The key is hashed on every op, adds included, so the plain figure carries the SHA-256
        // cost too.
        Key k = plain_key(name);
        if ((r >> 24) % 4 == 0) {
            g_plain->add(k, new_blob(1));
        } else if (g_plain->get(k)) {
            ++hits;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgThreads);
}

// Each thread runs the given iteration count, so dividing kOps by the thread count keeps every
// case at 1000000 operations in total, for example 64 threads doing 15625 each.
BENCHMARK(BM_ScanCacheMixed)->Threads(1)->Iterations(kOps)->UseRealTime();
BENCHMARK(BM_PlainLruMixed)->Threads(1)->Iterations(kOps)->UseRealTime();
BENCHMARK(BM_ScanCacheMixed)->Threads(8)->Iterations(kOps / 8)->UseRealTime();
BENCHMARK(BM_PlainLruMixed)->Threads(8)->Iterations(kOps / 8)->UseRealTime();
BENCHMARK(BM_ScanCacheMixed)->Threads(64)->Iterations(kOps / 64)->UseRealTime();
BENCHMARK(BM_PlainLruMixed)->Threads(64)->Iterations(kOps / 64)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Both caches are filled before any benchmark starts and are shared by every case and thread.
    // They are flushed and freed only after Shutdown.
    setup_once();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    scancache_flush_all();
    delete g_plain;
    return 0;
}
