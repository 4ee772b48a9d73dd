#include "scancache/cache.h"

#include <openssl/evp.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include <string>
#include <unordered_map>

#include "scancache/config.h"
#include "scancache/policy.h"
#include "tarn_log.h"

/* A cache entry. It is also the blob reference handed to callers: the store
 * holds one reference and every caller of a hit one more; the last release
 * frees the blob and the entry. */
struct scancache_blob;

namespace {
// Wrapping 32-bit arithmetic: values are compared by the sign of their
// difference, computed without signed overflow.
inline int32_t wrap_diff(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Priority order: H ascending, ties by sequence number ascending.
inline bool priority_less(int32_t h1, int32_t seq1, int32_t h2, int32_t seq2)
{
    int32_t d = wrap_diff(h1, h2);
    if (d != 0)
        return d < 0;
    return wrap_diff(seq1, seq2) < 0;
}
} // namespace

struct scancache_blob {
    unsigned char key[SCANCACHE_DIGEST_LEN];
    uint32_t expire = 0;     /* absolute, seconds since the epoch */
    uint32_t cost = 0;       /* milliseconds */
    int32_t H = 0;           /* priority */
    int32_t seq = 0;         /* sequence number of the last add or hit */
    uint32_t blob_size = 0;
    void *blob = nullptr;
    std::atomic<int32_t> refs{1};
    uint32_t heap_pos = 0;   /* index of its slot in the store's heap while stored */
};

namespace {

using cachenode = scancache_blob;
using Key = std::array<unsigned char, SCANCACHE_DIGEST_LEN>;

inline int32_t wrap_add(uint32_t a, int32_t b)
{
    return static_cast<int32_t>(a + static_cast<uint32_t>(b));
}

struct KeyHash {
    size_t operator()(const Key &k) const
    {
        // The key is a SHA-256 digest: any of its words is a good hash.
        size_t h;
        memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

void burn(cachenode *e);

// Priority order of a store: a binary min-heap of slots whose position lives
// in the entry. A slot's (H, seq) may lag behind its entry's, but never above
// it: a hit that raises the priority leaves the heap alone, one that lowers it
// sifts the slot up at once, and the minimum is brought up to date before it
// is taken. The entry at the top once its slot is current is therefore the
// exact minimum, and a hit allocates nothing and usually moves nothing.
struct HeapSlot {
    int32_t H;
    int32_t seq;
    cachenode *node;
};

class PriorityHeap {
public:
    bool empty() const { return slots_.empty(); }
    size_t size() const { return slots_.size(); }
    cachenode *at(size_t i) const { return slots_[i].node; }
    void clear() { slots_.clear(); }

    void push(cachenode *e)
    {
        slots_.push_back(HeapSlot{e->H, e->seq, e});
        e->heap_pos = static_cast<uint32_t>(slots_.size() - 1);
        sift_up(slots_.size() - 1);
    }

    // After the entry's (H, seq) changed.
    void changed(cachenode *e)
    {
        HeapSlot &slot = slots_[e->heap_pos];
        if (priority_less(e->H, e->seq, slot.H, slot.seq)) {
            slot.H = e->H;
            slot.seq = e->seq;
            sift_up(e->heap_pos);
        }
    }

    // The entry of smallest priority, or null.
    cachenode *min()
    {
        while (!slots_.empty()) {
            HeapSlot &top = slots_[0];
            if (top.H == top.node->H && top.seq == top.node->seq)
                return top.node;
            top.H = top.node->H;
            top.seq = top.node->seq;
            sift_down(0);
        }
        return nullptr;
    }

    void remove(cachenode *e)
    {
        size_t pos = e->heap_pos;
        size_t last = slots_.size() - 1;
        if (pos != last) {
            cachenode *moved = slots_[last].node;
            place(pos, slots_[last]);
            slots_.pop_back();
            sift_up(pos);
            sift_down(moved->heap_pos);
        } else {
            slots_.pop_back();
        }
    }

private:
    static bool less(const HeapSlot &a, const HeapSlot &b) { return priority_less(a.H, a.seq, b.H, b.seq); }

    void place(size_t pos, const HeapSlot &slot)
    {
        slots_[pos] = slot;
        slot.node->heap_pos = static_cast<uint32_t>(pos);
    }

    void sift_up(size_t pos)
    {
        HeapSlot moving = slots_[pos];
        while (pos > 0) {
            size_t parent = (pos - 1) / 2;
            if (!less(moving, slots_[parent]))
                break;
            place(pos, slots_[parent]);
            pos = parent;
        }
        place(pos, moving);
    }

    void sift_down(size_t pos)
    {
        HeapSlot moving = slots_[pos];
        const size_t n = slots_.size();
        for (;;) {
            size_t child = 2 * pos + 1;
            if (child >= n)
                break;
            if (child + 1 < n && less(slots_[child + 1], slots_[child]))
                ++child;
            if (!less(slots_[child], moving))
                break;
            place(pos, slots_[child]);
            pos = child;
        }
        place(pos, moving);
    }

    std::vector<HeapSlot> slots_;
};

struct Store {
    std::mutex mutex;
    PriorityHeap priority;
    std::unordered_map<Key, cachenode *, KeyHash> by_key;
    int32_t L = 0;
    int32_t N = 0;
    uint32_t capacity = SCANCACHE_DEFAULT_CAPACITY;
    uint32_t next_seq = 0;
    scancache_stats *stats = nullptr;

    // Entries still stored when the library is unloaded are burnt.
    ~Store()
    {
        for (size_t i = 0; i < priority.size(); ++i)
            burn(priority.at(i));
    }
};

Store g_stores[SCANCACHE_NR_TYPES];
std::atomic<time_t (*)(void)> g_clock{nullptr};

const char *const kLabels[SCANCACHE_NR_TYPES] = {"AM", "AM-S", "AM-RT", "IM"};

uint32_t now_seconds()
{
    time_t (*clock)(void) = g_clock.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(clock ? clock() : time(nullptr));
}

// Types 0 and 1 share store 0.
Store &store_of(scancache_type_t type)
{
    return g_stores[type == SCANCACHE_TYPE_AM_S ? SCANCACHE_TYPE_AM : type];
}

bool valid_type(scancache_type_t type)
{
    return static_cast<uint32_t>(type) < SCANCACHE_NR_TYPES;
}

void burn(cachenode *e)
{
    if (e && e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free(e->blob);
        delete e;
    }
}

Key key_of(const cachenode *e)
{
    Key k;
    memcpy(k.data(), e->key, k.size());
    return k;
}

// Removes an entry from both trees; the caller burns it.
void unlink_locked(Store &s, cachenode *e)
{
    s.priority.remove(e);
    s.by_key.erase(key_of(e));
    s.N--;
}

void store_add(Store &s, cachenode *e, uint32_t cost)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    e->cost = cost;
    e->seq = static_cast<int32_t>(s.next_seq++);
    if (s.stats)
        s.stats->add++;
    if (s.N >= 0 && static_cast<uint32_t>(s.N) >= s.capacity) {
        cachenode *victim = s.priority.min();
        if (!victim) {
            burn(e);
            return;
        }
        const int32_t victim_seq = victim->seq;
        s.L = victim->H;
        unlink_locked(s, victim);
        burn(victim);
        if (s.stats)
            s.stats->evict++;
        TARN_LOG(7, "evict entry seq=%d N->%d L->%d", victim_seq, s.N, s.L);
    }
    e->H = wrap_add(cost, s.L);
    // Sequence numbers are unique until they wrap, so an equal (H, seq) in
    // the order cannot occur; an equal key is the collision.
    if (!s.by_key.emplace(key_of(e), e).second) {
        burn(e);
        if (s.stats)
            s.stats->collision++;
        return;
    }
    s.priority.push(e);
    s.N++;
    if (s.stats)
        s.stats->size = static_cast<uint32_t>(s.N);
    TARN_LOG(7, "added entry seq=%d cost=%d expire=%d(%ld) H=%d N->%d, L=%d", e->seq, (int)e->cost, (int)e->expire,
             static_cast<long>(static_cast<int64_t>(e->expire) - static_cast<int64_t>(now_seconds())), e->H, s.N,
             s.L);
}

// The entry with one more reference for the caller, or null.
cachenode *store_get(Store &s, const Key &key, uint32_t now)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stats)
        s.stats->query++;
    auto it = s.by_key.find(key);
    if (it == s.by_key.end()) {
        TARN_LOG(7, "not found in cache");
        if (s.stats)
            s.stats->miss++;
        return nullptr;
    }
    cachenode *e = it->second;
    if (e->expire >= now) {
        int64_t refresh = e->cost;
        int64_t left_ms = (static_cast<int64_t>(e->expire) - static_cast<int64_t>(now)) * 1000;
        if (left_ms < refresh) {
            refresh = left_ms;
            TARN_LOG(7, "truncate cost to remaining expiry %d ms", (int)refresh);
        }
        int32_t H = wrap_add(static_cast<uint32_t>(refresh), s.L);
        TARN_LOG(7, "refresh entry H -> L(%d) + cost %d = %d", s.L, (int)refresh, H);
        e->seq = static_cast<int32_t>(s.next_seq++);
        e->H = H;
        s.priority.changed(e);
        if (s.stats)
            s.stats->hit++;
        e->refs.fetch_add(1, std::memory_order_relaxed);
        return e;
    }
    TARN_LOG(7, "remove expired entry from cache");
    unlink_locked(s, e);
    burn(e);
    if (s.stats) {
        s.stats->expire++;
        s.stats->size = static_cast<uint32_t>(s.N);
    }
    return nullptr;
}

void store_resize(Store &s, uint32_t capacity)
{
    uint32_t cap = capacity ? capacity : SCANCACHE_DEFAULT_CAPACITY;
    std::lock_guard<std::mutex> lock(s.mutex);
    while (s.N > 0 && static_cast<uint32_t>(s.N) > cap) {
        cachenode *victim = s.priority.min();
        if (!victim)
            break;
        unlink_locked(s, victim);
        burn(victim);
    }
    s.capacity = cap;
    if (s.stats) {
        s.stats->max = cap;
        s.stats->size = static_cast<uint32_t>(s.N);
    }
}

void store_flush(Store &s)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    for (size_t i = 0; i < s.priority.size(); ++i)
        burn(s.priority.at(i));
    s.priority.clear();
    s.by_key.clear();
    s.N = 0;
    if (s.stats)
        s.stats->size = 0;
}

std::string hex_blank(const void *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    const auto *d = static_cast<const unsigned char *>(data);
    std::string s;
    s.reserve(len * 3);
    for (size_t i = 0; d && i < len; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 0xf]);
        s.push_back(' ');
    }
    return s;
}

const EVP_MD *sha256()
{
    // Fetched once: an implicit fetch per digest is slow with OpenSSL 3.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

struct MdCtx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// The key of a file: name, policy id, times and size, extra bytes, the
// configuration digest and, when the policy says so, the USN. Words are fed
// in host order; the key never leaves the process.
bool make_key(const char *file_name, uint32_t policy_id, const _tarn_file_attr_basic *attr, const void *extra,
              uint32_t extra_len, const scancache_vmconfig_s *config, bool use_usn, Key &out)
{
    thread_local MdCtx md;
    const EVP_MD *type = sha256();
    if (!md.ctx || !type)
        return false;
    const uint64_t ctime = attr ? attr->ctime : 0, mtime = attr ? attr->mtime : 0, size = attr ? attr->size : 0;
    const uint64_t usn = (attr && use_usn) ? attr->usn : 0;
    if (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 7))
        TARN_LOG(7, "hashing key policy_id=%d use_usn=%d ctime=%lu mtime=%lu size=%lu usn=%d digest=%s extra=%s",
                 (int)policy_id, use_usn ? 1 : 0, (unsigned long)ctime, (unsigned long)mtime, (unsigned long)size,
                 (int)usn, config ? hex_blank(config->digest, sizeof config->digest).c_str() : "",
                 hex_blank(extra, extra_len).c_str());
    // The digest's input, gathered once: one update instead of eight. The
    // last input and its key are kept per thread, so the add that follows a
    // missed lookup of the same file does not hash it again.
    thread_local std::string input;
    thread_local std::string last_input;
    thread_local Key last_key;
    thread_local bool have_last = false;
    input.clear();
    if (file_name)
        input.append(file_name);
    input.append(reinterpret_cast<const char *>(&policy_id), sizeof policy_id);
    input.append(reinterpret_cast<const char *>(&ctime), sizeof ctime);
    input.append(reinterpret_cast<const char *>(&mtime), sizeof mtime);
    input.append(reinterpret_cast<const char *>(&size), sizeof size);
    if (extra && extra_len)
        input.append(static_cast<const char *>(extra), extra_len);
    if (config)
        input.append(reinterpret_cast<const char *>(config->digest), sizeof config->digest);
    if (use_usn)
        input.append(reinterpret_cast<const char *>(&usn), sizeof usn);
    bool ok;
    if (have_last && input == last_input) {
        out = last_key;
        ok = true;
    } else {
        unsigned int len = 0;
        ok = EVP_DigestInit_ex(md.ctx, type, nullptr) == 1 &&
             EVP_DigestUpdate(md.ctx, input.data(), input.size()) == 1 &&
             EVP_DigestFinal_ex(md.ctx, out.data(), &len) == 1 && len == out.size();
        have_last = ok;
        if (ok) {
            last_input = input;
            last_key = out;
        }
    }
    if (ok && (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 7)))
        TARN_LOG(7, "hashkey -> %s", hex_blank(out.data(), out.size()).c_str());
    return ok;
}

} // namespace

extern "C" {

const void *scancache_blob_data(const scancache_blob *ref)
{
    return ref ? ref->blob : nullptr;
}

uint32_t scancache_blob_size(const scancache_blob *ref)
{
    return ref ? ref->blob_size : 0;
}

void scancache_blob_release(scancache_blob *ref)
{
    burn(ref);
}

const char *scancache_type_label(scancache_type_t type)
{
    return valid_type(type) ? kLabels[type] : nullptr;
}

void scancache_add(const char *uuid, scancache_type_t type, const char *file_name, int32_t cost_ms,
                   const _tarn_file_attr_basic *attr, const void *extra, uint32_t extra_len, void *blob,
                   uint32_t blob_size)
{
    if (!valid_type(type)) {
        free(blob);
        return;
    }
    // Without the file's times and size the key would be its name alone, and
    // any later content of the file would find this result.
    if (!attr) {
        TARN_LOG(3, "scancache_add fn=%s without file attributes, not adding", file_name ? file_name : "");
        free(blob);
        return;
    }
    scancache_vmconfig_s *config = scancache_vm_cfg_get(uuid, type);
    if (!config) {
        free(blob);
        return;
    }
    scancache_policy_s *policy = scancache_policy_get(config->tenant_id, config->policy_id);
    if (!policy) {
        free(blob);
        scancache_vm_cfg_put(config);
        return;
    }
    if (!policy->match(file_name)) {
        TARN_LOG(6, "scancache policy match(%s) -> false not adding", file_name ? file_name : "");
        free(blob);
        scancache_policy_put(policy);
        scancache_vm_cfg_put(config);
        return;
    }
    cachenode *e = new (std::nothrow) cachenode();
    if (!e) {
        TARN_LOG(3, "alloc node failed");
        free(blob);
        scancache_policy_put(policy);
        scancache_vm_cfg_put(config);
        return;
    }
    e->expire = now_seconds() + policy->expiry;
    e->blob = blob;
    e->blob_size = blob_size;
    Key key;
    if (!make_key(file_name, config->policy_id, attr, extra, extra_len, config, policy->use_usn, key)) {
        TARN_LOG(3, "hash node failed");
        burn(e);
        scancache_policy_put(policy);
        scancache_vm_cfg_put(config);
        return;
    }
    memcpy(e->key, key.data(), key.size());
    // A clock stepped back gives a negative cost: it counts as 0.
    uint32_t cost = cost_ms < 0 ? 0u : static_cast<uint32_t>(cost_ms);
    store_add(store_of(type), e, cost);
    TARN_LOG(7, "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u extra-sz=%d blob %p #%d",
             uuid ? uuid : "", file_name ? file_name : "", (int)type, (int)config->policy_id, (int)cost,
             (unsigned)(attr ? attr->size : 0), (int)extra_len, blob, (int)blob_size);
    scancache_policy_put(policy);
    scancache_vm_cfg_put(config);
}

int scancache_get(const char *uuid, scancache_type_t type, const char *file_name,
                  const _tarn_file_attr_basic *attr, const void *extra, uint32_t extra_len, scancache_blob **blob,
                  uint32_t *blob_size)
{
    if (blob)
        *blob = nullptr;
    if (blob_size)
        *blob_size = 0;
    TARN_LOG(7, "scancache_get uuid=%s type=%d fn=%s", uuid ? uuid : "", (int)type, file_name ? file_name : "");
    if (!valid_type(type))
        return 0;
    if (!attr) {
        TARN_LOG(3, "scancache_get fn=%s without file attributes: no hit", file_name ? file_name : "");
        return 0;
    }
    scancache_vmconfig_s *config = scancache_vm_cfg_get(uuid, type);
    scancache_policy_s *policy = nullptr;
    if (config) {
        TARN_LOG(7, "scancache_get get config policy->%d", (int)config->policy_id);
        policy = scancache_policy_get(config->tenant_id, config->policy_id);
    }
    int status = 0;
    Key key;
    if (make_key(file_name, policy ? policy->policy_id : 0, attr, extra, extra_len, config,
                 policy && policy->use_usn, key)) {
        cachenode *e = store_get(store_of(type), key, now_seconds());
        if (e) {
            if (policy && policy->match(file_name)) {
                TARN_LOG(7, "scancache fn=%s hit in cache", file_name ? file_name : "");
                if (blob) {
                    *blob = e;
                    if (blob_size)
                        *blob_size = e->blob_size;
                    e = nullptr; // the caller's reference now
                } else if (blob_size) {
                    *blob_size = e->blob_size;
                }
                status = 1;
            } else {
                TARN_LOG(6, "fn=%s scancache hit but excluded by policy", file_name ? file_name : "");
            }
            burn(e);
        } else {
            TARN_LOG(7, "scancache fn=%s not in cache", file_name ? file_name : "");
        }
    }
    scancache_policy_put(policy);
    scancache_vm_cfg_put(config);
    TARN_LOG(7, "scancache fn=%s cache status -> %d", file_name ? file_name : "", status);
    return status;
}

void scancache_cfg(const scancache_config_s *config)
{
    if (!config)
        return;
    TARN_LOG(7, "resizing caches to im=%d am=%d am-rt=%d", (int)config->im, (int)config->am, (int)config->am_rt);
    store_resize(g_stores[SCANCACHE_TYPE_IM], config->im);
    store_resize(g_stores[SCANCACHE_TYPE_AM], config->am);
    store_resize(g_stores[SCANCACHE_TYPE_AM_RT], config->am_rt);
}

void scancache_cfgstats(scancache_type_t type, scancache_stats *stats)
{
    if (!valid_type(type))
        return;
    Store &s = g_stores[type];
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stats = stats;
    if (stats)
        stats->max = s.capacity;
}

void scancache_flush(scancache_type_t type)
{
    if (!valid_type(type))
        return;
    store_flush(store_of(type));
}

void scancache_flush_all(void)
{
    for (int t = 0; t < SCANCACHE_NR_TYPES; ++t)
        scancache_flush(static_cast<scancache_type_t>(t));
}

scancache_time_s scancache_stamp(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return scancache_time_s{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
}

int32_t scancache_cost(const scancache_time_s *start, const scancache_time_s *end)
{
    if (!start || !end)
        return 0;
    int64_t sec = static_cast<int64_t>(end->sec) - static_cast<int64_t>(start->sec);
    int64_t usec = static_cast<int64_t>(end->usec) - static_cast<int64_t>(start->usec);
    if (end->usec < start->usec) {
        sec -= 1;
        usec += 1000000;
    }
    int64_t ms = sec * 1000 + usec / 1000;
    if (ms < 0)
        return 0;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

int32_t scancache_entry_count(scancache_type_t type)
{
    if (!valid_type(type))
        return -1;
    Store &s = store_of(type);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.N;
}

int32_t scancache_ageing_value(scancache_type_t type)
{
    if (!valid_type(type))
        return -1;
    Store &s = store_of(type);
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.L;
}

void scancache_set_clock(time_t (*now)(void))
{
    g_clock.store(now, std::memory_order_relaxed);
}

} // extern "C"
