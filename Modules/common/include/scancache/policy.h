/* Scan-cache policies: which file names may be cached (comma-separated glob
 * patterns to include and exclude), how long an entry stays valid and whether
 * the file's update sequence number is part of the key.
 *
 * Policies are reference-counted: a policy replaced while a caller holds it
 * stays valid until that caller puts it back. */
#ifndef TARN_SCANCACHE_POLICY_H
#define TARN_SCANCACHE_POLICY_H

#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct scancache_policy_s {
    std::atomic<int32_t> refcount{1}; /* the table's reference and each holder's */
    uint32_t tenant_id = 0;
    uint32_t policy_id = 0;
    std::string includes;        /* as configured */
    std::string excludes;
    uint32_t expiry = 0;         /* seconds an entry stays valid */
    bool use_usn = false;

    virtual ~scancache_policy_s() = default;
    /* True when a file of this name may be cached. */
    virtual bool match(const char *file_name) const = 0;
};

struct PatternSpecDeleter {
    void operator()(GPatternSpec *p) const { g_pattern_spec_free(p); }
};
using PatternMap = std::map<std::string, std::unique_ptr<GPatternSpec, PatternSpecDeleter>>;

/* A pattern as matched: plain shapes ("x", "x*", "*x", "*x*", "*") are
 * compared directly, others go to GLib. */
struct CompiledPattern {
    enum Kind { Exact, Prefix, Suffix, Contains, Glob } kind;
    std::string literal;
    const GPatternSpec *spec;
};

class PolicyWrapper : public scancache_policy_s {
public:
    PolicyWrapper(uint32_t tenant, uint32_t policy, uint32_t expiry_s, bool usn, const char *inc, const char *exc);
    bool match(const char *file_name) const override;

    /* Pattern map of a comma-separated text (lower-cased items, empty items
     * skipped, repeats once). */
    static PatternMap build_map(const char *text);

    PatternMap include_map;
    PatternMap exclude_map;

private:
    static std::vector<CompiledPattern> compile(const PatternMap &map);
    std::vector<CompiledPattern> includes_compiled_;
    std::vector<CompiledPattern> excludes_compiled_;
    bool needs_reversed_ = false;
};

struct PolicyKey {
    uint32_t tenant_id;
    uint32_t policy_id;
    bool operator<(const PolicyKey &o) const
    {
        return tenant_id != o.tenant_id ? tenant_id < o.tenant_id : policy_id < o.policy_id;
    }
};

extern "C" {
#else
typedef struct scancache_policy_s scancache_policy_s;
#endif

void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry, int use_usn,
                          const char *includes, const char *excludes);
/* The policy with one more reference, or null. */
struct scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id);
/* Drops one reference (null allowed); the last one destroys the policy. */
void scancache_policy_put(struct scancache_policy_s *policy);
int scancache_policy_match(const struct scancache_policy_s *policy, const char *file_name);

#ifdef __cplusplus
}
#endif

#endif
