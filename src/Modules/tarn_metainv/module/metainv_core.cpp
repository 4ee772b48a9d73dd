// Inventory module core: start and stop around the engine, event handling.
#include "metainv_core.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "metainv_helpers.h"
#include "qoinveng.h"
#include "tarn_event_dispatch.h"
#include "tarn_log.h"

extern "C" {
// Init overwrites both C-linkage globals from the parsed procinfo_table_enable and debug options
// before it starts the engine, whether or not the engine then starts.
int32_t process_info_table_enable_from_parse = 1;
int32_t process_info_table_debug = 0;
}

namespace {

// Module-wide parsed options. Each Init parses into this same instance, and only keys present in
// the text are written, so a key left out keeps its default or the value from an earlier Init.
MetaInvArgs g_args;

// The hash and file-type callbacks that Init hands to the engine through qoinv_init.
const qoinv_helpers kHelpers = {HashHelper, FileTypeHelper};

} // namespace

void MetaInvParseArgs(const char *text, MetaInvArgs &args)
{
    if (!text)
        return;
    char buf[METAINV_ARGS_MAX];
    // The text is copied, truncated to METAINV_ARGS_MAX - 1 characters, because strtok_r writes
    // separators into the buffer it splits.
    snprintf(buf, sizeof buf, "%s", text);
    char *save = nullptr;
    for (char *item = strtok_r(buf, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(item, '=');
        // This ends all parsing rather than skipping the item: for "debug=1,=x,procfs_path=/p"
        // only debug is set. Unknown keys are ignored, and strtoul reads a non-numeric value as 0.
        if (!eq || eq == item || eq[1] == '\0')
            break;
        *eq = '\0';
        const char *key = item, *value = eq + 1;
        if (!strcmp(key, "procinfo_table_enable"))
            args.procinfo_table_enable = uint32_t(strtoul(value, nullptr, 10));
        else if (!strcmp(key, "procinfo_table_capacity"))
            args.procinfo_table_capacity = uint32_t(strtoul(value, nullptr, 10));
        else if (!strcmp(key, "debug"))
            args.debug = uint32_t(strtoul(value, nullptr, 10));
        else if (!strcmp(key, "procfs_path"))
            snprintf(args.procfs_path, sizeof args.procfs_path, "%s", value);
    }
    // These lines are logged after every non-null parse and show defaults for keys not given;
    // debug is not logged.
    TARN_LOG(5, "procinfo_table_enable=%d", int(args.procinfo_table_enable));
    TARN_LOG(5, "procinfo_table_capacity=%d", int(args.procinfo_table_capacity));
    TARN_LOG(5, "procfs_path=%s", args.procfs_path);
}

uint64_t MetaInvSizeLimit(const tarn_vm_config *cfg, uint64_t current)
{
    // Only a null record or the appliance keeps the caller's current limit. Every other path
    // returns either a configured limit or the default.
    if (!cfg || tarn_running_on_qova)
        return current;
    auto valid = [cfg](int idx) { return idx >= 0 && idx < cfg->n_am_config; };
    auto present = [cfg](int idx) { return cfg->am_config && cfg->am_config[idx]; };
    // 64-bit product: 4096 MiB and more must not wrap to a tiny limit.
    auto limit_of = [cfg](int idx) { return uint64_t(cfg->am_config[idx]->guest_setting) * 1048576ull; };
    const tarn_am_assignment &a = cfg->am_assignment;
    // Hours are scanned in order, and the first hour with an in-range real-time index decides. A
    // present profile gives its limit, for example guest_setting 200 gives 209715200 bytes. An
    // absent profile falls through to the manual and then the scheduled index.
    for (int h = 0; h < TARN_HOURS_PER_WEEK; ++h) {
        int idx = a.realtime_scan_index[h];
        if (!valid(idx))
            continue;
        if (present(idx))
            return limit_of(idx);
        break; // the first valid hour decides; its profile is absent
    }
    // The manual index is tried before the scheduled one, and the first in-range index decides.
    // The 128 MiB default is used when its profile is absent or when neither index is in range.
    for (int idx : {int(a.manual_scan_index), int(a.schedule_scan_index)}) {
        if (!valid(idx))
            continue;
        return present(idx) ? limit_of(idx) : METAINV_DEFAULT_SIZE_LIMIT;
    }
    return METAINV_DEFAULT_SIZE_LIMIT;
}

void MetaInvEngineLog(int level, unsigned line, const char *function, const char *file, const char *message)
{
    static const int kMap[] = {2, 3, 4, 6};
    // Engine levels 0 to 3 become daemon levels 2, 3, 4 and 6. Any other level, such as -1 or 4,
    // is logged at 7.
    int mapped = level >= 0 && level < 4 ? kMap[level] : 7;
    TARN_LOG(mapped, "[QOINVENG] %s | %s:%u:%s", message ? message : "", file ? file : "", line,
             function ? function : "");
}

int MetaInvCore::Init(const char *args)
{
    ScopeLock g(&core_lock);
    // A second Init while active returns 0 without reparsing the arguments or restarting the
    // engine.
    if (state == 1) {
        TARN_LOG(4, "[METAINV] Metainv has initialized");
        return 0;
    }
    MetaInvParseArgs(args, g_args);
    process_info_table_enable_from_parse = int32_t(g_args.procinfo_table_enable);
    process_info_table_debug = int32_t(g_args.debug);
    qoinv_register_log_cb(MetaInvEngineLog);
    int rc = qoinv_init(&kHelpers);
    // On failure state stays 0, so every event is rejected, while the globals set above keep their
    // new values.
    if (rc != 0) {
        TARN_LOG(3, "[METAINV] Engine initialized failed: rc=%d", rc);
        return -1;
    }
    TARN_LOG(5, "[METAINV] Engine initialized successfully");
    credential_cache.Init();
    // Zeroes the in-flight count by atomically adding its negated value, just before state starts
    // admitting events.
    tarn_atomic_add_32(&in_flight, -tarn_atomic_read_32(&in_flight));
    state = 1;
    return 0;
}

int MetaInvCore::Stop()
{
    ScopeLock g(&core_lock);
    if (state == 0) {
        TARN_LOG(4, "[METAINV] Metainv has stopped");
        return 0;
    }
    // State is cleared first, under core_lock, so no new handler enters while the count drains.
    state = 0;
    int left = 0;
    // Polls the count up to kStopRetries + 1 times with a sleep between polls. With a 100 ms step
    // that is 11 reads and about one second of waiting before Stop gives up.
    for (int retry = 0;; ++retry) {
        left = tarn_atomic_read_32(&in_flight);
        if (left == 0) {
            TARN_LOG(4, "[METAINV] All threads leaves successfully, retry=%d", retry);
            break;
        }
        if (retry == kStopRetries) {
            TARN_LOG(3, "[METAINV] Forced to stop, still %d working threads", left);
            break;
        }
        TARN_LOG(7, "[METAINV] Waiting for threads(%d) to leave, retry=%d", left, retry);
        usleep(stop_step_ms * 1000);
    }
    if (left != 0) {
        // Handlers are still inside the engine and the cache: neither is torn
        // down under them, and the context stays allocated for them.
        credential_cache.StopThread();
        // Published with release order for Abandoned(), whose acquire load tells the owner to keep
        // this context alive.
        __atomic_store_n(&abandoned, true, __ATOMIC_RELEASE);
        TARN_LOG(3, "[METAINV] Engine left running for %d working threads; the module context is not freed", left);
        return 0;
    }
    // Reached only when no handler is inside: the cache is torn down first, then the metrics are
    // dumped and the engine is shut down.
    credential_cache.Deinit();
    qoinv_dump_metrics();
    int rc = qoinv_deinit();
    if (rc != 0)
        TARN_LOG(3, "[METAINV] Engine de-initialized failed: rc=%d", rc);
    else
        TARN_LOG(5, "[METAINV] Engine de-initialized successfully");
    // An engine teardown failure is only logged; Stop still reports 0.
    return 0;
}

int MetaInvCore::ReceiveEvent(tarn_event_t *ev)
{
    {
        ScopeLock g(&core_lock);
        if (state != 1) {
            TARN_LOG(4, "[METAINV] Reject event due to state is not active, state=%d", int(state));
            return -1;
        }
        // The count is raised while core_lock is held, so Stop, which clears state under the same
        // lock, sees every handler that got past the state check.
        tarn_atomic_increment_32(&in_flight);
    }
    int rc = 0;
    switch (ev ? ev->event_id : 0) {
    case TARN_EVENT_METAINV_QUERY:
        rc = HandleQuery(ev);
        break;
    case TARN_EVENT_METAINV_QUERY_CREDENTIAL:
        rc = HandleCredential(ev);
        break;
    case TARN_EVENT_METAINV_QUERY_PROCESS:
    case TARN_EVENT_METAINV_QUERY_PROCESS_LIST:
    case TARN_EVENT_METAINV_QUERY_PROCESS_TABLE:
        break; // no process provider in this module
    case TARN_EVENT_DISPATCHER_VM_CONFIG:
        HandleVmConfig(ev);
        break;
    case TARN_EVENT_DISPATCHER_GET_METRICS:
        rc = HandleMetrics(ev);
        break;
    case TARN_EVENT_DISPATCHER_GLOBAL_CONFIG:
    case 0x00119102u:
    case 0x00119104u:
    case 0x00119108u:
    case 0x0034B003u:
    case 0x0034B004u:
    case 0x0034B005u:
        // Events that are accepted without any work and without a log line.
        break;
    default:
        TARN_LOG(4, "[METAINV] Unsupported event: %x", ev ? ev->event_id : 0u);
        break;
    }
    // Every event that passed the state check is uncounted here, whichever case ran. rc stays 0
    // for cases that have no handler result.
    tarn_atomic_decrement_32(&in_flight);
    return rc;
}

int MetaInvCore::HandleQuery(tarn_event_t *ev)
{
    // The payload must be exactly one metainv_query_payload. A bad size returns -1 without
    // touching rc.
    if (!ev->payload || ev->payload_size != sizeof(metainv_query_payload)) {
        TARN_LOG(3, "[METAINV] Invalid data for TARN_EVENT_METAINV_QUERY event");
        return -1;
    }
    auto *q = static_cast<metainv_query_payload *>(ev->payload);
    if (!q->input || !q->output || !q->user_data || !q->option) {
        // rc 3 is reported in the payload, and -1 goes back to the dispatcher.
        q->rc = 3;
        TARN_LOG(3, "[METAINV] Invalid query meta parameters");
        return -1;
    }
    const uint64_t limit = __atomic_load_n(&hash_size_limit, __ATOMIC_RELAXED);
    // Files larger than the limit are skipped, with q->rc left as the caller set it, unless the
    // option bit asks to ignore the limit. With the 128 MiB default, a 134217728-byte file is
    // queried and a 134217729-byte file is skipped.
    if (!(*q->option & METAINV_OPTION_IGNORE_SIZE_LIMIT) && q->input->file_size > limit) {
        TARN_LOG(7, "[METAINV] skip file %s(size=%ju, limit=%ju)", q->input->path ? q->input->path : "",
                 uintmax_t(q->input->file_size), uintmax_t(limit));
        return 0;
    }
    int rc = qoinv_query(q->input, q->output, q->user_data);
    // The engine's result goes back only through q->rc; the event itself reports success.
    q->rc = rc;
    TARN_LOG(7, "[METAINV] qoinv_query rc=%d, queryData->rc=%d", rc, q->rc);
    return 0;
}

int MetaInvCore::HandleCredential(tarn_event_t *ev)
{
    TARN_LOG(7, "[METAINV] Received TARN_EVENT_METAINV_QUERY_CREDENTIAL event");
    // The payload is the caller's own record (size 0 when it is only pointed at).
    if (!ev->payload || (ev->payload_size != 0 && ev->payload_size != sizeof(MetaUtilQueryCredentialOption_t))) {
        TARN_LOG(3, "[METAINV] Invalid send_data of TARN_EVENT_METAINV_QUERY_CREDENTIAL event");
        return -1;
    }
    // The cache fills the caller's maps in place; ids not yet cached come back with empty names.
    return credential_cache.QueryCredential(static_cast<MetaUtilQueryCredentialOption_t *>(ev->payload)) ? 0 : -1;
}

void MetaInvCore::HandleVmConfig(tarn_event_t *ev)
{
    const auto *cfg = static_cast<const tarn_vm_config *>(ev->payload);
    if (!cfg || tarn_running_on_qova)
        return;
    // The limit is recomputed from the new configuration. The current value survives only when
    // MetaInvSizeLimit returns it unchanged.
    uint64_t limit = MetaInvSizeLimit(cfg, __atomic_load_n(&hash_size_limit, __ATOMIC_RELAXED));
    __atomic_store_n(&hash_size_limit, limit, __ATOMIC_RELAXED);
    TARN_LOG(7, "[METAINV] Hash Size Limit is %ju", uintmax_t(limit));
}

int MetaInvCore::HandleMetrics(tarn_event_t *ev)
{
    auto *res = static_cast<EventDispatchResult *>(ev->result);
    if (!IsValidEventDispatchResult(res, TARN_DISPATCH_RESULT_TYPE_METRICS) || !res->data) {
        TARN_LOG(3, "[METAINV] Invalid result_data of TARN_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    TARN_LOG(7, "[METAINV] Received TARN_EVENT_DISPATCHER_GET_METRICS event");
    auto *block = static_cast<tarn_metrics_block_t *>(res->data);
    // The buffer is zero-filled so unwritten bytes read as zero, and on failure it is zeroed again
    // so the block reports zeros rather than partial data.
    uint8_t buf[QOINV_METRICS_SIZE] = {};
    size_t size = 0;
    int rc = qoinv_get_metrics(buf, sizeof buf, &size);
    if (rc != 0) {
        TARN_LOG(3, "[METAINV] Get MetaInv Engine Metrics failed: rc=%d", rc);
        memset(buf, 0, sizeof buf);
    }
    // memcpy reads each 8-byte counter without assuming buf is aligned for uint64_t.
    auto word = [&buf](size_t off) {
        uint64_t v;
        memcpy(&v, buf + off, sizeof v);
        return v;
    };
    memcpy(block->metainv_engine_version, buf, sizeof block->metainv_engine_version);
    // Eleven counters are read from offsets 32 to 112, then two more from offsets 176 and 184 go
    // into indexes 11 and 12 of the second array.
    for (size_t i = 0; i < 11; ++i)
        block->metainv_counters_1[i] = word(32 + 8 * i);
    block->metainv_counters_2[11] = word(176);
    block->metainv_counters_2[12] = word(184);
    return 0;
}
