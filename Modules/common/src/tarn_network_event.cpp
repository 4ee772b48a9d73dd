/*
 * Lifecycle and logging for two event records, network events and DNS query events, each holding
 * common fields, a process subject, a typed object and a tag chain. Alloc gets a record from a
 * shared helper; Free releases every owned part and then the record, and ignores null; Dump logs
 * each part at level 7 between start and end markers.
 */
#include "tarn_network_event.h"

#include <cstdlib>

#include "tarn_log.h"
#include "tarn_records_event_util.h"

extern "C" {

tarn_network_event *TARNNetworkEventAlloc(void) { return tarn_records::alloc_event<tarn_network_event>(); }

void TARNNetworkEventFree(tarn_network_event *e)
{
    if (!e)
        return;
    // The common fields are embedded, so they are uninitialised in place, while subject, object
    // and tag are separate pointers that the event owns and frees through each type's own
    // function.
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    TARNObjectNetConnFree(e->object);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNNetworkEventDump(const tarn_network_event *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN network event start");
    tarn_records::dump_common("[NetworkEvt]", &e->common);
    TARN_LOG(7, "[NetworkEvt] dump network event subject:");
    TARNObjectProcessDump(e->subject);
    TARN_LOG(7, "[NetworkEvt] dump network event object:");
    TARNObjectNetConnDump(e->object);
    TARN_LOG(7, "[NetworkEvt] dump network event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN network event end");
}

tarn_dnsquery_event *TARNDNSQueryEventAlloc(void) { return tarn_records::alloc_event<tarn_dnsquery_event>(); }

void TARNDNSQueryEventFree(tarn_dnsquery_event *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    TARNObjectDNSQueryFree(e->object);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNDNSQueryEventDump(const tarn_dnsquery_event *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN DNS query event start");
    tarn_records::dump_common("[DNSQueryEvt]", &e->common);
    TARN_LOG(7, "[DNSQueryEvt] dump DNS query event subject:");
    TARNObjectProcessDump(e->subject);
    TARN_LOG(7, "[DNSQueryEvt] dump DNS query event object:");
    TARNObjectDNSQueryDump(e->object);
    TARN_LOG(7, "[DNSQueryEvt] dump DNS query event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN DNS query event end");
}

} // extern "C"
