// Scan objects of the module manager (made, restarted, cleaned), the guest
// profile lookup and the scan of one file.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "scanctrl_am_engine_callbacks.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_hash_values.h"
#include "scanctrl_tarn_module.h"
#include "tarn_log.h"

namespace {

// Maximum file scan size in megabytes, shared across threads. In sctrl_do_scan, 0 and values above
// 2047 fall back to a 2147483647-byte cap.
uint32_t g_max_file_scan_size_mb = 0;
// Optional replacement clock. When it is null, now() falls back to time().
std::atomic<time_t (*)(void)> g_clock{nullptr};

time_t now()
{
    // The pointer is loaded once, so a concurrent scanctrl_test_set_clock cannot change it between
    // the null check and the call.
    time_t (*fn)(void) = g_clock.load();
    return fn ? fn() : time(nullptr);
}

// Releases what a scan took: the engine object and the configuration.
void release_profile(scanctrl_am_config_info *info, scanctrl_am_engine_t *engine)
{
    if (engine)
        am_engine_unref(engine);
    if (info)
        am_config_info_ref_dec(info);
}

} // namespace

extern "C" {

// Installs a test clock for the realtime hour-of-week lookup; passing null removes it.
void scanctrl_test_set_clock(time_t (*clock_fn)(void))
{
    g_clock.store(clock_fn);
}

// The fences on both sides order the sequentially consistent load against surrounding memory
// accesses.
uint32_t sctrl_get_max_file_scan_size(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t v = __atomic_load_n(&g_max_file_scan_size_mb, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return v;
}

// Swaps in the new limit atomically and returns the previous value, so concurrent setters each
// receive a distinct old value.
uint32_t sctrl_set_max_file_scan_size(uint32_t mb)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint32_t old = __atomic_exchange_n(&g_max_file_scan_size_mb, mb, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return old;
}

// ---- scan objects ---------------------------------------------------------

sctrl_obj *sctrl_do_init(int32_t pelk_enable, XQ_PELK_HANDLE handle)
{
    // With nothrow new, an allocation failure becomes a logged null return instead of an
    // exception. Value-initialisation zeroes every field.
    auto *obj = new (std::nothrow) sctrl_obj{};
    if (!obj) {
        TARN_LOG(3, "sctrl_do_init(): malloc() failed.");
        return nullptr;
    }
    obj->pelk_enable = pelk_enable;
    // If the engine manager cannot be made, the object is deleted before any state is set.
    obj->engine_manager = am_engine_manager_new(pelk_enable, handle);
    if (!obj->engine_manager) {
        TARN_LOG(3, "sctrl_do_init(): am_engine_manager_new() failed.");
        delete obj;
        return nullptr;
    }
    // New objects start in SCTRL_STATE_INIT. sctrl_manager_check_state later moves the current one
    // to PURGED.
    obj->state = SCTRL_STATE_INIT;
    return obj;
}

// Binds the object to its module manager and starts the engine manager against that manager's
// configuration manager, or against none when manager is null. A non-null obj always returns 0.
int sctrl_do_start(sctrl_manager *manager, sctrl_obj *obj)
{
    if (!obj) {
        TARN_LOG(3, "sctrl_do_start(): sctrlObj is NULL.");
        return SCTRL_RC_NOT_READY;
    }
    obj->manager = manager;
    am_vm_engine_manager_start(manager ? manager->config_manager : nullptr, obj->engine_manager);
    return 0;
}

// Only checks for null; a non-null object returns 0 and nothing else happens.
int sctrl_do_stop(sctrl_obj *obj)
{
    if (!obj) {
        TARN_LOG(3, "sctrl_do_stop(): sctrlObj is NULL.");
        return SCTRL_RC_NOT_READY;
    }
    return 0;
}

// Frees the engine manager and then the object. A null object is ignored.
void sctrl_do_end(sctrl_obj *obj)
{
    if (!obj)
        return;
    am_engine_manager_delete(obj->engine_manager);
    delete obj;
}

// Replaces the current scan object: a new object is made and started in the first empty slot, the
// old current object is flagged for shutdown, and the new one becomes current. The old object
// stays in the table until sctrl_manager_clean finds it idle.
int scanctrl_restart_sctrl(sctrl_manager *m)
{
    TARN_LOG(5, "-->scanctrl_restart_sctrl()");
    int rc = 0;
    int slot = -1;
    // Only the first obj_count slots, capped at SCTRL_MAX_OBJS, are searched. For example, with
    // obj_count 2 and both slots filled, the result is SCTRL_RC_TABLE_FULL and the table is left
    // unchanged.
    for (int i = 0; i < m->obj_count && i < SCTRL_MAX_OBJS; ++i) {
        if (!m->objs[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        TARN_LOG(3, "SCTRL Object table is full. (Couldn't restart now)");
        rc = SCTRL_RC_TABLE_FULL;
    } else {
        // A new PELK handle is requested only when both the ops table and the manager's handle
        // exist; otherwise the object gets a null handle.
        XQ_PELK_HANDLE handle = nullptr;
        if (m->pelk_ops && m->pelk_handle)
            handle = m->pelk_ops->new_object_handle(m->pelk_handle, 0);
        sctrl_obj *obj = sctrl_do_init(m->pelk_enable, handle);
        if (!obj) {
            TARN_LOG(3, "Create new SCTRL object failed. (unable to restart)");
            rc = SCTRL_RC_CREATE;
        } else if (sctrl_do_start(m, obj) != 0) {
            sctrl_do_end(obj);
            TARN_LOG(3, "Initialize new SCTRL object failed. (unable to restart)");
            rc = SCTRL_RC_INIT;
        } else {
            // The previous object is only flagged here, not freed. sctrl_manager_clean frees it
            // once its running count is 0.
            if (m->current < SCTRL_MAX_OBJS && m->objs[m->current])
                m->objs[m->current]->shutdown = 1;
            m->objs[slot] = obj;
            m->current = uint16_t(slot);
            // working counts the objects in the table; sctrl_manager_clean decrements it for each
            // object it frees.
            ++m->working;
        }
    }
    if (rc != 0)
        TARN_LOG(3, "ERROR scanctrl_restart_sctrl()");
    TARN_LOG(5, "<--scanctrl_restart_sctrl()");
    return rc;
}

// Counts the objects that have PELK enabled across all SCTRL_MAX_OBJS slots, regardless of
// obj_count.
int sctrl_manager_get_pelk_enable(sctrl_manager *m)
{
    int n = 0;
    for (int i = 0; i < SCTRL_MAX_OBJS; ++i) {
        if (!m->objs[i])
            continue;
        TARN_LOG(6, "sctrl object[%d] pelk_enable=%d", i, m->objs[i]->pelk_enable);
        if (m->objs[i]->pelk_enable)
            ++n;
    }
    return n;
}

// Frees every object that is both flagged for shutdown and has no running scans, and logs the ones
// it keeps. Afterwards, if no remaining object has PELK enabled, the server check is stopped.
void sctrl_manager_clean(sctrl_manager *m)
{
    for (int i = 0; i < SCTRL_MAX_OBJS; ++i) {
        sctrl_obj *obj = m->objs[i];
        if (!obj)
            continue;
        // running is read once, so the check and the log line use the same value.
        const int32_t running = obj->running.Load();
        if (running == 0 && obj->shutdown == 1) {
            TARN_LOG(5, "sctrl_manager_clean() - Cleaning objects: %d", i);
            sctrl_do_stop(obj);
            sctrl_do_end(obj);
            m->objs[i] = nullptr;
            // This guard keeps working from going below zero.
            if (m->working > 0)
                --m->working;
        } else {
            TARN_LOG(5, "sctrl_manager_clean() - don't clean objects: %d shutdown=%d running=%d", i, obj->shutdown,
                     running);
        }
    }
    if (sctrl_manager_get_pelk_enable(m) == 0) {
        TARN_LOG(6, "Do not need to check server, stop it!");
        if (m->pelk_ops && m->pelk_handle)
            m->pelk_ops->stop_server_check(m->pelk_handle);
    }
}

// Sends the purge-cache event only when exactly one object is working and the current object is
// still in INIT. Moving that object to PURGED prevents later calls from sending the event again.
void sctrl_manager_check_state(sctrl_manager *m)
{
    // current is checked against both obj_count and SCTRL_MAX_OBJS before it is used as an index.
    if (m->working != 1 || m->current >= m->obj_count || m->current >= SCTRL_MAX_OBJS)
        return;
    sctrl_obj *obj = m->objs[m->current];
    if (!obj || obj->state != SCTRL_STATE_INIT)
        return;
    TARN_LOG(5, "SCTRL_STATE_INIT send Purge cache event!");
    scanctrl_send_purge_cache_event();
    obj->state = SCTRL_STATE_PURGED;
}

// ---- profile lookup ---------------------------------------------------------

namespace {

// The hour of the week (0 = Sunday 0:00) for a time. localtime_r takes the
// C library's time-zone lock, which every scanning thread would meet: each
// thread keeps its last answer for the rest of that minute (offsets change
// on whole minutes).
int hour_of_week_at(time_t t)
{
    // Because the initial start of 1 lies above the initial end of 0, the range is empty and the
    // first call on each thread always computes.
    thread_local time_t minute_start = 1, minute_end = 0;
    thread_local int cached = 0;
    if (t >= minute_start && t < minute_end)
        return cached;
    struct tm tm {};
    localtime_r(&t, &tm);
    TARN_LOG(7, "sctrl_am_get_config_info_by_uuid() weekday:%d, hour:%d", tm.tm_wday + 1, tm.tm_hour + 1);
    cached = tm.tm_wday * 24 + tm.tm_hour;
    // Example: for Tuesday 10:15:42 local time, tm_wday is 2 and tm_hour is 10, giving 58. The
    // window then runs from t - 42 for 60 seconds, and every call inside it returns 58 without
    // calling localtime_r.
    minute_start = t - tm.tm_sec;
    minute_end = minute_start + 60;
    return cached;
}

// The guest's profile for the scan type (and hour), with one more reference;
// with `engine`, the profile's engine object too, referenced under the same
// hold of sctrl_mutex.
scanctrl_am_config_info *config_by_uuid(sctrl_obj *obj, const char *vm_id, int profile_type,
                                        scanctrl_am_engine_t **engine)
{
    if (!obj) {
        TARN_LOG(3, "sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL.");
        return nullptr;
    }
    // Manual and scheduled lookups use hour 0; only realtime lookups use the current hour. Any
    // other type returns null before the lock is taken.
    int hour_of_week = 0;
    if (profile_type == TARN_PROFILE_TYPE_REALTIME) {
        hour_of_week = hour_of_week_at(now());
    } else if (profile_type != TARN_PROFILE_TYPE_MANUAL && profile_type != TARN_PROFILE_TYPE_SCHEDULED) {
        TARN_LOG(3, "sctrl_am_get_config_info_by_uuid(): unknown profile type: %d", profile_type);
        return nullptr;
    }
    // The id is copied into a zero-filled buffer of at most SCANCTRL_VM_ID_LEN bytes, so it is
    // NUL-terminated even when vm_id is longer. A null vm_id gives an empty id.
    char id[SCANCTRL_VM_ID_LEN + 1] = {};
    if (vm_id)
        memcpy(id, vm_id, strnlen(vm_id, SCANCTRL_VM_ID_LEN));
    scanctrl_am_config_info *info = nullptr;
    bool found = false;
    // The VM lookup, the slot lookup and both reference increments happen under one hold of
    // sctrl_mutex, so a restart cannot swap the engine between the lookup and the reference.
    tarn_mutex_lock_spinning(&sctrl_mutex);
    sctrl_manager *m = obj->manager;
    scanctrl_am_vm *vm = m ? scanctrl_am_vm_find(m->vm_manager, id, 0) : nullptr;
    if (vm) {
        found = true;
        info = scanctrl_am_vm_slot(vm, profile_type, hour_of_week);
        if (info) {
            int ref = am_config_info_ref_inc(info);
            TARN_LOG(7, "Use config_id=%d ref=%d", info->pconfig ? info->pconfig->config_id : -1, ref);
            // The engine pointer changes under sctrl_mutex (restarts).
            if (engine)
                *engine = info->engine ? am_engine_ref(static_cast<scanctrl_am_engine_t *>(info->engine)) : nullptr;
        } else {
            TARN_LOG(7, "Use config_id=NULL");
        }
    }
    pthread_mutex_unlock(&sctrl_mutex);
    // found is false both when obj has no manager and when the VM is missing. A VM with no profile
    // in that slot is logged only at level 7 and returns null.
    if (!found)
        TARN_LOG(3, "ERROR sctrl_am_get_vm_by_uuid(%.48s) can not found vm.", id);
    return info;
}

} // namespace

scanctrl_am_config_info *sctrl_am_get_config_info_by_uuid(sctrl_obj *obj, const char *vm_id, int profile_type)
{
    // Takes no engine reference. The returned configuration carries one extra reference, which the
    // caller owns.
    return config_by_uuid(obj, vm_id, profile_type, nullptr);
}

// ---- the scan of one file ---------------------------------------------------

int sctrl_do_scan(XQIOPlugIn *io, sctrl_obj *obj, const char *path, tarn_scan_result *res)
{
    if (!obj) {
        TARN_LOG(3, "sctrl_do_scan(): sctrlObj is NULL.");
        return SCTRL_RC_NOT_READY;
    }
    // The id is used only to tag log lines.
    const unsigned id = res->scan_id;
    scanctrl_am_config_info *info = nullptr;
    scanctrl_am_engine_t *engine = nullptr;
    // A request may carry its own config_info. In that case the config is referenced directly
    // under sctrl_mutex instead of being looked up by VM id and profile type.
    if (res->config_info) {
        // The request's own profile: one more reference for this scan.
        pthread_mutex_lock(&sctrl_mutex);
        info = static_cast<scanctrl_am_config_info *>(res->config_info);
        am_config_info_ref_inc(info);
        engine = info->engine ? am_engine_ref(static_cast<scanctrl_am_engine_t *>(info->engine)) : nullptr;
        pthread_mutex_unlock(&sctrl_mutex);
    } else {
        info = config_by_uuid(obj, res->vm_id, res->profile_type, &engine);
    }
    // No references are held on this path. A missing profile is logged only for non-realtime
    // scans, and every such case returns SCTRL_RC_NO_REQUEST.
    if (!info) {
        if (res->profile_type != TARN_PROFILE_TYPE_REALTIME)
            TARN_LOG(3, "sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.");
        return SCTRL_RC_NO_REQUEST;
    }
    const tarn_am_config *cfg = info->pconfig;
    int rc = 0;
    // Realtime scans run with no CPU limit; other scans use the profile's limit.
    res->cpu_limit = res->profile_type == TARN_PROFILE_TYPE_REALTIME ? 0 : cfg->cpu_limit;
    res->config_id = cfg->config_id;
    TARN_LOG(6, "[SCAN/%X] sctrl_do_scan  target:[%s] config(%d) profile(%d) event(%d) target_size(%llu)", id,
             path ? path : "", cfg->config_id, res->profile_type, res->file_event_type,
             (unsigned long long)res->size);

    // skip_to_log bypasses the size checks, the exclusion checks, the scan and the skip entries,
    // going straight to the common tail. skip bypasses only the scan itself.
    bool skip_to_log = false; // step 10
    bool skip = false;        // step 9
    // For realtime scans, bit 0 of scan_mode enables open and exec events and bit 1 enables close
    // events. For example, with scan_mode 2 an open event is ignored and a close event is scanned.
    // Dirty opens and all other event kinds are always scanned.
    if (res->profile_type == TARN_PROFILE_TYPE_REALTIME) {
        const int kind = res->file_event_type;
        bool scanned = true;
        if (kind == TARN_FILE_EVENT_OPEN || kind == TARN_FILE_EVENT_EXEC)
            scanned = (cfg->scan_mode & 1) != 0;
        else if (kind == TARN_FILE_EVENT_CLOSE)
            scanned = (cfg->scan_mode & 2) != 0;
        else if (kind == TARN_FILE_EVENT_OPEN_DIRTY) {
            TARN_LOG(6, "[SCAN/%X] RT scan : TARN_FILE_EVENT_OPEN_DIRTY", id);
            if (!(cfg->scan_mode & 2))
                TARN_LOG(6, "[SCAN/%X] write mode - scanning on file dirty open event", id);
        }
        if (!scanned) {
            TARN_LOG(6, "[SCAN/%X] scan target: ignored [%s][event_type=%d]", id, path ? path : "", kind);
            res->virus_found = TARN_SCAN_EVENT_SKIPPED;
            skip_to_log = true;
        }
    }

    if (!skip_to_log) {
        bool limited = true;
        uint64_t limit = 0;
        // Config id -2 with scan_large_file removes the size cap; the size query below is also
        // skipped for id -2.
        if (cfg->config_id == -2 && res->scan_large_file) {
            limited = false;
            TARN_LOG(7, "[SCAN/%X] [%s] ODS by CommandLine Tool, sresult->is_scanLargeFile :%s", id, path, "true");
        } else {
            const uint32_t mb = sctrl_get_max_file_scan_size();
            // Example: 100 MB gives 104857600 bytes, while 0 or 3000 gives the 2147483647-byte
            // cap. The largest accepted value, 2047 MB, is 2146435072 bytes, which is still below
            // the cap.
            limit = (mb >= 1 && mb <= 2047) ? uint64_t(mb) * 1048576u : 2147483647u;
            TARN_LOG(7, "[SCAN/%X] [%s] max_mbytes:%d,max_file_scan_size_bytes:%llu", id, path, int(mb),
                     (unsigned long long)limit);
        }
        // A size of 0 is requested from the IO plug-in only when one is given. A missing
        // cf_GetSize counts as status -1, is logged, and leaves the size at 0, so the file is
        // skipped below.
        if (res->size == 0 && cfg->config_id != -2 && io) {
            uint32_t size = 0;
            int st = io->cf_GetSize ? io->cf_GetSize(io->handle, &size) : -1;
            if (st != 0)
                TARN_LOG(3, "[SCAN/%X] [%s] %s (%d) error!", id, path, "No GetSizeEx function", st);
            else
                res->size = size;
        }
        // Empty files and files over the cap are marked TARN_SCAN_SKIPPED. The switch below turns
        // that into error entry -89 and sets skipped to 1.
        if (res->size == 0) {
            res->virus_found = TARN_SCAN_SKIPPED;
            TARN_LOG(6, "[SCAN/%X] [%s] target_size(%llu) skip ZENTA scan:", id, path, 0ull);
            skip = true;
        } else if (limited && res->size > limit) {
            res->virus_found = TARN_SCAN_SKIPPED;
            TARN_LOG(7, "[SCAN/%X] [%s] isEnableLargeFileScan:%s, target_size(%llu) > (%llu) skip ZENTA scan:", id,
                     path, "false", (unsigned long long)res->size, (unsigned long long)limit);
            skip = true;
        } else {
            TARN_LOG(6, "[SCAN/%X] [%s] target_size(%llu) do ZENTA scan:", id, path, (unsigned long long)res->size);
        }
        if (!skip) {
            // When rtscan_switch is 0, files on network volumes are skipped. Otherwise the exclude
            // table decides, and any nonzero result is stored directly in virus_found so the
            // switch can add an entry for it.
            if (cfg->rtscan_switch == 0 && res->volume_status == TARN_VOLUME_NETWORK) {
                res->virus_found = TARN_SCAN_SKIPPED;
                TARN_LOG(6, "[SCAN/%X] (Network Directory) skip ZENTA scan: [%s]", id, path);
            } else {
                int excl = file_in_exclude_table(res->requester_handle, info, res);
                if (excl != 0) {
                    res->virus_found = excl;
                    TARN_LOG(6, "[SCAN/%X] (Exclude table) skip ZENTA scan: [%s]", id, path);
                } else {
                    TARN_LOG(6, "[SCAN/%X] do ZENTA scan: [%s]", id, path);
                    // The profile's actions are copied into the result before scanning.
                    // action_by_type holds the first actions in its first TARN_NR_MALWARE_TYPES
                    // bytes and the second actions in the next TARN_NR_MALWARE_TYPES bytes.
                    res->active_action_enable = uint8_t(cfg->active_action_enable);
                    res->act_1st = uint8_t(cfg->action_1st);
                    res->act_2nd = uint8_t(cfg->action_2nd);
                    res->action_other = uint8_t(cfg->action_other);
                    res->action_generic = uint8_t(cfg->action_generic);
                    res->soSubmissionEnabled = cfg->soSubmissionEnabled;
                    memcpy(res->level_actions, cfg->action_miro_aggressive, sizeof res->level_actions);
                    memcpy(res->action_by_type, cfg->action_1st_by_type, TARN_NR_MALWARE_TYPES);
                    memcpy(res->action_by_type + TARN_NR_MALWARE_TYPES, cfg->action_2nd_by_type, TARN_NR_MALWARE_TYPES);
                    SctrlHashSetConfig(cfg, res);
                    TARN_LOG(6, "[SCAN/%X] active scan %d = %d", id, cfg->config_id, cfg->active_action_enable);
                    // rc is set only by this call; every skip path returns 0.
                    rc = am_engine_scanfile_local(io, engine, path, res);
                }
            }
        }
        // Step 9: entries that record why a file was not scanned.
        switch (res->virus_found) {
        // Each extension or MIME exclusion or block adds one virus entry named for its reason. A
        // plain skip adds an error entry instead.
        case TARN_SCAN_EXT_EXCLUDED:
            sctrl_scan_add_virus_info(res, "KY_EXCLUDED_EXTENSION", "", 5, 9);
            break;
        case TARN_SCAN_EXT_BLOCKED:
            sctrl_scan_add_virus_info(res, "KY_BLOCKED_EXTENSION", "", 9, 9);
            break;
        case TARN_SCAN_MIME_EXCLUDED:
            sctrl_scan_add_virus_info(res, "KY_EXCLUDED_MIME_TYPE", "", 10, 9);
            break;
        case TARN_SCAN_MIME_BLOCKED:
            sctrl_scan_add_virus_info(res, "KY_BLOCKED_MIME_TYPE", "", 11, 9);
            break;
        case TARN_SCAN_SKIPPED:
            sctrl_scan_add_error_info(res, "", -89);
            res->skipped = 1;
            break;
        default:
            break;
        }
    }

    TARN_LOG(7,
             "sctrl_do_scan() handle add_virus_info() & add_error_info() here! -- virus_found:%d, error_code:%d, "
             "nr_virus:%d, nr_error:%d\n",
             res->virus_found, res->error_code, res->nr_virus, res->nr_error_info);
    // The engine type and version strings are filled in only when the scan recorded at least one
    // virus and an engine reference is held.
    if (res->nr_virus > 0) {
        res->engine_type = TARN_ENGINE_TYPE_ZENTA;
        TARN_LOG(6, "[SCAN/%X] YxEngineType: %d", id, int(res->engine_type));
        if (engine) {
            long number = 0;
            const char *prefix = res->cloud_rating ? "pelk$oth." : "mrv$ulk.";
            int st = XQGetPatternProperty(engine->ctx, XQPP_VERSION, prefix, &number);
            if (st < 0) {
                TARN_LOG(3, "[SCAN/%X] XQGetPatternProperty() failed =0X%X", id, unsigned(st));
            } else {
                // The pattern number is split as number / 100000, then (number / 100) % 1000, then
                // number % 100. For example, 1912345 becomes "19.123.45" and 1900501 becomes
                // "19.005.01".
                snprintf(res->pattern_version, sizeof res->pattern_version, "%ld.%03d.%02d", number / 100000,
                         int(number / 100 % 1000), int(number % 100));
                if (res->cloud_rating)
                    TARN_LOG(6, "[SCAN/%X] pELK Pattern Version: %s", id, res->pattern_version);
                else
                    TARN_LOG(6, "[SCAN/%X] ZENTA Pattern Version: %s", id, res->pattern_version);
            }
            XQVERSION v {};
            if (XQGetVersion(&v) < 0) {
                TARN_LOG(3, "[SCAN/%X] sctrl_scan_callback(): XQGetVersion() failed.", id);
            } else {
                // The fourth field of the engine version is always 0.
                snprintf(res->engine_version, sizeof res->engine_version, "%u.%u.%u.%u", v.v_Major, v.v_Minor,
                         v.v_Build, 0u);
                TARN_LOG(6, "[SCAN/%X] ZENTA Version: %s", id, res->engine_version);
            }
        }
    }
    // The count is read before the release; subtracting 1 accounts for the reference this scan is
    // about to drop. It is used only for the log line.
    const int ref = __atomic_load_n(&info->ref, __ATOMIC_RELAXED) - 1;
    // The config id is copied before release_profile, because cfg belongs to info, whose reference
    // is dropped next.
    const int cfg_id = cfg->config_id;
    release_profile(info, engine);
    TARN_LOG(7, "[SCAN/%X] <--sctrl_do_scan(%p, id:%d, ref:%d) return %d", id, static_cast<void *>(obj), cfg_id, ref,
             rc);
    return rc;
}

// Returns -1 for a null result and 0 otherwise. Apart from logging, it does nothing.
int sctrl_process_suspicious_event(tarn_scan_result *res)
{
    TARN_LOG(7, "[SCANCTRL] Entering sctrl_process_suspicious_event");
    int rc = 0;
    if (!res) {
        TARN_LOG(3, "[SCANCTRL] Invalid input: sresult is NULL");
        rc = -1;
    } else {
        TARN_LOG(4, "[SCANCTRL] Function not supported on this platform");
    }
    TARN_LOG(7, "[SCANCTRL] Exiting sctrl_process_suspicious_event");
    return rc;
}

} // extern "C"
