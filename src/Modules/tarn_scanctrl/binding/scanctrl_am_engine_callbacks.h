/* Engine callbacks and the detection judgement. The engine's user data is
 * a sctrl_scan_user: the scan result and the I/O plug-in. */
#ifndef SCANCTRL_AM_ENGINE_CALLBACKS_H
#define SCANCTRL_AM_ENGINE_CALLBACKS_H

#include "tarn_event_am.h"
#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* User data of a scan, handed to the engine and back to every callback. */
typedef struct sctrl_scan_user {
    tarn_scan_result *res;
    XQIOPlugIn *io;
} sctrl_scan_user;

/* Longest layer path text, NUL included. */
#define SCTRL_LAYER_PATH_MAX 4096

/* The 17 malware-type names, index = position. */
extern const char *const sctrl_malware_type_names[TARN_NR_MALWARE_TYPES];

int sctrl_process_file(XQC ctx, XQPFCB *pfcb, int time_code, int *action);
int sctrl_scan_callback(XQC ctx, XQPFCB *pfcb, int *action);
int sctrl_scan_error_callback(XQC ctx, XQPFCB *pfcb, int *action);
int sctrl_action_callback(XQC ctx, XQPFCB *pfcb, int *action);
int sctrl_action2_callback(XQC ctx, XQPFCB *pfcb, int *action);
int sctrl_pre_exact_arch(XQC ctx, const char *path, const char *archive_name, void *user);
int sctrl_process_ole_embed(XQC ctx, XQOLEEMBEDINFO *info, void *user);
/* Logs each record of an advanced-file-info chain; a password-protected
 * file of data type 1 / sub-type 6 counts as unscannable (-92) when no
 * error was recorded yet. Returns 0. Exported for the engine's events, not
 * registered by this module. */
int sctrl_adv_file_info_callback(XQC ctx, XQAFI *chain, void *user);

/* Writes the first (which 2) or second (3) action and its status into the
 * last virus-info entry; -1 when the list is empty. */
int sctrl_scan_set_action_result(tarn_scan_result *res, int which, int action, int status);
/* Appends a virus-info entry; -1 when the list is full or memory fails. */
int sctrl_scan_add_virus_info(tarn_scan_result *res, const char *name, const char *layer_path, int type,
                              int sub_type);
/* Appends an error-info entry (none when the list is full). */
void sctrl_scan_add_error_info(tarn_scan_result *res, const char *layer_path, int status);
/* The layer path of the control block's current object into buf (len
 * bytes, at most SCTRL_LAYER_PATH_MAX used); empty for layer 0. Names are
 * cut, never overrun. */
void sctrl_build_layer_path(const XQPFCB *pfcb, int short_form, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
