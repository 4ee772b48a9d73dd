// Global configuration and guest assignment events, and the real-time scan
// filter made from a scan configuration. Both handlers run under sctrl_mutex.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "quarantine.h"
#include "scanctrl_tarn_module.h"
#include "tarn_log.h"

namespace {

// Upper bound on a guest's profile count, enforced both by the assignment handler and by
// generate_rtscan_config; 1024 passes and 1025 is refused.
constexpr int kMaxProfiles = 1024;

// Counts the entries before the terminating null; a null list counts 0.
int list_length(char **list)
{
    int n = 0;
    while (list && list[n])
        ++n;
    return n;
}

// Deep-copies a null-terminated string list. The extra calloc slot keeps the copy null-terminated
// too.
bool copy_list(char **src, tarn_text_list *out)
{
    // An empty or null source leaves count 0 and items null, not an empty array.
    out->count = 0;
    out->items = nullptr;
    const int n = list_length(src);
    if (n == 0)
        return true;
    out->items = static_cast<char **>(calloc(size_t(n) + 1, sizeof(char *)));
    if (!out->items)
        return false;
    for (int i = 0; i < n; ++i) {
        // On a failed strdup, count still covers the strings copied so far, and the caller hands
        // the partial filter to rtscan_filter_delete.
        if (!(out->items[i] = strdup(src[i])))
            return false;
        out->count = i + 1;
    }
    return true;
}

// Lets the dump pass possibly null strings to %s.
const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Resolves one index into a slot; false (logged) when it is out of range.
bool resolve(int8_t index, int count, scanctrl_am_config_info *const *infos, scanctrl_am_config_info **slot,
             const char *what)
{
    // An index of -1 means the slot is unassigned: the slot is left as it is, and the call
    // succeeds.
    if (index == -1)
        return true;
    // Signed bytes: anything below -1 would read before the array.
    if (index < -1 || index >= count || !infos[index]) {
        // A null infos entry (a null am_config in the event) is refused with the same out-of-range
        // wording. With count 2, index 2 is refused, and index 1 is refused when entry 1 is null.
        TARN_LOG(3, "ERROR %s >= pset_am_vm_config->n_am_config index[%d] [%d]", what, int(index), count);
        return false;
    }
    *slot = infos[index];
    am_config_info_ref_inc(infos[index]);
    return true;
}

// Step 7: scan configurations that no guest slot and no scan uses go, with
// the engine object of the current scan object.
void drop_unused(sctrl_manager *m)
{
    scanctrl_am_config_manager *cm = m->config_manager;
    // cur is null when current lies outside the object table, as when no object exists yet. Then
    // records are still deleted, but their engines are not.
    sctrl_obj *cur = m->current < SCTRL_MAX_OBJS ? m->objs[m->current] : nullptr;
    GList *l = cm->configs;
    while (l) {
        auto *info = static_cast<scanctrl_am_config_info *>(l->data);
        // The next link is read first, because the current record may be unlinked and deleted
        // below.
        l = l->next;
        const int ref = __atomic_load_n(&info->ref, __ATOMIC_SEQ_CST);
        // A negative count is only logged: anything not above 0 falls through and is deleted as
        // unused.
        if (ref < 0)
            TARN_LOG(3, "scanctrl_am_config_info_t(%p) ref = %d.", static_cast<void *>(info), ref);
        if (ref > 0)
            continue;
        TARN_LOG(5, "delete am_config_info [%p]", static_cast<void *>(info));
        auto *engine = static_cast<scanctrl_am_engine_t *>(info->engine);
        // Only an engine that belongs to the current object's engine manager is deleted. Engines
        // of older objects stay with the object that may still be scanning with them.
        if (engine && cur && engine->manager == cur->engine_manager) {
            scanctrl_am_engine_manager_t *em = cur->engine_manager;
            TARN_LOG(5, "do remove engine(%d) [%p]", int(g_list_length(em->engines)), static_cast<void *>(engine));
            // The record's pointer is cleared first, so the record deleted below no longer points
            // at the freed engine.
            info->engine = nullptr;
            am_engine_delete(engine);
            TARN_LOG(5, "done remove engine(%d) [%p]", int(g_list_length(em->engines)), static_cast<void *>(engine));
        }
        // The record is unlinked from the manager's list before it is freed.
        scanctrl_am_config_manager_unlink(cm, info);
        am_config_info_delete(info);
    }
}

} // namespace

extern "C" {

void dump_global_config(const tarn_global_config *g)
{
    if (!g)
        return;
    // The whole dump is at log level 7.
    TARN_LOG(7, "conf_from_agent: %d", int(g->conf_from_agent));
    TARN_LOG(7, "[PELK Setting]");
    TARN_LOG(7, "pelk_enable = %d", int(g->pelk_enable));
    TARN_LOG(7, "global_server_enable = %d", int(g->global_server_enable));
    TARN_LOG(7, "pelk_global_server = [%s]", or_empty(g->pelk_global_server));
    TARN_LOG(7, "n_pelk_server = %d", g->n_pelk_server);
    for (int i = 0; i < g->n_pelk_server && g->pelk_servers; ++i)
        TARN_LOG(7, "pelk_servers[%d] = %s", i, or_empty(g->pelk_servers[i]));
    TARN_LOG(7, "proxy_enable = %d", int(g->proxy_enable));
    TARN_LOG(7, "proxy_addr = %s", or_empty(g->proxy_addr));
    TARN_LOG(7, "proxy_port = %d", int(g->proxy_port));
    TARN_LOG(7, "proxy_auth_enable = %d", int(g->proxy_auth_enable));
    TARN_LOG(7, "proxy_auth_user = %s", or_empty(g->proxy_auth_user));
    // Never the password itself.
    TARN_LOG(7, "proxy_auth_pass = %s", g->proxy_auth_pass && *g->proxy_auth_pass ? "***" : "");
    TARN_LOG(7, "[Quarantine Setting]");
    TARN_LOG(7, "max_quarantined_space_mb = %d", int(g->max_quarantined_space_mb));
    TARN_LOG(7, "max_guest_quarantined_space_mb = %d", int(g->max_guest_quarantined_space_mb));
    TARN_LOG(7, "max_quarantined_file_size_b = %d", int(g->max_quarantined_file_size_b));
    TARN_LOG(7, "enable_auto_purge_quarantined_folder = %d", int(g->enable_auto_purge_quarantined_folder));
    TARN_LOG(7, "[Scan Setting]");
    TARN_LOG(7, "max_file_scan_size_mb = %d", int(g->max_file_scan_size_mb));
    // Reads bit b of the 64-bit feature mask. For example, features = 1 << 63 prints ac=1 and
    // every other flag 0. Bits 63 down to 53 are shown.
    auto bit = [g](int b) { return int((g->features >> b) & 1u); };
    TARN_LOG(7,
             "[Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, relay=%d, sap=%d, hbx=%d, "
             "sensor=%d",
             bit(63), bit(62), bit(61), bit(60), bit(59), bit(58), bit(57), bit(56), bit(55), bit(54), bit(53));
}

int scanctrl_tarn_module_handle_global_config_event(sctrl_manager *m, tarn_event_t *ev, void **, uint64_t *)
{
    const auto *g = static_cast<const tarn_global_config *>(ev ? ev->payload : nullptr);
    // A missing payload is only logged and answered with 0, not an error.
    if (!g) {
        TARN_LOG(3, "NULL == pglobal_config");
        return 0;
    }
    // An agent-made configuration (1) shields against a later one that is not (0). The skip
    // returns 0 and changes nothing. An agent configuration always goes through.
    if (g->conf_from_agent == 0 && m->conf_from_agent == 1) {
        TARN_LOG(2, "global conf (%d -> %d) is configured by agent, so skip the configuration", 1, 0);
        return 0;
    }
    TARN_LOG(4, "working_objs:%d - global conf (%d -> %d) is configuring...", m->working, m->conf_from_agent,
             int(g->conf_from_agent));
    // The old switch is kept to decide below whether a restart is needed.
    const int32_t old_enable = m->pelk_enable;
    if (m->pelk_ops && m->pelk_handle) {
        // PELK is applied first: if it refuses, its code returns before any other setting changes.
        // After a refusal with 7, the size stays 0 and pelk_enable keeps its old value.
        int rc = m->pelk_ops->apply_global_config(m->pelk_handle, g);
        if (rc != 0) {
            TARN_LOG(3, "scanctrl_tarn_module_handle_global_config_event %d", rc);
            return rc;
        }
        m->pelk_enable = int32_t(g->pelk_enable);
    } else {
        TARN_LOG(5, "PELK is not available. Turn off PELK");
        // Without PELK operations or a handle, the switch is forced off whatever the event asks,
        // so a request for 1 still leaves pelk_enable 0.
        m->pelk_enable = 0;
    }
    quarantine_set_config(g);
    // A return of exactly 1 from either change function forces a restart below.
    const int c1 = on_zentax_config_change(g);
    const int c2 = on_suspicious_event_config_change(g);
    TARN_LOG(5, "final_hypersensitive_mode_enabled %d", am_engine_hypersensitive_mode());
    TARN_LOG(5, "final_suspicious_trigger_type %u", am_engine_suspicious_trigger_type());
    sctrl_sap_enable = g->active_content_enable ? 1 : 0;
    const uint32_t old_size = m->max_file_scan_size;
    // The limit is in MB, both in the manager and in the scan-wide setting.
    m->max_file_scan_size = g->max_file_scan_size_mb;
    sctrl_set_max_file_scan_size(g->max_file_scan_size_mb);
    TARN_LOG(6, "max file scan size: old[%d] MB -> now[%d] MB", int(old_size), int(g->max_file_scan_size_mb));
    TARN_LOG(7, "pelk enable: old[%d] new[%d]", old_enable, m->pelk_enable);

    int rc = 0;
    // A restart happens on the first configuration (no working object), on a PELK switch flip, or
    // when a change function reported 1. A size-only change keeps the current object, so current
    // stays 0.
    if (m->working == 0 || m->pelk_enable != old_enable || c1 == 1 || c2 == 1)
        rc = scanctrl_restart_sctrl(m);
    // The agent flag is taken only when no restart failed; a failed restart returns its code and
    // keeps the previous flag.
    if (rc == 0)
        m->conf_from_agent = int32_t(g->conf_from_agent);
    // Server checking follows the final switch, even when the restart failed.
    if (m->pelk_ops && m->pelk_handle) {
        if (m->pelk_enable) {
            TARN_LOG(6, "Need to check server, start it!");
            m->pelk_ops->start_server_check(m->pelk_handle);
        } else {
            TARN_LOG(6, "Do not need to check server, stop it!");
            m->pelk_ops->stop_server_check(m->pelk_handle);
        }
    }
    TARN_LOG(5, "PELK enable change old[%d] new[%d].", old_enable, m->pelk_enable);
    return rc;
}

int scanctrl_tarn_module_handle_am_assignment_event(sctrl_manager *m, tarn_event_t *ev, void **, uint64_t *)
{
    const auto *v = static_cast<const tarn_vm_config *>(ev ? ev->payload : nullptr);
    if (!v) {
        TARN_LOG(3, "ERROR scanctrl_tarn_module_handle_am_assignment_event()");
        return -1;
    }
    char id[TARN_VM_ID_LEN + 1] = {};
    // The event's id need not be terminated within TARN_VM_ID_LEN bytes. Copying at most that many
    // bytes into the zeroed buffer, one byte longer, always yields a C string.
    memcpy(id, v->vm_id, strnlen(v->vm_id, TARN_VM_ID_LEN));
    TARN_LOG(6, "vm [%s] conf_from_agent:%d.", id, v->conf_from_agent);
    if (v->conf_from_agent == 0) {
        scanctrl_am_vm *old = scanctrl_am_vm_find(m->vm_manager, id, 1);
        // A guest set by the agent is shielded from a non-agent document, as the global
        // configuration is. A guest not yet known goes on.
        if (old && old->conf_from_agent == 1) {
            TARN_LOG(2, "vm [%s] is configured by agent, so skip the configuration", id);
            return 0;
        }
        if (old)
            TARN_LOG(6, "vm [%s] is not configured by agent.", id);
    } else if (v->conf_from_agent == 1) {
        TARN_LOG(6, "vm [%s] is configuring by agent.", id);
    }

    auto fail = [] {
        TARN_LOG(3, "ERROR scanctrl_tarn_module_handle_am_assignment_event()");
        return -1;
    };
    const int n = v->n_am_config;
    // The count is checked before any indexing, and a positive count with a null array is refused.
    // A count of 0 passes, and then every index must be -1.
    if (n < 0 || n > kMaxProfiles || (n > 0 && !v->am_config)) {
        TARN_LOG(3, "ERROR n_am_config [%d]", n);
        return fail();
    }
    // The extra element keeps the vector non-empty when n is 0, so infos.data() is always a real
    // pointer.
    std::vector<scanctrl_am_config_info *> infos(size_t(n) + 1, nullptr);
    for (int i = 0; i < n; ++i) {
        if (!v->am_config[i])
            continue; // an index naming it fails below
        // An equal profile can come back as an existing shared record: two equal profiles end up
        // as one configuration. Records added before a failure stay in the manager, because this
        // path does not run drop_unused.
        infos[size_t(i)] = scanctrl_am_config_add(m->config_manager, v->am_config[i]);
        if (!infos[size_t(i)]) {
            TARN_LOG(3, "tarn_am_config_t_add() ERROR.");
            return fail();
        }
    }
    // The new guest record is built fully before it is added, so every failure below leaves the
    // old assignment in place.
    scanctrl_am_vm *vm = scanctrl_am_vm_new();
    if (!vm)
        return fail();
    scanctrl_vm_id_set(vm->vm_id, v->vm_id, TARN_VM_ID_LEN);
    vm->conf_from_agent = uint32_t(v->conf_from_agent);
    const tarn_am_assignment &a = v->am_assignment;
    // Resolution stops at the first bad index; the manual slot is resolved, then the scheduled
    // one, then each real-time slot in order.
    bool ok = resolve(a.manual_scan_index, n, infos.data(), &vm->manual_config, "manual_scan_index") &&
              resolve(a.schedule_scan_index, n, infos.data(), &vm->scheduled_config, "schedule_scan_index");
    for (int h = 0; ok && h < SCANCTRL_RT_SLOTS; ++h)
        ok = resolve(a.realtime_scan_index[h], n, infos.data(), &vm->rt_config[h], "realtime_scan_index");
    if (!ok) {
        scanctrl_am_vm_delete(vm);
        return fail();
    }
    scanctrl_am_vm *kept = scanctrl_am_vm_add(m->vm_manager, vm);
    // When the manager hands back a record other than vm, the new one is deleted here.
    if (kept && kept != vm)
        scanctrl_am_vm_delete(vm);
    // Runs after the new assignment holds its references, so records of the replaced assignment
    // whose count fell to 0 go now.
    drop_unused(m);

    // A local value of -1 means unset, and then the guest's flag is used; any other local value
    // wins.
    if (sctrl_xdr_wave_fields_enabled == -1) {
        final_xdr_wave_fields_enabled = v->xdrWaveFieldsEnabled;
        TARN_LOG(5, "pset_am_vm_config->xdrWaveFieldsEnabled %d", v->xdrWaveFieldsEnabled);
    } else {
        final_xdr_wave_fields_enabled = sctrl_xdr_wave_fields_enabled;
        TARN_LOG(5, "sctrl_xdr_wave_fields_enabled %d", sctrl_xdr_wave_fields_enabled);
    }
    // A nonzero local threshold wins, then a nonzero guest value. When both are 0, the final value
    // keeps what it had, which stays 128 in the tests.
    if (sctrl_process_chain_info_size_threshold_kb != 0) {
        final_process_chain_info_size_threshold_kb = sctrl_process_chain_info_size_threshold_kb;
        TARN_LOG(5, "sctrl_process_chain_info_size_threshold_kb %u", sctrl_process_chain_info_size_threshold_kb);
    } else if (v->processChainInfoSizeThresholdKB != 0) {
        final_process_chain_info_size_threshold_kb = v->processChainInfoSizeThresholdKB;
        TARN_LOG(5, "pset_am_vm_config->processChainInfoSizeThresholdKB %u", v->processChainInfoSizeThresholdKB);
    }
    TARN_LOG(5, "final_xdr_wave_fields_enabled %d", final_xdr_wave_fields_enabled);
    TARN_LOG(5, "final_process_chain_info_size_threshold_kb %u", final_process_chain_info_size_threshold_kb);
    return 0;
}

tarn_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info *info)
{
    // An info that fails the check gives no filter.
    if (!am_config_info_check(info))
        return nullptr;
    auto *f = static_cast<tarn_rtscan_filter *>(calloc(1, sizeof(tarn_rtscan_filter)));
    if (!f)
        return nullptr;
    // The four lists are copied in order. The first failure frees the partial filter and returns
    // null.
    if (!copy_list(info->extlist_Process, &f->scan_ext) || !copy_list(info->scan_dir_array, &f->scan_dir) ||
        !copy_list(info->extlist_ProcessExclude, &f->exclude_ext) ||
        !copy_list(info->exception_dir_list, &f->exclude_dir)) {
        rtscan_filter_delete(f);
        return nullptr;
    }
    // skip_network_dir is 1 only when the profile exists and its rtscan_switch is 0; a missing
    // pconfig gives 0.
    f->skip_network_dir = info->pconfig && info->pconfig->rtscan_switch == 0 ? 1u : 0u;
    return f;
}

void rtscan_filter_delete(tarn_rtscan_filter *filter)
{
    tarn_event_free_rtscan_filter(filter);
}

tarn_rtscan_config *generate_rtscan_config(const tarn_vm_config *v, scanctrl_am_config_info *const *infos)
{
    // The same 0 to 1024 count range as the assignment handler applies.
    if (!v || v->n_am_config < 0 || v->n_am_config > kMaxProfiles)
        return nullptr;
    auto *c = static_cast<tarn_rtscan_config *>(calloc(1, sizeof(tarn_rtscan_config)));
    if (!c)
        return nullptr;
    memcpy(c->vm_id, v->vm_id, TARN_VM_ID_LEN);
    // The last byte is forced to 0, so an id filling all TARN_VM_ID_LEN bytes keeps TARN_VM_ID_LEN
    // - 1 characters.
    c->vm_id[TARN_VM_ID_LEN - 1] = '\0';
    c->count = v->n_am_config;
    if (c->count > 0) {
        // An entry stays null when infos is null, when its info is null, or when
        // generate_rtscan_filter fails.
        c->filters = static_cast<tarn_rtscan_filter **>(calloc(size_t(c->count), sizeof(tarn_rtscan_filter *)));
        if (!c->filters) {
            free(c);
            return nullptr;
        }
        for (int i = 0; i < c->count && infos; ++i)
            c->filters[i] = infos[i] ? generate_rtscan_filter(infos[i]) : nullptr;
    }
    // Copies one signed byte per hour of the week; -1 marks an hour without a profile.
    memcpy(c->realtime_scan_index, v->am_assignment.realtime_scan_index, TARN_HOURS_PER_WEEK);
    c->manual_scan_index = v->am_assignment.manual_scan_index;
    c->schedule_scan_index = v->am_assignment.schedule_scan_index;
    // One hour with a profile sets the flag. For example, hour 5 set to 1 with every other hour -1
    // gives TARN_RTSCAN_HAS_HOUR_PROFILE.
    for (int h = 0; h < TARN_HOURS_PER_WEEK; ++h)
        if (v->am_assignment.realtime_scan_index[h] != -1)
            c->flags |= TARN_RTSCAN_HAS_HOUR_PROFILE;
    if (v->sensor.enabled)
        c->flags |= TARN_RTSCAN_SENSOR_ENABLED;
    return c;
}

void rtscan_config_delete(tarn_rtscan_config *config)
{
    tarn_event_free_rtscan_config(config);
}

} // extern "C"
