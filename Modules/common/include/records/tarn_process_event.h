/* Process event records built from the object records: execution before and
 * after, clone, memory mapping, termination, a generic process event and a
 * suspicious access between two objects. Every event begins with the common
 * header tarn_object_common. */
#ifndef TARN_PROCESS_EVENT_H
#define TARN_PROCESS_EVENT_H

#include <stdint.h>

#include "tarn_event_am.h"
#include "tarn_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tarn_payload_destroy_fn)(void *payload);

/* Common header of every event record. */
typedef struct tarn_object_common {
    uint32_t version;
    uint32_t opType;
    uint64_t opTime;
    char uuid[48];                       /* guest identifier */
    void *payload;                       /* released with payload_destroy, else free */
    tarn_payload_destroy_fn payload_destroy;
    uint32_t flags;
    tarn_attached_object *obj;           /* released with its own destructor, else free */
} tarn_object_common;

int TARNObjectCommonInit(tarn_object_common *common, uint32_t version);
void TARNObjectCommonUninit(tarn_object_common *common);

typedef struct tarn_process_exec_pre {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_object_file_t *object;          /* image file */
    tarn_object_file_t *targetFile;
    tarn_object_tag *tag;
} tarn_process_exec_pre;

typedef struct tarn_process_exec_post {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_object_process_t *object;
    tarn_object_file_t *targetFile;
    tarn_object_tag *tag;
} tarn_process_exec_post;

typedef struct tarn_process_clone {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_object_process_t *object;
    tarn_object_tag *tag;
} tarn_process_clone;

typedef struct tarn_process_mmap {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_object_file_t *object;
    tarn_object_tag *tag;
} tarn_process_mmap;

typedef struct tarn_process_terminate {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_object_process_t *object;
    tarn_object_tag *tag;
} tarn_process_terminate;

typedef struct tarn_process_common {
    tarn_object_common common;
    tarn_object_tag *tag;
} tarn_process_common;

/* Suspicious access: target and source are typed by targetType and srcType
 * with the TARN_OBJECT_TYPE_* codes. */
typedef struct tarn_process_suspicious {
    tarn_object_common common;
    uint32_t evtType;
    uint32_t accessType;
    tarn_object_process_t *owner;
    uint32_t targetType;
    uint32_t srcType;
    void *targetObject;
    void *sourceObject;
    tarn_object_tag *tag;
} tarn_process_suspicious;

tarn_process_exec_pre *TARNProcessExecPreAlloc(void);
void TARNProcessExecPreFree(tarn_process_exec_pre *evt);
void TARNProcessExecPreDump(const tarn_process_exec_pre *evt);

tarn_process_exec_post *TARNProcessExecPostAlloc(void);
void TARNProcessExecPostFree(tarn_process_exec_post *evt);
void TARNProcessExecPostDump(const tarn_process_exec_post *evt);

tarn_process_clone *TARNProcessCloneAlloc(void);
void TARNProcessCloneFree(tarn_process_clone *evt);
void TARNProcessCloneDump(const tarn_process_clone *evt);

tarn_process_mmap *TARNProcessMmapAlloc(void);
void TARNProcessMmapFree(tarn_process_mmap *evt);
void TARNProcessMmapDump(const tarn_process_mmap *evt);

tarn_process_terminate *TARNProcessTerminateAlloc(void);
void TARNProcessTerminateFree(tarn_process_terminate *evt);
void TARNProcessTerminateDump(const tarn_process_terminate *evt);

tarn_process_common *TARNProcessCommonAlloc(void);
void TARNProcessCommonFree(tarn_process_common *evt);

tarn_process_suspicious *TARNProcessSuspiciousAlloc(void);
void TARNProcessSuspiciousFree(tarn_process_suspicious *evt);
void TARNProcessSuspiciousDump(const tarn_process_suspicious *evt);

#ifdef __cplusplus
}
#endif

#endif
