/*
 * Builds dispatcher control events for other modules and manages the result and notify records
 * they exchange. Registration, unregistration and table calls each allocate an event addressed to
 * the dispatcher, fill its payload, send it synchronously and release it at once; the dump request
 * is sent asynchronously instead. A metrics result carries a fixed-layout block whose listed text
 * words are heap strings owned by the block. tarn_metrics_block_set_text replaces those strings
 * and EventDispatchResultDataFree releases them, both finding the fields through the same offset
 * table. Compile-time checks tie that table and other field offsets to the block's layout, so a
 * layout change fails the build instead of misplacing a field.
 */
#include "tarn_event_dispatch.h"

#include <cstdlib>
#include <cstring>

#include "tarn_log.h"

namespace {

// Word indexes of the owned text fields; kOwnedOffsets must list the same fields in the same
// order, which owned_words_match checks.
constexpr unsigned kOwnedWords[TARN_METRICS_OWNED_COUNT] = TARN_METRICS_OWNED_WORDS;

/* The owned words, as fields, in the order of kOwnedWords. */
constexpr size_t kOwnedOffsets[TARN_METRICS_OWNED_COUNT] = {
    offsetof(tarn_metrics_block_t, im_engine),
    offsetof(tarn_metrics_block_t, sensor_metrics_report),
    offsetof(tarn_metrics_block_t, ac_engine),
    offsetof(tarn_metrics_block_t, topn_scanned_files),
    offsetof(tarn_metrics_block_t, topn_busy_process),
    offsetof(tarn_metrics_block_t, topn_dir_path),
    offsetof(tarn_metrics_block_t, owned_text_2338),
    offsetof(tarn_metrics_block_t, zenta_metrics),
    offsetof(tarn_metrics_block_t, zenta_telemetry),
    offsetof(tarn_metrics_block_t, owned_text_2343),
    offsetof(tarn_metrics_block_t, owned_text_2344),
};

// True when each owned field starts at eight times its word index; for instance a field listed as
// word 5 must start at byte 40. Being constexpr, it runs inside the static_assert below, not at
// run time.
constexpr bool owned_words_match()
{
    for (unsigned i = 0; i < TARN_METRICS_OWNED_COUNT; ++i)
        if (kOwnedOffsets[i] != kOwnedWords[i] * 8u)
            return false;
    return true;
}

// The block's size must equal the size the result allocator uses, or EventDispatchResultCreate
// would hand out a buffer that does not fit the type.
static_assert(sizeof(tarn_metrics_block_t) == TARN_DISPATCH_RESULT_METRICS_SIZE, "metrics block size");
static_assert(owned_words_match(), "owned words of the metrics block");
// Fixed byte offsets of further fields, some written as a word index times eight; they pin the
// layout, so moving or resizing a field stops the build here.
static_assert(offsetof(tarn_metrics_block_t, ods_mt_enabled) == 312);
static_assert(offsetof(tarn_metrics_block_t, ods_thread_scan_count) == 316);
static_assert(offsetof(tarn_metrics_block_t, ods_bypass_scan) == 324);
static_assert(offsetof(tarn_metrics_block_t, im_counters) == 41 * 8);
static_assert(offsetof(tarn_metrics_block_t, metainv_engine_version) == 57 * 8);
static_assert(offsetof(tarn_metrics_block_t, metainv_counters_1) == 61 * 8);
static_assert(offsetof(tarn_metrics_block_t, metainv_process_table_version) == 72 * 8);
static_assert(offsetof(tarn_metrics_block_t, metainv_counters_2) == 76 * 8);
static_assert(offsetof(tarn_metrics_block_t, sync_file_events) == 90 * 8);
static_assert(offsetof(tarn_metrics_block_t, sync_process_events) == 526 * 8);
static_assert(offsetof(tarn_metrics_block_t, sync_network_events) == 998 * 8);
static_assert(offsetof(tarn_metrics_block_t, async_file_events) == 1146 * 8);
static_assert(offsetof(tarn_metrics_block_t, async_process_events) == 1582 * 8);
static_assert(offsetof(tarn_metrics_block_t, async_network_events) == 2054 * 8);
static_assert(offsetof(tarn_metrics_block_t, ac_counters) == 2202 * 8);
static_assert(offsetof(tarn_metrics_block_t, ac_scan_success) == 18336);
static_assert(offsetof(tarn_metrics_block_t, ac_scan_retries) == 2293 * 8);
static_assert(offsetof(tarn_metrics_block_t, ml_file_scan_enabled) == 18440);
static_assert(offsetof(tarn_metrics_block_t, rtscan_enabled) == 18443);
static_assert(offsetof(tarn_metrics_block_t, rtscan_schedule) == 18444);
static_assert(offsetof(tarn_metrics_block_t, kycpr_pattern_version) == 18613);
static_assert(offsetof(tarn_metrics_block_t, kybmf_local_pattern_version) == 18645);
static_assert(offsetof(tarn_metrics_block_t, zenta_scan_flag) == 18712);
static_assert(offsetof(tarn_metrics_block_t, zenta_disable_reason) == 18716);
static_assert(offsetof(tarn_metrics_block_t, zenta_telemetry_enable) == 18720);
static_assert(offsetof(tarn_metrics_block_t, ods_queued_task) == 320);
static_assert(offsetof(tarn_metrics_block_t, bm_enabled) == 18441);
static_assert(offsetof(tarn_metrics_block_t, bm_report_enabled) == 18442);
static_assert(offsetof(tarn_metrics_block_t, ac_scan_failed_dirs) == 2294 * 8);
// The result record itself is pinned at 32 bytes.
static_assert(sizeof(EventDispatchResult) == 32, "dispatch result record");

// Address of owned pointer field number i, found by adding its byte offset to the block's base; i
// must be below TARN_METRICS_OWNED_COUNT.
char **owned_slot(tarn_metrics_block_t *block, unsigned i)
{
    return reinterpret_cast<char **>(reinterpret_cast<unsigned char *>(block) + kOwnedOffsets[i]);
}

/* Sends a table record that lives on this stack; the pointer is cleared before
 * the release so that the event does not free it. */
int send_table(TARN_MODULE_ID module_id, uint32_t count, const TARNDispatchEventEntry *table, uint32_t event_id)
{
    // No payload buffer is allocated, because the payload is pointed at the local record below.
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev)
        return -1;
    TARNDispatchEventTable record = {module_id, count, table};
    ev->dst_module_id = TARN_MODULE_DISPATCHER;
    ev->src_module_id = module_id;
    ev->event_id = event_id;
    ev->payload = &record;
    ev->payload_size = sizeof(record);
    // The send is synchronous, so the record on this stack stays valid for as long as the
    // dispatcher handles it.
    send_tarn_event_sync(ev);
    ev->payload = nullptr;
    ev->payload_size = 0;
    tarn_event_release(ev);
    // Only allocation failure is reported; 0 means the event was sent.
    return 0;
}

} // namespace

extern "C" {

int EventDispatchRegister(TARN_MODULE_ID module_id, TARN_EVENT_ID event_id, TARN_DISPATCH_PRIORITY priority,
                          TARN_DISPATCH_MODE mode, TARN_DISPATCH_FLAG flag)
{
    // The payload buffer is sized for the registration info and filled in place below.
    tarn_event_t *ev = tarn_event_alloc(sizeof(EventDispatchRegisterInfo));
    if (!ev) {
        TARN_LOG(3,
                 "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, eventID=0x%.08x, "
                 "priority=%d, mode=%d, flag=%d",
                 module_id, event_id, (int)priority, (int)mode, (int)flag);
        return -1;
    }
    auto *info = (EventDispatchRegisterInfo *)ev->payload;
    info->event_id = event_id;
    info->module_id = module_id;
    info->priority = priority;
    info->mode = mode;
    info->flag = flag;
    ev->dst_module_id = TARN_MODULE_DISPATCHER;
    ev->src_module_id = module_id;
    // The event's own id is the dispatcher's register command; the event id being registered
    // travels in the payload.
    ev->event_id = TARN_EVENT_DISPATCHER_REGISTER;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    TARN_LOG(7,
             "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, eventID=0x%.08x, "
             "priority=%d, mode=%d, flag=%d",
             module_id, event_id, (int)priority, (int)mode, (int)flag);
    return 0;
}

int EventDispatchUnregister(TARN_MODULE_ID module_id)
{
    // The payload is just the module id, as one 32-bit word.
    tarn_event_t *ev = tarn_event_alloc(sizeof(uint32_t));
    if (!ev) {
        TARN_LOG(3, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x", module_id);
        return -1;
    }
    *(uint32_t *)ev->payload = module_id;
    ev->dst_module_id = TARN_MODULE_DISPATCHER;
    ev->src_module_id = module_id;
    ev->event_id = TARN_EVENT_DISPATCHER_UNREGISTER;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    TARN_LOG(3, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

int TARNDispatchEventRegister(TARN_MODULE_ID module_id, uint32_t count, const TARNDispatchEventEntry *table)
{
    // Registration needs a nonzero module id and a non-empty table; unregistration checks only the
    // module id and passes count and table on as given.
    if (module_id == 0 || count == 0 || !table) {
        TARN_LOG(3, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    if (send_table(module_id, count, table, TARN_EVENT_DISPATCHER_REGISTER_TABLE) != 0) {
        TARN_LOG(3, "Unable to create register event to Event Dispatcher");
        return -1;
    }
    TARN_LOG(7, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

int TARNDispatchEventUnregister(TARN_MODULE_ID module_id, uint32_t count, const TARNDispatchEventEntry *table)
{
    if (module_id == 0) {
        TARN_LOG(3, "Invalid parameter, moduleID=0x%.08x", module_id);
        return -1;
    }
    if (send_table(module_id, count, table, TARN_EVENT_DISPATCHER_UNREGISTER_TABLE) != 0) {
        TARN_LOG(3, "Unable to create unregister event to Event Dispatcher");
        return -1;
    }
    TARN_LOG(7, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module_id);
    return 0;
}

int EventDispatchDump(void)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        TARN_LOG(3, "Can out allocate event to dump event dispatcher");
        return 0;
    }
    ev->dst_module_id = TARN_MODULE_DISPATCHER;
    ev->src_module_id = TARN_MODULE_DAEMON;
    ev->event_id = TARN_EVENT_DISPATCHER_DUMP;
    // Unlike the other requests this one is sent asynchronously, and its payload is empty.
    send_tarn_event_async(ev);
    tarn_event_release(ev);
    return 0;
}

EventDispatchResult *EventDispatchResultCreate(uint32_t type)
{
    // Zeroed, so data and data_destructor stay null for types without a payload.
    auto *res = (EventDispatchResult *)calloc(1, sizeof(EventDispatchResult));
    if (!res)
        return nullptr;
    res->type = type;
    uint32_t size = 0;
    // Known types get a zeroed payload of their fixed size; any other type yields a record with no
    // data and data_size 0.
    switch (type) {
    case TARN_DISPATCH_RESULT_TYPE_1:
        size = TARN_DISPATCH_RESULT_TYPE_1_SIZE;
        break;
    case TARN_DISPATCH_RESULT_TYPE_SCAN_STATE:
        size = TARN_DISPATCH_RESULT_SCAN_STATE_SIZE;
        break;
    case TARN_DISPATCH_RESULT_TYPE_METRICS:
        size = TARN_DISPATCH_RESULT_METRICS_SIZE;
        // Only the metrics block gets a destructor, because its owned text fields must be freed
        // before the block; the other payloads are plain memory that EventDispatchResultFree frees
        // directly.
        res->data_destructor = EventDispatchResultDataFree;
        break;
    default:
        break;
    }
    if (size > 0) {
        res->data = calloc(1, size);
        // On payload failure the half-built record is freed, so callers see either null or a
        // complete result.
        if (!res->data) {
            free(res);
            return nullptr;
        }
        res->data_size = size;
    }
    return res;
}

// Accepts null. When a destructor is set the data goes to it, and it also frees the data itself;
// otherwise the data goes to free.
void EventDispatchResultFree(void *p)
{
    auto *res = (EventDispatchResult *)p;
    if (!res)
        return;
    if (res->data) {
        if (res->data_destructor)
            res->data_destructor(res->data);
        else
            free(res->data);
    }
    free(res);
}

void EventDispatchResultDataFree(void *data)
{
    auto *block = (tarn_metrics_block_t *)data;
    if (!block)
        return;
    // Every owned text is freed and its slot cleared before the block goes; slots never set are
    // null in a calloc'd block, and free(nullptr) does nothing.
    for (unsigned i = 0; i < TARN_METRICS_OWNED_COUNT; ++i) {
        char **slot = owned_slot(block, i);
        free(*slot);
        *slot = nullptr;
    }
    free(block);
}

int IsValidEventDispatchResult(const EventDispatchResult *res, uint32_t type)
{
    // Rejects null, a type other than the expected one, and any type above
    // TARN_DISPATCH_RESULT_TYPE_MAX.
    if (!res || res->type != type || res->type > TARN_DISPATCH_RESULT_TYPE_MAX)
        return 0;
    uint32_t want;
    switch (res->type) {
    case TARN_DISPATCH_RESULT_TYPE_1:
        want = TARN_DISPATCH_RESULT_TYPE_1_SIZE;
        break;
    case TARN_DISPATCH_RESULT_TYPE_SCAN_STATE:
        want = TARN_DISPATCH_RESULT_SCAN_STATE_SIZE;
        break;
    case TARN_DISPATCH_RESULT_TYPE_METRICS:
        want = TARN_DISPATCH_RESULT_METRICS_SIZE;
        break;
    // A type within range but without a known size counts as valid with no data check, so its data
    // may be null.
    default:
        return 1;
    }
    // Known types need data whose recorded size equals the fixed size; for example, a metrics
    // result must report TARN_DISPATCH_RESULT_METRICS_SIZE bytes.
    return res->data && res->data_size == want ? 1 : 0;
}

// Replaces the owned text at word index word with a private copy of text, or with null when text
// is null. It returns -1 for a null block, for a word not in the owned list, or for a failed copy,
// and in that last case the old text stays. The previous text is freed, so a slot must only ever
// hold a heap string or null.
int tarn_metrics_block_set_text(tarn_metrics_block_t *block, unsigned word, const char *text)
{
    if (!block)
        return -1;
    for (unsigned i = 0; i < TARN_METRICS_OWNED_COUNT; ++i) {
        if (kOwnedWords[i] != word)
            continue;
        char *copy = nullptr;
        if (text) {
            copy = strdup(text);
            if (!copy)
                return -1;
        }
        char **slot = owned_slot(block, i);
        free(*slot);
        *slot = copy;
        return 0;
    }
    return -1;
}

EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void)
{
    // Zeroed, so buffer starts null and EventDispatchNotifyDataFree can run on a record that was
    // never filled.
    return (EventDispatchNotifyData *)calloc(1, sizeof(EventDispatchNotifyData));
}

void EventDispatchNotifyDataFree(EventDispatchNotifyData *data)
{
    if (!data)
        return;
    // The buffer is owned by the record and freed with it; a null record is ignored.
    free(data->buffer);
    free(data);
}

} // extern "C"
