// The scan control module's entry: options, life cycle, the cloud-rating
// binding, the scheduler thread and the event dispatch with its handlers.
#include "scanctrl_tarn_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "quarantine.h"
#include "sapscan_scan.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_am_sap.h"
#include "tarn_event_dispatch.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_lrucache.h"
#include "tarn_prefix.h"
#include "tarn_event_suspicious.h"
#include "processChain.h"

// Bound when the process already holds the cloud-rating module; otherwise the
// module is opened by name (a hard import would keep this module from loading).
#pragma weak get_pelk_operations

// Taken briefly by every scan (object count, profile and engine references):
// waiters spin a little before they sleep.
pthread_mutex_t sctrl_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
// Signalled by scanctrl_tarn_module_receive_event after a scan object's running count drops while
// g_stop_waiters is above 0; scanctrl_tarn_module_stop waits on it under sctrl_mutex. It keeps the
// default clock, so its deadlines are taken on CLOCK_REALTIME.
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;
// Set to 1 by stop and notify_stop, cleared by start and reset_globals, and always read with
// sequentially consistent atomics. The scheduler ends its loop on it, and each scan request that
// sees it returns 0 with no result.
int32_t sctrl_is_going_to_stop = 0;

// Every option global is first set to its kOptions default and then overwritten by parse_arg on
// each init. The ones copied in options_to_engine reach the engine; the rest are read only by this
// module.
int32_t sctrl_max_objs;
int32_t sctrl_mmap_threshold;
int32_t sctrl_audit_performance;
int32_t sctrl_extract_file_count;
int32_t sctrl_extract_file_ratio;
int32_t sctrl_extract_file_size;
int32_t sctrl_active_content_quick;
int32_t sctrl_debug_kydt;
int32_t sctrl_virus_info_count;
int32_t sctrl_object_info_count;
int32_t sctrl_error_info_count;
int32_t sctrl_miro_paging_enable;
int32_t sctrl_zentax_enable;
int32_t sctrl_zentax_telemetry_enable;
int32_t sctrl_zentax_telemetry_thread_count;
int32_t sctrl_zentax_telemetry_stop_timeout;
int32_t sctrl_filetype_cache_enable;
int32_t sctrl_pelk_try_update;
int32_t sctrl_pelk_ipresolve_mode;
int32_t sctrl_deep_scan_enable;
int32_t sctrl_hypersensitive_mode_enabled;
uint32_t sctrl_suspicious_trigger_type;
int32_t sctrl_xdr_wave_fields_enabled;
uint32_t sctrl_process_chain_info_size_threshold_kb;

// reset_globals brings these two back to 0 and 128 on each init. sctrl_send_scan_result_event
// reads them: the first decides whether a process chain is attached at all, the second is the
// chain's size limit in KB.
int32_t final_xdr_wave_fields_enabled = 0;
uint32_t final_process_chain_info_size_threshold_kb = 128;
// Cleared to 0 by reset_globals, so a module loaded again starts with it off.
int32_t sctrl_sap_enable = 0;

// Metadata keys of the cloud-rating and hash code.
extern "C" {
// extern "C" gives the table C linkage, so C code can reach it by this name. Its order is the
// order of the twelve keys.
const char *const sctrl_meta_keys[] = {"Result",   "Prevalence", "Debut", "Maturity", "Lastseen", "Signer",
                                       "Rating",   "Feedback",   "RCA",   "TTL",      "Filename", "health_state"};
}

// Ranked by count and flushed on init (when no earlier scans are inside), stop, global config,
// guest config and pattern update. Realtime scans in handle_scan_request add to it; handle_topn
// and handle_metrics read it.
TARNTopNScannedFilesCache topNScannedFiles(SCTRL_TOPN_CAPACITY, TARN_CACHE_BY_COUNT);

namespace {

// g_scheduler_running is set only after pthread_create succeeds, so stop_scheduler never joins a
// thread that was not created.
pthread_t m_threadScheduler;
bool g_scheduler_running = false;
// Stops waiting on sctrl_cond for scan objects to empty.
int g_stop_waiters = 0;
// m_timer_cond is set up in so_loaded on CLOCK_MONOTONIC, matching the deadline the scheduler
// takes from deadline_in(..., CLOCK_MONOTONIC). Because of this, a change of the wall clock
// neither stretches nor shortens the period.
pthread_mutex_t m_timer_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t m_timer_cond;
// Every deadline_in multiplies its seconds by this. It stays 1.0 unless
// scanctrl_test_set_wait_scale is given a value in (0, 1].
std::atomic<double> g_wait_scale{1.0};

// Every delivery inside the module; survives an unload that left the module
// mapped, so a new instance can see scans of the earlier one.
StripedCount g_in_scan;
// Managers not destroyed yet. An unload that gave up waiting for a scan
// skips destroy; its manager stays here, still in use by that scan.
// Freed at unload only when empty: those managers stay reachable.
std::vector<sctrl_manager *> *g_instances = new std::vector<sctrl_manager *>;
// Guards the push in init and the erase in destroy, which may run on different threads.
std::mutex g_instances_mu;

// Runs when the shared object is mapped, before any init. The clock has to be set on the attribute
// before pthread_cond_init, because it cannot be changed on a condition that already exists.
__attribute__((constructor)) void so_loaded()
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&m_timer_cond, &a);
    pthread_condattr_destroy(&a);
    TARN_LOG(4, "*** scanctrl_so_loaded() ***\n");
}

// The vector is deleted only when no manager is left in it. When one is left, the vector stays
// allocated, so that manager stays reachable.
__attribute__((destructor)) void so_unloading()
{
    TARN_LOG(4, "*** scanctrl_so_unloading() ***\n");
    pthread_cond_destroy(&m_timer_cond);
    if (g_instances->empty()) {
        delete g_instances;
        g_instances = nullptr;
    }
}

// Made first in scanctrl_tarn_module_receive_event, so every return path (refusals included) gives
// its count back. Init reads the total to decide whether an earlier instance's tables must be
// kept.
struct InScan {
    InScan() { g_in_scan.Add(1); }
    ~InScan() { g_in_scan.Add(-1); }
};

// Scoped hold of sctrl_mutex for blocks with a single exit. receive_event locks and unlocks by
// hand because its branches release the mutex at different points.
struct Lock {
    Lock() { pthread_mutex_lock(&sctrl_mutex); }
    ~Lock() { pthread_mutex_unlock(&sctrl_mutex); }
};

// Returns an absolute time on the given clock, seconds * g_wait_scale from now. Example: seconds
// 1.0, scale 0.25, tv_nsec 900000000 gives s = 0.25, whole = 0, and tv_nsec becomes 1150000000.
// That is carried once to tv_sec + 1 with tv_nsec 150000000. One carry is enough, because both
// parts added are below 1e9.
timespec deadline_in(double seconds, clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    const double s = seconds * g_wait_scale.load();
    const long whole = long(s);
    ts.tv_sec += whole;
    ts.tv_nsec += long((s - double(whole)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// ---- options ----------------------------------------------------------------

struct Option {
    const char *key;
    // def is written before the text is parsed, so an option missing from a later argument string
    // goes back to its default instead of keeping the earlier value.
    int32_t *value;
    int32_t def;
};

// Keys are matched exactly with strcmp, and the first match wins. The two uint32_t globals are
// reached through int32_t pointers: the truncated strtol value is stored into their bytes, so a
// text of -1 reads back as 4294967295.
const Option kOptions[] = {
    {"max_objs", &sctrl_max_objs, 8},
    {"mmap_threshold", &sctrl_mmap_threshold, 4096},
    {"audit_performance", &sctrl_audit_performance, 0},
    {"extract_file_count", &sctrl_extract_file_count, -1},
    {"extract_file_ratio", &sctrl_extract_file_ratio, -1},
    {"extract_file_size", &sctrl_extract_file_size, -1},
    {"active_content_quick", &sctrl_active_content_quick, 0},
    {"debug_kydt", &sctrl_debug_kydt, 0},
    {"virus_info_count", &sctrl_virus_info_count, 2147483647},
    {"object_info_count", &sctrl_object_info_count, 2147483647},
    {"error_info_count", &sctrl_error_info_count, 2147483647},
    {"debug_read_unit", &sctrl_debug_read_unit, 2147483647},
    {"miro_paging_enable", &sctrl_miro_paging_enable, 1},
    {"zentax_enable", &sctrl_zentax_enable, -1},
    {"zentax_telemetry_enable", &sctrl_zentax_telemetry_enable, 1},
    {"zentax_telemetry_thread_count", &sctrl_zentax_telemetry_thread_count, 3},
    {"zentax_telemetry_stop_timeout", &sctrl_zentax_telemetry_stop_timeout, 3},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable, 0},
    {"pelk_try_update", &sctrl_pelk_try_update, 1},
    {"pelk_ipresolve_mode", &sctrl_pelk_ipresolve_mode, 0},
    {"deep_scan_enable", &sctrl_deep_scan_enable, 1},
    {"hypersensitive_mode_enabled", &sctrl_hypersensitive_mode_enabled, -1},
    {"suspicious_trigger_type", reinterpret_cast<int32_t *>(&sctrl_suspicious_trigger_type), 0},
    {"xdr_wave_fields_enabled", &sctrl_xdr_wave_fields_enabled, -1},
    {"process_chain_info_size_threshold_kb", reinterpret_cast<int32_t *>(&sctrl_process_chain_info_size_threshold_kb),
     0},
};

// Called at the end of parse_arg, after the clamps, so the engine always sees the final values.
// Options not copied here never reach the engine from this module.
void options_to_engine()
{
    scanctrl_am_engine_options *o = am_engine_options();
    o->extract_file_count = sctrl_extract_file_count;
    o->extract_file_ratio = sctrl_extract_file_ratio;
    o->extract_file_size = sctrl_extract_file_size;
    o->zentax_enable = sctrl_zentax_enable;
    o->hypersensitive_mode_enabled = sctrl_hypersensitive_mode_enabled;
    o->suspicious_trigger_type = sctrl_suspicious_trigger_type;
    o->miro_paging_enable = sctrl_miro_paging_enable;
    o->filetype_cache_enable = sctrl_filetype_cache_enable;
    o->object_info_count = sctrl_object_info_count;
    o->virus_info_count = sctrl_virus_info_count;
    o->error_info_count = sctrl_error_info_count;
    o->debug_kydt = sctrl_debug_kydt;
}

// ---- results ------------------------------------------------------------------

void int_result(int value, void **result, uint64_t *result_size)
{
    // A caller without a result slot gets nothing. If malloc fails, result_size becomes 0 and
    // *result is left untouched. Otherwise the malloc'd int32 belongs to whoever holds *result.
    if (!result || !result_size)
        return;
    auto *p = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (!p) {
        *result_size = 0;
        return;
    }
    *p = value;
    *result = p;
    *result_size = sizeof(int32_t);
}

// Stores a record as the event's result with its destructor; an event that
// already carries a result keeps it and the record is freed.
void event_result(tarn_event_t *ev, void *data, uint64_t size, tarn_event_destructor_fn destructor)
{
    // The first result stored wins. A later record is passed straight to its own destructor, so
    // the caller must not use data after this call in either case.
    if (ev->result) {
        TARN_LOG(3, "event 0x%08x already carries a result", ev->event_id);
        destructor(data);
        return;
    }
    ev->result = data;
    ev->result_size = size;
    ev->result_destructor = destructor;
}

// These three adapters give the typed free functions the void* form that tarn_event_destructor_fn
// takes, so they can sit in an event's result or payload destructor slot.
void free_scan_result(void *p)
{
    tarn_event_free_scan_result(static_cast<tarn_scan_result *>(p));
}

void free_am_config(void *p)
{
    tarn_event_free_am_config(static_cast<tarn_am_config *>(p));
}

void free_rtscan_filter(void *p)
{
    tarn_event_free_rtscan_filter(static_cast<tarn_rtscan_filter *>(p));
}

// Sends a payload-less event from this module; 0 or -1.
int send_plain(uint32_t dst, uint32_t id, bool sync, uint32_t flags = 0)
{
    // The event carries no payload. It is released right after the send returns, in both the
    // synchronous and the asynchronous mode.
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev)
        return -1;
    ev->dst_module_id = dst;
    ev->src_module_id = TARN_MODULE_SCANCTRL;
    ev->event_id = id;
    ev->flags = flags;
    int rc = sync ? send_tarn_event_sync(ev) : send_tarn_event_async(ev);
    tarn_event_release(ev);
    return rc;
}

void scanctrl_loaded()
{
    // Sent asynchronously from start, and from a restart request when no scan object is working.
    int rc = send_plain(TARN_MODULE_DISPATCHER, TARN_EVENT_DISPATCHER_SCANCTRL_LOADED, false);
    if (rc == 0)
        TARN_LOG(5, "scanctrl - scanctrl_loaded() ok");
    else
        TARN_LOG(2, "scanctrl - scanctrl_loaded() failed: %d", rc);
}

void scanctrl_unloaded()
{
    // Sent from stop after the dispatcher table has been unregistered, so no new dispatcher events
    // arrive while rtscan is being told.
    int rc = send_plain(TARN_MODULE_RTSCAN, TARN_EVENT_COMMON_SCANCTRL_STOPPING, false);
    if (rc == 0)
        TARN_LOG(5, "scanctrl - scanctrl_unloaded() ok");
    else
        TARN_LOG(2, "scanctrl - scanctrl_unloaded() failed: %d", rc);
}

// ---- cloud-rating binding ------------------------------------------------------

void load_pelk_module(sctrl_manager *m)
{
    // With the weak declaration, an unresolved get_pelk_operations compares equal to null. The
    // call is then skipped and the library path below is tried.
    const pelk_operations *ops = get_pelk_operations ? get_pelk_operations() : nullptr;
    if (!ops) {
        /* From the library folder when it is there, and then only a file no
         * one else could have put there or changed; else as the loader
         * finds it among the system's. */
        const std::string path = TARNPrefix::GetInstance()->GetLibDir() + "libtarn_pelk.so";
        bool missing = false;
        // missing tells an absent file from a refused one. Three cases follow. If the file is
        // present and has no refusal reason, the full path is opened. If it is present and
        // refused, it is only logged and nothing is loaded. If it is absent, the reason is cleared
        // and the loader searches for the bare name.
        std::string why = tarn_file_refusal(path, &missing);
        const bool here = !missing;
        if (missing)
            why.clear();
        if (!why.empty()) {
            TARN_LOG(2, "load_pelk_module() %s refused: %s", path.c_str(), why.c_str());
        } else if (!(m->pelk_lib = dlopen(here ? path.c_str() : "libtarn_pelk.so", RTLD_NOW))) {
            const char *e = dlerror();
            TARN_LOG(2, "load_pelk_module() %s", e ? e : "dlopen failed");
        } else {
            TARN_LOG(2, "dlopen(libtarn_pelk.so) success %p", m->pelk_lib);
            // Clears any pending error, so a null from dlsym is read together with its own dlerror
            // text.
            dlerror();
            auto fn = reinterpret_cast<pelk_operations *(*)(void)>(dlsym(m->pelk_lib, "get_pelk_operations"));
            if (!fn) {
                const char *e = dlerror();
                TARN_LOG(2, "load_pelk_module() %s", e ? e : "no get_pelk_operations");
            } else {
                ops = fn();
            }
        }
    }
    if (!ops) {
        TARN_LOG(2, "pELK is not supporterd.");
        return;
    }
    // pelk_ops is kept even when init fails or is absent. pelk_ready needs both the table and a
    // handle, so such a manager is never used for reports, server checks or release.
    m->pelk_ops = ops;
    // The purge callback is scanctrl_send_purge_cache_event. The mode was already clamped to 0..2,
    // because init runs parse_arg before load_pelk_module.
    pelk_init_args args {scanctrl_send_purge_cache_event, sctrl_pelk_try_update, sctrl_pelk_ipresolve_mode};
    m->pelk_handle = ops->init ? ops->init(&args) : nullptr;
    if (!m->pelk_handle)
        TARN_LOG(2, "initialization pELK module error");
}

// Every use of the cloud-rating table in this file is guarded by this check, because either member
// may be null after load_pelk_module.
bool pelk_ready(const sctrl_manager *m)
{
    return m->pelk_ops && m->pelk_handle;
}

// ---- scheduler -------------------------------------------------------------------

void *schedulerFunc(void *)
{
    // The timer mutex is held except while the event goes out. Every SCTRL_SCHEDULER_PERIOD_S
    // (times the wait scale), the thread sends QUARANTINE_SIZE_CALC asynchronously to this module,
    // and handle_manager_query runs quarantine_check_usage for it.
    TARN_LOG(7, ">>> check quarantine dir scheduler func");
    int rc = 0;
    pthread_mutex_lock(&m_timer_mutex);
    // A spurious wake-up waits on; only the stop flag ends the thread.
    while (!__atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_SEQ_CST)) {
        timespec until = deadline_in(SCTRL_SCHEDULER_PERIOD_S, CLOCK_MONOTONIC);
        rc = 0;
        // The flag is read under m_timer_mutex before each wait, and stop_scheduler signals under
        // the same mutex. A stop therefore either is seen before the wait or wakes it.
        while (rc != ETIMEDOUT && !__atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_SEQ_CST))
            rc = pthread_cond_timedwait(&m_timer_cond, &m_timer_mutex, &until);
        // The inner loop ends only on a timeout or on the stop flag, so anything but a timeout
        // means stop. A timeout racing with a stop also leaves here.
        if (rc != ETIMEDOUT || __atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_SEQ_CST))
            break;
        // The mutex is dropped during the send, so stop_scheduler can take it to signal without
        // waiting for the event. The next deadline is taken after the lock is taken again, so each
        // period counts from then.
        pthread_mutex_unlock(&m_timer_mutex);
        TARN_LOG(7, "schedule check quarantine dir size...");
        if (send_plain(TARN_MODULE_SCANCTRL, TARN_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, false) != 0)
            TARN_LOG(4, "schedule alloc for tarn_event_t failed");
        pthread_mutex_lock(&m_timer_mutex);
    }
    pthread_mutex_unlock(&m_timer_mutex);
    TARN_LOG(7, "<<<check quarantine dir scheduler func rc=%d", rc);
    return nullptr;
}

// The caller sets sctrl_is_going_to_stop first. Without the flag, the signalled thread would only
// take the wake-up as spurious and wait again, and the join would block for good.
void stop_scheduler()
{
    if (!g_scheduler_running)
        return;
    pthread_mutex_lock(&m_timer_mutex);
    pthread_cond_signal(&m_timer_cond);
    pthread_mutex_unlock(&m_timer_mutex);
    pthread_join(m_threadScheduler, nullptr);
    g_scheduler_running = false;
}

// Globals a module loaded again over an earlier instance must not inherit.
void reset_globals()
{
    // Run at every init before parse_arg, so a module mapped again over an earlier instance starts
    // from the same state as a fresh load.
    final_xdr_wave_fields_enabled = 0;
    final_process_chain_info_size_threshold_kb = 128;
    am_engine_global_reset();
    sctrl_set_max_file_scan_size(0);
    sctrl_sap_enable = 0;
    quarantine_reset();
    __atomic_store_n(&sctrl_is_going_to_stop, 0, __ATOMIC_SEQ_CST);
}

} // namespace

extern "C" {

// Anything outside (0, 1] gives 1.0, so this can only shorten waits. NaN fails both comparisons
// and also gives 1.0.
void scanctrl_test_set_wait_scale(double scale)
{
    g_wait_scale.store(scale > 0 && scale <= 1.0 ? scale : 1.0);
}

// Sum over the stripes, counting deliveries of this and any earlier instance that are still
// inside.
int32_t scanctrl_in_scan_count(void)
{
    return g_in_scan.Load();
}

void parse_arg(const char *args)
{
    // The text is "key=value" pairs separated by commas. Defaults are set first, so
    // parse_arg(nullptr) leaves every option at its default.
    for (const Option &o : kOptions)
        *o.value = o.def;
    // The buffer is zeroed and one byte longer than SCTRL_OPTIONS_MAX, so the copy is always
    // terminated. Text longer than the limit is cut, which may shorten or break its last pair.
    char buf[SCTRL_OPTIONS_MAX + 1] = {};
    if (args)
        strncpy(buf, args, SCTRL_OPTIONS_MAX);
    // strsep keeps empty tokens: ",," ends the list like any pair without a
    // key or a value.
    char *rest = buf;
    // Example: "max_objs=4,,debug_kydt=1". max_objs becomes 4, the empty token stops the loop, and
    // debug_kydt keeps its default of 0. Unknown keys are skipped, and later pairs are still read.
    for (char *tok = strsep(&rest, ","); tok; tok = strsep(&rest, ",")) {
        char *eq = strchr(tok, '=');
        // A token with no '=', an empty key or an empty value ends the parse, and the pairs after
        // it are ignored. A value with no digits is read by strtol as 0.
        if (!eq || eq == tok || !eq[1])
            break;
        *eq = '\0';
        for (const Option &o : kOptions) {
            if (strcmp(o.key, tok) == 0) {
                *o.value = int32_t(strtol(eq + 1, nullptr, 10));
                break;
            }
        }
    }
    // Out-of-range values become the maximum, not 1. For example, max_objs=0 or max_objs=-3 both
    // give SCTRL_MAX_OBJS.
    if (sctrl_max_objs < 1 || sctrl_max_objs > SCTRL_MAX_OBJS)
        sctrl_max_objs = SCTRL_MAX_OBJS;
    // Only 0, 1 and 2 pass; any other mode falls back to 0 before the value reaches the
    // cloud-rating init.
    if (sctrl_pelk_ipresolve_mode < 0 || sctrl_pelk_ipresolve_mode > 2)
        sctrl_pelk_ipresolve_mode = 0;
    TARN_LOG(5, "mmap_threshold=%d", sctrl_mmap_threshold);
    TARN_LOG(5, "audit_performance=%d", sctrl_audit_performance);
    TARN_LOG(5, "extract_file_count=%d", sctrl_extract_file_count);
    TARN_LOG(5, "extract_file_radio=%d", sctrl_extract_file_ratio);
    TARN_LOG(5, "extract_file_size=%d", sctrl_extract_file_size);
    TARN_LOG(5, "active_content_quick=%d", sctrl_active_content_quick);
    TARN_LOG(5, "sctrl_debug_kydt=%d", sctrl_debug_kydt);
    TARN_LOG(5, "virus_info_count=%d", sctrl_virus_info_count);
    TARN_LOG(5, "object_info_count=%d", sctrl_object_info_count);
    TARN_LOG(5, "error_info_count=%d", sctrl_error_info_count);
    TARN_LOG(5, "debug_read_unit=%d", sctrl_debug_read_unit);
    TARN_LOG(5, "miro_paging_enable=%d", sctrl_miro_paging_enable);
    TARN_LOG(5, "zentax_enable=%d", sctrl_zentax_enable);
    TARN_LOG(5, "zentax_telemetry_enable=%d", sctrl_zentax_telemetry_enable);
    TARN_LOG(5, "zentax_telemetry_thread_count=%d", sctrl_zentax_telemetry_thread_count);
    TARN_LOG(5, "zentax_telemetry_stop_timeout=%d", sctrl_zentax_telemetry_stop_timeout);
    TARN_LOG(5, "filetype_cache_enable=%d", sctrl_filetype_cache_enable);
    TARN_LOG(5, "pelk_try_update=%d", sctrl_pelk_try_update);
    TARN_LOG(5, "pelk_ipresolve_mode=%d", sctrl_pelk_ipresolve_mode);
    TARN_LOG(5, "deep_scan_enable=%d", sctrl_deep_scan_enable);
    TARN_LOG(5, "hypersensitive_mode_enabled=%d", sctrl_hypersensitive_mode_enabled);
    TARN_LOG(5, "suspicious_trigger_type=%u", sctrl_suspicious_trigger_type);
    TARN_LOG(5, "xdr_wave_fields_enabled_level=%d", sctrl_xdr_wave_fields_enabled);
    TARN_LOG(5, "process_chain_info_size_threshold_kb=%u", sctrl_process_chain_info_size_threshold_kb);
    options_to_engine();
}

// Passed to the cloud-rating init as its purge callback. It sends synchronously to rtscan and
// returns the send's code, or -1 when no event could be allocated.
int scanctrl_send_purge_cache_event(void)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        TARN_LOG(2, "tarn_event_alloc() failed");
        return -1;
    }
    ev->dst_module_id = TARN_MODULE_RTSCAN;
    ev->src_module_id = TARN_MODULE_SCANCTRL;
    ev->event_id = TARN_EVENT_RTSCAN_PURGE_CACHES;
    TARN_LOG(6, "send_tarn_event_sync(TARN_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
    int rc = send_tarn_event_sync(ev);
    TARN_LOG(6, "send_tarn_event_sync(TARN_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
    tarn_event_release(ev);
    return rc;
}

// ---- life cycle -----------------------------------------------------------------

void *scanctrl_tarn_module_init(const char *args)
{
    // Test only: shortened waits, taken only in a test root (QOA_ROOT) so an
    // installed daemon never runs with them.
    const char *scale = getenv("QOA_ROOT") ? getenv("TARN_TEST_BACKOFF_SCALE") : nullptr;
    // strtod on text without a number returns 0, which scanctrl_test_set_wait_scale turns into
    // 1.0.
    if (scale)
        scanctrl_test_set_wait_scale(strtod(scale, nullptr));
    // reset_globals must come before parse_arg and the table loads, so nothing an earlier instance
    // left in the globals leaks into this one.
    reset_globals();
    parse_arg(args);
    // Started with the parsed thread count and enable flag. destroy stops it with the
    // zentax_telemetry_stop_timeout option.
    am_engine_start_telemetry_service(sctrl_zentax_telemetry_thread_count, sctrl_zentax_telemetry_enable);
    // Scans of an earlier instance still read the two tables: keep them.
    const bool held = g_in_scan.Load() > 0;
    // While scans of an earlier instance are inside, the cache, the data type table, the SAP state
    // and the clean-copy sweep are all left alone, so those scans keep reading what they started
    // with.
    if (held) {
        TARN_LOG(3, "SCTRL: %d scan(s) of the earlier instance still inside, tables kept", g_in_scan.Load());
    } else {
        topNScannedFiles.FlushCache();
        ResetDataTypeTable();
        // The path is relative, so the table is read from the process's working directory. The
        // debug dump goes to the same directory.
        InitDataTypeTable("./dt.ini");
        if (sctrl_debug_kydt)
            DumpDataTypeTable("./dt_kydt.dbg");
        am_engine_sap_init();
        am_engine_sweep_clean_copies();
    }
    // calloc zeroes the manager: every objs slot is null, stopping and working are 0, and the
    // cloud-rating fields are null until load_pelk_module fills them.
    auto *m = static_cast<sctrl_manager *>(calloc(1, sizeof(sctrl_manager)));
    if (!m) {
        TARN_LOG(3, "SCTRL initialization failed.");
        if (!held)
            ResetDataTypeTable();
        return nullptr;
    }
    m->obj_count = uint16_t(sctrl_max_objs);
    m->current = SCTRL_NO_OBJECT;
    m->config_manager = scanctrl_am_config_manager_new();
    m->vm_manager = scanctrl_am_vm_manager_new();
    // Loaded before the manager check, so the failure path below goes through destroy, which also
    // releases the cloud-rating handle and the library.
    load_pelk_module(m);
    if (!m->config_manager || !m->vm_manager) {
        TARN_LOG(3, "scanctrl_tarn_module_init");
        // destroy also stops telemetry, uninstalls the factory, calls am_engine_sap_fini and
        // resets the data type table. This manager was never pushed to g_instances, so the erase
        // there finds nothing.
        scanctrl_tarn_module_destroy(m);
        return nullptr;
    }
    // A restore or a guest copy of that earlier instance may have its
    // staging file in a store: leftovers wait for the next start. Every
    // delivery counts (scans, restores, deletes), not scans alone.
    if (held)
        TARN_LOG(4, "SCTRL: quarantine sweep held back while deliveries of the earlier instance (scans, restores, "
                    "deletes) are inside");
    else
        quarantine_sweep();
    quarantine_check_usage();
    // Back pointers from both sub-managers; they are set only after the sweep and usage check,
    // once init can no longer fail.
    m->config_manager->sctrl_manager = m;
    m->vm_manager->sctrl_manager = m;
    m->pelk_enable = 0;
    // New scan configurations get their engine object from the current
    // scan object (called under sctrl_mutex).
    am_engine_install_factory([](void *mgr) -> scanctrl_am_engine_manager_t * {
        auto *sm = static_cast<sctrl_manager *>(mgr);
        if (!sm || sm->current >= SCTRL_MAX_OBJS || !sm->objs[sm->current])
            return nullptr;
        return sm->objs[sm->current]->engine_manager;
    });
    {
        std::lock_guard<std::mutex> g(g_instances_mu);
        // Pushed last, so a failed init never enters the list and destroy's erase stays a no-op
        // for it.
        g_instances->push_back(m);
    }
    TARN_LOG(7, "SCTRL module has initialized.");
    return m;
}

void scanctrl_tarn_module_destroy(void *ctx)
{
    auto *m = static_cast<sctrl_manager *>(ctx);
    if (!m) {
        TARN_LOG(3, "scanctrl_tarn_module_destroy(): sctrl_M is null.");
        return;
    }
    // Telemetry stops first, before the objects it may report on are ended.
    am_engine_stop_telemetry_service(sctrl_zentax_telemetry_stop_timeout);
    for (auto &obj : m->objs) {
        if (obj) {
            sctrl_do_end(obj);
            obj = nullptr;
        }
    }
    scanctrl_am_vm_manager_delete(m->vm_manager);
    scanctrl_am_config_manager_delete(m->config_manager);
    // release runs before dlclose, because when the library was opened here the release function
    // lives in its mapped code.
    if (pelk_ready(m) && m->pelk_ops->release)
        m->pelk_ops->release(m->pelk_handle);
    if (m->pelk_lib)
        dlclose(m->pelk_lib);
    {
        std::lock_guard<std::mutex> g(g_instances_mu);
        g_instances->erase(std::remove(g_instances->begin(), g_instances->end(), m), g_instances->end());
    }
    free(m);
    am_engine_install_factory(nullptr);
    am_engine_sap_fini();
    ResetDataTypeTable();
    TARN_LOG(7, "SCTRL module has destroyed.");
}

int scanctrl_tarn_module_start(void *ctx)
{
    // Returns SCTRL_RC_NOT_READY for a null context before touching any state except the scheduler
    // flag.
    auto *m = static_cast<sctrl_manager *>(ctx);
    g_scheduler_running = false;
    if (!m) {
        TARN_LOG(3, "scanctrl_tarn_module_start(): sctrl_M is null.");
        return SCTRL_RC_NOT_READY;
    }
    {
        Lock lock;
        m->stopping = 0;
    }
    __atomic_store_n(&sctrl_is_going_to_stop, 0, __ATOMIC_SEQ_CST);
    // The count 6 passed to TARNDispatchEventRegister matches the six entries here; adding an
    // entry means changing both.
    static const TARNDispatchEventEntry table[] = {
        {TARN_EVENT_DISPATCHER_QUERY_VM_SCAN_STATE, 2, 0, 0}, {TARN_EVENT_DISPATCHER_VM_DELETED, 2, 0, 0},
        {TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},       {TARN_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
        {TARN_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0},      {TARN_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
    };
    TARNDispatchEventRegister(TARN_MODULE_SCANCTRL, 6, table);
    scanctrl_loaded();
    // The thread is created after the stop flag is cleared; otherwise it would see the flag and
    // end at once.
    int rc = pthread_create(&m_threadScheduler, nullptr, schedulerFunc, nullptr);
    if (rc != 0) {
        TARN_LOG(3, "pthread_create() schedule failed: rc=%d", rc);
        return SCTRL_RC_NO_THREAD;
    }
    g_scheduler_running = true;
    TARN_LOG(7, "SCTRL module has started.");
    return 0;
}

int scanctrl_tarn_module_stop(void *ctx)
{
    auto *m = static_cast<sctrl_manager *>(ctx);
    if (!m)
        return SCTRL_RC_NOT_READY;
    // The order matters. The flag first makes new scan requests return at once, the scheduler is
    // joined, and the dispatcher table is dropped so no new events come. Only then are working
    // objects waited for.
    __atomic_store_n(&sctrl_is_going_to_stop, 1, __ATOMIC_SEQ_CST);
    stop_scheduler();
    TARNDispatchEventUnregister(TARN_MODULE_SCANCTRL, 0, nullptr);
    scanctrl_unloaded();
    {
        Lock lock;
        // The waiter count is raised before any running count is read. receive_event signals
        // sctrl_cond only when it sees this above 0 after dropping its own count.
        __atomic_add_fetch(&g_stop_waiters, 1, __ATOMIC_SEQ_CST);
        for (int pass = 1; pass <= SCTRL_STOP_PASSES; ++pass) {
            // Set again on each pass. receive_event refuses every event once it reads stopping ==
            // 1 under the mutex.
            m->stopping = 1;
            for (sctrl_obj *obj : m->objs)
                if (obj)
                    obj->shutdown = 1;
            // No working object, so there is nothing to wait for and no clean is needed.
            if (m->working == 0)
                break;
            // Each pass cleans, checks again, and waits at most one second (scaled) for a signal.
            // The last pass does not wait. After SCTRL_STOP_PASSES passes stop goes on and returns
            // 0, whether or not objects are still working.
            sctrl_manager_clean(m);
            if (pass == SCTRL_STOP_PASSES || m->working == 0)
                break;
            TARN_LOG(7, "SCTRL module stop pending...");
            // CLOCK_REALTIME here because sctrl_cond was made with PTHREAD_COND_INITIALIZER and
            // keeps the default clock.
            timespec until = deadline_in(1.0, CLOCK_REALTIME);
            pthread_cond_timedwait(&sctrl_cond, &sctrl_mutex, &until);
        }
        __atomic_sub_fetch(&g_stop_waiters, 1, __ATOMIC_SEQ_CST);
    }
    // The cloud-rating server check stops only after the wait, so scans that finished late could
    // still use it.
    if (pelk_ready(m))
        m->pelk_ops->stop_server_check(m->pelk_handle);
    topNScannedFiles.FlushCache();
    TARN_LOG(7, "SCTRL module has stopped.");
    return 0;
}

uint32_t scanctrl_tarn_module_interested_event(void)
{
    return TARN_MODULE_SCANCTRL;
}

uint32_t scanctrl_tarn_module_id(void)
{
    return TARN_MODULE_SCANCTRL;
}

// Only the flag is set. The scheduler is not woken, so it ends at the end of its current period
// unless stop_scheduler signals it.
void scanctrl_tarn_module_notify_stop(void *)
{
    __atomic_store_n(&sctrl_is_going_to_stop, 1, __ATOMIC_SEQ_CST);
}

} // extern "C"

namespace {

void notify_stop_slot(void *ctx)
{
    scanctrl_tarn_module_notify_stop(ctx);
}

// The slots are positional, in the order of tarn_module_operations; the eighth is left null.
// get_tarn_operations hands out this table.
tarn_module_operations scanctrl_tarn_module_ope = {
    scanctrl_tarn_module_init,      scanctrl_tarn_module_destroy,         scanctrl_tarn_module_start,
    scanctrl_tarn_module_stop,      scanctrl_tarn_module_interested_event, scanctrl_tarn_module_receive_event,
    scanctrl_tarn_module_id,        nullptr,                               notify_stop_slot,
};

// ---- handlers of the event dispatch ---------------------------------------------

// {guest identifier, profile type}: the payload of the configuration queries.
struct ProfileQuery {
    // Copied by layout from the event payload; vm_id is read as text by the config lookup.
    char vm_id[TARN_VM_ID_LEN];
    int32_t profile_type;
};

// payload_size 0 is taken as "size unknown" and accepted. A size that is given but smaller than
// the struct refuses the query.
const ProfileQuery *profile_query(const tarn_event_t *ev)
{
    if (!ev->payload || (ev->payload_size != 0 && ev->payload_size < sizeof(ProfileQuery)))
        return nullptr;
    return static_cast<const ProfileQuery *>(ev->payload);
}

// A payload text, bounded by the payload size when one is given.
std::string payload_text(const tarn_event_t *ev)
{
    // With a size, the text ends at the first NUL or after size bytes. For example, "vm1\0junk"
    // with size 8 gives "vm1", and "abcd" with size 3 gives "abc". Without a size, the payload
    // must be NUL-terminated.
    const char *p = static_cast<const char *>(ev->payload);
    if (!p)
        return std::string();
    return ev->payload_size ? std::string(p, strnlen(p, ev->payload_size)) : std::string(p);
}

void handle_delete_vm(sctrl_manager *m, const tarn_event_t *ev)
{
    if (!m->vm_manager) {
        TARN_LOG(3, "NULL == sctrl_M->m_pvm_manager %s", "handle_delete_vm");
        return;
    }
    // Texts longer than SCANCTRL_VM_ID_LEN are cut to that length before the lookup.
    std::string id = payload_text(ev);
    if (id.size() > SCANCTRL_VM_ID_LEN)
        id.resize(SCANCTRL_VM_ID_LEN);
    // With no payload there is nothing to look up, so the empty id only goes to the "not found"
    // log.
    scanctrl_am_vm *vm = ev->payload ? scanctrl_am_vm_find(m->vm_manager, id.c_str(), 1) : nullptr;
    if (vm) {
        TARN_LOG(7, "vm found, and delete [%s]", id.c_str());
        // Unlinked from the manager before it is deleted, so the manager's table never holds a
        // freed guest.
        scanctrl_am_vm_unlink(m->vm_manager, vm);
        scanctrl_am_vm_delete(vm);
    } else {
        TARN_LOG(3, "vm not found [%s]", id.c_str());
    }
}

void handle_restore_delete(sctrl_manager *m, tarn_event_t *ev, bool restore, void **result, uint64_t *size)
{
    // The payload is a quarantine id for a restore and a file path for a delete. The answer is
    // always an int result: -1 for a missing manager or payload, otherwise the return of
    // restore_file or delete_file.
    const char *fn = restore ? "restore_file" : "delete_file";
    if (!m->vm_manager) {
        TARN_LOG(3, "NULL == sctrl_M->m_pvm_manager %s", fn);
        int_result(-1, result, size);
        return;
    }
    if (!ev->payload) {
        TARN_LOG(3, "%s %s", restore ? "NULL == qid" : "NULL == file_path", fn);
        int_result(-1, result, size);
        return;
    }
    std::string text = payload_text(ev);
    int_result(restore ? restore_file(text.c_str()) : delete_file(text.c_str()), result, size);
}

// The payload is the path of the report to write. An LRU-type cache writes nothing, so the file is
// left created and empty.
void handle_topn(const tarn_event_t *ev)
{
    TARN_LOG(7, "[TOPN %s Cache] type=%d, size=%u", "Scanned File", topNScannedFiles.GetCacheType(),
             topNScannedFiles.Size());
    if (!ev->payload)
        return;
    const std::string path = payload_text(ev);
    // Named by the peer and written as root: never through a planted link,
    // and never waiting on a FIFO's reader (no reader fails the open, a full
    // pipe fails the write, both logged).
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        TARN_LOG(3, "[TOPN] cannot open %s: %s", path.c_str(), strerror(errno));
        return;
    }
    // A successful fdopen owns fd, and fclose closes it. Only when fdopen fails must the
    // descriptor be closed by hand.
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        return;
    }
    const int type = topNScannedFiles.GetCacheType();
    if (type != TARN_CACHE_LRU) {
        // Only the first SCTRL_TOPN_REPORT ranked entries are written, numbered from 1; a shorter
        // list writes all of its entries.
        auto list = topNScannedFiles.RankedList();
        const size_t n = std::min<size_t>(list.size(), SCTRL_TOPN_REPORT);
        for (size_t i = 0; i < n; ++i) {
            const auto &r = list[i];
            fprintf(fp, "Top %d %s [%d]:\n", SCTRL_TOPN_REPORT, "Scanned File", int(i + 1));
            fprintf(fp, " Name                 = %s\n", r.value.name.c_str());
            fprintf(fp, " Count                = %ju\n", uintmax_t(r.count));
            fprintf(fp, " LastScanDuration(us) = %ju\n", uintmax_t(r.time_us));
            topNScannedFiles.DumpTopNMetadataToFile(fp, r);
            TARN_LOG(7, "[TOP%d][%d] count=%ju, lastProcessedTimeInUs=%ju, %s", SCTRL_TOPN_REPORT, int(i + 1),
                     uintmax_t(r.count), uintmax_t(r.time_us), r.value.name.c_str());
        }
    }
    // The answer stays 0; a report cut by a full disk is at least said.
    bool ok = !ferror(fp);
    // fclose is on the left of &&, so it always runs, even when the stream already had an error.
    ok = fclose(fp) == 0 && ok;
    if (!ok)
        TARN_LOG(3, "[TOPN] writing %s failed: %s", path.c_str(), strerror(errno));
}

int handle_metrics(tarn_event_t *ev)
{
    // The sender must have placed a METRICS-type dispatch result in ev->result. Its data is the
    // block filled here; any other result is refused with SCTRL_RC_BAD_RESULT.
    auto *dr = static_cast<EventDispatchResult *>(ev->result);
    if (!IsValidEventDispatchResult(dr, TARN_DISPATCH_RESULT_TYPE_METRICS)) {
        TARN_LOG(3, "Invalide dispatch result pointer");
        return SCTRL_RC_BAD_RESULT;
    }
    auto *block = static_cast<tarn_metrics_block_t *>(dr->data);
    int mode = 0, enabled = 0;
    uint32_t word = 0;
    char *metrics = nullptr, *telemetry = nullptr;
    // The engine allocates the two texts. They are freed right after set_text returns, and
    // set_text is handed null when the engine gives none.
    am_engine_get_telemetry(&mode, &word, &enabled, &metrics, &telemetry);
    block->zenta_scan_flag = uint32_t(mode);
    block->zenta_disable_reason = word;
    block->zenta_telemetry_enable = uint8_t(enabled);
    tarn_metrics_block_set_text(block, 2341, metrics);
    tarn_metrics_block_set_text(block, 2342, telemetry);
    TARN_LOG(7, "scanctrl_tarn_module_receive_event(): zentax ScanFlag: %d", mode);
    TARN_LOG(7, "scanctrl_tarn_module_receive_event(): zentax DisableReason: %d", int(word));
    TARN_LOG(7, "scanctrl_tarn_module_receive_event(): zentax TelemetryEnabled: %d", enabled);
    TARN_LOG(7, "scanctrl_tarn_module_receive_event(): zentax metrics: %s", metrics ? metrics : "");
    TARN_LOG(7, "scanctrl_tarn_module_receive_event(): zentax telemetry: %s", telemetry ? telemetry : "");
    free(metrics);
    free(telemetry);
    char *topn = nullptr;
    topNScannedFiles.GetTopNMetrics(&topn, SCTRL_TOPN_REPORT, true);
    tarn_metrics_block_set_text(block, 2335, topn);
    free(topn);

    memset(block->kycpr_pattern_version, 0, sizeof block->kycpr_pattern_version);
    // The pattern field is zeroed first, so it stays empty if the event cannot be allocated or no
    // entry matches. handle_metrics runs after receive_event has released sctrl_mutex, so this
    // synchronous send to this module can take it.
    tarn_event_t *q = tarn_event_alloc(0);
    if (q) {
        q->dst_module_id = TARN_MODULE_SCANCTRL;
        q->src_module_id = TARN_MODULE_SCANCTRL;
        q->event_id = TARN_EVENT_SCANENGINE_GET_PATTERNS_VER;
        send_tarn_event_sync(q);
        // The list is detached from the event before release and freed after the walk with
        // tarn_event_free_patterns_version.
        auto *list = static_cast<tarn_patterns_version *>(q->result);
        q->result = nullptr;
        q->result_size = 0;
        tarn_event_release(q);
        static const char kName[] = "ZENTA Kycpr Pattern";
        // Entries are matched on the name's prefix, and the first match wins.
        for (const tarn_patterns_version *p = list; p; p = p->next) {
            if (strncmp(p->name, kName, sizeof kName - 1) == 0) {
                // Example: major 1, minor 23, build 4 gives "102304". snprintf cuts the text at
                // the size of the field.
                snprintf(block->kycpr_pattern_version, sizeof block->kycpr_pattern_version, "%ld%03d%02d",
                         long(p->major), int(p->minor), int(p->build));
                TARN_LOG(7, "scanctrl_tarn_module_receive_event(): zenta kycpr ptn version: %s",
                         block->kycpr_pattern_version);
                break;
            }
        }
        tarn_event_free_patterns_version(list);
    }
    return 0;
}

// The cache is flushed here, and the restart goes out asynchronously, to be handled under
// sctrl_mutex by receive_event's RESTART branch. The answer is 0 even when that send fails.
int handle_pattern_update()
{
    topNScannedFiles.FlushCache();
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev)
        return SCTRL_RC_BAD_RESULT;
    ev->dst_module_id = TARN_MODULE_SCANCTRL;
    ev->src_module_id = TARN_MODULE_SCANCTRL;
    ev->event_id = TARN_EVENT_SCANENGINE_RESTART;
    int rc = send_tarn_event_async(ev);
    if (rc != 0)
        TARN_LOG(3, "Send event to restart SCTRLENGINE failed: %d", rc);
    tarn_event_release(ev);
    return 0;
}

int handle_clone_xqc(sctrl_obj *obj, tarn_event_t *ev)
{
    // ev->result must point at a uint64_t the sender owns. It is zeroed before the lookup, so
    // every later failure leaves 0 in it.
    auto *out = static_cast<uint64_t *>(ev->result);
    const char *p = static_cast<const char *>(ev->payload);
    // The identifier stays the sender's.
    ev->payload = nullptr;
    ev->payload_size = 0;
    if (!p || !out)
        return 14;
    *out = 0;
    // The buffer is one byte longer than the copied span, so the id is always terminated, even
    // when it fills TARN_VM_ID_LEN.
    char id[TARN_VM_ID_LEN + 1] = {};
    memcpy(id, p, strnlen(p, TARN_VM_ID_LEN));
    scanctrl_am_config_info *info = sctrl_am_get_config_info_by_uuid(obj, id, TARN_PROFILE_TYPE_REALTIME);
    if (!info)
        return 14;
    scanctrl_am_engine_t *engine = nullptr;
    {
        // The engine is read and referenced under sctrl_mutex, so it cannot be released between
        // the two steps. The clone itself then runs without the lock.
        Lock lock;
        engine = info->engine ? am_engine_ref(static_cast<scanctrl_am_engine_t *>(info->engine)) : nullptr;
    }
    // The clone is called even when no engine is set; its code is returned after the engine and
    // config references are dropped.
    int rc = am_engine_clone_xqc(out, engine);
    if (engine)
        am_engine_unref(engine);
    am_config_info_ref_dec(info);
    return rc;
}

int handle_object_query(sctrl_manager *m, sctrl_obj *obj, tarn_event_t *ev, void **result, uint64_t *size)
{
    switch (ev->event_id) {
    // Each lookup returns a referenced config info, which is dropped once its value has been read.
    // This query answers -2 when the payload is short, the guest is unknown or it has no
    // configuration.
    case TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG: {
        const ProfileQuery *q = profile_query(ev);
        scanctrl_am_config_info *info = q ? sctrl_am_get_config_info_by_uuid(obj, q->vm_id, q->profile_type) : nullptr;
        int id = -2;
        if (info) {
            id = info->pconfig ? info->pconfig->config_id : -2;
            am_config_info_ref_dec(info);
        }
        int_result(id, result, size);
        return 0;
    }
    case TARN_EVENT_SCANENGINE_GET_PATTERNS_VER:
        return sctrl_get_patterns_version(obj->engine_manager, ev);
    // The copy is made before the reference is dropped, so the config cannot go away while it is
    // copied. The event then owns the copy through free_am_config.
    case TARN_EVENT_SCANENGINE_GET_DUP_MS_CONFIG: {
        const ProfileQuery *q = profile_query(ev);
        scanctrl_am_config_info *info = q ? sctrl_am_get_config_info_by_uuid(obj, q->vm_id, q->profile_type) : nullptr;
        if (!info)
            return SCTRL_RC_NO_COPY;
        tarn_am_config *copy = tarn_am_config_copy(info->pconfig);
        am_config_info_ref_dec(info);
        if (!copy) {
            TARN_LOG(3, "tarn_am_config_t_copy() ERROR.");
            return SCTRL_RC_NO_COPY;
        }
        event_result(ev, copy, sizeof(tarn_am_config), free_am_config);
        return 0;
    }
    // With no filter the event gets no result, yet the answer is still 0.
    case TARN_EVENT_COMMON_START_ODS: {
        const ProfileQuery *q = profile_query(ev);
        scanctrl_am_config_info *info = q ? sctrl_am_get_config_info_by_uuid(obj, q->vm_id, q->profile_type) : nullptr;
        if (info) {
            tarn_rtscan_filter *f = generate_rtscan_filter(info);
            am_config_info_ref_dec(info);
            if (f)
                event_result(ev, f, sizeof(tarn_rtscan_filter), free_rtscan_filter);
        }
        return 0;
    }
    case TARN_EVENT_COMMON_STOP_ODS:
        return 0;
    // Both queries only reset the quarantine status and answer 0.
    case TARN_EVENT_DISPATCHER_QUERY_VM_SCAN_STATE:
    case TARN_EVENT_SCANENGINE_QUERY_VM:
        quarantine_reset_status();
        return 0;
    case TARN_EVENT_SCANENGINE_CLONE_XQC:
        return handle_clone_xqc(obj, ev);
    default:
        (void)m;
        return 0;
    }
}

// These eight ids go to handle_scan_request. deliver treats three of them apart from the rest.
bool is_scan_event(uint32_t id)
{
    switch (id) {
    case TARN_EVENT_DISPATCHER_SCAN_SYNC:
    case TARN_EVENT_DISPATCHER_SCAN_SYNC_2:
    case TARN_EVENT_DISPATCHER_SCAN_SYNC_3:
    case TARN_EVENT_SCANENGINE_SCAN_SYNC_1:
    case TARN_EVENT_SCANENGINE_SCAN_SYNC_2:
    case TARN_EVENT_SCANENGINE_SCAN_SYNC:
    case TARN_EVENT_COMMON_SCAN_SYNC_1:
    case TARN_EVENT_COMMON_SCAN_SYNC_2:
        return true;
    default:
        return false;
    }
}

// These seven ids are handled after sctrl_mutex is released and without taking a running reference
// on the scan object; they still need a current index to get this far.
bool is_manager_query(uint32_t id)
{
    switch (id) {
    case TARN_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE:
    case TARN_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE:
    case TARN_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC:
    case TARN_EVENT_SCANENGINE_GET_ENGINE_VER:
    case TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES:
    case TARN_EVENT_DISPATCHER_GET_METRICS:
    case TARN_EVENT_SCANENGINE_SUSPICIOUS_EVENT:
        return true;
    default:
        return false;
    }
}

int handle_manager_query(sctrl_manager *m, tarn_event_t *ev, void **result, uint64_t *size)
{
    switch (ev->event_id) {
    case TARN_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE:
        handle_restore_delete(m, ev, true, result, size);
        return 0;
    case TARN_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE:
        handle_restore_delete(m, ev, false, result, size);
        return 0;
    case TARN_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC:
        quarantine_check_usage();
        return 0;
    case TARN_EVENT_SCANENGINE_GET_ENGINE_VER:
        return sctrl_get_engine_version(ev);
    case TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES:
        handle_topn(ev);
        return 0;
    case TARN_EVENT_DISPATCHER_GET_METRICS:
        return handle_metrics(ev);
    // The payload is read as a scan result; the handler's code is returned as it stands.
    case TARN_EVENT_SCANENGINE_SUSPICIOUS_EVENT: {
        TARN_LOG(7, ">>Receive Event: TARN_EVENT_SCANENGINE_SUSPICIOUS_EVENT");
        int rc = sctrl_process_suspicious_event(static_cast<tarn_scan_result *>(ev->payload));
        TARN_LOG(7, "<<Receive Event: TARN_EVENT_SCANENGINE_SUSPICIOUS_EVENT");
        return rc;
    }
    default:
        return 0;
    }
}

// Declared here so scanctrl_tarn_module_receive_event, above its definition, can call it.
int handle_scan_request(sctrl_manager *m, sctrl_obj *obj, tarn_event_t *ev);

} // namespace

extern "C" {

tarn_module_operations *get_tarn_operations(void)
{
    return &scanctrl_tarn_module_ope;
}

int scanctrl_tarn_module_receive_event(void *ctx, tarn_event_t *ev, void **result, uint64_t *result_size)
{
    // Made before any check, so refused calls count too while they are inside.
    InScan in;
    auto *m = static_cast<sctrl_manager *>(ctx);
    if (!m) {
        TARN_LOG(3, "SCTRL object has NOT been initialized.");
        return SCTRL_RC_NOT_READY;
    }
    if (!ev) {
        TARN_LOG(3, "Event is empty.");
        return SCTRL_RC_NO_EVENT;
    }
    // The mutex is released on every path before the function returns or dispatches to a handler.
    tarn_mutex_lock_spinning(&sctrl_mutex);
    // More than one working object triggers a clean before the state check. It runs at entry, and
    // again after a restart has changed the objects.
    auto housekeeping = [m] {
        if (m->working > 1) {
            TARN_LOG(5, "We found that there are more than 1 working objects: %d", m->working);
            sctrl_manager_clean(m);
        }
        sctrl_manager_check_state(m);
    };
    housekeeping();
    // Once stop has set stopping, every event is refused here, before any handler can touch the
    // manager.
    if (m->stopping == 1) {
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(3, "Receiving shutdown. SCTRL object might be destroyed.");
        return SCTRL_RC_NOT_READY;
    }
    const uint32_t id = ev->event_id;
    switch (id) {
    // Handled entirely under sctrl_mutex; the cache is flushed before the new configuration is
    // applied.
    case TARN_EVENT_DISPATCHER_GLOBAL_CONFIG: {
        TARN_LOG(6, ">>Receive Event: TARN_EVENT_DISPATCHER_GLOBAL_CONFIG");
        topNScannedFiles.FlushCache();
        dump_global_config(static_cast<const tarn_global_config *>(ev->payload));
        int rc = scanctrl_tarn_module_handle_global_config_event(m, ev, result, result_size);
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(6, "<<Receive Event: TARN_EVENT_DISPATCHER_GLOBAL_CONFIG");
        return rc;
    }
    case TARN_EVENT_SCANENGINE_RESTART: {
        TARN_LOG(6, ">>Receive Event: TARN_EVENT_SCANENGINE_RESTART");
        int rc = 0;
        // With no working object, a restart only tells the dispatcher again that the module is
        // loaded.
        if (m->working > 0)
            rc = scanctrl_restart_sctrl(m);
        else
            scanctrl_loaded();
        housekeeping();
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(6, "<<Receive Event: TARN_EVENT_SCANENGINE_RESTART");
        return rc;
    }
    // The mutex is released first, because handle_pattern_update allocates and sends an event and
    // holds no manager state.
    case TARN_EVENT_DISPATCHER_PATTERN_UPDATE: {
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(6, ">>Receive Event: TARN_EVENT_DISPATCHER_PATTERN_UPDATE");
        int rc = handle_pattern_update();
        TARN_LOG(6, "<<Receive Event: TARN_EVENT_DISPATCHER_PATTERN_UPDATE");
        return rc;
    }
    default:
        break;
    }
    if (id == TARN_EVENT_DISPATCHER_VM_CONFIG) {
        /* Taken with or without a scan object: the guest table is the
         * manager's, and the object a later global configuration, pattern
         * update or restart brings makes the engines of every profile in it.
         * Refused here, a guest's stored document applied before the engine
         * could load (a start whose pattern links were not made yet) would
         * be lost until the agent sent it again. */
        TARN_LOG(6, ">>Receive Event: TARN_EVENT_DISPATCHER_VM_CONFIG");
        // current at or past SCTRL_MAX_OBJS means no scan object exists. The guest configuration
        // is still stored and only logged.
        if (m->current >= SCTRL_MAX_OBJS)
            TARN_LOG(4, "vm config kept without a scan engine: its engines are made with the first scan object");
        topNScannedFiles.FlushCache();
        int rc = scanctrl_tarn_module_handle_am_assignment_event(m, ev, result, result_size);
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(6, "<<Receive Event: TARN_EVENT_DISPATCHER_VM_CONFIG");
        return rc;
    }
    // Every event below needs a current index; without one the event is refused.
    if (m->current >= SCTRL_MAX_OBJS) {
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(3, "SCTRL object has NOT been initialized.");
        return SCTRL_RC_NOT_READY;
    }
    // Guest deletes run under sctrl_mutex because they change the manager's guest table.
    if (id == TARN_EVENT_DISPATCHER_VM_DELETED || id == TARN_EVENT_COMMON_DELETE_VM) {
        TARN_LOG(6, ">>Receive Event: TARN_EVENT_COMMON_DELETE_VM");
        handle_delete_vm(m, ev);
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(6, "<<Receive Event: TARN_EVENT_COMMON_DELETE_VM");
        return 0;
    }
    // The index check above already passed, but these handlers work only on the manager and module
    // globals.
    if (is_manager_query(id)) {
        pthread_mutex_unlock(&sctrl_mutex);
        return handle_manager_query(m, ev, result, result_size);
    }
    // The slot is read under the lock and its running count raised before the unlock, so a clean
    // running under the mutex sees the object as in use.
    sctrl_obj *obj = m->objs[m->current];
    if (!obj) {
        pthread_mutex_unlock(&sctrl_mutex);
        TARN_LOG(3, "SCTRL object has NOT been initialized.");
        return SCTRL_RC_NOT_READY;
    }
    obj->running.Add(1);
    pthread_mutex_unlock(&sctrl_mutex);

    int rc = is_scan_event(id) ? handle_scan_request(m, obj, ev) : handle_object_query(m, obj, ev, result, result_size);

    // The count drops without the lock, which every scan would otherwise
    // take a second time; only a stop waits on sctrl_cond for counts to
    // reach 0. Both sides are sequentially consistent: the stop announces
    // itself before it reads the counts, this side drops its count before it
    // reads the announcement, so one of the two sees the other. The object
    // is not touched after the drop: a cleaning may end it at once (the
    // count for the log line is read before, and only when it is written).
    const bool log7 = __atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 7);
    // Read only when level-7 logging is on, and before the drop, since the object may be ended as
    // soon as its count falls.
    const int running = log7 ? obj->running.Load() - 1 : 0;
    obj->running.Add(-1);
    // A stop raises g_stop_waiters before it reads counts, so at least one side sees the other and
    // no wake-up is lost.
    if (__atomic_load_n(&g_stop_waiters, __ATOMIC_SEQ_CST) > 0) {
        pthread_mutex_lock(&sctrl_mutex);
        pthread_cond_signal(&sctrl_cond);
        pthread_mutex_unlock(&sctrl_mutex);
    }
    TARN_LOG(7, "<<Receive Event: TARN_EVENT_SCANENGINE_SCAN_SYNC (%d)", running);
    return rc;
}

} // extern "C"

// ---- scan requests, dispatch result and report -------------------------------------

namespace {

// A null source stays null in the result, so optional texts need no separate check.
char *dup_text(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// Step 3 of a request: the result from the request's copies.
tarn_scan_result *new_result(sctrl_manager *m, tarn_scan_request *req)
{
    // Result codes start in their not-yet-scanned state (config_id -1) and are filled by the scan.
    // Texts are duplicated, so the result outlives the request.
    tarn_scan_result *res = tarn_event_new_scan_result();
    if (!res)
        return nullptr;
    memcpy(res->vm_id, req->vm_id, TARN_VM_ID_LEN);
    // Termination is forced, so a request id that fills the whole buffer is still safe to print.
    res->vm_id[TARN_VM_ID_LEN - 1] = '\0';
    res->profile_type = req->profile_type;
    res->scan_type = req->scan_type;
    res->file_event_type = req->file_event_type;
    res->request_word = req->request_word;
    res->volume_status = req->volume_status;
    res->volume_known = req->volume_known;
    memcpy(res->volume_name, req->volume_name, sizeof res->volume_name);
    res->path_kind = req->path_kind;
    res->path_offset = req->path_offset;
    res->mount_prefix_len = req->mount_prefix_len;
    res->requester_handle = req->requester_handle;
    res->volume_name_cb = req->volume_name_cb;
    res->target = dup_text(req->path);
    res->local_path = dup_text(req->local_path);
    res->path_prefix = dup_text(req->path_prefix);
    res->size = req->size;
    res->scan_large_file = req->scan_large_file;
    res->scan_id = uint32_t(req->scan_id);
    res->config_id = -1;
    memcpy(res->values, req->values, sizeof res->values);
    res->cloud_rating = uint8_t(m->pelk_enable ? 1 : 0);
    // Bit 0 is always set in the result's option word, whatever the request carried.
    res->option = req->option | 1u;
    res->pid = req->pid;
    res->pid2 = req->pid2;
    res->proc_create_time = req->proc_create_time;
    res->proc_exec_id = req->proc_exec_id;
    res->process_image_path = dup_text(req->process_image_path);
    res->rule_detection_level = -100;
    res->rule_level = 2;
    res->prevention_level = 1;
    res->container_id = dup_text(req->container_id);
    res->user_name = dup_text(req->user_name);
    res->group_name = dup_text(req->group_name);
    // Ownership of obj moves to the result; nulling the request's pointer leaves one owner.
    res->obj = req->obj;
    req->obj = nullptr;
    return res;
}

// The reference is taken only when am_config_info_check accepts the info; otherwise the caller
// gets null and holds nothing.
void *config_info_take(void *p)
{
    auto *info = static_cast<scanctrl_am_config_info *>(p);
    if (!am_config_info_check(info))
        return nullptr;
    am_config_info_ref_inc(info);
    return info;
}

void free_time_info(void *p)
{
    am_time_info_delete(static_cast<am_time_info *>(p));
}

// Example: 2 s and 500 ns give 2000000500. It is unsigned 64-bit, so the difference of two
// readings is exact.
uint64_t monotonic_ns()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void deliver(tarn_event_t *ev, tarn_scan_result *res)
{
    // Every path here takes ownership of res: it is stored in the event, freed, or handed to
    // sctrl_send_scan_result_event.
    switch (ev->event_id) {
    case TARN_EVENT_SCANENGINE_SCAN_SYNC: {
        // Called so that res->report is set before the result goes into the event; the action is
        // not stored for this id.
        int action = 1;
        scanctrl_determine_send_dispatch_result(res, &action);
        event_result(ev, res, sizeof(tarn_scan_result), free_scan_result);
        return;
    }
    case TARN_EVENT_COMMON_SCAN_SYNC_1:
        event_result(ev, res, sizeof(tarn_scan_result), free_scan_result);
        return;
    case TARN_EVENT_COMMON_SCAN_SYNC_2:
        tarn_event_free_scan_result(res);
        return;
    default:
        break;
    }
    auto *dr = static_cast<EventDispatchResult *>(ev->result);
    // A result of another type would be written out of its bounds.
    if (!IsValidEventDispatchResult(dr, TARN_DISPATCH_RESULT_TYPE_1)) {
        TARN_LOG(3, "Invalid EventDispatchResult, file=%s", res->target ? res->target : "");
        sctrl_send_scan_result_event(res);
        return;
    }
    // Three int32 words in order: virus_found, cpu_limit and scanned. The action goes into
    // dr->result.
    auto *words = static_cast<int32_t *>(dr->data);
    words[0] = res->virus_found;
    words[1] = res->cpu_limit;
    words[2] = res->scanned;
    int action = 1;
    scanctrl_determine_send_dispatch_result(res, &action);
    dr->result = uint32_t(action);
    TARN_LOG(7, "[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s", action,
             res->virus_found, res->cpu_limit, res->target ? res->target : "");
    // Only results marked for report go to the command handler; others are freed here.
    if (res->report)
        sctrl_send_scan_result_event(res);
    else
        tarn_event_free_scan_result(res);
}

int handle_scan_request(sctrl_manager *m, sctrl_obj *obj, tarn_event_t *ev)
{
    // A missing payload returns SCTRL_RC_NO_REQUEST. The stop and async-file-event checks return 0
    // without building a result.
    auto *req = static_cast<tarn_scan_request *>(ev->payload);
    if (!req) {
        TARN_LOG(3, "Couldn't load scan request.");
        return SCTRL_RC_NO_REQUEST;
    }
    // The scan is skipped with 0 and no result, so the caller sees the same answer as a skipped
    // async event.
    if (__atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_SEQ_CST)) {
        TARN_LOG(6, "Skip scanning sctrl_is_going_to_stop=%d, target=%s", sctrl_is_going_to_stop,
                 req->path ? req->path : "");
        return 0;
    }
    if (req->flags & TARN_SCAN_REQ_FLAG_ASYNC_FILE_EVENT) {
        TARN_LOG(7, "Skip scanning for async file event, target=%s", req->path ? req->path : "");
        return 0;
    }
    tarn_scan_result *res = new_result(m, req);
    if (!res) {
        TARN_LOG(3, "malloc() failed.");
        return SCTRL_RC_NO_REQUEST;
    }
    // The config is added under sctrl_mutex, and the result holds an extra reference to it for the
    // length of the scan, dropped right after sctrl_do_scan.
    if (req->profile) {
        Lock lock;
        scanctrl_am_config_info *info = scanctrl_am_config_add(m->config_manager, req->profile);
        if (info) {
            am_config_info_ref_inc(info);
            res->config_info = info;
            res->config_info_release = am_config_info_ref_dec_wrap;
            res->config_info_ref = config_info_take;
        }
    }
    // Timing is kept only with audit_performance set. It is shown and deleted here, and the
    // result's pointers are cleared so the record is not freed twice.
    am_time_info *times = nullptr;
    if (sctrl_audit_performance) {
        times = am_time_info_new();
        res->time_info = times;
        res->time_info_free = free_time_info;
    }
    if (times)
        g_timer_start(times->timer);
    auto *io = static_cast<XQIOPlugIn *>(req->ioplugin);
    // Only sctrl_do_scan is timed. Example: 1234567 ns gives 1234 µs for the cache node.
    const uint64_t t0 = monotonic_ns();
    int rc = sctrl_do_scan(io, obj, req->path, res);
    const uint64_t t1 = monotonic_ns();
    if (res->config_info) {
        if (res->config_info_release)
            res->config_info_release(res->config_info);
        res->config_info = nullptr;
        res->config_info_release = nullptr;
        res->config_info_ref = nullptr;
    }
    // Only a scan that ended with error_code -66 is reported to the cloud-rating module, and only
    // when it is ready.
    if (res->error_code == -66) {
        TARN_LOG(3, "pELK Query error, report to tarn pELK module.");
        if (pelk_ready(m))
            m->pelk_ops->report(m->pelk_handle, 1);
    }
    if (times) {
        g_timer_stop(times->timer);
        times->total_time = g_timer_elapsed(times->timer, nullptr);
        am_time_info_show(int(res->scan_id), times, res->target ? res->target : "");
        res->time_info = nullptr;
        res->time_info_free = nullptr;
        am_time_info_delete(times);
    }
    // Only realtime scans that were scanned and have a target reach the cache. Open and exec count
    // as opens, close as a close; any other type is logged and counted as an open.
    if (res->profile_type == TARN_PROFILE_TYPE_REALTIME && res->scanned && res->target) {
        TARNTopNScannedFilesValue v;
        v.name = res->target;
        v.size = req->size;
        switch (res->file_event_type) {
        case TARN_FILE_EVENT_OPEN:
        case TARN_FILE_EVENT_EXEC:
            v.openCount = 1;
            break;
        case TARN_FILE_EVENT_CLOSE:
            v.closeCount = 1;
            break;
        default:
            TARN_LOG(3, "Unsupported event type=%08x", unsigned(res->file_event_type));
            v.openCount = 1;
            break;
        }
        // The duration in microseconds is the time of sctrl_do_scan alone; the name is both key
        // and value name.
        topNScannedFiles.AddCacheNode(v.name, v, TARNTopNScannedFilesValue::Dump, nullptr, (t1 - t0) / 1000u);
    }
    deliver(ev, res);
    return rc;
}

// Kind 1 gives "VIRUS", kind 2 gives "ERROR", and every other kind gives "UNKNOWN".
const char *action_text(int kind)
{
    return kind == 1 ? "VIRUS" : kind == 2 ? "ERROR" : "UNKNOWN";
}

} // namespace

extern "C" {

// Returns kind unchanged, so a caller can pass the code on after logging it.
int sctrl_scan_report(int kind, const char *text)
{
    TARN_LOG(7, "[Scan Report][%s] %s", action_text(kind), text ? text : "");
    return kind;
}

void scanctrl_determine_send_dispatch_result(tarn_scan_result *res, int *action)
{
    // *action keeps the caller's value (1 in this file) unless a case below overwrites it.
    // Exclusion results and unknown codes leave it as it was.
    if (!res || !action)
        return;
    char target[1024];
    tarn_copy_text(target, sizeof target, res->target);
    char vm[TARN_VM_ID_LEN];
    tarn_copy_text(vm, sizeof vm, res->vm_id);
    const int vf = res->virus_found;
    const int a1 = res->act_1st, a2 = res->act_2nd;
    auto deny_kind = [](int a) { return a == 0 || a == 1 || a == 2 || a == 4; };
    // report starts at 0 on every call; only a virus, or an unscannable file with act_1st 0 or 2,
    // sets it.
    res->report = 0;
    switch (vf) {
    case TARN_SCAN_UNKNOWN:
        *action = 2;
        TARN_LOG(6, "[SCTRL] (%s, %s) unknown: %d", vm, target, vf);
        break;
    case TARN_SCAN_VIRUS:
        res->report = 1;
        // Three examples. act_1st 0 with error 7 and act_2nd not set gives 1. act_1st 0 with error
        // 0 gives 3. act_1st 3 with error 5 and act_2nd 1 gives 3.
        if (deny_kind(a1))
            *action = (res->act_1st_error_code != 0 && a2 == TARN_ACTION_NOT_SET) ? 1 : 3;
        else if (a1 == 3)
            *action = res->act_1st_error_code == 0 ? 1 : (deny_kind(a2) ? 3 : 1);
        else
            *action = 1;
        TARN_LOG(4, "[SCTRL] (%s, %s) virus found: %d, act_1st=%d, act_2nd=%d, act_1st_error_code=%d", vm, target,
                 vf, a1, a2, res->act_1st_error_code);
        break;
    case TARN_SCAN_FAILED:
        *action = 2;
        TARN_LOG(4, "[SCTRL]  (%s, %s) failed: %d", vm, target, vf);
        break;
    // An unscannable file changes the action only when act_1st is 0 or 2; otherwise the caller's
    // value stays.
    case TARN_SCAN_UNSCANNABLE:
        if (a1 == 0 || a1 == 2) {
            *action = 3;
            res->report = 1;
        }
        TARN_LOG(5, "[SCTRL] (%s, %s) unscanable: %d", vm, target, vf);
        break;
    case TARN_SCAN_EXT_EXCLUDED:
        TARN_LOG(6, "[SCTRL] (%s, %s) extension excluded: %d", vm, target, vf);
        break;
    case TARN_SCAN_DIR_EXCLUDED:
        TARN_LOG(6, "[SCTRL] (%s, %s) directory excluded: %d", vm, target, vf);
        break;
    case TARN_SCAN_NAME_EXCLUDED:
        TARN_LOG(6, "[SCTRL] (%s, %s) file name excluded: %d", vm, target, vf);
        break;
    // A skipped event changes the action to 2 only for a close; other event types keep the
    // caller's value.
    case TARN_SCAN_EVENT_SKIPPED:
        if (res->file_event_type == TARN_FILE_EVENT_CLOSE)
            *action = 2;
        TARN_LOG(6, "[SCTRL] (%s, %s) event type skipped: %d", vm, target, vf);
        break;
    default:
        TARN_LOG(6, "[SCTRL] (%s, %s) not found: %d", vm, target, vf);
        break;
    }
}

// Example with the default 128 KB: 131072 bytes gives 1, and 131073 bytes gives 0.
int sctrl_process_chain_fits(size_t bytes, uint32_t threshold_kb)
{
    // In 64 bits: KB * 1024 in 32 bits wraps from 4194304 KB on.
    return uint64_t(bytes) <= uint64_t(threshold_kb) * 1024u ? 1 : 0;
}

void sctrl_send_scan_result_event(tarn_scan_result *res)
{
    if (!res)
        return;
    // The chain is attached only when enabled and a pid is known. A chain over the limit is
    // dropped, and any process_chain already in the result is kept.
    if (final_xdr_wave_fields_enabled && res->pid != 0) {
        cJSON *chain = GetProcessChain(res->pid, res->proc_exec_id, res->proc_create_time, nullptr, nullptr);
        cJSON *info = chain ? cJSON_GetObjectItem(chain, "process_chain_info") : nullptr;
        if (!info) {
            TARN_LOG(3, "[CmdHdlr] Failed to get process chain");
        } else {
            char *text = cJSON_PrintUnformatted(info);
            if (text && !sctrl_process_chain_fits(strlen(text), final_process_chain_info_size_threshold_kb)) {
                TARN_LOG(4, "[CmdHdlr] Process chain size exceeds threshold, dropping it");
                free(text);
            } else if (text) {
                free(res->process_chain);
                res->process_chain = text;
            }
        }
        if (chain)
            cJSON_Delete(chain);
    }
    // From here the event owns res through free_scan_result; if no event can be allocated, res is
    // freed here instead.
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        tarn_event_free_scan_result(res);
        TARN_LOG(2, "tarn_event_alloc() failed");
        return;
    }
    ev->dst_module_id = TARN_MODULE_CMDHANDLER;
    // The source is set to ODS, not to this module. The flags mark the event as droppable and
    // serialized.
    ev->src_module_id = TARN_MODULE_ODS;
    ev->event_id = TARN_EVENT_CMDHANDLER_SCAN_RESULT;
    ev->flags = TARN_EVENT_FLAG_DROPPABLE | TARN_EVENT_FLAG_SERIAL;
    ev->payload = res;
    ev->payload_size = sizeof(tarn_scan_result);
    ev->payload_destructor = free_scan_result;
    send_tarn_event_async(ev);
    tarn_event_release(ev);
}

void *sctrl_convert_scan_result_to_feedback_metadata(tarn_scan_result *res)
{
    if (!res) {
        TARN_LOG(3, "[SCANCTRL] Invalid input: scan result is NULL");
        return nullptr;
    }
    // The record is allocated but not filled from res; the caller owns it and must free it.
    tarn_feedback_metadata *md = tarn_event_new_feedback_metadata();
    if (!md) {
        TARN_LOG(3, "[SCANCTRL] Memory allocation failed for feedback metadata");
        return nullptr;
    }
    TARN_LOG(4, "[SCANCTRL] Conversion not supported on this platform");
    return md;
}

} // extern "C"
