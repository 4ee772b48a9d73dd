/* The scan control module: its operations table, options, module manager
 * and scan objects, event dispatch, configuration events, scan path, and the
 * dispatch result and scan-result report.
 *
 * Locks: sctrl_mutex guards the module manager, its object table and every
 * object's counters; it is held while a scan object is chosen and while the
 * configuration changes, never during a scan itself. */
#ifndef SCANCTRL_TARN_MODULE_H
#define SCANCTRL_TARN_MODULE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_vm.h"
#include "tarn_am_config.h"
#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_module_mgr.h"
#include "tarn_pelk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCTRL_MAX_OBJS 8
#define SCTRL_NO_OBJECT 8
#define SCTRL_OPTIONS_MAX 512

/* Scan object states. */
#define SCTRL_STATE_NEW 0
#define SCTRL_STATE_INIT 1
#define SCTRL_STATE_PURGED 2

/* Result codes of the handlers. */
#define SCTRL_RC_NOT_READY 3
#define SCTRL_RC_NO_THREAD 4
#define SCTRL_RC_NO_EVENT 8
#define SCTRL_RC_CREATE 9
#define SCTRL_RC_INIT 10
#define SCTRL_RC_TABLE_FULL 11
#define SCTRL_RC_NO_REQUEST 12
#define SCTRL_RC_BAD_RESULT 15
#define SCTRL_RC_NO_COPY 254

#define SCTRL_TOPN_CAPACITY 1000
#define SCTRL_TOPN_REPORT 10
#define SCTRL_SCHEDULER_PERIOD_S 600
#define SCTRL_STOP_PASSES 60

struct _sctrl_manager;

typedef struct _sctrl_obj {
    /* Scans inside this object. Every scan raises and lowers it: striped,
     * so that threads do not pass one cache line around (the rest of the
     * object is read by every scan and stays put). */
    StripedCount running;
    uint8_t shutdown;  /* 1: no new work, cleaned once idle */
    uint8_t state;     /* SCTRL_STATE_* */
    scanctrl_am_engine_manager_t *engine_manager;
    struct _sctrl_manager *manager;
    int32_t pelk_enable;
} sctrl_obj;

typedef struct _sctrl_manager {
    uint16_t obj_count;   /* slots in use: max_objs */
    uint16_t current;     /* slot taking new scans; SCTRL_NO_OBJECT: none */
    uint16_t working;     /* objects made by restarts and not yet cleaned */
    sctrl_obj *objs[SCTRL_MAX_OBJS];
    scanctrl_am_config_manager *config_manager;
    scanctrl_am_vm_manager *vm_manager;
    void *pelk_lib;                    /* libtarn_pelk.so opened by name, else null */
    const pelk_operations *pelk_ops;   /* null: no cloud rating */
    void *pelk_handle;
    int32_t pelk_enable;
    uint32_t max_file_scan_size;       /* MB */
    int32_t conf_from_agent;
    uint8_t stopping;
} sctrl_manager;

/* Guards the module manager and its objects; sctrl_cond is signalled when
 * a scan leaves an object. */
extern pthread_mutex_t sctrl_mutex;
extern pthread_cond_t sctrl_cond;
extern int32_t sctrl_is_going_to_stop;

/* Options shared with the rest of the module. */
extern int32_t sctrl_extract_file_count;
extern int32_t sctrl_extract_file_ratio;
extern int32_t sctrl_extract_file_size;
extern int32_t sctrl_active_content_quick;
extern int32_t sctrl_debug_kydt;
extern int32_t sctrl_virus_info_count;
extern int32_t sctrl_object_info_count;
extern int32_t sctrl_error_info_count;
extern int32_t sctrl_miro_paging_enable;
extern int32_t sctrl_zentax_enable;
extern int32_t sctrl_zentax_telemetry_enable;
extern int32_t sctrl_zentax_telemetry_thread_count;
extern int32_t sctrl_zentax_telemetry_stop_timeout;
extern int32_t sctrl_filetype_cache_enable;
extern int32_t sctrl_pelk_try_update;
extern int32_t sctrl_pelk_ipresolve_mode;
extern int32_t sctrl_deep_scan_enable;
extern int32_t sctrl_hypersensitive_mode_enabled;
extern uint32_t sctrl_suspicious_trigger_type;
extern int32_t sctrl_xdr_wave_fields_enabled;
extern uint32_t sctrl_process_chain_info_size_threshold_kb;
/* Module-private options, visible for the tests. */
extern int32_t sctrl_max_objs;
extern int32_t sctrl_mmap_threshold;
extern int32_t sctrl_audit_performance;

extern int32_t final_xdr_wave_fields_enabled;
extern uint32_t final_process_chain_info_size_threshold_kb;
/* Active-content switch of the global configuration. */
extern int32_t sctrl_sap_enable;

tarn_module_operations *get_tarn_operations(void);

void *scanctrl_tarn_module_init(const char *args);
void scanctrl_tarn_module_destroy(void *ctx);
int scanctrl_tarn_module_start(void *ctx);
int scanctrl_tarn_module_stop(void *ctx);
uint32_t scanctrl_tarn_module_interested_event(void);
int scanctrl_tarn_module_receive_event(void *ctx, tarn_event_t *event, void **result, uint64_t *result_size);
uint32_t scanctrl_tarn_module_id(void);
void scanctrl_tarn_module_notify_stop(void *ctx);

/* Options back to their defaults, then the string applied. */
void parse_arg(const char *args);
int scanctrl_send_purge_cache_event(void);

/* ---- scan objects (with sctrl_mutex held where noted) ---- */
sctrl_obj *sctrl_do_init(int32_t pelk_enable, XQ_PELK_HANDLE handle);
int sctrl_do_start(sctrl_manager *manager, sctrl_obj *obj);
int sctrl_do_stop(sctrl_obj *obj);
void sctrl_do_end(sctrl_obj *obj);
int scanctrl_restart_sctrl(sctrl_manager *manager);     /* locked */
void sctrl_manager_clean(sctrl_manager *manager);       /* locked */
void sctrl_manager_check_state(sctrl_manager *manager); /* locked */
int sctrl_manager_get_pelk_enable(sctrl_manager *manager);

/* ---- configuration events (locked) ---- */
int scanctrl_tarn_module_handle_global_config_event(sctrl_manager *manager, tarn_event_t *event, void **result,
                                                    uint64_t *result_size);
int scanctrl_tarn_module_handle_am_assignment_event(sctrl_manager *manager, tarn_event_t *event, void **result,
                                                    uint64_t *result_size);
tarn_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info *info);
void rtscan_filter_delete(tarn_rtscan_filter *filter);
tarn_rtscan_config *generate_rtscan_config(const tarn_vm_config *config, scanctrl_am_config_info *const *infos);
void rtscan_config_delete(tarn_rtscan_config *config);
void dump_global_config(const tarn_global_config *config);

/* ---- scan path ---- */
scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(sctrl_obj *obj, const char *vm_id, int profile_type);
int sctrl_do_scan(XQIOPlugIn *io, sctrl_obj *obj, const char *path, tarn_scan_result *res);
uint32_t sctrl_get_max_file_scan_size(void);
uint32_t sctrl_set_max_file_scan_size(uint32_t mb);
int sctrl_process_suspicious_event(tarn_scan_result *res);
void *sctrl_convert_scan_result_to_feedback_metadata(tarn_scan_result *res);

/* ---- dispatch result and report ---- */
void scanctrl_determine_send_dispatch_result(tarn_scan_result *res, int *action);
void sctrl_send_scan_result_event(tarn_scan_result *res);
/* 1 when a process chain of `bytes` bytes stays within the threshold. */
int sctrl_process_chain_fits(size_t bytes, uint32_t threshold_kb);
int sctrl_scan_report(int kind, const char *text);

/* Test seams: the clock of the hour slots (null: the real clock), and the
 * scale of the stop and scheduler waits (1.0 in production; the environment
 * variable TARN_TEST_BACKOFF_SCALE sets it at start). */
void scanctrl_test_set_clock(time_t (*clock_fn)(void));
void scanctrl_test_set_wait_scale(double scale);
/* Scans inside the module now (all instances of its globals). */
int32_t scanctrl_in_scan_count(void);

#ifdef __cplusplus
}
#endif

#endif
