// File type through the scan engine, with the caller's engine context or a
// temporary one asked of the scan control module.
#include <string.h>

#include "metainv_helpers.h"
#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_log.h"

namespace {

// A temporary engine context for the guest; 0 when none could be had.
// Returns 2 when no request event could be allocated.
int CloneContext(const char *guest, XQC *out)
{
    *out = 0;
    if (!guest)
        return 0; // no guest to ask for: reported as an invalid context
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        TARN_LOG(3, "Unable to allocate memory for tarn event (TARN_EVENT_SCANENGINE_CLONE_XQC)");
        return 2;
    }
    XQC handle = 0;
    ev->dst_module_id = TARN_MODULE_SCANCTRL;
    ev->src_module_id = 0;
    ev->event_id = TARN_EVENT_SCANENGINE_CLONE_XQC;
    ev->payload = const_cast<char *>(guest);
    ev->payload_size = 0;
    ev->result = &handle;
    ev->result_size = 0;
    send_tarn_event_sync(ev);
    // Both pointers are ours: the event must free neither.
    ev->payload = nullptr;
    ev->result = nullptr;
    tarn_event_release(ev);
    *out = handle;
    return 0;
}

} // namespace

extern "C" int FileTypeHelper(metadata_input_s *in, metadata_output_s *out, MetaUtilUserData_t *ud)
{
    if (!in || !out)
        return 3;
    if (!(in->query_flags & METAINV_FLAG_FILE_TYPE) || (out->result_flags & METAINV_FLAG_FILE_TYPE))
        return 0;
    if (!ud)
        return 3;
    XQC ctx = 0;
    bool temporary = false;
    if (ud->xqc) {
        ctx = *ud->xqc;
    } else {
        if (CloneContext(in->guest, &ctx) == 2)
            return 2;
        temporary = ctx != 0;
    }
    if (ctx == 0) {
        TARN_LOG(3, "Invalid xqc for file type calculation");
        return 3;
    }
    const char *path = in->path ? in->path : "";
    XQIOPlugIn *io = ud->io;
    bool owned = false;
    if (!io && !tarn_running_on_qova) {
        io = CreateMetaInvIOPlugin(in->path);
        owned = io != nullptr;
    }
    if (!io) {
        TARN_LOG(3, "Invalid IOPlugin for file type calculation");
        if (temporary)
            XQQuit(ctx);
        return 3;
    }
    TARN_LOG(7, "Query file type for file=%s", path);
    XQDTYPE types{0, 0};
    int rc = XQResourceDataType(ctx, io, XQRT_IOPLUGIN, 0, 0, &types);
    int status = 0;
    if (rc == XQ_RC_NOT_FOUND) {
        types.dt_Type = types.dt_SubType = -2;
        TARN_LOG(6, "File type dt_type unknown for file=%s", path);
        out->result_flags |= METAINV_FLAG_FILE_TYPE;
    } else if (rc < 0) {
        types.dt_Type = types.dt_SubType = -1;
        TARN_LOG(5, "XQResourceDataType() failed: %d", rc);
        status = 1;
    } else {
        TARN_LOG(6, "File type dt_type(%d/%d) for file=%s", types.dt_Type, types.dt_SubType, path);
        out->result_flags |= METAINV_FLAG_FILE_TYPE;
    }
    out->data_type = types.dt_Type;
    out->data_sub_type = types.dt_SubType;
    if (owned)
        FreeMetaInvIOPlugin(io);
    if (temporary)
        XQQuit(ctx);
    return status;
}
