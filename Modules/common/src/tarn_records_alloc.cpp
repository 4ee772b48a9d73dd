/*
 * Wraps the allocation calls used by the record code with a test countdown. After
 * tarn_records_fail_alloc_after(n), n allocations succeed, the next returns null, and later ones
 * succeed again.
 */
#include "tarn_records_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// -1: no failure planned; otherwise successful allocations left before one fails.
std::atomic<int> g_fail_after{-1};

bool should_fail()
{
    int v = g_fail_after.load(std::memory_order_relaxed);
    while (v >= 0) {
        // For n=2: 2→1 and 1→0 succeed, and the third call takes 0 to -1 and fails. A lost race
        // reloads v and retries.
        if (g_fail_after.compare_exchange_weak(v, v - 1, std::memory_order_relaxed))
            return v == 0;
    }
    return false;
}
} // namespace

extern "C" {

void tarn_records_fail_alloc_after(int n)
{
    g_fail_after.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void *tarn_records_calloc(size_t n, size_t size)
{
    if (should_fail())
        return nullptr;
    return calloc(n, size);
}

void *tarn_records_malloc(size_t size)
{
    if (should_fail())
        return nullptr;
    return malloc(size);
}

char *tarn_records_strdup(const char *s)
{
    if (!s)
        return nullptr;
    if (should_fail())
        return nullptr;
    return strdup(s);
}

void *tarn_records_memdup(const void *p, size_t len)
{
    if (!p)
        return nullptr;
    // A zero length still allocates one byte, so the result is not null only because of the zero
    // length.
    void *q = tarn_records_malloc(len ? len : 1);
    if (q && len)
        memcpy(q, p, len);
    return q;
}
}
