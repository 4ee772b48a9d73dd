#include <gtest/gtest.h>

#include <cstdlib>

#include "tarn_monitor.h"

namespace {

/* The changed restart back-off is for tests only: an installed daemon
 * (no QOA_ROOT) never takes it from its environment. */
TEST(Monitor, BackOffScaleOnlyUnderATestRoot)
{
    const struct {
        const char *root;
        const char *scale;
        double want;
    } cases[] = {
        {nullptr, "0.01", 1.0}, {"/tmp/root", "0.01", 0.01}, {"/tmp/root", nullptr, 1.0},
        {"/tmp/root", "0", 1.0}, {"/tmp/root", "60", 60.0}, {"/tmp/root", "101", 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.root ? c.root : "-") + " " + (c.scale ? c.scale : "-"));
        c.root ? setenv("QOA_ROOT", c.root, 1) : unsetenv("QOA_ROOT");
        c.scale ? setenv("TARN_TEST_BACKOFF_SCALE", c.scale, 1) : unsetenv("TARN_TEST_BACKOFF_SCALE");
        EXPECT_DOUBLE_EQ(tarn_backoff_scale(), c.want);
    }
    unsetenv("QOA_ROOT");
    unsetenv("TARN_TEST_BACKOFF_SCALE");
}

} // namespace
