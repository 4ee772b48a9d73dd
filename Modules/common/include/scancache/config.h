/* Per-guest configuration of the scan cache: for each guest and cache type,
 * the policy that applies and the digest of the guest's cache configuration
 * that goes into every key. Records are reference-counted: one replaced while
 * a caller holds it stays valid until that caller puts it back. */
#ifndef TARN_SCANCACHE_CONFIG_H
#define TARN_SCANCACHE_CONFIG_H

#include <stdint.h>

#include "scancache/cache.h"

#ifdef __cplusplus
#include <atomic>
#include <string>
extern "C" {
#endif

#define SCANCACHE_DIGEST_LEN 32

#ifdef __cplusplus
struct scancache_vmconfig_s {
    std::atomic<int32_t> refcount{1}; /* the map's reference and each holder's */
    std::string name;            /* "<guest>/<type as %2d>" */
    uint32_t policy_id = 0;
    unsigned char digest[SCANCACHE_DIGEST_LEN] = {};
    uint32_t tenant_id = 0;
};
#else
typedef struct scancache_vmconfig_s scancache_vmconfig_s;
#endif

void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy_id, uint32_t tenant_id,
                          const char *id_text);
/* The configuration with one more reference, or null. */
struct scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type);
/* Drops one reference (null allowed); the last one destroys it. */
void scancache_vm_cfg_put(struct scancache_vmconfig_s *config);

#ifdef __cplusplus
}
#endif

#endif
