/* Anti-malware configuration records carried between daemon modules:
 * one scan profile (tarn_am_config), one guest (tarn_vm_config), the global
 * configuration (tarn_global_config) and the real-time-scan filters.
 *
 * All records are zero-filled blocks of the C allocator. A "text" is a
 * NUL-terminated heap string owned by the record unless marked otherwise. */
#ifndef TARN_AM_CONFIG_H
#define TARN_AM_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of tarn_am_config.flags. */
#define SFLAG_ACTIVE_SCAN       0x00000001u /* bit 0 */
#define SFLAG_EXPAND_LITE       0x00000040u /* bit 6 */
#define SFLAG_EXTRACT_ARCHIVE   0x00000100u /* bit 8 */
#define SFLAG_PROCESS_ALL_FILE  0x00000800u /* bit 11 */
#define SFLAG_TRUE_FILE_TYPE    0x00020000u /* bit 17, set and cleared with SFLAG_ACTIVE_SCAN */
#define TARN_AM_CONFIG_DEFAULT_FLAGS 0x0006215Bu

/* Bits of tarn_am_config.guest_feature_bits (file hashes of scanned files). */
#define TARN_HASH_CAL_ENABLED   0x80u
#define TARN_HASH_MD5_ENABLED   0x40u
#define TARN_HASH_SHA1_ENABLED  0x20u
#define TARN_HASH_SHA256_ENABLED 0x10u

/* Action codes of the engine; 25 and 255 are "not set" markers. */
#define TARN_ACTION_NOT_SET 25
#define TARN_ACTION_NONE    255

#define TARN_NR_MALWARE_TYPES 17
#define TARN_NR_MIRO_LEVELS   4

/* Shared constant defaults of the engine directories; never freed. */
extern const char tarn_am_default_path_hospital[]; /* "./zenta/hospital" */
extern const char tarn_am_default_path_tmp[];      /* "./zenta/tmp" */
extern const char tarn_am_default_path_extract[];  /* "./zenta/extract" */
extern const char tarn_am_default_path_log[];      /* "./zenta/log" */

/* Behaviour-monitoring settings of one profile. */
typedef struct tarn_am_bm_config {
    int32_t enabled;
    uint32_t setting;                 /* report flag */
    uint32_t action;                  /* 255: none */
    uint32_t action_set;              /* 1 when action is not 255 */
    uint32_t path_exclusion_enabled;
    char *path_exclusion;             /* owned */
} tarn_am_bm_config;

/* One scan profile. Fields keep their order; widths are those the command
 * channel and the scan control module agree on. */
typedef struct tarn_am_config {
    int32_t config_id;                          /* 1 */
    int8_t list_allow_blank_item;               /* 2 */
    char *extlist_ArchProcessExclude;           /* 3 */
    char *extlist_ArchProcessBlock;             /* 4 */
    char *extlist_ArchProcess;                  /* 5 */
    char *extlist_ProcessExclude;               /* 6 */
    char *extlist_ProcessBlock;                 /* 7 */
    char *extlist_Process;                      /* 8 */
    char *scan_dir_list;                        /* 9 */
    char *exception_file_list;                  /* 10 */
    char *exception_dir_list;                   /* 11 */
    char *exception_proc_list;                  /* 12 */
    int32_t exception_proc_wildcard_enabled;    /* 13 */
    uint32_t flags;                             /* 14: SFLAG_* */
    int32_t scanlayer_decompress;               /* 15 */
    int32_t scanlayer_msg;                      /* 16 */
    int32_t scanlayer_ole;                      /* 17 */
    int32_t scanlayer_rtf;                      /* 18 */
    int32_t extract_file_count;                 /* 19 */
    int32_t extract_file_ratio;                 /* 20 */
    int32_t extract_file_size;                  /* 21: bytes */
    int32_t cfg_spyware;                        /* 22 */
    int32_t cfg_greyarea;                       /* 23 */
    int32_t cfg_product_id;                     /* 24 */
    int32_t cfg_PETrapSensitivity;              /* 25 */
    int8_t cfg_ScriptPatternOption;             /* 26 */
    int8_t cfg_MailTrap;                        /* 27 */
    int8_t cfg_aggressive;                      /* 28 */
    int8_t cfg_strip_macro;                     /* 28a */
    const char *path_hospital;                  /* 29: shared constant */
    const char *path_tmp;                       /* 30: shared constant */
    const char *path_extract;                   /* 31: shared constant */
    const char *path_log;                       /* 32: shared constant */
    uint16_t heuristic_level;                   /* 33 */
    uint32_t memory_decompress_size;            /* 34 */
    int32_t verbose_level;                      /* 35 */
    int16_t active_action_enable;               /* 36 */
    int16_t action_1st;                         /* 37 */
    int16_t action_2nd;                         /* 38 */
    int16_t action_other;                       /* 39 */
    int16_t action_generic;                     /* 40 */
    uint8_t action_1st_by_type[TARN_NR_MALWARE_TYPES]; /* 41 */
    uint8_t action_2nd_by_type[TARN_NR_MALWARE_TYPES]; /* 42 */
    int8_t cfg_scanole;                         /* 43 */
    int8_t cfg_scanole_exploit;                 /* 44 */
    uint8_t rtscan_switch;                      /* 45: scan network directories */
    uint8_t cpu_limit;                          /* 46: percent */
    int32_t cpu_usage_level;                    /* 47 */
    int32_t cfg_default_on;                     /* 48 */
    int32_t scan_mode;                          /* 49 */
    char *list_text_a;                          /* 50: no writer; copied, freed and compared for equality */
    char *list_text_b;                          /* 51: no writer; copied and freed, not compared */
    char *list_text_c;                          /* 52: no writer; copied, freed and compared for equality */
    char *mime_typelist_ProcessExclude;         /* 53 */
    char *mime_typelist_ProcessBlock;           /* 54 */
    char *mime_typelist_Process;                /* 55 */
    int32_t cfg_miro_aggressive_level;          /* 56 */
    uint8_t action_miro_aggressive[TARN_NR_MIRO_LEVELS];     /* 57 */
    uint8_t action_2nd_miro_aggressive[TARN_NR_MIRO_LEVELS]; /* 58 */
    uint8_t overwrite_cdf_act;                  /* 59 */
    uint8_t overwrite_udf_act;                  /* 60 */
    int32_t cfg_miro_detection_level;           /* 61 */
    int32_t cfg_miro_prevention_level;          /* 62 */
    int32_t miro_rule_exclusion_enabled;        /* 63 */
    char *miro_rule_exclusion;                  /* 64 */
    int32_t soDetectionEnabled;                 /* 65 */
    int32_t soSubmissionEnabled;                /* 66 */
    uint8_t guest_feature_bits;                 /* 67: TARN_HASH_* */
    uint32_t guest_setting;                     /* 68: largest file to hash, MiB */
    tarn_am_bm_config bmConfig;                 /* 69 to 74 */
    int32_t bm_level;                           /* 75 */
    int32_t bm_level_2;                         /* 76 */
    char *miro_rule_exclusion_copy;             /* 77: owned (copied and freed here) */
    uint32_t bm_setting_2;                      /* 78 */
    uint32_t bm_setting_3;                      /* 79 */
} tarn_am_config;

/* Profile indexes of one guest; -1 (255) means none. */
#define TARN_HOURS_PER_WEEK 168
typedef struct tarn_am_assignment {
    int8_t schedule_scan_index;
    int8_t manual_scan_index;
    int8_t realtime_scan_index[TARN_HOURS_PER_WEEK]; /* weekday * 24 + hour, Sunday first */
} tarn_am_assignment;

/* Sensor settings of one guest, as the command channel fills them. */
typedef struct tarn_sensor_config {
    int32_t enabled;               /* sensorIndicatorEnabled */
    int32_t activity_enabled;      /* sensorActivityEnabled */
    int32_t all_file_hashes;       /* calculateAllFileHashesEnabled */
    int32_t activity_data_format;  /* activityDataFormat */
    int32_t activity_debug_mode;   /* activityDebugMode */
    char *filtering_rules;         /* filteringRulesOverride, owned */
    int32_t p9_udso_enabled;       /* p9UdsoEnabled */
    int32_t h4zt_ioc_enabled;      /* h4ztIocEnabled */
    int32_t file_chmod_event;      /* fileChmodEventEnabled */
    int32_t file_delete_event;     /* fileDeleteEventEnabled */
    int32_t file_types_all;        /* fileTypesAllSupported */
} tarn_sensor_config;

#ifndef TARN_VM_ID_LEN
#define TARN_VM_ID_LEN 48 /* guest identifier: 47 characters and NUL */
#endif

typedef struct tarn_vm_config {
    char vm_id[TARN_VM_ID_LEN];
    int32_t conf_from_agent;
    int32_t n_am_config;
    tarn_am_config **am_config;    /* n_am_config owned profiles; entries may be null */
    tarn_am_assignment am_assignment;
    tarn_sensor_config sensor;
    char *kernel_exclude_folder;
    char *kernel_exclude_file;
    char *kernel_exclude_process;
    char *kernel_exclude_folder_all;
    char *kernel_exclude_file_all;
    char *kernel_exclude_process_all;
    int32_t xdrWaveFieldsEnabled;
    uint32_t processChainInfoSizeThresholdKB;
} tarn_vm_config;

/* One proxy, embedded in the global record. */
typedef struct tarn_proxy_config {
    int32_t enable;    /* 1 when configured */
    int32_t kind;
    int32_t port;
    int32_t auth_enable;
    char *addr;
    char *user;
    char *pass;
} tarn_proxy_config;

/* Features word of tarn_global_config: the agent's enabled features, bits 63
 * down to 53. Readers and writers use these names only. */
#define TARN_FEATURE_AC     (UINT64_C(1) << 63)
#define TARN_FEATURE_AM     (UINT64_C(1) << 62)
#define TARN_FEATURE_DPI    (UINT64_C(1) << 61)
#define TARN_FEATURE_FW     (UINT64_C(1) << 60)
#define TARN_FEATURE_ICAP   (UINT64_C(1) << 59)
#define TARN_FEATURE_IM     (UINT64_C(1) << 58)
#define TARN_FEATURE_LI     (UINT64_C(1) << 57)
#define TARN_FEATURE_RELAY  (UINT64_C(1) << 56)
#define TARN_FEATURE_SAP    (UINT64_C(1) << 55)
#define TARN_FEATURE_HBX    (UINT64_C(1) << 54)
#define TARN_FEATURE_SENSOR (UINT64_C(1) << 53)

/* CPU usage levels derived from the global CPU label. */
#define TARN_CPU_LABEL_LEVEL_EL 3
#define TARN_CPU_LABEL_LEVEL_L  2
#define TARN_CPU_LABEL_LEVEL_OTHER 1

/* The global configuration. Groups follow the order of the record. */
typedef struct tarn_global_config {
    /* 1: cloud scan servers */
    uint32_t pelk_enable;
    int32_t n_pelk_server;
    char **pelk_servers;              /* n_pelk_server texts and a null slot */
    /* 2 */
    uint32_t global_server_enable;
    uint32_t disable_verify_peer;
    char *pelk_global_server;
    /* 3: proxy of the cloud scan */
    uint32_t proxy_enable;
    char *proxy_addr;
    uint32_t proxy_port;
    uint32_t proxy_auth_enable;
    char *proxy_auth_user;
    char *proxy_auth_pass;
    /* 4 */
    char *qom_guid;
    char *agent_guid;
    /* 5: limits */
    uint32_t max_quarantined_space_mb;
    uint32_t max_guest_quarantined_space_mb;
    uint32_t max_quarantined_file_size_b;
    uint32_t max_file_scan_size_mb;
    uint32_t max_concurrent_scans;
    uint32_t conf_from_agent;
    uint32_t multi_thread_scan;
    /* 6: identity and engine extension */
    char *host_guid;
    char *host_name;
    uint32_t agent_hardening;
    char *agent_harden_password;
    char *database_key;
    char *agent_version;
    uint8_t active_content_enable;
    uint32_t host_id;
    int32_t zentax_scan_mode;
    int32_t zentax_assessment_mode;
    int32_t zentax_white_parent_process;
    int32_t zentax_fetch_pattern_new_auid;
    char *tenant_guid;
    /* 7: proxy of the prevalence service */
    tarn_proxy_config tolvan_proxy;
    /* 8 */
    uint64_t features;                /* TARN_FEATURE_* */
    /* 9 */
    char *tenant_name;
    char *company_id;
    uint32_t tenant_id;
    uint8_t enable_write_deferred_scan;
    uint8_t enable_wildcard_exclusion;
    int32_t thread_pool_mode;         /* 0 when not a valid mode */
    uint32_t multi_thread_scan_count;
    uint32_t enable_im_realtime;
    uint32_t enable_container_file_on_access_scan;
    uint32_t enable_driver_fallback;
    uint32_t pattern_ring_paused;
    char *tolvan_server;
    uint32_t enable_tolvan_query;
    int32_t event_source_mode;        /* -1 when not a valid mode */
    char *pmq_host_guid;
    char *pmq_tenant_guid;
    char *pmq_inv_url;
    char *pmq_hardcode_device_key;
    char *pmq_device_key;
    char *pmq_backend_url;
    char *pmq_device_id;
    char *pmq_server_key;
    uint32_t fast_track_enable;
    char *fast_track_status;
    uint64_t fast_track_duration;
    uint64_t fast_track_upload_interval;
    uint64_t fast_track_start_time;
    char *skip_fs_type_list_rt_scan;
    /* 10: proxy of the manager */
    tarn_proxy_config qom_proxy;
    char *cpu_label;
    int32_t cpu_usage_level;          /* TARN_CPU_LABEL_LEVEL_* */
    uint32_t pmq_is_spc;
    char *sys_root_ca;
    /* 11 */
    uint32_t enable_auto_purge_quarantined_folder;
    uint32_t hyper_sensitive_mode_enabled;
    uint32_t suspicious_trigger_type;
    uint32_t timeout_qoam_command_channel;
    char *filter_driver_ver;
    char *vfs_filter_driver_ver;
} tarn_global_config;

/* A counted list of owned texts. */
typedef struct tarn_text_list {
    int32_t count;
    char **items;
} tarn_text_list;

/* Filter of real-time scans derived from one profile. */
typedef struct tarn_rtscan_filter {
    tarn_text_list scan_ext;       /* scanned extensions */
    tarn_text_list scan_dir;       /* directories to scan */
    tarn_text_list exclude_ext;    /* excluded extensions */
    tarn_text_list exclude_dir;    /* excluded directories */
    tarn_text_list reserved;       /* stays empty */
    uint32_t skip_network_dir;     /* negation of rtscan_switch */
} tarn_rtscan_filter;

#define TARN_RTSCAN_HAS_HOUR_PROFILE 0x01u
#define TARN_RTSCAN_SENSOR_ENABLED   0x04u

typedef struct tarn_rtscan_config {
    char vm_id[TARN_VM_ID_LEN];
    int32_t count;
    tarn_rtscan_filter **filters;  /* count owned filters, entries may be null */
    int8_t realtime_scan_index[TARN_HOURS_PER_WEEK];
    int8_t manual_scan_index;
    int8_t schedule_scan_index;
    uint8_t flags;                 /* TARN_RTSCAN_* */
} tarn_rtscan_config;

tarn_am_config *tarn_event_new_am_config(void);
void tarn_event_free_am_config(tarn_am_config *config);
tarn_am_config *tarn_am_config_copy(const tarn_am_config *old_config);
int tarn_am_config_t_equal(const tarn_am_config *a, const tarn_am_config *b);
void dump_am_config(const tarn_am_config *config);

tarn_vm_config *tarn_event_new_vm_config(const char *vm_id, int count);
void tarn_event_free_vm_config(tarn_vm_config *config);
void tarn_event_free_sensor_config(tarn_sensor_config *sensor);

tarn_global_config *tarn_event_new_global_config(int count);
void tarn_event_free_global_config(tarn_global_config *config);
void tarn_event_free_proxy_config(tarn_proxy_config *proxy);

tarn_rtscan_filter *tarn_event_copy_rtscan_filter(const tarn_rtscan_filter *filter);
tarn_rtscan_filter **tarn_event_copy_rtscan_filters(tarn_rtscan_filter *const *filters, int count);
void tarn_event_free_rtscan_filter(tarn_rtscan_filter *filter);
void tarn_event_free_rtscan_filters(tarn_rtscan_filter **filters, int count);
void tarn_event_free_rtscan_config(tarn_rtscan_config *config);

#ifdef __cplusplus
}
#endif

#endif
