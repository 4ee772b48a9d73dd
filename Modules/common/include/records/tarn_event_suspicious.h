/* Reports the command channel renders for the agent: the feedback metadata
 * of a suspicious object (as JSON), the behaviour-monitoring report and the
 * application-control (ADC) report. */
#ifndef TARN_EVENT_SUSPICIOUS_H
#define TARN_EVENT_SUSPICIOUS_H

#include <stdint.h>

#ifdef __cplusplus
#include <memory>
#include <string>
#include <vector>
extern "C" {
#endif

struct cJSON;

/* Feedback metadata of a suspicious object; every text is owned. */
typedef struct tarn_feedback_metadata {
    char *eventGUID;
    char *infectedFilePath;
    char *policyId;
    char *sectionId;
    char *target;
    char *fileSha1;
    char *fileSha256;
    char *fileMd5;
    char *commandLine;
    char *objFileBaseName;
    char *objFilePath;
    char *objFileSize;
    char *objFileSHA1;
    char *objFileSHA256;
    char *objFileMD5;
    char *objFileModificationTime;
    char *objCommandLine;
    char *objProcessUserName;
    char *objProcessLaunchTime;
    char *operation;
    char *detectionTime;
    uint32_t scanType;
    uint32_t targetType;
    uint32_t tolvanMaturityValue;
    uint32_t tolvanPrevalenceValue;
    uint32_t objFileTrueType;
    uint32_t objFileSubTrueType;
    uint32_t objProcessPid;
    int32_t objFileRemoteAccess;       /* truth value */
    struct cJSON *processChain;        /* owned cJSON object */
    char *miroExtraInfo;               /* owned JSON text */
    char *zqvExtraInfo;                /* owned JSON text */
} tarn_feedback_metadata;

tarn_feedback_metadata *tarn_event_new_feedback_metadata(void);
void tarn_event_free_feedback_metadata(tarn_feedback_metadata *data);

/* Behaviour-monitoring report (payload of the report event); 22 owned texts. */
typedef struct tarn_bm_report_event_t {
    int32_t configId;
    char vm_id[48];
    char *policyId;
    char *engineVersion;
    char *patternVersion;
    char *sectionId;
    char *processName;
    char *infectedFilePath;
    char *commandLine;
    char *target;
    int32_t targetType;
    int32_t action;
    int32_t resultAction;
    int32_t errorCode;
    int32_t userId;
    int32_t groupId;
    char *userName;
    char *groupName;
    char *fileMD5;
    char *fileSHA1;
    char *fileSHA256;
    char *cve;
    char *mitre;
    char *malwareName;
    int32_t aggressivenessLevel;
    int32_t targetFileTrueType;
    int32_t targetFileSubTrueType;
    int64_t modificationTime;
    int32_t objProcessPid;
    char *objCommandLine;
    char *objProcessUserName;
    int64_t objProcessLaunchTime;
    char *targetMD5;
    char *targetSHA1;
    char *targetSHA256;
    char *processChainInfo;
} tarn_bm_report_event_t;

tarn_bm_report_event_t *tarn_event_bm_report_new(void);
void tarn_event_bm_report_free(tarn_bm_report_event_t *report);

#ifdef __cplusplus
}

/* Unformatted JSON of the feedback metadata; an empty text on failure. */
std::string tarn_event_convert_feedback_metadata_to_json_string(const tarn_feedback_metadata *data);

/* One entry of an ADC report. */
struct tarn_adc_report_item {
    std::string attackingProgram;
    std::string target;
};

/* Application-control (ADC) report: plain values zeroed at creation, seven
 * texts and the owned items. */
struct tarn_adc_report_event_s {
    int32_t configId = 0;
    char vm_id[48] = {};
    int32_t action = 0;
    int32_t resultAction = 0;
    int32_t errorCode = 0;
    int32_t aggressivenessLevel = 0;
    std::string policyId;
    std::string engineVersion;
    std::string patternVersion;
    std::string fileSHA1;
    std::string infectedFilePath;
    std::string commandLine;
    std::string processChainInfo;
    std::vector<std::unique_ptr<tarn_adc_report_item>> items;
};

tarn_adc_report_event_s *tarn_event_adc_report_new();
void tarn_event_adc_report_free(tarn_adc_report_event_s *report);
#endif

#endif
