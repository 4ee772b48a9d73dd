/* Process chain: a process and its ancestors as a JSON document, one node per
 * level (the process itself at level 1), under the member
 * "process_chain_info". */
#ifndef METAINV_PROCESS_CHAIN_H
#define METAINV_PROCESS_CHAIN_H

#include <cjson/cJSON.h>
#include <stdint.h>

#include "metainv_records.h"

/* Called after each node; a negative return stops the walk. */
typedef int (*ProcessChainCallback)(int level, MetaUtilProcessData_t &record, void *user_data);

/* The chain's root object (the caller deletes it with cJSON_Delete), or null
 * for pid < 1 or no memory. Missing process data gives a shorter array. */
cJSON *GetProcessChain(int pid, uint64_t exec_id, uint64_t create_time, ProcessChainCallback callback,
                       void *user_data);
/* One node, or null. */
cJSON *ProcessDataToJSON(MetaUtilProcessData_t &record, int level);

#endif
