/* Scanning one file through the engine and the actions on a detected file. */
#ifndef SCANCTRL_AM_ENGINE_SCAN_H
#define SCANCTRL_AM_ENGINE_SCAN_H

#include <stddef.h>

#include "scanctrl_am_engine.h"
#include "tarn_event_am.h"
#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scans the scan result's target (through io when given) on a clone of the
 * engine object's context: 0, 14, or the engine scan's own result. Callers
 * read the outcome from res->virus_found. */
int am_engine_scanfile_local(XQIOPlugIn *io, scanctrl_am_engine_t *engine, const char *target,
                             tarn_scan_result *res);
/* Data type, object info, MIME lists and the active-content check. */
int am_engine_scan_content(XQC ctx, XQIOPlugIn *io, tarn_scan_result *res);

/* First action, and the second when the first failed; always 0. */
int sctrl_engine_take_action_local(XQC ctx, tarn_scan_result *res, XQIOPlugIn *io);
/* Clean on a temporary copy, written back through the plug-in. */
int am_engine_clean_virus(XQC ctx, XQIOPlugIn *io);
/* Clean on a temporary copy that replaces the plug-in's object. */
int am_engine_clean_virus_local(XQC ctx, XQIOPlugIn *io);
/* Removes the temporary copies of cleans that a crash cut short (module
 * start, while no scan runs). */
void am_engine_sweep_clean_copies(void);

int backup_file(const char *source, const char *tmpl);
int save_file(const void *data, size_t len, const char *tmpl);

#ifdef __cplusplus
}
#endif

#endif
