// Command 22: the metrics report. The modules fill a metrics block answering
// one dispatcher query; this unit copies it into the report tree and adds the
// daemon process, the event pools and the command threads.
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_metrics.h"
#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_states.h"

using namespace QoaPluginAm;

namespace {

// Builds the command-22 metrics report. am_get_metrics sends one synchronous metrics query to the
// dispatcher, then copies the returned block into the CMetricsEvent tree, node by node, through
// am_fill_metrics_from_block. It then adds the values measured in this process: sizes from the
// process status file, restart counts, event-pool stats and command-thread counts. Every value
// goes through SetShown or SetNumberAt, which also mark the attribute as present. Largest sizes
// seen persist across calls in process-wide atomics. Other code can change the status path, reset
// those maxima or install a result hook through the three exported setters.
constexpr uint32_t kSelf = CMD_HANDLER_MODULE_ID;
constexpr const char *kProcStatus = "/proc/self/status";

// Guards only g_status_path, so a path change in cmd_metrics_set_status_path cannot tear a read in
// ReadProcessSizes.
std::mutex g_seam_mu;
std::string g_status_path = kProcStatus;
// Called, when set, with the dispatch result right after a successful send and before that result
// is validated.
std::atomic<cmd_metrics_result_hook_fn> g_result_hook{nullptr};

/* Largest sizes seen, in kB. Command threads report at once. */
std::atomic<int> g_vm_max{0};
std::atomic<int> g_rss_max{0};

// Lock-free running maximum. On failure compare_exchange_weak reloads seen, and the loop ends as
// soon as value is no longer larger. With max at 100 and callers passing 150 and 120 at once, max
// ends at 150 whatever the order.
void RaiseMax(std::atomic<int> &max, int value)
{
    int seen = max.load(std::memory_order_relaxed);
    while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Saturates instead of truncating: 3000000000 becomes 2147483647 and -5000000000 becomes
// -2147483648.
int ClampInt(long long v)
{
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// Reads the same 64 bits as a signed number, so a word of 2^63 or more shows as negative.
long long Word(uint64_t w)
{
    return static_cast<long long>(w);
}

/* A shown number at binding position `index` of `node`. */
void SetNumberAt(QoaCore::XMLObject &node, size_t index, uint64_t value)
{
    // The node's binding table decides the target. Int64 slots take the word as is, Int32 slots
    // take it clamped, and any other type is left untouched and stays null.
    const QoaCore::XMLAttributeInfo info = node.GetAttributeInfo(index);
    void *member = const_cast<void *>(info.member);
    if (info.type == QoaCore::XMLAttrType::Int64)
        *static_cast<long long *>(member) = Word(value);
    else if (info.type == QoaCore::XMLAttrType::Int32)
        *static_cast<int *>(member) = ClampInt(Word(value));
    else
        return;
    node.SetAttributeNull(member, false);
}

void SetNumbersAt(QoaCore::XMLObject &node, size_t first, const uint64_t *values, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        SetNumberAt(node, first + i, values[i]);
}

// Assigns through static_cast and clears the null flag, so the attribute appears in the output
// even when the value is zero or false.
template <typename T, typename V> void SetShown(QoaCore::XMLObject &node, T &member, V value)
{
    member = static_cast<T>(value);
    node.SetAttributeNull(&member, false);
}

/* An inline text ends at its NUL or at the end of its slot. */
template <size_t N> std::string SlotText(const char (&slot)[N])
{
    // strnlen caps the scan at N, so a slot filled to the end without a NUL still yields N
    // characters and no overread.
    return std::string(slot, strnlen(slot, N));
}

/* ---- from the block ---- */

void FillIm(CIMMetricsEvent &im, const tarn_metrics_block_t &b)
{
    // The 15 counters go to binding positions 0 to 14 in block order. The engine text is set only
    // when the block carries one, otherwise the node keeps its default.
    SetNumbersAt(im, 0, b.im_counters, 15);
    if (b.im_engine)
        im.SetIMEngine(b.im_engine);
}

void FillMetaInv(CMetaInvMetricsEvent &mi, const tarn_metrics_block_t &b)
{
    mi.SetEngineVersion(SlotText(b.metainv_engine_version).c_str());
    // Numbers go to positions 1 to 11 and 13 to 25. Positions 0 and 12 are left to the two text
    // setters, which set their fields by name.
    SetNumbersAt(mi, 1, b.metainv_counters_1, 11);
    mi.SetProcessTableVersion(SlotText(b.metainv_process_table_version).c_str());
    SetNumbersAt(mi, 13, b.metainv_counters_2, 13);
}

/* The block gives the eight module quadruples with MetaInv before BmEngine. */
constexpr CProviderLinuxPluginMetricsEvent::Module kQuadrupleModule[8] = {
    CProviderLinuxPluginMetricsEvent::kAm,      CProviderLinuxPluginMetricsEvent::kAc,
    CProviderLinuxPluginMetricsEvent::kIm,      CProviderLinuxPluginMetricsEvent::kSensor,
    CProviderLinuxPluginMetricsEvent::kMetaInv, CProviderLinuxPluginMetricsEvent::kBmEngine,
    CProviderLinuxPluginMetricsEvent::kTolvan,  CProviderLinuxPluginMetricsEvent::kQuenk};

// Words 0 and 1 go to SetMetrics and words 2 and 3 to SetOtherNsMetrics, the same split FillGroup
// uses for a group's header.
void SetQuadruple(CMetricsLinuxItemPerf &node, const uint64_t *q)
{
    node.SetMetrics(Word(q[0]), Word(q[1]));
    node.SetOtherNsMetrics(Word(q[2]), Word(q[3]));
}

template <size_t N>
void FillGroup(CProviderLinuxEventsMetrics<N> &node, const uint64_t (&group)[4 + N * TARN_METRICS_ITEM_WORDS])
{
    node.SetMetrics(Word(group[0]), Word(group[1]));
    node.SetOtherNsMetrics(Word(group[2]), Word(group[3]));
    for (size_t i = 0; i < N; ++i) {
        const uint64_t *item = group + 4 + i * TARN_METRICS_ITEM_WORDS;
        for (size_t q = 0; q < 8; ++q)
            SetQuadruple(node.events[i].modules[kQuadrupleModule[q]], item + 4 * q);
        SetQuadruple(node.events[i], item + 32);
    }
}

void FillProvider(CPlatformSpecifiedProviderMetricsEvent &p, const tarn_metrics_block_t &b)
{
    // Six groups, sync then async, each with file, process and network events. The array size in
    // FillGroup's parameter makes a block field of the wrong length fail to compile.
    FillGroup(p.sync.fileEvents, b.sync_file_events);
    FillGroup(p.sync.processEvents, b.sync_process_events);
    FillGroup(p.sync.networkEvents, b.sync_network_events);
    FillGroup(p.async.fileEvents, b.async_file_events);
    FillGroup(p.async.processEvents, b.async_process_events);
    FillGroup(p.async.networkEvents, b.async_network_events);
}

/* Application-control counters: runs of ac_counters onto runs of attributes
 * (1-based own attribute numbers; the record base binds two before them). */
struct AcRun {
    size_t counter;
    size_t attribute;
    size_t count;
};
// Runs are not in attribute order. For example, counters 32 to 35 land on attributes 37 to 40,
// while counters 36 to 39 fill attributes 33 to 36.
constexpr AcRun kAcRuns[] = {
    {0, 1, 3},   /* inventoryBuildStatus .. inventoryScanTimeEnd; word 2205 is not read */
    {4, 4, 21},  /* inventoryDriveVisited .. evtPreCreateProcess */
    {25, 26, 7}, /* evtPreCreateProcessHandled .. acProcessAllowImportingRuleset */
    {32, 37, 4}, /* acProcessErrorHash .. acProcessErrorLongPath */
    {36, 33, 2}, /* acProcessAllow, acProcessBlock */
    {38, 36, 1}, /* acProcessAllowUnrecognizedDetectOnly */
    {39, 35, 1}, /* acProcessBlockUnrecognized */
    {40, 42, 2}, /* evtFilePreCreate, evtFilePreCreateHandled */
    {42, 44, 19}, /* evtFilePostClose .. acFileErrorFileInfo */
    {61, 64, 9}, /* evtFilePreCreateFromContainer .. ctrlNotInFixedDriveForWL */
    {70, 76, 20}, /* engStart .. engFlushDbBufferError */
};
// Added to the 1-based attribute number minus one to get the binding position. Run {0, 1, 3}
// writes positions 2, 3 and 4.
constexpr size_t kAcBase = 2;

void FillAc(CAcMetricsEvent &ac, const tarn_metrics_block_t &b)
{
    for (const AcRun &r : kAcRuns)
        SetNumbersAt(ac, kAcBase + r.attribute - 1, b.ac_counters + r.counter, r.count);
    // The three scan fields are set by member, not by position, so they are unaffected by the run
    // table.
    SetShown(ac, ac.acScanSuccess, b.ac_scan_success != 0);
    SetShown(ac, ac.acScanRetries, Word(b.ac_scan_retries));
    SetShown(ac, ac.acScanFailedDirs, Word(b.ac_scan_failed_dirs));
    if (b.ac_engine)
        ac.SetACEngine(b.ac_engine);
}

void FillScanConfiguration(CMetricsEvent &r, const tarn_metrics_block_t &b)
{
    // The flags come from the block as words, and any nonzero word shows as true.
    CRTScanConfigurationMetrics &rts = r.am.scanConfiguration.realtimeScan;
    SetShown(rts.machineLearning, rts.machineLearning.veltoxFileScanEnabled, b.ml_file_scan_enabled != 0);
    SetShown(rts.behaviorMonitor, rts.behaviorMonitor.skellEnabled, b.bm_enabled != 0);
    SetShown(rts.behaviorMonitor, rts.behaviorMonitor.skellReportEnabled, b.bm_report_enabled != 0);
    SetShown(rts, rts.scanEnabled, b.rtscan_enabled != 0);
    rts.SetScanSchedule(SlotText(b.rtscan_schedule).c_str());

    CTelemetryMetricsEvent &t = r.platform.telemetry;
    // Each telemetry text is set only when its pointer is non-null, so a missing one leaves that
    // attribute null rather than empty.
    if (b.topn_scanned_files)
        t.SetTopNScannedFiles(b.topn_scanned_files);
    if (b.topn_busy_process)
        t.SetTopNBusyProcess(b.topn_busy_process);
    if (b.topn_dir_path)
        t.SetTopNDirPath(b.topn_dir_path);
}

void FillOdsScan(CODScanLinuxMetricsEvent &ods, const tarn_metrics_block_t &b)
{
    SetShown(ods, ods.mtOdsEnabled, b.ods_mt_enabled != 0);
    // The block's counts are clamped into the report's int fields.
    SetShown(ods, ods.numOfThreadScanCount, ClampInt(b.ods_thread_scan_count));
    SetShown(ods, ods.numOfQueuedTask, ClampInt(b.ods_queued_task));
    SetShown(ods, ods.numOfBypassScan, ClampInt(b.ods_bypass_scan));
}

void FillZenta(CZentaEngineMetrics &z, const tarn_metrics_block_t &b)
{
    /* Flag words: their bits as the engine gives them. */
    SetShown(z, z.scanFlag, static_cast<int>(b.zenta_scan_flag));
    SetShown(z, z.disableReason, static_cast<int>(b.zenta_disable_reason));
    SetShown(z, z.telemetryEnable, static_cast<int>(b.zenta_telemetry_enable));
    if (b.zenta_metrics)
        z.SetMetrics(b.zenta_metrics);
    if (b.zenta_telemetry)
        z.SetTelemetry(b.zenta_telemetry);
}

/* ---- measured here ---- */

void FillThreadPools(CPlatformSpecifiedThreadPoolEvent &tp)
{
    // Without a context none of the pool fields is set, and all keep their defaults.
    tarn_ctx_t *ctx = get_tarn_ctx();
    if (!ctx)
        return;
    SetShown(tp, tp.maxConcurrentEventCount, tarn_max_event);
    // Relaxed loads give a snapshot: pending and dropped are read separately and need not match
    // each other at one instant.
    SetShown(tp, tp.concurrentEventCount, __atomic_load_n(&ctx->pending, __ATOMIC_RELAXED));
    SetShown(tp, tp.dropEventCount, __atomic_load_n(&ctx->dropped, __ATOMIC_RELAXED));
    SetShown(tp, tp.mode, tarn_thread_pool_mode);
    const std::pair<int, CPlatformSpecifiedThreadPoolObject *> pools[] = {
        {TARN_POOL_FIRST, &tp.syncThreadPool},          {TARN_POOL_SECOND, &tp.asyncThreadPool},
        {TARN_POOL_SERIAL, &tp.singleThreadPool},       {TARN_POOL_PROCESS, &tp.syncProcessThreadPool},
        {TARN_POOL_FILE, &tp.syncFileThreadPool},       {TARN_POOL_COMMON, &tp.asyncCommonThreadPool}};
    for (const auto &p : pools) {
        tarn_pool_stats_t st;
        // A failed stats call skips that pool just like an absent one.
        if (tarn_event_get_pool_stats(ctx, p.first, &st) != 0 || !st.present)
            continue; /* a pool of the other mode keeps its defaults */
        CPlatformSpecifiedThreadPoolObject &n = *p.second;
        SetShown(n, n.minAllowedThreads, st.min_threads);
        SetShown(n, n.maxAllowedThreads, st.max_threads);
        SetShown(n, n.currentThreads, st.current_threads);
        SetShown(n, n.unprocessedDataCount, st.unprocessed);
        SetShown(n, n.totalDequeueCount, static_cast<long long>(st.dequeue_count));
        SetShown(n, n.totalDequeueTimeInUs, static_cast<long long>(st.dequeue_time_us));
    }
}

void FillIpc(CPlatformSpecifiedIPCStatusEvent &ipc)
{
    cmd_handler_ipc_info_t info;
    // On failure both thread counts stay at their defaults.
    if (get_tarn_ipc_cmd_thread_info(&info) != 0)
        return;
    SetShown(ipc, ipc.numOfActiveCmdThreads, ClampInt(info.numOfActiveCmdThreads));
    SetShown(ipc, ipc.numOfActiveCmdThreadsOverTimeout, ClampInt(info.numOfActiveCmdThreadsOverTimeout));
}

/* VmSize and VmRSS in kB from the process status file; false when the file
 * cannot be read or lacks either line. */
bool ReadProcessSizes(long long &vm_kb, long long &rss_kb)
{
    std::string path;
    {
        std::lock_guard<std::mutex> g(g_seam_mu);
        // The path is copied under the lock so the file can be read without holding it.
        path = g_status_path;
    }
    // "e" opens the file with close-on-exec.
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        TARN_LOG(3, "[TARN_PROC_STATUS] Read memory metrics failed: %s", path.c_str());
        return false;
    }
    bool have_vm = false, have_rss = false;
    char line[512];
    // The first matching line wins for each field. A line over 511 characters is read in pieces,
    // and a piece that does not start with a field name matches nothing.
    while (fgets(line, sizeof(line), f)) {
        long long v = 0;
        if (!have_vm && sscanf(line, "VmSize: %lld kB", &v) == 1) {
            vm_kb = v;
            have_vm = true;
        } else if (!have_rss && sscanf(line, "VmRSS: %lld kB", &v) == 1) {
            rss_kb = v;
            have_rss = true;
        }
    }
    fclose(f);
    if (!have_vm || !have_rss) {
        TARN_LOG(3, "[TARN_PROC_STATUS] Convert memory metrics failed");
        return false;
    }
    return true;
}

} // namespace

// A null path restores /proc/self/status.
void cmd_metrics_set_status_path(const char *path)
{
    std::lock_guard<std::mutex> g(g_seam_mu);
    g_status_path = path ? path : kProcStatus;
}

// The next report then starts its maxima from that report's own sizes.
void cmd_metrics_reset_size_maxima(void)
{
    g_vm_max.store(0);
    g_rss_max.store(0);
}

void cmd_metrics_set_result_hook(cmd_metrics_result_hook_fn hook)
{
    g_result_hook.store(hook);
}

void get_tarn_process_status_metrics(CPlatformSpecifiedProcessStatusMetricsEvent &node)
{
    long long vm = 0, rss = 0;
    // A failed read reports zeros. Zeros cannot lower the maxima, so earlier peaks survive.
    if (!ReadProcessSizes(vm, rss))
        vm = rss = 0;
    /* Under AddressSanitizer the virtual size alone passes 2^31 kB. */
    const int vm_kb = ClampInt(vm < 0 ? 0 : vm);
    // Negative sizes show as 0 and sizes past 2^31 kB show as INT_MAX. For example, 3500000000 kB
    // reads as 2147483647.
    const int rss_kb = ClampInt(rss < 0 ? 0 : rss);
    RaiseMax(g_vm_max, vm_kb);
    RaiseMax(g_rss_max, rss_kb);

    tarn_restart_reason_count_t restarts = {};
    // On failure all three restart counts show as 0.
    if (!TARNStates::GetInstance()->GetRestartReasonCount(&restarts)) {
        TARN_LOG(3, "Get restart reason count failed");
        restarts = {};
    }

    SetShown(node, node.pid, static_cast<int>(getpid()));
    SetShown(node, node.ppid, static_cast<int>(getppid()));
    // The thread count and all heap figures except the limit are always written as 0, but still
    // marked present.
    SetShown(node, node.threads, 0);
    SetShown(node, node.virtualMemSizeInKb, vm_kb);
    SetShown(node, node.virtualMemMaxSizeInKb, g_vm_max.load());
    SetShown(node, node.physicalMemSizeInKb, rss_kb);
    SetShown(node, node.physicalMemMaxSizeInKb, g_rss_max.load());
    // The limit is divided by 1024 to give the kB figure this field takes.
    SetShown(node, node.heapMemLimitSizeInKb, static_cast<int>(tarn_mem_limit / 1024u));
    SetShown(node, node.heapMemAllocatedSizeInKb, 0);
    SetShown(node, node.heapMemAllocatedMaxSizeInKb, 0);
    SetShown(node, node.heapMemAllocatedInUsedSizeInKb, 0);
    SetShown(node, node.heapMemFreedSizeInKb, 0);
    // Slots 0, 1 and 2 of the restart counts map to out of memory, hanged command thread and
    // thread-pool mode change.
    SetShown(node, node.outOfMemRestartCount, ClampInt(restarts.count[0]));
    SetShown(node, node.cmdThreadHangedRestartCount, ClampInt(restarts.count[1]));
    SetShown(node, node.threadPoolModeChangedRestartCount, ClampInt(restarts.count[2]));
    TARN_LOG(7, "[TARN_PROC_STATUS] %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d", node.pid, node.ppid,
             node.threads, node.virtualMemSizeInKb, node.virtualMemMaxSizeInKb, node.physicalMemSizeInKb,
             node.physicalMemMaxSizeInKb, node.heapMemLimitSizeInKb, node.heapMemAllocatedSizeInKb,
             node.heapMemAllocatedMaxSizeInKb, node.heapMemAllocatedInUsedSizeInKb, node.heapMemFreedSizeInKb);
}

void am_fill_metrics_from_block(CMetricsEvent &report, const tarn_metrics_block_t &b)
{
    // Fills every module section from the block. Only the sensor report is logged, and its absence
    // is logged as an error.
    FillIm(report.im, b);
    FillMetaInv(report.metaInv, b);
    if (b.sensor_metrics_report) {
        TARN_LOG(6, "Got Sensor Metrics");
        TARN_LOG(6, "sensor_metrics_data: %s", b.sensor_metrics_report);
        report.sensor.SetMetricsReport(b.sensor_metrics_report);
    } else {
        TARN_LOG(3, "No Sensor Metrics");
    }
    FillProvider(report.platform.eventProvider, b);
    FillAc(report.ac, b);
    // QospState is always reported as 0.
    SetShown(report, report.QospState, 0LL);
    FillScanConfiguration(report, b);
    FillOdsScan(report.platform.am.odsScan, b);
    FillZenta(report.am.zenta.zentaEngine, b);
    CPatternVersionMetrics &pv = report.am.scanConfiguration.patternVersion;
    pv.SetKycprVer(SlotText(b.kycpr_pattern_version).c_str());
    pv.SetKybmfLocalVer(SlotText(b.kybmf_local_pattern_version).c_str());
}

int am_get_metrics(CMetricsEvent &report)
{
    // Returns -1 when the command may not run now, when the result or the event cannot be
    // allocated, or when the send fails.
    if (!should_execute_ipc_command(__func__))
        return -1;
    TARN_LOG(6, "am_get_metrics");

    EventDispatchResult *res = EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_METRICS);
    if (!res) {
        TARN_LOG(3, "Can not allocate event dispatch result for TARN_DISPATCH_RESULT_TYPE_METRICS");
        return -1;
    }
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        TARN_LOG(3, "Allocate event failed");
        EventDispatchResultFree(res);
        return -1;
    }
    ev->dst_module_id = TARN_MODULE_DISPATCHER;
    ev->src_module_id = kSelf;
    ev->event_id = TARN_EVENT_DISPATCHER_GET_METRICS;
    // From here the event holds res through result_destructor, and every later path releases only
    // the event.
    ev->result = res;
    ev->result_size = sizeof(*res);
    ev->result_destructor = EventDispatchResultFree;
    const int rc = send_tarn_event_sync(ev);
    if (rc != 0) {
        TARN_LOG(3, "Send event for TARN_EVENT_DISPATCHER_GET_METRICS failed, rc=%d", rc);
        tarn_event_release(ev);
        return -1;
    }
    if (cmd_metrics_result_hook_fn hook = g_result_hook.load())
        hook(res);

    const tarn_metrics_block_t *b = nullptr;
    // The block is read only if the event still carries res and res validates as a metrics result.
    // Otherwise the report keeps its defaults, yet 0 is still returned.
    if (ev->result == res && IsValidEventDispatchResult(res, TARN_DISPATCH_RESULT_TYPE_METRICS))
        b = static_cast<const tarn_metrics_block_t *>(res->data);
    if (b) {
        // Times and the measured sections are filled only with a valid block, so a failed query
        // reports no process, pool or thread data either.
        SetShown(report, report.startTimeInUs, static_cast<long long>(tarn_started_time_us));
        SetShown(report, report.currentTimeInUs, static_cast<long long>(g_get_real_time()));
        am_fill_metrics_from_block(report, *b);
        get_tarn_process_status_metrics(report.platform.processStatus);
        FillThreadPools(report.platform.threadPoolEvent);
        FillIpc(report.platform.ipcStatus);
    }
    tarn_event_release(ev);
    return 0;
}

// The VM id is not used. text changes only when the query returns 0.
int am_get_metrics(const QoAm_VmId &, std::string &text)
{
    /* Some 600 nodes: one heap object rather than a thread's stack. */
    auto report = std::make_unique<CMetricsEvent>();
    const int rc = am_get_metrics(*report);
    if (rc == 0)
        text = report->ToUtf8Xml();
    return rc;
}
