/* Guest table: for every guest that received an assignment, the scan
 * configuration of each hour of the week (real-time scans), of manual and of
 * scheduled scans. Every non-null slot holds one reference on its
 * configuration.
 *
 * Guest identifiers arrive as texts that may be shorter than 48 bytes or
 * carry bytes after their NUL: records keep them zero-padded, and every
 * comparison stops at the NUL (at most 48 bytes). */
#ifndef SCANCTRL_AM_VM_H
#define SCANCTRL_AM_VM_H

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include "scanctrl_am_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCANCTRL_VM_ID_LEN 48
#define SCANCTRL_RT_SLOTS 168 /* weekday * 24 + hour, Sunday first */

extern const char SCANCTRL_AM_VM_TAG[];         /* "scanctrl_am_vm_t" */
extern const char SCANCTRL_AM_VM_MANAGER_TAG[]; /* "scanctrl_am_vm_manager_t" */

typedef struct _scanctrl_vm {
    const char *type;                         /* SCANCTRL_AM_VM_TAG */
    char vm_id[SCANCTRL_VM_ID_LEN];           /* NUL-padded */
    uint32_t conf_from_agent;
    scanctrl_am_config_info *rt_config[SCANCTRL_RT_SLOTS];
    scanctrl_am_config_info *manual_config;
    scanctrl_am_config_info *scheduled_config;
} scanctrl_am_vm;

/* The list lives outside the records, so copying a record over another
 * keeps it whole. */
typedef struct _scanctrl_am_vm_manager {
    const char *type;                         /* SCANCTRL_AM_VM_MANAGER_TAG */
    GList *vms;                               /* scanctrl_am_vm *, newest first */
    GHashTable *by_id;                        /* case-folded identifier -> the guest in vms */
    void *sctrl_manager;                      /* the module manager (back pointer) */
} scanctrl_am_vm_manager;

scanctrl_am_vm_manager *scanctrl_am_vm_manager_new(void);
void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager *manager);
const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager *manager);
const char *scanctrl_am_vm_check(const scanctrl_am_vm *vm);

scanctrl_am_vm *scanctrl_am_vm_new(void);
/* Drops every slot's reference and frees the record; returns the record, or
 * null when it was not a tagged record (then nothing is freed). */
scanctrl_am_vm *scanctrl_am_vm_delete(scanctrl_am_vm *vm);
int scanctrl_am_vm_equal(const scanctrl_am_vm *a, const scanctrl_am_vm *b);
/* A byte copy of every field; takes no references. */
scanctrl_am_vm *scanctrl_am_vm_copy(const scanctrl_am_vm *vm);
/* Insert or update; see the .cpp. */
scanctrl_am_vm *scanctrl_am_vm_add(scanctrl_am_vm_manager *manager, scanctrl_am_vm *vm);

/* Stores id (at most len bytes, up to its NUL, at most 47 characters)
 * zero-padded into vm_id. */
void scanctrl_vm_id_set(char vm_id[SCANCTRL_VM_ID_LEN], const char *id, size_t len);
/* Guest lookup by identifier text (up to its NUL, at most 48 bytes):
 * ignoring case, or exactly. Null when absent. */
scanctrl_am_vm *scanctrl_am_vm_find(const scanctrl_am_vm_manager *manager, const char *id, int ignore_case);
/* Unlinks vm from the table (the caller then deletes it). */
void scanctrl_am_vm_unlink(scanctrl_am_vm_manager *manager, scanctrl_am_vm *vm);
/* The slot a profile type selects (1 real-time at hour_of_week, 2 manual,
 * 3 scheduled), or null. */
scanctrl_am_config_info *scanctrl_am_vm_slot(const scanctrl_am_vm *vm, int profile_type, int hour_of_week);

#ifdef __cplusplus
}
#endif

#endif
