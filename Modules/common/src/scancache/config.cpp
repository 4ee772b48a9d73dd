/*
 * Keeps a process-wide table of reference-counted VM scan configurations, keyed by a text built
 * from a UUID and a scan type. A set builds and hashes a new record outside the lock, swaps it
 * into its slot under the exclusive lock, and then drops the table's reference to the old record.
 * A get takes the shared lock, adds a reference to the stored record and hands it out. Every
 * record a get returns must be given back through put, which drops that reference and frees the
 * record once no holder remains.
 */
#include "scancache/config.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <new>

#include "tarn_log.h"

namespace {

// Lookups share the lock; a set takes it alone. Reference counts are atomic,
// so dropping one needs no lock.
std::shared_mutex g_config_mutex;

// The table drops its references when the library is unloaded.
struct ConfigTable : std::map<std::string, scancache_vmconfig_s *, std::less<>> {
    // A fetch_sub returning 1 means the table held the last reference; records still held by
    // callers stay alive until their put.
    ~ConfigTable()
    {
        for (auto &entry : *this)
            if (entry.second && entry.second->refcount.fetch_sub(1) == 1)
                delete entry.second;
    }
};
ConfigTable g_configs;

// "<uuid>/%2d" into out, reusing its room (lookups run on every add and get).
void config_name_into(const char *uuid, scancache_type_t type, std::string &out)
{
    // A null UUID gives an empty prefix, so every null-UUID set and get share one key per type.
    out.assign(uuid ? uuid : "");
    const int t = static_cast<int>(type);
    // Types 0 to 9 are built by hand with the same bytes "%2d" would give: type 3 becomes "/ 3".
    // Type 12 goes through snprintf and becomes "/12".
    if (t >= 0 && t <= 9) {
        const char suffix[3] = {'/', ' ', static_cast<char>('0' + t)};
        out.append(suffix, 3);
        return;
    }
    char suffix[16];
    int n = snprintf(suffix, sizeof suffix, "/%2d", t);
    // A negative snprintf result appends nothing instead of being turned into a huge length.
    out.append(suffix, static_cast<size_t>(n > 0 ? n : 0));
}

// Fresh-string form used by set, whose name is then kept in the record.
std::string config_name(const char *uuid, scancache_type_t type)
{
    std::string name;
    config_name_into(uuid, type, name);
    return name;
}

void drop_config(scancache_vmconfig_s *c)
{
    // Only the caller whose decrement takes the count from 1 to 0 deletes; acq_rel orders every
    // holder's use of the record before that delete.
    if (c && c->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete c;
}

std::string hex(const unsigned char *d, size_t len)
{
    // Two lowercase digits per byte, high nibble first: byte 0x3c becomes "3c".
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 0xf]);
    }
    return s;
}

} // namespace

extern "C" {

void scancache_vm_cfg_set(const char *uuid, scancache_type_t type, uint32_t policy_id, uint32_t tenant_id,
                          const char *id_text)
{
    scancache_vmconfig_s *c = new (std::nothrow) scancache_vmconfig_s();
    if (!c) {
        TARN_LOG(2, "can't alloc vmconfig");
        return;
    }
    // Building the name can throw bad_alloc; catching it keeps the exception from crossing the C
    // boundary and frees the half-built record.
    try {
        c->name = config_name(uuid, type);
    } catch (const std::bad_alloc &) {
        delete c;
        TARN_LOG(2, "can't alloc vmconfig");
        return;
    }
    c->policy_id = policy_id;
    c->tenant_id = tenant_id;
    // The ids are hashed as 32-bit words in host order: the digest never
    // leaves the process.
    const char *text = id_text ? id_text : "";
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The digest covers the policy id, then the tenant id, then the id text. A null context or any
    // failing step leaves ok false, and the record is discarded with no change to the table.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, &policy_id, sizeof policy_id) == 1 &&
              EVP_DigestUpdate(ctx, &tenant_id, sizeof tenant_id) == 1 &&
              EVP_DigestUpdate(ctx, text, strlen(text)) == 1 && EVP_DigestFinal_ex(ctx, c->digest, &len) == 1;
    // EVP_MD_CTX_free accepts null, so it runs on the failure path too.
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        delete c;
        TARN_LOG(2, "can't alloc vmconfig");
        return;
    }
    TARN_LOG(7, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n", c->name.c_str(), (int)type,
             (int)policy_id, (int)tenant_id, text, hex(c->digest, sizeof c->digest).c_str());
    scancache_vmconfig_s *old;
    {
        std::unique_lock<std::shared_mutex> lock(g_config_mutex);
        // operator[] inserts a null slot for a new name, so old is null on the first set and
        // drop_config ignores it.
        scancache_vmconfig_s *&slot = g_configs[c->name];
        old = slot;
        slot = c;
    }
    // The old record is released after the lock is gone; holders from earlier gets keep it alive
    // until their put.
    drop_config(old);
}

scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t type)
{
    // The thread_local buffer keeps its capacity between calls on one thread, so repeated gets
    // avoid a new allocation; each call overwrites it.
    thread_local std::string name;
    config_name_into(uuid, type, name);
    scancache_vmconfig_s *c = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(g_config_mutex);
        auto it = g_configs.find(name);
        if (it != g_configs.end() && it->second) {
            c = it->second;
            // The reference is added while the shared lock stops a concurrent set from dropping
            // the table's reference first. Relaxed order is enough because the lock already orders
            // the read of the pointer.
            c->refcount.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (c)
        TARN_LOG(7, "get config for <%s> type %d -> policy=%d", name.c_str(), (int)type, (int)c->policy_id);
    return c;
}

// Gives back one reference from a get; a null argument is ignored.
void scancache_vm_cfg_put(scancache_vmconfig_s *config)
{
    if (!config)
        return;
    drop_config(config);
}

} // extern "C"
