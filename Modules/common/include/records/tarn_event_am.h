/* Scan, synchronisation and command records carried as event payloads.
 *
 * Every constructor returns a zero-filled block of the C allocator (null when
 * memory runs out); every destructor accepts null and a partly built record
 * and frees every owned part, then the record. A "text" is an owned
 * NUL-terminated heap string; a "digest" an owned 20-byte SHA-1 block. */
#ifndef TARN_EVENT_AM_H
#define TARN_EVENT_AM_H

#include <stddef.h>
#include <stdint.h>

#include "tarn_am_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_SHA1_LEN 20
#define TARN_SHA1_TEXT_LEN 41   /* 40 hexadecimal digits and NUL */
#define TARN_MD5_TEXT_LEN 33
#define TARN_SHA256_TEXT_LEN 65
#define TARN_VIRUS_NAME_LEN 64  /* 63 characters and NUL */
#define TARN_VERSION_TEXT_LEN 64

/* An object attached to a request or event header. It carries its own
 * destructor as its first member: set, it is called with the object; unset,
 * the object is freed with free. */
typedef struct tarn_attached_object {
    void (*destroy)(struct tarn_attached_object *obj);
} tarn_attached_object;
void tarn_attached_object_destroy(tarn_attached_object *obj);

/* Profile types of requests and results. */
#define TARN_PROFILE_TYPE_REALTIME  1
#define TARN_PROFILE_TYPE_MANUAL    2
#define TARN_PROFILE_TYPE_SCHEDULED 3

/* Real-time file event kinds (file_event_type). */
#define TARN_FILE_EVENT_OPEN        1
#define TARN_FILE_EVENT_CLOSE       2
#define TARN_FILE_EVENT_OPEN_DIRTY  3
#define TARN_FILE_EVENT_EXEC        4

/* Request flag: the file event is asynchronous and is not scanned. */
#define TARN_SCAN_REQ_FLAG_ASYNC_FILE_EVENT 0x1000u

/* Volume status of the scanned file. */
#define TARN_VOLUME_NETWORK 2

/* Requester's volume-name callback: (handle, out name, in/out length 4,
 * out status). */
typedef int (*tarn_volume_name_cb)(void *handle, char *name, uint32_t *len, int32_t *status);

/* A scan request (payload of the scan events). Filled by the requesting
 * module; the scan control module copies what it needs into the result. */
typedef struct tarn_scan_request {
    char vm_id[TARN_VM_ID_LEN];
    uint16_t profile_type;         /* TARN_PROFILE_TYPE_* */
    uint16_t scan_type;            /* scan kind */
    uint16_t file_event_type;      /* TARN_FILE_EVENT_* */
    uint16_t request_word;
    uint8_t volume_status;         /* TARN_VOLUME_* */
    uint8_t volume_known;
    char volume_name[4];           /* drive letter and colon */
    uint16_t path_kind;            /* 1: the reported path starts at path_offset */
    uint32_t path_offset;
    uint32_t mount_prefix_len;
    void *requester_handle;
    tarn_volume_name_cb volume_name_cb;
    tarn_attached_object *obj;     /* attached object, its own destructor */
    uint32_t option;               /* scan option word */
    char *path;                    /* target path */
    char *local_path;              /* file's local path, when it differs */
    char *path_prefix;             /* text joined before the path in reports */
    uint64_t size;                 /* target size, 0: unknown */
    char *process_image_path;      /* process that caused the scan */
    uint8_t scan_large_file;
    uint8_t cloud_rating;
    uint64_t scan_id;              /* the result keeps its low 32 bits */
    uint32_t flags;                /* TARN_SCAN_REQ_FLAG_* */
    tarn_am_config *profile;       /* requester's own profile, not owned */
    int32_t pid;
    int32_t pid2;
    uint64_t proc_create_time;     /* first 64-bit process value */
    uint64_t proc_exec_id;         /* second 64-bit process value */
    uint64_t values[4];            /* further values copied unchanged */
    char *container_id;
    char *user_name;
    char *group_name;
    void *ioplugin;                /* the requester's XQIOPlugIn for the target, not owned;
                                      null: the engine opens the path itself */
} tarn_scan_request;

/* One detection. */
typedef struct tarn_scan_virus_info {
    char name[TARN_VIRUS_NAME_LEN];   /* detection name */
    char *layer_path;                 /* path inside an archive */
    int32_t type;                     /* virus major type */
    int32_t sub_type;
    uint8_t act_1st;                  /* action codes */
    uint8_t act_2nd;
    int8_t act_1st_result;            /* statuses of the two actions */
    int8_t act_2nd_result;
    uint32_t act_2nd_word;            /* second action word the agent report logs */
    uint64_t id1;                     /* the result's two identifiers */
    uint64_t id2;
    uint64_t ctime_ns;
    uint64_t mtime_ns;
    uint8_t *sha1;                    /* owned 20-byte digest of the detected object; set by the
                                         engine callbacks when the engine hands the raw value,
                                         copied and freed by this library */
    char detected_sha1[TARN_SHA1_TEXT_LEN]; /* hexadecimal text of a custom-list detection, set by
                                         the engine callbacks from the scan result's detected_sha1 */
    struct tarn_scan_virus_info *next;
} tarn_scan_virus_info;

/* One scanned object (top-level file or archive member). */
typedef struct tarn_scan_object_info {
    char *name;                       /* "(member path)", null for the top-level file */
    int32_t type;
    int32_t sub_type;
    char *mime_type;
    char *extension;
    uint32_t word;
    struct tarn_scan_object_info *next;
} tarn_scan_object_info;

/* One scan error inside an archive. */
typedef struct tarn_scan_error_info {
    char *layer_path;
    int32_t status;
    struct tarn_scan_error_info *next;
} tarn_scan_error_info;

/* One detection slot of the judgement. */
typedef struct tarn_scan_detection_slot {
    char virus_name[TARN_VIRUS_NAME_LEN];
    char long_name[256];
    char malware_type[64];
    int32_t malware_type_index;
    uint16_t act_1st;
    uint16_t act_2nd;
    int32_t level;
    char sha1[TARN_SHA1_TEXT_LEN];
    int32_t filled;
} tarn_scan_detection_slot;

#define TARN_SLOT_UDF    0
#define TARN_SLOT_CDF    1
#define TARN_SLOT_GLOBAL 2

/* Hash types of the scan module. */
#define TARN_HASH_TYPE_MD5    0x1u
#define TARN_HASH_TYPE_SHA1   0x2u   /* content SHA-1 and path SHA-1 */
#define TARN_HASH_TYPE_SHA256 0x4u

/* Outcome codes of virus_found. */
#define TARN_SCAN_UNKNOWN            0
#define TARN_SCAN_CLEAN              1
#define TARN_SCAN_VIRUS              2
#define TARN_SCAN_FAILED             3
#define TARN_SCAN_UNSCANNABLE        4
#define TARN_SCAN_EXT_EXCLUDED       5
#define TARN_SCAN_DIR_EXCLUDED       6
#define TARN_SCAN_NAME_EXCLUDED      7
#define TARN_SCAN_SKIPPED            8
#define TARN_SCAN_EXT_BLOCKED        9
#define TARN_SCAN_MIME_EXCLUDED      10
#define TARN_SCAN_MIME_BLOCKED       11
#define TARN_SCAN_ACTIVE_CONTENT     12
#define TARN_SCAN_UNSUITABLE_EXT     13
#define TARN_SCAN_EVENT_SKIPPED      14

/* A file record of the scan result: three texts and a digest, filled by the
 * requester and copied by the scan control module. */
typedef struct tarn_scan_file_record {
    char *path;
    char *owner;
    char *group;
    uint8_t *sha1;
} tarn_scan_file_record;

/* Release and reference functions of the profile reference. */
typedef void (*tarn_ref_release_fn)(void *ref);
typedef void *(*tarn_ref_take_fn)(void *ref);

/* The scan result. Owners, by who writes a field (everybody may read):
 *   [SC]  scan control module request handling and scan path
 *   [EX]  scan control module exclusion matching
 *   [QS]  quarantine store
 *   [HS]  file hashes of scanned files
 *   [EB]  engine binding: scanning, data types and object info
 *   [EA]  engine binding: actions on a detected file
 *   [CB]  engine binding: callbacks and judgement
 *   [RP]  scan-result report (process chain), read by the command channel
 * The destructor frees every pointer marked "owned"; the duplicate
 * deep-copies, references or clears each of them. */
typedef struct tarn_scan_result {
    /* identity and request copies [SC]; read by the command channel */
    char vm_id[TARN_VM_ID_LEN];
    uint16_t profile_type;            /* [SC] profile type: TARN_PROFILE_TYPE_*; the command channel maps
                                         actions with it (action 0 becomes 5 on real-time scans) and
                                         derives the agent's scanType from it */
    uint16_t scan_type;               /* [SC] scan kind from the request; the command channel reads it only
                                         to tell integrity-monitoring scans (3) from anti-malware ones */
    uint16_t file_event_type;         /* [SC] TARN_FILE_EVENT_* */
    uint16_t request_word;            /* [SC] from the request; [EX]: 1 on manual or scheduled scans skips scan dirs */
    int16_t local_scan;               /* [SC] 1: clean by resource replacement */
    uint8_t volume_status;            /* [SC] TARN_VOLUME_*; read by [EX] */
    uint8_t volume_known;             /* [SC]/[EX] */
    char volume_name[4];              /* [SC]/[EX] */
    uint16_t path_kind;               /* [SC] 1: reports skip path_offset characters */
    uint32_t path_offset;             /* [SC] from the request; read by the command channel's report */
    uint32_t mount_prefix_len;        /* [SC] from the request; [EX] skips it before drive-letter entries */
    void *requester_handle;           /* [SC] from the request, not owned; only the duplicate reads it */
    tarn_volume_name_cb volume_name_cb; /* [SC] from the request; [EX] calls it for the volume name */
    char *target;                     /* [SC] owned: path of the scanned file */
    char *local_path;                 /* [SC] owned; read by [QS] */
    char *path_prefix;                /* [SC] owned; joined before target in reports */
    uint64_t size;                    /* [SC] file size, bytes */
    uint8_t scan_large_file;          /* [SC] */
    uint32_t scan_id;                 /* [SC] low 32 bits of the request id */
    char extension[64];               /* [EX] file extension, empty when none */
    char *quarantine_info;            /* [EA] owned: quarantine file identifier */
    int64_t quarantine_size;          /* [EA] */
    int32_t quarantine_type;          /* [EA] 0 quarantine, 1 suspicious-object backup */

    /* detections [CB] */
    uint32_t nr_virus;
    tarn_scan_virus_info *virus_head; /* owned list */
    tarn_scan_virus_info *virus_tail;

    /* outcome and actions */
    int32_t virus_found;              /* [SC]/[EB]/[CB] TARN_SCAN_* outcome */
    uint8_t active_action_enable;     /* [SC] profile copy */
    uint8_t act_1st;                  /* [SC] profile copy, then [EB]/[CB] */
    uint8_t act_2nd;
    uint8_t action_other;
    uint8_t action_generic;
    uint8_t action_by_type[2 * TARN_NR_MALWARE_TYPES]; /* [SC] first then second actions */
    int32_t act_1st_error_code;       /* [EA] result of the first action */
    int32_t act_2nd_error_code;       /* [EA] result of the second action */
    int32_t error_code;               /* [EB]/[CB] engine status of the last error */
    int32_t error_code_2;             /* [EA] second error code the agent report may use */
    uint8_t scanned;                  /* [EB] set once the engine was asked */
    uint8_t cpu_limit;                /* [SC] */
    uint8_t report;                   /* [SC] 1: send the scan-result event */
    uint8_t cloud_rating;             /* [SC] cloud-rating enable at request time */
    uint8_t per_detection;            /* [CB] per-detection result actions apply */
    uint8_t remote_access;            /* [SC] file opened from a remote host */
    int32_t skipped;                  /* [SC] 1: skipped for size, location or no size */
    int32_t config_id;                /* [SC] -1 when no profile applied */

    /* engine identity [SC] */
    uint32_t engine_type;             /* 0x48000228 once a detection is recorded */
    char engine_version[TARN_VERSION_TEXT_LEN];
    char pattern_version[TARN_VERSION_TEXT_LEN];

    /* request values and owned texts [SC] */
    uint32_t option;                  /* request flag word with bit 0 set; TARN_SCAN_OPT_* */
    uint64_t values[4];               /* the request's values, unchanged; only the duplicate reads them */
    char *user_name;                  /* owned; from the request; only the duplicate and destructor read it */
    char *group_name;                 /* owned; from the request; only the duplicate and destructor read it */

    /* profile reference [SC]: scanctrl_am_config_info with its release; a
     * duplicate takes its own reference through config_info_ref, or holds none */
    void *config_info;
    tarn_ref_release_fn config_info_release;
    tarn_ref_take_fn config_info_ref;

    /* object info [EB] and error info [CB] lists */
    uint32_t nr_object_info;
    tarn_scan_object_info *object_info_head; /* owned list */
    tarn_scan_object_info *object_info_tail;
    uint32_t nr_error_info;
    tarn_scan_error_info *error_info_head;   /* owned list */
    tarn_scan_error_info *error_info_tail;

    /* callback counters [CB] */
    int32_t deepest_layer;
    uint32_t nr_unscannable;
    uint32_t nr_scan_error;
    uint32_t nr_clean;
    uint32_t nr_error;
    uint32_t nr_action_error;
    uint32_t nr_virus_handled;
    uint32_t nr_action_deny;
    uint32_t nr_action_quarantine;
    uint32_t nr_virus_in_compressed_file;
    int32_t corrupted;
    uint32_t nr_pacp;
    int32_t final_detection;
    int32_t top_action_status;

    /* process that caused the scan [SC]; read by [RP] and the command channel */
    int32_t pid;                      /* from the request; read by the command channel's event and its log line */
    int32_t pid2;                     /* from the request; only the duplicate reads it */
    uint64_t proc_create_time;        /* first 64-bit process value; only the duplicate reads it */
    uint64_t proc_exec_id;            /* second 64-bit process value; only the duplicate reads it */
    char *process_image_path;         /* owned */
    uint8_t *process_sha1;            /* owned digest */

    /* thresholds and levels */
    int32_t rule_detection_level;     /* [SC] -100 */
    int32_t rule_level;               /* [SC] 2 */
    int32_t prevention_level;         /* [SC] 1 */
    int32_t soSubmissionEnabled;      /* [SC] profile copy */
    int32_t miro_detection_level;     /* [CB] level of the final detection */
    int32_t aggressiveness_level;     /* [CB] rendered as decimal text */
    uint8_t level_actions[10];        /* [SC] four first, four second, CDF, UDF */
    tarn_scan_detection_slot slots[3]; /* [CB] UDF, CDF, GLOBAL */
    tarn_scan_file_record file_records[3]; /* [SC] owned texts and digests */
    char detected_sha1[TARN_SHA1_TEXT_LEN]; /* [CB] copied into the next detection */

    /* data type [EB] */
    int32_t data_type;                /* -2 unknown */
    int32_t data_sub_type;
    char *mime_type;                  /* owned */

    /* archive layers above the file from an earlier extraction [SC] */
    int32_t nr_outer_layer;
    char **outer_layers;              /* owned array of owned texts */
    uint64_t id1;                     /* [SC] from the request; [CB] copies it into every detection */
    uint64_t id2;                     /* [SC] from the request; [CB] copies it into every detection, [EB] and
                                         [HS] pass it to the inventory query as the file identity */

    /* time info [SC]: am_time_info, deleted by the scan path, which clears it */
    void *time_info;
    tarn_ref_release_fn time_info_free;

    /* attached object moved from the request [SC] */
    tarn_attached_object *obj;

    /* file hashes [HS] */
    uint32_t hashValueCalEnabled;
    uint32_t maxHashFileSizeBytes;
    uint32_t wantedHashTypes;
    uint32_t computedHashTypes;
    char *md5;                        /* owned, 33 bytes */
    char *sha1;                       /* owned, 41 bytes */
    char *sha256;                     /* owned, 65 bytes */
    char *path_sha1;                  /* owned, 41 bytes */
    uint8_t *file_sha1;               /* owned digest */
    uint8_t *file_path_sha1;          /* owned digest */

    char *container_id;               /* [SC] owned */
    char *request_text;               /* [SC] owned, one request text copied; only the duplicate reads it */
    char *process_chain;              /* [RP] owned: JSON of "process_chain_info" */
} tarn_scan_result;

/* Option flags of the scan result (engine binding). */
#define TARN_SCAN_OPT_DTYPE_MEMBERS   0x01u
#define TARN_SCAN_OPT_MIME_CHECK      0x02u
#define TARN_SCAN_OPT_ACTIVE_CONTENT  0x04u
#define TARN_SCAN_OPT_EMBEDDED_JS     0x08u
#define TARN_SCAN_OPT_ERROR_INFO      0x10u
#define TARN_SCAN_OPT_BLOCK_UNSUITABLE 0x20u
#define TARN_SCAN_OPT_SHORT_LAYER     0x40u
#define TARN_SCAN_OPT_RECLASSIFY      0x80u

#define TARN_ENGINE_TYPE_ZENTA 0x48000228u

tarn_scan_request *tarn_event_new_scan_request(void);
void tarn_event_free_scan_request(tarn_scan_request *req);

tarn_scan_result *tarn_event_new_scan_result(void);
void tarn_event_free_scan_result(tarn_scan_result *res);
tarn_scan_result *tarn_event_duplicate_scan_result(const tarn_scan_result *res);
void tarn_event_free_top_virus_info(tarn_scan_result *res);
void tarn_event_free_virus_info(tarn_scan_result *res);

/* Quarantine-full notice (payload of TARN_EVENT_CMDHANDLER_QUARANTINE_FULL,
 * 80 bytes, allocated with calloc and freed with free by the event). */
typedef struct tarn_qtn_full_t {
    char vm_id[TARN_VM_ID_LEN];   /* guest of the file, at most 47 characters, NUL-padded */
    uint32_t per_guest;           /* 0: system-wide notice, else the guest's */
    uint8_t reserved[4];          /* zero */
    uint64_t usage_kb;            /* store usage, KB */
    uint64_t limit_mb;            /* max_quarantined_space_mb */
    uint64_t file_size;           /* bytes of the file that did not fit */
} tarn_qtn_full_t;

#ifdef __cplusplus
#define TARN_QTN_STATIC_ASSERT static_assert
#else
#define TARN_QTN_STATIC_ASSERT _Static_assert
#endif
TARN_QTN_STATIC_ASSERT(sizeof(tarn_qtn_full_t) == 80, "tarn_qtn_full_t is 80 bytes");
TARN_QTN_STATIC_ASSERT(offsetof(tarn_qtn_full_t, per_guest) == 48, "per-guest flag at 48");
TARN_QTN_STATIC_ASSERT(offsetof(tarn_qtn_full_t, usage_kb) == 56, "usage at 56");
TARN_QTN_STATIC_ASSERT(offsetof(tarn_qtn_full_t, limit_mb) == 64, "limit at 64");
TARN_QTN_STATIC_ASSERT(offsetof(tarn_qtn_full_t, file_size) == 72, "file size at 72");
#undef TARN_QTN_STATIC_ASSERT

/* On-demand scan synchronisation. */
typedef struct tarn_ods_sync_request {
    char *batch_id;
    char trace_id[TARN_VM_ID_LEN];
    uint16_t action;
    uint16_t scan_large_file;
    uint32_t count;
    char **paths;                     /* count owned texts, or texts in path_texts */
    char *path_texts;                 /* when set: one block holding every path's text, freed whole */
} tarn_ods_sync_request;

typedef struct tarn_ods_sync_infected_file {
    char *path;
    char *virus_name;
    int32_t virus_major_type;
    char *quarantine_id;
    int32_t action;
    int32_t error_code;
    struct tarn_ods_sync_infected_file *next;
} tarn_ods_sync_infected_file;

typedef struct tarn_ods_sync_response {
    char *batch_id;
    uint32_t files_scanned;
    uint32_t files_infected;
    int32_t result;
    tarn_ods_sync_infected_file *infected_files; /* owned list */
} tarn_ods_sync_response;

typedef struct tarn_convert_ods_sync_result {
    int32_t result;
    tarn_ods_sync_request *request;   /* owned */
    tarn_ods_sync_response *response; /* owned */
} tarn_convert_ods_sync_result;

tarn_ods_sync_request *tarn_event_new_ods_sync_request(void);
void tarn_event_free_ods_sync_request(tarn_ods_sync_request *req);
tarn_ods_sync_infected_file *tarn_event_new_ods_sync_infected_file(void);
/* Frees the whole list; returns null for the caller's head pointer. */
tarn_ods_sync_infected_file *tarn_event_free_ods_sync_infected_files(tarn_ods_sync_infected_file *head);
/* What one entry takes until the command channel's report of it is written:
 * its heap record with its texts, and its text in the report (below). Not
 * less than the real cost; 0 for null. */
uint64_t tarn_ods_sync_infected_file_cost(const tarn_ods_sync_infected_file *f);
/* The entry's object in the printed JSON report with the comma that may
 * follow it: texts at their escaped length, each byte that is not UTF-8
 * (g_utf8_validate refuses it) at the 3 bytes of the U+FFFD that replaces
 * it, numbers at their widest. Not less than the printed text; 0 for null. */
uint64_t tarn_ods_sync_infected_file_text_bytes(const tarn_ods_sync_infected_file *f);
/* Heap bytes of a request record with its texts and path list: what stays
 * alive while its scan runs; 0 for null. */
uint64_t tarn_ods_sync_request_heap_bytes(const tarn_ods_sync_request *req);
tarn_ods_sync_response *tarn_event_new_ods_sync_response(void);
void tarn_event_free_ods_sync_response(tarn_ods_sync_response *resp);
tarn_convert_ods_sync_result *tarn_event_new_convert_ods_sync_result(void);
void tarn_event_free_convert_ods_sync_result(tarn_convert_ods_sync_result *r);

/* On-demand scan commands. */
typedef struct tarn_event_ods_cmd {
    uint32_t command;
    uint32_t profile_type;
    uint32_t options;
    tarn_rtscan_filter *filter;       /* owned */
    char *path;                       /* owned */
} tarn_event_ods_cmd;

typedef struct tarn_event_ods_cmd_result {
    int32_t result;
    uint32_t state;
    tarn_rtscan_filter *filter;       /* owned */
} tarn_event_ods_cmd_result;

void tarn_event_free_ods_cmd(tarn_event_ods_cmd *cmd);
void tarn_event_free_ods_cmd_result(tarn_event_ods_cmd_result *res);

/* Pattern versions. */
/* Pattern version record (one per pattern found), host byte order: it stays
 * in the process. A list, freed with tarn_event_free_patterns_version. */
typedef struct tarn_patterns_version {
    char name[64];                       /* display name, NUL-terminated */
    uint32_t major;                      /* number / 100000 */
    uint32_t minor;                      /* number / 100 mod 1000 */
    uint32_t build;                      /* number mod 100 */
    uint32_t zero;
    int64_t time;                        /* pattern file mtime, else now */
    struct tarn_patterns_version *next;  /* at 88 */
} tarn_patterns_version;

/* Engine version record (88 bytes, host byte order), freed with free. */
typedef struct tarn_engine_version {
    char name[64];                       /* "ZENTA" */
    uint32_t major;
    uint32_t minor;                      /* as the engine reports it */
    uint32_t build;
    uint32_t zero;
    int64_t time;                        /* engine library mtime, else now */
} tarn_engine_version;

#ifdef __cplusplus
static_assert(sizeof(tarn_patterns_version) == 96, "pattern version record");
static_assert(offsetof(tarn_patterns_version, time) == 80, "pattern version time");
static_assert(offsetof(tarn_patterns_version, next) == 88, "pattern version next");
static_assert(sizeof(tarn_engine_version) == 88, "engine version record");
static_assert(offsetof(tarn_engine_version, time) == 80, "engine version time");
#endif
void tarn_event_free_patterns_version(tarn_patterns_version *head);

/* Health-check category (payload of the health-check event). */
typedef struct hc_cat_common {
    int32_t status;
    char *text;
} hc_cat_common;
void tarn_event_free_hc_cat_common(hc_cat_common *hc);

/* Cloud-rating server connection. */
typedef struct pelk_connection {
    int32_t status;                   /* 1 connected */
    char *server;
    char *error_message;
} pelk_connection;
void tarn_event_free_pelk_connection(pelk_connection *pc);

/* The requester's list of notification texts. */
typedef struct tarn_notification_list {
    uint32_t count;
    char **texts;                     /* count owned texts */
} tarn_notification_list;
tarn_notification_list *tarn_notification_list_new(void);
/* Appends a copy of the text; 0, or -1 when memory runs out. */
int tarn_notification_list_append(tarn_notification_list *list, const char *text);
/* Frees the texts left in the list and the list. */
void tarn_notification_list_free(tarn_notification_list *list);

/* Notification request: the guest text (owned) and the requester's list,
 * which the reader fills. The destructor frees the guest text and, when still
 * set, the list with the texts left in it; a requester that keeps the list
 * clears the pointer first. */
typedef struct get_notifications {
    char *vm_id;
    tarn_notification_list *list;
} get_notifications;
void tarn_event_free_get_notifications(get_notifications *gn);


/* Why a guest scan stopped. */
typedef int32_t tarn_scan_vm_rc_t;
#define TARN_SCAN_VM_RC_COMPLETED 0
#define TARN_SCAN_VM_RC_CANCELLED 1
#define TARN_SCAN_VM_RC_START_FAILED 2

/* Guest scan state (payload of the command channel's scan-state events, sent
 * by the on-demand scan module). */
typedef struct tarn_scan_vm_state {
    char vm_id[TARN_VM_ID_LEN];
    uint32_t profile_type;            /* 2 manual, 3 scheduled, 4/5 integrity baseline/incremental,
                                         6 application control, 7 integrity monitoring */
    uint32_t scan_type;               /* 3 integrity monitoring, 4 not reported, else anti-malware */
    tarn_scan_vm_rc_t reason;
    int32_t rc;                       /* the failing step's return code */
    int32_t task_alive;
    uint32_t counter[5];
    uint8_t reserved[8];
    char *directory;                  /* the directory over the depth limit (that event only) */
} tarn_scan_vm_state;

/* Application-control inventory report (payload of its report event). */
typedef struct tarn_ac_inv_report_t {
    uint32_t code;                    /* the agent event type to send */
    int64_t first;
    int64_t second;
    int64_t third;
} tarn_ac_inv_report_t;

#ifdef __cplusplus
}
#endif

/* Payloads sent between modules: pin their layouts. */
#ifdef __cplusplus
#define TARN_AM_STATIC_ASSERT static_assert
#else
#define TARN_AM_STATIC_ASSERT _Static_assert
#endif
TARN_AM_STATIC_ASSERT(sizeof(tarn_scan_vm_state) == 104, "scan-state record is 104 bytes");
TARN_AM_STATIC_ASSERT(offsetof(tarn_scan_vm_state, profile_type) == 48, "profile_type at 48");
TARN_AM_STATIC_ASSERT(offsetof(tarn_scan_vm_state, scan_type) == 52, "scan_type at 52");
TARN_AM_STATIC_ASSERT(offsetof(tarn_scan_vm_state, reason) == 56, "reason at 56");
TARN_AM_STATIC_ASSERT(offsetof(tarn_scan_vm_state, rc) == 60, "rc at 60");
TARN_AM_STATIC_ASSERT(offsetof(tarn_scan_vm_state, task_alive) == 64, "task_alive at 64");
TARN_AM_STATIC_ASSERT(offsetof(tarn_scan_vm_state, counter) == 68, "counters at 68");
TARN_AM_STATIC_ASSERT(offsetof(tarn_scan_vm_state, directory) == 96, "directory at 96");
TARN_AM_STATIC_ASSERT(sizeof(tarn_ac_inv_report_t) == 32, "inventory record is 32 bytes");
TARN_AM_STATIC_ASSERT(offsetof(tarn_ac_inv_report_t, first) == 8, "first at 8");

#endif
