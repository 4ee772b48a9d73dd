// The cloud-rating stand-in's slots and hooks.
#include <gtest/gtest.h>

#include "tarn_pelk.h"

namespace {

// Purge returns the running count, so the first purge through the hook answers 1.
int g_purges = 0;
int Purge()
{
    return ++g_purges;
}

TEST(PelkStandIn, SlotsCountAndHooksAnswer)
{
    // The counters are process-wide, so they are cleared first to start the expected counts from
    // zero.
    pelk_test_reset();
    pelk_operations *ops = get_pelk_operations();
    ASSERT_NE(nullptr, ops);
    pelk_init_args args{Purge, 1, 0};
    pelk_test_fail_init(1);
    EXPECT_EQ(nullptr, ops->init(&args));
    pelk_test_fail_init(0);
    void *h = ops->init(&args);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, pelk_test_call_purge());
    EXPECT_EQ(0, ops->start_server_check(h));
    EXPECT_NE(nullptr, ops->new_object_handle(h, 0));
    tarn_global_config g{};
    EXPECT_EQ(0, ops->apply_global_config(h, &g));
    pelk_test_fail_config(7);
    EXPECT_EQ(7, ops->apply_global_config(h, &g));
    EXPECT_EQ(0, ops->report(h, 1));
    EXPECT_EQ(0, ops->stop_server_check(h));
    ops->release(h);
    // Release dropped the kept callback, so the hook now answers -1.
    EXPECT_EQ(-1, pelk_test_call_purge());
    // Init ran twice (once refused, once accepted) and apply_global_config ran twice (answering 0,
    // then 7); every other slot ran once.
    unsigned want[PELK_SLOTS] = {2, 1, 1, 1, 1, 2, 1};
    for (int s = 0; s < PELK_SLOTS; ++s)
        EXPECT_EQ(want[s], pelk_test_calls(s)) << s;
    pelk_test_reset();
}

} // namespace
