// Engine and pattern version records, per-scan time info and the engine's
// telemetry service.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "scanctrl_am_engine.h"
#include "tarn_log.h"

namespace {

// Pattern files and libzenta.so are looked up under this folder, so every path built from it is
// relative to the process's working directory.
constexpr char kPatternDir[] = ".";
// Capacity handed to the engine; the buffer in generic_text holds one more byte for the NUL it
// writes after the text.
constexpr uint32_t kGenericCapacity = 6400;

// Gives the file's modification time in seconds, or the current time when stat fails (for example
// a missing file), so each version record always carries a time.
int64_t mtime_or_now(const char *path)
{
    struct stat st {};
    if (stat(path, &st) == 0)
        return int64_t(st.st_mtime);
    return int64_t(time(nullptr));
}

// One generic-data text; false when the engine failed (logged).
bool generic_text(int kind, const char *label, char **out)
{
    // Each thread has its own buffer, and the next call on the same thread overwrites it, so a
    // caller that wants the text gets a strndup copy through out and must free it.
    static thread_local char buffer[kGenericCapacity + 1];
    XQGENERICDATA data {0, kGenericCapacity, buffer};
    int rc = XQGetGenericData(kind, 0, &data);
    if (rc != 0) {
        TARN_LOG(3, "am_engine_get_telemetry(): failed to get %s. Error: %d. max_len=%d len=%d", label, rc,
                 int(data.gd_Capacity), int(data.gd_Length));
        return false;
    }
    // The engine's length is not trusted beyond the buffer.
    size_t len = std::min<size_t>(data.gd_Length, kGenericCapacity);
    buffer[len] = '\0';
    TARN_LOG(6, "am_engine_get_telemetry(): %s: %s", label, buffer);
    // With a null out the text is only logged; a failed strndup leaves *out null while the
    // function still returns true.
    if (out)
        *out = strndup(buffer, len);
    return true;
}

// Adapter so the list destructor fits result_destructor, which takes a void pointer.
void free_versions(void *head)
{
    tarn_event_free_patterns_version(static_cast<tarn_patterns_version *>(head));
}

} // namespace

extern "C" {

// Always returns 0. When calloc fails, event->result is null but the destructor is still set; free
// accepts null. The record's time is libzenta.so's modification time.
int sctrl_get_engine_version(tarn_event_t *event)
{
    if (!event)
        return 0;
    auto *rec = static_cast<tarn_engine_version *>(calloc(1, sizeof(tarn_engine_version)));
    if (rec) {
        XQVERSION v {};
        XQGetVersion(&v);
        strcpy(rec->name, "ZENTA");
        rec->major = v.v_Major;
        rec->minor = v.v_Minor;
        rec->build = v.v_Build;
        char path[64];
        snprintf(path, sizeof path, "%s/libzenta.so", kPatternDir);
        rec->time = mtime_or_now(path);
    }
    event->result = rec;
    event->result_destructor = free;
    return 0;
}

// Asks the engine for each pattern's version by file-name prefix; failures and zero versions are
// skipped, so the list may be empty (null result). Example: number 1923456 gives major 19
// (1923456/100000), minor 234 (19234 % 1000) and build 56.
int sctrl_get_patterns_version(scanctrl_am_engine_manager_t *manager, tarn_event_t *event)
{
    static const struct {
        const char *prefix;
        const char *name;
    } table[] = {
        {"mrv$ulk.", "Virus Pattern"},
        {"kyblack.", "Crestlock Pattern"},
        {"kywhite.", "Crestlock Exception Pattern"},
        {"vorkptn.", "Spyware Active Monitoring Pattern"},
        {"pelk$oth.", "Nimble Scan Agent Pattern"},
        {"kycpr.", "ZENTA Kycpr Pattern"},
    };
    if (!event)
        return 0;
    tarn_patterns_version *head = nullptr;
    // When the manager fails the check, the query is made with context 0.
    const XQC master = am_engine_manager_check(manager) ? manager->master : 0;
    for (const auto &row : table) {
        long number = 0;
        int rc = XQGetPatternProperty(master, XQPP_VERSION, row.prefix, &number);
        if (rc < 0) {
            TARN_LOG(4, "XQGetPatternProperty() failed = 0X%X", unsigned(rc));
            continue;
        }
        if (number == 0)
            continue;
        auto *rec = static_cast<tarn_patterns_version *>(calloc(1, sizeof(tarn_patterns_version)));
        if (!rec)
            continue;
        snprintf(rec->name, sizeof rec->name, "%s", row.name);
        rec->major = uint32_t(number / 100000);
        rec->minor = uint32_t(number / 100 % 1000);
        rec->build = uint32_t(number % 100);
        char path[128];
        // The pattern file is the prefix followed by the minor as three digits, e.g. minor 234
        // gives "./mrv$ulk.234".
        snprintf(path, sizeof path, "%s/%s%03d", kPatternDir, row.prefix, int(rec->minor));
        rec->time = mtime_or_now(path);
        // Records are pushed at the head, so the list comes out in reverse table order.
        rec->next = head;
        head = rec;
    }
    event->result = head;
    event->result_destructor = free_versions;
    return 0;
}

// g_try_malloc0 zeroes all times; a failed timer is only logged, and the info is returned with a
// null timer.
am_time_info *am_time_info_new(void)
{
    auto *info = static_cast<am_time_info *>(g_try_malloc0(sizeof(am_time_info)));
    if (!info) {
        TARN_LOG(3, "g_new0() fail.");
        return nullptr;
    }
    info->timer = g_timer_new();
    if (!info->timer)
        TARN_LOG(3, "g_timer_new() fail.");
    return info;
}

void am_time_info_delete(am_time_info *info)
{
    if (!info)
        return;
    if (info->timer)
        g_timer_destroy(info->timer);
    g_free(info);
}

void am_time_info_show(int id, const am_time_info *info, const char *text)
{
    if (!info)
        return;
    TARN_LOG(6, "[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", id, info->scan_time, info->action_time, info->total_time,
             text ? text : "");
}

// XQStartService returns the worker count; any value below 1 is returned unchanged as the failure,
// before the telemetry flag is set.
int am_engine_start_telemetry_service(int workers, int enable)
{
    int rc = XQStartService(workers);
    if (rc < 1) {
        TARN_LOG(3, "am_engine_start_telemetry_service(): XQStartService() failed. Telemetry data might be missing!");
        return rc;
    }
    TARN_LOG(5, "am_engine_start_telemetry_service(): %d worker threads for Telemetry.", rc);
    long out = 0;
    rc = XQSetConfig(0, XQCFG_ENGINE_TLM_CFG, enable ? 1 : 0, &out);
    if (rc != 0) {
        TARN_LOG(3, "[ZENTAX] XQSetConfig() failed - XQCFG_ENGINE_TLM_CFG - ZENTAX_SCAN_TELEMETRY_%s",
                 enable ? "ENABLE" : "DISABLE");
        return rc;
    }
    return 0;
}

int am_engine_stop_telemetry_service(int timeout)
{
    int rc = XQStopService(timeout);
    if (rc != 0)
        TARN_LOG(3, "am_engine_stop_telemetry_service(): XQStopService() failed. Error: %d.", rc);
    return rc;
}

// Bits of the result: 0x80000001 when the enabled flag cannot be read (a null enabled counts as a
// bad parameter), 0x80000002 when metrics fail, 0x80000004 when telemetry fails; metrics and
// telemetry both failing give 0x80000006. *word is always set to 0.
uint32_t am_engine_get_telemetry(int *mode, uint32_t *word, int *enabled, char **metrics, char **telemetry)
{
    uint32_t result = 0;
    if (mode)
        *mode = am_engine_zentax_mode();
    if (word)
        *word = 0;
    long value = 0;
    int rc = enabled ? XQGetConfig(0, XQCFG_ENGINE_TLM_CFG, &value) : XQ_RC_BAD_PARAM;
    if (rc == 0) {
        *enabled = value != 0 ? 1 : 0;
        TARN_LOG(6, "am_engine_get_telemetry(): zentax TelemetryEnabled: %d", *enabled);
    } else {
        TARN_LOG(3, "am_engine_get_telemetry(): failed to get zentax TelemetryEnabled. Error: %d.", rc);
        result = 0x80000001u;
    }
    if (!generic_text(1, "zentax metrics", metrics))
        result |= 0x80000002u;
    if (!generic_text(2, "zentax telemetry", telemetry))
        result |= 0x80000004u;
    TARN_LOG(6, "am_engine_get_telemetry(): Result=0x%x", result);
    return result;
}

} // extern "C"
