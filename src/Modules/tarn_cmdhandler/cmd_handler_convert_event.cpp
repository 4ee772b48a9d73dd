// Converters of the agent event path: scan-state texts, anti-malware,
// behaviour-monitoring and ADC event records, and the scan-sync JSON.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include <cJSON.h>
#include <glib.h>

#include "QoaPluginAm/AmEvent.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "tarn_log.h"
#include "tarn_records_alloc.h"

using QoaPluginAm::CSqlAmEvent;
using QoaPluginAm::CSqlBrenkEvent;

namespace {

constexpr size_t kMaxSyncPath = 1024;

int64_t NowSecondsMs()
{
    return static_cast<int64_t>(time(nullptr)) * 1000;
}

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CopyGuest(QoAm_VmId &guest, const char *vm_id)
{
    memset(guest, 0, sizeof(QoAm_VmId));
    if (vm_id)
        memcpy(guest, vm_id, strnlen(vm_id, QOAM_VMID_SIZE - 1));
}

/* A fixed text field of a record, read no further than its size. */
std::string Bounded(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string Decimal(int32_t v, size_t digits)
{
    char buf[16];
    snprintf(buf, digits + 1 < sizeof(buf) ? digits + 1 : sizeof(buf), "%d", v);
    return buf;
}

const char *BaseName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Scan-sync action of the command (the configuration's action table). */
uint16_t SyncAction(int v)
{
    switch (v) {
    case 1: return 25;
    case 2: return 4;
    case 3: return 2;
    case 4: return 3;
    case 5: return 0;
    default: return 255;
    }
}

/* The agent's action value in the scan-sync report. */
int ReportAction(int v)
{
    switch (v) {
    case 0: return 1;
    case 25: return 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    default: return 0;
    }
}

/* Action of a result that no profile applied to: "5" is not mapped. */
uint8_t NoProfileAction(uint8_t v)
{
    switch (v) {
    case 0: return 5;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 25: return 1;
    default: return 0;
    }
}

/* Action of a behaviour-monitoring or ADC report. */
int ReportScanAction(int32_t v)
{
    return v < 0 || v > 255 ? 0 : convert_scan_action(static_cast<uint8_t>(v), 1);
}

/* Marks every listed member present after a direct assignment. */
template <typename... M> void Present(QoaCore::XMLObject &obj, M *...members)
{
    (obj.SetAttributeNull(members, false), ...);
}

/* Whether v lies within [lo, hi]; false for NaN and infinities. */
bool InRange(double v, double lo, double hi)
{
    return v >= lo && v <= hi;
}

int JsonFail(cJSON *root, const char *what)
{
    TARN_LOG(3, "[CmdHdlr] scan-sync request: %s", what);
    cJSON_Delete(root);
    return -1;
}

/* The escape \u0000 puts a NUL inside a parsed string, where a C string
 * ends: "/d/a.txt\u0000.jpg" would read as "/d/a.txt". cJSON keeps no
 * length, so the NULs are found in the text: the ordinals, in document
 * order, of the string tokens (keys and values alike) that hold the escape.
 * cJSON makes its strings in that very order, so the ordinals match a walk
 * of its tree (FirstStringInside); text after the root value is not in the
 * tree, and its tokens come after all of the tree's. */
std::vector<size_t> StringsWithNul(const char *json, size_t len)
{
    std::vector<size_t> out;
    if (!memmem(json, len, "\\u0000", 6))
        return out;
    size_t ordinal = 0;
    for (size_t i = 0; i < len; ++i) {
        if (json[i] != '"')
            continue;
        bool nul = false;
        for (++i; i < len && json[i] != '"'; ++i) {
            if (json[i] != '\\')
                continue;
            if (len - i > 5 && memcmp(json + i + 1, "u0000", 5) == 0)
                nul = true;
            ++i; /* the escaped character, a quote or a backslash among them */
        }
        if (nul)
            out.push_back(ordinal);
        ++ordinal;
    }
    return out;
}

/* The string tokens an item's text holds: its own value, and below it each
 * member's key and value. */
size_t StringTokens(const cJSON *item)
{
    size_t n = cJSON_IsString(item) ? 1 : 0;
    for (const cJSON *c = item->child; c; c = c->next)
        n += (c->string ? 1 : 0) + StringTokens(c);
    return n;
}

/* The ordinal of the first string token inside member `of` of the root
 * object (after its key). */
size_t FirstStringInside(const cJSON *root, const cJSON *of)
{
    size_t n = 0;
    for (const cJSON *c = root->child; c; c = c->next) {
        ++n; /* the key */
        if (c == of)
            break;
        n += StringTokens(c);
    }
    return n;
}

} // namespace

std::string format_message(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

/* ---- scan sync ---- */

int convert_ods_sync_request(tarn_ods_sync_request *req, const char *json)
{
    return convert_ods_sync_request(req, json, json ? strlen(json) : 0);
}

int convert_ods_sync_request(tarn_ods_sync_request *req, const char *json, size_t len)
{
    if (!req || !json) {
        TARN_LOG(3, "[CmdHdlr] scan-sync request: no request or no text");
        return -1;
    }
    /* The text ends at its first NUL, as a C string would. */
    const size_t text_len = strnlen(json, len);
    cJSON *root = cJSON_ParseWithLength(json, text_len);
    if (!root || !cJSON_IsObject(root))
        return JsonFail(root, "not a JSON object");
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(root, "batchID");
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(root, "traceID");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(root, "action");
    const cJSON *large = cJSON_GetObjectItemCaseSensitive(root, "scanLargeFile");
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(root, "fileLists");
    if (!batch || !trace || !action || !files)
        return JsonFail(root, "\"batchID\", \"traceID\", \"action\" or \"fileLists\" missing");
    /* A number that does not fit the record's field (1e400 parses as
     * infinity) is of the wrong type too: casting it would be undefined. */
    if (!cJSON_IsString(batch) || !cJSON_IsString(trace) || !cJSON_IsNumber(action) ||
        !InRange(action->valuedouble, INT_MIN, INT_MAX) || (large && !cJSON_IsNumber(large)) ||
        (large && !InRange(large->valuedouble, 0, UINT16_MAX)) || !cJSON_IsArray(files))
        return JsonFail(root, "a key of the wrong type");

    free(req->batch_id);
    req->batch_id = tarn_records_strdup(batch->valuestring);
    if (!req->batch_id)
        return JsonFail(root, "out of memory");
    /* Up to all 48 bytes: the agent matches the id whole, so it is not cut
     * for a terminator; readers bound it by the field's size. */
    memset(req->trace_id, 0, sizeof(req->trace_id));
    memcpy(req->trace_id, trace->valuestring, strnlen(trace->valuestring, sizeof(req->trace_id)));
    req->action = SyncAction(static_cast<int>(action->valuedouble));
    req->scan_large_file = large ? static_cast<uint16_t>(large->valuedouble) : 0;

    /* The texts go into one block, the pointers into one array, and only
     * then is the tree freed: copies made one by one would land in the
     * holes the tree leaves as it goes, and keep its pages resident for as
     * long as the scan runs, though the request no longer counts them.
     * A path holding a NUL names no file: it stays in the list as the empty
     * path, which no open reaches, so it is counted with the paths that
     * cannot be opened, and the name before the NUL is not acted on. The
     * entries are consecutive string tokens. */
    const std::vector<size_t> with_nul = StringsWithNul(json, text_len);
    const size_t first = with_nul.empty() ? 0 : FirstStringInside(root, files);
    auto holds_nul = [&](size_t ordinal) { return std::binary_search(with_nul.begin(), with_nul.end(), ordinal); };
    size_t n = 0, text_bytes = 0;
    for (const cJSON *entry = files->child; entry; entry = entry->next, ++n) {
        if (!cJSON_IsString(entry))
            return JsonFail(root, "a \"fileLists\" entry that is not a string");
        const size_t l = strlen(entry->valuestring);
        if (l >= kMaxSyncPath)
            return JsonFail(root, "a path of 1024 bytes or more");
        text_bytes += (holds_nul(first + n) ? 0 : l) + 1;
    }
    req->count = 0;
    req->paths = nullptr;
    free(req->path_texts);
    req->path_texts = nullptr;
    if (n > 0) {
        req->paths = static_cast<char **>(tarn_records_calloc(n, sizeof(char *)));
        req->path_texts = req->paths ? static_cast<char *>(tarn_records_malloc(text_bytes)) : nullptr;
        if (!req->path_texts)
            return JsonFail(root, "out of memory");
    }
    uint32_t nul_paths = 0;
    char *at = req->path_texts;
    for (const cJSON *entry = files->child; entry; entry = entry->next) {
        const bool nul = holds_nul(first + req->count);
        if (nul) {
            TARN_LOG(6, "[CmdHdlr] scan-sync request: path %u [%s...] holds a NUL byte", req->count,
                     entry->valuestring);
            ++nul_paths;
        }
        const size_t l = nul ? 0 : strlen(entry->valuestring);
        memcpy(at, entry->valuestring, l);
        at[l] = '\0';
        req->paths[req->count++] = at;
        at += l + 1;
    }
    cJSON_Delete(root);
    if (nul_paths)
        TARN_LOG(4, "[CmdHdlr] scan-sync request: %u of %u paths hold a NUL byte; no file has such a name, they are "
                    "not opened",
                 nul_paths, req->count);
    return 0;
}

namespace {

/* The text with each byte that is not UTF-8 replaced by U+FFFD: a file name
 * is bytes, and the agent reads the report as UTF-8. g_utf8_make_valid
 * replaces each byte that g_utf8_validate refuses by one U+FFFD (3 bytes,
 * as the entry's cost in the common library counts it). */
std::string ValidUtf8(const char *s)
{
    gchar *valid = g_utf8_make_valid(s ? s : "", -1);
    std::string out = valid ? valid : "";
    g_free(valid);
    return out;
}

/* One entry of the report's list as its own object. Its layout is also
 * known to tarn_ods_sync_infected_file_text_bytes (common library), which
 * bounds its printed length for the charge: keep the two alike (the unit
 * test of the entry's text bytes fails when they drift). */
cJSON *SyncReportEntry(const tarn_ods_sync_infected_file *f)
{
    cJSON *item = cJSON_CreateObject();
    cJSON *ev = cJSON_CreateObject();
    if (!item || !ev) {
        cJSON_Delete(item);
        cJSON_Delete(ev);
        return nullptr;
    }
    cJSON_AddStringToObject(item, "eventType", "am");
    cJSON_AddStringToObject(ev, "path", ValidUtf8(f->path).c_str());
    cJSON_AddStringToObject(ev, "virusName", ValidUtf8(f->virus_name).c_str());
    cJSON_AddNumberToObject(ev, "virusMajorType", f->virus_major_type);
    cJSON_AddNumberToObject(ev, "action", ReportAction(f->action));
    cJSON_AddStringToObject(ev, "quarantineID", f->quarantine_id ? (ValidUtf8(f->quarantine_id) + ".qtn").c_str() : "");
    cJSON_AddNumberToObject(ev, "errorCode", f->error_code == 2 ? 0 : f->error_code);
    cJSON_AddItemToObject(item, "event", ev);
    return item;
}

} // namespace

/* The report is printed a piece at a time: the keys before the list, then
 * each entry's object, made, printed and freed in turn. A report of many
 * entries so takes about its text beside the records, where a whole tree of
 * them would take several times that; the text is the one a whole tree
 * prints. Every text is made valid UTF-8 first, so the report always is. */
std::string convert_ods_sync_report(int32_t result, const tarn_ods_sync_request *req,
                                    const tarn_ods_sync_response *resp)
{
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return std::string();
    cJSON_AddNumberToObject(root, "errorCode", result);
    if (req) {
        cJSON_AddStringToObject(root, "batchID", ValidUtf8(req->batch_id).c_str());
        /* Cut at 48 bytes, the id may end inside a character. */
        const std::string trace = Bounded(req->trace_id, sizeof(req->trace_id));
        cJSON_AddStringToObject(root, "traceID", ValidUtf8(trace.c_str()).c_str());
    }
    cJSON_AddNumberToObject(root, "numOfFileScanned", resp ? resp->files_scanned : 0);
    cJSON_AddNumberToObject(root, "numOfFileInfected", resp ? resp->files_infected : 0);
    /* The list is the object's last key: the splice below relies on it, so
     * add no key after it. */
    const bool listed = cJSON_AddArrayToObject(root, "infectedFiles") != nullptr;
    char *head = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!head)
        return std::string();
    std::string out = head;
    cJSON_free(head);
    /* The head ends with the empty list and the object's end, "[]}", when
     * the list could be made: the entries go before its "]}". */
    const tarn_ods_sync_infected_file *first = resp ? resp->infected_files : nullptr;
    if (!listed || !first || out.size() < 3 || out.compare(out.size() - 3, 3, "[]}") != 0)
        return out;
    out.resize(out.size() - 2);
    /* Room for every entry's text at once (bounded by the common library):
     * the text does not move as it grows, so it never takes twice its size. */
    uint64_t room = out.size() + 2;
    for (const tarn_ods_sync_infected_file *f = first; f; f = f->next)
        room += tarn_ods_sync_infected_file_text_bytes(f);
    out.reserve(room);
    bool more = false;
    for (const tarn_ods_sync_infected_file *f = first; f; f = f->next) {
        cJSON *item = SyncReportEntry(f);
        char *text = item ? cJSON_PrintUnformatted(item) : nullptr;
        cJSON_Delete(item);
        if (!text)
            continue;
        if (more)
            out += ',';
        out += text;
        more = true;
        cJSON_free(text);
    }
    out += "]}";
    return out;
}

/* ---- scan states ---- */

int convert_agent_event(const tarn_event_t *event, QoAm_VmId &guest, std::string &text)
{
    memset(guest, 0, sizeof(QoAm_VmId));
    text.clear();
    if (!event_record_payload(event, sizeof(tarn_scan_vm_state)))
        return -1;
    const auto *st = static_cast<const tarn_scan_vm_state *>(event->payload);
    CopyGuest(guest, st->vm_id);
    const bool im = st->scan_type == 3;
    const int base = im ? 9200 : 9000;
    const int kind = im ? (st->profile_type == 5 ? 1 : 0)
                        : (st->profile_type == 2 ? 1 : st->profile_type == 3 ? 2 : 0);
    const uint32_t *c = st->counter;
    switch (event->event_id) {
    case TARN_EVENT_CMDHANDLER_SCAN_STARTED:
        text = format_message("%d|%d|%u", base + 1, kind, 0u);
        break;
    case TARN_EVENT_CMDHANDLER_SCAN_STOPPED:
        if (st->reason == TARN_SCAN_VM_RC_COMPLETED)
            text = format_message("%d|%d|%u|%u|%u|%u|%u", base + 2, kind, c[0], c[2], c[1], c[3], c[4]);
        else if (st->reason == TARN_SCAN_VM_RC_CANCELLED && st->rc == 0)
            text = format_message("%d|%d|%u|%u|%u|%u", base + 6, kind, c[0], c[2], c[1], c[3]);
        else if (st->reason == TARN_SCAN_VM_RC_CANCELLED)
            text = format_message("%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", base + 7, kind, st->rc,
                                  st->task_alive);
        else if (st->reason == TARN_SCAN_VM_RC_START_FAILED)
            text = format_message("%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", base + 8, kind, c[0],
                                  st->rc, st->task_alive);
        else
            text = format_message("%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", base + 3,
                                  kind, c[0], c[2], c[1], c[3], st->reason, st->rc, st->task_alive);
        break;
    case TARN_EVENT_CMDHANDLER_SCAN_PAUSED:
        text = format_message("%d|%d|vm scan paused", base + 4, kind);
        break;
    case TARN_EVENT_CMDHANDLER_SCAN_RESUMED:
        text = format_message("%d|%d|vm scan resumed", base + 5, kind);
        break;
    case TARN_EVENT_CMDHANDLER_SCAN_STALLED:
        text = format_message("%d|%d|vm scan stalled", base + 9, kind);
        break;
    case TARN_EVENT_CMDHANDLER_DIR_DEPTH_EXCEEDED:
        text = format_message("%d|%d|%s|A directory was not scanned because the directory depth exceeded the "
                              "maximum directory depth limit.",
                              base + 19, kind, st->directory ? st->directory : "");
        break;
    default:
        return -1;
    }
    TARN_LOG(6, "convert_agent_event = '%s'", text.c_str());
    return 0;
}

/* ---- event records ---- */

uint8_t convert_scan_action(uint8_t action, uint16_t scan_kind)
{
    switch (action) {
    case 0: return scan_kind == TARN_PROFILE_TYPE_REALTIME ? 5 : 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    case 25: return 1;
    default: return 0;
    }
}

int convert_am_event(const tarn_scan_result *r, const tarn_scan_virus_info *v, QoAm_VmId &guest, CSqlAmEvent &ev)
{
    memset(guest, 0, sizeof(QoAm_VmId));
    if (!r || !v)
        return -1;
    CopyGuest(guest, r->vm_id);
    ev.amConfigId = r->config_id;
    ev.recordTime = NowSecondsMs();
    Present(ev, &ev.amConfigId, &ev.recordTime);
    ev.SetMalwareName(Bounded(v->name, sizeof(v->name)).c_str());

    /* The result's path, from its offset on when the path kind says so. */
    const char *target = r->target ? r->target : "";
    if (r->path_kind == 1)
        target += std::min<size_t>(r->path_offset, strlen(target));
    const std::string path = format_message("%s%s%s", r->path_prefix ? r->path_prefix : "", target,
                                            v->layer_path ? v->layer_path : "");
    /* Kept even when it is not UTF-8, so the agent still sees which file. */
    ev.SetInfectedFilePath(QoaCore::FromUtf8Lenient(path.data(), path.size()));
    if (r->container_id)
        ev.SetContainerId(r->container_id);

    /* The profile type is the kind the agent calls scan type; the result's
     * scan type says whether it was an integrity scan. */
    if (r->scan_type == 3)
        ev.scanType = r->profile_type == 5 ? 1 : 0;
    else
        ev.scanType = r->profile_type == TARN_PROFILE_TYPE_MANUAL      ? 1
                      : r->profile_type == TARN_PROFILE_TYPE_SCHEDULED ? 2
                                                                       : 0;
    /* Actions are mapped with the profile type too (the "scan kind" of the
     * action table: 1, real-time, turns action 0 into 5); scan_type plays
     * no part in them. */
    auto act = [&](uint8_t a) -> int {
        return r->config_id == -1 ? NoProfileAction(a) : convert_scan_action(a, r->profile_type);
    };
    ev.scanResultAction1 = r->act_1st_error_code;
    ev.scanResultAction2 = r->act_2nd_error_code;
    ev.scanAction1 = act(r->act_1st);
    ev.scanAction2 = act(r->act_2nd);
    ev.errorCode = r->virus_found == 2 ? r->error_code_2 : r->error_code;
    if (r->virus_found == 2 && r->error_code_2 != 0 && r->per_detection == 0 && v->act_1st_result != 0 &&
        v->act_2nd_result == 0 && (v->act_2nd == 3 || v->act_2nd == 4)) {
        /* The detection's own actions went through where the file's did not. */
        ev.scanResultAction1 = v->act_1st_result;
        ev.scanResultAction2 = v->act_2nd_result;
        ev.scanAction1 = act(v->act_1st);
        ev.scanAction2 = act(v->act_2nd);
        ev.errorCode = r->error_code;
    }
    Present(ev, &ev.scanType, &ev.scanResultAction1, &ev.scanResultAction2, &ev.scanAction1, &ev.scanAction2,
            &ev.errorCode);

    if (r->quarantine_info)
        ev.SetQuarantineFileId(r->quarantine_info);
    ev.quarantineFileSizeBytes = r->quarantine_size;
    ev.quarantineType = r->quarantine_type;
    ev.virusMajorType = v->type;
    ev.engineType = r->engine_type;
    Present(ev, &ev.quarantineFileSizeBytes, &ev.quarantineType, &ev.virusMajorType, &ev.engineType);
    if (r->engine_version[0])
        ev.SetEngineVersion(Bounded(r->engine_version, sizeof(r->engine_version)).c_str());
    if (r->pattern_version[0])
        ev.SetPatternVersion(Bounded(r->pattern_version, sizeof(r->pattern_version)).c_str());
    ev.creationTime = static_cast<long long>(v->ctime_ns / 1000000);
    ev.modificationTime = static_cast<long long>(v->mtime_ns / 1000000);
    Present(ev, &ev.creationTime, &ev.modificationTime);
    if (v->detected_sha1[0])
        ev.SetDetectedSHA1(wxString::FromUTF8(Bounded(v->detected_sha1, sizeof(v->detected_sha1)).c_str()));
    if (r->md5)
        ev.SetFileMD5(r->md5);
    if (r->sha1)
        ev.SetFileSHA1(r->sha1);
    if (r->sha256)
        ev.SetFileSHA256(r->sha256);
    ev.miroDetectionLevel = r->miro_detection_level;
    Present(ev, &ev.miroDetectionLevel);
    ev.SetDetectionAggressivenessLevel(Decimal(r->aggressiveness_level, 11).c_str());
    ev.processPid = r->pid;
    Present(ev, &ev.processPid);
    if (r->process_image_path)
        ev.SetProcessImagePath(r->process_image_path);
    ev.SetInfectedFileBaseName(BaseName(path.c_str()));
    ev.infectedFileSize = static_cast<long long>(r->size);
    ev.infectedFileTrueType = r->data_type;
    ev.infectedFileSubTrueType = r->data_sub_type;
    ev.remoteAccess = r->remote_access != 0;
    ev.detectionTime = NowMs();
    Present(ev, &ev.infectedFileSize, &ev.infectedFileTrueType, &ev.infectedFileSubTrueType, &ev.remoteAccess,
            &ev.detectionTime);
    if (r->process_chain)
        ev.SetProcessChainInfo(r->process_chain);
    return 0;
}

int convert_bm_event(const tarn_bm_report_event_t *r, QoAm_VmId &guest, CSqlBrenkEvent &ev)
{
    memset(guest, 0, sizeof(QoAm_VmId));
    if (!r)
        return -1;
    CopyGuest(guest, r->vm_id);
    ev.amConfigId = r->configId;
    ev.recordTime = NowSecondsMs();
    ev.scanType = 0;
    Present(ev, &ev.amConfigId, &ev.recordTime, &ev.scanType);
    ev.SetMalwareName(r->malwareName ? r->malwareName : "KY_MALWARE_BEHAVIOR");
    if (r->sectionId)
        ev.SetSectionId(r->sectionId);
    if (r->policyId)
        ev.SetPolicyId(r->policyId);
    if (r->patternVersion)
        ev.SetPatternVersion(r->patternVersion);
    if (r->engineVersion)
        ev.SetEngineVersion(r->engineVersion);

    ev.scanAction = ReportScanAction(r->action);
    ev.scanResultAction = r->resultAction;
    ev.errorCode = r->errorCode;
    Present(ev, &ev.scanAction, &ev.scanResultAction, &ev.errorCode);

    if (r->fileMD5)
        ev.SetFileMD5(r->fileMD5);
    if (r->fileSHA1)
        ev.SetFileSHA1(r->fileSHA1);
    if (r->fileSHA256)
        ev.SetFileSHA256(r->fileSHA256);
    ev.SetProcessName(r->processName);
    if (r->infectedFilePath)
        ev.SetInfectedFilePath(r->infectedFilePath);
    if (r->commandLine)
        ev.SetCommandLine(r->commandLine);
    if (r->target)
        ev.SetTarget(r->target);
    ev.targetType = r->targetType;
    Present(ev, &ev.targetType);

    if (r->targetType == 1) {
        if (r->targetMD5)
            ev.SetTargetMD5(r->targetMD5);
        if (r->targetSHA1)
            ev.SetTargetSHA1(r->targetSHA1);
        if (r->targetSHA256)
            ev.SetTargetSHA256(r->targetSHA256);
        if (r->target) {
            ev.SetTargetFileBaseName(BaseName(r->target));
            struct stat st;
            if (stat(r->target, &st) == 0) {
                ev.targetFileSize = static_cast<long long>(st.st_size);
                Present(ev, &ev.targetFileSize);
            } else {
                TARN_LOG(3, "[CmdHdlr] stat(%s) failed: %d", r->target, errno);
            }
        }
        ev.targetFileTrueType = r->targetFileTrueType;
        ev.targetFileSubTrueType = r->targetFileSubTrueType;
        ev.modificationTime = r->modificationTime;
        ev.objProcessPid = r->objProcessPid;
        ev.objProcessLaunchTime = r->objProcessLaunchTime;
        Present(ev, &ev.targetFileTrueType, &ev.targetFileSubTrueType, &ev.modificationTime, &ev.objProcessPid,
                &ev.objProcessLaunchTime);
        if (r->objCommandLine)
            ev.SetObjCommandLine(r->objCommandLine);
        if (r->objProcessUserName)
            ev.SetObjProcessUserName(r->objProcessUserName);
    }

    if (r->cve)
        ev.SetCVE(r->cve);
    if (r->mitre)
        ev.SetMITRE(r->mitre);
    ev.SetDetectionAggressivenessLevel(Decimal(r->aggressivenessLevel, 4).c_str());
    ev.SetUserSid(Decimal(r->userId, 11).c_str());
    ev.SetGroupID(Decimal(r->groupId, 11).c_str());
    if (r->userName)
        ev.SetUserName(r->userName);
    if (r->groupName)
        ev.SetGroupName(r->groupName);
    if (r->processChainInfo)
        ev.SetProcessChainInfo(r->processChainInfo);
    ev.detectionTime = NowMs();
    Present(ev, &ev.detectionTime);
    return 0;
}

int convert_adc_event(const tarn_adc_report_event_s *r, QoAm_VmId &guest, std::vector<std::string> &texts)
{
    memset(guest, 0, sizeof(QoAm_VmId));
    if (!r)
        return -1;
    CopyGuest(guest, r->vm_id);
    QoaPluginAm::CSqlAdcEvent ev;
    const long long now = NowSecondsMs();
    ev.eventId = now;
    ev.recordTime = now;
    ev.amConfigId = r->configId;
    ev.scanType = 0;
    ev.scanAction = ReportScanAction(r->action);
    ev.scanResultAction = r->resultAction;
    ev.errorCode = r->errorCode;
    ev.targetType = 3;
    Present(ev, &ev.eventId, &ev.recordTime, &ev.amConfigId, &ev.scanType, &ev.scanAction, &ev.scanResultAction,
            &ev.errorCode, &ev.targetType);
    ev.SetMalwareName("HEU_BRENK_CRYPT");
    ev.SetTarget("Multiple");
    ev.SetPolicyId(r->policyId.c_str());
    ev.SetEngineVersion(r->engineVersion.c_str());
    ev.SetPatternVersion(r->patternVersion.c_str());
    ev.SetFileSHA1(r->fileSHA1.c_str());
    ev.SetInfectedFilePath(r->infectedFilePath.c_str());
    ev.SetCommandLine(r->commandLine.c_str());
    ev.SetProcessChainInfo(r->processChainInfo.c_str());
    ev.SetDetectionAggressivenessLevel(Decimal(r->aggressivenessLevel, 4).c_str());
    for (const auto &entry : r->items) {
        if (!entry)
            continue;
        auto *item = new QoaPluginAm::CSqlAdcEventItem;
        item->attackingProgram = QoaCore::FromUtf8OrEmpty(entry->attackingProgram.c_str());
        item->target = QoaCore::FromUtf8OrEmpty(entry->target.c_str());
        item->restoreResult = 1;
        item->needRebootRestore = 0;
        Present(*item, &item->attackingProgram, &item->target, &item->restoreResult, &item->needRebootRestore);
        ev.items.AddChild(item);
    }
    ev.UpdateItemsEventId(now);
    texts.push_back(ev.ToUtf8Xml());
    return 0;
}
