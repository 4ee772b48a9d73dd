/* The agent event path of the command channel: the event socket client, one
 * sender per kind of agent event, and the issue functions other modules may
 * call. Every sender returns the send result: greater than 0 when the event
 * was written, 0 or -1 when it was lost. */
#ifndef CMD_HANDLER_EVENT_H
#define CMD_HANDLER_EVENT_H

#include <stdint.h>

#include "cmdhandler/am_cmd_proto.h"
#include "tarn_event.h"
#include "tarn_event_am.h"

namespace QoaCore {
class XMLObject;
}
namespace QoaPluginAm {
class CSqlAmEvent;
class CSqlBrenkEvent;
}

/* ---- event socket client ---- */
extern "C" {
/* The connected descriptor for the socket name ("ac", or "am" for any other
 * name), connecting when its slot is empty; -1 when no agent listens. Call
 * with the send lock held (qoamipc_evt_sync does). */
int qoam_evt_connect(const char *socket_name);
/* Frames and writes one event; guest null sends a global event. A body of
 * body_len bytes follows the header (none when body_len is 0). */
int qoamipc_evt_sync(const QoAm_VmId *guest, int32_t code, const void *body, uint32_t body_len,
                     const char *socket_name);
/* Writes all bytes: the last write's count (> 0), 0 when len < 1 or a write
 * returned 0, -1 on an error other than EINTR. */
int do_write(int fd, const void *data, int64_t len);
/* Reads len bytes (short reads logged); always 0. */
int do_read(int fd, void *buf, int64_t len);
/* Closes both connections (module stop). */
void qoam_evt_close_all(void);
}
/* Test and benchmark only: the send and receive time-out of the event
 * connections in milliseconds (30 s otherwise); returns the old one. */
unsigned qoam_evt_set_timeout_ms(unsigned ms);

/* ---- senders ---- */
int qoam_agentEvent(const QoAm_VmId &guest, const char *text, const char *socket_name);
int qoam_agentSysEvent(const char *text);
int qoam_amEvent(const QoAm_VmId &guest, const QoaPluginAm::CSqlAmEvent &record);
int qoam_imEvents(const QoAm_VmId &guest, const QoaCore::XMLObject &entity);
int qoam_im_scan_complete(const QoAm_VmId &guest);
int qoam_acEvent(const QoAm_VmId &guest, const void *bytes, uint32_t len);
int qoam_ac_scan_complete(const QoAm_VmId &guest);
int qoam_ac_inv_report(const QoAm_VmId *guest, int32_t code, const void *bytes, uint32_t len);
int qoam_rtimEvent(const QoAm_VmId &guest, const void *bytes, uint32_t len);
int qoam_bmEvent(const QoAm_VmId &guest, const QoaPluginAm::CSqlBrenkEvent &record);
int qoam_imEvent2(const QoAm_VmId &guest, int32_t code, const void *bytes, uint32_t len);
int qoam_suspiciousEvent(const QoAm_VmId &guest, const char *text);
int qoam_adcEvent(const QoAm_VmId &guest, const char *text);

extern "C" {
/* A code-1 text for the guest (identifier cut to 47 characters) on "am". */
int issue_agent_event(const char *vm_id, const char *message);

/* ---- system texts ---- */
int issue_agent_event_sys_qtn_full(const tarn_qtn_full_t *rec, uint64_t in_use_kb, uint64_t limit_mb,
                                   uint64_t file_size);
int issue_agent_event_vm_qtn_full(const tarn_qtn_full_t *rec, uint64_t in_use_kb, uint64_t limit_mb,
                                  uint64_t file_size);
int issue_agent_event_hc_cat_common(int32_t code, const char *text);
int issue_agent_event_pelk_server_disconnected(const char *server, const char *error_message);
int issue_agent_event_pelk_server_connected(const char *server);

/* ---- scan states ---- */
/* Passes a payload on to another module by a new synchronous event (the
 * payload is freed with that event, or here when none can be made). -1, the
 * first int of the event's result, or 0. */
int handle_agent_event_helper(uint32_t dst_module, uint32_t event_id, void *payload, uint64_t payload_size,
                              tarn_event_destructor_fn payload_destructor);
}

#endif
