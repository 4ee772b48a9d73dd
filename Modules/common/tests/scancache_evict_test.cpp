// Eviction order and the ageing value L. Each case uses its own store, whose
// L starts at 0 in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "scancache_test_util.h"

using namespace sctest;

namespace {

class Evict : public ::testing::Test {
protected:
    void SetUp() override
    {
        scancache_set_clock(fake_clock);
        scancache_policy_set(1, 10, 3600, 0, "", "");
    }
    void TearDown() override
    {
        scancache_flush_all();
        scancache_config_s sizes{0, 0, 0};
        scancache_cfg(&sizes);
        scancache_set_clock(nullptr);
    }
};

TEST_F(Evict, CostAwareOrderAndRunningL)
{
    static scancache_stats stats;
    scancache_cfgstats(SCANCACHE_TYPE_AM, &stats);
    scancache_vm_cfg_set("g-evict", SCANCACHE_TYPE_AM, 10, 1, "profile");
    scancache_config_s sizes{0, 2, 0};
    scancache_cfg(&sizes);
    ASSERT_EQ(scancache_ageing_value(SCANCACHE_TYPE_AM), 0);

    add("g-evict", SCANCACHE_TYPE_AM, "/f10", 10, 10);
    add("g-evict", SCANCACHE_TYPE_AM, "/f5", 5, 5);
    add("g-evict", SCANCACHE_TYPE_AM, "/f1", 1, 1);
    // The cost-5 entry goes, L becomes 5 and the new entry gets H 6.
    EXPECT_EQ(scancache_ageing_value(SCANCACHE_TYPE_AM), 5);
    EXPECT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), 2);
    EXPECT_EQ(stats.evict, 1u);
    EXPECT_EQ(stats.size, 2u);
    // A cost-0 entry now evicts the H-6 entry, not the H-10 one.
    add("g-evict", SCANCACHE_TYPE_AM, "/f0", 0, 0);
    EXPECT_EQ(scancache_ageing_value(SCANCACHE_TYPE_AM), 6);
    EXPECT_EQ(get("g-evict", SCANCACHE_TYPE_AM, "/f10"), 10);
    EXPECT_EQ(get("g-evict", SCANCACHE_TYPE_AM, "/f5"), -1);
    EXPECT_EQ(get("g-evict", SCANCACHE_TYPE_AM, "/f1"), -1);
    EXPECT_EQ(get("g-evict", SCANCACHE_TYPE_AM, "/f0"), 0);
    EXPECT_EQ(stats.evict, 2u);
    EXPECT_EQ(stats.add, 4u);
    EXPECT_EQ(stats.query, 4u);
    EXPECT_EQ(stats.hit, 2u);
    EXPECT_EQ(stats.miss, 2u);
    EXPECT_EQ(stats.max, 2u);
    scancache_cfgstats(SCANCACHE_TYPE_AM, nullptr);
}

TEST_F(Evict, EqualPriorityEvictsTheEarlierSequence)
{
    scancache_vm_cfg_set("g-eq", SCANCACHE_TYPE_AM_RT, 10, 1, "profile");
    scancache_config_s sizes{0, 0, 2};
    scancache_cfg(&sizes);
    ASSERT_EQ(scancache_ageing_value(SCANCACHE_TYPE_AM_RT), 0);
    add("g-eq", SCANCACHE_TYPE_AM_RT, "/a", 5, 1);
    add("g-eq", SCANCACHE_TYPE_AM_RT, "/b", 5, 2);
    add("g-eq", SCANCACHE_TYPE_AM_RT, "/c", 100, 3);
    EXPECT_EQ(get("g-eq", SCANCACHE_TYPE_AM_RT, "/a"), -1);
    EXPECT_EQ(get("g-eq", SCANCACHE_TYPE_AM_RT, "/b"), 2);
    EXPECT_EQ(get("g-eq", SCANCACHE_TYPE_AM_RT, "/c"), 3);
}

TEST_F(Evict, HitNearExpiryRefreshesWithTheTimeLeft)
{
    scancache_vm_cfg_set("g-ref", SCANCACHE_TYPE_IM, 11, 1, "profile");
    scancache_policy_set(1, 11, 10, 0, "", "");
    scancache_config_s sizes{2, 0, 0};
    scancache_cfg(&sizes);
    ASSERT_EQ(scancache_ageing_value(SCANCACHE_TYPE_IM), 0);
    g_now = 5000;
    add("g-ref", SCANCACHE_TYPE_IM, "/slow", 5000, 1); // H 5000, expires at 5010
    g_now = 5008;                                       // 2 s left
    EXPECT_EQ(get("g-ref", SCANCACHE_TYPE_IM, "/slow"), 1); // H becomes 2000 + L
    add("g-ref", SCANCACHE_TYPE_IM, "/mid", 2500, 2);
    add("g-ref", SCANCACHE_TYPE_IM, "/new", 0, 3); // evicts the lowest H
    EXPECT_EQ(scancache_ageing_value(SCANCACHE_TYPE_IM), 2000);
    EXPECT_EQ(get("g-ref", SCANCACHE_TYPE_IM, "/slow"), -1);
    EXPECT_EQ(get("g-ref", SCANCACHE_TYPE_IM, "/mid"), 2);
}

} // namespace

// The store against a plain model of its rules (lowest H first, ties by the
// lower sequence number, a hit refreshes H to L + min(cost, time left)), on a
// random mix of adds, hits, misses and expiries: the ageing value after each
// step and the surviving entries at the end must agree.
namespace model {
struct Entry {
    std::string name;
    uint32_t expire, cost;
    int32_t H, seq;
};

struct Store {
    std::vector<Entry> entries;
    int32_t L = 0;
    int32_t seq = 0;
    size_t cap;

    explicit Store(size_t c) : cap(c) {}
    Entry *find(const std::string &name)
    {
        for (auto &e : entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }
    void add(const std::string &name, uint32_t cost, uint32_t now, uint32_t expiry)
    {
        int32_t my_seq = seq++;
        if (entries.size() >= cap) {
            auto victim = std::min_element(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
                return a.H != b.H ? a.H < b.H : a.seq < b.seq;
            });
            L = victim->H;
            entries.erase(victim);
        }
        if (find(name))
            return;
        entries.push_back(Entry{name, now + expiry, cost, static_cast<int32_t>(cost) + L, my_seq});
    }
    bool get(const std::string &name, uint32_t now)
    {
        Entry *e = find(name);
        if (!e)
            return false;
        if (e->expire < now) {
            entries.erase(entries.begin() + (e - entries.data()));
            return false;
        }
        int64_t refresh = std::min<int64_t>(e->cost, (int64_t(e->expire) - now) * 1000);
        e->seq = seq++;
        e->H = static_cast<int32_t>(refresh) + L;
        return true;
    }
};
} // namespace model

TEST_F(Evict, RandomMixAgreesWithThePlainRules)
{
    constexpr uint32_t kExpiry = 20;
    scancache_vm_cfg_set("g-mix", SCANCACHE_TYPE_AM, 12, 1, "profile");
    scancache_policy_set(1, 12, kExpiry, 0, "", "");
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        scancache_flush(SCANCACHE_TYPE_AM);
        const size_t cap = 4 + seed * 5;
        scancache_config_s sizes{0, static_cast<uint32_t>(cap), 0};
        scancache_cfg(&sizes);
        // The store's L and sequence counter carry over from earlier rounds.
        model::Store m(cap);
        m.L = scancache_ageing_value(SCANCACHE_TYPE_AM);
        std::mt19937 rng(seed);
        g_now = 2000000;
        for (int step = 0; step < 3000; ++step) {
            const std::string name = "/f" + std::to_string(rng() % (cap * 3));
            switch (rng() % 8) {
            case 0:
                g_now += rng() % 4;
                break;
            case 1:
            case 2:
            case 3: {
                // Few distinct costs: equal priorities are common. Large ones
                // exceed the time left, so hits lower H.
                uint32_t cost = (rng() % 4) * 5 + (rng() % 5 == 0 ? 15000 : 0);
                add("g-mix", SCANCACHE_TYPE_AM, name.c_str(), static_cast<int>(cost), 1);
                m.add(name, cost, static_cast<uint32_t>(g_now), kExpiry);
                break;
            }
            default: {
                bool hit = get("g-mix", SCANCACHE_TYPE_AM, name.c_str()) == 1;
                ASSERT_EQ(hit, m.get(name, static_cast<uint32_t>(g_now))) << "seed " << seed << " step " << step;
                break;
            }
            }
            ASSERT_EQ(scancache_ageing_value(SCANCACHE_TYPE_AM), m.L) << "seed " << seed << " step " << step;
            ASSERT_EQ(scancache_entry_count(SCANCACHE_TYPE_AM), static_cast<int32_t>(m.entries.size()))
                << "seed " << seed << " step " << step;
        }
    }
}
