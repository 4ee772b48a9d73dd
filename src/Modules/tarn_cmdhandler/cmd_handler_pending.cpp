// Parts of the command channel that are not built yet: the scan-sync
// command, the metrics report and the agent event handlers. Each answers as
// a refused command (-1) or an ignored event (0) until its own unit
// replaces it.
#include "cmdhandler/cmd_handler.h"
#include "tarn_log.h"

int am_scan_sync_manual(const QoAm_VmId &, const char *, uint32_t, std::string &)
{
    TARN_LOG(4, "[AMCMDIPC] %s() is not available", __func__);
    return -1;
}

int am_get_metrics(const QoAm_VmId &, std::string &)
{
    TARN_LOG(4, "[AMCMDIPC] %s() is not available", __func__);
    return -1;
}

extern "C" {

int handle_agent_event(tarn_event_t *)
{
    return 0;
}
int handle_am_event(tarn_event_t *)
{
    return 0;
}
int handle_qtn_full_event(tarn_event_t *)
{
    return 0;
}
int handle_hc_cat_common_event(tarn_event_t *)
{
    return 0;
}
int handle_pelk_connection_event(tarn_event_t *)
{
    return 0;
}
/* Hands out the notification store (the store itself is built). */
int handle_qoam_get_notification_event(tarn_event_t *event)
{
    if (!event || !event->payload || event->payload_size < sizeof(get_notifications))
        return -1;
    auto *rq = static_cast<get_notifications *>(event->payload);
    return qoam_get_notifications(rq->vm_id, rq->list);
}
int handle_ac_event(tarn_event_t *)
{
    return 0;
}
int handle_ac_inv_report(tarn_event_t *)
{
    return 0;
}
int handle_rtim_report(tarn_event_t *)
{
    return 0;
}
int handle_bm_report(tarn_event_t *)
{
    return 0;
}
int handle_im_event(tarn_event_t *)
{
    return 0;
}
int handle_suspicious_event(tarn_event_t *)
{
    return 0;
}
int handle_adc_report(tarn_event_t *)
{
    return 0;
}

} // extern "C"
