/* Scan-result cache: remembers the outcome of scanning a file so that the
 * same unchanged file, under the same policy and guest configuration, is not
 * scanned again. Entries hold an opaque result blob, the cost of the scan in
 * milliseconds and an expiry time; a full store evicts the entry of lowest
 * priority, where the priority grows with the cost saved and ages with every
 * eviction.
 *
 * Blobs are never copied. The cache owns a blob from scancache_add on (and
 * frees it with free when it is not stored). A hit hands the caller a
 * reference to the stored blob: the entry and every caller hold one, so the
 * blob stays valid after a concurrent eviction or flush until the caller
 * calls scancache_blob_release. */
#ifndef TARN_SCANCACHE_CACHE_H
#define TARN_SCANCACHE_CACHE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum scancache_type_t {
    SCANCACHE_TYPE_AM = 0,     /* "AM" */
    SCANCACHE_TYPE_AM_S = 1,   /* "AM-S": shares the store of type 0 */
    SCANCACHE_TYPE_AM_RT = 2,  /* "AM-RT" */
    SCANCACHE_TYPE_IM = 3,     /* "IM" */
} scancache_type_t;

#define SCANCACHE_NR_TYPES 4
#define SCANCACHE_DEFAULT_CAPACITY 100000u

/* Statistics of one store; written under the store's lock, read without. */
typedef struct scancache_stats {
    uint32_t max;
    uint32_t size;
    uint32_t add;
    uint32_t expire;
    uint32_t evict;
    uint32_t collision;
    uint32_t query;
    uint32_t hit;
    uint32_t miss;
} scancache_stats;

/* Capacities; 0 means the default. */
typedef struct scancache_config_s {
    uint32_t im;
    uint32_t am;
    uint32_t am_rt;
} scancache_config_s;

/* The attributes of a file that go into its key. */
typedef struct _tarn_file_attr_basic {
    uint64_t ctime;
    uint64_t mtime;
    uint64_t size;
    uint64_t usn;    /* update sequence number */
} _tarn_file_attr_basic;

typedef struct scancache_time_s {
    uint32_t sec;
    uint32_t usec;
} scancache_time_s;

/* A reference to a stored blob. */
typedef struct scancache_blob scancache_blob;
const void *scancache_blob_data(const scancache_blob *ref);
uint32_t scancache_blob_size(const scancache_blob *ref);
/* Drops the caller's reference (null allowed). */
void scancache_blob_release(scancache_blob *ref);

/* Label of a type in the statistics printout, or null above 3. */
const char *scancache_type_label(scancache_type_t type);

void scancache_add(const char *uuid, scancache_type_t type, const char *file_name, int32_t cost_ms,
                   const _tarn_file_attr_basic *attr, const void *extra, uint32_t extra_len, void *blob,
                   uint32_t blob_size);
/* 1 on a usable hit: *blob then holds a reference the caller releases, and
 * *blob_size the blob's size. Otherwise 0 and both out values cleared. */
int scancache_get(const char *uuid, scancache_type_t type, const char *file_name,
                  const _tarn_file_attr_basic *attr, const void *extra, uint32_t extra_len, scancache_blob **blob,
                  uint32_t *blob_size);
void scancache_cfg(const scancache_config_s *config);
void scancache_cfgstats(scancache_type_t type, scancache_stats *stats);
void scancache_flush(scancache_type_t type);
void scancache_flush_all(void);
scancache_time_s scancache_stamp(void);
/* Elapsed whole milliseconds; a negative span (clock stepped back) gives 0. */
int32_t scancache_cost(const scancache_time_s *start, const scancache_time_s *end);

/* Number of entries and ageing value of the store of a type (-1 above 3). */
int32_t scancache_entry_count(scancache_type_t type);
int32_t scancache_ageing_value(scancache_type_t type);

/* Test only: the clock in seconds used for expiry; null restores time(). */
void scancache_set_clock(time_t (*now)(void));

#ifdef __cplusplus
}
#endif

#endif
