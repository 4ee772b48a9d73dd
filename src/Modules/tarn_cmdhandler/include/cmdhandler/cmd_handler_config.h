/* Applying the anti-malware configuration documents (the configuration
 * store of commands 1 and 2 and the reload use these). */
#ifndef CMD_HANDLER_CONFIG_H
#define CMD_HANDLER_CONFIG_H

#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmVmConfig.h"
#include "cmdhandler/am_cmd_proto.h"

/* Converts and hands on a global configuration. update_flag (command 1
 * only) is set to 1 when the agent should update its components. 0, or -1
 * when the gate refuses or the conversion fails. */
int am_set_global_config(const QoaPluginAm::CAmGlobalConfig &config, int *update_flag, int from_agent);
/* The same for one guest's configuration. */
int am_set_vm_config(const QoAm_VmId &vm_id, const QoaPluginAm::CAmVmConfig &config, int from_agent);

#endif
