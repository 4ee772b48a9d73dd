/*
 * Allocates, frees and logs a file event that joins a common header and a subject process with a
 * scan request. The allocator builds the request, and if that fails it passes the half-built event
 * to the free routine. Freeing clears the request's object pointer before releasing the header,
 * subject and request, because the header releases that object.
 */
#include "tarn_file_event.h"

#include <cinttypes>
#include <cstdlib>

#include "tarn_log.h"
#include "tarn_records_event_util.h"

extern "C" {

tarn_file_common *TARNFileCommonAlloc(void)
{
    auto *e = tarn_records::alloc_event<tarn_file_common>();
    if (!e)
        return nullptr;
    e->scan_request = tarn_event_new_scan_request();
    if (!e->scan_request) {
        // The free routine skips the request's object pointer when no request was made.
        TARNFileCommonFree(e);
        return nullptr;
    }
    return e;
}

void TARNFileCommonFree(tarn_file_common *e)
{
    if (!e)
        return;
    // The request's attached object is the header's: the header releases it.
    if (e->scan_request)
        e->scan_request->obj = nullptr;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    tarn_event_free_scan_request(e->scan_request);
    free(e);
}

void TARNFileCommonDump(const tarn_file_common *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN file common event start");
    TARN_LOG(7, "[FileCommonEvt] version=%d, uuid=%.48s, opType=0x%.08x, opTime=%" PRIu64 ", flags=0x%.08x",
             (int)e->common.version, e->common.uuid, e->common.opType, e->common.opTime, e->common.flags);
    TARN_LOG(7, "[FileCommonEvt] dump file common event subject:");
    TARNObjectProcessDump(e->subject);
    // Logs the request only when present, and prints a null path as "(null)".
    if (e->scan_request)
        TARN_LOG(7, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
                 (uintmax_t)e->scan_request->size, e->scan_request->option,
                 e->scan_request->path ? e->scan_request->path : "(null)");
    TARN_LOG(7, "Dump TARN file common event end");
}

} // extern "C"
