/* The file-prevalence cloud module (module id TARN_MODULE_TOLVAN): rates
 * files by their hashes through the rating engine, fails open while the
 * service is unreachable. */
#ifndef TOLVAN_MODULE_H
#define TOLVAN_MODULE_H

#include <stdint.h>

#include "tarn_event.h"
#include "tarn_module_mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVAN_GUID_SIZE 48

/* Payload of TARN_EVENT_TOLVAN_RATE_FILE (84 bytes). The result is the
 * rating text (NUL-terminated, result size = length + 1). */
typedef struct tolvan_rate_file {
    char guid[TOLVAN_GUID_SIZE]; /* NUL-terminated; "0000-0000-0000..." is the host */
    unsigned char sha1[20];
    unsigned char md5[16];
} tolvan_rate_file_t;

/* Return codes of receive_event besides 0 and -1. */
#define TOLVAN_RC_NO_CONTEXT (-22)
#define TOLVAN_RC_NOT_SUPPORTED (-48)
#define TOLVAN_RC_DESTROYED (-143)

void *tolvan_module_init(const char *args);
void tolvan_module_destroy(void *ctx);
int tolvan_module_start(void *ctx);
int tolvan_module_stop(void *ctx);
uint32_t tolvan_module_interested_event(void);
int tolvan_module_receive_event(void *ctx, tarn_event_t *event, void **result, uint64_t *result_size);
uint32_t tolvan_module_id(void);
void tolvan_module_notify_stop(void *ctx);

int tarn_tolvan_so_loaded(void);
void tarn_tolvan_so_unloading(void);

tarn_module_operations *get_tarn_operations(void);

#ifdef __cplusplus
}
#endif

#endif
