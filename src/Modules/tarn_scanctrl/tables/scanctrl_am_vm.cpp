// Guest table: which scan configuration each guest uses, by hour and scan kind.
#include "scanctrl_am_vm.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "tarn_log.h"
#include "tarn_records_alloc.h"

extern "C" {
const char SCANCTRL_AM_VM_TAG[] = "scanctrl_am_vm_t";
const char SCANCTRL_AM_VM_MANAGER_TAG[] = "scanctrl_am_vm_manager_t";
}

namespace {

template <typename F>
void for_each_slot(scanctrl_am_vm *vm, F f)
{
    for (auto &s : vm->rt_config)
        f(s);
    f(vm->manual_config);
    f(vm->scheduled_config);
}

// Drops the reference of every non-null slot.
void clear_vm_config(scanctrl_am_vm *vm)
{
    for_each_slot(vm, [](scanctrl_am_config_info *&s) {
        if (s)
            am_config_info_ref_dec(s);
    });
}

// Takes one more reference for every non-null slot.
void update_vm_config(scanctrl_am_vm *vm)
{
    for_each_slot(vm, [](scanctrl_am_config_info *&s) {
        if (s)
            am_config_info_ref_inc(s);
    });
}

bool id_equal(const char *a, const char *b, bool ignore_case)
{
    return (ignore_case ? strncasecmp(a, b, SCANCTRL_VM_ID_LEN) : strncmp(a, b, SCANCTRL_VM_ID_LEN)) == 0;
}

// The index key: the identifier up to its NUL (at most 48 bytes), case
// folded the way the comparison folds it. add never lets two guests equal
// ignoring case into the table, so a key names at most one guest, and an
// exact match can only be that one.
using IdKey = char[SCANCTRL_VM_ID_LEN + 1];

const char *id_key(const char *id, IdKey k)
{
    size_t n = strnlen(id, SCANCTRL_VM_ID_LEN);
    for (size_t i = 0; i < n; ++i)
        k[i] = char(tolower(static_cast<unsigned char>(id[i])));
    k[n] = '\0';
    return k;
}

void index_add(scanctrl_am_vm_manager *m, scanctrl_am_vm *vm)
{
    if (!m->by_id)
        m->by_id = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    IdKey k;
    g_hash_table_replace(m->by_id, g_strdup(id_key(vm->vm_id, k)), vm);
}

void index_remove(scanctrl_am_vm_manager *m, scanctrl_am_vm *vm)
{
    if (!m->by_id || !vm)
        return;
    IdKey k;
    if (g_hash_table_lookup(m->by_id, id_key(vm->vm_id, k)) == vm)
        g_hash_table_remove(m->by_id, k);
}

} // namespace

extern "C" {

const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager *manager)
{
    return manager && manager->type == SCANCTRL_AM_VM_MANAGER_TAG ? manager->type : nullptr;
}

const char *scanctrl_am_vm_check(const scanctrl_am_vm *vm)
{
    return vm && vm->type == SCANCTRL_AM_VM_TAG ? vm->type : nullptr;
}

scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void)
{
    auto *m = static_cast<scanctrl_am_vm_manager *>(tarn_records_calloc(1, sizeof(scanctrl_am_vm_manager)));
    if (!m) {
        TARN_LOG(3, "pvm_manager calloc() failed.");
        return nullptr;
    }
    m->type = SCANCTRL_AM_VM_MANAGER_TAG;
    return m;
}

void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager *manager)
{
    if (!scanctrl_am_vm_manager_check(manager)) {
        TARN_LOG(3, "scanctrl_am_vm_manager_check() failed.");
        return;
    }
    for (GList *l = manager->vms; l; l = l->next)
        scanctrl_am_vm_delete(static_cast<scanctrl_am_vm *>(l->data));
    g_list_free(manager->vms);
    if (manager->by_id)
        g_hash_table_destroy(manager->by_id);
    manager->type = nullptr;
    free(manager);
}

scanctrl_am_vm *scanctrl_am_vm_new(void)
{
    auto *vm = static_cast<scanctrl_am_vm *>(tarn_records_calloc(1, sizeof(scanctrl_am_vm)));
    if (!vm) {
        TARN_LOG(3, "tarn_am_vm_new()");
        return nullptr;
    }
    vm->type = SCANCTRL_AM_VM_TAG;
    return vm;
}

scanctrl_am_vm *scanctrl_am_vm_delete(scanctrl_am_vm *vm)
{
    if (!scanctrl_am_vm_check(vm)) {
        TARN_LOG(3, "ERROR scanctrl_am_vm_delete()");
        return nullptr;
    }
    clear_vm_config(vm);
    vm->type = nullptr;
    free(vm);
    return vm;
}

int scanctrl_am_vm_equal(const scanctrl_am_vm *a, const scanctrl_am_vm *b)
{
    if (!a || !b)
        return 0;
    return id_equal(a->vm_id, b->vm_id, true) ? 1 : 0;
}

scanctrl_am_vm *scanctrl_am_vm_copy(const scanctrl_am_vm *vm)
{
    if (!scanctrl_am_vm_check(vm))
        return nullptr;
    auto *c = static_cast<scanctrl_am_vm *>(tarn_records_malloc(sizeof(scanctrl_am_vm)));
    if (c)
        memcpy(c, vm, sizeof(*c));
    return c;
}

// Called with a record whose slots hold one reference each. An existing
// guest (same identifier, ignoring case) takes the record's slots: its old
// references are dropped and one more is taken per new slot, so the caller's
// scanctrl_am_vm_delete of the given record leaves exactly one each. A new
// guest keeps the record and its references.
scanctrl_am_vm *scanctrl_am_vm_add(scanctrl_am_vm_manager *manager, scanctrl_am_vm *vm)
{
    if (!scanctrl_am_vm_manager_check(manager)) {
        TARN_LOG(3, "ERROR tarn_am_vm_add(): pvm_manager type error.\n");
        return nullptr;
    }
    if (!vm) {
        TARN_LOG(3, "scanctrl_am_vm_t_add(): pvm_in is NULL.");
        return nullptr;
    }
    scanctrl_am_vm *found = scanctrl_am_vm_find(manager, vm->vm_id, 1);
    if (found) {
        TARN_LOG(7, "pvm is found.");
        clear_vm_config(found);
        update_vm_config(vm);
        memcpy(found, vm, sizeof(*found));
        return found;
    }
    TARN_LOG(7, "vm is not found, and new vm");
    manager->vms = g_list_prepend(manager->vms, vm);
    index_add(manager, vm);
    return vm;
}

void scanctrl_vm_id_set(char vm_id[SCANCTRL_VM_ID_LEN], const char *id, size_t len)
{
    memset(vm_id, 0, SCANCTRL_VM_ID_LEN);
    if (!id)
        return;
    size_t n = strnlen(id, len < SCANCTRL_VM_ID_LEN - 1 ? len : SCANCTRL_VM_ID_LEN - 1);
    memcpy(vm_id, id, n);
}

scanctrl_am_vm *scanctrl_am_vm_find(const scanctrl_am_vm_manager *manager, const char *id, int ignore_case)
{
    if (!scanctrl_am_vm_manager_check(manager) || !id)
        return nullptr;
    if (!manager->vms)
        return nullptr;
    if (manager->by_id) {
        IdKey k;
        auto *vm = static_cast<scanctrl_am_vm *>(g_hash_table_lookup(manager->by_id, id_key(id, k)));
        return vm && id_equal(vm->vm_id, id, ignore_case != 0) ? vm : nullptr;
    }
    for (GList *l = manager->vms; l; l = l->next) {
        auto *vm = static_cast<scanctrl_am_vm *>(l->data);
        if (id_equal(vm->vm_id, id, ignore_case != 0))
            return vm;
    }
    return nullptr;
}

void scanctrl_am_vm_unlink(scanctrl_am_vm_manager *manager, scanctrl_am_vm *vm)
{
    if (!scanctrl_am_vm_manager_check(manager))
        return;
    manager->vms = g_list_remove(manager->vms, vm);
    index_remove(manager, vm);
}

scanctrl_am_config_info *scanctrl_am_vm_slot(const scanctrl_am_vm *vm, int profile_type, int hour_of_week)
{
    if (!scanctrl_am_vm_check(vm))
        return nullptr;
    switch (profile_type) {
    case TARN_PROFILE_TYPE_REALTIME:
        return hour_of_week >= 0 && hour_of_week < SCANCTRL_RT_SLOTS ? vm->rt_config[hour_of_week] : nullptr;
    case TARN_PROFILE_TYPE_MANUAL:
        return vm->manual_config;
    case TARN_PROFILE_TYPE_SCHEDULED:
        return vm->scheduled_config;
    default:
        return nullptr;
    }
}

} // extern "C"
