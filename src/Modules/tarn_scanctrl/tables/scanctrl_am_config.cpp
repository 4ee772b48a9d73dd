// Scan configurations: one pre-parsed, counted copy per distinct profile, and
// the exclusion decision every scan asks first.
#include "scanctrl_am_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "grelt.h"
#include "tarn_event.h"
#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_records_alloc.h"
#include "zenta.h"

extern "C" {
// The tags are compared by address, not by content, so a record passes am_config_info_check or
// scanctrl_am_config_manager_check only if its type field was set from this very array.
const char SCANCTRL_AM_CONFIG_INFO_TAG[] = "scanctrl_am_config_info_t";
const char SCANCTRL_AM_CONFIG_MANAGER_TAG[] = "scanctrl_am_config_manager_t";
}

namespace {

// Set through scanctrl_am_config_set_engine_factory; while it is null, scanctrl_am_config_add
// leaves a new record's engine unset.
scanctrl_engine_new_fn g_engine_factory = nullptr;

// Both slash and backslash count, so host paths and guest paths written with backslashes split
// alike.
bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// A null pointer and an empty string are treated alike.
bool is_empty(const char *s)
{
    return !s || !*s;
}

// Frees the record's parts and the record (counts are the caller's concern).
void free_record(scanctrl_am_config_info *info)
{
    tarn_event_free_am_config(info->pconfig);
    // These are the nine lists am_config_info_new splits; a list that was never split is null,
    // which am_config_strfreev accepts.
    char **lists[] = {info->scan_dir_array,
                      info->exception_file_list,
                      info->exception_dir_list,
                      info->extlist_ProcessExclude,
                      info->extlist_ProcessBlock,
                      info->extlist_Process,
                      info->mime_typelist_ProcessExclude,
                      info->mime_typelist_ProcessBlock,
                      info->mime_typelist_Process};
    for (char **l : lists)
        am_config_strfreev(l);
    // Clearing the tag means am_config_info_check no longer accepts the record.
    info->type = nullptr;
    free(info);
}

// Frees a dropped record once nobody holds it; exactly one caller wins.
void free_if_released(scanctrl_am_config_info *info)
{
    // A record is freed only after am_config_info_delete marked it dropped and both counters are
    // at zero; exchanging freeing to 1 lets only the first of several threads reaching here
    // together go on to free it.
    if (!__atomic_load_n(&info->dropped, __ATOMIC_SEQ_CST))
        return;
    if (__atomic_load_n(&info->ref, __ATOMIC_SEQ_CST) > 0 || __atomic_load_n(&info->engine_ref, __ATOMIC_SEQ_CST) > 0)
        return;
    if (__atomic_exchange_n(&info->freeing, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    free_record(info);
}

int32_t count_add(scanctrl_am_config_info *info, int32_t *counter, int32_t delta)
{
    if (!info)
        return 0;
    // Every scan takes and drops a reference on the same profile: one
    // locked add, not a compare-and-swap loop that contending threads retry.
    const int32_t now = __atomic_add_fetch(counter, delta, __ATOMIC_SEQ_CST);
    // Only a decrement can bring a count to zero; e.g. ref going 1 to 0 on a dropped record whose
    // engine_ref is 0 frees it here, while a record not yet dropped stays at zero.
    if (delta < 0 && now <= 0)
        free_if_released(info);
    return now;
}

// ---- path comparison -------------------------------------------------------

enum class Mode { Whole, Prefix };

// Whole is a case-insensitive equality of the whole text; Prefix uses compare_values, a
// case-insensitive folder prefix that ends at a separator.
bool text_match(const char *target, const char *entry, Mode mode)
{
    if (mode == Mode::Whole)
        return strcasecmp(target, entry) == 0;
    return compare_values(target, entry) == 0;
}

// Asks the requester for the guest's volume name once.
bool known_volume(void *handle, tarn_scan_result *res)
{
    // volume_known caches the answer on the scan result, so after one success the callback is not
    // called again; a failed call leaves it unknown and is retried next time.
    if (res->volume_known)
        return true;
    if (!res->volume_name_cb)
        return false;
    // Only the first two characters of the returned name are used later, by cmp_path and
    // wildcard_matching.
    char name[4] = {0};
    uint32_t len = 4;
    int32_t status = 0;
    if (res->volume_name_cb(handle, name, &len, &status) != 0)
        return false;
    memcpy(res->volume_name, name, sizeof(res->volume_name));
    res->volume_name[sizeof(res->volume_name) - 1] = '\0';
    res->volume_known = 1;
    return true;
}

// Exception entry against the target path: true for a match.
bool cmp_path(void *handle, const char *entry, tarn_scan_result *res, Mode mode)
{
    const char *target = res->target;
    // An entry with a drive letter, such as "D:\data", is compared with the target past the mount
    // prefix: target "/mnt/a\data\f.txt" with prefix 6 leaves "\data\f.txt", which prefix-matches
    // "\data"; then the letter is checked against the guest's volume name.
    if (entry[0] && entry[0] != '\\' && entry[1] == ':' && res->mount_prefix_len > 0) {
        // Any nonzero volume status rejects drive-letter entries outright.
        if (res->volume_status)
            return false;
        // A target shorter than the prefix cannot hold it, and this keeps target plus prefix
        // inside the string.
        if (strlen(target) < res->mount_prefix_len)
            return false;
        if (!text_match(target + res->mount_prefix_len, entry + 2, mode))
            return false;
        // The volume name is asked for only after the text has matched, so the callback runs for
        // candidate matches alone.
        if (!known_volume(handle, res))
            return false;
        if (strncasecmp(entry, res->volume_name, 2) != 0)
            return false;
        TARN_LOG(7, "compare dos_volume(%s,%.*s): matched", entry, 2, res->volume_name);
        return true;
    }
    // Entries without a drive letter, entries starting with a backslash, and every entry when no
    // mount prefix is known, are compared with the full target.
    return text_match(target, entry, mode);
}

bool ext_in(char **list, const char *ext, uint32_t options)
{
    for (char **e = list; e && *e; ++e) {
        // With the wildcard option set in match_options each entry is a pattern for the extension;
        // otherwise it must equal the extension, ignoring case.
        if (options & SCANCTRL_MATCH_WILDCARD_EXT ? match_wildcard_utf8(*e, ext) != 0 : strcasecmp(*e, ext) == 0)
            return true;
    }
    return false;
}

// The pieces of a target path that the decision reads.
struct ParsedPath {
    std::string dir, name, ext;
    bool stream = false;
};

// Splits the path into folder, name and extension; a ':' after a separator starts a stream and
// ends the name, e.g. "C:\dir\a.txt:s" gives folder "C:\dir", name "a.txt", ext "txt", stream set,
// while the colon of "C:" comes before any separator and is ignored.
bool parse_path(const char *path, ParsedPath &p)
{
    // Reading at most one byte past the limit is enough to tell an over-long path without scanning
    // the rest of it.
    size_t len = strnlen(path, SCANCTRL_PATH_MAX + 1);
    if (len > SCANCTRL_PATH_MAX)
        return false;
    long last_sep = -1, last_dot = -1, stream_at = -1;
    for (size_t i = 0; i < len; ++i) {
        char c = path[i];
        // Stops on the character after the stream colon, so dots in a stream name never become the
        // extension.
        if (stream_at >= 0)
            break;
        if (is_sep(c))
            last_sep = long(i);
        else if (c == '.')
            last_dot = long(i);
        else if (c == ':' && last_sep >= 0)
            stream_at = long(i);
    }
    p.stream = stream_at >= 0;
    size_t end = p.stream ? size_t(stream_at) : len;
    // With no separator the folder is a single backslash; with the separator at index 0 it is that
    // separator alone, e.g. "/x" gives "/".
    if (last_sep < 0)
        p.dir = "\\";
    else if (last_sep == 0)
        p.dir.assign(1, path[0]);
    else
        p.dir.assign(path, size_t(last_sep));
    p.name.assign(path + last_sep + 1, end - size_t(last_sep + 1));
    // A dot before the last separator, as in "/a.b/c", is not an extension and ext stays empty.
    if (last_dot > last_sep)
        p.ext.assign(path + last_dot + 1, end - size_t(last_dot + 1));
    return true;
}

// True when a component of the path is "..": such a path does not lie where
// its text says ("/data/excl/../etc/x" is /etc/x, and further off through a
// link), so no folder or file entry may decide it by its text.
bool climbs(const char *path)
{
    // Walks separator-delimited components; only a component that is exactly ".." counts, so "..."
    // or "a..b" do not.
    for (const char *p = path; *p;) {
        const char *end = p;
        while (*end && !is_sep(*end))
            ++end;
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// The scanned file's name for wildcard matching.
const char *wildcard_name(const char *path)
{
    // A path starting with '/' is split at its last '/', any other at its last backslash, falling
    // back to '/'; a path ending in a separator gives null, so no name pattern is tried.
    const char *sep = path[0] == '/' ? strrchr(path, '/') : strrchr(path, '\\');
    if (!sep)
        sep = strrchr(path, '/');
    const char *name = sep ? sep + 1 : path;
    return *name ? name : nullptr;
}

// Payload of the process-exclusion event; path points at the caller's string, which stays valid
// because the send below is synchronous and the event is released before returning.
struct ProcExclRecord {
    uint32_t one;
    const char *path;
};

bool process_excluded(const char *process_path)
{
    tarn_event_t *ev = tarn_event_alloc(sizeof(ProcExclRecord));
    if (!ev) {
        TARN_LOG(2, "tarn_event_alloc() failed");
        return false;
    }
    ev->dst_module_id = TARN_MODULE_PROCEXCL;
    ev->src_module_id = TARN_MODULE_SCANCTRL;
    ev->event_id = TARN_EVENT_PROCEXCL_CHECK;
    auto *rec = static_cast<ProcExclRecord *>(ev->payload);
    rec->one = 1;
    rec->path = process_path;
    send_tarn_event_sync(ev);
    // Counts as excluded only when a result of at least four bytes comes back with a nonzero first
    // word; no result or a shorter one means not excluded.
    bool hit = ev->result && ev->result_size >= sizeof(uint32_t) && *static_cast<uint32_t *>(ev->result) != 0;
    tarn_event_release(ev);
    return hit;
}

// Folder, name and process steps; 0 or the code to return.
int wildcard_matching(void *handle, scanctrl_am_config_info *info, tarn_scan_result *res, const ParsedPath &p,
                      bool by_path)
{
    // The wildcard steps run only for a local volume (status 0) or a network one; any other status
    // skips all three, the process step included.
    if (res->volume_status != 0 && res->volume_status != TARN_VOLUME_NETWORK)
        return 0;
    // A folder at or past the limit skips only the folder patterns; the name and process steps
    // still run.
    if (by_path && p.dir.size() >= SCANCTRL_PATH_MAX) {
        TARN_LOG(6, "target length %d >= PATH_MAX, skip wildcard matching.", int(p.dir.size()));
    } else if (by_path && info->exception_dir_list) {
        std::string folder;
        // Host folders get a trailing '/'; guest folders get a trailing backslash and, when the
        // prefix fits, the mount prefix replaced by the volume name, e.g. "/mnt/a\data" with
        // prefix 6 and volume "D:" becomes "D:\data\".
        if (p.dir[0] == '/') {
            folder = p.dir + "/";
        } else if (known_volume(handle, res)) {
            folder = p.dir + "\\";
            size_t prefix = res->mount_prefix_len;
            if (prefix >= 2 && prefix <= folder.size())
                folder = std::string(res->volume_name, 2) + folder.substr(prefix);
        } else {
            TARN_LOG(6, "Can't get the dos name");
            // Without a volume name the folder is matched as it stands, with no trailing
            // separator.
            folder = p.dir;
        }
        for (char **e = info->exception_dir_list; *e; ++e)
            if (match_wildcard_utf8(*e, folder.c_str())) {
                TARN_LOG(7, "exclusion folder [%s] matched [%s]", *e, folder.c_str());
                return SCANCTRL_EXCL_DIRECTORY;
            }
    }
    // The name step reads only the final name, so it runs for climbing paths too.
    const char *name = wildcard_name(res->target);
    if (name && info->exception_file_list)
        for (char **e = info->exception_file_list; *e; ++e)
            if (match_wildcard_utf8(*e, name)) {
                TARN_LOG(7, "exclusion file [%s] matched [%s]", *e, name);
                return SCANCTRL_EXCL_FILE;
            }
    // One synchronous event per scan that has a process image path.
    if (!is_empty(res->process_image_path) && process_excluded(res->process_image_path))
        return SCANCTRL_EXCL_PROCESS;
    return 0;
}

} // namespace

extern "C" {

// Returns the previous factory so a caller can put it back.
scanctrl_engine_new_fn scanctrl_am_config_set_engine_factory(scanctrl_engine_new_fn fn)
{
    scanctrl_engine_new_fn old = g_engine_factory;
    g_engine_factory = fn;
    return old;
}

const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager *manager)
{
    return manager && manager->type == SCANCTRL_AM_CONFIG_MANAGER_TAG ? manager->type : nullptr;
}

const char *am_config_info_check(const scanctrl_am_config_info *info)
{
    return info && info->type == SCANCTRL_AM_CONFIG_INFO_TAG ? info->type : nullptr;
}

scanctrl_am_config_manager *scanctrl_am_config_manager_new(void)
{
    // Zeroed, so the config list starts empty and config_id starts at 0.
    auto *m = static_cast<scanctrl_am_config_manager *>(tarn_records_calloc(1, sizeof(scanctrl_am_config_manager)));
    if (!m) {
        TARN_LOG(3, "pconfig_manager calloc() failed.");
        return nullptr;
    }
    m->type = SCANCTRL_AM_CONFIG_MANAGER_TAG;
    return m;
}

void scanctrl_am_config_manager_delete(scanctrl_am_config_manager *manager)
{
    if (!scanctrl_am_config_manager_check(manager)) {
        TARN_LOG(3, "scanctrl_am_config_manager_check() failed.");
        return;
    }
    // am_config_info_delete only marks each record dropped; one still referenced outlives the list
    // and is freed by its last decrement.
    for (GList *l = manager->configs; l; l = l->next)
        am_config_info_delete(static_cast<scanctrl_am_config_info *>(l->data));
    g_list_free(manager->configs);
    manager->type = nullptr;
    free(manager);
}

void scanctrl_am_config_manager_unlink(scanctrl_am_config_manager *manager, scanctrl_am_config_info *info)
{
    if (!scanctrl_am_config_manager_check(manager)) {
        TARN_LOG(3, "scanctrl_am_config_manager_check() failed.");
        return;
    }
    // Takes the record off the list only; it is neither dropped nor freed.
    manager->configs = g_list_remove(manager->configs, info);
}

scanctrl_am_config_info *scanctrl_am_config_add(scanctrl_am_config_manager *manager, const tarn_am_config *config)
{
    if (!scanctrl_am_config_manager_check(manager)) {
        TARN_LOG(3, "ERROR tarn_am_config_t_add(): pconfig_manager type error.\n");
        return nullptr;
    }
    if (!config) {
        TARN_LOG(3, "tarn_am_config_t_add(): pconfig is NULL.");
        return nullptr;
    }
    // Profiles are shared: an equal config returns the existing record, and no reference is taken
    // here; callers count their use with am_config_info_ref_inc.
    for (GList *l = manager->configs; l; l = l->next) {
        auto *info = static_cast<scanctrl_am_config_info *>(l->data);
        if (am_config_info_check(info) && tarn_am_config_t_equal(info->pconfig, config))
            return info;
    }
    // The record owns a copy, so the caller keeps its own config.
    tarn_am_config *copy = tarn_am_config_copy(config);
    if (!copy) {
        TARN_LOG(3, "tarn_am_config_t_copy() ERROR.");
        return nullptr;
    }
    // On failure am_config_info_new has already freed the copy.
    scanctrl_am_config_info *info = am_config_info_new(copy);
    if (!info) {
        TARN_LOG(3, "am_config_info_new() ERROR.");
        return nullptr;
    }
    // The factory runs once the lists are parsed, so it sees the complete record.
    if (g_engine_factory)
        info->engine = g_engine_factory(manager->sctrl_manager, info);
    // Prepending puts the newest record first for later lookups.
    manager->configs = g_list_prepend(manager->configs, info);
    return info;
}

scanctrl_am_config_info *am_config_info_new(tarn_am_config *config)
{
    if (!config)
        return nullptr;
    auto *info = static_cast<scanctrl_am_config_info *>(tarn_records_calloc(1, sizeof(scanctrl_am_config_info)));
    if (!info) {
        TARN_LOG(3, "pconfig_info_new() failed");
        tarn_event_free_am_config(config);
        return nullptr;
    }
    info->type = SCANCTRL_AM_CONFIG_INFO_TAG;
    info->pconfig = config;
    info->create_time = info->create_time2 = time(nullptr);
    // cfg_default_on becomes the match-options bitmask that ext_in tests for
    // SCANCTRL_MATCH_WILDCARD_EXT.
    info->match_options = uint32_t(config->cfg_default_on);
    struct {
        const char *text;
        char ***list;
    } splits[] = {
        {config->scan_dir_list, &info->scan_dir_array},
        {config->exception_dir_list, &info->exception_dir_list},
        {config->exception_file_list, &info->exception_file_list},
        {config->extlist_ProcessExclude, &info->extlist_ProcessExclude},
        {config->extlist_ProcessBlock, &info->extlist_ProcessBlock},
        {config->extlist_Process, &info->extlist_Process},
        {config->mime_typelist_ProcessExclude, &info->mime_typelist_ProcessExclude},
        {config->mime_typelist_ProcessBlock, &info->mime_typelist_ProcessBlock},
        {config->mime_typelist_Process, &info->mime_typelist_Process},
    };
    for (auto &s : splits) {
        // -2 (allocation) fails the whole record; -1 (an element over the length limit) is only
        // logged and leaves that list null, so e.g. an over-long scan folder list removes the
        // scan-folder restriction.
        int rc = am_config_strsplit(s.text, config->list_allow_blank_item, s.list);
        if (rc == -2) {
            TARN_LOG(3, "pconfig_info_new() failed");
            // free_record also frees the config and any list split so far; lists not reached are
            // still null from the zeroed allocation.
            free_record(info);
            return nullptr;
        }
        if (rc != 0)
            TARN_LOG(3, "am_config_strsplit() failed");
    }
    return info;
}

void am_config_info_delete(scanctrl_am_config_info *info)
{
    if (!am_config_info_check(info))
        return;
    // Deleting a record still in use is logged but allowed: it is marked dropped and its last
    // decrement frees it.
    int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
    int32_t eref = __atomic_load_n(&info->engine_ref, __ATOMIC_SEQ_CST);
    if (ref > 0 || eref > 0)
        TARN_LOG(3, "pconfig_info_delete() but ref=%d (engine %d)", ref, eref);
    __atomic_store_n(&info->dropped, 1, __ATOMIC_SEQ_CST);
    free_if_released(info);
}

int32_t am_config_info_ref_inc(scanctrl_am_config_info *info)
{
    return info ? count_add(info, &info->ref, 1) : 0;
}

int32_t am_config_info_ref_dec(scanctrl_am_config_info *info)
{
    return info ? count_add(info, &info->ref, -1) : 0;
}

// Adapter taking void* for callbacks that release a reference.
void am_config_info_ref_dec_wrap(void *info)
{
    am_config_info_ref_dec(static_cast<scanctrl_am_config_info *>(info));
}

int32_t am_config_info_engine_ref_inc(scanctrl_am_config_info *info)
{
    return info ? count_add(info, &info->engine_ref, 1) : 0;
}

int32_t am_config_info_engine_ref_dec(scanctrl_am_config_info *info)
{
    return info ? count_add(info, &info->engine_ref, -1) : 0;
}

int32_t tarn_am_config_get_new_id(scanctrl_am_config_manager *manager)
{
    if (!manager) {
        TARN_LOG(3, "SCTRL object has NOT been initialized.");
        return -1;
    }
    // Ids start at 1, since the counter starts at zero.
    return __atomic_add_fetch(&manager->config_id, 1, __ATOMIC_SEQ_CST);
}

// One or two commas end an element; a third appends a literal comma to it.
// Empty elements are kept only with allow_blank; a text ending in commas
// ends with one more (empty) element under the same rule.
int am_config_strsplit(const char *text, int allow_blank, char ***out)
{
    *out = nullptr;
    // Null text gives a null list and success.
    if (!text)
        return 0;
    std::vector<std::string> kept;
    std::string cur;
    int commas = 0;
    auto end_element = [&](const std::string &e) {
        if (!e.empty() || allow_blank)
            kept.push_back(e);
    };
    for (const char *p = text; *p; ++p) {
        if (*p == ',') {
            // Trace: "a,b,,,c" gives "a" and "b,c"; "a,,b" gives "a" and "b"; "a,,,,b" gives "a,"
            // and "b".
            if (++commas == 3) {
                cur.push_back(',');
                commas = 0;
            }
        } else {
            if (commas > 0) {
                end_element(cur);
                cur.clear();
                commas = 0;
            }
            cur.push_back(*p);
        }
        // An over-long element fails with -1 before anything is allocated, with *out still null.
        if (cur.size() > SCANCTRL_PATH_MAX)
            return -1;
    }
    end_element(cur);
    // "a," ends with an empty element, kept only with allow_blank; "a,,," has its count reset by
    // the third comma, so it gives only "a,".
    if (commas > 0)
        end_element(std::string());
    // Text with no kept element ends like null text: a null list and 0.
    if (kept.empty())
        return 0;
    // Zeroed, so the last slot is the terminator and a partly filled list frees cleanly if a copy
    // fails.
    auto **list = static_cast<char **>(tarn_records_calloc(kept.size() + 1, sizeof(char *)));
    if (!list)
        return -2;
    for (size_t i = 0; i < kept.size(); ++i)
        if (!(list[i] = tarn_records_strdup(kept[i].c_str()))) {
            am_config_strfreev(list);
            return -2;
        }
    *out = list;
    return 0;
}

void am_config_strfreev(char **list)
{
    for (char **e = list; e && *e; ++e)
        free(*e);
    free(list);
}

// 0 means match: case-insensitive prefix ending at a component boundary, so "/data" matches
// "/data/x" but neither "/database" nor "/data" itself; a folder ending in a separator matches any
// path starting with it, and an empty folder matches any path starting with a separator.
int compare_values(const char *path, const char *directory)
{
    if (!path || !directory)
        return 1;
    size_t n = strlen(directory);
    if (strncasecmp(path, directory, n) != 0)
        return 1;
    if (n > 0 && is_sep(directory[n - 1]))
        return 0;
    if (strlen(path) <= n)
        return 1;
    return is_sep(path[n]) ? 0 : 1;
}

// 0 means scan, otherwise an SCANCTRL_EXCL_* code; steps run in order (scan folders, excluded and
// blocked extensions, wildcards, exact entries, scanned extensions) and the first hit decides.
int file_in_exclude_table(void *requester_handle, scanctrl_am_config_info *info, tarn_scan_result *res)
{
    if (!res || !res->target)
        return 0;
    ParsedPath p;
    if (!parse_path(res->target, p)) {
        TARN_LOG(3, "i >= PATH_MAX");
        return 0;
    }
    // The extension is stored on the result before the record check, so it is set even when the
    // record is rejected.
    tarn_copy_text(res->extension, sizeof(res->extension), p.ext.c_str());
    if (!am_config_info_check(info)) {
        TARN_LOG(3, "pam_config_info == NULL");
        return 0;
    }
    const uint32_t id = res->scan_id;
    // A path that climbs is scanned unless its name, extension or process
    // excludes it: no folder or file entry applies to it either way.
    const bool by_path = !climbs(res->target);
    if (!by_path)
        TARN_LOG(6, "[SCAN/%X] path climbs with '..', folder and file entries not applied: [%s]", id, res->target);

    // 2. Scan directories.
    bool manual_whole = res->request_word == 1 &&
                        (res->profile_type == TARN_PROFILE_TYPE_MANUAL || res->profile_type == TARN_PROFILE_TYPE_SCHEDULED);
    // Manual and scheduled scans with request word 1 skip the scan-folder restriction; wildcard
    // entries are ignored, so a list of only wildcards restricts nothing, and a target outside
    // every other entry is excluded as a folder.
    if (info->scan_dir_array && !manual_whole && by_path) {
        bool tried = false, found = false;
        for (char **e = info->scan_dir_array; *e && !found; ++e) {
            if (strchr(*e, '*')) {
                TARN_LOG(7, "scan_dir_array %s has wildcard, ignore.", *e);
                continue;
            }
            tried = true;
            if (cmp_path(requester_handle, *e, res, Mode::Prefix)) {
                TARN_LOG(7, "scan_dir_array  FOUND: %s continue to check!", *e);
                found = true;
            }
        }
        if (tried && !found) {
            TARN_LOG(6, "[SCAN/%X] Not in the scan_dir_array [%s]", id, res->target);
            return SCANCTRL_EXCL_DIRECTORY;
        }
    }

    // 3. Excluded and blocked extensions.
    if (!p.stream) {
        // Excluded extensions are checked before blocked ones, so an extension in both lists is
        // excluded, not blocked; stream targets skip both.
        if (ext_in(info->extlist_ProcessExclude, p.ext.c_str(), info->match_options))
            return SCANCTRL_EXCL_EXTENSION;
        if (ext_in(info->extlist_ProcessBlock, p.ext.c_str(), info->match_options))
            return SCANCTRL_EXCL_BLOCKED_EXT;
    }

    // 4. Wildcard folder, name and process.
    int rc = wildcard_matching(requester_handle, info, res, p, by_path);
    if (rc != 0)
        return rc;

    // 5. Exception files and directories; an empty directory entry would be a
    // prefix of every absolute path, so it excludes nothing.
    for (char **e = info->exception_file_list; by_path && e && *e; ++e)
        if (**e && cmp_path(requester_handle, *e, res, Mode::Whole))
            return SCANCTRL_EXCL_FILE;
    // Empty entries are skipped in both loops, and only non-climbing paths reach either.
    for (char **e = info->exception_dir_list; by_path && e && *e; ++e)
        if (**e && cmp_path(requester_handle, *e, res, Mode::Prefix))
            return SCANCTRL_EXCL_DIRECTORY;

    // 6. Scanned extensions.
    if (!p.stream && info->extlist_Process)
        return ext_in(info->extlist_Process, p.ext.c_str(), info->match_options) ? 0 : SCANCTRL_EXCL_EXTENSION;
    // Reached by stream targets, and when no scanned-extension list exists: the file is scanned.
    return 0;
}

// 1 when any pattern matches; a null type or a null list gives 0.
int scanctrl_mime_type_matching(const char *mime_type, char **patterns)
{
    if (!mime_type)
        return 0;
    for (char **e = patterns; e && *e; ++e)
        if (match_wildcard_utf8(*e, mime_type))
            return 1;
    return 0;
}

// Each offset is one past the last separator, dot or colon anywhere in the path, 0 if none; unlike
// parse_path, a colon before a separator counts too, and the path comes back unchanged.
const char *scanctrl_get_fname_offset(const char *path, int *last_sep, int *last_dot, int *last_colon)
{
    int sep = 0, dot = 0, colon = 0;
    for (int i = 0; path && path[i]; ++i) {
        if (is_sep(path[i]))
            sep = i + 1;
        else if (path[i] == '.')
            dot = i + 1;
        else if (path[i] == ':')
            colon = i + 1;
    }
    if (last_sep)
        *last_sep = sep;
    if (last_dot)
        *last_dot = dot;
    if (last_colon)
        *last_colon = colon;
    return path;
}

} // extern "C"

// ---- diagnostic print of an engine context ----------------------------------

namespace {

void xqc_section(const char *title)
{
    printf("[XQC]===================== [%s] =====================\n", title);
}

void xqc_flag(const char *name, int rc, int value)
{
    if (rc != 0)
        printf("[XQC] %-28s query failed (%d)\n", name, rc);
    else
        printf("[XQC] %-28s %s\n", name, value ? "enabled." : "disabled.");
}

void xqc_value(const char *name, int rc, long value)
{
    if (rc == XQ_RC_NOT_FOUND)
        printf("[XQC] %-28s (not set)\n", name);
    else if (rc != 0)
        printf("[XQC] %-28s query failed (%d)\n", name, rc);
    else
        printf("[XQC] %-28s %ld\n", name, value);
}

} // namespace

// Prints the engine context's settings to stdout; it returns -1 only when an extension table or
// the product id query fails, while other failed queries are printed and the dump goes on.
extern "C" int scanctrl_dump_xqc(uint64_t xqc)
{
    XQVERSION v{};
    xqc_section("Version");
    if (XQGetVersion(&v) == 0)
        printf("[XQC] engine version: %u.%u.%u\n", v.v_Major, v.v_Minor, v.v_Build);

    xqc_section("Ext");
    char buf[4096];
    struct {
        const char *name;
        int (*get)(XQC, char *, uint32_t);
    } tables[] = {{"XQGetProcessExcludeExtNameTable", XQGetProcessExcludeExtNameTable},
                  {"XQGetArchProcessExtNameTable", XQGetArchProcessExtNameTable},
                  {"XQGetArchProcessExcludeExtNameTable", XQGetArchProcessExcludeExtNameTable}};
    for (const auto &t : tables) {
        int rc = t.get(xqc, buf, sizeof buf);
        if (rc != 0) {
            printf("[XQC] %s() failed: %d\n", t.name, rc);
            return -1;
        }
        // Drops the first five characters of the function name, the "XQGet" shared by all three.
        printf("[XQC] %s: [%s]\n", t.name + 5, buf);
    }

    xqc_section("Flags");
    int flag = 0;
// Expands to one xqc_flag call per name in XQ_FLAG_LIST, calling XQGet<name>Flag for each.
#define XQC_FLAG(n) xqc_flag(#n, XQGet##n##Flag(xqc, &flag), flag);
    XQ_FLAG_LIST(XQC_FLAG)
#undef XQC_FLAG

    xqc_section("Scan Layers");
    int value = 0;
    xqc_value("DecompressLayer", XQGetDecompressLayer(xqc, &value), value);
    xqc_value("OleEmbedScanLayer", XQGetOleEmbedScanLayer(xqc, &value), value);

    xqc_section("Config");
    long item = 0;
    int rc = XQGetConfig(xqc, XQCFG_PRODUCT_ID, &item);
    // A product id that is not set is printed as "(not set)"; any other failure ends the dump.
    if (rc != 0 && rc != XQ_RC_NOT_FOUND) {
        printf("[XQC] XQGetConfig() failed: %d\n", rc);
        return -1;
    }
    xqc_value("ProductId", rc, item);
    xqc_value("PETrapSensitivity", XQGetConfig(xqc, XQCFG_PETRAP_SENSITIVITY, &item), item);
    xqc_value("GreyFlag", XQGetConfig(xqc, XQCFG_GREY_FLAG, &item), item);
    xqc_value("MiroAggressiveLevel", XQGetConfig(xqc, XQCFG_MIRO_AGGRESSIVE_LEVEL, &item), item);

    xqc_section("Path");
    if (XQGetVirusHospitalPath(xqc, buf, sizeof buf) == 0)
        printf("[XQC] hospital path: %s\n", buf);
    if (XQGetTempPath(xqc, buf, sizeof buf) == 0)
        printf("[XQC] temporary path: %s\n", buf);

    xqc_section("Limits");
    xqc_value("ExtractFileCountLimit", XQGetExtractFileCountLimit(xqc, &value), value);
    xqc_value("ExtractFileRatioLimit", XQGetExtractFileRatioLimit(xqc, &value), value);
    xqc_value("ExtractFileSizeLimit", XQGetExtractFileSizeLimit(xqc, &value), value);
    xqc_value("MemoryDecompressSize", XQGetMemoryDecompressSize(xqc, &value), value);

    xqc_section("Others");
    xqc_value("HeuristicLevel", XQGetHeuristicLevel(xqc, &value), value);
    xqc_value("XQVerboseLevel", XQGetXQVerboseLevel(xqc, &value), value);

    xqc_section("Action");
    xqc_value("AggressiveFlag", XQGetConfig(xqc, XQCFG_AGGRESSIVE_FLAG, &item), item);
    xqc_value("MailTrapFlag", XQGetConfig(xqc, XQCFG_MAILTRAP_FLAG, &item), item);

    uint32_t count = 0;
    if (XQGetVirusCount(xqc, &count) == 0)
        printf("[XQC] detections known: %u\n", count);
    return 0;
}
