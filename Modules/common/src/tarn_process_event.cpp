/*
 * Allocates, frees and logs the process event records, with C linkage. Each Alloc returns a
 * zero-filled record whose common header carries version 1, or null when allocation or header
 * setup fails. Each Free first tears down the common header's payload and attached object, then
 * the record's own subject, object and tag, then the record itself. Each Dump logs at level 7
 * between start and end marker lines. Free and Dump return at once on a null record.
 */
#include "tarn_process_event.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "tarn_log.h"
#include "tarn_records_alloc.h"
#include "tarn_records_event_util.h"

namespace {

// The suspicious event prints its source and target only when they are text.
void dump_suspicious_object(const void *obj, uint32_t type)
{
    // Only the three text types are printed as C strings; any other type prints just its number,
    // since its layout is not known here.
    if (type == TARN_OBJECT_TYPE_TEXT || type == TARN_OBJECT_TYPE_TEXT_8 || type == TARN_OBJECT_TYPE_TEXT_9)
        TARN_LOG(7, "%s", obj ? static_cast<const char *>(obj) : "(null)");
    else
        TARN_LOG(7, "Unknown object type %d", (int)type);
}

} // namespace

extern "C" {

// Only the version is set; the other header fields keep what the caller's allocation left, which
// alloc_event zero-fills.
int TARNObjectCommonInit(tarn_object_common *common, uint32_t version)
{
    if (!common)
        return -1;
    common->version = version;
    return 0;
}

void TARNObjectCommonUninit(tarn_object_common *common)
{
    if (!common)
        return;
    // Without a destroy callback the payload is released with free(), so it must then come from
    // the malloc family.
    if (common->payload) {
        if (common->payload_destroy)
            common->payload_destroy(common->payload);
        else
            free(common->payload);
    }
    // Nulling the payload keeps a second Uninit from freeing it again.
    common->payload = nullptr;
    tarn_attached_object_destroy(common->obj);
    common->obj = nullptr;
}

tarn_process_exec_pre *TARNProcessExecPreAlloc(void) { return tarn_records::alloc_event<tarn_process_exec_pre>(); }

// The common header goes first, then the owned objects, then the record. The record is released
// last because the earlier steps read its fields.
void TARNProcessExecPreFree(tarn_process_exec_pre *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    // In the pre-exec record the object is a file, unlike post-exec, where it is a process.
    TARNObjectFileFree(e->object);
    TARNObjectFileFree(e->targetFile);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNProcessExecPreDump(const tarn_process_exec_pre *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN process pre exec event start");
    // Prints the version, at most 48 characters of the uuid, opType in hex and opTime.
    tarn_records::dump_common("[ProcessPreExecEvt]", &e->common);
    TARN_LOG(7, "[ProcessPreExecEvt] dump process pre exec event subject:");
    TARNObjectProcessDump(e->subject);
    TARN_LOG(7, "[ProcessPreExecEvt] dump process pre exec event object:");
    TARNObjectFileDump(e->object);
    TARN_LOG(7, "[ProcessPreExecEvt] dump process pre exec event targetFile:");
    TARNObjectFileDump(e->targetFile);
    TARN_LOG(7, "[ProcessPreExecEvt] dump process pre exec event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN process pre exec event end");
}

tarn_process_exec_post *TARNProcessExecPostAlloc(void) { return tarn_records::alloc_event<tarn_process_exec_post>(); }

void TARNProcessExecPostFree(tarn_process_exec_post *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    // Post-exec holds a process as its object, so it is freed with the process free function, not
    // the file one.
    TARNObjectProcessFree(e->object);
    TARNObjectFileFree(e->targetFile);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNProcessExecPostDump(const tarn_process_exec_post *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN process post exec event start");
    tarn_records::dump_common("[ProcessPostExecEvt]", &e->common);
    TARN_LOG(7, "[ProcessPostExecEvt] dump process post exec event subject:");
    TARNObjectProcessDump(e->subject);
    TARN_LOG(7, "[ProcessPostExecEvt] dump process post exec event object:");
    TARNObjectProcessDump(e->object);
    TARN_LOG(7, "[ProcessPostExecEvt] dump process post exec event targetFile:");
    TARNObjectFileDump(e->targetFile);
    TARN_LOG(7, "[ProcessPostExecEvt] dump process post exec event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN process post exec event end");
}

tarn_process_clone *TARNProcessCloneAlloc(void) { return tarn_records::alloc_event<tarn_process_clone>(); }

// Clone has a process on both sides and no target file.
void TARNProcessCloneFree(tarn_process_clone *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    TARNObjectProcessFree(e->object);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNProcessCloneDump(const tarn_process_clone *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN process clone event start");
    tarn_records::dump_common("[ProcessCloneEvt]", &e->common);
    TARN_LOG(7, "[ProcessCloneEvt] dump process clone event subject:");
    TARNObjectProcessDump(e->subject);
    TARN_LOG(7, "[ProcessCloneEvt] dump process clone event object:");
    TARNObjectProcessDump(e->object);
    TARN_LOG(7, "[ProcessCloneEvt] dump process clone event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN process clone event end");
}

tarn_process_mmap *TARNProcessMmapAlloc(void) { return tarn_records::alloc_event<tarn_process_mmap>(); }

// Mmap's object is the mapped file.
void TARNProcessMmapFree(tarn_process_mmap *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    TARNObjectFileFree(e->object);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNProcessMmapDump(const tarn_process_mmap *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN process mmap event start");
    tarn_records::dump_common("[ProcessMmapEvt]", &e->common);
    TARN_LOG(7, "[ProcessMmapEvt] dump process mmap event subject:");
    TARNObjectProcessDump(e->subject);
    TARN_LOG(7, "[ProcessMmapEvt] dump process mmap event object:");
    TARNObjectFileDump(e->object);
    TARN_LOG(7, "[ProcessMmapEvt] dump process mmap event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN process mmap event end");
}

tarn_process_terminate *TARNProcessTerminateAlloc(void) { return tarn_records::alloc_event<tarn_process_terminate>(); }

// Terminate has a process on both sides, as clone does.
void TARNProcessTerminateFree(tarn_process_terminate *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->subject);
    TARNObjectProcessFree(e->object);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNProcessTerminateDump(const tarn_process_terminate *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN process terminate event start");
    tarn_records::dump_common("[ProcessTerminateEvt]", &e->common);
    TARN_LOG(7, "[ProcessTerminateEvt] dump process terminate event subject:");
    TARNObjectProcessDump(e->subject);
    TARN_LOG(7, "[ProcessTerminateEvt] dump process terminate event object:");
    TARNObjectProcessDump(e->object);
    TARN_LOG(7, "[ProcessTerminateEvt] dump process terminate event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN process terminate event end");
}

tarn_process_common *TARNProcessCommonAlloc(void) { return tarn_records::alloc_event<tarn_process_common>(); }

// This record owns only its header and tag.
void TARNProcessCommonFree(tarn_process_common *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectTagFree(e->tag);
    free(e);
}

tarn_process_suspicious *TARNProcessSuspiciousAlloc(void) { return tarn_records::alloc_event<tarn_process_suspicious>(); }

void TARNProcessSuspiciousFree(tarn_process_suspicious *e)
{
    if (!e)
        return;
    TARNObjectCommonUninit(&e->common);
    TARNObjectProcessFree(e->owner);
    // The target and source are freed according to their recorded types, so targetType and srcType
    // must stay matched with the pointers they describe.
    TARNObjectFreeTyped(e->targetObject, e->targetType);
    TARNObjectFreeTyped(e->sourceObject, e->srcType);
    TARNObjectTagFree(e->tag);
    free(e);
}

void TARNProcessSuspiciousDump(const tarn_process_suspicious *e)
{
    if (!e)
        return;
    TARN_LOG(7, "Dump TARN process suspicious event start");
    // Prints the header fields and the four type fields on one line, in place of dump_common.
    TARN_LOG(7,
             "[ProcessSuspiciousEvt] version=%d, uuid=%.48s, opType=0x%.08x, opTime=%" PRIu64
             ", evtType=%d, accessType=%d, srcType=%d, targetType=%d",
             (int)e->common.version, e->common.uuid, e->common.opType, e->common.opTime, (int)e->evtType,
             (int)e->accessType, (int)e->srcType, (int)e->targetType);
    TARN_LOG(7, "[ProcessSuspiciousEvt] dump process suspicious event owner:");
    TARNObjectProcessDump(e->owner);
    TARN_LOG(7, "[ProcessSuspiciousEvt] dump process suspicious event sourceObject:");
    // The source is logged as text only when srcType is one of the text types.
    dump_suspicious_object(e->sourceObject, e->srcType);
    TARN_LOG(7, "[ProcessSuspiciousEvt] dump process suspicious event targetObject:");
    dump_suspicious_object(e->targetObject, e->targetType);
    TARN_LOG(7, "[ProcessSuspiciousEvt] dump process suspicious event tag:");
    TARNObjectTagDump(e->tag);
    TARN_LOG(7, "Dump TARN process suspicious event end");
}

} // extern "C"
