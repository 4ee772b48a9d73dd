// File hashes of scanned files through the inventory module.
#include "scanctrl_hash_values.h"

#include <stdlib.h>

#include <mutex>
#include <set>
#include <tuple>

#include "metainvUtil.h"
#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_records_alloc.h"

namespace {

// The three hash bits; drop_all_hashes clears exactly these from computedHashTypes, so every type
// is computed again on a later call.
constexpr uint32_t kAllTypes = TARN_HASH_TYPE_MD5 | TARN_HASH_TYPE_SHA1 | TARN_HASH_TYPE_SHA256;

// Frees every hash buffer and nulls it, so the scan result's destructor
// never sees a freed pointer; the computed bits go with them.
void drop_all_hashes(tarn_scan_result *res)
{
    for (char **p : {&res->md5, &res->sha1, &res->sha256, &res->path_sha1}) {
        free(*p);
        *p = nullptr;
    }
    for (uint8_t **p : {&res->file_sha1, &res->file_path_sha1}) {
        free(*p);
        *p = nullptr;
    }
    // With the buffers null and the bits cleared, a later calculate treats every type as not yet
    // computed, and ensure allocates fresh zeroed buffers.
    res->computedHashTypes &= ~kAllTypes;
}

template <typename T>
bool ensure(T *&buf, size_t size, const char *what, const tarn_scan_result *res)
{
    // A buffer from an earlier calculation is reused as it is. Only a failed allocation returns
    // false, and that failure is logged.
    if (buf)
        return true;
    buf = static_cast<T *>(tarn_records_calloc(1, size));
    if (!buf)
        TARN_LOG(3, "[SCAN/%X] Allocate %s failed: file=%s", res->scan_id, what, res->target);
    return buf != nullptr;
}

int allocate(uint32_t todo, tarn_scan_result *res)
{
    bool ok = true;
    if (todo & TARN_HASH_TYPE_MD5)
        ok = ensure(res->md5, TARN_MD5_TEXT_LEN, "file MD5 hash string", res);
    if (ok && (todo & TARN_HASH_TYPE_SHA1))
        ok = ensure(res->sha1, TARN_SHA1_TEXT_LEN, "file SHA1 hash string", res) &&
             ensure(res->path_sha1, TARN_SHA1_TEXT_LEN, "file path SHA1 hash string", res) &&
             ensure(res->file_sha1, TARN_SHA1_LEN, "file SHA1 hash binary", res) &&
             ensure(res->file_path_sha1, TARN_SHA1_LEN, "file path SHA1 hash binary", res);
    if (ok && (todo & TARN_HASH_TYPE_SHA256))
        ok = ensure(res->sha256, TARN_SHA256_TEXT_LEN, "file SHA256 hash string", res);
    return ok ? SCTRL_HASH_OK : SCTRL_HASH_NO_MEMORY;
}

// Reads the answers in order; the first failing getter ends it.
int read_answers(const MetaInvUtil &util, uint32_t todo, tarn_scan_result *res)
{
    // Logs which getter failed with its code and yields SCTRL_HASH_READ_FAILED.
    auto failed = [res](const char *getter, int rc) {
        TARN_LOG(3, "[SCAN/%X] %s() failed: mataInvUtilRc=%d", res->scan_id, getter, rc);
        return SCTRL_HASH_READ_FAILED;
    };
    int rc;
    // A type's bit is set only after all its getters succeed. For example, if GetFilePathSHA1
    // fails, file_sha1 is already filled but bit 0x2 stays clear and SHA-256 is not tried.
    if (todo & TARN_HASH_TYPE_MD5) {
        if ((rc = util.GetFileMD5String(res->md5, TARN_MD5_TEXT_LEN)) != 0)
            return failed("GetFileMD5String", rc);
        res->computedHashTypes |= TARN_HASH_TYPE_MD5;
    }
    if (todo & TARN_HASH_TYPE_SHA1) {
        if ((rc = util.GetFileSHA1(res->file_sha1, TARN_SHA1_LEN)) != 0)
            return failed("GetFileSHA1", rc);
        if ((rc = util.GetFilePathSHA1(res->file_path_sha1, TARN_SHA1_LEN)) != 0)
            return failed("GetFilePathSHA1", rc);
        if ((rc = util.GetFileSHA1String(res->sha1, TARN_SHA1_TEXT_LEN)) != 0)
            return failed("GetFileSHA1String", rc);
        if ((rc = util.GetFilePathSHA1String(res->path_sha1, TARN_SHA1_TEXT_LEN)) != 0)
            return failed("GetFilePathSHA1String", rc);
        res->computedHashTypes |= TARN_HASH_TYPE_SHA1;
    }
    if (todo & TARN_HASH_TYPE_SHA256) {
        if ((rc = util.GetFileSHA256String(res->sha256, TARN_SHA256_TEXT_LEN)) != 0)
            return failed("GetFileSHA256String", rc);
        res->computedHashTypes |= TARN_HASH_TYPE_SHA256;
    }
    return SCTRL_HASH_OK;
}

int calculate(XQIOPlugIn *io, tarn_scan_result *res, uint32_t wanted)
{
    if (!io || !res) {
        TARN_LOG(3, "Invalid parameter for hash calculation");
        return SCTRL_HASH_BAD_PARAM;
    }
    // Checked before any allocation; a file exactly at the limit is still hashed.
    if (res->size > res->maxHashFileSizeBytes) {
        TARN_LOG(6, "[SCAN/%X] Skip calculating hashes: file size (%llu) > maxHashFileSizeBytes(%u), file=%s",
                 res->scan_id, (unsigned long long)res->size, res->maxHashFileSizeBytes, res->target);
        return SCTRL_HASH_TOO_LARGE;
    }
    uint32_t todo = wanted & ~res->computedHashTypes;
    TARN_LOG(7, "[SCAN/%X] Hash type caled=0x%08X, wanted=0x%08X, toBeCaled=0x%08X", res->scan_id,
             res->computedHashTypes, wanted, todo);
    int rc = allocate(todo, res);
    if (rc == SCTRL_HASH_OK) {
        MetaInvUtil util;
        // Zero-initialized so unset query fields carry no stale values. The inventory client reads
        // the file through io, which is passed as user data.
        MetaUtilQueryOption_t option{};
        option.context = res;
        option.path = res->target;
        option.size = res->size;
        option.identity = res->id2;
        option.query_kind = METAINV_QUERY_KIND_HASH;
        option.wanted_flags = MetaInvUtil::AMHashFlagToMetaInvHashFlag(todo);
        util.SetQueryOption(option);
        MetaUtilUserData_t data{io, nullptr};
        util.SetPrivateUserData(data);
        int q = util.QueryMeta();
        if (q != METAINV_OK) {
            TARN_LOG(3, "[SCAN/%X] QueryMeta() failed: mataInvUtilRc=%d", res->scan_id, q);
            rc = SCTRL_HASH_QUERY_FAILED;
        } else {
            rc = read_answers(util, todo, res);
        }
    }
    // All hashes are dropped only when SHA-256 was pending; otherwise the buffers and bits already
    // set are kept.
    if (rc != SCTRL_HASH_OK && (todo & TARN_HASH_TYPE_SHA256))
        drop_all_hashes(res);
    return rc;
}

/* Whether this configuration's invalid limit is reported now: every file a
 * configuration scans comes here, and one line per configuration says it all.
 * A configuration is its record, its id and the value; a record freed and
 * made again with the same id and value counts as the same one. */
bool first_limit_warning(const tarn_am_config *config, uint32_t mb)
{
    static std::mutex mu;
    static std::set<std::tuple<const void *, int32_t, uint32_t>> seen;
    constexpr size_t kMaxRemembered = 4096;
    std::lock_guard<std::mutex> g(mu);
    // Bounds memory: once 4096 keys are held the set is emptied, so a configuration may warn once
    // more after that.
    if (seen.size() >= kMaxRemembered)
        seen.clear();
    // emplace reports true only for a key not yet in the set.
    return seen.emplace(config, config->config_id, mb).second;
}

} // namespace

extern "C" {

const tarn_am_config *SctrlHashSetConfig(const tarn_am_config *config, tarn_scan_result *res)
{
    if (!config || !res)
        return config;
    uint8_t bits = config->guest_feature_bits;
    res->hashValueCalEnabled = (bits & TARN_HASH_CAL_ENABLED) ? 1 : 0;
    uint32_t wanted = 0;
    // MD5 is never requested while FIPS mode is on.
    if ((bits & TARN_HASH_MD5_ENABLED) && !tarn_fips_mode_on)
        wanted |= TARN_HASH_TYPE_MD5;
    if (bits & TARN_HASH_SHA1_ENABLED)
        wanted |= TARN_HASH_TYPE_SHA1;
    if (bits & TARN_HASH_SHA256_ENABLED)
        wanted |= TARN_HASH_TYPE_SHA256;
    res->wantedHashTypes = wanted;
    uint32_t mb = config->guest_setting;
    // Values from 64 to 512 are kept; anything else, including 0, becomes 128.
    if (mb < HASH_VALUE_FILE_MIN_SIZE_MB || mb > HASH_VALUE_FILE_MAX_SIZE_MB) {
        if (first_limit_warning(config, mb))
            TARN_LOG(4, "[HashValues] Invalid am config maxHashFileSizeMB(%u), use HASH_VALUE_FILE_DEFAULT_SIZE_MB(%u) instead",
                     mb, HASH_VALUE_FILE_DEFAULT_SIZE_MB);
        mb = HASH_VALUE_FILE_DEFAULT_SIZE_MB;
    }
    // For example, 128 MB gives 134217728 bytes. The largest value, 512 MB, is 536870912 bytes and
    // fits in 32 bits.
    res->maxHashFileSizeBytes = mb * 1048576u;
    return config;
}

int SctrlCalculateFileHashes(XQIOPlugIn *io, tarn_scan_result *res)
{
    // A null res passes 0, and calculate then returns SCTRL_HASH_BAD_PARAM.
    return calculate(io, res, res ? res->wantedHashTypes : 0);
}

int SctrlCalculateFileSHA1Hash(XQIOPlugIn *io, tarn_scan_result *res)
{
    return calculate(io, res, TARN_HASH_TYPE_SHA1);
}

} // extern "C"
