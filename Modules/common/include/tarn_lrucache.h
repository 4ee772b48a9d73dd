/* LRU and top-N caches (header only).
 *
 * TARNLruCache: keyed store of bounded size with a recency list; when full it
 * evicts the least recent entry, or (cache type 1 or 2) the second least
 * recent when that one ranks lower by use count or processing time.
 * TARNTopNCache adds a top-N report as JSON; TARNTopNScannedFilesCache keeps
 * per-file statistics of scanned files (sizes, open and close counts).
 *
 * Every public operation holds the cache's mutex for its whole run, except
 * GetTopNMetrics, which sorts and builds its JSON on a private copy. The
 * scanned-files cache, which every scan feeds, makes its adds in batches per
 * thread (AddBatched); every other operation first makes the adds still
 * waiting, so what it sees is as if each add had been made at once. */
#ifndef TARN_LRUCACHE_H
#define TARN_LRUCACHE_H

#include <cjson/cJSON.h>
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn_common.h"
#include "tarn_log.h"

/* Ranking of a cache: plain LRU, by use count, by processing time. */
enum TARNCacheType { TARN_CACHE_LRU = 0, TARN_CACHE_BY_COUNT = 1, TARN_CACHE_BY_TIME = 2 };

#define TARN_LRU_DEFAULT_CAPACITY 10000u
#define TARN_LRU_DUMP_MAX 4095

/* Map key of text keys: a view of the node's own key (a node holds the only
 * copy of its key) with the key's hash, which callers work out before they
 * take the cache's lock. */
struct TARNTextKey {
    std::string_view text;
    size_t hash = 0;
    bool operator==(const TARNTextKey &o) const { return hash == o.hash && text == o.text; }
};
struct TARNTextKeyHash {
    size_t operator()(const TARNTextKey &k) const noexcept { return k.hash; }
};

/* How a key type is looked up: the map's key, its hash, how one is made
 * from a key and how it is pointed at a node's own copy of the key. */
template <typename K>
struct TARNMapKeyOf {
    using type = K;
    using Hash = std::hash<K>;
    static type Make(const K &key) { return key; }
    static type Rebind(const K &own, const type &) { return own; }
};
template <>
struct TARNMapKeyOf<std::string> {
    using type = TARNTextKey;
    using Hash = TARNTextKeyHash;
    static type Make(const std::string &key) { return {key, std::hash<std::string_view>()(key)}; }
    static type Rebind(const std::string &own, const type &made) { return {own, made.hash}; }
};

template <typename K>
using TARNMapKey = typename TARNMapKeyOf<K>::type;

/* One entry: key, value, callbacks, statistics and its recency links. */
template <typename K, typename V>
struct TARNCacheNode {
    using DumpFn = void (*)(const K &key, const V &value, std::string &out);
    using RemoveFn = void (*)(const K &key, V &value);

    K key;
    V value;
    DumpFn dump = nullptr;
    RemoveFn remove = nullptr;
    uint64_t count = 0;     /* uses */
    uint64_t time_us = 0;   /* last processing time */
    TARNCacheNode *prev = nullptr;
    TARNCacheNode *next = nullptr;
    TARNMapKey<K> mkey{};   /* this node's key in the map */
};

/* Circular doubly linked recency list with a sentinel; most recent first. */
template <typename Node>
class TARNCacheNodeList {
public:
    TARNCacheNodeList() { head_.prev = head_.next = &head_; }
    TARNCacheNodeList(const TARNCacheNodeList &) = delete;
    TARNCacheNodeList &operator=(const TARNCacheNodeList &) = delete;

    bool Empty() const { return head_.next == &head_; }
    Node *First() const { return Empty() ? nullptr : head_.next; }
    Node *Last() const { return Empty() ? nullptr : head_.prev; }
    /* The node before n towards the least recent end, or null. */
    Node *Older(Node *n) const { return n->next == &head_ ? nullptr : n->next; }
    void PushFront(Node *n)
    {
        n->prev = &head_;
        n->next = head_.next;
        head_.next->prev = n;
        head_.next = n;
    }
    static void Unlink(Node *n)
    {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->prev = n->next = nullptr;
    }
    void MoveToFront(Node *n)
    {
        if (head_.next == n)
            return;
        Unlink(n);
        PushFront(n);
    }

private:
    Node head_;
};

/* Lookup map of the caches: hashed (a lookup is one hash and a compare;
 * nothing here iterates the map in key order). */
template <typename K, typename V>
using TARNDefaultMap = std::unordered_map<TARNMapKey<K>, TARNCacheNode<K, V> *, typename TARNMapKeyOf<K>::Hash>;

template <typename K, typename V, typename Map = TARNDefaultMap<K, V>>
class TARNLruCache {
public:
    using Node = TARNCacheNode<K, V>;
    using MapKey = TARNMapKey<K>;
    using DumpFn = typename Node::DumpFn;
    using RemoveFn = typename Node::RemoveFn;

    TARNLruCache() = default;
    TARNLruCache(uint32_t capacity, int type) : capacity_(capacity), type_(type) {}
    TARNLruCache(const TARNLruCache &) = delete;
    TARNLruCache &operator=(const TARNLruCache &) = delete;
    virtual ~TARNLruCache()
    {
        for (size_t i = 0; i < kLanes; ++i) {
            for (Pending &p : lanes_[i].items)
                delete p.node;
            DeleteChain(lanes_[i].spare);
        }
        while (Node *n = list_.First()) {
            TARNCacheNodeList<Node>::Unlink(n);
            delete n;
        }
    }

    virtual bool IsCacheExist(const K &key)
    {
        DrainPending();
        const MapKey mk = MakeKey(key);
        ScopeLock lock(&mutex_);
        auto it = map_.find(mk);
        if (it == map_.end())
            return false;
        list_.MoveToFront(it->second);
        return true;
    }

    virtual int AddCacheNode(const K &key, const V &value, DumpFn dump, RemoveFn remove, uint64_t time_us)
    {
        DrainPending();
        const MapKey mk = MakeKey(key);
        ScopeLock lock(&mutex_);
        Node *n = Upsert(mk, dump, remove, time_us);
        if (n)
            n->value = value;
        else
            Insert(key, mk, value, dump, remove, time_us);
        return 1;
    }

    virtual bool GetCacheValue(const K &key, V &out)
    {
        DrainPending();
        const MapKey mk = MakeKey(key);
        ScopeLock lock(&mutex_);
        auto it = map_.find(mk);
        if (it == map_.end())
            return false;
        list_.MoveToFront(it->second);
        out = it->second->value;
        return true;
    }

    virtual void FlushCache()
    {
        DrainPending();
        ScopeLock lock(&mutex_);
        while (size_ > 0)
            Evict();
    }

    virtual void DumpCache()
    {
        DrainPending();
        ScopeLock lock(&mutex_);
        if (size_ == 0)
            return;
        TARN_LOG(7, "[LRUCache] Dump start, size=%u", size_);
        int i = 0;
        std::string text;
        for (Node *n = list_.First(); n; n = list_.Older(n), ++i) {
            if (!n->dump)
                continue;
            text.clear();
            n->dump(n->key, n->value, text);
            TARN_LOG(7, "[NODE %d] %s", i, text.c_str());
        }
        TARN_LOG(7, "[LRUCache] Dump end");
    }

    virtual uint32_t Size()
    {
        DrainPending();
        ScopeLock lock(&mutex_);
        return size_;
    }

    virtual void Resize(uint32_t capacity)
    {
        DrainPending();
        ScopeLock lock(&mutex_);
        capacity_ = capacity;
        AdjustLRUCache();
    }

    virtual int GetCacheType() { return type_; }

    /* Copies of every entry, most recent first (taken under the lock). */
    template <typename Out, typename F>
    std::vector<Out> CopyList(F make)
    {
        DrainPending();
        ScopeLock lock(&mutex_);
        std::vector<Out> out;
        out.reserve(size_);
        for (Node *n = list_.First(); n; n = list_.Older(n))
            out.push_back(make(*n));
        return out;
    }

protected:
    /* Adds that wait in a lane (see AddBatched). */
    using MergeFn = void (*)(V &into, const V &added);
    struct Pending {
        Node *node;   /* key and value filled in, mkey pointing at its key */
        DumpFn dump;
        RemoveFn remove;
        uint64_t time_us;
        MergeFn merge;   /* for a key already present */
    };
    struct alignas(64) Lane {
        LockMutex mu;
        std::vector<Pending> items;
        Node *spare = nullptr;   /* nodes to reuse, chained through next */
        size_t spares = 0;
    };
    static constexpr size_t kLanes = 16;
    static constexpr size_t kBatch = 32;
    static constexpr size_t kMaxSpares = 2 * kBatch;

    /* An add for a cache that every scanning thread feeds: it waits in the
     * calling thread's lane, and a lane's adds are made together, in their
     * order, under one hold of the cache's lock, once kBatch of them are
     * there or before any other operation of the cache (so whatever reads
     * the cache sees every add made before). Nodes are made outside the
     * cache's lock, from the lane's spares when it has some: what the lane's
     * adds evict or merge away becomes its spares (their texts keep their
     * room), so a busy cache seldom allocates or frees. */
    void AddBatched(const K &key, const V &value, DumpFn dump, RemoveFn remove, uint64_t time_us, MergeFn merge)
    {
        // Set once and then only read: adds share no written line.
        if (!batched_.load(std::memory_order_relaxed))
            batched_.store(true, std::memory_order_relaxed);
        Lane &lane = lanes_[LaneIndex()];
        Node *gone = nullptr;
        {
            ScopeLock hold(&lane.mu);
            Node *n = lane.spare;
            if (n) {
                lane.spare = n->next;
                --lane.spares;
            } else {
                n = new Node;
            }
            n->key = key;
            n->value = value;
            n->mkey = MakeKey(n->key);
            lane.items.push_back({n, dump, remove, time_us, merge});
            if (lane.items.size() >= kBatch) {
                ApplyLane(lane, &gone);
                KeepSpares(lane, &gone);
            }
        }
        DeleteChain(gone);
    }

    /* Makes every waiting add. Takes the lanes' locks, then the cache's. An
     * add that came before (in any order a reader can rely on) also set the
     * flag before, so a cache never fed by AddBatched skips the lanes. */
    void DrainPending()
    {
        if (!batched_.load(std::memory_order_relaxed))
            return;
        Node *gone = nullptr;
        for (size_t i = 0; i < kLanes; ++i) {
            ScopeLock hold(&lanes_[i].mu);
            ApplyLane(lanes_[i], &gone);
            KeepSpares(lanes_[i], &gone);
        }
        DeleteChain(gone);
    }

    /* Evicts while over capacity; called with the lock held. */
    virtual void AdjustLRUCache()
    {
        while (size_ > capacity_)
            Evict();
    }

    static MapKey MakeKey(const K &key) { return TARNMapKeyOf<K>::Make(key); }

    /* For a present key: callbacks, count and time updated, made most
     * recent; returns the node for the caller to merge the value. Null when
     * absent. Lock held. */
    Node *Upsert(const MapKey &mk, DumpFn dump, RemoveFn remove, uint64_t time_us)
    {
        auto it = map_.find(mk);
        if (it == map_.end())
            return nullptr;
        Node *n = it->second;
        n->dump = dump;
        n->remove = remove;
        ++n->count;
        n->time_us = time_us;
        list_.MoveToFront(n);
        return n;
    }

    /* A new entry with use count 1, then eviction. Lock held. */
    void Insert(const K &key, const MapKey &mk, const V &value, DumpFn dump, RemoveFn remove, uint64_t time_us)
    {
        Node *n = new Node;
        n->key = key;
        n->value = value;
        InsertNode(n, mk, dump, remove, time_us, nullptr);
    }

    /* Insert for a node whose key and value the caller filled in before
     * taking the lock (mk: the key made by MakeKey). With `gone`, evicted
     * nodes are chained there (through next) for the caller to delete after
     * unlocking, so that a busy cache allocates and frees outside its lock.
     * Lock held. */
    void InsertNode(Node *n, const MapKey &mk, DumpFn dump, RemoveFn remove, uint64_t time_us, Node **gone)
    {
        n->dump = dump;
        n->remove = remove;
        n->count = 1;
        n->time_us = time_us;
        n->mkey = TARNMapKeyOf<K>::Rebind(n->key, mk);
        typename Map::node_type slot;
        if (gone && capacity_ >= 2 && size_ >= capacity_) {
            /* The insert will evict one entry. The new one goes to the
             * most-recent end, so the choice falls on the same two least
             * recent entries before the insert as after it: evicting first
             * lets the new key take the victim's map slot. */
            Node *victim = Evict(false, &slot);
            victim->next = *gone;
            *gone = victim;
        }
        list_.PushFront(n);
        ++size_;
        if (slot) {
            slot.key() = n->mkey;
            slot.mapped() = n;
            map_.insert(std::move(slot));
        } else {
            map_.emplace(n->mkey, n);
        }
        if (!gone) {
            AdjustLRUCache();
            return;
        }
        while (size_ > capacity_) {
            Node *victim = Evict(false);
            victim->next = *gone;
            *gone = victim;
        }
    }

    /* Deletes a chain of evicted nodes (see InsertNode). No lock needed. */
    static void DeleteChain(Node *gone)
    {
        while (gone) {
            Node *next = gone->next;
            delete gone;
            gone = next;
        }
    }

    /* Removes one entry by the eviction rule; deletes it, or with `destroy`
     * false returns it unlinked. With `slot`, its map entry is handed back
     * there for reuse instead of freed. Lock held, size_ > 0. */
    Node *Evict(bool destroy = true, typename Map::node_type *slot = nullptr)
    {
        Node *a = list_.Last();
        Node *b = PrevOf(a);
        Node *victim = a;
        if (b) {
            if (type_ == TARN_CACHE_BY_COUNT && b->count < a->count)
                victim = b;
            else if (type_ == TARN_CACHE_BY_TIME && b->time_us < a->time_us)
                victim = b;
        }
        TARNCacheNodeList<Node>::Unlink(victim);
        --size_;
        if (slot)
            *slot = map_.extract(victim->mkey);
        else
            map_.erase(victim->mkey);
        if (victim->remove)
            victim->remove(victim->key, victim->value);
        if (!destroy)
            return victim;
        delete victim;
        return nullptr;
    }

    /* Written on every hold: off the line of the object's table of virtual
     * functions, which every add reads. */
    alignas(64) LockMutex mutex_;
    uint32_t capacity_ = TARN_LRU_DEFAULT_CAPACITY;
    int type_ = TARN_CACHE_LRU;

private:
    /* The entry just more recent than n, or null when n is the most recent. */
    Node *PrevOf(Node *n) const { return n == list_.First() ? nullptr : n->prev; }

    static size_t LaneIndex() { return tarn_thread_index() % kLanes; }

    /* Makes a lane's adds under the cache's lock; nodes to delete (merged
     * or evicted) go to `gone`. Lane lock held. */
    void ApplyLane(Lane &lane, Node **gone)
    {
        if (lane.items.empty())
            return;
        {
            ScopeLock lock(&mutex_);
            for (Pending &p : lane.items) {
                Node *n = Upsert(p.node->mkey, p.dump, p.remove, p.time_us);
                if (n) {
                    p.merge(n->value, p.node->value);
                    p.node->next = *gone;
                    *gone = p.node;
                } else {
                    InsertNode(p.node, p.node->mkey, p.dump, p.remove, p.time_us, gone);
                }
            }
        }
        lane.items.clear();
    }

    /* Moves nodes from `gone` to the lane's spares, up to kMaxSpares; the
     * rest stay in `gone`. Lane lock held. */
    static void KeepSpares(Lane &lane, Node **gone)
    {
        while (*gone && lane.spares < kMaxSpares) {
            Node *n = *gone;
            *gone = n->next;
            n->next = lane.spare;
            lane.spare = n;
            ++lane.spares;
        }
    }

    /* Read on every add: on a line of their own, away from the lock's. */
    alignas(64) std::unique_ptr<Lane[]> lanes_ = std::make_unique<Lane[]>(kLanes);
    std::atomic<bool> batched_{false};

    alignas(64) TARNCacheNodeList<Node> list_;
    uint32_t size_ = 0;
    Map map_;
};

/* Value of the scanned-files cache. */
struct TARNTopNScannedFilesValue {
    std::string name;
    uint64_t size = 0;
    uint64_t openCount = 0;
    uint64_t closeCount = 0;

    static void Dump(const std::string &, const TARNTopNScannedFilesValue &v, std::string &out)
    {
        char buf[TARN_LRU_DUMP_MAX + 1];
        snprintf(buf, sizeof buf, "file[%s] size[%" PRIu64 "] openCount[%" PRIu64 "] closeCount[%" PRIu64 "]",
                 v.name.c_str(), v.size, v.openCount, v.closeCount);
        out = buf;
    }
};

/* One entry of a top-N report: the value and its statistics. */
template <typename V>
struct TopNResult {
    V value;
    uint64_t count = 0;
    uint64_t time_us = 0;
};

template <typename V>
bool CompFuncByCount(const TopNResult<V> &a, const TopNResult<V> &b)
{
    return a.count > b.count;
}

template <typename V>
bool CompFuncByProcessedTime(const TopNResult<V> &a, const TopNResult<V> &b)
{
    return a.time_us > b.time_us;
}

/* Adds the top-N report. V needs a text member `name` (the report's item). */
template <typename K, typename V, typename Map = TARNDefaultMap<K, V>>
class TARNTopNCache : public TARNLruCache<K, V, Map> {
    using Base = TARNLruCache<K, V, Map>;

public:
    using Base::Base;

    /* Lines of one entry in the top-N file, after the common ones. */
    virtual void DumpTopNMetadataToFile(FILE *, const TopNResult<V> &) {}
    /* Members of one entry's report object, after the common ones. */
    virtual void GetTopNMetadataMetrics(cJSON *, const TopNResult<V> &) {}

    /* Entries ranked by the cache type (unsorted for other types). */
    std::vector<TopNResult<V>> RankedList()
    {
        auto list = this->template CopyList<TopNResult<V>>(
            [](const typename Base::Node &n) { return TopNResult<V>{n.value, n.count, n.time_us}; });
        if (this->type_ == TARN_CACHE_BY_COUNT)
            std::stable_sort(list.begin(), list.end(), CompFuncByCount<V>);
        else if (this->type_ == TARN_CACHE_BY_TIME)
            std::stable_sort(list.begin(), list.end(), CompFuncByProcessedTime<V>);
        return list;
    }

    /* A text member as valid UTF-8: a name in another encoding (or broken)
     * has its stray bytes replaced, so that one hostile file name does not
     * make the readers of the report throw the whole text away. */
    static void AddUtf8(cJSON *o, const char *key, const std::string &text)
    {
        if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
            cJSON_AddStringToObject(o, key, text.c_str());
            return;
        }
        gchar *valid = g_utf8_make_valid(text.data(), gssize(text.size()));
        cJSON_AddStringToObject(o, key, valid ? valid : "");
        g_free(valid);
    }

    /* The first n ranked entries as unformatted JSON (an empty array for a
     * plain LRU cache); *out is freed by the caller with free. */
    bool GetTopNMetrics(char **out, size_t n, bool with_time)
    {
        if (!out)
            return false;
        *out = nullptr;
        cJSON *array = cJSON_CreateArray();
        if (!array)
            return false;
        if (this->type_ != TARN_CACHE_LRU) {
            auto list = RankedList();
            for (size_t i = 0; i < list.size() && i < n; ++i) {
                cJSON *o = cJSON_CreateObject();
                if (!o)
                    break;
                AddUtf8(o, "item", list[i].value.name);
                cJSON_AddNumberToObject(o, "count", double(list[i].count));
                if (with_time)
                    cJSON_AddNumberToObject(o, "timeInUs", double(list[i].time_us));
                GetTopNMetadataMetrics(o, list[i]);
                cJSON_AddItemToArray(array, o);
            }
        }
        *out = cJSON_PrintUnformatted(array);
        cJSON_Delete(array);
        return *out != nullptr;
    }
};

/* Statistics of scanned files, keyed by path. Adding a present path replaces
 * its name and size and adds the open and close counts. */
template <typename Map = TARNDefaultMap<std::string, TARNTopNScannedFilesValue>>
class TARNTopNScannedFilesCacheT : public TARNTopNCache<std::string, TARNTopNScannedFilesValue, Map> {
    using Base = TARNTopNCache<std::string, TARNTopNScannedFilesValue, Map>;

public:
    using Base::Base;
    using Value = TARNTopNScannedFilesValue;

    static void Merge(Value &into, const Value &added)
    {
        into.name = added.name;
        into.size = added.size;
        into.openCount += added.openCount;
        into.closeCount += added.closeCount;
    }

    /* Every scan adds its file: the add waits in the thread's lane and is
     * made with the lane's others (see AddBatched). */
    int AddCacheNode(const std::string &key, const Value &value, typename Base::DumpFn dump,
                     typename Base::RemoveFn remove, uint64_t time_us) override
    {
        this->AddBatched(key, value, dump, remove, time_us, Merge);
        return 1;
    }

    void DumpTopNMetadataToFile(FILE *fp, const TopNResult<Value> &r) override
    {
        fprintf(fp, " Size                 = %" PRIu64 "\n", r.value.size);
        fprintf(fp, " OpenCount            = %" PRIu64 "\n", r.value.openCount);
        fprintf(fp, " CloseCount           = %" PRIu64 "\n", r.value.closeCount);
    }

    void GetTopNMetadataMetrics(cJSON *o, const TopNResult<Value> &r) override
    {
        cJSON_AddNumberToObject(o, "size", double(r.value.size));
        cJSON_AddNumberToObject(o, "openCount", double(r.value.openCount));
        cJSON_AddNumberToObject(o, "closeCount", double(r.value.closeCount));
    }
};

using TARNTopNScannedFilesCache = TARNTopNScannedFilesCacheT<>;

#endif
