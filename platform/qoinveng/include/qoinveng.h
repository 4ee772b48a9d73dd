/* File-metadata inventory engine (stand-in).
 *
 * The caller hands the engine a helper table at init. A query is answered
 * from the engine's cache where it can (keyed by path, size, identity word,
 * modification time and change time); what is missing is asked of the helpers, which get
 * the caller's user data unchanged. Records are those of metainv_records.h. */
#ifndef QOINVENG_H
#define QOINVENG_H

#include <stddef.h>
#include <stdint.h>

#include "metainv_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses (QOINV_STATUS_OK is 0, from metainv_records.h). A helper's
 * non-zero status is returned as the query's status. */
#define QOINV_STATUS_BAD_PARAM 0x101
#define QOINV_STATUS_BAD_VERSION 0x102
#define QOINV_STATUS_NOT_INITIALIZED 0x103
#define QOINV_STATUS_BUFFER_TOO_SMALL 0x104

#define QOINV_METRICS_SIZE 192

typedef int (*qoinv_helper_fn)(metadata_input_s *input, metadata_output_s *output, MetaUtilUserData_t *user_data);

/* Helper table, in this order. */
typedef struct qoinv_helpers {
    qoinv_helper_fn hash;      /* SHA-1, SHA-256, MD5, path SHA-1 */
    qoinv_helper_fn file_type; /* data type and sub-type */
} qoinv_helpers;

/* Engine levels: 0 error, 1 warning, 2 notice, 3 info, 4 and above debug. */
typedef void (*qoinv_log_fn)(int level, unsigned line, const char *function, const char *file, const char *message);

void qoinv_register_log_cb(qoinv_log_fn cb);
int qoinv_init(const qoinv_helpers *helpers);
int qoinv_query(metadata_input_s *input, metadata_output_s *output, MetaUtilUserData_t *user_data);
/* Fills size bytes (at least QOINV_METRICS_SIZE): version text at 0 (32
 * bytes), 64-bit counters at 32..112, 176 and 184. */
int qoinv_get_metrics(void *buffer, size_t size, size_t *size_out);
void qoinv_dump_metrics(void);
int qoinv_deinit(void);

/* ---- test hooks (not engine interface) ---- */
/* The next qoinv_init returns this status (0 ends it). */
void qoinv_test_fail_init(int status);
/* Every query returns this status without work (0 ends it). */
void qoinv_test_force_status(int status);
/* While on, queries wait inside the engine until switched off. */
void qoinv_test_block_queries(int on);
/* Queries waiting on the block now. */
int qoinv_test_blocked_queries(void);
/* get_metrics returns this status (0 ends it). */
void qoinv_test_fail_metrics(int status);
/* qoinv_deinit calls so far. */
int qoinv_test_deinit_calls(void);
/* Queries that want signers get n "Signer <i>" names (0 ends it). */
void qoinv_test_signers(uint32_t n);
/* The version text (its first 32 bytes are reported, unterminated when longer). */
void qoinv_test_set_version(const char *text);
/* Clears the hooks, the counters and the cache. */
void qoinv_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
