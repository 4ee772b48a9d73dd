/* File hashes of scanned files, computed by the inventory module through the
 * inventory client. Hash bits: TARN_HASH_TYPE_MD5 (0x1), TARN_HASH_TYPE_SHA1
 * (0x2: content and path SHA-1, texts and raw values), TARN_HASH_TYPE_SHA256
 * (0x4). Texts are upper-case hexadecimal. */
#ifndef SCANCTRL_HASH_VALUES_H
#define SCANCTRL_HASH_VALUES_H

#include "tarn_am_config.h"
#include "tarn_event_am.h"
#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HASH_VALUE_FILE_MIN_SIZE_MB 64u
#define HASH_VALUE_FILE_MAX_SIZE_MB 512u
#define HASH_VALUE_FILE_DEFAULT_SIZE_MB 128u

/* Results of the calculations. */
#define SCTRL_HASH_OK 0
#define SCTRL_HASH_BAD_PARAM 1
#define SCTRL_HASH_TOO_LARGE 2
#define SCTRL_HASH_NO_MEMORY 3
#define SCTRL_HASH_QUERY_FAILED 4
#define SCTRL_HASH_READ_FAILED 5

/* Fills res's hash settings from the profile; returns config. */
const tarn_am_config *SctrlHashSetConfig(const tarn_am_config *config, tarn_scan_result *res);
/* Computes the wanted types not yet computed. */
int SctrlCalculateFileHashes(XQIOPlugIn *io, tarn_scan_result *res);
/* Computes only the SHA-1 pair (for the quarantine store). */
int SctrlCalculateFileSHA1Hash(XQIOPlugIn *io, tarn_scan_result *res);

#ifdef __cplusplus
}
#endif

#endif
