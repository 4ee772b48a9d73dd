/* Input and collected artifacts of the artifact-collection engine. */
#ifndef TARN_EVENT_ZQV_H
#define TARN_EVENT_ZQV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Artifact actions (bit set). */
#define TARN_ZQV_ACTION_FILE_BACKUP   1u
#define TARN_ZQV_ACTION_FOLDER_BACKUP 2u

/* Object kinds of the input. */
#define TARN_ZQV_OBJECT_OTHER 0u
#define TARN_ZQV_OBJECT_FILE  1u

typedef struct tarn_zqv_input_t {
    char *triggerer;
    char *eventGuid;               /* set by the caller */
    uint64_t eventTriggerTime;
    uint32_t artifactActions;      /* TARN_ZQV_ACTION_* */
    uint32_t subjectPID;
    uint32_t objectType;           /* TARN_ZQV_OBJECT_* */
    char *objectUrl;
    char *objectFilepath;
    uint32_t objectPID;
} tarn_zqv_input_t;

typedef struct tarn_zqv_artifact_t {
    char *zqvArtifactFileName;
    uint32_t kind;                 /* 1 file backup, else folder backup */
    uint32_t status;
    uint64_t oriFileCreationTime;
    uint64_t oriFileLastAccessTime;
    uint64_t oriFileLastWriteTime;
    char *oriFilePath;
    char *oriFileHash;
} tarn_zqv_artifact_t;

typedef struct tarn_zqv_feedback_t {
    const tarn_zqv_input_t *input; /* not owned */
    char *dctPtn;
    char *zqvArtifactFolder;
    char *zqvVer;
    uint32_t artifactCount;
    tarn_zqv_artifact_t *artifacts; /* artifactCount entries */
} tarn_zqv_feedback_t;

tarn_zqv_input_t *tarn_event_parse_json_to_zqv_input_t(const char *text);
void tarn_event_free_zqv_input_t(tarn_zqv_input_t *input);
/* Heap JSON text (the caller frees it), or null. */
char *tarn_event_convert_zqv_artifact_info_to_json_char(const tarn_zqv_feedback_t *feedback);
/* Not available on this platform: logs and returns 0. */
int tarn_event_zqv_construct_feedback_metadata(const char *json, const char *eventGuid);
/* Frees the texts and artifacts of a feedback record (not its input), then the record. */
void tarn_event_free_zqv_feedback_t(tarn_zqv_feedback_t *feedback);

#ifdef __cplusplus
}
#endif

#endif
