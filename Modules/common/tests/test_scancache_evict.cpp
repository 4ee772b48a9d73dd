// Eviction order and the ageing value L. Each case uses its own store, whose
// L starts at 0 in this process.
#include <gtest/gtest.h>

#include "scancache_test_util.h"

using namespace sctest;

namespace {

class Evict : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake clock is installed before the policy, so every entry is timed by g_now.
        scancache_set_clock(fake_clock);
        scancache_policy_set(1, 10, 3600, 0, "", "");
    }
    void TearDown() override
    {
        // The store is flushed and all sizes are set back to 0 so that the next case starts empty;
        // a case can still move g_now.
        scancache_flush_all();
        scancache_config_s sizes{0, 0, 0};
        scancache_cfg(&sizes);
        scancache_set_clock(nullptr);
    }
};

TEST_F(Evict, CostAwareOrderAndRunningL)
{
    // The cache updates this struct while the calls run. It is detached by the nullptr call at the
    // end of the test.
    static scancache_stats stats;
    scancache_cfgstats(SCANCACHE_TYPE_AM, &stats);
    scancache_vm_cfg_set("g-evict", SCANCACHE_TYPE_AM, 10, 1, "profile");
    // Across these cases the fields are the limits of IM, AM and AM_RT in that order, so AM holds
    // two entries here.
    scancache_config_s sizes{0, 2, 0};
    scancache_cfg(&sizes);
    ASSERT_EQ(scancache_ageing_value(SCANCACHE_TYPE_AM), 0);

    add("g-evict", SCANCACHE_TYPE_AM, "/f10", 10, 10);
    add("g-evict", SCANCACHE_TYPE_AM, "/f5", 5, 5);
    // At the third add the store holds H 10 and H 5, so H 5 goes, L becomes 5 and /f1 gets 5 + 1 =
    // 6.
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
    // Four adds and four gets: /f10 and /f0 hit, while /f5 and /f1 miss.
    EXPECT_EQ(stats.add, 4u);
    EXPECT_EQ(stats.query, 4u);
    EXPECT_EQ(stats.hit, 2u);
    EXPECT_EQ(stats.miss, 2u);
    // max is the highest entry count reached, which is the limit of two.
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
    // /a and /b both have H 5, so the tie goes to the earlier add and /a is evicted.
    add("g-eq", SCANCACHE_TYPE_AM_RT, "/c", 100, 3);
    EXPECT_EQ(get("g-eq", SCANCACHE_TYPE_AM_RT, "/a"), -1);
    EXPECT_EQ(get("g-eq", SCANCACHE_TYPE_AM_RT, "/b"), 2);
    EXPECT_EQ(get("g-eq", SCANCACHE_TYPE_AM_RT, "/c"), 3);
}

TEST_F(Evict, HitNearExpiryRefreshesWithTheTimeLeft)
{
    scancache_vm_cfg_set("g-ref", SCANCACHE_TYPE_IM, 11, 1, "profile");
    // The third argument is 10 here, so an entry added at 5000 expires at 5010.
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
    // The refreshed /slow (H 2000) is lower than /mid (H 2500), so /slow is evicted and L rises to
    // its H.
    EXPECT_EQ(scancache_ageing_value(SCANCACHE_TYPE_IM), 2000);
    EXPECT_EQ(get("g-ref", SCANCACHE_TYPE_IM, "/slow"), -1);
    EXPECT_EQ(get("g-ref", SCANCACHE_TYPE_IM, "/mid"), 2);
}

} // namespace
