// LRU and top-N caches.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "tarn_lrucache.h"

namespace {

// Each value carries its own key as its name, so an entry can be told apart from its value.
struct Val {
    std::string name;
};
using Lru = TARNTopNCache<std::string, Val>;

// Counts removal callbacks per key. Tests share it, so the recency test clears it before use.
std::map<std::string, int> g_removed;
void Removed(const std::string &k, Val &)
{
    ++g_removed[k];
}

// Probes each candidate with GetCacheValue and returns the hits in candidate order. This lets a
// test compare against a fixed vector whatever the cache's internal order.
std::vector<std::string> Keys(Lru &c, const std::vector<std::string> &candidates)
{
    std::vector<std::string> present;
    for (const auto &k : candidates) {
        Val v;
        if (c.GetCacheValue(k, v))
            present.push_back(k);
    }
    return present;
}

// Every case uses capacity 2, so the third distinct key forces one eviction among the entries
// already held. For example, in the by-count case "a" reaches count 2 and "b" has 1, so "c"
// displaces "b". In the by-time case "b" (10) is below "a" (90), so "b" goes and the newcomer "c"
// stays.
TEST(LruCache, EvictionTable)
{
    struct Case {
        const char *name;
        int type;
        std::vector<std::pair<std::string, uint64_t>> adds; // key, processing time
        std::vector<std::string> left;
    } cases[] = {
        {"by count keeps the busy one", TARN_CACHE_BY_COUNT, {{"a", 0}, {"a", 0}, {"b", 0}, {"c", 0}}, {"a", "c"}},
        {"plain removes least recent", TARN_CACHE_LRU, {{"a", 0}, {"a", 0}, {"b", 0}, {"c", 0}}, {"b", "c"}},
        {"by count, equal counts", TARN_CACHE_BY_COUNT, {{"a", 0}, {"b", 0}, {"c", 0}}, {"b", "c"}},
        {"by time keeps the slow one", TARN_CACHE_BY_TIME, {{"a", 90}, {"b", 10}, {"c", 5}}, {"a", "c"}},
    };
    for (const auto &c : cases) {
        Lru cache(2, c.type);
        for (const auto &a : c.adds)
            EXPECT_EQ(1, cache.AddCacheNode(a.first, Val{a.first}, nullptr, nullptr, a.second));
        EXPECT_EQ(2u, cache.Size()) << c.name;
        EXPECT_EQ(c.left, Keys(cache, {"a", "b", "c"})) << c.name;
    }
}

TEST(LruCache, RecencyResizeAndFlushCallbacks)
{
    g_removed.clear();
    Lru cache(3, TARN_CACHE_LRU);
    for (const char *k : {"a", "b", "c"})
        cache.AddCacheNode(k, Val{k}, nullptr, Removed, 0);
    // Only "a" is touched, so "b" and "c" are left as the least recent, in insertion order.
    EXPECT_TRUE(cache.IsCacheExist("a")); // a becomes most recent
    EXPECT_FALSE(cache.IsCacheExist("zz"));
    cache.Resize(1); // evicts at once: b then c
    EXPECT_EQ(1u, cache.Size());
    EXPECT_EQ((std::vector<std::string>{"a"}), Keys(cache, {"a", "b", "c"}));
    // The removal callback fires exactly once per evicted key.
    EXPECT_EQ(1, g_removed["b"]);
    EXPECT_EQ(1, g_removed["c"]);
    cache.Resize(10);
    cache.AddCacheNode("d", Val{"d"}, nullptr, Removed, 0);
    // "e" gets no removal callback, so flushing it must not record anything.
    cache.AddCacheNode("e", Val{"e"}, nullptr, nullptr, 0);
    cache.DumpCache();
    cache.FlushCache();
    EXPECT_EQ(0u, cache.Size());
    EXPECT_EQ(1, g_removed["a"]);
    EXPECT_EQ(1, g_removed["d"]);
    // count is used rather than operator[], which would insert "e" with 0 and hide a stray entry.
    EXPECT_EQ(0, g_removed.count("e"));
    EXPECT_EQ(TARN_CACHE_LRU, cache.GetCacheType());
}

// Takes ownership of the text: it parses it, frees the buffer at once, and deletes the parsed tree
// on destruction.
struct Json {
    cJSON *doc;
    explicit Json(char *text) : doc(cJSON_Parse(text)) { free(text); }
    ~Json() { cJSON_Delete(doc); }
};

// Fails the test if GetTopNMetrics reports failure, and hands back the parsed report.
Json Metrics(TARNTopNScannedFilesCache &c, size_t n, bool with_time)
{
    char *text = nullptr;
    EXPECT_TRUE(c.GetTopNMetrics(&text, n, with_time));
    return Json(text);
}

TARNTopNScannedFilesValue File(const std::string &name, uint64_t size, int open, int close)
{
    TARNTopNScannedFilesValue v;
    v.name = name;
    v.size = size;
    v.openCount = uint64_t(open);
    v.closeCount = uint64_t(close);
    return v;
}

TEST(TopNScannedFiles, MergeAndReport)
{
    TARNTopNScannedFilesCache cache(1000, TARN_CACHE_BY_COUNT);
    // An empty cache still yields a valid, empty JSON array.
    EXPECT_EQ(0, cJSON_GetArraySize(Metrics(cache, 10, true).doc)); // empty cache
    cache.AddCacheNode("/a", File("/a", 10, 1, 0), TARNTopNScannedFilesValue::Dump, nullptr, 7);
    // A second add of "/a" merges into the existing entry. Open and close counts add up to 1 and
    // 1, size takes the latest value 12, and the reported time is 9, not the sum 16.
    cache.AddCacheNode("/a", File("/a", 12, 0, 1), TARNTopNScannedFilesValue::Dump, nullptr, 9);
    // This size exceeds 32 bits, so any narrowing on the way to JSON or text would show.
    cache.AddCacheNode("/b", File("/b", 5000000000ull, 1, 0), TARNTopNScannedFilesValue::Dump, nullptr, 3);
    TARNTopNScannedFilesValue v;
    ASSERT_TRUE(cache.GetCacheValue("/a", v));
    EXPECT_EQ(1u, v.openCount);
    EXPECT_EQ(1u, v.closeCount);
    EXPECT_EQ(12u, v.size);

    Json all = Metrics(cache, 50, true); // N above the count gives all
    ASSERT_TRUE(cJSON_IsArray(all.doc));
    ASSERT_EQ(2, cJSON_GetArraySize(all.doc));
    // With ranking by count, "/a" (count 2) comes before "/b" (count 1).
    cJSON *first = cJSON_GetArrayItem(all.doc, 0);
    EXPECT_STREQ("/a", cJSON_GetObjectItem(first, "item")->valuestring);
    EXPECT_EQ(2, cJSON_GetObjectItem(first, "count")->valuedouble);
    EXPECT_EQ(9, cJSON_GetObjectItem(first, "timeInUs")->valuedouble);
    EXPECT_EQ(1, cJSON_GetObjectItem(first, "openCount")->valuedouble);
    EXPECT_EQ(1, cJSON_GetObjectItem(first, "closeCount")->valuedouble);
    cJSON *second = cJSON_GetArrayItem(all.doc, 1);
    EXPECT_EQ(5000000000.0, cJSON_GetObjectItem(second, "size")->valuedouble);

    // Passing false for the time flag drops timeInUs from every item.
    Json one = Metrics(cache, 1, false);
    ASSERT_EQ(1, cJSON_GetArraySize(one.doc));
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(cJSON_GetArrayItem(one.doc, 0), "timeInUs"));

    // 64-bit values are printed whole in the dump text and the top-N file.
    std::string text;
    TARNTopNScannedFilesValue::Dump("/b", File("/b", 5000000000ull, 1, 0), text);
    EXPECT_EQ("file[/b] size[5000000000] openCount[1] closeCount[0]", text);
    char *buf = nullptr;
    size_t len = 0;
    // The memory stream updates buf and len when closed; buf is then the caller's to free.
    FILE *fp = open_memstream(&buf, &len);
    auto ranked = cache.RankedList();
    // Index 1 is "/b", matching the ranking checked above.
    cache.DumpTopNMetadataToFile(fp, ranked[1]);
    fclose(fp);
    EXPECT_NE(nullptr, strstr(buf, " Size                 = 5000000000\n"));
    free(buf);
}

// The report is JSON for the agent, which drops a text that is not UTF-8: a
// scanned file whose name is not UTF-8 must not cost the whole list.
TEST(TopNScannedFiles, ReportIsUtf8WhateverTheNames)
{
    TARNTopNScannedFilesCache cache(10, TARN_CACHE_BY_COUNT);
    const std::string bad = "/tmp/\xff\xfe-x";
    // A null dump callback is accepted.
    cache.AddCacheNode(bad, File(bad, 1, 1, 0), nullptr, nullptr, 1);
    cache.AddCacheNode("/tmp/caf\xc3\xa9", File("/tmp/caf\xc3\xa9", 1, 1, 0), nullptr, nullptr, 1);
    char *text = nullptr;
    ASSERT_TRUE(cache.GetTopNMetrics(&text, 10, true));
    // The whole report must validate as UTF-8 before any parsing.
    EXPECT_TRUE(g_utf8_validate(text, -1, nullptr)) << text;
    Json j(text);
    ASSERT_EQ(2, cJSON_GetArraySize(j.doc));
    std::vector<std::string> items;
    for (int i = 0; i < 2; ++i)
        items.push_back(cJSON_GetObjectItem(cJSON_GetArrayItem(j.doc, i), "item")->valuestring);
    // Ties in count leave the report order unasserted, so the names are sorted first. std::string
    // compares bytes as unsigned, which puts "/tmp/caf" before the 0xEF replacement bytes.
    std::sort(items.begin(), items.end());
    EXPECT_EQ("/tmp/caf\xc3\xa9", items[0]);            // valid names unchanged
    // Each stray byte becomes one U+FFFD, encoded as EF BF BD, and the rest of the name is kept.
    EXPECT_EQ("/tmp/\xef\xbf\xbd\xef\xbf\xbd-x", items[1]); // stray bytes replaced
}

TEST(TopNScannedFiles, PlainTypeReportsEmptyArray)
{
    // Under the plain LRU type the report is an empty array, even though the cache holds an entry.
    TARNTopNScannedFilesCache cache(10, TARN_CACHE_LRU);
    cache.AddCacheNode("/a", File("/a", 1, 1, 0), nullptr, nullptr, 1);
    Json j = Metrics(cache, 10, true);
    ASSERT_TRUE(cJSON_IsArray(j.doc));
    EXPECT_EQ(0, cJSON_GetArraySize(j.doc));
}

// The scanned-files cache evicts before it inserts, to reuse the victim's map
// entry; what it keeps must be what the plain add keeps, step by step.
TEST(TopNScannedFiles, EvictsLikeThePlainAdd)
{
    // Compares the scanned-files cache against the generic cache fed the same stream, across all
    // three types and several capacities, including the edge of capacity 1.
    for (int type : {TARN_CACHE_LRU, TARN_CACHE_BY_COUNT, TARN_CACHE_BY_TIME}) {
        for (uint32_t capacity : {1u, 2u, 3u, 8u}) {
            TARNTopNCache<std::string, TARNTopNScannedFilesValue> plain(capacity, type);
            TARNTopNScannedFilesCache files(capacity, type);
            uint32_t seed = 7;
            for (int i = 0; i < 600; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Keys of two lengths: short ones live inside the string, long ones on the heap.
                const std::string key = ((seed >> 8) % 3 == 0 ? "/a/long/directory/name/of/some/length/" : "/") +
                                        std::to_string((seed >> 16) % 12);
                const uint64_t time_us = (seed >> 4) % 50;
                plain.AddCacheNode(key, File(key, 1, 1, 0), nullptr, nullptr, time_us);
                files.AddCacheNode(key, File(key, 1, 1, 0), nullptr, nullptr, time_us);
                auto names = [](auto &cache) {
                    std::vector<std::string> out;
                    for (const auto &r : cache.RankedList())
                        out.push_back(r.value.name + "#" + std::to_string(r.count));
                    // Sorting removes any difference in tie order between the two caches.
                    std::sort(out.begin(), out.end());
                    return out;
                };
                ASSERT_EQ(names(plain), names(files)) << "type " << type << " capacity " << capacity << " add " << i;
            }
            // After 600 adds the cache is expected to be full.
            EXPECT_EQ(capacity, files.Size());
        }
    }
}

// Adds wait in the adding thread's lane until a batch is full: another
// thread's read still sees them, and a cache dropped with adds waiting frees
// them (the leak checker watches).
TEST(TopNScannedFiles, WaitingAddsAreSeenByReadersAndFreed)
{
    TARNTopNScannedFilesCache cache(100, TARN_CACHE_BY_COUNT);
    // The adds run in another thread, which is joined before the reads on this thread.
    std::thread([&cache] {
        for (int i = 0; i < 5; ++i)
            cache.AddCacheNode("/w" + std::to_string(i), File("/w", 1, 1, 0), nullptr, nullptr, 1);
    }).join();
    EXPECT_EQ(5u, cache.Size());
    TARNTopNScannedFilesValue v;
    EXPECT_TRUE(cache.GetCacheValue("/w4", v));
    {
        // This cache goes out of scope holding a waiting add. Its long key lives on the heap, so a
        // leak would be reported.
        TARNTopNScannedFilesCache dropped(100, TARN_CACHE_BY_COUNT);
        dropped.AddCacheNode("/x/a/path/longer/than/a/short/string", File("/x", 1, 1, 0), nullptr, nullptr, 1);
    }
}

TEST(TopNScannedFiles, ConcurrentAddsKeepCounts)
{
    TARNTopNScannedFilesCache cache(100, TARN_CACHE_BY_COUNT);
    std::vector<std::thread> threads;
    // Eight threads each make 2000 adds over 50 keys, which is 16000 adds and 320 per key.
    // Capacity 100 means nothing is evicted.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&cache] {
            for (int i = 0; i < 2000; ++i)
                cache.AddCacheNode("/k" + std::to_string(i % 50), File("/k", 1, 1, 0), nullptr, nullptr, 1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(50u, cache.Size());
    uint64_t total = 0;
    for (const auto &r : cache.RankedList()) {
        // Each add carries openCount 1, so a merged entry's open count must equal its hit count if
        // no add was lost.
        EXPECT_EQ(r.count, r.value.openCount);
        total += r.count;
    }
    EXPECT_EQ(16000u, total);
}

} // namespace
