/* Converters of the agent event path: daemon records to the agent's scan
 * state texts and event records, and the scan-sync command's JSON. */
#ifndef CMD_HANDLER_CONVERT_EVENT_H
#define CMD_HANDLER_CONVERT_EVENT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cmdhandler/am_cmd_proto.h"
#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_suspicious.h"

namespace QoaPluginAm {
class CSqlAmEvent;
class CSqlBrenkEvent;
}

/* Fills the request from the scan-sync command's JSON. 0, or -1 (logged) when
 * the text is not JSON, a required key is missing or of the wrong type, memory
 * runs out, or a path of 1024 bytes or more is met (paths before it stay). */
int convert_ods_sync_request(tarn_ods_sync_request *req, const char *json);
/* The same for a text of at most len bytes (it ends at its first NUL). */
int convert_ods_sync_request(tarn_ods_sync_request *req, const char *json, size_t len);
/* The scan-sync report's errorCode for a request that did not run or ran
 * short: the module stops; the scan-sync module is not started; the request
 * cannot be read; no resources (memory, the request budget) or no result. */
enum : int32_t {
    kSyncReportStopping = 247,
    kSyncReportNotStarted = 251,
    kSyncReportUnreadable = 254,
    kSyncReportNoResources = 255,
};
/* The report text of the scan-sync command (empty when printing fails). */
std::string convert_ods_sync_report(int32_t result, const tarn_ods_sync_request *req,
                                    const tarn_ods_sync_response *resp);

/* Whether an event's payload can be read as a record of `size` bytes. A
 * sender that attaches its record after allocating the event may leave the
 * size unstated (0), as the scan module's quarantine-full notice does; a
 * stated size below the record's would be read past its end. */
inline bool event_record_payload(const tarn_event_t *ev, size_t size)
{
    return ev && ev->payload && (ev->payload_size == 0 || ev->payload_size >= size);
}

/* Guest (first 47 characters) and state text of a scan-state event. 0, or -1
 * when the event carries no full scan-state record or names no state. */
int convert_agent_event(const tarn_event_t *event, QoAm_VmId &guest, std::string &text);
/* The record's action value for a detection's action code and the result's
 * scan kind (profile type: 1 real-time). */
uint8_t convert_scan_action(uint8_t action, uint16_t scan_kind);
/* One detection of a scan result as an anti-malware event record. 0. */
int convert_am_event(const tarn_scan_result *result, const tarn_scan_virus_info *virus, QoAm_VmId &guest,
                     QoaPluginAm::CSqlAmEvent &record);
/* A behaviour-monitoring report as an event record. 0, -1 for no report. */
int convert_bm_event(const tarn_bm_report_event_t *report, QoAm_VmId &guest, QoaPluginAm::CSqlBrenkEvent &record);
/* An ADC report as one record with its items; appends the record's XML. 0, -1
 * for no report. */
int convert_adc_event(const tarn_adc_report_event_s *report, QoAm_VmId &guest, std::vector<std::string> &texts);
/* printf into a string sized by a measuring pass. */
std::string format_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
