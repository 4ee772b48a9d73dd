// Command dispatch: the gate, the table of command codes and the handlers.
// Most commands become one synchronous daemon event to another module whose
// integer result is the reply; the others are handled here in full.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "QoaPluginAm/AmStatus.h"
#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "cmdhandler/cmd_handler_wxlog.h"
#include "tarn_event_dispatch.h"
#include "tarn_log.h"

extern "C" {
// Read with relaxed atomic loads in am_recommendation_scan, which logs it as seconds and copies it
// into the request record at offset 48; C linkage keeps it reachable by that name from C code.
int32_t timeoutEpsecScanRequest = 570;
}

namespace {

// Source and destination ids for the events below; most handlers send as kSelf, but some (vm
// events, quarantine, recommendation scan, pattern update, hang test) name kDaemon as the source.
constexpr uint32_t kSelf = CMD_HANDLER_MODULE_ID;
constexpr uint32_t kDaemon = TARN_MODULE_DAEMON;
constexpr uint32_t kDispatcher = TARN_MODULE_DISPATCHER;
constexpr uint32_t kScanCtrl = TARN_MODULE_SCANCTRL;

// Cap on texts held per guest: am_notify drops the oldest after a push past it, and the give-back
// path of qoam_get_notifications trims to it from the front.
constexpr size_t kNotificationsPerGuest = 100;
/* Longest text taken from a result that announces no size of its own. */
constexpr size_t kMaxResultText = 64u * 1024u * 1024u;

// Guards every read and write of am_cmd_handler_stop in cmd_handler_set_stop and
// should_execute_ipc_command.
std::mutex g_stop_mu;
// Guards g_notifications and g_notify_bytes together; every function that touches either takes it,
// and EraseGuest expects its caller to hold it.
std::mutex g_notify_mu;
// Guards g_wxlog_depth and g_wxlog_saved, so the first-saves and last-restores rule of WxLogOff
// holds across threads.
std::mutex g_wxlog_mu;
int g_wxlog_depth = 0;   /* threads running with the shared switch off */
// The logging state that wxLog::EnableLogging reported when the first overlapping WxLogOff turned
// it off; the last one to leave writes it back.
bool g_wxlog_saved = true;
// Guest id text (at most VmLen bytes of the vm_id) to that guest's texts, oldest at the front; an
// entry is created only once a text passed every bound in am_notify.
std::map<std::string, std::deque<std::string>> g_notifications;

/* What one request brings and where its reply goes. */
struct Rq {
    // The raw request header, handed on untouched to the global and per-vm config handlers.
    const QoAmRqHdr *hdr;
    // Refers to the header's fixed-size vm_id array, which need not hold a NUL, so it is always
    // measured with VmLen or copied with VmCopy.
    const QoAm_VmId &vm;
    // do_rq sets it to null when len is 0, so a non-null body always has at least one byte.
    char *body; /* len bytes and a NUL, or null */
    // do_rq sets it to 0 when the body is null, so handlers may test either field alone.
    uint32_t len;
    // The text reply; handlers that fail often leave it empty.
    std::string &text;
    // Optional out pointer for a binary reply; when it or bin_len is null, HandOverResult and
    // CopyResultOut do nothing.
    void **bin;
    uint32_t *bin_len;
};

/* What goes out as the payload: a private copy of the body, or the request
 * body itself, lent for the send and detached before the release. */
enum class Body { Copy, Lend };
/* How a module's text becomes the binary reply: copied, or its result
 * detached and handed over. */
enum class TextReply { Copy, Detach };

// Allocates an event with no payload room and fills its routing; null on failure, otherwise the
// caller owns it until tarn_event_release.
tarn_event_t *NewEvent(uint32_t dst, uint32_t id, uint32_t src)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev)
        return nullptr;
    ev->dst_module_id = dst;
    ev->event_id = id;
    ev->src_module_id = src;
    return ev;
}

/* The first int of the result; a result shorter than an int is none. */
int ResultInt(const tarn_event_t *ev, int none)
{
    // Read through memcpy, so the result needs no alignment; a result of 2 bytes, or none at all,
    // yields `none`.
    if (!ev->result || ev->result_size < sizeof(int32_t))
        return none;
    int32_t v;
    memcpy(&v, ev->result, sizeof(v));
    return v;
}

/* A private copy of the body, exactly len bytes; null when there is none. */
void *CopyBody(const char *body, uint32_t len)
{
    // Returns null both for an empty body and for a failed allocation, so callers tell them apart
    // by checking rq.len && rq.body themselves.
    if (!body || len == 0)
        return nullptr;
    void *p = malloc(len);
    if (p)
        memcpy(p, body, len);
    return p;
}

/* The body as a NUL-terminated text copy. */
char *CopyBodyText(const char *body, uint32_t len)
{
    // len + 1 is computed in size_t, so a len of UINT32_MAX does not wrap to 0; a body with an
    // embedded NUL becomes a shorter C string, which the quarantine handlers detect by comparing
    // strlen with len.
    char *p = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!p)
        return nullptr;
    if (body && len)
        memcpy(p, body, len);
    p[len] = '\0';
    return p;
}

char *VmCopy(const QoAm_VmId &vm)
{
    // Copies at most sizeof(QoAm_VmId) - 1 bytes and always ends with a NUL, even when the array
    // holds none; null when the allocation fails.
    return strndup(vm, sizeof(QoAm_VmId) - 1);
}

size_t VmLen(const QoAm_VmId &vm)
{
    return strnlen(vm, sizeof(QoAm_VmId) - 1);
}

/* A vm_id or file id that names a path step of its own would lead a built
 * path out of its folder. */
bool SafePathName(const char *name, bool allow_empty)
{
    // Refuses null, an empty name unless allowed, "." and "..", and any name containing '/'; for
    // example "a/b" and ".." are refused, while "..x" passes.
    if (!name || (!allow_empty && !*name))
        return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

/* Sends one synchronous event; the payload belongs to the event (freed with
 * free) unless borrowed. Returns the int result, `none` without one, -1 when
 * no event could be made. */
int SendInt(uint32_t dst, uint32_t id, uint32_t src, void *payload, uint64_t size, int none, bool borrowed = false)
{
    // Ownership of an owned payload passes to the event at once: freed here when no event is made,
    // freed by the release otherwise.
    tarn_event_t *ev = NewEvent(dst, id, src);
    if (!ev) {
        if (!borrowed)
            free(payload);
        return -1;
    }
    ev->payload = payload;
    ev->payload_size = size;
    // The send is synchronous, so the module's result is in the event when it returns and can be
    // read before the release.
    send_tarn_event_sync(ev);
    int rc = ResultInt(ev, none);
    // A borrowed payload is detached before the release so that the event does not free memory
    // that belongs to the caller.
    if (borrowed) {
        ev->payload = nullptr;
        ev->payload_size = 0;
    }
    tarn_event_release(ev);
    return rc;
}

/* Sends one synchronous event whose result is not used; 0, or -1 when no
 * event could be made. */
int SendNoResult(uint32_t dst, uint32_t id, uint32_t src, void *payload, uint64_t size)
{
    // The payload is consumed in every case: freed here on failure, freed with the event
    // otherwise; any result is dropped by the release.
    tarn_event_t *ev = NewEvent(dst, id, src);
    if (!ev) {
        free(payload);
        return -1;
    }
    ev->payload = payload;
    ev->payload_size = size;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    return 0;
}

/* Detaches the event's result of `size` bytes as the binary reply (copies it
 * when the event frees its result with a destructor of its own). */
void HandOverResult(tarn_event_t *ev, uint32_t size, Rq &rq)
{
    // With no out pointers or a zero size the result stays with the event and is freed by the
    // release, so the reply is simply left unset.
    if (!rq.bin || !rq.bin_len || size == 0)
        return;
    // Without a destructor of its own the result block is moved into the reply, and the event's
    // pointer is cleared so the release does not free it.
    if (!ev->result_destructor) {
        *rq.bin = ev->result;
        *rq.bin_len = size;
        ev->result = nullptr;
        ev->result_size = 0;
        return;
    }
    // With a destructor the event must keep freeing its own block, so the reply gets a malloc copy
    // instead; if that copy fails, the reply stays unset and no error is returned.
    void *copy = malloc(size);
    if (!copy)
        return;
    memcpy(copy, ev->result, size);
    *rq.bin = copy;
    *rq.bin_len = size;
}

void CopyResultOut(const void *data, size_t size, bool add_nul, Rq &rq)
{
    // A size of UINT32_MAX or more is refused so that size plus the optional NUL fits bin_len; for
    // example 10 bytes with add_nul gives an 11-byte reply whose last byte is NUL.
    if (!rq.bin || !rq.bin_len || size + (add_nul ? 1 : 0) == 0 || size >= UINT32_MAX)
        return;
    char *copy = static_cast<char *>(malloc(size + (add_nul ? 1 : 0)));
    if (!copy)
        return;
    memcpy(copy, data, size);
    if (add_nul)
        copy[size] = '\0';
    *rq.bin = copy;
    *rq.bin_len = static_cast<uint32_t>(size + (add_nul ? 1 : 0));
}

/* UTF-8 text of at most `size` bytes (up to a NUL); invalid text is empty. */
std::string ResultText(const void *data, size_t size)
{
    // strnlen stops the scan at `size` even when no NUL is present; g_utf8_validate then checks
    // only those n bytes, and invalid text yields an empty string rather than an error.
    const char *p = static_cast<const char *>(data);
    size_t n = strnlen(p, size);
    if (!g_utf8_validate(p, static_cast<gssize>(n), nullptr))
        return std::string();
    return std::string(p, n);
}

/* ---- event pattern with a record reply (codes 28, 30, 45) ---- */
int RecordCommand(uint32_t dst, uint32_t id, size_t length_offset, Rq &rq)
{
    // The request body is lent as the payload and detached again right after the send, so the
    // event never frees it.
    tarn_event_t *ev = NewEvent(dst, id, kSelf);
    if (!ev)
        return -1;
    ev->payload = rq.len ? rq.body : nullptr;
    ev->payload_size = rq.len;
    send_tarn_event_sync(ev);
    ev->payload = nullptr;
    ev->payload_size = 0;
    // The result must be long enough to hold the 4-byte length field at length_offset; a shorter
    // or missing result leaves the reply unset.
    if (ev->result && ev->result_size >= length_offset + sizeof(uint32_t)) {
        uint32_t length;
        memcpy(&length, static_cast<const char *>(ev->result) + length_offset, sizeof(length));
        /* The module's own length field must not reach past its result. */
        uint64_t size = std::min<uint64_t>(length, ev->result_size);
        // Example: a 40-byte result whose length field reads 100 hands over only 40 bytes.
        HandOverResult(ev, static_cast<uint32_t>(size), rq);
    }
    tarn_event_release(ev);
    // Returns 0 whenever the event was made, whether or not a reply came back.
    return 0;
}

/* ---- scans ---- */
int start_am_scan(Rq &rq, uint32_t profile_type, uint32_t scan_type)
{
    // Builds a zeroed 64-byte record with the vm id text at 0, profile_type at 48 and scan_type at
    // 52; SendInt owns it from here, and a missing result counts as 0, which is success.
    tarn_log_set_uuid(rq.vm);
    auto *req = static_cast<unsigned char *>(calloc(1, 64));
    if (!req)
        return -1;
    memcpy(req, rq.vm, VmLen(rq.vm));
    memcpy(req + 48, &profile_type, sizeof(profile_type));
    memcpy(req + 52, &scan_type, sizeof(scan_type));
    int rc = SendInt(TARN_MODULE_ODS, TARN_EVENT_ODS_SCAN_REQUEST, kSelf, req, 64, 0);
    // Only profile 2 is logged as manual; 3, 4 and 5 all log as scheduled.
    const char *kind = profile_type == 2 ? "manual" : "scheduled";
    if (rc != 0)
        TARN_LOG(5, "cmd_handler - %s(%s) failed: %d", kind, rq.vm, rc);
    else
        TARN_LOG(6, "cmd_handler - %s(%s) done", kind, rq.vm);
    return rc;
}

int stop_am_scan(Rq &rq)
{
    // Same layout as the scan request, but only 52 bytes long, with the fixed value 2 at offset
    // 48.
    tarn_log_set_uuid(rq.vm);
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
    // Values 0 to 5 pass through unchanged and anything larger becomes 4; for example 9 maps to 4.
    return v <= 5 ? static_cast<int>(v) : 4;
}

int MapDriverOfflineReason(uint32_t v)
{
    // Values 0 to 10 index the table (0 to 0, 2 to 7, 10 to 15); anything larger maps to 1.
    static const int kMap[] = {0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return v <= 10 ? kMap[v] : 1;
}

int am_scan_get_status(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    // The result block is made and preset before the send, so the dispatcher fills a block owned
    // by this handler.
    EventDispatchResult *res = EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_SCAN_STATE);
    if (!res) {
        TARN_LOG(3, "Can not allocate event dispatch result for TARN_DISPATCH_RESULT_TYPE_QUERY_VM");
        return -1;
    }
    // These values sit in the block before the send; whatever fields the module does not write are
    // read back exactly as preset.
    tarn_dispatch_scan_state_t preset = {3, 4, 3, 4, 5, 0, 0, 0, 0};
    memcpy(res->data, &preset, sizeof(preset));
    tarn_event_t *ev = NewEvent(kDispatcher, TARN_EVENT_DISPATCHER_QUERY_VM_SCAN_STATE, kSelf);
    char *vm = VmCopy(rq.vm);
    if (!ev || !vm) {
        free(vm);
        if (ev)
            tarn_event_release(ev);
        EventDispatchResultFree(res);
        return -1;
    }
    ev->payload = vm;
    ev->payload_size = strlen(vm) + 1;
    // Attaching the result together with its destructor means the release frees it on every path
    // below, whether or not it was read.
    ev->result = res;
    ev->result_size = sizeof(*res);
    ev->result_destructor = EventDispatchResultFree;
    send_tarn_event_sync(ev);

    int rc = -1;
    // The block is read only if the module left this same block in place and it still validates as
    // a scan-state result; otherwise rc stays -1 and no text is set.
    if (ev->result == res && IsValidEventDispatchResult(res, TARN_DISPATCH_RESULT_TYPE_SCAN_STATE)) {
        tarn_dispatch_scan_state_t st;
        memcpy(&st, res->data, sizeof(st));
        QoaPluginAm::CAmStatus status;
        status.scanning = st.scan_flag != 0;
        status.scanStatus = MapStatus(st.scan_status);
        // Scan type 2 maps to 1 and 3 maps to 2; every other value maps to 0.
        status.scanType = st.scan_type == 2 ? 1 : (st.scan_type == 3 ? 2 : 0);
        status.imScanType = st.im_scan_type == 5 ? 1 : 0;
        status.imScanStatus = MapStatus(st.im_scan_status);
        status.rcScanStatus = MapStatus(st.recommendation_scan_status);
        status.sapAdapterOutOfDate = st.adapter_out_of_date != 0;
        status.driverOfflineReason = MapDriverOfflineReason(st.driver_offline_reason);
        status.driverFallback = st.driver_fallback != 0;
        // Clears the null mark on each field set above; any field not listed keeps the mark it
        // had.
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
    // Answered without any event: the module manager is asked directly, and the handler always
    // returns 0.
    status.qoamModulesReady = ModuleMgr::GetInstance()->ActiveModulesReady();
    status.SetAttributeNull(&status.qoamModulesReady, false);
    rq.text = status.ToUtf8Xml();
    return 0;
}

/* ---- daemon core ---- */
int SendToDaemonAsync(uint32_t id, uint32_t src, const uint32_t *word)
{
    // Makes room for one 32-bit word only when one is given; the event is released right after the
    // asynchronous send, and no result is awaited.
    tarn_event_t *ev = tarn_event_alloc(word ? sizeof(uint32_t) : 0);
    if (!ev)
        return -1;
    ev->dst_module_id = kDaemon;
    ev->src_module_id = src;
    ev->event_id = id;
    if (word)
        memcpy(ev->payload, word, sizeof(*word));
    send_tarn_event_async(ev);
    tarn_event_release(ev);
    return 0;
}

int am_update_engine(Rq &)
{
    TARN_LOG(5, "cmd_handler - %s() doing", __func__);
    // The reload request names the scan-control module in its payload and carries kDaemon as its
    // source.
    const uint32_t module = kScanCtrl;
    if (SendToDaemonAsync(TARN_EVENT_DAEMON_RELOAD_MODULE, kDaemon, &module) != 0)
        return -1;
    TARN_LOG(5, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_stop_process(Rq &)
{
    TARN_LOG(7, "Receive shutdown notifitcation from agent");
    // The exit event is sent first; only if that succeeds is the stop flag set, after which
    // should_execute_ipc_command refuses every later command.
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
    // A null body is sent as an empty text; the record stores only a pointer to it.
    const char *request = rq.body ? rq.body : "";
    TARN_LOG(7, "Recommendation scan has been requested uuid = %s", rq.vm);
    TARN_LOG(7, "EPSEC scan request timeout is : %d seconds",
             __atomic_load_n(&timeoutEpsecScanRequest, __ATOMIC_RELAXED));
    TARN_LOG(7, "Request is : %d bytes", static_cast<int>(rq.len));
    // Zeroed 64-byte record: the vm id text at 0, the timeout at 48 and, at 56, the address of the
    // request text, which stays valid only for the synchronous send and is never owned by the
    // event.
    auto *req = static_cast<unsigned char *>(calloc(1, 64));
    if (!req)
        return -1;
    memcpy(req, rq.vm, VmLen(rq.vm));
    int32_t timeout = __atomic_load_n(&timeoutEpsecScanRequest, __ATOMIC_RELAXED);
    memcpy(req + 48, &timeout, sizeof(timeout));
    const char *ptr = request;
    memcpy(req + 56, &ptr, sizeof(ptr));
    // Unlike most handlers, this one names kDaemon as the source.
    tarn_event_t *ev = NewEvent(TARN_MODULE_RECOMMEND, TARN_EVENT_RECOMMEND_SCAN, kDaemon);
    if (!ev) {
        free(req);
        return -1;
    }
    ev->payload = req;
    ev->payload_size = 64;
    send_tarn_event_sync(ev);
    // A result_size of UINT64_MAX is taken to mean no known size, so the scan is bounded only by
    // kMaxResultText; any other size is clamped to that same limit.
    if (ev->result && ev->result_size != 0) {
        if (ev->result_size == UINT64_MAX)
            rq.text = ResultText(ev->result, kMaxResultText);
        else
            rq.text = ResultText(ev->result, static_cast<size_t>(std::min<uint64_t>(ev->result_size, kMaxResultText)));
    }
    tarn_event_release(ev);
    TARN_LOG(5, "cmd_handler - %s(%s)  done", __func__, rq.vm);
    TARN_LOG(7, "Responding with %d bytes", static_cast<int>(rq.text.size()));
    // Returns 0 even when no result came back, in which case the reply text stays empty.
    return 0;
}

/* ---- notifications ---- */
/* Bytes of every stored text; guarded by g_notify_mu like the store. */
size_t g_notify_bytes = 0;

// Copies exactly len bytes, NULs included, then under the lock refuses a new guest once
// notify_max_guests guests are held, skips a text the guest already holds while still returning 0,
// and refuses a new text when the store's byte total would pass notify_max_bytes after the
// eviction this push would cause.
int am_notify(Rq &rq)
{
    std::string text(rq.body ? rq.body : "", rq.body ? rq.len : 0);
    const cmd_handler_options &opt = cmd_handler_current_options();
    const std::string guest(rq.vm, VmLen(rq.vm));
    std::lock_guard<std::mutex> g(g_notify_mu);
    // A guest that already has an entry skips the guest-count bound, because adding to it does not
    // raise the count.
    auto it = g_notifications.find(guest);
    if (it == g_notifications.end()) {
        /* A body may be large and guests are named by the peer: the whole
         * store is bounded, and a text past a bound is refused as a whole. */
        if (g_notifications.size() >= opt.notify_max_guests) {
            TARN_LOG(3, "vm[%s] notification refused: %zu guests hold notifications, the limit", rq.vm,
                     g_notifications.size());
            return -1;
        }
    }
    // For a guest not in the map the checks run against an empty list, so the map entry is created
    // only after every check has passed, and a refused text leaves no empty entry behind.
    const std::deque<std::string> empty;
    const std::deque<std::string> &current = it == g_notifications.end() ? empty : it->second;
    size_t before = current.size();
    // A linear search over at most kNotificationsPerGuest texts; a duplicate neither moves in the
    // list nor changes the byte total.
    bool duplicate = std::find(current.begin(), current.end(), text) != current.end();
    if (!duplicate) {
        // When the list is full, the push below evicts its front text, so those bytes are credited
        // first; example: the store holds 900 of 1000 bytes and the front text is 50 bytes, so a
        // new 120-byte text gives 900 - 50 + 120 = 970 and is accepted.
        size_t dropped = current.size() >= kNotificationsPerGuest ? current.front().size() : 0;
        if (g_notify_bytes - dropped + text.size() > opt.notify_max_bytes) {
            TARN_LOG(3, "vm[%s] notification of %zu bytes refused: the store holds %zu of %ju bytes", rq.vm,
                     text.size(), g_notify_bytes, static_cast<uintmax_t>(opt.notify_max_bytes));
            return -1;
        }
    }
    // operator[] creates the entry only here, past every refusal above.
    auto &list = it == g_notifications.end() ? g_notifications[guest] : it->second;
    if (!duplicate) {
        g_notify_bytes += text.size();
        list.push_back(std::move(text));
    }
    // Measured before the trim, so the log shows 101 when a push has just overflowed a full list.
    size_t after = list.size();
    // One push can overflow the cap by at most one, so a single pop_front of the oldest text
    // restores it, with its bytes subtracted first.
    if (list.size() > kNotificationsPerGuest) {
        g_notify_bytes -= list.front().size();
        list.pop_front();
    }
    TARN_LOG(6, "vm[%s] notifications before:%d after:%d duplicate:%d", rq.vm, static_cast<int>(before),
             static_cast<int>(after), duplicate ? 1 : 0);
    return 0;
}

// Sums the text sizes; used to keep g_notify_bytes in step whenever a whole list is removed or
// rebuilt.
size_t TextBytes(const std::deque<std::string> &list)
{
    size_t n = 0;
    for (const std::string &t : list)
        n += t.size();
    return n;
}

/* Removes a guest's list; under g_notify_mu. */
void EraseGuest(std::map<std::string, std::deque<std::string>>::iterator it)
{
    // The bytes are subtracted before the erase, while the list can still be read.
    g_notify_bytes -= TextBytes(it->second);
    g_notifications.erase(it);
}

// The guest's notifications are dropped under the lock before the dispatcher is told; if VmCopy
// then fails, the call returns -1 with the store already cleared.
int am_delete_vm(Rq &rq)
{
    tarn_log_set_uuid(rq.vm);
    {
        std::lock_guard<std::mutex> g(g_notify_mu);
        auto it = g_notifications.find(std::string(rq.vm, VmLen(rq.vm)));
        if (it != g_notifications.end())
            EraseGuest(it);
    }
    TARN_LOG(5, "cmd_handler - %s(%s) doing", __func__, rq.vm);
    char *vm = VmCopy(rq.vm);
    if (!vm)
        return -1;
    // SendNoResult takes ownership of vm, freeing it itself if no event could be made.
    if (SendNoResult(kDispatcher, TARN_EVENT_DISPATCHER_VM_DELETED, kDaemon, vm, strlen(vm) + 1) != 0)
        return -1;
    TARN_LOG(5, "cmd_handler - %s(%s) done", __func__, rq.vm);
    return 0;
}

/* A command whose payload is a copy of the vm_id text and whose result is 0. */
int VmEvent(Rq &rq, uint32_t dst, uint32_t id)
{
    // Logs under the guest's uuid and sends a NUL-terminated copy of the vm id with kDaemon as the
    // source; the result is ignored, so a sent event always gives 0.
    tarn_log_set_uuid(rq.vm);
    char *vm = VmCopy(rq.vm);
    if (!vm)
        return -1;
    return SendNoResult(dst, id, kDaemon, vm, strlen(vm) + 1);
}

/* ---- SAP scan status ---- */
int sap_get_status(Rq &rq)
{
    // The result is read as six native 64-bit words in the order of kKeys and written as one flat
    // JSON object, such as {"session":3,"sessionRejected":0,...}.
    tarn_event_t *ev = NewEvent(TARN_MODULE_SAP, TARN_EVENT_SAP_GET_STATUS, kSelf);
    if (!ev)
        return -1;
    send_tarn_event_sync(ev);
    static const char *const kKeys[] = {"session", "sessionRejected", "sessionTotal",
                                        "sessionLastTime", "scanTotal", "scanLastTime"};
    constexpr size_t kWords = sizeof(kKeys) / sizeof(kKeys[0]);
    // A result shorter than six words yields no text, and the call then returns -1.
    if (ev->result && ev->result_size >= kWords * sizeof(uint64_t)) {
        cJSON *obj = cJSON_CreateObject();
        bool ok = obj != nullptr;
        for (size_t i = 0; ok && i < kWords; ++i) {
            uint64_t v;
            memcpy(&v, static_cast<const char *>(ev->result) + i * sizeof(uint64_t), sizeof(v));
            /* Written as exact decimal: a double would round values above 2^53. */
            std::string num = std::to_string(v);
            // cJSON_CreateRaw returns null on allocation failure, which makes the add fail and
            // stops the loop with ok false.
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
    // Success is judged by the text alone: no result, a short result or a JSON failure all give
    // -1.
    return rq.text.empty() ? -1 : 0;
}

/* ---- sensor ---- */
int SensorCommand(Rq &rq, uint32_t id, Body body, const char *send_name)
{
    // Lend sends rq.body itself; Copy sends a malloc copy ending in a NUL, which the event then
    // owns.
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
    // len + 1 covers the trailing NUL in both modes; in Lend mode this relies on the body having a
    // NUL after its len bytes, as the Rq field states.
    ev->payload_size = static_cast<uint64_t>(rq.len) + 1;
    send_tarn_event_sync(ev);
    // A lent body is detached before the release so the request buffer is not freed with the
    // event.
    if (lent) {
        ev->payload = nullptr;
        ev->payload_size = 0;
    }
    if (ev->result && ev->result_size)
        rq.text = ResultText(ev->result, static_cast<size_t>(std::min<uint64_t>(ev->result_size, kMaxResultText)));
    tarn_event_release(ev);
    // Returns 0 even when the module gave no result.
    return 0;
}

/* ---- top-N ---- */
int am_get_topn_info_internal(Rq &rq, uint32_t dst, uint32_t id)
{
    // The body is the output path; an empty or missing one is refused before any allocation.
    if (!rq.body || rq.len == 0) {
        TARN_LOG(3, "Invalid parameter: outputPath=%s, outputPathLen=%d", rq.body ? rq.body : "(null)",
                 static_cast<int>(rq.len));
        return -1;
    }
    char *path = CopyBodyText(rq.body, rq.len);
    // When the path copy fails no event is made, so both failures share one cleanup branch that
    // frees whatever was allocated.
    tarn_event_t *ev = path ? NewEvent(dst, id, kSelf) : nullptr;
    if (!ev) {
        free(path);
        TARN_LOG(3, "Failed to allocate event to get topn info, event_type=0x%.08x", id);
        return -1;
    }
    ev->payload = path;
    ev->payload_size = static_cast<uint64_t>(rq.len) + 1;
    send_tarn_event_sync(ev);
    // The module's result, if any, is not read; the call returns 0 once sent.
    tarn_event_release(ev);
    return 0;
}

/* ---- u32 bodies ---- */
int EnableCommand(Rq &rq, uint32_t dst, uint32_t id, const char *rq_line, const char *handler, const char *what)
{
    // Only the first 4 bytes are read and any further bytes are ignored; a malloc failure returns
    // -14, while every other failure returns -1.
    if (!rq.body || rq.len < sizeof(uint32_t))
        return -1;
    uint32_t enable;
    memcpy(&enable, rq.body, sizeof(enable));
    TARN_LOG(3, "[AMCMDIPC] do_rq(%s) -- set enable to (valid:%p), (enable:%d)", rq_line,
             static_cast<void *>(rq.body), static_cast<int>(enable));
    TARN_LOG(6, "cmd_handler - %s() sending %s (%d) to module", handler, what, static_cast<int>(enable));
    auto *p = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!p)
        return -14;
    *p = enable;
    // The word goes out as an owned payload, which SendNoResult frees on failure.
    return SendNoResult(dst, id, kSelf, p, sizeof(uint32_t));
}

int am_set_agent_activation(Rq &rq)
{
    // Zeroed 49-byte record: the vm id text at 0 and only the low byte of the value at 48; for
    // example 0x101 is sent as 1.
    if (!rq.body || rq.len < sizeof(uint32_t))
        return -1;
    uint32_t value;
    memcpy(&value, rq.body, sizeof(value));
    auto *rec = static_cast<unsigned char *>(calloc(1, 49));
    if (!rec)
        return -1;
    memcpy(rec, rq.vm, VmLen(rq.vm));
    rec[48] = static_cast<unsigned char>(value & 0xFF);
    return SendInt(TARN_MODULE_ACTIVATION, TARN_EVENT_COMMON_AGENT_ACTIVATION, kSelf, rec, 49, 0);
}

/* ---- application control and integrity monitoring ---- */
/* Payload a copy of the body and its length (none when empty). */
int CopyCommand(Rq &rq, uint32_t dst, uint32_t id, int none)
{
    // An empty body goes out as a null payload of size 0; a null copy counts as a failure only
    // when there was a body to copy.
    void *copy = CopyBody(rq.body, rq.len);
    if (rq.len && rq.body && !copy)
        return -1;
    return SendInt(dst, id, kSelf, copy, rq.len, none);
}

int ac_build_inventory(Rq &rq)
{
    // Only the first QOAM_AC_INVENTORY_RECORD_SIZE bytes are copied; a longer body is cut to that
    // size and a shorter one is refused.
    tarn_log_set_uuid(QOAM_HOST_VMID);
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

/* Codes 25 and 47: a NUL-terminated text handed back with its NUL. The body
 * goes out as a private copy or lent (detached again after the send); the
 * text is copied into the reply or the module's result detached as it. */
int TextRecordCommand(Rq &rq, uint32_t dst, uint32_t id, Body body, TextReply reply)
{
    // A lent body is the request buffer itself and is detached after the send; a copied one is
    // owned by the event and freed by its release.
    const bool lent = body == Body::Lend;
    void *payload = lent ? static_cast<void *>(rq.body) : CopyBody(rq.body, rq.len);
    if (!lent && rq.len && rq.body && !payload)
        return -1;
    tarn_event_t *ev = NewEvent(dst, id, kSelf);
    if (!ev) {
        if (!lent)
            free(payload);
        return -1;
    }
    ev->payload = payload;
    ev->payload_size = rq.len;
    send_tarn_event_sync(ev);
    if (lent) {
        ev->payload = nullptr;
        ev->payload_size = 0;
    }
    if (ev->result && ev->result_size) {
        // The scan for a NUL never runs past kMaxResultText or past the result itself.
        size_t size = static_cast<size_t>(std::min<uint64_t>(ev->result_size, kMaxResultText));
        // Detach is used only when the NUL falls inside that window and then hands over n + 1
        // bytes with the NUL; otherwise n bytes are copied and a NUL is added, so a 10-byte result
        // holding "abc" and a NUL detaches 4 bytes.
        size_t n = strnlen(static_cast<const char *>(ev->result), size);
        /* Only a text that ends inside the result can be detached as it is. */
        if (reply == TextReply::Detach && n < size && n + 1 <= UINT32_MAX)
            HandOverResult(ev, static_cast<uint32_t>(n + 1), rq);
        else
            CopyResultOut(ev->result, n, true, rq);
    }
    tarn_event_release(ev);
    // Returns 0 whether or not a reply was produced.
    return 0;
}

int ac_get_metrics(Rq &rq)
{
    // The whole result goes out as a binary copy without an added NUL; a result of UINT32_MAX
    // bytes or more leaves the reply unset.
    tarn_log_set_uuid(QOAM_HOST_VMID);
    tarn_event_t *ev = NewEvent(TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_GET_METRICS, kSelf);
    if (!ev)
        return -1;
    send_tarn_event_sync(ev);
    if (ev->result && ev->result_size && ev->result_size < UINT32_MAX)
        CopyResultOut(ev->result, static_cast<size_t>(ev->result_size), false, rq);
    tarn_event_release(ev);
    return 0;
}

int rtim_set_config(Rq &rq)
{
    // An empty body is refused; an allocation failure returns -12, and a missing result counts as
    // -1.
    if (!rq.body || rq.len == 0)
        return -1;
    void *copy = CopyBody(rq.body, rq.len);
    if (!copy)
        return -12;
    return SendInt(TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_SET_CONFIG, kSelf, copy, rq.len, -1);
}

int sensor_handle_command(Rq &rq)
{
    // The emptiness check comes before the lending path, so the lent payload is never null.
    if (!rq.body || rq.len == 0) {
        TARN_LOG(3, "Empty request");
        return -1;
    }
    return SensorCommand(rq, TARN_EVENT_SENSOR_COMMAND, Body::Lend, "TARN_EVENT_PRYL_GET_SENSOR_ACTIVITY");
}

/* ---- quarantine ---- */
int am_quarantine_file_restore(Rq &rq)
{
    // The file id gets its own NUL-terminated copy; strlen == len refuses an id with an embedded
    // NUL, such as "a\0b" with a len of 3 and a strlen of 1, and an empty vm_id is allowed.
    tarn_log_set_uuid(rq.vm);
    char *id = CopyBodyText(rq.body, rq.len);
    if (!id)
        return -1;
    if (!SafePathName(rq.vm, true) || !SafePathName(id, false) || strlen(id) != rq.len) {
        TARN_LOG(3, "[AMCMDIPC] %s('%s') refused file id [%s]", __func__, rq.vm, id);
        free(id);
        return -1;
    }
    TARN_LOG(5, "%s('%s') -restore file [%s]", __func__, rq.vm, id);
    // SendInt takes id and may free it, so the logs below use this copy.
    std::string shown = id;
    /* No answer means the restore did not happen. */
    int rc = SendInt(kScanCtrl, TARN_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, kDaemon, id, rq.len + 1, -1);
    // A missing result counts as -1, the same as a failure.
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
    TARN_LOG(5, "%s -delete file [%s]", __func__, id);
    /* An empty vm_id is the host. */
    const char *guest = VmLen(rq.vm) ? rq.vm : QOAM_HOST_VMID;
    // The path lives on the stack so it can still be logged after the payload copy belongs to the
    // event.
    char path[1024];
    int n = snprintf(path, sizeof(path), "../guests/%s/quarantined/%s", guest, id);
    free(id);
    // A path that would be cut short by the 1024-byte buffer is refused rather than sent
    // truncated.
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
    // No result, or one shorter than an int, counts as failure.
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
    // Delegated with the header, the body and the reply text.
    return am_cmd_set_global_config(rq.hdr, rq.body, rq.len, rq.text);
}

int am_set_vm_config(Rq &rq)
{
    // Only the vm_id is checked here; an empty one passes, and the body is left to the delegate.
    if (!SafePathName(rq.vm, true)) {
        TARN_LOG(3, "[AMCMDIPC] am_set_vm_config refused vm_id '%s'", rq.vm);
        return -1;
    }
    return am_cmd_set_vm_config(rq.hdr, rq.body, rq.len, rq.text);
}

int am_scan_enqueue_scheduled(Rq &rq)
{
    // Scan requests by code: scheduled sends profile 3 with scan type 2, manual sends 2 and 2, the
    // integrity baseline 4 and 3, the incremental scan 5 and 3.
    return start_am_scan(rq, 3, 2);
}

int am_scan_enqueue_manual(Rq &rq)
{
    return start_am_scan(rq, 2, 2);
}

int am_scan_sync_manual(Rq &rq)
{
    // The qualified name calls the global function of the same name rather than this wrapper.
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
    // A bare event with no payload; only a failure to make the event is reported.
    if (SendNoResult(kDispatcher, TARN_EVENT_DISPATCHER_RTSCAN_SCHEDULE_CHECK, kSelf, nullptr, 0) != 0) {
        TARN_LOG(3, "am_rts_schedule_check tarn_event_alloc() failed");
        return -1;
    }
    return 0;
}

int ac_get_inventory(Rq &rq)
{
    tarn_log_set_uuid(QOAM_HOST_VMID);
    // The body goes out as a copy and the text reply is copied out.
    return TextRecordCommand(rq, TARN_MODULE_APPCTL, TARN_EVENT_APPCTL_GET_INVENTORY, Body::Copy, TextReply::Copy);
}

int ac_set_rulesets(Rq &rq)
{
    // For these copy commands a missing result counts as -1.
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
    void *copy = CopyBody(rq.body, rq.len);
    if (rq.len && rq.body && !copy)
        return -1;
    return SendNoResult(TARN_MODULE_SENSOR, TARN_EVENT_SENSOR_SET_XDR_CONFIG, kSelf, copy, rq.len);
}

int am_get_rts_topn_scanned_files(Rq &rq)
{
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
    // No payload, and a missing result counts as -1.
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
    // The body is lent and the text result is detached into the reply when it ends inside its
    // clamped window.
    return TextRecordCommand(rq, TARN_MODULE_INTEGRITY, TARN_EVENT_INTEGRITY_GET_BASELINE, Body::Lend,
                             TextReply::Detach);
}

/* ---- the table ---- */
typedef int (*handler_fn)(Rq &rq);

struct Command {
    // Must equal the row's index in kCommands, which the static_assert below checks.
    int32_t code;
    const char *name; /* the handler's name, as the gate logs it */
    // Takes the normalised Rq and returns the command's integer reply.
    handler_fn fn;
};

// Stringizes the handler's name, which becomes the name that should_execute_ipc_command logs.
#define ROW(code, fn) {code, #fn, fn}

// Row 0 only keeps every later row at the index of its code, and it has no handler.
constexpr Command kCommands[] = {
    {0, nullptr, nullptr},
    ROW(QOAM_CMD_SET_GLOBAL_CONFIG, am_set_global_config),
    ROW(QOAM_CMD_SET_VM_CONFIG, am_set_vm_config),
    ROW(QOAM_CMD_SCAN_ENQUEUE_SCHEDULED, am_scan_enqueue_scheduled),
    ROW(QOAM_CMD_SCAN_ENQUEUE_MANUAL, am_scan_enqueue_manual),
    ROW(QOAM_CMD_SCAN_SYNC_MANUAL, am_scan_sync_manual),
    ROW(QOAM_CMD_SCAN_CANCEL, am_scan_cancel),
    ROW(QOAM_CMD_SCAN_GET_STATUS, am_scan_get_status),
    ROW(QOAM_CMD_UPDATE_ENGINE, am_update_engine),
    ROW(QOAM_CMD_UPDATE_PATTERN, am_update_pattern),
    ROW(QOAM_CMD_GET_QOVA_STATUS, am_get_qova_status),
    ROW(QOAM_CMD_DELETE_VM, am_delete_vm),
    ROW(QOAM_CMD_STOP_VM, am_stop_vm),
    ROW(QOAM_CMD_VMOTION_SAVE, am_vmotion_save),
    ROW(QOAM_CMD_VMOTION_RESTORE, am_vmotion_restore),
    ROW(QOAM_CMD_IM_SCAN_BASELINE, im_scan_enqueue_baseline),
    ROW(QOAM_CMD_IM_SCAN_INCREMENTAL, im_scan_enqueue_incremental),
    ROW(QOAM_CMD_QUARANTINE_RESTORE, am_quarantine_file_restore),
    ROW(QOAM_CMD_RECOMMENDATION_SCAN, am_recommendation_scan),
    ROW(QOAM_CMD_NOTIFY, am_notify),
    ROW(QOAM_CMD_SET_SAPSCAN_ABILITY, am_set_sapscan_ability),
    ROW(QOAM_CMD_SET_AGENT_ACTIVATION, am_set_agent_activation),
    ROW(QOAM_CMD_GET_METRICS, am_get_metrics),
    ROW(QOAM_CMD_RTS_SCHEDULE_CHECK, am_rts_schedule_check),
    ROW(QOAM_CMD_AC_BUILD_INVENTORY, ac_build_inventory),
    ROW(QOAM_CMD_AC_GET_INVENTORY, ac_get_inventory),
    ROW(QOAM_CMD_AC_SET_RULESETS, ac_set_rulesets),
    ROW(QOAM_CMD_AC_SET_CONFIG, ac_set_config),
    ROW(QOAM_CMD_AC_GET_STATUS, ac_get_status),
    ROW(QOAM_CMD_AC_GET_METRICS, ac_get_metrics),
    ROW(QOAM_CMD_AC_CHECK_RUNNING_PROCESS, ac_check_running_process_status),
    ROW(QOAM_CMD_SENSOR_GET_INDICATOR, am_get_sensor_indicator),
    ROW(QOAM_CMD_SENSOR_GET_ACTIVITY, am_get_sensor_activity),
    ROW(QOAM_CMD_STOP_PROCESS, am_stop_process),
    ROW(QOAM_CMD_RTIM_SET_CONFIG, rtim_set_config),
    ROW(QOAM_CMD_SENSOR_SET_XDR_CONFIG, sensor_set_xdr_config),
    ROW(QOAM_CMD_TOPN_SCANNED_FILES, am_get_rts_topn_scanned_files),
    ROW(QOAM_CMD_TOPN_BUSY_PROCESS, am_get_rts_topn_busy_process),
    ROW(QOAM_CMD_TOPN_DIR_PATH, am_get_rts_topn_dir_path),
    ROW(QOAM_CMD_IPC_HANG_TEST, am_ipc_hang_test),
    ROW(QOAM_CMD_SENSOR_HANDLE_COMMAND, sensor_handle_command),
    ROW(QOAM_CMD_SET_SELF_PROTECTION, am_set_self_protection),
    ROW(QOAM_CMD_IM_BUILD_BASELINE, im_build_baseline),
    ROW(QOAM_CMD_IM_SCAN_FOR_CHANGES, im_scan_for_changes),
    ROW(QOAM_CMD_IM_SET_RULESET, im_set_ruleset),
    ROW(QOAM_CMD_IM_GET_STATUS, im_get_status),
    ROW(QOAM_CMD_IM_MIGRATE_BASELINE, im_migrate_baseline),
    ROW(QOAM_CMD_IM_GET_BASELINE, im_get_baseline),
    ROW(QOAM_CMD_SAP_GET_STATUS, sap_get_status),
    ROW(QOAM_CMD_QUARANTINE_DELETE, am_quarantine_file_delete),
};

#undef ROW

/* do_rq indexes the table by code: every row must sit at its own code. */
constexpr bool RowsInCodeOrder()
{
    // Checks at compile time that every row sits at its own code and that the table ends at
    // QOAM_CMD_LAST, so kCommands[hdr->code] is in range for every code that do_rq lets through.
    for (size_t i = 0; i < sizeof(kCommands) / sizeof(kCommands[0]); ++i)
        if (kCommands[i].code != static_cast<int32_t>(i))
            return false;
    return sizeof(kCommands) / sizeof(kCommands[0]) == QOAM_CMD_LAST + 1;
}
static_assert(RowsInCodeOrder(), "command table rows out of code order");

} // namespace

/* Until the wx library is initialised every thread counts as its main one
 * and the switch is one process-wide flag: overlapping users share it, the
 * first one saving it and the last one restoring it, so that they neither
 * race on it nor leave it off crosswise. On a thread wx does not know (the
 * connection threads once the library is initialised) any wx log call,
 * switching included, creates per-thread wx state that outlives the thread:
 * there the switch is left alone and the command path makes no wx log calls. */
WxLogOff::WxLogOff() : shared_(wxThread::IsMain())
{
    // Off the main thread shared_ is false and both the constructor and the destructor do nothing.
    if (!shared_)
        return;
    std::lock_guard<std::mutex> g(g_wxlog_mu);
    // Only the first overlapping user saves the current state and turns logging off.
    if (g_wxlog_depth++ == 0)
        g_wxlog_saved = wxLog::EnableLogging(false);
}

WxLogOff::~WxLogOff()
{
    if (!shared_)
        return;
    std::lock_guard<std::mutex> g(g_wxlog_mu);
    // Only the last user to leave restores the saved state, so overlapping users never turn
    // logging back on underneath one another.
    if (--g_wxlog_depth == 0)
        wxLog::EnableLogging(g_wxlog_saved);
}

/* The request record's owner: the handler until the event takes it, then the
 * event until the answering module moves it into its result. */
int am_scan_sync_manual(const QoAm_VmId &vm, const char *body, uint32_t len, std::string &text)
{
    // Takes exactly len bytes of the body; during shutdown the refusal goes out as a report with
    // code 247 and the call still returns 0.
    const std::string json(body ? body : "", body ? len : 0);
    TARN_LOG(7, "%s('%s') with request data: %s", __func__, vm, json.c_str());
    if (!should_execute_ipc_command(__func__)) {
        text = convert_ods_sync_report(247, nullptr, nullptr);
        TARN_LOG(4, "%s('%s') return with response %d bytes cause qo_am is going to shutdown", __func__, vm,
                 static_cast<int>(text.size()));
        return 0;
    }
    TARN_LOG(5, "%s('%s') with request %d bytes", __func__, vm, static_cast<int>(len));
    tarn_log_set_uuid(QOAM_HOST_VMID);

    // The failure codes: 255 when no request or no event could be made, 254 when the JSON cannot
    // be converted, and 251 when the sync-scan module has not started; each is reported at the end
    // together with whatever request is still held.
    int code = 0;
    bool reported = false;
    tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
    if (!req) {
        TARN_LOG(2, "ods_sync_request is NULL");
        code = 255;
    } else if (convert_ods_sync_request(req, json.c_str()) != 0) {
        TARN_LOG(2, "convert_ods_sync_request() failed");
        code = 254;
    } else if (!ModuleMgr::GetInstance()->IsModuleStarted(TARN_MODULE_SYNC_SCAN)) {
        code = 251;
    } else if (tarn_event_t *ev = NewEvent(TARN_MODULE_SYNC_SCAN, TARN_EVENT_SYNC_SCAN_REQUEST, kSelf); !ev) {
        TARN_LOG(2, "tarn_event_alloc() failed");
        code = 255;
    } else {
        ev->payload = req;
        ev->payload_size = sizeof(*req);
        // The event's release frees the request through this destructor.
        ev->payload_destructor = [](void *p) {
            tarn_event_free_ods_sync_request(static_cast<tarn_ods_sync_request *>(p));
        };
        // From here the event owns the request, and req no longer points at it.
        req = nullptr;
        send_tarn_event_sync(ev);
        /* Three 64-bit fields: a shorter result cannot be read as one. */
        if (ev->result && ev->result_size >= sizeof(tarn_convert_ods_sync_result)) {
            // The result is detached from the event and freed with its own free function once the
            // report is built.
            auto *res = static_cast<tarn_convert_ods_sync_result *>(ev->result);
            ev->result = nullptr;
            ev->result_size = 0;
            text = convert_ods_sync_report(res->result, res->request, res->response);
            tarn_event_free_convert_ods_sync_result(res);
            TARN_LOG(5, "cmd_handler - %s(%s)  done", __func__, vm);
            TARN_LOG(7, "Response data: %s", text.c_str());
        } else {
            TARN_LOG(2, "convert_ods_sync_result is NULL");
            // No usable result means the report carries 255 and the request as the module left it
            // in the payload.
            code = 255;
            TARN_LOG(5, "cmd_handler - %s(%s)  failed: %d", __func__, vm, code);
            /* The request the module left in the payload; the release frees it. */
            text = convert_ods_sync_report(code, static_cast<const tarn_ods_sync_request *>(ev->payload), nullptr);
        }
        // Marks that a report has been written, so the shared failure report below is skipped.
        reported = true;
        tarn_event_release(ev);
    }
    // Reached only from the failure branches before any event was sent.
    if (!reported) {
        TARN_LOG(5, "cmd_handler - %s(%s)  failed: %d", __func__, vm, code);
        text = convert_ods_sync_report(code, req, nullptr);
    }
    tarn_event_free_ods_sync_request(req);
    // A report that is not valid UTF-8 is sent as an empty text, and the call still returns 0.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        text.clear();
    TARN_LOG(5, "%s('%s') end with response %d bytes", __func__, vm, static_cast<int>(text.size()));
    return 0;
}

int am_update_pattern()
{
    TARN_LOG(5, "cmd_handler - %s() doing", "am_update_pattern");
    // The softlinks are built before the dispatcher is told; the result of the send is ignored and
    // the call returns 0.
    build_pattern_softlinks();
    SendNoResult(kDispatcher, TARN_EVENT_DISPATCHER_PATTERN_UPDATE, kDaemon, nullptr, 0);
    TARN_LOG(5, "cmd_handler - %s() done", "am_update_pattern");
    return 0;
}

void cmd_handler_set_stop(int value)
{
    std::lock_guard<std::mutex> g(g_stop_mu);
    // Both the store here and the load in should_execute_ipc_command run under g_stop_mu as well
    // as being sequentially consistent.
    __atomic_store_n(&am_cmd_handler_stop, value, __ATOMIC_SEQ_CST);
}

bool should_execute_ipc_command(const char *name)
{
    int stop;
    {
        std::lock_guard<std::mutex> g(g_stop_mu);
        stop = __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST);
    }
    // Once the stop flag is set every gated command is refused, with the given name in the log.
    if (stop) {
        TARN_LOG(4, "cmd_handler - Ingore %s() since TARN is not at ready state", name ? name : "");
        return false;
    }
    return true;
}

int do_rq(const QoAmRqHdr *hdr, char *body, uint32_t len, std::string &text, void **bin, uint32_t *bin_len)
{
    // A code outside QOAM_CMD_FIRST to QOAM_CMD_LAST is refused before the table is indexed.
    if (!hdr)
        return -1;
    if (hdr->code < QOAM_CMD_FIRST || hdr->code > QOAM_CMD_LAST) {
        TARN_LOG(3, "[AMCMDIPC] unexpected type code %d", hdr->code);
        return -1;
    }
    // Holds the log switch for the whole handler run, including the scan-sync path.
    WxLogOff no_wx_log;
    const Command &cmd = kCommands[hdr->code];
    /* The scan-sync command answers the refusal inside its own report. */
    if (hdr->code != QOAM_CMD_SCAN_SYNC_MANUAL && !should_execute_ipc_command(cmd.name))
        return -1;
    // Normalises the pair so that the body is null when len is 0 and len is 0 when the body is
    // null.
    Rq rq{hdr, hdr->vm_id, len ? body : nullptr, body ? len : 0, text, bin, bin_len};
    return cmd.fn(rq);
}

// Takes the guest's whole list out under the lock, then builds a new array outside it: the taken
// texts first, followed by the pointers the list already held; if any allocation fails, the texts
// are put back.
extern "C" int qoam_get_notifications(const char *vm_id, tarn_notification_list *list)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    if (!vm_id || !list)
        return -1;
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> g(g_notify_mu);
        auto it = g_notifications.find(std::string(vm_id, strnlen(vm_id, sizeof(QoAm_VmId) - 1)));
        // An unknown guest returns 0 and leaves the list untouched.
        if (it == g_notifications.end())
            return 0;
        /* A guest without texts holds no share of the store's bounds. */
        taken.swap(it->second);
        g_notifications.erase(it);
        g_notify_bytes -= TextBytes(taken);
    }
    // Example: 3 taken texts and a list->count of 2 make an array of 5, with the taken texts at 0
    // to 2 and the old entries at 3 and 4.
    size_t total = taken.size() + list->count;
    auto give_back = [&]() {
        /* Nothing is lost: the texts go back in front of any newer ones. */
        std::lock_guard<std::mutex> g(g_notify_mu);
        // operator[] recreates the entry if it is gone, and texts that arrived meanwhile stay
        // behind the ones given back.
        auto &list_now = g_notifications[std::string(vm_id, strnlen(vm_id, sizeof(QoAm_VmId) - 1))];
        g_notify_bytes -= TextBytes(list_now);
        list_now.insert(list_now.begin(), taken.begin(), taken.end());
        // Trimming pops from the front, so the oldest texts, the given-back ones first, are
        // dropped once the list holds more than kNotificationsPerGuest.
        while (list_now.size() > kNotificationsPerGuest)
            list_now.pop_front();
        // The byte total is recomputed from the rebuilt list, since the trim may have removed
        // texts.
        g_notify_bytes += TextBytes(list_now);
        TARN_LOG(3, "[CmdHdlr] Can not hand out %zu notifications of vm[%s]", taken.size(), vm_id);
        return -1;
    };
    auto **texts = static_cast<char **>(calloc(total, sizeof(char *)));
    if (!texts)
        return give_back();
    size_t i = 0;
    for (const std::string &t : taken) {
        texts[i] = strdup(t.c_str());
        // A failed copy frees the earlier copies and the array, so the caller's list is left as it
        // was.
        if (!texts[i]) {
            for (size_t j = 0; j < i; ++j)
                free(texts[j]);
            free(texts);
            return give_back();
        }
        ++i;
    }
    // The caller's strings are moved over as pointers without being copied; only the old array is
    // freed.
    for (uint32_t k = 0; k < list->count; ++k)
        texts[i++] = list->texts[k];
    free(list->texts);
    list->texts = texts;
    list->count = static_cast<uint32_t>(total);
    return 0;
}

void qoam_notifications_clear()
{
    // Empties every guest's list and resets the byte total together under the lock.
    std::lock_guard<std::mutex> g(g_notify_mu);
    g_notifications.clear();
    g_notify_bytes = 0;
}
