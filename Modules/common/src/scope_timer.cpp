/*
 * Adds up time from the monotonic clock into profiling records and reports it. profilingInit
 * zeroes and names a record, and profilingTimeStart and profilingTimeStop stamp it.
 * profilingTimeDiff adds stop minus start to the running total and counts one interval, and the
 * getters read the total and the average in nanoseconds or milliseconds. ScopeTimer wraps one
 * record: if the global switch is on when it is built it starts timing, and its destructor stops,
 * adds and logs that interval.
 */
#include "scope_timer.h"

#include <cstring>

#include "tarn_log.h"

namespace {
constexpr long kNsPerSec = 1000000000L;
}

extern "C" {

void profilingInit(tarn_profiling_t *p, const char *name)
{
    if (!p)
        return;
    memset(p, 0, sizeof(*p));
    if (name)
        strncpy(p->name, name, sizeof(p->name) - 1);
}

void profilingTimeStart(tarn_profiling_t *p)
{
    if (p)
        clock_gettime(CLOCK_MONOTONIC, &p->start);
}

void profilingTimeStop(tarn_profiling_t *p)
{
    if (p)
        clock_gettime(CLOCK_MONOTONIC, &p->stop);
}

void profileTimeAdd(struct timespec *total, const struct timespec *delta)
{
    if (!total || !delta)
        return;
    total->tv_sec += delta->tv_sec;
    total->tv_nsec += delta->tv_nsec;
    // Carries one second when the nanoseconds reach 1e9: 0.7 s plus 0.5 s gives 1 s and 200000000
    // ns. The inputs must be normalised, with nanoseconds below 1e9, for a single carry to
    // suffice.
    if (total->tv_nsec > kNsPerSec - 1) {
        total->tv_sec += 1;
        total->tv_nsec -= kNsPerSec;
    }
}

void profilingTimeDiff(tarn_profiling_t *p)
{
    if (!p)
        return;
    struct timespec d;
    d.tv_sec = p->stop.tv_sec - p->start.tv_sec;
    d.tv_nsec = p->stop.tv_nsec - p->start.tv_nsec;
    // Borrows when stop's nanoseconds are smaller: start 1.9 s and stop 2.1 s give 1 s and
    // -800000000 ns, which becomes 0 s and 200000000 ns.
    if (d.tv_nsec < 0) {
        d.tv_sec -= 1;
        d.tv_nsec += kNsPerSec;
    }
    profileTimeAdd(&p->total, &d);
    p->count += 1;
}

int64_t profilingGetEscapedTimeNS(const tarn_profiling_t *p)
{
    if (!p)
        return 0;
    return (int64_t)p->total.tv_sec * kNsPerSec + p->total.tv_nsec;
}

double profilingGetEscapedTimeMS(const tarn_profiling_t *p)
{
    return (double)profilingGetEscapedTimeNS(p) / 1000000.0;
}

double profilingGetAverageTimeNS(const tarn_profiling_t *p)
{
    // A record with no intervals gives 0 instead of dividing by zero.
    if (!p || p->count == 0)
        return 0;
    return (double)profilingGetEscapedTimeNS(p) / p->count;
}

double profilingGetAverageTimeMS(const tarn_profiling_t *p)
{
    if (!p || p->count == 0)
        return 0;
    return profilingGetEscapedTimeMS(p) / p->count;
}

} // extern "C"

bool ScopeTimer::ScopeTimerEnabled = false;

ScopeTimer::ScopeTimer() : ScopeTimer("")
{
}

ScopeTimer::ScopeTimer(const char *name)
{
    // The record is zeroed even when the switch is off, so a disabled timer holds no stale data
    // and active_ alone decides the report.
    memset(&rec_, 0, sizeof(rec_));
    if (!ScopeTimerEnabled)
        return;
    active_ = true;
    profilingInit(&rec_, name);
    profilingTimeStart(&rec_);
}

ScopeTimer::~ScopeTimer()
{
    /* Only a timer that started reports, even if the switch changed meanwhile. */
    if (!active_)
        return;
    profilingTimeStop(&rec_);
    profilingTimeDiff(&rec_);
    TARN_LOG(5, "[PROFILING] %s used %ld ns, %.3f ms", rec_.name, (long)profilingGetEscapedTimeNS(&rec_),
             profilingGetEscapedTimeMS(&rec_));
}
