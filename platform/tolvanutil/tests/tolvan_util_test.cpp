// The prevalence utility tells the rating engine's version, as the engine
// itself reports it, unless a test says otherwise.
#include <gtest/gtest.h>

#include "qubleng.h"
#include "tolvan_util.h"

TEST(TolvanUtil, VersionComesFromTheRatingEngine)
{
    std::string v = "before";
    ASSERT_TRUE(TolvanUtil::GetInstance()->GetVersion(v));
    int major = 0, minor = 0, build = 0;
    ASSERT_EQ(1, KY_UF_initEng("test", "test", nullptr));
    ASSERT_EQ(1, KY_UF_getEngineVersion(&major, &minor, &build));
    KY_UF_uninitEng();
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build), v);
    // The engine is let go again: nothing stays initialised behind the caller.
    EXPECT_EQ(0, qubleng_test_uf_inited());

    tolvan_util_test_set_version(nullptr);
    v = "kept";
    EXPECT_FALSE(TolvanUtil::GetInstance()->GetVersion(v));
    EXPECT_EQ("kept", v);
    tolvan_util_test_set_version("9.8.7");
    ASSERT_TRUE(TolvanUtil::GetInstance()->GetVersion(v));
    EXPECT_EQ("9.8.7", v);
    tolvan_util_test_reset();
    ASSERT_TRUE(TolvanUtil::GetInstance()->GetVersion(v));
    EXPECT_EQ("1.2.3", v);
}
