/* Client of the event dispatcher (module TARN_MODULE_DISPATCHER): subscribing
 * and unsubscribing modules, asking for a dump of the subscriptions, and the
 * result records that dispatched queries carry back. */
#ifndef TARN_EVENT_DISPATCH_H
#define TARN_EVENT_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "tarn_event.h"
#include "tarn_event_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TARN_DISPATCH_PRIORITY;
typedef uint32_t TARN_DISPATCH_MODE;
typedef uint32_t TARN_DISPATCH_FLAG;

/* Payload of TARN_EVENT_DISPATCHER_REGISTER (one subscription). */
typedef struct EventDispatchRegisterInfo {
    TARN_EVENT_ID event_id;
    TARN_MODULE_ID module_id;
    TARN_DISPATCH_PRIORITY priority;
    TARN_DISPATCH_MODE mode;
    TARN_DISPATCH_FLAG flag;
} EventDispatchRegisterInfo;

/* One entry of a subscription table; entries are contiguous. */
typedef struct TARNDispatchEventEntry {
    TARN_EVENT_ID event_id;
    TARN_DISPATCH_PRIORITY priority;
    TARN_DISPATCH_MODE mode;
    TARN_DISPATCH_FLAG flag;
} TARNDispatchEventEntry;

/* Payload of TARN_EVENT_DISPATCHER_REGISTER_TABLE / _UNREGISTER_TABLE. It lives
 * on the sender's stack during the synchronous send: the dispatcher copies
 * what it keeps. */
typedef struct TARNDispatchEventTable {
    TARN_MODULE_ID module_id;
    uint32_t count;
    const TARNDispatchEventEntry *entries;
} TARNDispatchEventTable;

/* Result types of dispatched queries. */
#define TARN_DISPATCH_RESULT_TYPE_1 1u
#define TARN_DISPATCH_RESULT_TYPE_SCAN_STATE 5u
#define TARN_DISPATCH_RESULT_TYPE_METRICS 6u
#define TARN_DISPATCH_RESULT_TYPE_MAX 6u

#define TARN_DISPATCH_RESULT_TYPE_1_SIZE 12u
#define TARN_DISPATCH_RESULT_SCAN_STATE_SIZE 36u
#define TARN_DISPATCH_RESULT_METRICS_SIZE 18776u

typedef struct EventDispatchResult {
    uint32_t result; /* left 0 by the library; the answering module's word */
    uint32_t type;
    uint32_t data_size;
    void *data;
    tarn_event_destructor_fn data_destructor; /* null: free */
} EventDispatchResult;

/* Type-5 data: scan state of one guest (nine u32 words). */
typedef struct tarn_dispatch_scan_state {
    uint32_t scan_type;
    uint32_t scan_status;
    uint32_t im_scan_type;
    uint32_t im_scan_status;
    uint32_t recommendation_scan_status;
    uint32_t scan_flag;
    uint32_t adapter_out_of_date;
    uint32_t driver_offline_reason;
    uint32_t driver_fallback;
} tarn_dispatch_scan_state_t;

/* Provider group of the metrics block: four totals (count, time, other-namespace
 * count, other-namespace time), then one 36-word item per event counter; an item
 * is nine quadruples of the same four words (eight modules, then the counter). */
#define TARN_METRICS_ITEM_WORDS 36
#define TARN_METRICS_FILE_EVENTS 12
#define TARN_METRICS_PROCESS_EVENTS 13
#define TARN_METRICS_NETWORK_EVENTS 4

/* Type-6 data: the metrics block of TARN_EVENT_DISPATCHER_GET_METRICS, filled
 * by every answering module and read by the command channel. The layout is a
 * wire contract between modules: word n is at byte 8n (host byte order).
 *
 * The block owns eleven heap texts (malloc'd, NUL-terminated), listed once in
 * TARN_METRICS_OWNED_WORDS: the eight read by the command channel (words 56,
 * 89, 2295, 2335, 2336, 2337, 2341, 2342) and three slots kept for further
 * owned texts (word 2338, next to the telemetry texts, and words 2343, 2344
 * after the engine texts). A writer stores only malloc'd texts there, and
 * frees an earlier text of the slot before replacing it. */
typedef struct tarn_metrics_block {
    uint8_t reserved_0[312];                   /* words 0-38 */
    uint8_t ods_mt_enabled;                    /* byte 312 */
    uint8_t pad_313[3];
    uint32_t ods_thread_scan_count;            /* byte 316 */
    uint32_t ods_queued_task;                  /* byte 320 */
    uint32_t ods_bypass_scan;                  /* byte 324 */
    uint64_t im_counters[15];                  /* words 41-55 */
    char *im_engine;                           /* word 56, owned */
    char metainv_engine_version[32];           /* words 57-60, inline */
    uint64_t metainv_counters_1[11];           /* words 61-71 */
    char metainv_process_table_version[32];    /* words 72-75, inline */
    uint64_t metainv_counters_2[13];           /* words 76-88 */
    char *sensor_metrics_report;               /* word 89, owned */
    uint64_t sync_file_events[4 + TARN_METRICS_FILE_EVENTS * TARN_METRICS_ITEM_WORDS];       /* 90-525 */
    uint64_t sync_process_events[4 + TARN_METRICS_PROCESS_EVENTS * TARN_METRICS_ITEM_WORDS]; /* 526-997 */
    uint64_t sync_network_events[4 + TARN_METRICS_NETWORK_EVENTS * TARN_METRICS_ITEM_WORDS]; /* 998-1145 */
    uint64_t async_file_events[4 + TARN_METRICS_FILE_EVENTS * TARN_METRICS_ITEM_WORDS];      /* 1146-1581 */
    uint64_t async_process_events[4 + TARN_METRICS_PROCESS_EVENTS * TARN_METRICS_ITEM_WORDS];/* 1582-2053 */
    uint64_t async_network_events[4 + TARN_METRICS_NETWORK_EVENTS * TARN_METRICS_ITEM_WORDS];/* 2054-2201 */
    uint64_t ac_counters[90];                  /* words 2202-2291 */
    uint8_t ac_scan_success;                   /* byte 18336 (word 2292) */
    uint8_t pad_18337[7];
    uint64_t ac_scan_retries;                  /* word 2293 */
    uint64_t ac_scan_failed_dirs;              /* word 2294 */
    char *ac_engine;                           /* word 2295, owned */
    uint64_t reserved_2296[9];                 /* words 2296-2304 */
    uint8_t ml_file_scan_enabled;              /* byte 18440 */
    uint8_t bm_enabled;                        /* byte 18441 */
    uint8_t bm_report_enabled;                 /* byte 18442 */
    uint8_t rtscan_enabled;                    /* byte 18443 */
    char rtscan_schedule[169];                 /* byte 18444, inline (168 hours + NUL) */
    char kycpr_pattern_version[32];            /* byte 18613, inline */
    char kybmf_local_pattern_version[32];      /* byte 18645, inline */
    uint8_t pad_18677[3];
    char *topn_scanned_files;                  /* word 2335, owned */
    char *topn_busy_process;                   /* word 2336, owned */
    char *topn_dir_path;                       /* word 2337, owned */
    char *owned_text_2338;                     /* word 2338, owned (kept for later use) */
    uint32_t zenta_scan_flag;                  /* byte 18712 */
    uint32_t zenta_disable_reason;             /* byte 18716 */
    uint8_t zenta_telemetry_enable;            /* byte 18720 */
    uint8_t pad_18721[7];
    char *zenta_metrics;                       /* word 2341, owned */
    char *zenta_telemetry;                     /* word 2342, owned */
    char *owned_text_2343;                     /* word 2343, owned (kept for later use) */
    char *owned_text_2344;                     /* word 2344, owned (kept for later use) */
    uint64_t reserved_2345[2];                 /* words 2345-2346 */
} tarn_metrics_block_t;

#define TARN_METRICS_OWNED_COUNT 11
/* Word index of every owned text of the metrics block. */
#define TARN_METRICS_OWNED_WORDS {56, 89, 2295, 2335, 2336, 2337, 2338, 2341, 2342, 2343, 2344}

/* Two words; the second is an owned buffer. */
typedef struct EventDispatchNotifyData {
    uint64_t word;
    void *buffer;
} EventDispatchNotifyData;

/* ---- subscriptions ---- */
int EventDispatchRegister(TARN_MODULE_ID module_id, TARN_EVENT_ID event_id, TARN_DISPATCH_PRIORITY priority,
                          TARN_DISPATCH_MODE mode, TARN_DISPATCH_FLAG flag);
int EventDispatchUnregister(TARN_MODULE_ID module_id);
/* Modules call these from their start and stop operations. */
int TARNDispatchEventRegister(TARN_MODULE_ID module_id, uint32_t count, const TARNDispatchEventEntry *table);
int TARNDispatchEventUnregister(TARN_MODULE_ID module_id, uint32_t count, const TARNDispatchEventEntry *table);
int EventDispatchDump(void);

/* ---- results ---- */
EventDispatchResult *EventDispatchResultCreate(uint32_t type);
void EventDispatchResultFree(void *result);
/* Frees the owned texts of a metrics block, then the block. */
void EventDispatchResultDataFree(void *data);
int IsValidEventDispatchResult(const EventDispatchResult *result, uint32_t type);
/* Stores a copy of text in owned word `word` of the block (freeing the one
 * there); word must be one of TARN_METRICS_OWNED_WORDS. 0, or -1. */
int tarn_metrics_block_set_text(tarn_metrics_block_t *block, unsigned word, const char *text);

EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void);
void EventDispatchNotifyDataFree(EventDispatchNotifyData *data);

#ifdef __cplusplus
}
#endif

#endif
