/* Small services shared by the daemon and its modules: time stamps and unit
 * conversions, atomic counters, hexadecimal conversion, identifiers, shell
 * command lines, counted string lists, and the process-wide settings that
 * every part reads. */
#ifndef TARN_COMMON_H
#define TARN_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#ifdef __cplusplus
#include <pthread.h>
extern "C" {
#endif

/* Process-wide settings (set by the daemon's options before use). */
extern uint32_t tarn_mem_limit;        /* bytes; default 536870912 */
extern int tarn_running_on_qova;       /* 1 on the virtual appliance */
extern int tarn_fips_mode_on;          /* 1 once FIPS mode is in force */
extern uint64_t tarn_started_time_us;  /* daemon start, real-time clock in µs */

/* ---- time (nanoseconds from the real-time clock; integer conversions) ---- */
uint64_t TARNTimeGetTimeStampNS(void);
uint64_t TARNTimeNsToSec(uint64_t ns);
uint64_t TARNTimeNsToMs(uint64_t ns);
uint64_t TARNTimeNsToUs(uint64_t ns);
uint64_t TARNTimeSecToMs(uint64_t s);
uint64_t TARNTimeSecToUs(uint64_t s);
uint64_t TARNTimeSecToNs(uint64_t s);
uint64_t TARNTimeMsToSec(uint64_t ms);
uint64_t TARNTimeMsToUs(uint64_t ms);
uint64_t TARNTimeMsToNs(uint64_t ms);
uint64_t TARNTimeUsToSec(uint64_t us);
uint64_t TARNTimeUsToMs(uint64_t us);
uint64_t TARNTimeUsToNs(uint64_t us);
/* Whole seconds of each time stamp times 10^9 (the sub-second part is not added). */
void TARNTimeStatToNs(const struct stat *st, uint64_t *atime_ns, uint64_t *mtime_ns, uint64_t *ctime_ns);
/* ts := now + us, normalised; for absolute deadlines. */
void TARNTimeUpdateAddAbsTimeWithUs(struct timespec *ts, uint64_t us);
/* ts := ts + us, normalised (the arithmetic of the call above on a given time). */
void tarn_timespec_add_us(struct timespec *ts, uint64_t us);

/* ---- atomic counters: each returns the new value; read adds 0 ---- */
int32_t tarn_atomic_add_32(volatile int32_t *p, int32_t v);
int32_t tarn_atomic_increment_32(volatile int32_t *p);
int32_t tarn_atomic_decrement_32(volatile int32_t *p);
int32_t tarn_atomic_read_32(volatile int32_t *p);
int64_t tarn_atomic_add_64(volatile int64_t *p, int64_t v);
int64_t tarn_atomic_increment_64(volatile int64_t *p);
int64_t tarn_atomic_decrement_64(volatile int64_t *p);
int64_t tarn_atomic_read_64(volatile int64_t *p);
uint32_t tarn_atomic_add_u32(volatile uint32_t *p, uint32_t v);
uint32_t tarn_atomic_increment_u32(volatile uint32_t *p);
uint32_t tarn_atomic_decrement_u32(volatile uint32_t *p);
uint32_t tarn_atomic_read_u32(volatile uint32_t *p);
uint64_t tarn_atomic_add_u64(volatile uint64_t *p, uint64_t v);
uint64_t tarn_atomic_increment_u64(volatile uint64_t *p);
uint64_t tarn_atomic_decrement_u64(volatile uint64_t *p);
uint64_t tarn_atomic_read_u64(volatile uint64_t *p);

/* ---- hexadecimal ---- */
/* text must hold 2 * len + 1 characters; lower != 0 gives lower-case digits. */
void hash_binary_to_string(const unsigned char *bytes, char *text, size_t len, int lower);
/* Reads len pairs of hex digits (either case). Returns 0, or -1 (logged) when
 * the text ends or holds a non-hex character before len bytes were read; the
 * bytes read so far are kept and the rest zeroed. */
int hash_string_to_binary(const char *text, unsigned char *bytes, size_t len);
/* Two null strings are equal, one null string differs, else strcmp. */
bool tarn_str_equal(const char *a, const char *b);

/* ---- identifiers and command lines ---- */
/* New 37-byte GUID text "XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX" (free
 * with free), or null. Random bytes come from the kernel. */
char *tarn_gen_guid(void);
/* Writes text into buf single-quoted for a shell (each ' becomes '\'').
 * Returns the characters written, or -1 when they did not fit (buf holds a
 * NUL-terminated prefix then). The quotes themselves are not written. */
int escape_snprintf(char *buf, size_t size, const char *text);
/* 'dir[/prog]' 'arg'... extra: 0 when it fitted, -1 when buf ran out. */
int tarn_gen_cmdline(char *buf, size_t size, const char *dir, const char *prog,
                     const char *const *args, const char *extra);
/* The calling thread's system thread number. */
uint32_t get_thread_ID(void);
void xfree(void *p);

/* Copies text into a buffer of n bytes (n > 0), cut to fit and always
 * ended; a null text gives "". The plain "%s" snprintf on the scan path. */
void tarn_copy_text(char *dst, size_t n, const char *src);

/* This thread's number among the threads that asked, from 0 up: spreads
 * threads over per-thread cells and lanes. */
size_t tarn_thread_index(void);

/* Tells the processor the thread is spinning on a lock. */
static inline void tarn_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

/* Locks a mutex that guards a short section many threads enter at once: it
 * waits as tarn_spin_then_yield does and sleeps only after that. (Once a
 * waiter sleeps, every release of a contended mutex becomes a wake-up system
 * call; waiting awake first keeps a busy lock off that road.) */
void tarn_mutex_lock_spinning(pthread_mutex_t *m);

/* Counted string lists: n entries, some may be null. Copy gives a new list
 * with every non-null entry duplicated, or null (nothing left allocated). */
char **tarn_strlist_copy(char *const *list, uint32_t n);
void tarn_strlist_free(char **list, uint32_t n);

#ifdef __cplusplus
}

#include <sched.h>

#include <atomic>
#include <string>

/* text as one word of the shell's, single-quoted (escape_snprintf): a path
 * that holds a space, or any character the shell reads, must not run a
 * program that another user put at a prefix of it. */
std::string tarn_shell_quoted(const std::string &text);

/* The awake part of waiting for a lock held for short sections: spins a few
 * microseconds (dozens of holds), then lets another thread run a few times
 * (with more threads than processors the holder may be the one waiting for
 * it). True once try_acquire succeeds; false when the wait should go on
 * asleep. */
template <typename TryAcquire>
bool tarn_spin_then_yield(TryAcquire try_acquire)
{
    constexpr int kSpins = 200;
    constexpr int kYields = 16;
    for (int i = 0; i < kSpins; ++i) {
        if (try_acquire())
            return true;
        tarn_cpu_relax();
    }
    for (int i = 0; i < kYields; ++i) {
        sched_yield();
        if (try_acquire())
            return true;
    }
    return false;
}

/* A count that many threads raise and lower at once, such as events inside
 * a module: each thread adds to a cell on a cache line of its own, and a
 * read sums the cells. A thread's raise and lower land on one cell; every
 * add and read is sequentially consistent, as on a single atomic. */
class StripedCount {
public:
    void Add(int32_t delta) { cells_[CellIndex()].v.fetch_add(delta, std::memory_order_seq_cst); }
    int32_t Load() const
    {
        int32_t sum = 0;
        for (const Cell &c : cells_)
            sum += c.v.load(std::memory_order_seq_cst);
        return sum;
    }

private:
    static constexpr size_t kCells = 16;
    struct alignas(64) Cell {
        std::atomic<int32_t> v{0};
    };
    static size_t CellIndex();
    Cell cells_[kCells];
};

/* Holder of one POSIX mutex; owners keep one as a member and lock it with ScopeLock. */
class LockMutex {
public:
    LockMutex();
    virtual ~LockMutex();
    LockMutex(const LockMutex &) = delete;
    LockMutex &operator=(const LockMutex &) = delete;
    void Lock();
    void Unlock();

private:
    pthread_mutex_t mutex_;
};

/* Locks a LockMutex (when not null) for the enclosing scope. */
class ScopeLock {
public:
    explicit ScopeLock(LockMutex *m) : m_(m)
    {
        if (m_)
            m_->Lock();
    }
    ~ScopeLock()
    {
        if (m_)
            m_->Unlock();
    }
    ScopeLock(const ScopeLock &) = delete;
    ScopeLock &operator=(const ScopeLock &) = delete;

private:
    LockMutex *m_;
};
#endif

#endif
