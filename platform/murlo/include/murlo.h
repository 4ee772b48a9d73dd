/* De-duplication cache (stand-in of the outside libmurlo): remembers, per
 * store folder, which file (content SHA-1 and path SHA-1) already has a
 * backup copy and under which name. */
#ifndef MURLO_H
#define MURLO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MURLO_STATUS_HIT 0x20000002u         /* a live copy exists: nothing to do */
#define MURLO_STATUS_TTL_EXPIRED 0x20000003u /* the copy's time ran out: its old name is returned */
#define MURLO_STATUS_MISS 0xE0000001u        /* unknown: a new short name is returned ("m" and twelve
                                              * lowercase hexadecimal digits) */
#define MURLO_STATUS_BAD_PARAM 0xE0000002u   /* bad argument or name buffer too small */

/* Looks the file up. name_len: in, the buffer's size; out, the name's length
 * (without NUL). An expired entry starts a new time to live. */
uint32_t query_copy_file(const char *store_dir, const uint8_t *file_sha1, const uint8_t *path_sha1, int32_t level,
                         const char *detection, uint32_t ttl_sec, uint32_t *name_len, char *name);

/* Test hooks. Clock in seconds (0: the real clock); the next call answers
 * status, and name when given, without looking (status 0: off); reset
 * forgets every entry and hook. */
void murlo_test_set_clock(int64_t now_sec);
void murlo_test_force_answer(uint32_t status, const char *name);
void murlo_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
