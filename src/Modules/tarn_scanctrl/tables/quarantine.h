/* Quarantine store: engine-encrypted copies of quarantined files, one folder
 * per guest ("../guests/<vm id>/quarantined", relative to the working
 * folder), and the space all stores use against the global limits.
 *
 * Entry files: "<id>.qtn" (the engine backup), "<id>.inf" (host store: the
 * file's former path and a NUL, then "folder <dev>:<ino>" and a NUL, the
 * identity of the folder the file was in), "<id>.meta" (not written here;
 * removed with its entry). Sizes count in KB rounded up to 4 KiB blocks.
 *
 * An entry becomes visible only whole: ".qtn" and ".inf" are written as
 * "<name>.part", synced and renamed into place, the ".inf" first (the
 * backup is of the store's own copy and names that copy). "<id>.copy.part"
 * is the temporary copy (and the id's reservation while the entry is made;
 * a de-dup entry's copy is the cache's name alone): its name is removed
 * before the store's lock is released, so a recount never counts it (the
 * entry keeps its descriptor until the scanned file is removed).
 * quarantine_sweep removes what a crash leaves of that, by the names only
 * the store makes.
 *
 * The scanned file is removed only while it is what the entry holds: its
 * size and times (the plug-in's attribute query; without them, its content)
 * are taken before the copy and compared after the backup and right before
 * the removal. Right before the removal the content is compared with the
 * copy too whenever the times cannot tell: a host file whose last change
 * lies within a clock tick (at least 10 ms; 2 s for times in whole seconds)
 * of the first query, since a same-size write in that tick keeps its times,
 * and a guest's file always (its times are its own clock's). A change
 * undoes the entry and leaves the file: -96. */
#ifndef SCANCTRL_QUARANTINE_H
#define SCANCTRL_QUARANTINE_H

#include <stdint.h>

#include "tarn_am_config.h"
#include "tarn_event_am.h"
#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QTN_HOST_VM_ID "0000-0000-0000"
#define QTN_ROOT "../guests"
#define QTN_ID_BUF_LEN 1024
#define QTN_DEDUP_TTL_SEC 43200u
/* Name and value of the mark that earlier versions put on a temporary copy
 * named "<id>" alone; the sweep still knows such a copy by it. */
#define QTN_TEMP_MARK "user.tarn.quarantine"
#define QTN_TEMP_MARK_VALUE "temporary copy"

/* Results of quarantine_file (besides codes passed through unchanged). */
#define QTN_RC_NO_ROOM (-77)      /* too large, or the store is full */
#define QTN_RC_CREATE (-95)       /* temporary copy or ".inf" not created; bad guest id or name */
#define QTN_RC_COPY (-96)         /* the content copy failed, or the file changed before its removal */
#define QTN_RC_INF_WRITE (-97)    /* writing ".inf" failed */
#define QTN_RC_BACKUP (-72)       /* the engine backup failed with -1, -2 or -3 */
#define QTN_RC_NOT_FOUND 404       /* no such entry (restore, delete) */
/* Results of restore_file and delete_file (the entry is kept): an entry that
 * is there but not the store's own, or a store that fails the folder rule
 * (logged: why, and what to do). The command channel's code of an
 * operation that failed. */
#define QTN_RC_REFUSED (-1)
/* Results of restore_file (the entry is kept). */
#define QTN_RC_TARGET_EXISTS (-17)  /* a file already sits at the former path */
#define QTN_RC_TARGET_FOLDER (-18)  /* the former folder is gone, or reached through a link (unless it is the
                                     * very folder ".inf" keeps) */

/* Store-full state: no notice pending, notice sent, one guest query since. */
#define QTN_FULL_NONE 0
#define QTN_FULL_SENT 1
#define QTN_FULL_QUERIED 2

/* Usage record (a copy, as quarantine_get_info gives it). */
typedef struct qtn_info_t {
    int64_t last_update;   /* seconds */
    uint32_t full_state;   /* QTN_FULL_* */
    uint64_t usage;        /* KB of all guest stores */
} qtn_info_t;

/* Takes the quarantine limits of the global configuration; returns it. */
const tarn_global_config *quarantine_set_config(const tarn_global_config *config);
/* Makes an entry for the scanned file (dedup: a de-duplicated backup). */
int quarantine_file(XQIOPlugIn *io, tarn_scan_result *res, char *qid, uint64_t *size, int dedup);
/* Restores a host-store entry to its former path; 0, 404 (no such entry),
 * QTN_RC_REFUSED or another failure code. */
int restore_file(const char *qid);
/* Deletes the entry "../guests/<id>/quarantined/<name>" (no extension); 0,
 * 404, QTN_RC_REFUSED or another failure code. */
int delete_file(const char *path);
/* Removes what an interrupted entry or restore left in the host and guest
 * stores (temporary copies, partial files, ".inf"/".meta" without a whole
 * ".qtn"), one log line each. Only what the store makes is touched, known
 * by name: an entry name with the store's own suffixes, a de-dup copy name
 * (and a copy an earlier version named "<id>" alone, by its mark). Module
 * start runs it before the first recount, unless deliveries of an earlier
 * instance are still inside. */
void quarantine_sweep(void);
/* Recounts the usage of all guest stores. */
void quarantine_check_usage(void);
/* One guest query passed: steps the store-full state. */
void quarantine_reset_status(void);

/* Limits back to their defaults and the usage record cleared (a module
 * loaded again over globals that outlived its unload). */
void quarantine_reset(void);

/* The usage record, read under its lock. */
qtn_info_t quarantine_get_info(void);
/* KB that a file of n bytes counts. */
uint64_t quarantine_size_kb(uint64_t bytes);

/* Test only: the keep-alive interval of a guest backup (0: 10 s) and the
 * usage in KB. */
void quarantine_test_set_tick_ms(uint32_t ms);
void quarantine_test_set_usage(uint64_t kb);
/* Test only: called with the step's name as an entry is made ("backup"
 * written, then "inf" and "qtn" in place; the scanned file is checked after
 * "backup" and after "qtn"; "accounted": the entry is counted and the lock
 * released, the file not yet checked or removed) and restored ("restored": the file is ready in
 * the store, not yet moved), so a test can act or end there. */
void quarantine_test_set_step_hook(void (*hook)(const char *step));

#ifdef __cplusplus
}
#endif

#endif
