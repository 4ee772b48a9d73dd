// Helpers of the scan-cache tests.
#ifndef SCANCACHE_TEST_UTIL_H
#define SCANCACHE_TEST_UTIL_H

#include <cstdlib>
#include <cstring>

#include "scancache/cache.h"
#include "scancache/config.h"
#include "scancache/policy.h"

namespace sctest {

// Shared fake time: the tests assign it directly, and the cache reads it through fake_clock once
// that is installed with scancache_set_clock.
inline time_t g_now = 1000000;
inline time_t fake_clock() { return g_now; }

inline void *blob_of(int value)
{
    // The block is handed to scancache_add, and no helper here ever frees it.
    int *b = static_cast<int *>(malloc(sizeof(int)));
    *b = value;
    return b;
}

inline _tarn_file_attr_basic attr(uint64_t size = 100, uint64_t usn = 0)
{
    // Only the size and usn fields vary between calls; the first two fields are always 10 and 20.
    return _tarn_file_attr_basic{10, 20, size, usn};
}

inline void add(const char *uuid, scancache_type_t type, const char *fn, int cost, int value = 0,
                _tarn_file_attr_basic a = attr())
{
    scancache_add(uuid, type, fn, cost, &a, nullptr, 0, blob_of(value), sizeof(int));
}

// The blob value of a hit, or -1 for no usable hit.
inline int get(const char *uuid, scancache_type_t type, const char *fn, _tarn_file_attr_basic a = attr())
{
    scancache_blob *ref = nullptr;
    uint32_t size = 0;
    // A miss returns before any blob reference exists, so there is nothing to release.
    if (!scancache_get(uuid, type, fn, &a, nullptr, 0, &ref, &size))
        return -1;
    int v = *static_cast<const int *>(scancache_blob_data(ref));
    // The reference is released before the size check, so every hit is released.
    scancache_blob_release(ref);
    // A hit whose size is not that of an int gives -2, which keeps it apart from a miss.
    return size == sizeof(int) ? v : -2;
}

} // namespace sctest

#endif
