// The engine's answer cache against queries that overlap a change of the
// file: an answer computed for one state of the file is never kept for
// another.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "qoinveng.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"

namespace {

// The hash helper writes the query's caller word as its "digest"; the query
// whose word is kSlow waits inside the helper until it is let go.
constexpr uint64_t kSlow = 0x51;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_inside = false, g_release = false;

int Hash(metadata_input_s *in, metadata_output_s *out, MetaUtilUserData_t *)
{
    if (in->caller_word1 == kSlow) {
        std::unique_lock<std::mutex> g(g_mu);
        g_inside = true;
        g_cv.notify_all();
        g_cv.wait(g, [] { return g_release; });
    }
    memset(out->sha1, int(in->caller_word1), sizeof out->sha1);
    out->result_flags |= METAINV_FLAG_SHA1;
    return QOINV_STATUS_OK;
}

int Type(metadata_input_s *, metadata_output_s *, MetaUtilUserData_t *)
{
    return QOINV_STATUS_OK;
}

struct Answer {
    uint8_t sha1 = 0;
    uint32_t cached = 0;
};

Answer Query(const std::string &path, uint64_t word)
{
    metadata_input_s in{};
    in.version = METAINV_INPUT_VERSION;
    in.body_len = METAINV_INPUT_BODY_LEN;
    in.path = path.c_str();
    in.file_size = 3;
    in.query_flags = METAINV_FLAG_SHA1;
    in.caller_word1 = word;
    metadata_output_s out{};
    out.version = METAINV_OUTPUT_VERSION;
    out.body_len = METAINV_OUTPUT_BODY_LEN;
    MetaUtilUserData_t ud{};
    EXPECT_EQ(QOINV_STATUS_OK, qoinv_query(&in, &out, &ud));
    return {out.sha1[0], out.cache_existence};
}

} // namespace

TEST(QoinvCache, AnAnswerForAnEarlierStateOfTheFileIsNotKept)
{
    qoinv_test_reset();
    const qoinv_helpers helpers{Hash, Type};
    ASSERT_EQ(QOINV_STATUS_OK, qoinv_init(&helpers));
    tarn_test::TempDir dir;
    const std::string path = dir.str("f");
    tarn_test::WriteFile(path, "old");

    // A query of the old content is still hashing when the file changes and
    // another query hashes (and caches) the new content.
    std::thread slow([&] { Query(path, kSlow); });
    {
        std::unique_lock<std::mutex> g(g_mu);
        ASSERT_TRUE(g_cv.wait_for(g, std::chrono::seconds(10), [] { return g_inside; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a new change time
    tarn_test::WriteFile(path, "new");
    EXPECT_EQ(0x22, Query(path, 0x22).sha1);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_release = true;
    }
    g_cv.notify_all();
    slow.join();

    Answer a = Query(path, 0x33);
    EXPECT_EQ(1u, a.cached);
    EXPECT_EQ(0x22, a.sha1) << "the slow query's answer replaced the one for the file as it is";
    qoinv_deinit();
}
