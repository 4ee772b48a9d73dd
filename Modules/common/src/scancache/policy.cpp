/*
 * Stores reference-counted file-name policies keyed by tenant and policy id, and tests file names
 * against their include and exclude patterns. A set parses the comma-separated pattern texts into
 * lower-cased GLib pattern specs. It sorts each spec into a cheap literal test or a full glob and
 * swaps the finished policy into the table under the exclusive lock. A get hands out the stored
 * policy with one added reference, which the caller returns through put. Matching lower-cases the
 * name and reverses it only when some pattern needs GLib's glob matcher. It accepts the name when
 * an include hits, or when there are no includes, and no exclude hits.
 */
#include "scancache/policy.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "tarn_log.h"

namespace {

// Lookups share the lock; a set takes it alone. Reference counts are atomic,
// so dropping one needs no lock.
std::shared_mutex g_policy_mutex;

// The table drops its references when the library is unloaded.
struct PolicyTable : std::map<PolicyKey, scancache_policy_s *> {
    // A fetch_sub returning 1 means the table held the last reference; policies still held by
    // callers live on until their put.
    ~PolicyTable()
    {
        for (auto &entry : *this)
            if (entry.second && entry.second->refcount.fetch_sub(1) == 1)
                delete entry.second;
    }
};
PolicyTable g_policies;

// Lower-cased copy of a valid UTF-8 text into `out`; false when the text is
// not valid UTF-8 or cannot be converted. ASCII texts take a fast path with
// the same result as GLib's down-casing.
bool utf8_lower(const char *text, std::string &out)
{
    // text must not be null, since strlen reads it before any check.
    size_t len = strlen(text);
    bool ascii = true;
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            ascii = false;
            break;
        }
    // ASCII-only text maps just A to Z: "ReadMe.TXT" becomes "readme.txt", and every other byte is
    // copied unchanged.
    if (ascii) {
        out.resize(len);
        for (size_t i = 0; i < len; ++i) {
            char c = text[i];
            out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        return true;
    }
    // GLib's down-casing expects valid UTF-8: check it first.
    if (!g_utf8_validate(text, static_cast<gssize>(len), nullptr))
        return false;
    // g_utf8_strdown returns a newly allocated string, copied into out and then released with
    // g_free.
    gchar *lower = g_utf8_strdown(text, static_cast<gssize>(len));
    if (!lower)
        return false;
    out.assign(lower);
    g_free(lower);
    return true;
}

// `reversed` is the name reversed by characters: GLib needs it for tail
// patterns ("*.exe") and would otherwise make it anew for every pattern.
bool any_match(const std::vector<CompiledPattern> &patterns, const std::string &name, const std::string &reversed)
{
    // Returns at the first pattern that hits, so the order of the patterns affects only speed.
    for (const CompiledPattern &p : patterns) {
        const std::string &lit = p.literal;
        bool hit = false;
        switch (p.kind) {
        case CompiledPattern::Exact:
            hit = name == lit;
            break;
        case CompiledPattern::Prefix:
            // compare clamps the length at the name's end: literal "ab" against name "a" compares
            // "a" with "ab" and misses.
            hit = name.compare(0, lit.size(), lit) == 0;
            break;
        case CompiledPattern::Suffix:
            // The size check comes first so the start offset cannot wrap below zero.
            hit = name.size() >= lit.size() && name.compare(name.size() - lit.size(), lit.size(), lit) == 0;
            break;
        case CompiledPattern::Contains:
            // An empty literal is found at position 0, so the Contains kind made from "*" or "**"
            // hits every name.
            hit = name.find(lit) != std::string::npos;
            break;
        case CompiledPattern::Glob:
            // GLib takes a non-const spec. It is given the name's byte length, the name and its
            // character reversal.
            hit = g_pattern_spec_match(const_cast<GPatternSpec *>(p.spec), name.size(), name.c_str(),
                                       reversed.c_str());
            break;
        }
        if (hit)
            return true;
    }
    return false;
}

void reverse_utf8(const std::string &text, std::string &out)
{
    // A byte reversal is right only for ASCII. It is kept when no byte is 0x80 or above; otherwise
    // it is replaced by GLib's character-wise reversal, so multi-byte characters stay whole.
    out.assign(text.rbegin(), text.rend());
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii)
        return;
    gchar *r = g_utf8_strreverse(text.c_str(), static_cast<gssize>(text.size()));
    out.assign(r);
    g_free(r);
}

void drop_policy(scancache_policy_s *p)
{
    // Only the decrement that takes the count from 1 to 0 deletes; acq_rel orders every holder's
    // use before that delete.
    if (p && p->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete p;
}

} // namespace

// Keeps the raw texts for logging, then builds the maps and the compiled lists from them; a null
// include or exclude text becomes an empty one.
PolicyWrapper::PolicyWrapper(uint32_t tenant, uint32_t policy, uint32_t expiry_s, bool usn, const char *inc,
                             const char *exc)
{
    tenant_id = tenant;
    policy_id = policy;
    expiry = expiry_s;
    use_usn = usn;
    includes = inc ? inc : "";
    excludes = exc ? exc : "";
    include_map = build_map(inc);
    exclude_map = build_map(exc);
    includes_compiled_ = compile(include_map);
    excludes_compiled_ = compile(exclude_map);
    // needs_reversed_ turns true if any entry in either list is a Glob. match uses it to skip
    // building the reversed name.
    for (const auto *list : {&includes_compiled_, &excludes_compiled_})
        for (const CompiledPattern &p : *list)
            needs_reversed_ = needs_reversed_ || p.kind == CompiledPattern::Glob;
}

std::vector<CompiledPattern> PolicyWrapper::compile(const PatternMap &map)
{
    std::vector<CompiledPattern> out;
    for (const auto &entry : map) {
        const std::string &text = entry.first;
        // The spec pointer is borrowed from the map entry, so the map must outlive the compiled
        // list.
        CompiledPattern p{CompiledPattern::Glob, std::string(), entry.second.get()};
        const bool lead = !text.empty() && text.front() == '*';
        // The size above 1 keeps a lone "*" from counting as both a leading and a trailing star.
        const bool trail = text.size() > 1 && text.back() == '*';
        std::string lit = text.substr(lead ? 1 : 0, text.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
        // A literal test replaces the spec when no wildcard is left inside: "*.exe" becomes Suffix
        // ".exe", "tmp*" Prefix "tmp", "*log*" Contains "log", and "a.txt" Exact. Anything else,
        // such as "a?c" or "*a*b", stays Glob.
        if (text == "*") {
            p.kind = CompiledPattern::Contains;
        } else if (lit.find_first_of("*?") == std::string::npos) {
            p.kind = lead ? (trail ? CompiledPattern::Contains : CompiledPattern::Suffix)
                          : (trail ? CompiledPattern::Prefix : CompiledPattern::Exact);
            p.literal = lit;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Splits on commas and skips empty items, so "a,,b" gives two entries. Each item is lower-cased,
// and of items that are equal after lower-casing only the first is kept: "A.txt,a.TXT" yields one
// entry. An item that fails conversion or compilation is logged and dropped without failing the
// rest.
PatternMap PolicyWrapper::build_map(const char *text)
{
    PatternMap map;
    if (!text || !*text)
        return map;
    const char *p = text;
    while (true) {
        const char *comma = strchr(p, ',');
        std::string item = comma ? std::string(p, comma) : std::string(p);
        if (!item.empty()) {
            std::string lower;
            if (!utf8_lower(item.c_str(), lower)) {
                TARN_LOG(2, "Can't convert utf8 string to lower cases.");
            } else if (!map.count(lower)) {
                GPatternSpec *spec = g_pattern_spec_new(lower.c_str());
                if (!spec)
                    TARN_LOG(2, "Can't allocate pattern spec.");
                else
                    map.emplace(lower, std::unique_ptr<GPatternSpec, PatternSpecDeleter>(spec));
            }
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    return map;
}

bool PolicyWrapper::match(const char *file_name) const
{
    // With no patterns at all, with a null name, or with a name that is not valid UTF-8, the name
    // is accepted.
    if (include_map.empty() && exclude_map.empty())
        return true;
    if (!file_name)
        return true;
    // Thread-local buffer: names are matched on every add and lookup.
    thread_local std::string lower;
    thread_local std::string reversed;
    if (!utf8_lower(file_name, lower))
        return true;
    // When no glob is present, reversed keeps this thread's stale contents, but only Glob patterns
    // read it.
    if (needs_reversed_)
        reverse_utf8(lower, reversed);
    // Exclusions win: a name that hits both lists is rejected.
    bool included = include_map.empty() || any_match(includes_compiled_, lower, reversed);
    if (!included)
        return false;
    return !any_match(excludes_compiled_, lower, reversed);
}

extern "C" {

void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry, int use_usn,
                          const char *includes, const char *excludes)
{
    TARN_LOG(7, "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s", (int)tenant_id,
             (int)policy_id, (int)expiry, use_usn, includes ? includes : "", excludes ? excludes : "");
    // Patterns are compiled before the lock is taken; the policy never
    // changes once stored, so match runs without a lock.
    scancache_policy_s *fresh = nullptr;
    // A failed allocation stores a null slot, which get reports as no policy.
    try {
        // Only the low bit of use_usn counts, so 2 means false.
        fresh = new PolicyWrapper(tenant_id, policy_id, expiry, (use_usn & 1) != 0, includes, excludes);
    } catch (const std::bad_alloc &) {
        fresh = nullptr;
    }
    if (!fresh)
        TARN_LOG(2, "Can't create PolicyWrapper object");
    scancache_policy_s *old;
    {
        std::unique_lock<std::shared_mutex> lock(g_policy_mutex);
        // operator[] inserts a null slot for a new key, so old is null on the first set.
        scancache_policy_s *&slot = g_policies[PolicyKey{tenant_id, policy_id}];
        old = slot;
        slot = fresh;
    }
    // The old policy is released after the lock is gone; earlier holders keep it alive until their
    // put.
    drop_policy(old);
}

scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id)
{
    scancache_policy_s *p = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(g_policy_mutex);
        auto it = g_policies.find(PolicyKey{tenant_id, policy_id});
        if (it != g_policies.end() && it->second) {
            p = it->second;
            // The reference is taken under the shared lock, so a concurrent set cannot free the
            // policy before the count rises.
            p->refcount.fetch_add(1, std::memory_order_relaxed);
        }
    }
    TARN_LOG(7, "get policy tenant_id=%d policy_id=%d -> %s", (int)tenant_id, (int)policy_id, p ? "found" : "none");
    return p;
}

void scancache_policy_put(scancache_policy_s *policy)
{
    if (!policy)
        return;
    drop_policy(policy);
}

// A null policy gives 0 (no match), unlike a null name, which match accepts.
int scancache_policy_match(const scancache_policy_s *policy, const char *file_name)
{
    if (!policy)
        return 0;
    TARN_LOG(7, "check %s against policy includes %s excludes %s", file_name ? file_name : "",
             policy->includes.c_str(), policy->excludes.c_str());
    return policy->match(file_name) ? 1 : 0;
}

} // extern "C"
