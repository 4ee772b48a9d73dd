/* The command channel's request context and the event patterns its handlers
 * share; private to the module's units. */
#ifndef CMD_HANDLER_RQ_H
#define CMD_HANDLER_RQ_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cmdhandler/cmd_handler.h"

namespace cmd_rq {

inline constexpr uint32_t kSelf = CMD_HANDLER_MODULE_ID;
inline constexpr uint32_t kDaemon = TARN_MODULE_DAEMON;
inline constexpr uint32_t kDispatcher = TARN_MODULE_DISPATCHER;
inline constexpr uint32_t kScanCtrl = TARN_MODULE_SCANCTRL;

/* Longest text taken from a result that announces no size of its own. */
inline constexpr size_t kMaxResultText = 64u * 1024u * 1024u;

/* What one request brings and where its reply goes. */
struct Rq {
    const QoAmRqHdr *hdr;
    const QoAm_VmId &vm;
    char *body; /* len bytes and a NUL, or null */
    uint32_t len;
    std::string &text;
    void **bin;
    uint32_t *bin_len;
};

/* What goes out as the payload: a private copy of the body, or the request
 * body itself, lent for the send and detached before the release. */
enum class Body { Copy, Lend };
/* How a module's text becomes the binary reply: copied, or its result
 * detached and handed over. */
enum class TextReply { Copy, Detach };

/* ---- small pieces (cmd_handler_send.cpp) ---- */
tarn_event_t *NewEvent(uint32_t dst, uint32_t id, uint32_t src);
/* The first int of the result; a result shorter than an int is none. */
int ResultInt(const tarn_event_t *ev, int none);
/* A private copy of the body, exactly len bytes; null when there is none. */
void *CopyBody(const char *body, uint32_t len);
/* The body as a NUL-terminated text copy. */
char *CopyBodyText(const char *body, uint32_t len);
char *VmCopy(const QoAm_VmId &vm);
size_t VmLen(const QoAm_VmId &vm);
/* False for a vm_id or file id that would lead a built path out of its folder. */
bool SafePathName(const char *name, bool allow_empty);
/* Detaches (or copies) the event's result of `size` bytes as the binary reply. */
void HandOverResult(tarn_event_t *ev, uint32_t size, Rq &rq);
void CopyResultOut(const void *data, size_t size, bool add_nul, Rq &rq);
/* UTF-8 text of at most `size` bytes (up to a NUL); invalid text is empty. */
std::string ResultText(const void *data, size_t size);

/* ---- the send helpers (cmd_handler_send.cpp) ---- */
int SendInt(uint32_t dst, uint32_t id, uint32_t src, void *payload, uint64_t size, int none, bool borrowed = false);
int SendNoResult(uint32_t dst, uint32_t id, uint32_t src, void *payload, uint64_t size);
int SendToDaemonAsync(uint32_t id, uint32_t src, const uint32_t *word);
int RecordCommand(uint32_t dst, uint32_t id, size_t length_offset, Rq &rq);
int TextRecordCommand(Rq &rq, uint32_t dst, uint32_t id, Body body, TextReply reply);
int CopyCommand(Rq &rq, uint32_t dst, uint32_t id, int none);
int VmEvent(Rq &rq, uint32_t dst, uint32_t id);

/* ---- the notification store (cmd_handler_notify.cpp) ---- */
int am_notify(Rq &rq);
/* Removes the guest's stored texts. */
void DropNotifications(const QoAm_VmId &vm);

/* ---- the handlers (cmd_handler_handlers.cpp), one per command code ---- */
int am_set_global_config(Rq &rq);
int am_set_vm_config(Rq &rq);
int am_scan_enqueue_scheduled(Rq &rq);
int am_scan_enqueue_manual(Rq &rq);
int am_scan_sync_manual(Rq &rq);
int am_scan_cancel(Rq &rq);
int am_scan_get_status(Rq &rq);
int am_update_engine(Rq &rq);
int am_update_pattern(Rq &rq);
int am_get_qova_status(Rq &rq);
int am_delete_vm(Rq &rq);
int am_stop_vm(Rq &rq);
int am_vmotion_save(Rq &rq);
int am_vmotion_restore(Rq &rq);
int im_scan_enqueue_baseline(Rq &rq);
int im_scan_enqueue_incremental(Rq &rq);
int am_quarantine_file_restore(Rq &rq);
int am_recommendation_scan(Rq &rq);
int am_set_sapscan_ability(Rq &rq);
int am_set_agent_activation(Rq &rq);
int am_get_metrics(Rq &rq);
int am_rts_schedule_check(Rq &rq);
int ac_build_inventory(Rq &rq);
int ac_get_inventory(Rq &rq);
int ac_set_rulesets(Rq &rq);
int ac_set_config(Rq &rq);
int ac_get_status(Rq &rq);
int ac_get_metrics(Rq &rq);
int ac_check_running_process_status(Rq &rq);
int am_get_sensor_indicator(Rq &rq);
int am_get_sensor_activity(Rq &rq);
int am_stop_process(Rq &rq);
int rtim_set_config(Rq &rq);
int sensor_set_xdr_config(Rq &rq);
int am_get_rts_topn_scanned_files(Rq &rq);
int am_get_rts_topn_busy_process(Rq &rq);
int am_get_rts_topn_dir_path(Rq &rq);
int am_ipc_hang_test(Rq &rq);
int sensor_handle_command(Rq &rq);
int am_set_self_protection(Rq &rq);
int im_build_baseline(Rq &rq);
int im_scan_for_changes(Rq &rq);
int im_set_ruleset(Rq &rq);
int im_get_status(Rq &rq);
int im_migrate_baseline(Rq &rq);
int im_get_baseline(Rq &rq);
int sap_get_status(Rq &rq);
int am_quarantine_file_delete(Rq &rq);

} // namespace cmd_rq

#endif
