/* Custom suspicious-object list files: "BrambleListCDF.dat" (objects of
 * source type 0) and "BrambleListUDF.dat" (all others), written by the
 * command channel and read by the scan engine binding.
 *
 * Layout, big-endian whatever the host: a 4-byte entry count, then one
 * 64-byte entry per object, in document order. */
#ifndef TARN_BRAMBLE_LIST_H
#define TARN_BRAMBLE_LIST_H

#define TARN_BRAMBLE_CDF_FILE "BrambleListCDF.dat"
#define TARN_BRAMBLE_UDF_FILE "BrambleListUDF.dat"
#define TARN_BRAMBLE_CDF_TMP_FILE "BrambleListCDF.tmp"
#define TARN_BRAMBLE_UDF_TMP_FILE "BrambleListUDF.tmp"

#define TARN_BRAMBLE_COUNT_SIZE 4 /* u32 entry count before the entries */
#define TARN_BRAMBLE_ENTRY_SIZE 64

/* Offsets inside one entry. */
#define TARN_BRAMBLE_OFF_FILTER_CRC 0   /* u32: the filter CRC text read as a hexadecimal number */
#define TARN_BRAMBLE_OFF_SOURCE_TYPE 4  /* u32 */
#define TARN_BRAMBLE_OFF_ACTION 8       /* u32: engine action code, 255 none */
#define TARN_BRAMBLE_OFF_RESERVED1 12   /* u32 zero */
#define TARN_BRAMBLE_OFF_EXPIRE_TIME 16 /* u64 seconds */
#define TARN_BRAMBLE_OFF_SHA1 24        /* 20 bytes */
#define TARN_BRAMBLE_SHA1_SIZE 20
#define TARN_BRAMBLE_OFF_RULE_NAME 44   /* NUL-padded; a 16-byte name has no NUL */
#define TARN_BRAMBLE_RULE_NAME_SIZE 16
#define TARN_BRAMBLE_OFF_RESERVED2 60   /* u32 zero */

#endif
