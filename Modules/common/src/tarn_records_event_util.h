// Helpers shared by the event record sources (not installed).
#ifndef TARN_RECORDS_EVENT_UTIL_H
#define TARN_RECORDS_EVENT_UTIL_H

#include <cinttypes>
#include <cstdlib>

#include "tarn_log.h"
#include "tarn_process_event.h"
#include "tarn_records_alloc.h"

namespace tarn_records {

// A zero-filled event whose common header is set up, or null.
template <typename T> T *alloc_event()
{
    auto *e = static_cast<T *>(tarn_records_calloc(1, sizeof(T)));
    if (!e)
        return nullptr;
    if (TARNObjectCommonInit(&e->common, 1) != 0) {
        free(e);
        return nullptr;
    }
    return e;
}

inline void dump_common(const char *tag, const tarn_object_common *c)
{
    TARN_LOG(7, "%s version=%d, uuid=%.48s, opType=0x%.08x, opTime=%" PRIu64, tag, (int)c->version, c->uuid,
             c->opType, c->opTime);
}

} // namespace tarn_records

#endif
