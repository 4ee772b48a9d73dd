/* File access event record: the subject process and the scan request made
 * with the record. The request's attached object belongs to the event header. */
#ifndef TARN_FILE_EVENT_H
#define TARN_FILE_EVENT_H

#include "tarn_process_event.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_file_common {
    tarn_object_common common;
    tarn_object_process_t *subject;
    tarn_scan_request *scan_request;
} tarn_file_common;

tarn_file_common *TARNFileCommonAlloc(void);
void TARNFileCommonFree(tarn_file_common *evt);
void TARNFileCommonDump(const tarn_file_common *evt);

#ifdef __cplusplus
}
#endif

#endif
