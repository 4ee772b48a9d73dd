/* Profiling records (monotonic clock) and a scope timer built on them. */
#ifndef TARN_SCOPE_TIMER_H
#define TARN_SCOPE_TIMER_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_profiling {
    int32_t count;
    struct timespec start;
    struct timespec stop;
    struct timespec total;
    char name[32];
} tarn_profiling_t;

/* Zeroes the record and keeps at most 31 characters of name (null: empty). */
void profilingInit(tarn_profiling_t *p, const char *name);
void profilingTimeStart(tarn_profiling_t *p);
void profilingTimeStop(tarn_profiling_t *p);
/* total += stop - start; count += 1. */
void profilingTimeDiff(tarn_profiling_t *p);
/* total += delta, carrying one second when the nanoseconds pass 999,999,999. */
void profileTimeAdd(struct timespec *total, const struct timespec *delta);
int64_t profilingGetEscapedTimeNS(const tarn_profiling_t *p);
double profilingGetEscapedTimeMS(const tarn_profiling_t *p);
double profilingGetAverageTimeNS(const tarn_profiling_t *p);
double profilingGetAverageTimeMS(const tarn_profiling_t *p);

#ifdef __cplusplus
}

/* Times its own scope and logs the elapsed time at level 5, only while the
 * process-wide switch is on (off by default). */
class ScopeTimer {
public:
    static bool ScopeTimerEnabled;

    ScopeTimer();
    explicit ScopeTimer(const char *name);
    ~ScopeTimer();
    ScopeTimer(const ScopeTimer &) = delete;
    ScopeTimer &operator=(const ScopeTimer &) = delete;

    const tarn_profiling_t &Record() const { return rec_; }

private:
    tarn_profiling_t rec_;
    bool active_ = false; /* the switch was on when the timer started */
};
#endif

#endif
