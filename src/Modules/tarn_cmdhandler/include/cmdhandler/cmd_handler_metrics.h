/* Command 22: the metrics report of the daemon and its modules. */
#ifndef CMD_HANDLER_METRICS_H
#define CMD_HANDLER_METRICS_H

#include "QoaPluginAm/AmMetrics.h"
#include "tarn_event_dispatch.h"

/* Asks the modules for their metrics (event 0x119010 through the dispatcher)
 * and fills the report with them and with what this module measures itself.
 * 0 when the query was sent (an unanswered query leaves the module values at
 * zero), -1 when the gate refused or the event could not be made. */
int am_get_metrics(QoaPluginAm::CMetricsEvent &report);

/* The values the modules give: every node filled from the metrics block
 * (not the process, pool and command-thread nodes, nor the two times). */
void am_fill_metrics_from_block(QoaPluginAm::CMetricsEvent &report, const tarn_metrics_block_t &block);

/* The daemon process: ids, sizes from the process status file, their maxima
 * over the module's life, and the restart counters of the state file. */
void get_tarn_process_status_metrics(QoaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent &node);

/* ---- test only ---- */
/* Reads process sizes from another status file; null restores /proc/self/status. */
void cmd_metrics_set_status_path(const char *path);
/* Forgets the largest sizes seen. */
void cmd_metrics_reset_size_maxima(void);
/* Called with the dispatch result after the query returned, before it is read. */
typedef void (*cmd_metrics_result_hook_fn)(EventDispatchResult *result);
void cmd_metrics_set_result_hook(cmd_metrics_result_hook_fn hook);

#endif
