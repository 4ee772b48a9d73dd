// The part of the command channel that is not built yet: the scan-sync
// command answers as a refused command (-1) until its own unit replaces it.
#include "cmdhandler/cmd_handler.h"
#include "tarn_log.h"

int am_scan_sync_manual(const QoAm_VmId &, const char *, uint32_t, std::string &)
{
    TARN_LOG(4, "[AMCMDIPC] %s() is not available", __func__);
    return -1;
}

