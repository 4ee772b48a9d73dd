// Command dispatch: the gate every command passes, the table of command
// codes and do_rq, which picks a command's handler by its code.
#include <mutex>
#include <string>

#include "cmd_handler_rq.h"
#include "cmdhandler/cmd_handler_wxlog.h"
#include "tarn_log.h"

using namespace cmd_rq;

namespace {

// Taken around every store and load of am_cmd_handler_stop in this file, so a stop request and a
// gate check are ordered with each other and not only atomic on their own.
std::mutex g_stop_mu;

/* ---- the table ---- */
typedef int (*handler_fn)(Rq &rq);

// One dispatch row; its code must equal its index in kCommands, which RowsInCodeOrder checks at
// build time.
struct Command {
    int32_t code;
    const char *name; /* the handler's name, as the gate logs it */
    handler_fn fn;
};

// Stringises the handler so the logged name always matches the function: ROW(QOAM_CMD_NOTIFY,
// am_notify) yields {QOAM_CMD_NOTIFY, "am_notify", am_notify}.
#define ROW(code, fn) {code, #fn, fn}

// Rows are listed in code order; the first row has no name and no handler and only holds index 0,
// so each later row lands at its own code.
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
    // Walks every row and fails on the first whose code differs from its index; one missing row
    // shifts all later codes by one and stops the build.
    for (size_t i = 0; i < sizeof(kCommands) / sizeof(kCommands[0]); ++i)
        if (kCommands[i].code != static_cast<int32_t>(i))
            return false;
    // The row count must be QOAM_CMD_LAST + 1, so any code that passes do_rq's upper bound is an
    // index inside the array.
    return sizeof(kCommands) / sizeof(kCommands[0]) == QOAM_CMD_LAST + 1;
}
// Evaluated by the compiler, so a row out of place fails the build instead of sending a command to
// the wrong handler at run time.
static_assert(RowsInCodeOrder(), "command table rows out of code order");

} // namespace

// A nonzero value makes should_execute_ipc_command return false until 0 is stored again.
void cmd_handler_set_stop(int value)
{
    std::lock_guard<std::mutex> g(g_stop_mu);
    __atomic_store_n(&am_cmd_handler_stop, value, __ATOMIC_SEQ_CST);
}

// Reads the stop flag under the same lock and returns false while it is nonzero, logging the
// refused handler's name; a null name logs as empty text.
bool should_execute_ipc_command(const char *name)
{
    int stop;
    {
        std::lock_guard<std::mutex> g(g_stop_mu);
        stop = __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST);
    }
    if (stop) {
        TARN_LOG(4, "cmd_handler - Ingore %s() since TARN is not at ready state", name ? name : "");
        return false;
    }
    return true;
}

// Returns -1 for a null header, a code outside QOAM_CMD_FIRST..QOAM_CMD_LAST or a refusal at the
// gate, otherwise whatever the chosen handler returns.
int do_rq(const QoAmRqHdr *hdr, char *body, uint32_t len, std::string &text, void **bin, uint32_t *bin_len)
{
    if (!hdr)
        return -1;
    if (hdr->code < QOAM_CMD_FIRST || hdr->code > QOAM_CMD_LAST) {
        TARN_LOG(3, "[AMCMDIPC] unexpected type code %d", hdr->code);
        return -1;
    }
    // Lives until do_rq returns, so the gate check and the handler both run under the logging
    // switch it sets.
    WxLogOff no_wx_log;
    const Command &cmd = kCommands[hdr->code];
    /* The scan-sync command answers the refusal inside its own report. */
    if (hdr->code != QOAM_CMD_SCAN_SYNC_MANUAL && !should_execute_ipc_command(cmd.name))
        return -1;
    // Body and length are made to agree: len 0 gives a null body, a null body gives len 0, so a
    // null body with len 5 reaches the handler as null and 0.
    Rq rq{hdr, hdr->vm_id, len ? body : nullptr, body ? len : 0, text, bin, bin_len};
    return cmd.fn(rq);
}
