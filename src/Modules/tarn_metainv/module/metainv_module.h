// Operations of the inventory module (also called directly by its tests).
#ifndef METAINV_MODULE_H
#define METAINV_MODULE_H

#include "tarn_module_mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

// The same functions as those declared below. The manager reaches them through
// get_tarn_operations, while tests may call them by name.
extern tarn_module_operations metainv_module_ope;
extern int32_t process_info_table_enable_from_parse;
extern int32_t process_info_table_debug;

void *metainv_init(const char *args);
void metainv_destroy(void *ctx);
int metainv_start(void *ctx);
int metainv_stop(void *ctx);
uint32_t metainv_interested_event(void);
int metainv_receive_event(void *ctx, tarn_event_t *event, void **result, uint64_t *result_size);
uint32_t metainv_module_id(void);
void metainv_crash(void *ctx);
// Runs Stop without unregistering the module's events, unlike metainv_stop.
int metainv_notify_stop(void *ctx);
tarn_module_operations *get_tarn_operations(void);

#ifdef __cplusplus
}
#endif

#endif
