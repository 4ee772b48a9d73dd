// Credential cache: answers from memory, resolution in the background, with
// an injectable resolver and clock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "metainv_credential_cache.h"
#include "tarn_test/log_capture.h"

namespace {

// A resolver over a table, counting its calls.
struct FakeDb {
    std::mutex mu;
    std::map<std::pair<int, int32_t>, std::string> names;
    int calls = 0;
    bool down = false; // the database cannot be asked
    CredentialCache::Resolver Resolver()
    {
        return [this](int type, int32_t id, std::string &name) {
            std::lock_guard<std::mutex> g(mu);
            ++calls;
            if (down)
                return int(CredentialCache::kLookupFailed);
            auto it = names.find({type == 0 ? 0 : 1, id});
            if (it == names.end())
                return int(CredentialCache::kNoEntry);
            name = it->second;
            return int(CredentialCache::kFound);
        };
    }
};

TEST(CredentialCache, RealUserResolvedInTheBackground)
{
    tarn_test::LogCapture log;
    CredentialCache c;
    ASSERT_TRUE(c.Init());
    EXPECT_EQ("", c.QueryCredentialByType(0, 0));
    std::string name;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((name = c.QueryCredentialByType(0, 0)).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ("root", name);
    c.Dump();
    EXPECT_TRUE(log.Contains("[METACRED] UID=0, Username=root"));

    auto t0 = std::chrono::steady_clock::now();
    c.Deinit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the thread ends";
    EXPECT_EQ(0u, c.MapSize(0));
    EXPECT_EQ(0u, c.initialised);
    EXPECT_TRUE(log.Contains("[METACRED] Exit async query credential thread"));
}

// Without Init the resolver thread does not run: passes are run by hand.
class Passes : public ::testing::Test {
protected:
    void SetUp() override
    {
        c.SetResolver(db.Resolver());
        c.SetClock([this] { return now; });
        db.names[{0, 5}] = "five";
        db.names[{1, 10}] = "staff";
    }
    FakeDb db;
    int64_t now = 1000;
    CredentialCache c;
};

TEST_F(Passes, UnknownIdStaysEmptyAndIsQueuedAgain)
{
    for (int round = 1; round <= 3; ++round) {
        EXPECT_EQ("", c.QueryCredentialByType(0, 4242));
        EXPECT_EQ(1u, c.PendingCount(0));
        c.QueryPendingNamesByType(0);
        EXPECT_EQ(0u, c.PendingCount(0));
        EXPECT_EQ(round, db.calls);
    }
    EXPECT_EQ(0u, c.MapSize(0)) << "nothing stored for a miss";
}

TEST_F(Passes, ExpiredNameIsAnsweredThenRefreshed)
{
    c.QueryCredentialByType(0, 5);
    c.QueryPendingNamesByType(0);
    EXPECT_EQ("five", c.QueryCredentialByType(0, 5));
    EXPECT_EQ(0u, c.PendingCount(0)) << "fresh: not queued";

    now += CredentialCache::CacheExpireTimePeriodInSecond + 1;
    db.names[{0, 5}] = "FIVE";
    EXPECT_EQ("five", c.QueryCredentialByType(0, 5));
    EXPECT_EQ(1u, c.PendingCount(0));
    c.QueryPendingNamesByType(0);
    EXPECT_EQ("FIVE", c.QueryCredentialByType(0, 5));
}

TEST_F(Passes, DuplicatesResolvedOncePerPass)
{
    for (int i = 0; i < 5; ++i)
        c.QueryCredentialByType(0, 5);
    EXPECT_EQ(5u, c.PendingCount(0));
    c.QueryPendingNamesByType(0);
    EXPECT_EQ(1, db.calls);
    EXPECT_EQ(0u, c.PendingCount(0));
    // Group ids wait in their own list.
    EXPECT_EQ(0u, c.PendingCount(1));
}

TEST_F(Passes, QueryFillsTheCallersMaps)
{
    tarn_test::LogCapture log;
    EXPECT_FALSE(c.QueryCredential(nullptr));
    EXPECT_TRUE(log.Contains("[METACRED] Invalid parameter"));

    std::map<int32_t, std::string> groups{{10, "old"}, {11, ""}};
    MetaUtilQueryCredentialOption_t opt{nullptr, &groups};
    ASSERT_TRUE(c.QueryCredential(&opt));
    EXPECT_EQ("", groups[10]);
    c.QueryPendingNamesByType(1);
    ASSERT_TRUE(c.QueryCredential(&opt));
    EXPECT_EQ("staff", groups[10]);
    EXPECT_EQ("", groups[11]);
    EXPECT_EQ(0u, c.MapSize(0));
    EXPECT_EQ(1u, c.MapSize(1));
    c.FlushCache();
    EXPECT_EQ(0u, c.MapSize(1));
}

// A name is answered only while the database still vouches for it: a user
// deleted since is dropped at its refresh, a database that cannot be asked
// keeps the old name, and a clock set back does not stretch the period.
TEST_F(Passes, StaleNamesAreRefreshedOrDropped)
{
    c.QueryCredentialByType(0, 5);
    c.QueryPendingNamesByType(0);
    ASSERT_EQ("five", c.QueryCredentialByType(0, 5));

    now -= 3600; // the clock is set back an hour
    EXPECT_EQ("five", c.QueryCredentialByType(0, 5));
    EXPECT_EQ(1u, c.PendingCount(0)) << "an expiry beyond one period is refreshed";
    c.QueryPendingNamesByType(0);
    EXPECT_EQ(0u, c.PendingCount(0));
    EXPECT_EQ("five", c.QueryCredentialByType(0, 5));
    EXPECT_EQ(0u, c.PendingCount(0)) << "refreshed against the new clock";

    now += CredentialCache::CacheExpireTimePeriodInSecond + 1;
    db.down = true;
    EXPECT_EQ("five", c.QueryCredentialByType(0, 5));
    c.QueryPendingNamesByType(0);
    EXPECT_EQ("five", c.QueryCredentialByType(0, 5)) << "a failed lookup keeps the name";

    db.down = false;
    db.names.erase({0, 5}); // the user is deleted
    c.QueryPendingNamesByType(0);
    EXPECT_EQ("", c.QueryCredentialByType(0, 5));
    EXPECT_EQ(0u, c.MapSize(0));
}

// Nothing drains the lists while the resolver thread is absent or stuck in a
// lookup: they stay bounded whatever callers ask.
TEST_F(Passes, PendingListIsBounded)
{
    for (int32_t id = 0; id < int32_t(CredentialCache::kMaxPending) + 100; ++id)
        c.QueryCredentialByType(1, id);
    EXPECT_EQ(CredentialCache::kMaxPending, c.PendingCount(1));
    c.QueryPendingNamesByType(1);
    EXPECT_EQ(0u, c.PendingCount(1));
    EXPECT_EQ("staff", c.QueryCredentialByType(1, 10));
    const int32_t dropped = int32_t(CredentialCache::kMaxPending) + 50;
    EXPECT_EQ("", c.QueryCredentialByType(1, dropped));
    EXPECT_EQ(1u, c.PendingCount(1)) << "a dropped id is queued again once there is room";
}

} // namespace
