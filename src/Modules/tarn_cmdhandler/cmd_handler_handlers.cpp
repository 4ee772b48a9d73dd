// The command handlers, one per command code: most send one event to another
// module and answer with its result; the others (status, scans, quarantine,
// recommendation, sensor, SAP status, stop) do more of their own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include <cjson/cJSON.h>
#include <glib.h>

#include "QoaPluginAm/AmStatus.h"
#include "cmd_handler_rq.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "tarn_event_dispatch.h"
#include "tarn_log.h"
#include "tarn_thread_charge.h"

extern "C" {
// Request timeout, in seconds according to the log text, that am_recommendation_scan copies into
// each request record. It is read with relaxed atomic loads, so each request gets the value
// current at the moment it is read.
int32_t timeoutEpsecScanRequest = 570;
}

namespace cmd_rq {

/* ---- scans ---- */
int start_am_scan(Rq &rq, uint32_t profile_type, uint32_t scan_type)
{
    tarn_log_set_uuid(rq.vm);
    // The record is 64 bytes, with the VM id at offset 0, the profile type at 48 and the scan type
    // at 52. calloc zeroes it, so the bytes after the id and offsets 56 to 63 are zero.
    auto *req = static_cast<unsigned char *>(calloc(1, 64));
    if (!req)
        return -1;
    memcpy(req, rq.vm, VmLen(rq.vm));
    memcpy(req + 48, &profile_type, sizeof(profile_type));
    memcpy(req + 52, &scan_type, sizeof(scan_type));
    int rc = SendInt(TARN_MODULE_ODS, TARN_EVENT_ODS_SCAN_REQUEST, kSelf, req, 64, 0);
    // Only profile 2 is logged as manual. Every other profile is logged as "scheduled", including
    // the integrity profiles 4 and 5 that im_scan_enqueue_baseline and im_scan_enqueue_incremental
    // pass.
    const char *kind = profile_type == 2 ? "manual" : "scheduled";
    if (rc != 0)
        TARN_LOG(5, "cmd_handler - %s(%s) failed: %d", kind, rq.vm, rc);
    else
        TARN_LOG(6, "cmd_handler - %s(%s) done", kind, rq.vm);
    return rc;
}

int stop_am_scan(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    // The cancel record is 52 bytes: the VM id, then the fixed value 2 at offset 48, which is the
    // slot start_am_scan uses for the profile type.
    auto *req = static_cast<unsigned char *>(calloc(1, 52));
    if (!req)
        return -1;
    memcpy(req, rq.vm, VmLen(rq.vm));
    uint32_t two = 2;
    memcpy(req + 48, &two, sizeof(two));
    int rc = SendInt(TARN_MODULE_ODS, TARN_EVENT_ODS_SCAN_CANCEL, kSelf, req, 52, 0);
    if (rc != 0)
        TARN_LOG(5, "cmd_handler - %s() failed: %d", __func__, rc);
    else
        TARN_LOG(6, "cmd_handler - %s() done", __func__);
    return rc;
}

/* ---- status ---- */
int MapStatus(uint32_t v)
{
    // Values 0 to 5 pass through unchanged and anything larger collapses to 4. For example, 3
    // gives 3 and 9 gives 4.
    return v <= 5 ? static_cast<int>(v) : 4;
}

int MapDriverOfflineReason(uint32_t v)
{
    // Indexes 0 and 1 map to themselves and 2 to 10 map to 7 to 15, so 3 gives 8. Any value above
    // 10 gives 1, so 42 gives 1.
    static const int kMap[] = {0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return v <= 10 ? kMap[v] : 1;
}

int am_scan_get_status(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    EventDispatchResult *res = EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_SCAN_STATE);
    if (!res) {
        TARN_LOG(3, "Can not allocate event dispatch result for TARN_DISPATCH_RESULT_TYPE_QUERY_VM");
        return -1;
    }
    // The result data is prefilled before the send. If the dispatcher leaves the data as it is and
    // the result still passes the validity check, these preset values are what gets reported.
    tarn_dispatch_scan_state_t preset = {3, 4, 3, 4, 5, 0, 0, 0, 0};
    memcpy(res->data, &preset, sizeof(preset));
    tarn_event_t *ev = NewEvent(kDispatcher, TARN_EVENT_DISPATCHER_QUERY_VM_SCAN_STATE, kSelf);
    char *vm = VmCopy(rq.vm);
    // Either allocation can fail alone. free(nullptr) does nothing, the event is released only if
    // it was made, and res is freed directly because it is not yet attached to any event.
    if (!ev || !vm) {
        free(vm);
        if (ev)
            tarn_event_release(ev);
        EventDispatchResultFree(res);
        return -1;
    }
    ev->payload = vm;
    ev->payload_size = strlen(vm) + 1;
    // From here res belongs to the event, together with its destructor. This function does not
    // free it again.
    ev->result = res;
    ev->result_size = sizeof(*res);
    ev->result_destructor = EventDispatchResultFree;
    send_tarn_event_sync(ev);

    int rc = -1;
    // The data is read only if the result is still the buffer attached here and it carries the
    // scan-state type. Any other outcome leaves rq.text unchanged and returns -1.
    if (ev->result == res && IsValidEventDispatchResult(res, TARN_DISPATCH_RESULT_TYPE_SCAN_STATE)) {
        tarn_dispatch_scan_state_t st;
        memcpy(&st, res->data, sizeof(st));
        QoaPluginAm::CAmStatus status;
        status.scanning = st.scan_flag != 0;
        status.scanStatus = MapStatus(st.scan_status);
        // Raw scan type 2 becomes 1, 3 becomes 2, and any other value becomes 0. For example, a
        // raw 7 becomes 0.
        status.scanType = st.scan_type == 2 ? 1 : (st.scan_type == 3 ? 2 : 0);
        status.imScanType = st.im_scan_type == 5 ? 1 : 0;
        status.imScanStatus = MapStatus(st.im_scan_status);
        status.rcScanStatus = MapStatus(st.recommendation_scan_status);
        status.sapAdapterOutOfDate = st.adapter_out_of_date != 0;
        status.driverOfflineReason = MapDriverOfflineReason(st.driver_offline_reason);
        status.driverFallback = st.driver_fallback != 0;
        // Each field assigned above is marked not-null through its address. A field not in this
        // list keeps whatever null state CAmStatus gives it by default.
        for (const void *m : {static_cast<const void *>(&status.scanning), static_cast<const void *>(&status.scanStatus),
                              static_cast<const void *>(&status.scanType), static_cast<const void *>(&status.imScanType),
                              static_cast<const void *>(&status.imScanStatus),
                              static_cast<const void *>(&status.rcScanStatus),
                              static_cast<const void *>(&status.sapAdapterOutOfDate),
                              static_cast<const void *>(&status.driverOfflineReason),
                              static_cast<const void *>(&status.driverFallback)})
            status.SetAttributeNull(m, false);
        TARN_LOG(5, "%s('%s') done: %d,%d,%d,%d,%jd,%d", __func__, rq.vm, status.scanning ? 1 : 0, status.scanStatus,
                 status.scanType, status.imScanStatus, static_cast<intmax_t>(status.imScanType),
                 status.driverOfflineReason);
        TARN_LOG(5, "%s('%s') RCScan status was %d converted %d", __func__, rq.vm,
                 static_cast<int>(st.recommendation_scan_status), status.rcScanStatus);
        rq.text = status.ToUtf8Xml();
        rc = 0;
    }
    tarn_event_release(ev);
    return rc;
}

int am_get_qova_status(Rq &rq)
{
    QoaPluginAm::CQovaStatus status;
    // Only one field is filled and marked not-null. The answer reflects module readiness at the
    // moment of the call.
    status.qoamModulesReady = ModuleMgr::GetInstance()->ActiveModulesReady();
    status.SetAttributeNull(&status.qoamModulesReady, false);
    rq.text = status.ToUtf8Xml();
    return 0;
}

int am_update_engine(Rq &)
{
    TARN_LOG(5, "cmd_handler - %s() doing", __func__);
    const uint32_t module = kScanCtrl;
    // The reload is sent asynchronously, so a 0 return means only that the event was sent, not
    // that the scan control module has reloaded.
    if (SendToDaemonAsync(TARN_EVENT_DAEMON_RELOAD_MODULE, kDaemon, &module) != 0)
        return -1;
    TARN_LOG(5, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_stop_process(Rq &)
{
    TARN_LOG(7, "Receive shutdown notifitcation from agent");
    // The stop flag is set only after the exit event has been sent. If the send fails, the IPC
    // channel stays open and -1 is returned.
    if (SendToDaemonAsync(TARN_EVENT_DAEMON_EXIT, kSelf, nullptr) != 0) {
        TARN_LOG(3, "Failed to allocate event to shutdown process");
        return -1;
    }
    cmd_handler_set_stop(1);
    TARN_LOG(2, "[CmdHandler] Stop IPC channel, TARN is going to shutdown");
    TARN_LOG(5, "cmd_handler - %s() done (rc=%d)", __func__, 0);
    return 0;
}

/* ---- recommendation scan ---- */
int am_recommendation_scan(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    // A null body is sent as an empty string. Only the pointer goes into the record, at offset 56,
    // so the module reads the body in place while the synchronous send runs.
    const char *request = rq.body ? rq.body : "";
    TARN_LOG(7, "Recommendation scan has been requested uuid = %s", rq.vm);
    TARN_LOG(7, "EPSEC scan request timeout is : %d seconds",
             __atomic_load_n(&timeoutEpsecScanRequest, __ATOMIC_RELAXED));
    TARN_LOG(7, "Request is : %d bytes", static_cast<int>(rq.len));
    auto *req = static_cast<unsigned char *>(calloc(1, 64));
    if (!req)
        return -1;
    memcpy(req, rq.vm, VmLen(rq.vm));
    // The timeout is loaded again here rather than reused from the log line, so the value sent can
    // differ from the value logged if it changes in between.
    int32_t timeout = __atomic_load_n(&timeoutEpsecScanRequest, __ATOMIC_RELAXED);
    memcpy(req + 48, &timeout, sizeof(timeout));
    const char *ptr = request;
    memcpy(req + 56, &ptr, sizeof(ptr));
    tarn_event_t *ev = NewEvent(TARN_MODULE_RECOMMEND, TARN_EVENT_RECOMMEND_SCAN, kDaemon);
    if (!ev) {
        free(req);
        return -1;
    }
    ev->payload = req;
    ev->payload_size = 64;
    send_tarn_event_sync(ev);
    if (ev->result && ev->result_size != 0) {
        // A size of UINT64_MAX reads up to kMaxResultText bytes. Any other size is capped at that
        // limit, so a 100-byte result below the limit yields 100 bytes. With no result, rq.text is
        // left unchanged and 0 is still returned.
        if (ev->result_size == UINT64_MAX)
            rq.text = ResultText(ev->result, kMaxResultText);
        else
            rq.text = ResultText(ev->result, static_cast<size_t>(std::min<uint64_t>(ev->result_size, kMaxResultText)));
    }
    tarn_event_release(ev);
    TARN_LOG(5, "cmd_handler - %s(%s)  done", __func__, rq.vm);
    TARN_LOG(7, "Responding with %d bytes", static_cast<int>(rq.text.size()));
    return 0;
}

int am_delete_vm(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    // Pending notifications for this VM are dropped before the dispatcher is told the VM is
    // deleted.
    DropNotifications(rq.vm);
    TARN_LOG(5, "cmd_handler - %s(%s) doing", __func__, rq.vm);
    char *vm = VmCopy(rq.vm);
    if (!vm)
        return -1;
    if (SendNoResult(kDispatcher, TARN_EVENT_DISPATCHER_VM_DELETED, kDaemon, vm, strlen(vm) + 1) != 0)
        return -1;
    TARN_LOG(5, "cmd_handler - %s(%s) done", __func__, rq.vm);
    return 0;
}

/* ---- SAP scan status ---- */
int sap_get_status(Rq &rq)
{
    // The result is read as six 64-bit words, in the same order as kKeys. A result shorter than 48
    // bytes produces no JSON.
    tarn_event_t *ev = NewEvent(TARN_MODULE_SAP, TARN_EVENT_SAP_GET_STATUS, kSelf);
    if (!ev)
        return -1;
    send_tarn_event_sync(ev);
    static const char *const kKeys[] = {"session", "sessionRejected", "sessionTotal",
                                        "sessionLastTime", "scanTotal", "scanLastTime"};
    constexpr size_t kWords = sizeof(kKeys) / sizeof(kKeys[0]);
    if (ev->result && ev->result_size >= kWords * sizeof(uint64_t)) {
        cJSON *obj = cJSON_CreateObject();
        bool ok = obj != nullptr;
        // The loop stops at the first key that fails to be added, and then no text is printed at
        // all.
        for (size_t i = 0; ok && i < kWords; ++i) {
            uint64_t v;
            memcpy(&v, static_cast<const char *>(ev->result) + i * sizeof(uint64_t), sizeof(v));
            /* Written as exact decimal: a double would round values above 2^53. */
            std::string num = std::to_string(v);
            // A raw item is written as its literal text. For example, 2^53+1 appears as
            // 9007199254740993 rather than a rounded double.
            ok = cJSON_AddItemToObject(obj, kKeys[i], cJSON_CreateRaw(num.c_str()));
        }
        if (ok) {
            char *json = cJSON_PrintUnformatted(obj);
            if (json) {
                rq.text = json;
                cJSON_free(json);
            }
        }
        cJSON_Delete(obj);
    }
    tarn_event_release(ev);
    // Success is judged only by whether rq.text is non-empty after the call.
    return rq.text.empty() ? -1 : 0;
}

/* ---- sensor ---- */
int SensorCommand(Rq &rq, uint32_t id, Body body, const char *send_name)
{
    // With Lend, the event carries rq.body itself. With Copy, it carries a NUL-terminated copy of
    // rq.len bytes, which this function frees only if the event could not be made.
    const bool lent = body == Body::Lend;
    void *payload;
    if (lent) {
        payload = rq.body;
    } else {
        payload = CopyBodyText(rq.body, rq.len);
        if (!payload) {
            TARN_LOG(3, "Allocate req_data failed");
            return -1;
        }
    }
    tarn_event_t *ev = NewEvent(TARN_MODULE_SENSOR, id, kSelf);
    if (!ev) {
        TARN_LOG(3, "tarn_event_alloc failed");
        TARN_LOG(3, "Send event for %s failed, rc=%d", send_name, -1);
        if (!lent)
            free(payload);
        return -1;
    }
    /* The module reads the body as text: it goes with its NUL, size set. */
    ev->payload = payload;
    // The size counts the NUL, so a 10-byte body is sent with size 11. A lent body must therefore
    // end with a NUL at rq.len.
    ev->payload_size = static_cast<uint64_t>(rq.len) + 1;
    send_tarn_event_sync(ev);
    if (lent) {
        // A lent body is detached before release, so the release cannot touch the caller's buffer.
        ev->payload = nullptr;
        ev->payload_size = 0;
    }
    // The reply is capped at kMaxResultText bytes. The function returns 0 whether or not a result
    // came back; send_name is used only in the failure log.
    if (ev->result && ev->result_size)
        rq.text = ResultText(ev->result, static_cast<size_t>(std::min<uint64_t>(ev->result_size, kMaxResultText)));
    tarn_event_release(ev);
    return 0;
}

/* ---- top-N ---- */
int am_get_topn_info_internal(Rq &rq, uint32_t dst, uint32_t id)
{
    // The body holds an output path and must be non-empty. The module writes its own output, so no
    // result is read and 0 is returned once the event has been sent.
    if (!rq.body || rq.len == 0) {
        TARN_LOG(3, "Invalid parameter: outputPath=%s, outputPathLen=%d", rq.body ? rq.body : "(null)",
                 static_cast<int>(rq.len));
        return -1;
    }
    char *path = CopyBodyText(rq.body, rq.len);
    // If copying the path fails, no event is made, so one error path covers both failures, and
    // free(nullptr) is harmless.
    tarn_event_t *ev = path ? NewEvent(dst, id, kSelf) : nullptr;
    if (!ev) {
        free(path);
        TARN_LOG(3, "Failed to allocate event to get topn info, event_type=0x%.08x", id);
        return -1;
    }
    ev->payload = path;
    ev->payload_size = static_cast<uint64_t>(rq.len) + 1;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    return 0;
}

/* ---- u32 bodies ---- */
int EnableCommand(Rq &rq, uint32_t dst, uint32_t id, const char *rq_line, const char *handler, const char *what)
{
    if (!rq.body || rq.len < sizeof(uint32_t))
        return -1;
    uint32_t enable;
    // Only the first four bytes are read, through memcpy, so no alignment is needed and any extra
    // bytes are ignored.
    memcpy(&enable, rq.body, sizeof(enable));
    TARN_LOG(3, "[AMCMDIPC] do_rq(%s) -- set enable to (valid:%p), (enable:%d)", rq_line,
             static_cast<void *>(rq.body), static_cast<int>(enable));
    TARN_LOG(6, "cmd_handler - %s() sending %s (%d) to module", handler, what, static_cast<int>(enable));
    auto *p = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    // An allocation failure here returns -14, unlike the -1 returned for a short body.
    if (!p)
        return -14;
    *p = enable;
    return SendNoResult(dst, id, kSelf, p, sizeof(uint32_t));
}

int am_set_agent_activation(Rq &rq)
{
    if (!rq.body || rq.len < sizeof(uint32_t))
        return -1;
    uint32_t value;
    memcpy(&value, rq.body, sizeof(value));
    // The record is 49 bytes: the VM id, then only the low byte of the value at offset 48. For
    // example, 0x101 is sent as 0x01.
    auto *rec = static_cast<unsigned char *>(calloc(1, 49));
    if (!rec)
        return -1;
    memcpy(rec, rq.vm, VmLen(rq.vm));
    rec[48] = static_cast<unsigned char>(value & 0xFF);
    return SendInt(TARN_MODULE_ACTIVATION, TARN_EVENT_COMMON_AGENT_ACTIVATION, kSelf, rec, 49, 0);
}

int ac_build_inventory(Rq &rq)
{
    tarn_log_set_uuid(QOAM_HOST_VMID);
    // Only the first QOAM_AC_INVENTORY_RECORD_SIZE bytes are copied and sent. A longer body is cut
    // off and a shorter one is refused.
    if (!rq.body || rq.len < QOAM_AC_INVENTORY_RECORD_SIZE) {
        TARN_LOG(3, "[AMCMDIPC] %s: body of %u bytes is shorter than the %d-byte record", __func__, rq.len,
                 QOAM_AC_INVENTORY_RECORD_SIZE);
        return -1;
    }
    void *copy = CopyBody(rq.body, QOAM_AC_INVENTORY_RECORD_SIZE);
    if (!copy)
        return -1;
    return SendInt(TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_BUILD_INVENTORY, kSelf, copy, QOAM_AC_INVENTORY_RECORD_SIZE, -1);
}

int ac_get_metrics(Rq &rq)
{
    tarn_log_set_uuid(QOAM_HOST_VMID);
    tarn_event_t *ev = NewEvent(TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_GET_METRICS, kSelf);
    if (!ev)
        return -1;
    send_tarn_event_sync(ev);
    // The metrics are copied out only if the result is non-empty and smaller than UINT32_MAX. The
    // function returns 0 in every case where the event was made.
    if (ev->result && ev->result_size && ev->result_size < UINT32_MAX)
        CopyResultOut(ev->result, static_cast<size_t>(ev->result_size), false, rq);
    tarn_event_release(ev);
    return 0;
}

int rtim_set_config(Rq &rq)
{
    if (!rq.body || rq.len == 0)
        return -1;
    void *copy = CopyBody(rq.body, rq.len);
    // A failed copy returns -12, while an empty body returns -1.
    if (!copy)
        return -12;
    return SendInt(TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_SET_CONFIG, kSelf, copy, rq.len, -1);
}

int sensor_handle_command(Rq &rq)
{
    if (!rq.body || rq.len == 0) {
        TARN_LOG(3, "Empty request");
        return -1;
    }
    // The body is lent rather than copied. The empty check above is what keeps a null body from
    // reaching the sensor module.
    return SensorCommand(rq, TARN_EVENT_SENSOR_COMMAND, Body::Lend, "TARN_EVENT_PRYL_GET_SENSOR_ACTIVITY");
}

/* ---- quarantine ---- */
/* Code 5 reports an entry as "<id>.qtn"; the store's ids hold no dot, so the
 * suffix is taken off and both forms name the same entry. */
static void DropBackupSuffix(char *id)
{
    static const char kSuffix[] = ".qtn";
    // The id must be longer than the suffix. "abc.qtn" becomes "abc", but ".qtn" alone is kept as
    // it is, because then n equals s.
    const size_t n = strlen(id), s = sizeof(kSuffix) - 1;
    if (n > s && strcmp(id + n - s, kSuffix) == 0)
        id[n - s] = '\0';
}

int am_quarantine_file_restore(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    char *id = CopyBodyText(rq.body, rq.len);
    if (!id)
        return -1;
    // Both ids must pass SafePathName, and the copied id must be exactly rq.len bytes long. A body
    // such as "abc\0def" with rq.len 7 gives strlen 3 and is refused.
    if (!SafePathName(rq.vm, true) || !SafePathName(id, false) || strlen(id) != rq.len) {
        TARN_LOG(3, "[AMCMDIPC] %s('%s') refused file id [%s]", __func__, rq.vm, id);
        free(id);
        return -1;
    }
    DropBackupSuffix(id);
    TARN_LOG(5, "%s('%s') -restore file [%s]", __func__, rq.vm, id);
    // The id is not used after it is passed to SendInt. This copy serves the log lines and the
    // payload size, which counts the NUL of the id with its suffix already removed.
    std::string shown = id;
    /* No answer means the restore did not happen. */
    int rc = SendInt(kScanCtrl, TARN_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, kDaemon, id, shown.size() + 1, -1);
    if (rc != 0)
        TARN_LOG(5, "cmd_handler - %s(%s) [%s] failed: %d", __func__, rq.vm, shown.c_str(), rc);
    else
        TARN_LOG(5, "cmd_handler - %s(%s) [%s] done", __func__, rq.vm, shown.c_str());
    return rc;
}

int am_quarantine_file_delete(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    char *id = CopyBodyText(rq.body, rq.len);
    if (!id) {
        TARN_LOG(3, "%s There is no enough memory to allocate file path", __func__);
        return -1;
    }
    if (!SafePathName(rq.vm, true) || !SafePathName(id, false) || strlen(id) != rq.len) {
        TARN_LOG(3, "[AMCMDIPC] %s('%s') refused file id [%s]", __func__, rq.vm, id);
        free(id);
        return -1;
    }
    DropBackupSuffix(id);
    TARN_LOG(5, "%s -delete file [%s]", __func__, id);
    /* An empty vm_id is the host. */
    const char *guest = VmLen(rq.vm) ? rq.vm : QOAM_HOST_VMID;
    // The path is built relative to the working directory as "../guests/<guest>/quarantined/<id>".
    // A result of 1024 characters or more counts as truncated and is refused.
    char path[1024];
    int n = snprintf(path, sizeof(path), "../guests/%s/quarantined/%s", guest, id);
    // The id is freed as soon as it is written into path. The later logs use path instead.
    free(id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        TARN_LOG(3, "%s There is no enough memory to allocate file path", __func__);
        return -1;
    }
    char *payload = strdup(path);
    if (!payload) {
        TARN_LOG(3, "%s There is no enough memory to allocate file path", __func__);
        return -1;
    }
    tarn_event_t *ev = NewEvent(kScanCtrl, TARN_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, kDaemon);
    if (!ev) {
        free(payload);
        TARN_LOG(3, "%s There is no enough memory to allocate event", __func__);
        return -1;
    }
    ev->payload = payload;
    ev->payload_size = strlen(payload) + 1;
    send_tarn_event_sync(ev);
    // -1 is the value passed in for ResultInt to fall back on. The caller gets the module's
    // integer result unchanged.
    int rc = ResultInt(ev, -1);
    tarn_event_release(ev);
    if (rc != 0)
        TARN_LOG(5, "cmd_handler - %s [%s] failed: %d", __func__, path, rc);
    else
        TARN_LOG(5, "cmd_handler - %s [%s] done", __func__, path);
    return rc;
}

/* ---- commands that are one event each ---- */
int am_set_global_config(Rq &rq)
{
    return am_cmd_set_global_config(rq.hdr, rq.body, rq.len, rq.text);
}

int am_set_vm_config(Rq &rq)
{
    // Only the VM config path checks the VM id here. The global config passes straight through.
    if (!SafePathName(rq.vm, true)) {
        TARN_LOG(3, "[AMCMDIPC] am_set_vm_config refused vm_id '%s'", rq.vm);
        return -1;
    }
    return am_cmd_set_vm_config(rq.hdr, rq.body, rq.len, rq.text);
}

int am_scan_enqueue_scheduled(Rq &rq)
{
    // Profile 3 and scan type 2 are used here. Manual uses 2 and 2, while the integrity baseline
    // and incremental use 4 and 5 with scan type 3.
    return start_am_scan(rq, 3, 2);
}

int am_scan_enqueue_manual(Rq &rq)
{
    return start_am_scan(rq, 2, 2);
}

int am_scan_sync_manual(Rq &rq)
{
    // The qualifier calls the global am_scan_sync_manual defined below, not this wrapper.
    return ::am_scan_sync_manual(rq.vm, rq.body, rq.len, rq.text);
}

int am_scan_cancel(Rq &rq)
{
    return stop_am_scan(rq);
}

int am_update_pattern(Rq &)
{
    return ::am_update_pattern();
}

int am_stop_vm(Rq &rq)
{
    return VmEvent(rq, TARN_MODULE_ODS, TARN_EVENT_COMMON_STOP_VM);
}

int am_vmotion_save(Rq &rq)
{
    return VmEvent(rq, kDispatcher, TARN_EVENT_DISPATCHER_VM_MIGRATION_SAVE);
}

int am_vmotion_restore(Rq &rq)
{
    return VmEvent(rq, TARN_MODULE_RTSCAN, TARN_EVENT_COMMON_VMOTION_RESTORE);
}

int im_scan_enqueue_baseline(Rq &rq)
{
    return start_am_scan(rq, 4, 3);
}

int im_scan_enqueue_incremental(Rq &rq)
{
    return start_am_scan(rq, 5, 3);
}

int am_set_sapscan_ability(Rq &rq)
{
    return EnableCommand(rq, TARN_MODULE_SAP, TARN_EVENT_SAP_SET_ABILITY, "SAPSCAN_ABILITY", __func__,
                         "enableSapscan");
}

int am_get_metrics(Rq &rq)
{
    return ::am_get_metrics(rq.vm, rq.text);
}

int am_rts_schedule_check(Rq &)
{
    if (SendNoResult(kDispatcher, TARN_EVENT_DISPATCHER_RTSCAN_SCHEDULE_CHECK, kSelf, nullptr, 0) != 0) {
        TARN_LOG(3, "am_rts_schedule_check tarn_event_alloc() failed");
        return -1;
    }
    return 0;
}

int ac_get_inventory(Rq &rq)
{
    tarn_log_set_uuid(QOAM_HOST_VMID);
    return TextRecordCommand(rq, TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_GET_INVENTORY, Body::Copy, TextReply::Copy);
}

int ac_set_rulesets(Rq &rq)
{
    return CopyCommand(rq, TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_SET_RULESETS, -1);
}

int ac_set_config(Rq &rq)
{
    return CopyCommand(rq, TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_SET_CONFIG, -1);
}

int ac_get_status(Rq &rq)
{
    return RecordCommand(TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_GET_STATUS, QOAM_AC_STATUS_LENGTH_OFFSET, rq);
}

int ac_check_running_process_status(Rq &rq)
{
    return RecordCommand(TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_CHECK_RUNNING_PROCESS,
                         QOAM_AC_RUNNING_PROCESS_LENGTH_OFFSET, rq);
}

int am_get_sensor_indicator(Rq &rq)
{
    return SensorCommand(rq, TARN_EVENT_SENSOR_INDICATORS, Body::Copy, "TARN_EVENT_PRYL_GET_SENSOR_INDICATOR");
}

int am_get_sensor_activity(Rq &rq)
{
    return SensorCommand(rq, TARN_EVENT_SENSOR_ACTIVITY, Body::Copy, "TARN_EVENT_PRYL_GET_SENSOR_ACTIVITY");
}

int sensor_set_xdr_config(Rq &rq)
{
    // An empty or null body is allowed. Only a failed copy of a non-empty body is an error.
    void *copy = CopyBody(rq.body, rq.len);
    if (rq.len && rq.body && !copy)
        return -1;
    return SendNoResult(TARN_MODULE_SENSOR, TARN_EVENT_SENSOR_SET_XDR_CONFIG, kSelf, copy, rq.len);
}

int am_get_rts_topn_scanned_files(Rq &rq)
{
    // The scanned-files list comes from scan control, while the busy-process and directory lists
    // come from the RTS auxiliary module.
    return am_get_topn_info_internal(rq, kScanCtrl, TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES);
}

int am_get_rts_topn_busy_process(Rq &rq)
{
    return am_get_topn_info_internal(rq, TARN_MODULE_RTS_AUX, TARN_EVENT_RTS_AUX_TOPN_BUSY_PROCESS);
}

int am_get_rts_topn_dir_path(Rq &rq)
{
    return am_get_topn_info_internal(rq, TARN_MODULE_RTS_AUX, TARN_EVENT_RTS_AUX_TOPN_DIR_PATH);
}

int am_ipc_hang_test(Rq &)
{
    return SendNoResult(TARN_MODULE_HANG_TEST, TARN_EVENT_HANG_TEST, kDaemon, nullptr, 0);
}

int am_set_self_protection(Rq &rq)
{
    return EnableCommand(rq, TARN_MODULE_RTS_AUX, TARN_EVENT_RTS_AUX_SELF_PROTECTION, "SELF_PROTECTION", __func__,
                         "enableSelfprotection");
}

int im_build_baseline(Rq &)
{
    return SendInt(TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_BUILD_BASELINE, kSelf, nullptr, 0, -1);
}

int im_scan_for_changes(Rq &)
{
    return SendInt(TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_SCAN_FOR_CHANGES, kSelf, nullptr, 0, -1);
}

int im_set_ruleset(Rq &rq)
{
    return CopyCommand(rq, TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_SET_RULESET, -1);
}

int im_get_status(Rq &rq)
{
    return RecordCommand(TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_GET_STATUS, QOAM_IM_STATUS_LENGTH_OFFSET, rq);
}

int im_migrate_baseline(Rq &rq)
{
    return CopyCommand(rq, TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_MIGRATE_BASELINE, -1);
}

int im_get_baseline(Rq &rq)
{
    // The body is lent and the text reply is detached. This differs from ac_get_inventory, which
    // copies both.
    return TextRecordCommand(rq, TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_GET_BASELINE, Body::Lend,
                             TextReply::Detach);
}

} // namespace cmd_rq

using namespace cmd_rq;

namespace {

/* Pattern updates sent since the process loaded the module. */
std::atomic<unsigned> g_pattern_updates{0};

/* convert_ods_sync_request; once parsed, the request holds only its body and
 * its request record while the scan runs, and gives the rest of its charge
 * back. */
int ParseRequest(tarn_ods_sync_request *req, const char *json, size_t json_len, uint32_t body_len)
{
    // Example: a 4096-byte body whose parsed request takes 1000 heap bytes keeps 5096 bytes of
    // charge. The budget is kept only after a successful parse.
    const int rc = convert_ods_sync_request(req, json, json_len);
    if (rc == 0)
        cmd_request_keep_budget(uint64_t(body_len) + tarn_ods_sync_request_heap_bytes(req));
    return rc;
}

/* The charger am_scan_sync_manual sets around its send (the road of a
 * charge is told there). */
int ChargeRequest(void *, uint64_t bytes)
{
    // A refused budget increase returns -1, and the charge goes no further.
    return cmd_request_add_budget(bytes) ? 0 : -1;
}

} // namespace

/* The request record's owner: the handler until the event takes it, then the
 * event until the answering module moves it into its result. */
int am_scan_sync_manual(const QoAm_VmId &vm, const char *body, uint32_t len, std::string &text)
{
    /* The body is read in place: a copy of a large request would count
     * against the memory its parse may take. */
    const char *json = body ? body : "";
    // strnlen stops at the first NUL or at len, whichever comes first, so a body without a NUL is
    // never read past its length.
    const size_t json_len = body ? strnlen(body, len) : 0;
    TARN_LOG(7, "%s('%s') with request data: %.*s", __func__, vm, static_cast<int>(json_len), json);
    // During shutdown, a "stopping" report is still written and 0 is returned. The handler always
    // answers with a report, never with an error code.
    if (!should_execute_ipc_command(__func__)) {
        text = convert_ods_sync_report(kSyncReportStopping, nullptr, nullptr);
        TARN_LOG(4, "%s('%s') return with response %d bytes cause qo_am is going to shutdown", __func__, vm,
                 static_cast<int>(text.size()));
        return 0;
    }
    TARN_LOG(5, "%s('%s') with request %d bytes", __func__, vm, static_cast<int>(len));
    tarn_log_set_uuid(QOAM_HOST_VMID);

    int code = 0;
    bool reported = false;
    // Each branch of this chain sets code and stops at the first failure. Only the final branch
    // sends the request.
    tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
    if (!req) {
        TARN_LOG(2, "ods_sync_request is NULL");
        code = kSyncReportNoResources;
    } else if (ParseRequest(req, json, json_len, len) != 0) {
        TARN_LOG(2, "convert_ods_sync_request() failed");
        code = kSyncReportUnreadable;
    } else if (!ModuleMgr::GetInstance()->IsModuleStarted(TARN_MODULE_SYNC_SCAN)) {
        code = kSyncReportNotStarted;
    } else if (tarn_event_t *ev = NewEvent(TARN_MODULE_SYNC_SCAN, TARN_EVENT_SYNC_SCAN_REQUEST, kSelf); !ev) {
        TARN_LOG(2, "tarn_event_alloc() failed");
        code = kSyncReportNoResources;
    } else {
        ev->payload = req;
        ev->payload_size = sizeof(*req);
        ev->payload_destructor = [](void *p) {
            tarn_event_free_ods_sync_request(static_cast<tarn_ods_sync_request *>(p));
        };
        // From here the event owns the request, and req is null. The free at the end therefore
        // releases only a request that never left this handler.
        req = nullptr;
        /* Each report entry the scan-sync module makes is charged to this
         * request as it is made, and the request holds the charge until its
         * reply is written. The road of one charge: the module calls
         * tarn_thread_charge (common library), which calls the charger this
         * thread has set here, ChargeRequest, which calls
         * cmd_request_add_budget (cmd_handler_request_budget.cpp), which raises the
         * charge of the request this connection thread is handling (the
         * server makes it the thread's current one while the handler runs).
         * A refusal goes back the same way and ends the module's list. */
        const tarn_thread_charger outer = tarn_thread_charger_set({ChargeRequest, nullptr});
        // The charger is installed only around the send and the previous one is restored
        // afterwards. Charges made outside this send do not reach ChargeRequest.
        send_tarn_event_sync(ev);
        tarn_thread_charger_set(outer);
        /* Three 64-bit fields: a shorter result cannot be read as one. */
        if (ev->result && ev->result_size >= sizeof(tarn_convert_ods_sync_result)) {
            auto *res = static_cast<tarn_convert_ods_sync_result *>(ev->result);
            // The result is detached from the event so that releasing the event cannot free it. It
            // is freed explicitly once the report text has been built.
            ev->result = nullptr;
            ev->result_size = 0;
            text = convert_ods_sync_report(res->result, res->request, res->response);
            tarn_event_free_convert_ods_sync_result(res);
            TARN_LOG(5, "cmd_handler - %s(%s)  done", __func__, vm);
            TARN_LOG(7, "Response data: %s", text.c_str());
        } else {
            TARN_LOG(2, "convert_ods_sync_result is NULL");
            code = kSyncReportNoResources;
            TARN_LOG(5, "cmd_handler - %s(%s)  failed: %d", __func__, vm, code);
            /* The request the module left in the payload; the release frees it. */
            text = convert_ods_sync_report(code, static_cast<const tarn_ods_sync_request *>(ev->payload), nullptr);
        }
        reported = true;
        tarn_event_release(ev);
    }
    if (!reported) {
        TARN_LOG(5, "cmd_handler - %s(%s)  failed: %d", __func__, vm, code);
        // This covers failures before any event was made. req may be null here when its allocation
        // failed.
        text = convert_ods_sync_report(code, req, nullptr);
    }
    tarn_event_free_ods_sync_request(req);
    /* The report makes every text valid UTF-8 (byte names included): this
     * guard does not fire. Were it to, the report is made valid as its texts
     * are rather than emptied, so that no entry nor quarantine id is lost. */
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        TARN_LOG(3, "%s('%s') report not valid UTF-8: made valid", __func__, vm);
        gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        // If g_utf8_make_valid returns nothing, the reply becomes an empty string.
        text = valid ? valid : "";
        g_free(valid);
    }
    TARN_LOG(5, "%s('%s') end with response %d bytes", __func__, vm, static_cast<int>(text.size()));
    return 0;
}

void cmd_handler_send_pattern_update()
{
    // The counter is incremented before the send and the send's result is ignored. It counts
    // attempts, not delivered updates.
    g_pattern_updates.fetch_add(1);
    SendNoResult(kDispatcher, TARN_EVENT_DISPATCHER_PATTERN_UPDATE, kDaemon, nullptr, 0);
}

unsigned cmd_handler_pattern_updates()
{
    // The load reads the count as it is right now. Further updates can raise it as soon as it has
    // been read.
    return g_pattern_updates.load();
}

int am_update_pattern()
{
    TARN_LOG(5, "cmd_handler - %s() doing", "am_update_pattern");
    // The pattern softlinks are built before the dispatcher is notified, so the update arrives
    // after the links exist.
    build_pattern_softlinks();
    cmd_handler_send_pattern_update();
    TARN_LOG(5, "cmd_handler - %s() done", "am_update_pattern");
    return 0;
}
