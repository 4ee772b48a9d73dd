/*
 * Provides shared C-linkage helpers: clock reads and unit conversions, sequentially consistent
 * atomic counters, hex encoding and decoding, random GUIDs, shell-quoted command lines,
 * string-list copies, and a mutex lock that spins before it sleeps. The buffer-filling routines
 * write into caller memory and report overflow or bad input by returning -1 or NULL; allocated
 * results come from malloc and go back through free or xfree. Writer is the one bounded appender
 * behind escape_snprintf and tarn_gen_cmdline, and tarn_shell_quoted reaches it through
 * escape_snprintf. LockMutex builds an adaptive mutex and locks it through
 * tarn_mutex_lock_spinning, and StripedCount picks its cell from the per-thread number
 * tarn_thread_index hands out.
 */
#include "tarn_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tarn_log.h"

extern "C" {
uint32_t tarn_mem_limit = 536870912u;
int tarn_running_on_qova = 0;
int tarn_fips_mode_on = 0;
// Stays zero until something outside this file records the start time.
uint64_t tarn_started_time_us = 0;
}

namespace {
constexpr uint64_t kNsPerSec = 1000000000ull;
}

extern "C" {

// Reads the wall clock, so successive values can go backwards if the system time is set.
uint64_t TARNTimeGetTimeStampNS(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * kNsPerSec + (uint64_t)ts.tv_nsec;
}

// Narrowing conversions truncate, e.g. 1999 ms gives 1 s; widening ones wrap modulo 2^64 on
// overflow.
uint64_t TARNTimeNsToSec(uint64_t ns) { return ns / 1000000000ull; }
uint64_t TARNTimeNsToMs(uint64_t ns) { return ns / 1000000ull; }
uint64_t TARNTimeNsToUs(uint64_t ns) { return ns / 1000ull; }
uint64_t TARNTimeSecToMs(uint64_t s) { return s * 1000ull; }
uint64_t TARNTimeSecToUs(uint64_t s) { return s * 1000000ull; }
uint64_t TARNTimeSecToNs(uint64_t s) { return s * 1000000000ull; }
uint64_t TARNTimeMsToSec(uint64_t ms) { return ms / 1000ull; }
uint64_t TARNTimeMsToUs(uint64_t ms) { return ms * 1000ull; }
uint64_t TARNTimeMsToNs(uint64_t ms) { return ms * 1000000ull; }
uint64_t TARNTimeUsToSec(uint64_t us) { return us / 1000000ull; }
uint64_t TARNTimeUsToMs(uint64_t us) { return us / 1000ull; }
uint64_t TARNTimeUsToNs(uint64_t us) { return us * 1000ull; }

// Only whole seconds are carried over, so an mtime of 5.7 s becomes 5000000000 ns; null output
// pointers are skipped.
void TARNTimeStatToNs(const struct stat *st, uint64_t *atime_ns, uint64_t *mtime_ns, uint64_t *ctime_ns)
{
    if (!st)
        return;
    if (atime_ns)
        *atime_ns = (uint64_t)st->st_atime * kNsPerSec;
    if (mtime_ns)
        *mtime_ns = (uint64_t)st->st_mtime * kNsPerSec;
    if (ctime_ns)
        *ctime_ns = (uint64_t)st->st_ctime * kNsPerSec;
}

// Expects tv_nsec already below one second: the sum then stays under two seconds and one carry
// suffices, e.g. 900000000 ns plus 250000 us gives tv_sec+1 and 150000000 ns.
void tarn_timespec_add_us(struct timespec *ts, uint64_t us)
{
    if (!ts)
        return;
    ts->tv_sec += (time_t)(us / 1000000ull);
    ts->tv_nsec += (long)((us % 1000000ull) * 1000ull);
    if (ts->tv_nsec >= (long)kNsPerSec) {
        ts->tv_sec += 1;
        ts->tv_nsec %= (long)kNsPerSec;
    }
}

// Builds an absolute CLOCK_REALTIME deadline now + us, overwriting whatever ts held.
void TARNTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us)
{
    if (!ts)
        return;
    clock_gettime(CLOCK_REALTIME, ts);
    tarn_timespec_add_us(ts, us);
}

/* ---- atomics ---- */
int32_t tarn_atomic_add_32(volatile int32_t *p, int32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
int32_t tarn_atomic_increment_32(volatile int32_t *p) { return tarn_atomic_add_32(p, 1); }
int32_t tarn_atomic_decrement_32(volatile int32_t *p) { return tarn_atomic_add_32(p, -1); }
// Reading is done as an add of zero, so it is a full read-modify-write with the same ordering as
// the other calls; every call returns the value after the change.
int32_t tarn_atomic_read_32(volatile int32_t *p) { return tarn_atomic_add_32(p, 0); }
int64_t tarn_atomic_add_64(volatile int64_t *p, int64_t v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
int64_t tarn_atomic_increment_64(volatile int64_t *p) { return tarn_atomic_add_64(p, 1); }
int64_t tarn_atomic_decrement_64(volatile int64_t *p) { return tarn_atomic_add_64(p, -1); }
int64_t tarn_atomic_read_64(volatile int64_t *p) { return tarn_atomic_add_64(p, 0); }
uint32_t tarn_atomic_add_u32(volatile uint32_t *p, uint32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
uint32_t tarn_atomic_increment_u32(volatile uint32_t *p) { return tarn_atomic_add_u32(p, 1u); }
// Unsigned decrements of zero wrap to the type's maximum.
uint32_t tarn_atomic_decrement_u32(volatile uint32_t *p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
uint32_t tarn_atomic_read_u32(volatile uint32_t *p) { return tarn_atomic_add_u32(p, 0u); }
uint64_t tarn_atomic_add_u64(volatile uint64_t *p, uint64_t v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
uint64_t tarn_atomic_increment_u64(volatile uint64_t *p) { return tarn_atomic_add_u64(p, 1u); }
uint64_t tarn_atomic_decrement_u64(volatile uint64_t *p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
uint64_t tarn_atomic_read_u64(volatile uint64_t *p) { return tarn_atomic_add_u64(p, 0u); }

/* ---- hexadecimal ---- */
void hash_binary_to_string(const unsigned char *bytes, char *text, size_t len, int lower)
{
    // text must hold 2*len+1 bytes; a null bytes pointer yields an empty string.
    static const char up[] = "0123456789ABCDEF";
    static const char lo[] = "0123456789abcdef";
    if (!text)
        return;
    const char *digits = lower ? lo : up;
    for (size_t i = 0; bytes && i < len; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    text[bytes ? 2 * len : 0] = '\0';
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Needs 2*len hex digits of either case, e.g. "a3F0" with len 2 gives 0xA3 0xF0; extra text after
// them is ignored.
int hash_string_to_binary(const char *text, unsigned char *bytes, size_t len)
{
    if (len == 0)
        return 0;
    // A null output is reported without touching anything; a null text zeroes the whole output.
    if (!bytes)
        return -1;
    if (!text) {
        memset(bytes, 0, len);
        TARN_LOG(3, "[TARNCommon] hash_string_to_binary: no text");
        return -1;
    }
    /* Each pair is checked before the next is read, so a short or damaged
     * text never makes us read past its terminating NUL. */
    for (size_t i = 0; i < len; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hi < 0 ? -1 : hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // Bytes already decoded are kept; only the undecoded tail is zeroed.
            memset(bytes + i, 0, len - i);
            TARN_LOG(3, "[TARNCommon] hash_string_to_binary: bad hex text at byte %zu of %zu", i, len);
            return -1;
        }
        bytes[i] = (unsigned char)((hi << 4) | lo);
    }
    return 0;
}

// Two null pointers count as equal, one null as different.
bool tarn_str_equal(const char *a, const char *b)
{
    if (!a && !b)
        return true;
    if (!a || !b)
        return false;
    return strcmp(a, b) == 0;
}

/* ---- identifiers ---- */
static bool fill_random(unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop keeps asking
        // until all len bytes are filled.
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

char *tarn_gen_guid(void)
{
    static const char digits[] = "0123456789ABCDEF";
    static const char variant[] = "89AB";
    char *guid = (char *)malloc(37);
    // 36 bytes feed the digits and the 37th picks the variant character.
    unsigned char rnd[37];
    if (!guid) {
        TARN_LOG(3, "[TARNCommon] Memory allocation failed");
        return NULL;
    }
    if (!fill_random(rnd, sizeof(rnd))) {
        TARN_LOG(3, "[TARNCommon] Random source failed: %s", strerror(errno));
        free(guid);
        return NULL;
    }
    for (int i = 0; i < 36; ++i)
        guid[i] = digits[rnd[i] & 0x0f];
    // Forces the 8-4-4-4-12 layout with version digit 4 and a variant of 8, 9, A or B; the caller
    // frees the result.
    guid[14] = '4';
    guid[8] = guid[13] = guid[18] = guid[23] = '-';
    guid[19] = variant[rnd[36] & 0x03];
    guid[36] = '\0';
    TARN_LOG(7, "[TARNCommon] Generated GUID -> %s", guid);
    return guid;
}

/* ---- command lines ---- */
namespace {
struct Writer {
    char *buf;
    size_t size;
    size_t pos = 0;
    bool ok = true;

    void put(char c)
    {
        // One byte is always left for the NUL, so the buffer stays terminated even after ok turns
        // false.
        if (pos + 1 < size) {
            buf[pos++] = c;
            buf[pos] = '\0';
        } else {
            ok = false;
        }
    }
    void puts(const char *s)
    {
        for (; s && *s; ++s)
            put(*s);
    }
    void quoted_body(const char *s)
    {
        for (; s && *s; ++s) {
            // A single quote cannot appear inside single quotes, so it becomes close-quote,
            // escaped quote, reopen: it's turns into it'\''s.
            if (*s == '\'')
                puts("'\\''");
            else
                put(*s);
        }
    }
};
} // namespace

int escape_snprintf(char *buf, size_t size, const char *text)
{
    if (!buf || size == 0)
        return -1;
    buf[0] = '\0';
    Writer w{buf, size};
    w.quoted_body(text);
    // On success returns the length without the NUL; a truncated result still holds a terminated
    // prefix.
    return w.ok ? (int)w.pos : -1;
}

int tarn_gen_cmdline(char *buf, size_t size, const char *dir, const char *prog,
                     const char *const *args, const char *extra)
{
    if (!buf || size == 0)
        return -1;
    buf[0] = '\0';
    Writer w{buf, size};
    w.put('\'');
    w.quoted_body(dir);
    // dir and prog share one quoted word, giving 'dir/prog'.
    if (prog && *prog) {
        w.put('/');
        w.quoted_body(prog);
    }
    w.put('\'');
    for (const char *const *a = args; a && *a; ++a) {
        w.put(' ');
        w.put('\'');
        w.quoted_body(*a);
        w.put('\'');
    }
    // extra is appended as is, without quoting.
    if (extra && *extra) {
        w.put(' ');
        w.puts(extra);
    }
    // Returns 0 rather than a length.
    return w.ok ? 0 : -1;
}

uint32_t get_thread_ID(void)
{
    // Returns the kernel thread id, not the pthread_t value.
    return (uint32_t)syscall(SYS_gettid);
}

void xfree(void *p)
{
    free(p);
}

char **tarn_strlist_copy(char *const *list, uint32_t n)
{
    if (!list || n == 0)
        return NULL;
    // calloc leaves null entries of the source as null in the copy, and tarn_strlist_free can then
    // free all n slots.
    char **copy = (char **)calloc(n, sizeof(char *));
    if (!copy)
        return NULL;
    for (uint32_t i = 0; i < n; ++i) {
        if (!list[i])
            continue;
        copy[i] = strdup(list[i]);
        if (!copy[i]) {
            // A failed strdup releases everything copied so far, so the caller gets either a full
            // copy or NULL.
            tarn_strlist_free(copy, n);
            return NULL;
        }
    }
    return copy;
}

void tarn_strlist_free(char **list, uint32_t n)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < n; ++i)
        free(list[i]);
    free(list);
}

void tarn_copy_text(char *dst, size_t n, const char *src)
{
    // dst must have room for n bytes with n at least 1; at most n-1 bytes are copied and the
    // result is always terminated.
    const size_t len = src ? strnlen(src, n - 1) : 0;
    if (len)
        memcpy(dst, src, len);
    dst[len] = '\0';
}

namespace {

// Whether the lock looks free: a failed try still takes the lock word's
// cache line from the holder, a look does not.
inline bool looks_free(pthread_mutex_t *m)
{
#ifdef __GLIBC__
    // Reads glibc's internal lock word; elsewhere the test always says free, so each spin simply
    // tries.
    return __atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) == 0;
#else
    (void)m;
    return true;
#endif
}

} // namespace

void tarn_mutex_lock_spinning(pthread_mutex_t *m)
{
    // The uncontended case costs one trylock and no spinning.
    if (pthread_mutex_trylock(m) == 0)
        return;
    if (tarn_spin_then_yield([m] { return looks_free(m) && pthread_mutex_trylock(m) == 0; }))
        return;
    // Reached when the spin gives up without taking the lock.
    pthread_mutex_lock(m);
}

} // extern "C"

std::string tarn_shell_quoted(const std::string &text)
{
    /* The quotes are written in place around the body: GCC 12 at -O2 sees an
     * overlap that is not there in "'" + std::string + "'" (-Wrestrict). */
    std::string out(text.size() * 4 + 3, '\0');
    out[0] = '\'';
    // The size handed over leaves the last byte free for the closing quote, which then overwrites
    // the NUL escape_snprintf wrote.
    const int n = escape_snprintf(out.data() + 1, out.size() - 2, text.c_str());
    if (n < 0)
        return "''"; /* can not happen: the buffer holds the worst case */
    out[n + 1] = '\'';
    out.resize(n + 2);
    return out;
}

size_t tarn_thread_index(void)
{
    static std::atomic<size_t> next{0};
    // Each thread draws its number on its first call and keeps it; numbers start at 0 in order of
    // first use.
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed);
    return index;
}

size_t StripedCount::CellIndex()
{
    // Threads whose numbers differ by kCells share a cell.
    return tarn_thread_index() % kCells;
}

LockMutex::LockMutex()
{
    // These locks guard short sections that scanning threads share (caches,
    // tables): a waiter spins a little before it sleeps.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The adaptive type lets glibc spin briefly in pthread_mutex_lock too, before the thread
    // blocks.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

LockMutex::~LockMutex()
{
    pthread_mutex_destroy(&mutex_);
}

void LockMutex::Lock()
{
    tarn_mutex_lock_spinning(&mutex_);
}

void LockMutex::Unlock()
{
    pthread_mutex_unlock(&mutex_);
}
