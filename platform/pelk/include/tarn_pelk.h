/* Cloud-rating module (stand-in of the outside libtarn_pelk): the operations
 * table the scan control module binds. Handles are opaque; slot 5 answers 0
 * for success. */
#ifndef TARN_PELK_H
#define TARN_PELK_H

#include <stdint.h>

#include "tarn_am_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *XQ_PELK_HANDLE;

/* Argument record of slot 0. */
typedef struct pelk_init_args {
    int (*purge_cache)(void);  /* asks the real-time module to drop its verdicts */
    int32_t try_update;
    int32_t ipresolve_mode;
} pelk_init_args;

typedef struct pelk_operations {
    void *(*init)(const pelk_init_args *args);                          /* 0 */
    void (*release)(void *handle);                                      /* 1 */
    int (*start_server_check)(void *handle);                            /* 2 */
    int (*stop_server_check)(void *handle);                             /* 3 */
    XQ_PELK_HANDLE (*new_object_handle)(void *handle, int reserved);    /* 4 */
    int (*apply_global_config)(void *handle, const tarn_global_config *config); /* 5 */
    int (*report)(void *handle, int kind);                              /* 6 */
} pelk_operations;

#define PELK_SLOTS 7

pelk_operations *get_pelk_operations(void);

/* Test hooks: calls of a slot so far; slot 0 answers null while fail_init is
 * on; slot 5 answers code (0: success); call_purge calls the purge callback
 * kept by slot 0 (-1 when there is none); reset clears everything. */
unsigned pelk_test_calls(int slot);
void pelk_test_fail_init(int on);
void pelk_test_fail_config(int code);
int pelk_test_call_purge(void);
void pelk_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
