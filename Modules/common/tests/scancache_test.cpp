/*
 * Exercises the scan cache's public calls: keyed add and get, expiry, policy gating, sharing
 * between types, resizing, flushing, blob lifetime, the cost measure and concurrent use. Every
 * fixture case runs on the fake clock with g_now set, a stats record registered for each type,
 * default capacities and empty stores, and the guest "guest" configured for AM under policy 1 of
 * tenant 7, which keeps entries 60 seconds and matches every name. The cache writes its counters
 * into g_stats, so tests read them straight after each call. TearDown unregisters the records and
 * the clock so that later tests do not write into them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scancache_test_util.h"

using namespace sctest;

namespace {

// Indexed by type number: index 0 holds AM's counters, 1 AM_S's, 3 IM's.
scancache_stats g_stats[SCANCACHE_NR_TYPES];

class ScanCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before anything is added, so every expiry is measured against g_now and no case
        // depends on the wall clock.
        scancache_set_clock(fake_clock);
        g_now = 1000000;
        for (int t = 0; t < SCANCACHE_NR_TYPES; ++t) {
            g_stats[t] = scancache_stats{};
            scancache_cfgstats(static_cast<scancache_type_t>(t), &g_stats[t]);
        }
        // Zero sizes restore the default capacity of every store, as ResizeAndFlush checks.
        scancache_config_s sizes{0, 0, 0};
        scancache_cfg(&sizes);
        scancache_flush_all();
        scancache_policy_set(7, 1, 60, 0, "", "");
        scancache_vm_cfg_set("guest", SCANCACHE_TYPE_AM, 1, 7, "profile-A");
    }
    void TearDown() override
    {
        // Flushed before the stats records are unregistered, so the emptied size is still
        // recorded.
        scancache_flush_all();
        for (int t = 0; t < SCANCACHE_NR_TYPES; ++t)
            scancache_cfgstats(static_cast<scancache_type_t>(t), nullptr);
        scancache_set_clock(nullptr);
    }
};

TEST_F(ScanCache, AddThenGetAndCollision)
{
    add("guest", SCANCACHE_TYPE_AM, "/a.exe", 10, 42);
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/a.exe"), 42);
    add("guest", SCANCACHE_TYPE_AM, "/a.exe", 10, 43); // same key: refused
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 1);
    // A refused duplicate still counts as an add attempt, which is why add reads 2 while size
    // stays 1.
    EXPECT_EQ(g_stats[0].collision, 1u);
    EXPECT_EQ(g_stats[0].add, 2u);
    EXPECT_EQ(g_stats[0].size, 1u);
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/a.exe"), 42);
}

TEST_F(ScanCache, KeyInputsTable)
{
    // The key is built from this attribute pair of size 100 and sequence number 5; the cases below
    // change one input at a time.
    add("guest", SCANCACHE_TYPE_AM, "/k", 1, 1, attr(100, 5));
    struct {
        const char *what;
        const char *uuid;
        const char *fn;
        _tarn_file_attr_basic a;
        int want;
    } cases[] = {
        {"same file", "guest", "/k", attr(100, 5), 1},
        {"usn ignored without use_usn", "guest", "/k", attr(100, 6), 1},
        {"other size", "guest", "/k", attr(101, 5), -1},
        {"other name", "guest", "/K", attr(100, 5), -1},
        {"other guest (no config)", "other", "/k", attr(100, 5), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.uuid, SCANCACHE_TYPE_AM, c.fn, c.a), c.want) << c.what;

    // Extra bytes are part of the key.
    _tarn_file_attr_basic a = attr();
    // sizeof takes in the terminating zero, so nine bytes join the key.
    const char extra[] = "engine-7";
    scancache_add("guest", SCANCACHE_TYPE_AM, "/x", 1, &a, extra, sizeof extra, blob_of(9), sizeof(int));
    scancache_blob *ref = nullptr;
    uint32_t size = 0;
    // A miss leaves the out parameters null and zero, so a caller may test ref alone.
    EXPECT_EQ(scancache_get("guest", SCANCACHE_TYPE_AM, "/x", &a, nullptr, 0, &ref, &size), 0);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(scancache_get("guest", SCANCACHE_TYPE_AM, "/x", &a, extra, sizeof extra, &ref, &size), 1);
    // A hit hands out a reference that the caller must release.
    scancache_blob_release(ref);

    // Without attributes the key would be the name alone: a later content of
    // the file would find the earlier result. Nothing is added or found.
    const int32_t before = scancache_entry_count(SCANCACHE_TYPE_AM);
    scancache_add("guest", SCANCACHE_TYPE_AM, "/n", 1, nullptr, nullptr, 0, blob_of(3), sizeof(int));
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), before);
    // The helper adds with attributes, yet a lookup with none still finds nothing.
    add("guest", SCANCACHE_TYPE_AM, "/n", 1, 3);
    EXPECT_EQ(scancache_get("guest", SCANCACHE_TYPE_AM, "/n", nullptr, nullptr, 0, &ref, &size), 0);
    EXPECT_EQ(ref, nullptr);
}

TEST_F(ScanCache, UseUsnMakesTheSequenceNumberPartOfTheKey)
{
    scancache_policy_set(7, 2, 60, 3, "", ""); // lowest bit set
    scancache_vm_cfg_set("usn-guest", SCANCACHE_TYPE_AM, 2, 7, "p");
    add("usn-guest", SCANCACHE_TYPE_AM, "/u", 1, 1, attr(100, 5));
    EXPECT_EQ(get("usn-guest", SCANCACHE_TYPE_AM, "/u", attr(100, 5)), 1);
    // With use_usn set, a changed sequence number is another key, unlike the second case of the
    // table above.
    EXPECT_EQ(get("usn-guest", SCANCACHE_TYPE_AM, "/u", attr(100, 6)), -1);
}

TEST_F(ScanCache, ExpiryIsCountedApartFromMisses)
{
    add("guest", SCANCACHE_TYPE_AM, "/e", 1, 5); // expires at now + 60
    g_now += 60;
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/e"), 5); // at the expiry second: still valid
    g_now += 1;
    // One second past the expiry the entry is dropped, and the lookup counts as an expiry, not a
    // miss.
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/e"), -1);
    EXPECT_EQ(g_stats[0].expire, 1u);
    EXPECT_EQ(g_stats[0].query, 2u);
    EXPECT_EQ(g_stats[0].hit, 1u);
    EXPECT_EQ(g_stats[0].miss, 0u);
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 0);
    // The entry is gone now, so the same lookup is a plain miss.
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/e"), -1);
    EXPECT_EQ(g_stats[0].miss, 1u);
}

TEST_F(ScanCache, PolicyGatesAddsAndHits)
{
    scancache_policy_set(7, 3, 60, 0, "*.exe", "/tmp/*");
    scancache_vm_cfg_set("gated", SCANCACHE_TYPE_AM, 3, 7, "p");
    add("gated", SCANCACHE_TYPE_AM, "/tmp/a.exe", 1, 1); // excluded: not added
    add("gated", SCANCACHE_TYPE_AM, "/opt/b.txt", 1, 2); // not included: not added
    add("gated", SCANCACHE_TYPE_AM, "/opt/c.EXE", 1, 3);
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 1);
    // Unlike a refused duplicate, a name the policy refuses does not count as an add at all.
    EXPECT_EQ(g_stats[0].add, 1u);
    EXPECT_EQ(get("gated", SCANCACHE_TYPE_AM, "/opt/c.EXE"), 3);

    // The same policy now refuses the name: the hit is reported as none.
    scancache_policy_set(7, 3, 60, 0, "*.exe", "/opt/*");
    // The stored entry is still there, but the policy is consulted again on every lookup.
    EXPECT_EQ(get("gated", SCANCACHE_TYPE_AM, "/opt/c.EXE"), -1);
    EXPECT_EQ(g_stats[0].hit, 2u); // the entry was refreshed all the same

    // Without policy nothing is added and nothing is found.
    scancache_vm_cfg_set("nopolicy", SCANCACHE_TYPE_AM, 99, 7, "p");
    add("nopolicy", SCANCACHE_TYPE_AM, "/n", 1, 1);
    EXPECT_EQ(get("nopolicy", SCANCACHE_TYPE_AM, "/n"), -1);
    // Only "/opt/c.EXE" remains from above; "nopolicy" added nothing.
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 1);
}

TEST_F(ScanCache, TypeOneSharesStoreZeroOnlyWhenKeysAgree)
{
    scancache_vm_cfg_set("guest", SCANCACHE_TYPE_AM_S, 1, 7, "profile-A"); // same digest and policy
    scancache_vm_cfg_set("guest2", SCANCACHE_TYPE_AM, 1, 7, "profile-A");
    scancache_vm_cfg_set("guest2", SCANCACHE_TYPE_AM_S, 1, 7, "profile-B"); // other digest
    add("guest", SCANCACHE_TYPE_AM, "/t", 1, 11);
    add("guest2", SCANCACHE_TYPE_AM, "/t2", 1, 12);
    // AM_S lookups for "guest" read the AM store, because its AM_S configuration has the same
    // digest and policy.
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM_S, "/t"), 11);
    // The AM_S text of "guest2" differs, so its digest differs and it may not read the AM entry.
    EXPECT_EQ(get("guest2", SCANCACHE_TYPE_AM_S, "/t2"), -1);
    EXPECT_EQ(g_stats[1].query, 0u); // store 1 never receives anything
    scancache_flush(SCANCACHE_TYPE_AM_S);
    // Flushing AM_S empties the AM store it shares.
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 0);
}

TEST_F(ScanCache, ResizeAndFlush)
{
    for (int i = 1; i <= 5; ++i)
        add("guest", SCANCACHE_TYPE_AM, ("/r" + std::to_string(i)).c_str(), i * 100, i);
    uint32_t evicted = g_stats[0].evict;
    scancache_config_s sizes{0, 2, 0};
    scancache_cfg(&sizes);
    // Shrinking to 2 keeps /r4 and /r5, the two of highest cost.
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 2);
    EXPECT_EQ(g_stats[0].max, 2u);
    EXPECT_EQ(g_stats[0].size, 2u);
    EXPECT_EQ(g_stats[0].evict, evicted); // shrinking counts no eviction
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/r1"), -1);
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/r4"), 4);
    EXPECT_EQ(get("guest", SCANCACHE_TYPE_AM, "/r5"), 5);
    sizes = scancache_config_s{0, 0, 0};
    scancache_cfg(&sizes);
    // Zero again restores the default capacity, for IM (index 3) too.
    EXPECT_EQ(g_stats[0].max, SCANCACHE_DEFAULT_CAPACITY);
    EXPECT_EQ(g_stats[3].max, SCANCACHE_DEFAULT_CAPACITY);
    scancache_flush_all();
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 0);
    EXPECT_EQ(g_stats[0].size, 0u);
}

TEST_F(ScanCache, BlobSurvivesAFlushWhileTheCallerHoldsIt)
{
    _tarn_file_attr_basic a = attr();
    // Handed to the cache with the add; the test frees it nowhere.
    char *text = strdup("verdict: clean");
    scancache_add("guest", SCANCACHE_TYPE_AM, "/held", 1, &a, nullptr, 0, text, 15);
    scancache_blob *ref = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(scancache_get("guest", SCANCACHE_TYPE_AM, "/held", &a, nullptr, 0, &ref, &size), 1);
    EXPECT_EQ(scancache_blob_data(ref), text); // never copied
    // The flush drops the entry, yet the reference still holds the text and its size.
    scancache_flush(SCANCACHE_TYPE_AM);
    EXPECT_STREQ(static_cast<const char *>(scancache_blob_data(ref)), "verdict: clean");
    EXPECT_EQ(scancache_blob_size(ref), 15u);
    scancache_blob_release(ref);
    // Releasing null is accepted and does nothing.
    scancache_blob_release(nullptr);
}

TEST_F(ScanCache, InvalidTypesAndMissingConfiguration)
{
    // Type 4 lies past the last type, which is index 3.
    add("guest", static_cast<scancache_type_t>(4), "/bad", 1, 1); // blob freed
    EXPECT_EQ(get("guest", static_cast<scancache_type_t>(4), "/bad"), -1);
    add("nobody", SCANCACHE_TYPE_AM, "/none", 1, 1); // no configuration: blob freed
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 0);
    // An unknown type reads as -1, not 0, so it cannot pass for an empty store.
    EXPECT_EQ(scancache_entry_count(static_cast<scancache_type_t>(9)), -1);
    scancache_cfgstats(static_cast<scancache_type_t>(4), &g_stats[0]); // ignored
    scancache_flush(static_cast<scancache_type_t>(5));
    EXPECT_STREQ(scancache_type_label(SCANCACHE_TYPE_AM_RT), "AM-RT");
    // An unknown type has no label.
    EXPECT_EQ(scancache_type_label(static_cast<scancache_type_t>(4)), nullptr);
}

// Cost is the time between two stamps, in whole milliseconds: from 5.900000 to 6.100000 is 200 ms,
// 999 microseconds round down to 0, a clock stepped back gives 0, and 4000000 seconds, beyond the
// int32 range, is held at INT32_MAX.
TEST(ScanCacheCost, Table)
{
    struct {
        scancache_time_s start, end;
        int32_t want;
    } cases[] = {
        {{5, 900000}, {6, 100000}, 200},
        {{1, 0}, {3, 500000}, 2500},
        {{7, 123}, {7, 123}, 0},
        {{7, 0}, {7, 999}, 0},
        {{10, 0}, {9, 0}, 0},       // clock stepped back
        {{10, 500000}, {10, 0}, 0}, // stepped back within a second
        {{0, 0}, {4000000, 0}, INT32_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scancache_cost(&c.start, &c.end), c.want) << c.start.sec << "." << c.start.usec;
    // Two real stamps taken one after the other must never give a negative cost.
    scancache_time_s a = scancache_stamp();
    scancache_time_s b = scancache_stamp();
    EXPECT_GE(scancache_cost(&a, &b), 0);
}

TEST_F(ScanCache, EightThreadsAddGetFlushAndReconfigure)
{
    // 800 names share 500 places, so adds also evict while others look up.
    scancache_config_s sizes{0, 500, 0};
    scancache_cfg(&sizes);
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &hits] {
            for (int i = 0; i < 2000; ++i) {
                // Thread t visits names (i*7+t) mod 800, so threads overlap on names without
                // walking in step.
                std::string fn = "/mt/" + std::to_string((i * 7 + t) % 800);
                if (i % 3 == 0) {
                    add("guest", SCANCACHE_TYPE_AM, fn.c_str(), i % 50, i);
                } else {
                    _tarn_file_attr_basic a = attr();
                    scancache_blob *ref = nullptr;
                    uint32_t size = 0;
                    if (scancache_get("guest", SCANCACHE_TYPE_AM, fn.c_str(), &a, nullptr, 0, &ref, &size)) {
                        // Reads the value through the held blob while other threads may flush or
                        // evict its entry.
                        volatile int v = *static_cast<const int *>(scancache_blob_data(ref));
                        (void)v;
                        hits++;
                        scancache_blob_release(ref);
                    }
                }
                // Thread 0 flushes every 500 steps, dropping entries that other threads still
                // hold.
                if (i % 500 == 0 && t == 0)
                    scancache_flush(SCANCACHE_TYPE_AM);
                // Replacing the records while others hold them must be safe.
                if (i % 250 == 0 && t == 1) {
                    // Thread 1 lays the same policy and configuration again every 250 steps, so
                    // lookups meet records that were just replaced.
                    scancache_policy_set(7, 1, 60, 0, "", "");
                    scancache_vm_cfg_set("guest", SCANCACHE_TYPE_AM, 1, 7, "profile-A");
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_LE(scancache_entry_count(SCANCACHE_TYPE_AM), 500);
    EXPECT_GT(hits.load(), 0);
    // Every query is counted exactly once, as a hit, a miss or an expiry, under concurrent use
    // too.
    EXPECT_EQ(g_stats[0].hit + g_stats[0].miss + g_stats[0].expire, g_stats[0].query);
}

} // namespace
