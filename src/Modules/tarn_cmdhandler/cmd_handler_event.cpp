// Agent events: one sender per kind of agent event, and the handlers that
// turn the daemon events addressed to the command channel into them.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <wx/log.h>

#include "QoaPluginAm/AmEvent.h"
#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "cmdhandler/cmd_handler_event.h"
#include "tarn_event_suspicious.h"
#include "tarn_log.h"

namespace {

/* Guests of the events that carry none of their own. */
struct FixedGuest {
    QoAm_VmId id;
    explicit FixedGuest(const char *text)
    {
        // Zero-fills the whole id first, so the copy below leaves at least the last byte zero;
        // text longer than sizeof(id) - 1 bytes is cut to fit.
        memset(id, 0, sizeof(id));
        memcpy(id, text, strnlen(text, sizeof(id) - 1));
    }
};
// Guest used by the AC, RTIM and integrity-monitoring handlers, whose payloads carry no guest of
// their own.
const FixedGuest kGuestZero("0");
// Guest used by the suspicious-object handler.
const FixedGuest kGuestHost(QOAM_HOST_VMID);

// A null text is logged and refused with -1 without reaching the socket. Otherwise the length sent
// is strlen(text), so the terminating zero is not part of the payload.
int SendText(const QoAm_VmId *guest, int32_t code, const char *text, const char *socket, const char *who)
{
    if (!text) {
        TARN_LOG(3, "[CmdHdlr] %s(): no text, event %d not sent", who, code);
        return -1;
    }
    return qoamipc_evt_sync(guest, code, text, static_cast<uint32_t>(strlen(text)), socket);
}

// Renders the record to UTF-8 XML once and sends those bytes on the AM socket with the given code.
// The string lives until the synchronous send returns, so its data pointer stays valid for the
// whole call.
int SendRecord(const QoAm_VmId &guest, int32_t code, const QoaCore::XMLObject &record)
{
    /* Rendered before the send lock is taken. */
    const std::string xml = record.ToUtf8Xml(0, false);
    return qoamipc_evt_sync(&guest, code, xml.data(), static_cast<uint32_t>(xml.size()), QOAM_EVENT_SOCKET_NAME_AM);
}

/* The payload as a whole record of type T, or null (logged). `what` names
 * the refusal in the log (the handler's own text where it has one). */
template <typename T> const T *FixedRecord(const tarn_event_t *ev, const char *who, const char *what = nullptr)
{
    // When event_record_payload refuses the event for sizeof(T) bytes, the log shows whether a
    // payload was there and its size against the size expected. The caller gets null and returns
    // -1.
    if (!event_record_payload(ev, sizeof(T))) {
        TARN_LOG(3, "[CmdHdlr] %s(): %s (payload %s, %llu of %zu bytes)", who, what ? what : "invalid event format",
                 ev && ev->payload ? "present" : "missing",
                 static_cast<unsigned long long>(ev ? ev->payload_size : 0), sizeof(T));
        return nullptr;
    }
    return static_cast<const T *>(ev->payload);
}

/* A byte payload: empty is fine, a size without bytes is not. */
bool BytePayload(const tarn_event_t *ev, const void *&bytes, uint32_t &len, const char *who)
{
    // Refuses a null event, a nonzero size with no bytes, and a size that does not fit the 32-bit
    // length the senders take. A null payload with size 0 passes as an empty payload.
    if (!ev || (!ev->payload && ev->payload_size != 0) || ev->payload_size > UINT32_MAX) {
        TARN_LOG(3, "[CmdHdlr] %s(): invalid event format (payload %s, %llu bytes)", who,
                 ev && ev->payload ? "present" : "missing",
                 static_cast<unsigned long long>(ev ? ev->payload_size : 0));
        return false;
    }
    bytes = ev->payload;
    len = static_cast<uint32_t>(ev->payload_size);
    return true;
}

// Lets null C strings go into format_message and the log formats as empty text.
const char *OrEmpty(const char *s)
{
    return s ? s : "";
}

} // namespace

/* ---- senders ---- */

int qoam_agentEvent(const QoAm_VmId &guest, const char *text, const char *socket_name)
{
    return SendText(&guest, QOAM_EVT_AGENT_EVENT, text, socket_name, __func__);
}

int qoam_agentSysEvent(const char *text)
{
    // Sends agent text with a null guest, for texts that belong to the system rather than one
    // guest.
    return SendText(nullptr, QOAM_EVT_AGENT_EVENT, text, QOAM_EVENT_SOCKET_NAME_AM, __func__);
}

int qoam_amEvent(const QoAm_VmId &guest, const QoaPluginAm::CSqlAmEvent &record)
{
    return SendRecord(guest, QOAM_EVT_AM_EVENT, record);
}

int qoam_imEvents(const QoAm_VmId &guest, const QoaCore::XMLObject &entity)
{
    return SendRecord(guest, QOAM_EVT_IM_EVENTS, entity);
}

int qoam_im_scan_complete(const QoAm_VmId &guest)
{
    // Scan-complete carries no payload, only the code and the guest.
    return qoamipc_evt_sync(&guest, QOAM_EVT_IM_SCAN_COMPLETE, nullptr, 0, QOAM_EVENT_SOCKET_NAME_AM);
}

int qoam_acEvent(const QoAm_VmId &guest, const void *bytes, uint32_t len)
{
    // AC events and AC scan-complete go to the AC socket; every other sender here uses the AM
    // socket or the socket it is given.
    return qoamipc_evt_sync(&guest, QOAM_EVT_AC_EVENT, bytes, len, QOAM_EVENT_SOCKET_NAME_AC);
}

int qoam_ac_scan_complete(const QoAm_VmId &guest)
{
    return qoamipc_evt_sync(&guest, QOAM_EVT_AC_SCAN_COMPLETE, nullptr, 0, QOAM_EVENT_SOCKET_NAME_AC);
}

int qoam_ac_inv_report(const QoAm_VmId *guest, int32_t code, const void *bytes, uint32_t len)
{
    // A zero length sends a null payload whatever bytes points to; the guest may be null, as
    // handle_ac_inv_report passes it.
    return qoamipc_evt_sync(guest, code, len ? bytes : nullptr, len, QOAM_EVENT_SOCKET_NAME_AM);
}

int qoam_rtimEvent(const QoAm_VmId &guest, const void *bytes, uint32_t len)
{
    return qoamipc_evt_sync(&guest, QOAM_EVT_RTIM_REPORT, bytes, len, QOAM_EVENT_SOCKET_NAME_AM);
}

int qoam_bmEvent(const QoAm_VmId &guest, const QoaPluginAm::CSqlBrenkEvent &record)
{
    return SendRecord(guest, QOAM_EVT_BM_EVENT, record);
}

int qoam_imEvent2(const QoAm_VmId &guest, int32_t code, const void *bytes, uint32_t len)
{
    return qoamipc_evt_sync(&guest, code, bytes, len, QOAM_EVENT_SOCKET_NAME_AM);
}

int qoam_suspiciousEvent(const QoAm_VmId &guest, const char *text)
{
    return SendText(&guest, QOAM_EVT_SUSPICIOUS_OBJECT, text, QOAM_EVENT_SOCKET_NAME_AM, __func__);
}

int qoam_adcEvent(const QoAm_VmId &guest, const char *text)
{
    return SendText(&guest, QOAM_EVT_ADC_REPORT_ITEM, text, QOAM_EVENT_SOCKET_NAME_AM, __func__);
}

extern "C" {

int issue_agent_event(const char *vm_id, const char *message)
{
    // A null vm_id is treated as empty text; the id is built by FixedGuest, so it is zero-filled
    // and cut to fit.
    FixedGuest guest(OrEmpty(vm_id));
    /* Texts of this system are UTF-8 whatever the locale: no conversion. */
    return qoam_agentEvent(guest.id, message, QOAM_EVENT_SOCKET_NAME_AM);
}

/* ---- system texts ---- */

static int IssueQtnFull(const tarn_qtn_full_t *rec, const char *fmt, uint64_t in_use_kb, uint64_t limit_mb,
                        uint64_t file_size)
{
    if (!rec)
        return -1;
    // Starts from a zero-filled id so the copied vm_id keeps a terminating byte. At most
    // sizeof(id) - 1 bytes are copied.
    FixedGuest guest("");
    memcpy(guest.id, rec->vm_id, strnlen(rec->vm_id, sizeof(guest.id) - 1));
    char text[256];
    // Usage arrives in KB and is shifted right by 10 to give MB; for example 5120 KB becomes 5.
    // Each value is cast to unsigned long to match %lu. A text longer than 255 characters is cut
    // by snprintf.
    snprintf(text, sizeof(text), fmt, static_cast<unsigned long>(in_use_kb >> 10), static_cast<unsigned long>(limit_mb),
             static_cast<unsigned long>(file_size));
    return qoam_agentEvent(guest.id, text, QOAM_EVENT_SOCKET_NAME_AM);
}

int issue_agent_event_sys_qtn_full(const tarn_qtn_full_t *rec, uint64_t in_use_kb, uint64_t limit_mb,
                                   uint64_t file_size)
{
    // Same three numbers as the per-guest variant; only the leading code and the closing text
    // differ.
    return IssueQtnFull(rec, "9011|%lu|%lu|%lu|appliance quarantine limit", in_use_kb, limit_mb, file_size);
}

int issue_agent_event_vm_qtn_full(const tarn_qtn_full_t *rec, uint64_t in_use_kb, uint64_t limit_mb,
                                  uint64_t file_size)
{
    return IssueQtnFull(rec, "9010|%lu|%lu|%lu|vm quarantine limit", in_use_kb, limit_mb, file_size);
}

static int IssueSysText(const std::string &text)
{
    // Logs the full text at level 5 before sending it, so every system text can be traced.
    TARN_LOG(5, "qoam_agentSysEvent(%s)", text.c_str());
    wxLogVerbose("calling qoam_agentSysEvent");
    return qoam_agentSysEvent(text.c_str());
}

int issue_agent_event_hc_cat_common(int32_t code, const char *text)
{
    // Builds "code|text"; for example code 9303 with text "ok" gives "9303|ok".
    return IssueSysText(format_message("%d|%s", code, OrEmpty(text)));
}

int issue_agent_event_pelk_server_disconnected(const char *server, const char *error_message)
{
    return IssueSysText(format_message("9012|%s|Error message is %s .", OrEmpty(server), OrEmpty(error_message)));
}

int issue_agent_event_pelk_server_connected(const char *server)
{
    return IssueSysText(format_message("9013|%s|NimbleScan Server Connected", OrEmpty(server)));
}

/* ---- scan states and scan results ---- */

int handle_agent_event_helper(uint32_t dst_module, uint32_t event_id, void *payload, uint64_t payload_size,
                              tarn_event_destructor_fn payload_destructor)
{
    // When no event can be allocated, the payload is freed here with its destructor, or free()
    // when there is none. The caller therefore never keeps the payload, whichever way the call
    // ends.
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        if (payload_destructor)
            payload_destructor(payload);
        else
            free(payload);
        return -1;
    }
    ev->dst_module_id = dst_module;
    ev->src_module_id = CMD_HANDLER_MODULE_ID;
    ev->event_id = event_id;
    ev->payload = payload;
    ev->payload_size = payload_size;
    // From here the event owns the payload, so tarn_event_release frees it through this
    // destructor.
    ev->payload_destructor = payload_destructor;
    int rc = 0;
    // The result is -1 when the send fails. Otherwise it is the first int32 of the reply when one
    // of at least four bytes came back, and 0 when no such reply came back.
    if (send_tarn_event_sync(ev) != 0)
        rc = -1;
    else if (ev->result && ev->result_size >= sizeof(int32_t))
        memcpy(&rc, ev->result, sizeof(int32_t));
    tarn_event_release(ev);
    return rc;
}

int handle_agent_event(tarn_event_t *ev)
{
    // The payload must be a whole tarn_scan_vm_state.
    const auto *st = FixedRecord<tarn_scan_vm_state>(ev, __func__);
    if (!st)
        return -1;
    // Scan type 4 is dropped silently and reported as handled.
    if (st->scan_type == 4)
        return 0;
    // Kept as a copy so the routing below does not depend on the record once its payload has been
    // handed on.
    const uint32_t profile_type = st->profile_type;
    QoAm_VmId guest;
    std::string text;
    // A conversion failure is only logged; handling goes on with the guest and text it produced.
    int rc = convert_agent_event(ev, guest, text);
    if (rc != 0)
        TARN_LOG(2, "convert_agent_event() failed: %d", rc);
    TARN_LOG(2, "qoam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X", guest, text.c_str(),
             static_cast<int>(st->profile_type), static_cast<int>(st->scan_type), st->reason, ev->event_id);
    // A scan of type 3 that stopped with the completed reason sends scan-complete instead of the
    // agent text.
    if (st->scan_type == 3 && ev->event_id == TARN_EVENT_CMDHANDLER_SCAN_STOPPED &&
        st->reason == TARN_SCAN_VM_RC_COMPLETED) {
        wxLogVerbose("calling qoam_im_scan_complete");
        qoam_im_scan_complete(guest);
        return 0;
    }
    // Profile types 6 and 7 are forwarded inside the daemon, to TARN_MODULE_APPCTL and
    // TARN_MODULE_INTEGRITY respectively, rather than sent to the agent.
    if (profile_type == 6 || profile_type == 7) {
        /* The payload moves to the new event, which frees it. */
        void *payload = ev->payload;
        uint64_t size = ev->payload_size;
        tarn_event_destructor_fn destructor = ev->payload_destructor;
        // Clearing the fields keeps the original event's release from freeing the payload that the
        // new event now owns.
        ev->payload = nullptr;
        ev->payload_size = 0;
        ev->payload_destructor = nullptr;
        // The helper's result is not looked at; the forward always reports 0.
        handle_agent_event_helper(profile_type == 6 ? TARN_MODULE_APPCTL : TARN_MODULE_INTEGRITY, ev->event_id, payload,
                                  size, destructor);
        return 0;
    }
    wxLogVerbose("calling qoam_agentEvent");
    return qoam_agentEvent(guest, text.c_str(), QOAM_EVENT_SOCKET_NAME_AM);
}

int handle_am_event(tarn_event_t *ev)
{
    // The payload must be a whole tarn_scan_result; each virus entry in its list becomes one AM
    // event.
    const auto *r = FixedRecord<tarn_scan_result>(ev, __func__, "scan result event without a scan result");
    if (!r)
        return -1;
    for (const tarn_scan_virus_info *v = r->virus_head; v; v = v->next) {
        // Bounded by the field size, since the name may fill the field with no terminator.
        const std::string name(v->name, strnlen(v->name, sizeof(v->name)));
        // Names starting with "PACP_" are skipped. A shorter name compares unequal and is sent.
        if (name.compare(0, 5, "PACP_") == 0)
            continue;
        QoaPluginAm::CSqlAmEvent record;
        QoAm_VmId guest;
        // A conversion failure is logged, and the record is still sent.
        int rc = convert_am_event(r, v, guest, record);
        if (rc != 0)
            TARN_LOG(2, "convert_am_event() failed: %d", rc);
        TARN_LOG(5, "qoam_amEvent(%s,'%s',%d, %d, %s)", guest, name.c_str(), static_cast<int>(v->act_2nd_word), r->pid,
                 OrEmpty(r->process_image_path));
        wxLogVerbose("calling qoam_amEvent");
        int sent = qoam_amEvent(guest, record);
        // A failed send is logged and the loop moves on to the next entry. The handler returns 0
        // whenever the payload was valid.
        if (sent < 0)
            TARN_LOG(5, "qoam_amEvent(%s,'%s',%d) failed: %d", guest, name.c_str(), static_cast<int>(v->act_2nd_word),
                     sent);
    }
    return 0;
}

/* ---- status, reports and notifications ---- */

int handle_qtn_full_event(tarn_event_t *ev)
{
    const auto *rec = FixedRecord<tarn_qtn_full_t>(ev, __func__);
    if (!rec)
        return -1;
    // per_guest picks the guest text (9010); otherwise the appliance text (9011) is sent.
    if (rec->per_guest)
        return issue_agent_event_vm_qtn_full(rec, rec->usage_kb, rec->limit_mb, rec->file_size);
    return issue_agent_event_sys_qtn_full(rec, rec->usage_kb, rec->limit_mb, rec->file_size);
}

int handle_hc_cat_common_event(tarn_event_t *ev)
{
    const auto *hc = FixedRecord<hc_cat_common>(ev, __func__);
    if (!hc)
        return -1;
    // Status 1 maps to code 9303, and any other status maps to 9302.
    return issue_agent_event_hc_cat_common(hc->status == 1 ? 9303 : 9302, hc->text);
}

int handle_pelk_connection_event(tarn_event_t *ev)
{
    const auto *pc = FixedRecord<pelk_connection>(ev, __func__);
    if (!pc)
        return -1;
    // Only status 1 counts as connected; any other status sends the disconnected text with the
    // error message.
    if (pc->status == 1)
        return issue_agent_event_pelk_server_connected(pc->server);
    return issue_agent_event_pelk_server_disconnected(pc->server, pc->error_message);
}

/* Hands out the notification store; nothing goes to the agent. */
int handle_qoam_get_notification_event(tarn_event_t *event)
{
    // A bad payload is refused with -1 and no log line. The request's vm_id and list go to
    // qoam_get_notifications, whose result is returned.
    if (!event_record_payload(event, sizeof(get_notifications)))
        return -1;
    auto *rq = static_cast<get_notifications *>(event->payload);
    return qoam_get_notifications(rq->vm_id, rq->list);
}

int handle_ac_event(tarn_event_t *ev)
{
    const void *bytes = nullptr;
    uint32_t len = 0;
    if (!BytePayload(ev, bytes, len, __func__))
        return -1;
    TARN_LOG(7, "calling qoam_acEvent");
    // The send result is not checked; a valid payload always yields 0.
    qoam_acEvent(kGuestZero.id, bytes, len);
    return 0;
}

int handle_ac_inv_report(tarn_event_t *ev)
{
    const auto *rec = FixedRecord<tarn_ac_inv_report_t>(ev, __func__);
    if (!rec)
        return -1;
    const int32_t code = static_cast<int32_t>(rec->code);
    // Only QOAM_EVT_AC_INV_REPORT carries numbers, ordered second|first|third. For example
    // second=3, first=1, third=7 gives "3|1|7". Any other code is sent with no payload.
    if (code == QOAM_EVT_AC_INV_REPORT) {
        char text[100];
        int n = snprintf(text, sizeof(text), "%ld|%ld|%ld", static_cast<long>(rec->second),
                         static_cast<long>(rec->first), static_cast<long>(rec->third));
        // The length is strlen of the formatted text, so the terminator is not sent.
        qoam_ac_inv_report(nullptr, code, text, static_cast<uint32_t>(strlen(text)));
        wxLogVerbose("calling qoam_ac_inv_report with code(%d) and (%d)%ld|%ld|%ld", code, n,
                     static_cast<long>(rec->second), static_cast<long>(rec->first), static_cast<long>(rec->third));
    } else {
        wxLogVerbose("calling qoam_ac_inv_report with code(%d)", code);
        qoam_ac_inv_report(nullptr, code, nullptr, 0);
    }
    return 0;
}

int handle_rtim_report(tarn_event_t *ev)
{
    const void *bytes = nullptr;
    uint32_t len = 0;
    if (!BytePayload(ev, bytes, len, __func__))
        return -1;
    wxLogVerbose("calling qoam_rtimEvent");
    qoam_rtimEvent(kGuestZero.id, bytes, len);
    return 0;
}

int handle_im_event(tarn_event_t *ev)
{
    const void *bytes = nullptr;
    uint32_t len = 0;
    if (!BytePayload(ev, bytes, len, __func__))
        return -1;
    // Only event ids from BASELINE_COMPLETED through PARTIAL_BASELINE_COMPLETED are accepted.
    if (ev->event_id < TARN_EVENT_CMDHANDLER_IM_BASELINE_COMPLETED ||
        ev->event_id > TARN_EVENT_CMDHANDLER_IM_PARTIAL_BASELINE_COMPLETED) {
        TARN_LOG(3, "[CmdHdlr] %s(): not an integrity-monitoring event: 0x%X", __func__, ev->event_id);
        return -1;
    }
    // Keeps the offset within the range: BASELINE_COMPLETED maps to QOAM_EVT_IM_BASELINE_DONE, and
    // the id one above it maps to QOAM_EVT_IM_BASELINE_DONE + 1.
    const int32_t code =
        QOAM_EVT_IM_BASELINE_DONE + static_cast<int32_t>(ev->event_id - TARN_EVENT_CMDHANDLER_IM_BASELINE_COMPLETED);
    TARN_LOG(7, "calling qoam_imEvent2");
    qoam_imEvent2(kGuestZero.id, code, bytes, len);
    return 0;
}

int handle_bm_report(tarn_event_t *ev)
{
    const auto *r = FixedRecord<tarn_bm_report_event_t>(ev, __func__, "Receive BM report error: invalid event format");
    if (!r)
        return -1;
    // One byte longer than the id and zero-initialised, so the log sees a terminated string even
    // when vm_id fills all QOAM_VMID_SIZE bytes.
    char vm[QOAM_VMID_SIZE + 1] = {0};
    memcpy(vm, r->vm_id, QOAM_VMID_SIZE);
    QoaPluginAm::CSqlBrenkEvent record;
    TARN_LOG(5, "Receive BM report: (%s, '%s', '%s', %s, %d)", vm, OrEmpty(r->infectedFilePath), OrEmpty(r->target),
             OrEmpty(r->sectionId), r->targetType);
    QoAm_VmId guest;
    int rc = convert_bm_event(r, guest, record);
    // A conversion failure returns its code and nothing is sent.
    if (rc != 0) {
        TARN_LOG(3, "convert_bm_event() failed: %d", rc);
        return rc;
    }
    int sent = qoam_bmEvent(guest, record);
    // Only a positive send result counts as success. Zero or negative is logged and returned
    // unchanged.
    if (sent > 0)
        return 0;
    TARN_LOG(3, "qoam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", guest, OrEmpty(r->infectedFilePath),
             OrEmpty(r->target), OrEmpty(r->sectionId), r->targetType, sent);
    return sent;
}

int handle_suspicious_event(tarn_event_t *ev)
{
    const auto *d = FixedRecord<tarn_feedback_metadata>(ev, __func__, "Invalid event or event data");
    if (!d)
        return -1;
    const std::string json = tarn_event_convert_feedback_metadata_to_json_string(d);
    // Empty JSON is taken as a failed conversion, and nothing is sent.
    if (json.empty()) {
        TARN_LOG(3, "Failed to convert feedback to JSON");
        return -1;
    }
    TARN_LOG(5, "qoam_suspiciousEvent(%s, %s)", kGuestHost.id, json.c_str());
    return qoam_suspiciousEvent(kGuestHost.id, json.c_str());
}

int handle_adc_report(tarn_event_t *ev)
{
    const auto *r =
        FixedRecord<tarn_adc_report_event_s>(ev, __func__, "Receive ADC report error: invalid event format");
    if (!r)
        return -1;
    // Same terminated copy of the id as in handle_bm_report, used only for logging.
    char vm[QOAM_VMID_SIZE + 1] = {0};
    memcpy(vm, r->vm_id, QOAM_VMID_SIZE);
    TARN_LOG(5, "Receive ADC report: (%s, '%s', %d)", vm, r->policyId.c_str(), r->configId);
    QoAm_VmId guest;
    std::vector<std::string> texts;
    // A conversion failure returns its code before anything is sent.
    int rc = convert_adc_event(r, guest, texts);
    if (rc != 0) {
        TARN_LOG(3, "convert_adc_event() failed: %d", rc);
        return rc;
    }
    int sent = 0;
    // Texts go out in order, and the first failed send stops the loop and is returned. Otherwise
    // the last send's result is returned, or 0 when there were no texts.
    for (const std::string &t : texts) {
        sent = qoam_adcEvent(guest, t.c_str());
        if (sent < 0) {
            TARN_LOG(3, "qoam_adcEvent(%s, '%s', %d) failed: %d", guest, r->policyId.c_str(), r->configId, sent);
            return sent;
        }
    }
    return sent;
}

} // extern "C"
