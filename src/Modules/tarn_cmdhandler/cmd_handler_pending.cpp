// Parts of the command channel that are not built yet: the configuration
// store and reload and the scan-sync command. Each answers as a refused
// command (-1), the reload as done (0), until its own unit replaces it.
#include "cmdhandler/cmd_handler.h"
#include "tarn_log.h"

extern "C" int qoam_reload(void)
{
    return 0;
}

int am_cmd_set_global_config(const QoAmRqHdr *, const char *, uint32_t, std::string &)
{
    TARN_LOG(4, "[AMCMDIPC] %s() is not available", __func__);
    return -1;
}

int am_cmd_set_vm_config(const QoAmRqHdr *, const char *, uint32_t, std::string &)
{
    TARN_LOG(4, "[AMCMDIPC] %s() is not available", __func__);
    return -1;
}

int am_scan_sync_manual(const QoAm_VmId &, const char *, uint32_t, std::string &)
{
    TARN_LOG(4, "[AMCMDIPC] %s() is not available", __func__);
    return -1;
}

