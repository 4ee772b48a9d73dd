// Inventory engine stand-in: a path-keyed answer cache in front of the
// caller's helpers, with counters for the metrics buffer. An entry holds
// while the file's size, identity word, modification time and change time
// are those it was made with: the owner of a file can put its modification
// time back after rewriting it, but not its change time.
#include "qoinveng.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace {

// Only these results are kept in an entry; signers are left out, so they are made again on every
// query that asks for them.
constexpr uint32_t kCachedFlags = METAINV_FLAG_SIZE | METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5 |
                                  METAINV_FLAG_PATH_SHA1 | METAINV_FLAG_FILE_TYPE;
// Any of these that a query asks for and the cache did not supply sends the query to the hash
// helper, once.
constexpr uint32_t kHashFlags = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5 | METAINV_FLAG_PATH_SHA1;
// When an insert takes the cache to 4097 entries, one other entry is erased.
constexpr size_t kCacheCapacity = 4096;

// Both are nanoseconds since the epoch, read by FileTimes; both stay 0 when stat fails.
struct Times {
    uint64_t mtime_ns = 0, ctime_ns = 0;
};

// The first four fields are the file state the entry was made for; the rest are results gathered
// so far, with flags telling which of them are valid.
struct Entry {
    uint64_t size = 0, identity = 0, mtime_ns = 0, ctime_ns = 0;
    // Whether the entry was made for the file in this state.
    bool Holds(const metadata_input_s *in, const Times &t) const
    {
        // size and identity come from the caller's input, while the two times come from stat on
        // the path at query time.
        return size == in->file_size && identity == in->identity && mtime_ns == t.mtime_ns && ctime_ns == t.ctime_ns;
    }
    // Grows by OR in Store as later queries add results; it is only cleared by erasing the entry.
    uint32_t flags = 0;
    uint8_t sha1[20] = {}, sha256[32] = {}, md5[16] = {}, path_sha1[20] = {};
    int32_t data_type = 0, data_sub_type = 0;
};

// Counter slots, by byte offset / 8 in the metrics buffer.
enum Counter {
    // Slot i is written at byte 8*i, so kQuery lands at 32, kFtHelper at 112, kHashHelper at 176
    // and kHashWait at 184; slots 15 to 21 are not named and read back as zero.
    kQuery = 4,
    kMiss = 5,
    kHit = 6,
    kPartialHit = 7,
    kOutOfDate = 8,
    kWipeOut = 9,
    kFtHit = 10,
    kFtMiss = 11,
    kFtOutOfDate = 12,
    kFtWipeOut = 13,
    kFtHelper = 14,
    kHashHelper = 22,
    kHashWait = 23,
    // Also the length of Engine::counters; slots 0 to 3 sit under the version text and are never
    // written out.
    kSlots = 24,
};

// mu guards every field except the helper counters and signers, which are touched with atomics
// outside the lock.
struct Engine {
    std::mutex mu;
    // Used only by the query block hook: blocked queries wait on it, and the hook and reset notify
    // it.
    std::condition_variable cv;
    bool initialised = false;
    qoinv_helpers helpers{};
    qoinv_log_fn log = nullptr;
    std::map<std::string, Entry> cache;
    uint64_t counters[kSlots] = {};
    std::string version = "qoinveng 1.4.0";
    int force_status = 0;
    int fail_init = 0;
    bool block = false;
    int blocked = 0;
    int fail_metrics = 0;
    int deinit_calls = 0;
    uint32_t signers = 0;
};

Engine &E()
{
    static Engine *e = new Engine; // outlives every module that still calls in at exit
    return *e;
}

void Log(int level, unsigned line, const char *func, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// The callback is copied under mu and called after the lock is released, so a callback that calls
// back into the engine does not take mu twice; messages longer than 511 bytes are cut.
void Log(int level, unsigned line, const char *func, const char *fmt, ...)
{
    qoinv_log_fn cb;
    {
        std::lock_guard<std::mutex> g(E().mu);
        cb = E().log;
    }
    if (!cb)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    cb(level, line, func, __FILE__, text);
}
#define QLOG(level, ...) Log(level, __LINE__, __func__, __VA_ARGS__)

// Example: tv_sec 2 and tv_nsec 5 give 2000000005.
Times FileTimes(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return {};
    auto ns = [](const timespec &t) { return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec); };
    return {ns(st.st_mtim), ns(st.st_ctim)};
}

// Merges into out rather than replacing: flags are ORed into result_flags and only fields whose
// flag the entry has are copied.
void Fill(metadata_output_s *out, const Entry &e)
{
    out->result_flags |= e.flags;
    if (e.flags & METAINV_FLAG_SIZE)
        out->file_size = e.size;
    if (e.flags & METAINV_FLAG_SHA1)
        memcpy(out->sha1, e.sha1, sizeof e.sha1);
    if (e.flags & METAINV_FLAG_SHA256)
        memcpy(out->sha256, e.sha256, sizeof e.sha256);
    if (e.flags & METAINV_FLAG_MD5)
        memcpy(out->md5, e.md5, sizeof e.md5);
    if (e.flags & METAINV_FLAG_PATH_SHA1)
        memcpy(out->path_sha1, e.path_sha1, sizeof e.path_sha1);
    if (e.flags & METAINV_FLAG_FILE_TYPE) {
        out->data_type = e.data_type;
        out->data_sub_type = e.data_sub_type;
    }
}

// Takes every cached kind out now reports, whether it came from the cache, a helper or the caller,
// and adds it to what the entry already had.
void Store(Entry &e, const metadata_output_s *out)
{
    uint32_t f = out->result_flags & kCachedFlags;
    if (f & METAINV_FLAG_SHA1)
        memcpy(e.sha1, out->sha1, sizeof e.sha1);
    if (f & METAINV_FLAG_SHA256)
        memcpy(e.sha256, out->sha256, sizeof e.sha256);
    if (f & METAINV_FLAG_MD5)
        memcpy(e.md5, out->md5, sizeof e.md5);
    if (f & METAINV_FLAG_PATH_SHA1)
        memcpy(e.path_sha1, out->path_sha1, sizeof e.path_sha1);
    if (f & METAINV_FLAG_FILE_TYPE) {
        e.data_type = out->data_type;
        e.data_sub_type = out->data_sub_type;
    }
    e.flags |= f;
}

} // namespace

extern "C" {

void qoinv_register_log_cb(qoinv_log_fn cb)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().log = cb;
}

int qoinv_init(const qoinv_helpers *helpers)
{
    // Checked before the lock, so a bad table is refused without using up a status armed by
    // qoinv_test_fail_init.
    if (!helpers || !helpers->hash || !helpers->file_type) {
        QLOG(0, "invalid helper table");
        return QOINV_STATUS_BAD_PARAM;
    }
    {
        std::lock_guard<std::mutex> g(E().mu);
        // The armed status is used once: it is cleared before returning, so the next init goes
        // through.
        if (int rc = E().fail_init) {
            E().fail_init = 0;
            return rc;
        }
        // Stored by value; init can be called again to replace the table without deinit.
        E().helpers = *helpers;
        E().initialised = true;
    }
    QLOG(3, "engine %s started", E().version.c_str());
    return QOINV_STATUS_OK;
}

int qoinv_query(metadata_input_s *in, metadata_output_s *out, MetaUtilUserData_t *user_data)
{
    if (!in || !out || !in->path) {
        QLOG(0, "invalid query parameters");
        return QOINV_STATUS_BAD_PARAM;
    }
    // Both records must match the layout compiled in here, version and body length each.
    if (in->version != METAINV_INPUT_VERSION || in->body_len != METAINV_INPUT_BODY_LEN ||
        out->version != METAINV_OUTPUT_VERSION || out->body_len != METAINV_OUTPUT_BODY_LEN) {
        QLOG(1, "unsupported record version %u/%u, %u/%u", in->version, in->body_len, out->version, out->body_len);
        return QOINV_STATUS_BAD_VERSION;
    }
    Engine &e = E();
    qoinv_helpers helpers;
    const std::string path = in->path;
    // stat runs before the lock so a slow filesystem does not hold up other queries.
    const Times times = FileTimes(in->path);
    {
        std::unique_lock<std::mutex> g(e.mu);
        // A forced status wins over everything after it, even a missing init.
        if (e.force_status)
            return e.force_status;
        if (e.block) {
            ++e.blocked;
            e.cv.notify_all();
            // Waits until block is cleared by qoinv_test_block_queries(0) or qoinv_test_reset;
            // blocked counts the waiters.
            e.cv.wait(g, [&] { return !e.block; });
            --e.blocked;
        }
        if (!e.initialised)
            return QOINV_STATUS_NOT_INITIALIZED;
        // Copied so the helpers can be called after the lock is dropped even if init runs again
        // meanwhile.
        helpers = e.helpers;
        e.counters[kQuery]++;
        const uint32_t wanted = in->query_flags & kCachedFlags;
        auto it = e.cache.find(path);
        // A stale entry is dropped and the query goes on as a plain miss, so it is counted both
        // out-of-date and missed.
        if (it != e.cache.end() && !it->second.Holds(in, times)) {
            e.counters[kOutOfDate]++;
            if (in->query_flags & METAINV_FLAG_FILE_TYPE)
                e.counters[kFtOutOfDate]++;
            e.cache.erase(it);
            it = e.cache.end();
        }
        if (it == e.cache.end()) {
            e.counters[kMiss]++;
            if (in->query_flags & METAINV_FLAG_FILE_TYPE)
                e.counters[kFtMiss]++;
        } else {
            // Example: the query wants SHA1 and FILE_TYPE, the entry has only SHA1; FILE_TYPE is
            // left over, so a partial hit and a file-type miss are counted and Fill supplies SHA1.
            e.counters[(wanted & ~it->second.flags) ? kPartialHit : kHit]++;
            if (in->query_flags & METAINV_FLAG_FILE_TYPE)
                e.counters[(it->second.flags & METAINV_FLAG_FILE_TYPE) ? kFtHit : kFtMiss]++;
            Fill(out, it->second);
            out->cache_existence = 1;
        }
    }
    // The size is always taken from the input, never from the cache.
    out->file_size = in->file_size;
    out->result_flags |= METAINV_FLAG_SIZE;

    int status = QOINV_STATUS_OK;
    // A helper runs only for wanted kinds result_flags still lacks; with SHA1 cached and FILE_TYPE
    // missing, the hash helper is skipped and only the file-type helper runs.
    if (in->query_flags & ~out->result_flags & kHashFlags) {
        __atomic_add_fetch(&e.counters[kHashHelper], 1, __ATOMIC_RELAXED);
        status = helpers.hash(in, out, user_data);
    }
    // A failed hash helper skips the file-type helper and the signers.
    if (status == QOINV_STATUS_OK && (in->query_flags & ~out->result_flags & METAINV_FLAG_FILE_TYPE)) {
        __atomic_add_fetch(&e.counters[kFtHelper], 1, __ATOMIC_RELAXED);
        status = helpers.file_type(in, out, user_data);
    }
    uint32_t signers = __atomic_load_n(&e.signers, __ATOMIC_RELAXED);
    if (status == QOINV_STATUS_OK && (in->query_flags & METAINV_FLAG_SIGNERS) && signers) {
        // The new[] array goes to the caller with out; it is made only when the test hook has set
        // a count.
        out->signers = new metainv_signer_name[signers];
        for (uint32_t i = 0; i < signers; ++i)
            snprintf(out->signers[i], METAINV_SIGNER_LEN, "Signer %u", i);
        out->signer_count = signers;
        out->result_flags |= METAINV_FLAG_SIGNERS;
    }
    // On failure nothing is stored, though out may already hold cache results and whatever the
    // helpers wrote.
    if (status != QOINV_STATUS_OK) {
        QLOG(1, "helper status %d for %s", status, in->path);
        return status;
    }
    std::lock_guard<std::mutex> g(e.mu);
    // The lock was dropped while helpers ran, so the entry is looked up again rather than reusing
    // the earlier iterator.
    auto [it, fresh] = e.cache.try_emplace(path);
    if (!fresh && !it->second.Holds(in, times)) {
        // Another query cached the file in another state while this one
        // worked: this answer belongs to neither that entry nor the file now.
        return QOINV_STATUS_OK;
    }
    if (fresh) {
        it->second.size = in->file_size;
        it->second.identity = in->identity;
        it->second.mtime_ns = times.mtime_ns;
        it->second.ctime_ns = times.ctime_ns;
        if (e.cache.size() > kCacheCapacity) {
            // The map is ordered by path, so the victim is the entry with the smallest path, or
            // the next one when the new entry is itself first.
            auto victim = e.cache.begin() == it ? std::next(it) : e.cache.begin();
            if (victim->second.flags & METAINV_FLAG_FILE_TYPE)
                e.counters[kFtWipeOut]++;
            e.cache.erase(victim);
            e.counters[kWipeOut]++;
        }
    }
    // For an existing entry that still holds, the new results join those it had.
    Store(it->second, out);
    return QOINV_STATUS_OK;
}

int qoinv_get_metrics(void *buffer, size_t size, size_t *size_out)
{
    // A null buffer gets the same status as a short one.
    if (!buffer || size < QOINV_METRICS_SIZE)
        return QOINV_STATUS_BUFFER_TOO_SMALL;
    Engine &e = E();
    std::lock_guard<std::mutex> g(e.mu);
    if (e.fail_metrics)
        return e.fail_metrics;
    uint8_t *b = static_cast<uint8_t *>(buffer);
    // Zeroing first pads version text shorter than 32 bytes; a text of 32 or more fills all 32
    // with no terminator.
    memset(b, 0, QOINV_METRICS_SIZE);
    memcpy(b, e.version.data(), std::min<size_t>(32, e.version.size()));
    for (int i = kQuery; i < kSlots; ++i) {
        uint64_t v = __atomic_load_n(&e.counters[i], __ATOMIC_RELAXED);
        memcpy(b + 8 * i, &v, sizeof v);
    }
    if (size_out)
        *size_out = QOINV_METRICS_SIZE;
    return QOINV_STATUS_OK;
}

void qoinv_dump_metrics(void)
{
    uint64_t c[kSlots];
    {
        std::lock_guard<std::mutex> g(E().mu);
        // Snapshot under the lock so the log call below runs without it.
        memcpy(c, E().counters, sizeof c);
    }
    QLOG(3, "queries=%llu hits=%llu partial=%llu misses=%llu outofdate=%llu hash_helper=%llu type_helper=%llu",
         (unsigned long long)c[kQuery], (unsigned long long)c[kHit], (unsigned long long)c[kPartialHit],
         (unsigned long long)c[kMiss], (unsigned long long)c[kOutOfDate], (unsigned long long)c[kHashHelper],
         (unsigned long long)c[kFtHelper]);
}

int qoinv_deinit(void)
{
    {
        std::lock_guard<std::mutex> g(E().mu);
        E().deinit_calls++;
        E().initialised = false;
        // The helper table, log callback and counters are kept; queries are refused until the next
        // init.
        E().cache.clear();
    }
    QLOG(3, "engine stopped");
    return QOINV_STATUS_OK;
}

void qoinv_test_force_status(int status)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().force_status = status;
}

void qoinv_test_fail_init(int status)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().fail_init = status;
}

void qoinv_test_block_queries(int on)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().block = on != 0;
    E().cv.notify_all();
}

int qoinv_test_blocked_queries(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().blocked;
}

void qoinv_test_fail_metrics(int status)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().fail_metrics = status;
}

int qoinv_test_deinit_calls(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    return E().deinit_calls;
}

void qoinv_test_signers(uint32_t n)
{
    // Queries read it without the lock, hence the atomic store.
    __atomic_store_n(&E().signers, n, __ATOMIC_RELAXED);
}

void qoinv_test_set_version(const char *text)
{
    std::lock_guard<std::mutex> g(E().mu);
    E().version = text ? text : "";
}

// Leaves initialised, the helpers and the log callback as they are; notifying cv lets any blocked
// query go on.
void qoinv_test_reset(void)
{
    std::lock_guard<std::mutex> g(E().mu);
    Engine &e = E();
    e.cache.clear();
    memset(e.counters, 0, sizeof e.counters);
    e.version = "qoinveng 1.4.0";
    e.force_status = 0;
    e.fail_init = 0;
    e.block = false;
    e.cv.notify_all();
    e.fail_metrics = 0;
    e.deinit_calls = 0;
    e.signers = 0;
}

} // extern "C"
