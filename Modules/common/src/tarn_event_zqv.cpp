/*
 * Parses the JSON trigger for artifact collection into a tarn_zqv_input_t, and serializes a
 * tarn_zqv_feedback_t, with its input and artifact list, back into JSON. Values read from the
 * parsed tree are borrowed until the tree is deleted, so each text that is kept is copied with
 * tarn_records_strdup first. Both records own their texts and are released by their matching free
 * functions. The parser also uses the input's free function to undo a partial parse.
 */
#include "tarn_event_zqv.h"

#include <cjson/cJSON.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "tarn_log.h"
#include "tarn_records_alloc.h"

namespace {

// Returns a pointer into the tree, valid only until the tree is deleted; the result is null when
// the key is missing or is not a string.
const char *string_of(const cJSON *obj, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Clamps into uint32_t and truncates fractions, so -3 gives 0, 12.7 gives 12 and 5e9 gives
// 4294967295. On a missing or non-number key it returns false and leaves *out as it was.
bool number_of(const cJSON *obj, const char *key, uint32_t *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsNumber(item))
        return false;
    double v = item->valuedouble;
    *out = (v <= 0) ? 0u : (v >= 4294967295.0 ? 0xffffffffu : static_cast<uint32_t>(v));
    return true;
}

// Maps a null text to an empty one for the JSON writer.
const char *nz(const char *s) { return s ? s : ""; }

} // namespace

extern "C" {

// Null-safe; frees each owned text, including eventGuid, which this file's parser never sets.
void tarn_event_free_zqv_input_t(tarn_zqv_input_t *in)
{
    if (!in)
        return;
    free(in->triggerer);
    free(in->eventGuid);
    free(in->objectUrl);
    free(in->objectFilepath);
    free(in);
}

// Returns a new record, or null for null text, allocation failure, unparseable JSON or a failed
// copy. Missing keys simply leave their fields untouched.
tarn_zqv_input_t *tarn_event_parse_json_to_zqv_input_t(const char *text)
{
    if (!text) {
        TARN_LOG(3, "[ZQV] ctx is NULL!");
        return nullptr;
    }
    auto *in = static_cast<tarn_zqv_input_t *>(tarn_records_calloc(1, sizeof(tarn_zqv_input_t)));
    if (!in) {
        TARN_LOG(3, "[ZQV] Memory allocation failed!");
        return nullptr;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        TARN_LOG(3, "[ZQV] JSON parsing failed!");
        const char *err = cJSON_GetErrorPtr();
        if (err)
            TARN_LOG(7, "[ZQV] Error before %s", err);
        free(in);
        return nullptr;
    }

    if (const char *t = string_of(root, "triggerer")) {
        if (!(in->triggerer = tarn_records_strdup(t))) {
            TARN_LOG(3, "[ZQV] Failed to allocate memory for triggerer");
            goto fail;
        }
    }
    // The trigger time is read from decimal text, not from a JSON number, so a numeric value there
    // is ignored; text without leading digits gives 0.
    if (const char *t = string_of(root, "eventTriggerTime"))
        in->eventTriggerTime = g_ascii_strtoull(t, nullptr, 10);
    number_of(root, "subjectPID", &in->subjectPID);
    if (const char *t = string_of(root, "objectType")) {
        // Only prefixes are compared, so "files" counts as file and "process" as other; any
        // unrecognised type also becomes other, with a log line.
        if (strncmp(t, "file", 4) == 0)
            in->objectType = TARN_ZQV_OBJECT_FILE;
        else if (strncmp(t, "proc", 4) == 0 || strcmp(t, "url") == 0)
            in->objectType = TARN_ZQV_OBJECT_OTHER;
        else {
            in->objectType = TARN_ZQV_OBJECT_OTHER;
            TARN_LOG(3, "[ZQV] Unknown object type %s", t);
        }
    }
    {
        const cJSON *actions = cJSON_GetObjectItemCaseSensitive(root, "zqvArtifactActions");
        // Known actions set bits, while process dumps are accepted but set none, and non-string
        // entries are skipped. One unknown action clears all bits and ends the scan, so
        // ["file_backup", "zip"] yields 0.
        if (cJSON_IsArray(actions)) {
            const cJSON *a = nullptr;
            cJSON_ArrayForEach(a, actions)
            {
                if (!cJSON_IsString(a))
                    continue;
                const char *s = a->valuestring;
                if (strcmp(s, "file_backup") == 0)
                    in->artifactActions |= TARN_ZQV_ACTION_FILE_BACKUP;
                else if (strcmp(s, "folder_backup") == 0)
                    in->artifactActions |= TARN_ZQV_ACTION_FOLDER_BACKUP;
                else if (strcmp(s, "subject_process_dump") == 0 || strcmp(s, "object_process_dump") == 0)
                    ;
                else {
                    TARN_LOG(3, "[ZQV] Unknown zqvArtifactAction type %s", s);
                    in->artifactActions = 0;
                    break;
                }
            }
        }
    }
    {
        const cJSON *info = cJSON_GetObjectItemCaseSensitive(root, "objectInfo");
        if (cJSON_IsObject(info)) {
            if (const char *t = string_of(info, "objectFilepath")) {
                if (!(in->objectFilepath = tarn_records_strdup(t))) {
                    TARN_LOG(3, "[ZQV] Failed to allocate memory for objectFilepath");
                    goto fail;
                }
            }
            if (const char *t = string_of(info, "objectUrl")) {
                if (!(in->objectUrl = tarn_records_strdup(t))) {
                    TARN_LOG(3, "[ZQV] Failed to allocate memory for objectUrl");
                    goto fail;
                }
            }
            number_of(info, "objectPID", &in->objectPID);
        }
    }
    cJSON_Delete(root);
    return in;

// Frees the tree and whatever texts were already copied into the record.
fail:
    cJSON_Delete(root);
    tarn_event_free_zqv_input_t(in);
    return nullptr;
}

// Returns a heap text for the caller to free, or null when the feedback or its input is missing or
// a required key cannot be added.
char *tarn_event_convert_zqv_artifact_info_to_json_char(const tarn_zqv_feedback_t *fb)
{
    if (!fb || !fb->input) {
        TARN_LOG(3, "[ZQV] Invalid input data");
        return nullptr;
    }
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        TARN_LOG(3, "[ZQV] Failed to create JSON object");
        return nullptr;
    }
    // Absent texts are written as empty texts.
    if (!cJSON_AddStringToObject(root, "eventGuid", nz(fb->input->eventGuid))) {
        TARN_LOG(3, "[ZQV] Failed to add eventGuid");
        cJSON_Delete(root);
        return nullptr;
    }
    if (!cJSON_AddStringToObject(root, "triggerer", nz(fb->input->triggerer))) {
        TARN_LOG(3, "[ZQV] Failed to add triggerer");
        cJSON_Delete(root);
        return nullptr;
    }
    cJSON_AddStringToObject(root, "dctPtn", nz(fb->dctPtn));
    if (!cJSON_AddStringToObject(root, "zqvArtifactFolder", nz(fb->zqvArtifactFolder))) {
        TARN_LOG(3, "[ZQV] Failed to add zqvArtifactFolder");
        cJSON_Delete(root);
        return nullptr;
    }
    if (!cJSON_AddStringToObject(root, "zqvVer", nz(fb->zqvVer))) {
        TARN_LOG(3, "[ZQV] Failed to add zqvVer");
        cJSON_Delete(root);
        return nullptr;
    }
    cJSON *actions = cJSON_AddArrayToObject(root, "zqvArtifactActions");
    if (!actions) {
        TARN_LOG(3, "[ZQV] Failed to add zqvArtifactActions");
        cJSON_Delete(root);
        return nullptr;
    }
    // Actions are written only when exactly one backup bit is set; both bits together, or neither,
    // give an empty array.
    if (fb->input->artifactActions == TARN_ZQV_ACTION_FILE_BACKUP)
        cJSON_AddItemToArray(actions, cJSON_CreateString("file_backup"));
    else if (fb->input->artifactActions == TARN_ZQV_ACTION_FOLDER_BACKUP)
        cJSON_AddItemToArray(actions, cJSON_CreateString("folder_backup"));
    cJSON *infos = cJSON_AddArrayToObject(root, "zqvArtifactInfo");
    if (!infos) {
        TARN_LOG(3, "[ZQV] Failed to add zqvArtifactInfo");
        cJSON_Delete(root);
        return nullptr;
    }
    // A null artifact array is treated as empty; artifactCount must not exceed the array's length.
    for (uint32_t i = 0; fb->artifacts && i < fb->artifactCount; ++i) {
        // Any kind other than 1 is written as folder_backup, and the times are written as doubles,
        // which are exact up to 2^53.
        const tarn_zqv_artifact_t &a = fb->artifacts[i];
        cJSON *item = cJSON_CreateObject();
        if (!item) {
            TARN_LOG(3, "[ZQV] Failed to create artifact object");
            continue;
        }
        // The first field that cannot be added is recorded and only that artifact is dropped, so
        // the rest of the list is still written.
        const char *failed = nullptr;
        if (!cJSON_AddStringToObject(item, "zqvArtifactFileName", nz(a.zqvArtifactFileName)))
            failed = "zqvArtifactFileName";
        else if (!cJSON_AddStringToObject(item, "action", a.kind == 1 ? "file_backup" : "folder_backup"))
            failed = "action";
        else if (!cJSON_AddNumberToObject(item, "status", a.status))
            failed = "status";
        else if (!cJSON_AddNumberToObject(item, "oriFileCreationTime", static_cast<double>(a.oriFileCreationTime)))
            failed = "oriFileCreationTime";
        else if (!cJSON_AddNumberToObject(item, "oriFileLastAccessTime", static_cast<double>(a.oriFileLastAccessTime)))
            failed = "oriFileLastAccessTime";
        else if (!cJSON_AddNumberToObject(item, "oriFileLastWriteTime", static_cast<double>(a.oriFileLastWriteTime)))
            failed = "oriFileLastWriteTime";
        else if (!cJSON_AddStringToObject(item, "oriFilePath", nz(a.oriFilePath)))
            failed = "oriFilePath";
        else if (!cJSON_AddStringToObject(item, "oriFileHash", nz(a.oriFileHash)))
            failed = "oriFileHash";
        if (failed) {
            TARN_LOG(3, "[ZQV] Failed to add %s", failed);
            cJSON_Delete(item);
            continue;
        }
        cJSON_AddItemToArray(infos, item);
    }
    // The tree is deleted right after printing; only the printed text is used from here on.
    char *out = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!out) {
        TARN_LOG(3, "[ZQV] Failed to print JSON to string");
        return nullptr;
    }
    // cJSON allocates with malloc by default; hand the caller a free()-able copy.
    char *copy = tarn_records_strdup(out);
    cJSON_free(out);
    if (!copy)
        TARN_LOG(3, "[ZQV] Failed to print JSON to string");
    return copy;
}

// Accepts and ignores both arguments, logs that the operation is unsupported and returns 0.
int tarn_event_zqv_construct_feedback_metadata(const char *json, const char *eventGuid)
{
    (void)json;
    (void)eventGuid;
    TARN_LOG(4, "[ZQV] Constructing feedback metadata is not supported on this platform");
    return 0;
}

// Null-safe; frees the texts of the first artifactCount artifacts, then the array, then the
// record.
void tarn_event_free_zqv_feedback_t(tarn_zqv_feedback_t *fb)
{
    if (!fb)
        return;
    free(fb->dctPtn);
    free(fb->zqvArtifactFolder);
    free(fb->zqvVer);
    if (fb->artifacts) {
        for (uint32_t i = 0; i < fb->artifactCount; ++i) {
            free(fb->artifacts[i].zqvArtifactFileName);
            free(fb->artifacts[i].oriFilePath);
            free(fb->artifacts[i].oriFileHash);
        }
        free(fb->artifacts);
    }
    free(fb);
}

} // extern "C"
