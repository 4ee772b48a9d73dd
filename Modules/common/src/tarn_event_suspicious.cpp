/*
 * Manages the records for suspicious-object feedback, behavior-monitor reports and ADC reports,
 * and turns feedback metadata into one JSON text. The feedback and behavior-monitor records are
 * allocated through tarn_records_calloc. They are released member by member through a table of
 * their owned text members, so a text member added to either record must also be added to its
 * table. The JSON conversion writes texts that are present and numbers that are non-zero, then
 * adds a fresh GUID and the current time. It packs the process chain and engine extra information
 * into an additionalData object, which is stored as a string inside the event.
 */
#include "tarn_event_suspicious.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_records_alloc.h"

namespace {

// Lets a unique_ptr delete cJSON trees, so each early return below frees the root.
struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

void add_text(cJSON *obj, const char *key, const char *value)
{
    // Null texts are left out rather than written as JSON null.
    if (value)
        cJSON_AddStringToObject(obj, key, value);
}

void add_number(cJSON *obj, const char *key, uint32_t value)
{
    // Zero counts as absent, so a real zero value never appears under these keys.
    if (value)
        cJSON_AddNumberToObject(obj, key, value);
}

// The engine's text parsed as JSON, or an empty object.
cJSON *parsed_or_empty(const char *text)
{
    // Absent text and unparseable text both yield an empty object, so the miro and zqv keys are
    // always present in extra_info.
    cJSON *j = text ? cJSON_Parse(text) : nullptr;
    return j ? j : cJSON_CreateObject();
}

// Every heap text member of the feedback record, each released with free by
// tarn_event_free_feedback_metadata; the processChain tree and the two extra-info texts are freed
// separately there.
char *tarn_feedback_metadata::*const kFeedbackTexts[] = {
    &tarn_feedback_metadata::eventGUID,          &tarn_feedback_metadata::infectedFilePath,
    &tarn_feedback_metadata::policyId,           &tarn_feedback_metadata::sectionId,
    &tarn_feedback_metadata::target,             &tarn_feedback_metadata::fileSha1,
    &tarn_feedback_metadata::fileSha256,         &tarn_feedback_metadata::fileMd5,
    &tarn_feedback_metadata::commandLine,        &tarn_feedback_metadata::objFileBaseName,
    &tarn_feedback_metadata::objFilePath,        &tarn_feedback_metadata::objFileSize,
    &tarn_feedback_metadata::objFileSHA1,        &tarn_feedback_metadata::objFileSHA256,
    &tarn_feedback_metadata::objFileMD5,         &tarn_feedback_metadata::objFileModificationTime,
    &tarn_feedback_metadata::objCommandLine,     &tarn_feedback_metadata::objProcessUserName,
    &tarn_feedback_metadata::objProcessLaunchTime, &tarn_feedback_metadata::operation,
    &tarn_feedback_metadata::detectionTime,
};

char *tarn_bm_report_event_t::*const kBmTexts[] = {
    &tarn_bm_report_event_t::policyId,       &tarn_bm_report_event_t::engineVersion,
    &tarn_bm_report_event_t::patternVersion, &tarn_bm_report_event_t::sectionId,
    &tarn_bm_report_event_t::processName,    &tarn_bm_report_event_t::infectedFilePath,
    &tarn_bm_report_event_t::commandLine,    &tarn_bm_report_event_t::target,
    &tarn_bm_report_event_t::userName,       &tarn_bm_report_event_t::groupName,
    &tarn_bm_report_event_t::fileMD5,        &tarn_bm_report_event_t::fileSHA1,
    &tarn_bm_report_event_t::fileSHA256,     &tarn_bm_report_event_t::cve,
    &tarn_bm_report_event_t::mitre,          &tarn_bm_report_event_t::malwareName,
    &tarn_bm_report_event_t::objCommandLine, &tarn_bm_report_event_t::objProcessUserName,
    &tarn_bm_report_event_t::targetMD5,      &tarn_bm_report_event_t::targetSHA1,
    &tarn_bm_report_event_t::targetSHA256,   &tarn_bm_report_event_t::processChainInfo,
};
// Adding a member to the table or removing one changes this count and stops the build.
static_assert(sizeof kBmTexts / sizeof kBmTexts[0] == 22, "the report owns 22 texts");

} // namespace

extern "C" {

tarn_feedback_metadata *tarn_event_new_feedback_metadata(void)
{
    return static_cast<tarn_feedback_metadata *>(tarn_records_calloc(1, sizeof(tarn_feedback_metadata)));
}

void tarn_event_free_feedback_metadata(tarn_feedback_metadata *data)
{
    if (!data) {
        TARN_LOG(3, "[SuspEvt] Received NULL data pointer");
        return;
    }
    // Each text is freed through its member pointer; null members are fine for free.
    for (auto m : kFeedbackTexts)
        free(data->*m);
    cJSON_Delete(data->processChain);
    free(data->miroExtraInfo);
    free(data->zqvExtraInfo);
    free(data);
}

tarn_bm_report_event_t *tarn_event_bm_report_new(void)
{
    return static_cast<tarn_bm_report_event_t *>(tarn_records_calloc(1, sizeof(tarn_bm_report_event_t)));
}

void tarn_event_bm_report_free(tarn_bm_report_event_t *report)
{
    if (!report)
        return;
    for (auto m : kBmTexts)
        free(report->*m);
    free(report);
}

} // extern "C"

// Returns an empty string both for null input and for any JSON failure, so callers cannot tell the
// two apart.
std::string tarn_event_convert_feedback_metadata_to_json_string(const tarn_feedback_metadata *d)
{
    if (!d) {
        TARN_LOG(3, "[SuspEvt] Input data is NULL!");
        return std::string();
    }
    JsonPtr root(cJSON_CreateObject());
    if (!root) {
        TARN_LOG(3, "[SuspEvt] JSON object creation failed!");
        return std::string();
    }
    cJSON *o = root.get();
    cJSON_AddStringToObject(o, "eventType", "SuspiciousLogEvent");
    add_text(o, "eventGUID", d->eventGUID);
    // A new GUID is made on each call, so converting the same metadata twice gives two different
    // texts.
    if (char *guid = tarn_gen_guid()) {
        cJSON_AddStringToObject(o, "suspiciousLogEventGUID", guid);
        free(guid);
    }
    add_text(o, "infectedFilePath", d->infectedFilePath);
    // Without artifact-collection information the scan type is always
    // written, zero included; with it, like any number, only when non-zero.
    if (!d->zqvExtraInfo || d->scanType)
        cJSON_AddNumberToObject(o, "scanType", d->scanType);
    add_text(o, "policyId", d->policyId);
    add_text(o, "sectionId", d->sectionId);
    add_text(o, "target", d->target);
    add_number(o, "targetType", d->targetType);
    add_text(o, "fileSha1", d->fileSha1);
    add_text(o, "fileSha256", d->fileSha256);
    add_text(o, "fileMd5", d->fileMd5);
    add_text(o, "commandLine", d->commandLine);
    add_number(o, "tolvanMaturityValue", d->tolvanMaturityValue);
    add_number(o, "tolvanPrevalenceValue", d->tolvanPrevalenceValue);
    add_text(o, "objFileBaseName", d->objFileBaseName);
    add_text(o, "objFilePath", d->objFilePath);
    add_text(o, "objFileSize", d->objFileSize);
    add_text(o, "objFileSHA1", d->objFileSHA1);
    add_text(o, "objFileSHA256", d->objFileSHA256);
    add_text(o, "objFileMD5", d->objFileMD5);
    add_number(o, "objFileTrueType", d->objFileTrueType);
    add_number(o, "objFileSubTrueType", d->objFileSubTrueType);
    add_text(o, "objFileModificationTime", d->objFileModificationTime);
    add_number(o, "objProcessPid", d->objProcessPid);
    add_text(o, "objCommandLine", d->objCommandLine);
    add_text(o, "objProcessUserName", d->objProcessUserName);
    add_text(o, "objProcessLaunchTime", d->objProcessLaunchTime);
    // Always written, false included, unlike the numeric fields.
    cJSON_AddBoolToObject(o, "objFileRemoteAccess", d->objFileRemoteAccess ? 1 : 0);
    add_text(o, "operation", d->operation);
    add_text(o, "detectionTime", d->detectionTime);

    char date[25];
    // Seconds since the epoch as decimal text, so 12345 becomes "12345"; 25 bytes hold any 64-bit
    // value with its sign and terminator.
    int n = snprintf(date, sizeof date, "%lld", static_cast<long long>(time(nullptr)));
    if (n < 0 || n >= static_cast<int>(sizeof date))
        TARN_LOG(3, "Error formatting time string");
    else
        cJSON_AddStringToObject(o, "logDate", date);

    // additionalData is built as a separate tree, printed and stored as a string, so it appears
    // escaped inside the event rather than as a nested object.
    JsonPtr additional(cJSON_CreateObject());
    if (!additional) {
        TARN_LOG(3, "[SuspEvt] Failed to create additionalData object");
    } else {
        // Deep copy, so deleting this tree leaves the metadata's own chain intact.
        if (d->processChain)
            cJSON_AddItemToObject(additional.get(), "process_chain_info", cJSON_Duplicate(d->processChain, 1));
        cJSON *extra = cJSON_CreateObject();
        if (!extra) {
            TARN_LOG(3, "[SuspEvt] Failed to create extraInfo object");
        } else {
            cJSON_AddItemToObject(extra, "miro", parsed_or_empty(d->miroExtraInfo));
            cJSON_AddItemToObject(extra, "zqv", parsed_or_empty(d->zqvExtraInfo));
            // extra now belongs to additional and is freed with it when the JsonPtr goes out of
            // scope.
            cJSON_AddItemToObject(additional.get(), "extra_info", extra);
        }
        char *text = cJSON_PrintUnformatted(additional.get());
        if (!text) {
            TARN_LOG(3, "[SuspEvt] Failed to convert additionalData to string");
        } else {
            cJSON_AddStringToObject(o, "additionalData", text);
            cJSON_free(text);
        }
    }

    // A printing failure here drops the whole event, whereas a failure in additionalData only
    // leaves that key out.
    char *out = cJSON_PrintUnformatted(o);
    if (!out) {
        TARN_LOG(3, "[SuspEvt] JSON object creation failed!");
        return std::string();
    }
    std::string result(out);
    cJSON_free(out);
    TARN_LOG(7, "[SuspEvt] Generated JSON -> %s", result.c_str());
    return result;
}

tarn_adc_report_event_s *tarn_event_adc_report_new()
{
    // The nothrow form of new gives null on allocation failure instead of throwing.
    return new (std::nothrow) tarn_adc_report_event_s();
}

void tarn_event_adc_report_free(tarn_adc_report_event_s *report)
{
    // Deleting null does nothing, so callers need not check.
    delete report;
}
