// Drives the C translation unit event_registry_c.c, which uses the
// destructor registry through its C interface.
#include <gtest/gtest.h>

extern "C" {
const char *registry_c_sequence(void);
const char *registry_c_concurrent(void);
}

namespace {

TEST(DestructorRegistryFromC, SetGetClearGet)
{
    const char *failed = registry_c_sequence();
    EXPECT_STREQ(failed, nullptr);
}

TEST(DestructorRegistryFromC, ReadersInOtherThreadsWhileSetAndCleared)
{
    const char *failed = registry_c_concurrent();
    EXPECT_STREQ(failed, nullptr);
}

} // namespace
