/* Network connection and DNS query event records. */
#ifndef TARN_NETWORK_EVENT_H
#define TARN_NETWORK_EVENT_H

#include "tarn_process_event.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connection event record: like every event record it begins with the common header, then holds
   the acting process, the connection and the first tag of a chain linked through next. */
typedef struct tarn_network_event {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_object_netconn_t *object;
    tarn_object_tag *tag;
} tarn_network_event;

/* DNS query event record: the same layout as the connection event, with the DNS query object in
   place of the connection. */
typedef struct tarn_dnsquery_event {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_object_dnsquery_t *object;
    tarn_object_tag *tag;
} tarn_dnsquery_event;

tarn_network_event *TARNNetworkEventAlloc(void);
void TARNNetworkEventFree(tarn_network_event *evt);
void TARNNetworkEventDump(const tarn_network_event *evt);

tarn_dnsquery_event *TARNDNSQueryEventAlloc(void);
void TARNDNSQueryEventFree(tarn_dnsquery_event *evt);
void TARNDNSQueryEventDump(const tarn_dnsquery_event *evt);

#ifdef __cplusplus
}
#endif

#endif
