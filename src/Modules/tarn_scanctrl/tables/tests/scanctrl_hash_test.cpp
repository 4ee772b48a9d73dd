// File hashes of scanned files through the fake inventory module.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "fakeinv_loader.h"
#include "scanctrl_hash_values.h"
#include "tarn_test/log_capture.h"
#include "tarn_common.h"
#include "tarn_records_alloc.h"
#include "zenta_testio.h"

namespace {

// Hex digest of data under the named algorithm, used as the reference for the module's results.
std::string Digest(const char *name, const std::string &data)
{
    return DigestHex(name, data);
}

// Each test starts with a scan result for a fixed target whose size equals the in-memory content,
// plus an in-memory reader over that content.
class Hashes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake inventory module must load before anything else runs.
        ASSERT_TRUE(inv_.Ok());
        res_ = tarn_event_new_scan_result();
        res_->target = strdup("/srv/data/report.doc");
        res_->size = content_.size();
        io_ = zenta_testio_mem_new(content_.data(), content_.size());
    }
    void TearDown() override
    {
        tarn_event_free_scan_result(res_);
        zenta_testio_mem_free(io_);
        // FIPS mode and allocation-failure injection are global, so they are reset for the next
        // test.
        tarn_fips_mode_on = 0;
        tarn_records_fail_alloc_after(-1);
    }
    // Applies a profile with the given feature bits and a size limit in megabytes; the call
    // returns its config argument. The record is freed right away, so every setting checked
    // afterwards is read from res_.
    void Configure(uint8_t bits, uint32_t mb)
    {
        tarn_am_config *c = tarn_event_new_am_config();
        c->guest_feature_bits = bits;
        c->guest_setting = mb;
        EXPECT_EQ(c, SctrlHashSetConfig(c, res_));
        tarn_event_free_am_config(c);
    }

    FakeInv inv_{TARN_BUILD_LIB_DIR, ""};
    std::string content_ = "scanned file content";
    tarn_scan_result *res_ = nullptr;
    XQIOPlugIn *io_ = nullptr;
};

// All four enable bits: calculation, plus MD5, SHA-1 and SHA-256.
constexpr uint8_t kAll = TARN_HASH_CAL_ENABLED | TARN_HASH_MD5_ENABLED | TARN_HASH_SHA1_ENABLED | TARN_HASH_SHA256_ENABLED;

// Limits from 64 to 512 megabytes are kept and any other value becomes 128. So 63 and 513 both
// give 128 MiB, which is 134217728 bytes. FIPS mode drops MD5 from the wanted types, and a profile
// without the calculation bit leaves calculation disabled.
TEST_F(Hashes, SettingsTable)
{
    struct Case {
        uint8_t bits;
        uint32_t mb;
        int fips;
        uint32_t enabled, wanted, limit_mb;
    } cases[] = {
        {kAll, 64, 0, 1, 0x7, 64},
        {kAll, 512, 0, 1, 0x7, 512},
        {kAll, 63, 0, 1, 0x7, 128},
        {kAll, 513, 0, 1, 0x7, 128},
        {kAll, 200, 1, 1, 0x6, 200}, // no MD5 in FIPS mode
        {TARN_HASH_SHA1_ENABLED, 0, 0, 0, 0x2, 128},
    };
    for (const auto &c : cases) {
        tarn_fips_mode_on = c.fips;
        Configure(c.bits, c.mb);
        EXPECT_EQ(c.enabled, res_->hashValueCalEnabled);
        EXPECT_EQ(c.wanted, res_->wantedHashTypes) << int(c.bits) << " fips " << c.fips;
        EXPECT_EQ(c.limit_mb * 1048576u, res_->maxHashFileSizeBytes);
    }
}

// Every file a configuration scans sets its hash settings; an invalid limit
// is one warning per configuration, not one per file.
TEST_F(Hashes, InvalidLimitIsReportedOncePerConfiguration)
{
    // Captures log lines for the test's lifetime so warnings can be counted.
    tarn_test::LogCapture log(31);
    const char *kLine = "[HashValues] Invalid am config maxHashFileSizeMB(";
    auto make = [](int32_t id, uint32_t mb) {
        tarn_am_config *c = tarn_event_new_am_config();
        c->config_id = id;
        c->guest_feature_bits = kAll;
        c->guest_setting = mb;
        return c;
    };
    tarn_am_config *a = make(7, 32);
    tarn_am_config *b = make(8, 32);
    tarn_am_config *ok = make(9, 256);
    // Fifty files, each going through all three configurations. The two invalid ones warn once
    // each, and the valid one never warns.
    for (int file = 0; file < 50; ++file) {
        SctrlHashSetConfig(a, res_);
        EXPECT_EQ(128u * 1048576u, res_->maxHashFileSizeBytes);
        SctrlHashSetConfig(b, res_);
        SctrlHashSetConfig(ok, res_);
    }
    // Two warnings in total, one per invalid configuration, however many files went through.
    EXPECT_EQ(2u, log.Count(kLine)) << log.All();
    EXPECT_EQ(2u, log.Count("maxHashFileSizeMB(32), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(128) instead"));
    // The same record with another value is another configuration.
    a->guest_setting = 600;
    // a's limit is now 600, also invalid, and counts as a new configuration, so two calls add
    // exactly one warning.
    SctrlHashSetConfig(a, res_);
    SctrlHashSetConfig(a, res_);
    EXPECT_EQ(3u, log.Count(kLine)) << log.All();
    for (tarn_am_config *c : {a, b, ok})
        tarn_event_free_am_config(c);
}

TEST_F(Hashes, AllTypesEqualOpenSSLs)
{
    Configure(kAll, 128);
    // Returns 0 when every wanted hash was computed.
    ASSERT_EQ(0, SctrlCalculateFileHashes(io_, res_));
    EXPECT_EQ(0x7u, res_->computedHashTypes);
    EXPECT_EQ(Digest("MD5", content_), res_->md5);
    EXPECT_EQ(Digest("SHA1", content_), res_->sha1);
    EXPECT_EQ(Digest("SHA256", content_), res_->sha256);
    // path_sha1 is the SHA-1 of the target path text, not of the file content.
    EXPECT_EQ(Digest("SHA1", res_->target), res_->path_sha1);
    // 20 binary bytes become 40 hex characters plus the terminator.
    char raw[41];
    hash_binary_to_string(res_->file_sha1, raw, 20, 0);
    EXPECT_EQ(Digest("SHA1", content_), raw);
    hash_binary_to_string(res_->file_path_sha1, raw, 20, 0);
    EXPECT_EQ(Digest("SHA1", res_->target), raw);
    // A second call computes nothing new and still succeeds.
    unsigned reads = zenta_testio_mem_calls(io_, ZENTA_IO_READ);
    // With every type already computed, a repeated call reads nothing more from the file.
    EXPECT_EQ(0, SctrlCalculateFileHashes(io_, res_));
    EXPECT_EQ(reads, zenta_testio_mem_calls(io_, ZENTA_IO_READ));
}

TEST_F(Hashes, LimitAndParameters)
{
    Configure(kAll, 64);
    // One byte above 64 MiB, that is 67108864 + 1 bytes, is refused with 2, and no hash is set.
    res_->size = 64u * 1048576u + 1;
    EXPECT_EQ(2, SctrlCalculateFileHashes(io_, res_));
    EXPECT_EQ(nullptr, res_->sha1);
    // Only res_->size decides the limit; the content read is still the short string.
    res_->size = 64u * 1048576u; // exactly at the limit: hashed
    EXPECT_EQ(0, SctrlCalculateFileSHA1Hash(io_, res_));
    EXPECT_EQ(0x2u, res_->computedHashTypes);
    // A null reader or a null result gives 1.
    EXPECT_EQ(1, SctrlCalculateFileHashes(nullptr, res_));
    EXPECT_EQ(1, SctrlCalculateFileHashes(io_, nullptr));
}

TEST_F(Hashes, Sha256FailureFreesNullsAndClears)
{
    Configure(TARN_HASH_SHA1_ENABLED, 128);
    ASSERT_EQ(0, SctrlCalculateFileHashes(io_, res_));
    ASSERT_NE(nullptr, res_->sha1);
    Configure(kAll, 128);
    // The fake inventory now reports status 4, and the hash call passes that status back.
    inv_.Configure("status=4");
    // Because SHA-256 is wanted, the failure drops every hash, including the SHA-1 from the first
    // call.
    EXPECT_EQ(4, SctrlCalculateFileHashes(io_, res_));
    // Everything dropped, also the earlier SHA-1: the destructor in TearDown
    // then frees nothing twice.
    EXPECT_EQ(0u, res_->computedHashTypes);
    for (void *p : {(void *)res_->md5, (void *)res_->sha1, (void *)res_->sha256, (void *)res_->path_sha1,
                    (void *)res_->file_sha1, (void *)res_->file_path_sha1})
        EXPECT_EQ(nullptr, p);
}

// When SHA-256 is not wanted, the same failure keeps the SHA-1 from the first call and its type
// bit.
TEST_F(Hashes, FailureWithoutSha256KeepsEarlierResults)
{
    Configure(TARN_HASH_SHA1_ENABLED, 128);
    ASSERT_EQ(0, SctrlCalculateFileHashes(io_, res_));
    Configure(TARN_HASH_SHA1_ENABLED | TARN_HASH_MD5_ENABLED, 128);
    inv_.Configure("status=4");
    EXPECT_EQ(4, SctrlCalculateFileHashes(io_, res_));
    EXPECT_EQ(TARN_HASH_TYPE_SHA1, res_->computedHashTypes);
    EXPECT_EQ(Digest("SHA1", content_), res_->sha1);
}

TEST_F(Hashes, AllocationFailureGivesThree)
{
    Configure(kAll, 128);
    // Allocations fail after the second one. The call returns 3 and keeps no partial hash.
    tarn_records_fail_alloc_after(2);
    EXPECT_EQ(3, SctrlCalculateFileHashes(io_, res_));
    tarn_records_fail_alloc_after(-1);
    EXPECT_EQ(nullptr, res_->md5);
    EXPECT_EQ(0u, res_->computedHashTypes);
}

} // namespace
