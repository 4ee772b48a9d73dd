/* Data-type table, object info, file types through the inventory and the
 * active-content dispatch of the engine binding. */
#ifndef SCANCTRL_AM_SAP_H
#define SCANCTRL_AM_SAP_H

#include <stdint.h>

#include "tarn_event_am.h"
#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCTRL_DT_BUILTIN_ROWS 220

typedef struct sctrl_dt_row {
    int32_t type;
    int32_t sub_type;     /* -1: any */
    const char *mime;
    const char *list_a;   /* "*" or ";ext;ext;" */
    const char *list_b;
} sctrl_dt_row;

extern const sctrl_dt_row sctrl_dt_builtin[SCTRL_DT_BUILTIN_ROWS];

/* Builds the active table from the built-in rows and the override file
 * (none or unreadable: built-in rows only). */
void InitDataTypeTable(const char *path);
void ResetDataTypeTable(void);
/* Writes the active table; 0 also when path is none or cannot be opened. */
int DumpDataTypeTable(const char *path);
/* The active table (rows and count), read-only. */
const sctrl_dt_row *sctrl_dt_rows(int *count);

/* Adds an object-info entry: the table's MIME type for (type, sub_type) and
 * the extension check; *mismatch (when given) set to 1/0 when the check
 * decides. None when the list is full or memory ran out. */
tarn_scan_object_info *sctrl_add_object_info(tarn_scan_result *res, const char *member, const char *extension,
                                             int type, int sub_type, int *mismatch);

int am_engine_metainv_filetype_query(XQC ctx, XQIOPlugIn *io, tarn_scan_result *res, const char *path, int kind,
                                     int *type, int *sub_type);
int sctrl_post_exact_arch(XQC ctx, RESOURCE *member, void *user);
int am_engine_check_mime_type(XQC ctx, XQIOPlugIn *io, tarn_scan_result *res);
int am_engine_scan_active_content(XQIOPlugIn *io, tarn_scan_result *res);
void am_engine_sap_init(void);
void am_engine_sap_fini(void);

/* Markup-scanner entries used by the text and byte rows of the dispatch:
 * sapscan_scan_text and sapscan_scan_bin. Swapping them is for tests only
 * (to watch how the dispatch drives them); they are never null. */
typedef int (*sctrl_sap_scan_fn)(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding);
extern sctrl_sap_scan_fn sctrl_sap_scan_text;
extern sctrl_sap_scan_fn sctrl_sap_scan_bin;

#ifdef __cplusplus
}
#endif

#endif
