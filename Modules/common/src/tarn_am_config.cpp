/*
 * Allocates, copies, compares, logs and frees the anti-malware profile, VM, global and real-time
 * scan filter records. A profile owns heap copies of its listed texts and of its behaviour-monitor
 * path exclusion, and one table of member pointers drives both freeing and deep copying. VM and
 * global records own arrays of profiles or server texts sized at creation, and their free
 * functions release each owned member before the record. Filters hold counted text lists that are
 * copied and freed deeply, one filter or an array of them at a time.
 */
#include "tarn_am_config.h"

#include <cstdlib>
#include <cstring>

#include "tarn_log.h"
#include "tarn_records_alloc.h"

extern "C" {
// New and copied profiles point at these default work paths instead of owning them, which is why
// the path fields are absent from the owned-text table and never freed.
const char tarn_am_default_path_hospital[] = "./zenta/hospital";
const char tarn_am_default_path_tmp[] = "./zenta/tmp";
const char tarn_am_default_path_extract[] = "./zenta/extract";
const char tarn_am_default_path_log[] = "./zenta/log";
}

namespace {

// The eighteen owned texts of a profile, plus the rule-exclusion copy which
// the profile owns as well (a copy that aliased it would be freed twice).
char *tarn_am_config::*const kOwnedTexts[] = {
    &tarn_am_config::extlist_ArchProcessExclude,
    &tarn_am_config::extlist_ArchProcessBlock,
    &tarn_am_config::extlist_ArchProcess,
    &tarn_am_config::extlist_ProcessExclude,
    &tarn_am_config::extlist_ProcessBlock,
    &tarn_am_config::extlist_Process,
    &tarn_am_config::scan_dir_list,
    &tarn_am_config::exception_file_list,
    &tarn_am_config::exception_dir_list,
    &tarn_am_config::exception_proc_list,
    &tarn_am_config::list_text_a,
    &tarn_am_config::list_text_b,
    &tarn_am_config::list_text_c,
    &tarn_am_config::mime_typelist_ProcessExclude,
    &tarn_am_config::mime_typelist_ProcessBlock,
    &tarn_am_config::mime_typelist_Process,
    &tarn_am_config::miro_rule_exclusion,
    &tarn_am_config::miro_rule_exclusion_copy,
};

// Frees each owned text and sets it to null, so a second call on the same profile frees nothing
// twice; null texts are fine because free ignores null.
void free_profile_texts(tarn_am_config *c)
{
    for (auto m : kOwnedTexts) {
        free(c->*m);
        c->*m = nullptr;
    }
    // The behaviour-monitor exclusion sits in a nested struct, so it is freed outside the
    // member-pointer table.
    free(c->bmConfig.path_exclusion);
    c->bmConfig.path_exclusion = nullptr;
}

bool text_equal(const char *a, const char *b)
{
    // Two nulls are equal, a null and a text are not, and two texts compare by content.
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

void free_text_list(tarn_text_list *l)
{
    // Frees the items up to count, then the array, and leaves the list empty; null items are fine
    // since free ignores them.
    if (l->items) {
        for (int32_t i = 0; i < l->count; ++i)
            free(l->items[i]);
        free(l->items);
    }
    l->items = nullptr;
    l->count = 0;
}

bool copy_text_list(const tarn_text_list *from, tarn_text_list *to)
{
    // The destination starts empty, so a failed or empty copy leaves nothing to free.
    to->count = 0;
    to->items = nullptr;
    // A non-positive count or a missing array copies as an empty list and counts as success.
    if (from->count <= 0 || !from->items)
        return true;
    to->items = static_cast<char **>(tarn_records_calloc(static_cast<size_t>(from->count), sizeof(char *)));
    if (!to->items)
        return false;
    // count is set before filling so free_text_list walks every slot on failure; slots not yet
    // filled are still null from calloc. Null source items stay null in the copy.
    to->count = from->count;
    for (int32_t i = 0; i < from->count; ++i) {
        if (from->items[i] && !(to->items[i] = tarn_records_strdup(from->items[i]))) {
            free_text_list(to);
            return false;
        }
    }
    return true;
}

// Settings 14 to 49 compared one by one: padding between them never counts.
bool settings_equal(const tarn_am_config *a, const tarn_am_config *b)
{
    // Path fields compare as pointers, so two profiles using the same default constants match. The
    // per-type action arrays compare as raw bytes with memcmp.
    return a->flags == b->flags && a->scanlayer_decompress == b->scanlayer_decompress &&
           a->scanlayer_msg == b->scanlayer_msg && a->scanlayer_ole == b->scanlayer_ole &&
           a->scanlayer_rtf == b->scanlayer_rtf && a->extract_file_count == b->extract_file_count &&
           a->extract_file_ratio == b->extract_file_ratio && a->extract_file_size == b->extract_file_size &&
           a->cfg_spyware == b->cfg_spyware && a->cfg_greyarea == b->cfg_greyarea &&
           a->cfg_product_id == b->cfg_product_id && a->cfg_PETrapSensitivity == b->cfg_PETrapSensitivity &&
           a->cfg_ScriptPatternOption == b->cfg_ScriptPatternOption && a->cfg_MailTrap == b->cfg_MailTrap &&
           a->cfg_aggressive == b->cfg_aggressive && a->cfg_strip_macro == b->cfg_strip_macro &&
           a->path_hospital == b->path_hospital && a->path_tmp == b->path_tmp &&
           a->path_extract == b->path_extract && a->path_log == b->path_log &&
           a->heuristic_level == b->heuristic_level && a->memory_decompress_size == b->memory_decompress_size &&
           a->verbose_level == b->verbose_level && a->active_action_enable == b->active_action_enable &&
           a->action_1st == b->action_1st && a->action_2nd == b->action_2nd &&
           a->action_other == b->action_other && a->action_generic == b->action_generic &&
           memcmp(a->action_1st_by_type, b->action_1st_by_type, sizeof a->action_1st_by_type) == 0 &&
           memcmp(a->action_2nd_by_type, b->action_2nd_by_type, sizeof a->action_2nd_by_type) == 0 &&
           a->cfg_scanole == b->cfg_scanole && a->cfg_scanole_exploit == b->cfg_scanole_exploit &&
           a->rtscan_switch == b->rtscan_switch && a->cpu_limit == b->cpu_limit &&
           a->cpu_usage_level == b->cpu_usage_level && a->cfg_default_on == b->cfg_default_on &&
           a->scan_mode == b->scan_mode;
}

// Substitutes "(null)" so a null text never reaches a %s conversion.
const char *nz(const char *s) { return s ? s : "(null)"; }

} // namespace

extern "C" {

tarn_am_config *tarn_event_new_am_config(void)
{
    // The zeroed allocation leaves every owned text null and every setting not listed below at
    // zero; the paths then point at the shared defaults.
    auto *c = static_cast<tarn_am_config *>(tarn_records_calloc(1, sizeof(tarn_am_config)));
    if (!c)
        return nullptr;
    c->flags = TARN_AM_CONFIG_DEFAULT_FLAGS;
    c->scanlayer_decompress = 20;
    c->scanlayer_msg = 5;
    c->scanlayer_ole = 20;
    c->scanlayer_rtf = 5;
    c->extract_file_count = 10;
    c->extract_file_ratio = 0;
    c->extract_file_size = 2147483647;
    c->cfg_spyware = 1;
    c->cfg_greyarea = 255;
    c->cfg_product_id = 2;
    c->cfg_PETrapSensitivity = 1;
    c->cfg_ScriptPatternOption = 0;
    c->cfg_MailTrap = 1;
    c->cfg_aggressive = 1;
    c->path_hospital = tarn_am_default_path_hospital;
    c->path_tmp = tarn_am_default_path_tmp;
    c->path_extract = tarn_am_default_path_extract;
    c->path_log = tarn_am_default_path_log;
    c->heuristic_level = 2;
    c->memory_decompress_size = 409600;
    c->active_action_enable = 1;
    c->action_1st = TARN_ACTION_NOT_SET;
    c->action_2nd = TARN_ACTION_NOT_SET;
    // memset writes the low byte of TARN_ACTION_NOT_SET into every byte of the array.
    memset(c->action_1st_by_type, TARN_ACTION_NOT_SET, sizeof c->action_1st_by_type);
    memset(c->action_2nd_by_type, TARN_ACTION_NOT_SET, sizeof c->action_2nd_by_type);
    c->cfg_scanole = 1;
    c->cfg_scanole_exploit = 1;
    c->rtscan_switch = 1;
    c->cpu_limit = 0;
    c->cpu_usage_level = 3;
    c->cfg_default_on = 1;
    c->scan_mode = 3;
    c->cfg_miro_aggressive_level = 4;
    memset(c->action_miro_aggressive, TARN_ACTION_NOT_SET, sizeof c->action_miro_aggressive);
    memset(c->action_2nd_miro_aggressive, TARN_ACTION_NOT_SET, sizeof c->action_2nd_miro_aggressive);
    c->overwrite_cdf_act = TARN_ACTION_NONE;
    c->overwrite_udf_act = TARN_ACTION_NONE;
    c->cfg_miro_detection_level = 2;
    c->cfg_miro_prevention_level = 2;
    return c;
}

// Frees the owned texts and then the profile; the default paths are left untouched.
void tarn_event_free_am_config(tarn_am_config *config)
{
    if (!config)
        return;
    free_profile_texts(config);
    free(config);
}

tarn_am_config *tarn_am_config_copy(const tarn_am_config *old_config)
{
    if (!old_config) {
        TARN_LOG(3, "tarn_am_config_t_copy(): pold_config is NULL.");
        return nullptr;
    }
    // The shallow struct copy below brings over all settings and path pointers; only the owned
    // texts are then replaced by duplicates.
    auto *c = static_cast<tarn_am_config *>(tarn_records_calloc(1, sizeof(tarn_am_config)));
    if (!c) {
        TARN_LOG(3, "tarn_am_config_t_copy(): calloc() failed.");
        return nullptr;
    }
    *c = *old_config;
    // Clear every owned pointer first so that a failure part-way frees only
    // what the copy made, never the source's texts.
    for (auto m : kOwnedTexts)
        c->*m = nullptr;
    c->bmConfig.path_exclusion = nullptr;
    bool ok = true;
    // Every text is tried even after a failure, so ok only records whether any duplicate failed;
    // the free below releases whichever duplicates succeeded.
    for (auto m : kOwnedTexts) {
        if (old_config->*m && !(c->*m = tarn_records_strdup(old_config->*m)))
            ok = false;
    }
    if (old_config->bmConfig.path_exclusion &&
        !(c->bmConfig.path_exclusion = tarn_records_strdup(old_config->bmConfig.path_exclusion)))
        ok = false;
    if (!ok) {
        TARN_LOG(3, "tarn_am_config_t_copy(): strdup() failed.");
        tarn_event_free_am_config(c);
        return nullptr;
    }
    // Null paths fall back to the defaults; path_extract is kept as copied.
    if (!c->path_hospital)
        c->path_hospital = tarn_am_default_path_hospital;
    if (!c->path_tmp)
        c->path_tmp = tarn_am_default_path_tmp;
    if (!c->path_log)
        c->path_log = tarn_am_default_path_log;
    return c;
}

// Returns 1 only when every compared field matches. A null on either side logs and gives 0, so
// even two nulls are unequal.
int tarn_am_config_t_equal(const tarn_am_config *a, const tarn_am_config *b)
{
    if (!a) {
        TARN_LOG(3, "[AmConfig] tarn_am_config_t_equal(): a is NULL.");
        return 0;
    }
    if (!b) {
        TARN_LOG(3, "[AmConfig] tarn_am_config_t_equal(): b is NULL.");
        return 0;
    }
    // Cheap integer fields are compared first, and texts follow by content through text_equal.
    if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item)
        return 0;
    if (!text_equal(a->exception_dir_list, b->exception_dir_list) ||
        !text_equal(a->scan_dir_list, b->scan_dir_list) ||
        !text_equal(a->exception_file_list, b->exception_file_list) ||
        !text_equal(a->exception_proc_list, b->exception_proc_list) ||
        !text_equal(a->extlist_ArchProcess, b->extlist_ArchProcess) ||
        !text_equal(a->extlist_ArchProcessExclude, b->extlist_ArchProcessExclude) ||
        !text_equal(a->extlist_Process, b->extlist_Process) ||
        !text_equal(a->extlist_ProcessBlock, b->extlist_ProcessBlock) ||
        !text_equal(a->extlist_ProcessExclude, b->extlist_ProcessExclude) ||
        !text_equal(a->list_text_c, b->list_text_c) || !text_equal(a->list_text_a, b->list_text_a) ||
        !text_equal(a->mime_typelist_Process, b->mime_typelist_Process) ||
        !text_equal(a->mime_typelist_ProcessBlock, b->mime_typelist_ProcessBlock) ||
        !text_equal(a->mime_typelist_ProcessExclude, b->mime_typelist_ProcessExclude))
        return 0;
    if (a->cfg_miro_aggressive_level != b->cfg_miro_aggressive_level ||
        a->soDetectionEnabled != b->soDetectionEnabled || a->soSubmissionEnabled != b->soSubmissionEnabled ||
        !text_equal(a->miro_rule_exclusion, b->miro_rule_exclusion))
        return 0;
    // The Miro aggressive action arrays compare as raw bytes, and the behaviour-monitor exclusion
    // compares by content.
    if (a->miro_rule_exclusion_enabled != b->miro_rule_exclusion_enabled ||
        a->cfg_miro_detection_level != b->cfg_miro_detection_level ||
        a->cfg_miro_prevention_level != b->cfg_miro_prevention_level ||
        memcmp(a->action_miro_aggressive, b->action_miro_aggressive, sizeof a->action_miro_aggressive) != 0 ||
        memcmp(a->action_2nd_miro_aggressive, b->action_2nd_miro_aggressive,
               sizeof a->action_2nd_miro_aggressive) != 0 ||
        a->overwrite_cdf_act != b->overwrite_cdf_act || a->overwrite_udf_act != b->overwrite_udf_act ||
        a->guest_feature_bits != b->guest_feature_bits || a->guest_setting != b->guest_setting ||
        !text_equal(a->bmConfig.path_exclusion, b->bmConfig.path_exclusion))
        return 0;
    // The bulk settings go last and log at level 6 when they differ.
    if (!settings_equal(a, b)) {
        TARN_LOG(6, "tarn_am_config_t_equal(): flags are not equal!\n");
        return 0;
    }
    if (a->exception_proc_wildcard_enabled != b->exception_proc_wildcard_enabled)
        return 0;
    return 1;
}

// Log helpers at level 7; DUMP_STR passes texts through nz, so null texts print as (null).
#define DUMP_INT(label, v) TARN_LOG(7, "[AmConfig] %s %d", label, (int)(v))
#define DUMP_HEX(label, v) TARN_LOG(7, "[AmConfig] %s 0x%08x", label, (unsigned)(v))
#define DUMP_STR(label, v) TARN_LOG(7, "[AmConfig] %s %s", label, nz(v))

void dump_am_config(const tarn_am_config *c)
{
    // When bit 7 of tarn_log_mask is clear, the dump returns before any formatting, so the calls
    // below cost nothing. The mask is read with a relaxed atomic load.
    if (!(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 7)) || !c)
        return;
    TARN_LOG(7, "[AmConfig] %s %p", "-->dump_am_config", static_cast<const void *>(c));
    DUMP_INT("==config_id =", c->config_id);
    DUMP_INT("==list_allow_blank_item =", c->list_allow_blank_item);
    DUMP_STR("==scan_dir_list =", c->scan_dir_list);
    DUMP_STR("==extlist_ArchProcessExclude =", c->extlist_ArchProcessExclude);
    DUMP_STR("==extlist_ArchProcessBlock =", c->extlist_ArchProcessBlock);
    DUMP_STR("==extlist_ArchProcess =", c->extlist_ArchProcess);
    DUMP_STR("==extlist_ProcessExclude =", c->extlist_ProcessExclude);
    DUMP_STR("==extlist_ProcessBlock =", c->extlist_ProcessBlock);
    DUMP_STR("==extlist_Process =", c->extlist_Process);
    DUMP_STR("==mime_typelist_ProcessExclude =", c->mime_typelist_ProcessExclude);
    DUMP_STR("==mime_typelist_ProcessBlock =", c->mime_typelist_ProcessBlock);
    DUMP_STR("==mime_typelist_Process =", c->mime_typelist_Process);
    DUMP_STR("==exception_file_list =", c->exception_file_list);
    DUMP_STR("==exception_dir_list =", c->exception_dir_list);
    DUMP_STR("==exception_proc_list =", c->exception_proc_list);
    DUMP_INT("==exception_proc_wildcard_enabled =", c->exception_proc_wildcard_enabled);
    // Flags print in hex, then bit by bit for the four scan flags.
    TARN_LOG(7, "[AmConfig] %s %08x", "==flags =", c->flags);
    DUMP_INT("==SFLAG_ACTIVE_SCAN =", (c->flags & SFLAG_ACTIVE_SCAN) != 0);
    DUMP_INT("==SFLAG_PROCESS_ALL_FILE =", (c->flags & SFLAG_PROCESS_ALL_FILE) != 0);
    DUMP_INT("==SFLAG_EXTRACT_ARCHIVE =", (c->flags & SFLAG_EXTRACT_ARCHIVE) != 0);
    DUMP_INT("==SFLAG_EXPAND_LITE =", (c->flags & SFLAG_EXPAND_LITE) != 0);
    DUMP_INT("==scanlayer_decompress =", c->scanlayer_decompress);
    DUMP_INT("==scanlayer_msg =", c->scanlayer_msg);
    DUMP_INT("==scanlayer_ole =", c->scanlayer_ole);
    DUMP_INT("==scanlayer_rtf =", c->scanlayer_rtf);
    DUMP_INT("==extract_file_count =", c->extract_file_count);
    DUMP_INT("==extract_file_ratio =", c->extract_file_ratio);
    DUMP_INT("==extract_file_size =", c->extract_file_size);
    DUMP_INT("==cfg_spyware =", c->cfg_spyware);
    DUMP_INT("==cfg_greyarea =", c->cfg_greyarea);
    DUMP_HEX("==cfg_product_id =", c->cfg_product_id);
    DUMP_INT("==cfg_PETrapSensitivity =", c->cfg_PETrapSensitivity);
    DUMP_INT("==cfg_ScriptPatternOption =", c->cfg_ScriptPatternOption);
    DUMP_INT("==cfg_MailTrap =", c->cfg_MailTrap);
    DUMP_INT("==cfg_aggressive =", c->cfg_aggressive);
    DUMP_INT("==cfg_miro_detection_level=", c->cfg_miro_detection_level);
    DUMP_INT("==cfg_miro_prevention_level=", c->cfg_miro_prevention_level);
    DUMP_INT("==MIRO rule exclusion enabled =", c->miro_rule_exclusion_enabled);
    DUMP_STR("==MIRO rule exclusion =", c->miro_rule_exclusion);
    DUMP_INT("==cfg_miro_aggressive_level=", c->cfg_miro_aggressive_level);
    DUMP_INT("==soDetectionEnabled=", c->soDetectionEnabled);
    DUMP_INT("==soSubmissionEnabled=", c->soSubmissionEnabled);
    DUMP_STR("==path_hospital =", c->path_hospital);
    DUMP_STR("==path_tmp =", c->path_tmp);
    DUMP_STR("==path_log =", c->path_log);
    DUMP_INT("==heuristic_level =", c->heuristic_level);
    DUMP_INT("==memory_decompress_size =", c->memory_decompress_size);
    DUMP_INT("==verbose_level =", c->verbose_level);
    DUMP_INT("==active_action_enable =", c->active_action_enable);
    DUMP_INT("==action_1st =", c->action_1st);
    DUMP_INT("==action_2nd =", c->action_2nd);
    DUMP_INT("==action_other =", c->action_other);
    DUMP_INT("==action_generic =", c->action_generic);
    DUMP_INT("==action MIRO aggressive level 1 =", c->action_miro_aggressive[0]);
    DUMP_INT("==action MIRO aggressive level 2 =", c->action_miro_aggressive[1]);
    DUMP_INT("==action MIRO aggressive level 3 =", c->action_miro_aggressive[2]);
    DUMP_INT("==action MIRO aggressive level 4 =", c->action_miro_aggressive[3]);
    DUMP_INT("==overwrite_cdf_act =", c->overwrite_cdf_act);
    DUMP_INT("==overwrite_udf_act =", c->overwrite_udf_act);
    DUMP_INT("==scan_mode =", c->scan_mode);
    TARN_LOG(7, "[AmConfig] ==cpu_usage_level = %d", c->cpu_usage_level);
    TARN_LOG(7, "[AmConfig] ==cpu_limit = %d", c->cpu_limit);
    TARN_LOG(7, "[AmConfig] ==config->cfg_scanole = %d", c->cfg_scanole);
    TARN_LOG(7, "[AmConfig] ==cfg_scanole_exploit = %d", c->cfg_scanole_exploit);
    TARN_LOG(7, "[AmConfig] ==BM path exclusion = %s", nz(c->bmConfig.path_exclusion));
    TARN_LOG(7, "[AmConfig] %s", "<--dump_am_config");
}

tarn_vm_config *tarn_event_new_vm_config(const char *vm_id, int count)
{
    auto *v = static_cast<tarn_vm_config *>(tarn_records_calloc(1, sizeof(tarn_vm_config)));
    if (!v)
        return nullptr;
    // A positive count allocates that many null profile slots; zero or negative leaves am_config
    // null and n_am_config zero. If the slot array fails, the record is freed and null is
    // returned.
    if (count > 0) {
        v->am_config = static_cast<tarn_am_config **>(tarn_records_calloc(static_cast<size_t>(count),
                                                                          sizeof(tarn_am_config *)));
        if (!v->am_config) {
            free(v);
            return nullptr;
        }
        v->n_am_config = count;
    }
    // am_assignment starts with every byte 0xff, unlike the rest of the zeroed record.
    memset(&v->am_assignment, 0xff, sizeof v->am_assignment);
    if (vm_id) {
        // At most 47 characters are kept; the 48th byte is always NUL.
        size_t n = strnlen(vm_id, TARN_VM_ID_LEN - 1);
        memcpy(v->vm_id, vm_id, n);
    }
    return v;
}

void tarn_event_free_sensor_config(tarn_sensor_config *sensor)
{
    if (!sensor)
        return;
    // Only the rules buffer is freed and nulled; the sensor struct is embedded in the VM record.
    free(sensor->filtering_rules);
    sensor->filtering_rules = nullptr;
}

void tarn_event_free_vm_config(tarn_vm_config *v)
{
    if (!v)
        return;
    if (v->am_config) {
        // Each profile slot is passed on, null or not, because tarn_event_free_am_config ignores
        // null.
        for (int32_t i = 0; i < v->n_am_config; ++i)
            tarn_event_free_am_config(v->am_config[i]);
        free(v->am_config);
    }
    tarn_event_free_sensor_config(&v->sensor);
    free(v->kernel_exclude_folder);
    free(v->kernel_exclude_file);
    free(v->kernel_exclude_process);
    free(v->kernel_exclude_folder_all);
    free(v->kernel_exclude_file_all);
    free(v->kernel_exclude_process_all);
    free(v);
}

tarn_global_config *tarn_event_new_global_config(int count)
{
    auto *g = static_cast<tarn_global_config *>(tarn_records_calloc(1, sizeof(tarn_global_config)));
    if (!g)
        return nullptr;
    if (count > 0) {
        // One slot more than the count: readers may walk the array to a null.
        g->pelk_servers = static_cast<char **>(tarn_records_calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
        if (!g->pelk_servers) {
            free(g);
            return nullptr;
        }
        // n_pelk_server records the count without the extra null slot.
        g->n_pelk_server = count;
    }
    return g;
}

void tarn_event_free_proxy_config(tarn_proxy_config *p)
{
    if (!p)
        return;
    // The proxy struct is embedded in its owner, so only its texts are freed, then nulled.
    free(p->addr);
    free(p->user);
    free(p->pass);
    p->addr = p->user = p->pass = nullptr;
}

void tarn_event_free_global_config(tarn_global_config *g)
{
    if (!g)
        return;
    // Server texts are freed up to n_pelk_server, not by walking to the null end.
    if (g->pelk_servers) {
        for (int32_t i = 0; i < g->n_pelk_server; ++i)
            free(g->pelk_servers[i]);
        free(g->pelk_servers);
    }
    // Each owned string of the record is listed once; an owned text added to the record must be
    // added here too, or it is never freed.
    char *texts[] = {
        g->pelk_global_server, g->proxy_addr, g->proxy_auth_user, g->proxy_auth_pass, g->qom_guid,
        g->agent_guid, g->host_guid, g->host_name, g->agent_harden_password, g->database_key,
        g->agent_version, g->tenant_guid, g->tenant_name, g->company_id, g->tolvan_server,
        g->pmq_host_guid, g->pmq_tenant_guid, g->pmq_inv_url, g->pmq_hardcode_device_key,
        g->pmq_device_key, g->pmq_backend_url, g->pmq_device_id, g->pmq_server_key,
        g->fast_track_status, g->skip_fs_type_list_rt_scan, g->cpu_label, g->sys_root_ca,
        g->filter_driver_ver, g->vfs_filter_driver_ver,
    };
    for (char *t : texts)
        free(t);
    tarn_event_free_proxy_config(&g->tolvan_proxy);
    tarn_event_free_proxy_config(&g->qom_proxy);
    free(g);
}

void tarn_event_free_rtscan_filter(tarn_rtscan_filter *f)
{
    if (!f)
        return;
    // Each of the five lists is freed deeply before the filter itself.
    free_text_list(&f->scan_ext);
    free_text_list(&f->scan_dir);
    free_text_list(&f->exclude_ext);
    free_text_list(&f->exclude_dir);
    free_text_list(&f->reserved);
    free(f);
}

tarn_rtscan_filter *tarn_event_copy_rtscan_filter(const tarn_rtscan_filter *f)
{
    if (!f)
        return nullptr;
    auto *c = static_cast<tarn_rtscan_filter *>(tarn_records_calloc(1, sizeof(tarn_rtscan_filter)));
    if (!c)
        return nullptr;
    // On any failed list the partial copy is freed. This works because the zeroed lists start
    // empty and copy_text_list leaves a failed list empty.
    if (!copy_text_list(&f->scan_ext, &c->scan_ext) || !copy_text_list(&f->scan_dir, &c->scan_dir) ||
        !copy_text_list(&f->exclude_ext, &c->exclude_ext) || !copy_text_list(&f->exclude_dir, &c->exclude_dir) ||
        !copy_text_list(&f->reserved, &c->reserved)) {
        tarn_event_free_rtscan_filter(c);
        return nullptr;
    }
    c->skip_network_dir = f->skip_network_dir;
    return c;
}

tarn_rtscan_filter **tarn_event_copy_rtscan_filters(tarn_rtscan_filter *const *filters, int count)
{
    // No input or a non-positive count gives null.
    if (!filters || count <= 0)
        return nullptr;
    auto **arr = static_cast<tarn_rtscan_filter **>(tarn_records_calloc(static_cast<size_t>(count),
                                                                        sizeof(tarn_rtscan_filter *)));
    if (!arr)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        // Null entries stay null. On failure, freeing all count slots works because slots not yet
        // reached are still null from calloc.
        if (filters[i] && !(arr[i] = tarn_event_copy_rtscan_filter(filters[i]))) {
            tarn_event_free_rtscan_filters(arr, count);
            return nullptr;
        }
    }
    return arr;
}

void tarn_event_free_rtscan_filters(tarn_rtscan_filter **filters, int count)
{
    if (!filters)
        return;
    // Frees each filter, null ones included, then the array; count must not exceed the array's
    // length.
    for (int i = 0; i < count; ++i)
        tarn_event_free_rtscan_filter(filters[i]);
    free(filters);
}

void tarn_event_free_rtscan_config(tarn_rtscan_config *c)
{
    if (!c)
        return;
    // The filter array is freed by its stored count before the config itself.
    tarn_event_free_rtscan_filters(c->filters, c->count);
    free(c);
}

} // extern "C"
