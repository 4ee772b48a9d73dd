/* LRU and top-N caches (header only).
 *
 * TARNLruCache: keyed store of bounded size with a recency list; when full it
 * evicts the least recent entry, or (cache type 1 or 2) the second least
 * recent when that one ranks lower by use count or processing time.
 * TARNTopNCache adds a top-N report as JSON; TARNTopNScannedFilesCache keeps
 * per-file statistics of scanned files (sizes, open and close counts).
 *
 * Every public operation holds the cache's mutex for its whole run, except
 * GetTopNMetrics, which sorts and builds its JSON on a private copy. */
#ifndef TARN_LRUCACHE_H
#define TARN_LRUCACHE_H

#include <cjson/cJSON.h>
#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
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

/* Key type of the map: text keys are looked up as views of the node's own
 * key, so a node holds the only copy of its key. */
template <typename K>
using TARNMapKey = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;

/* Lookup map of the caches: hashed (a lookup is one hash and a compare;
 * nothing here iterates the map in key order). */
template <typename K, typename V>
using TARNDefaultMap = std::unordered_map<TARNMapKey<K>, TARNCacheNode<K, V> *>;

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
        while (Node *n = list_.First()) {
            TARNCacheNodeList<Node>::Unlink(n);
            delete n;
        }
    }

    virtual bool IsCacheExist(const K &key)
    {
        ScopeLock lock(&mutex_);
        auto it = map_.find(MapKey(key));
        if (it == map_.end())
            return false;
        list_.MoveToFront(it->second);
        return true;
    }

    virtual int AddCacheNode(const K &key, const V &value, DumpFn dump, RemoveFn remove, uint64_t time_us)
    {
        ScopeLock lock(&mutex_);
        Node *n = Upsert(key, dump, remove, time_us);
        if (n)
            n->value = value;
        else
            Insert(key, value, dump, remove, time_us);
        return 1;
    }

    virtual bool GetCacheValue(const K &key, V &out)
    {
        ScopeLock lock(&mutex_);
        auto it = map_.find(MapKey(key));
        if (it == map_.end())
            return false;
        list_.MoveToFront(it->second);
        out = it->second->value;
        return true;
    }

    virtual void FlushCache()
    {
        ScopeLock lock(&mutex_);
        while (size_ > 0)
            Evict();
    }

    virtual void DumpCache()
    {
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
        ScopeLock lock(&mutex_);
        return size_;
    }

    virtual void Resize(uint32_t capacity)
    {
        ScopeLock lock(&mutex_);
        capacity_ = capacity;
        AdjustLRUCache();
    }

    virtual int GetCacheType() { return type_; }

    /* Copies of every entry, most recent first (taken under the lock). */
    template <typename Out, typename F>
    std::vector<Out> CopyList(F make)
    {
        ScopeLock lock(&mutex_);
        std::vector<Out> out;
        out.reserve(size_);
        for (Node *n = list_.First(); n; n = list_.Older(n))
            out.push_back(make(*n));
        return out;
    }

protected:
    /* Evicts while over capacity; called with the lock held. */
    virtual void AdjustLRUCache()
    {
        while (size_ > capacity_)
            Evict();
    }

    /* For a present key: callbacks, count and time updated, made most
     * recent; returns the node for the caller to merge the value. Null when
     * absent. Lock held. */
    Node *Upsert(const K &key, DumpFn dump, RemoveFn remove, uint64_t time_us)
    {
        auto it = map_.find(MapKey(key));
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
    void Insert(const K &key, const V &value, DumpFn dump, RemoveFn remove, uint64_t time_us)
    {
        Node *n = new Node;
        n->key = key;
        n->value = value;
        InsertNode(n, dump, remove, time_us, nullptr);
    }

    /* Insert for a node whose key and value the caller filled in before
     * taking the lock. With `gone`, evicted nodes are chained there (through
     * next) for the caller to delete after unlocking, so that a busy cache
     * allocates and frees outside its lock. Lock held. */
    void InsertNode(Node *n, DumpFn dump, RemoveFn remove, uint64_t time_us, Node **gone)
    {
        n->dump = dump;
        n->remove = remove;
        n->count = 1;
        n->time_us = time_us;
        list_.PushFront(n);
        ++size_;
        map_.emplace(MapKey(n->key), n);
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

    /* Removes one entry by the eviction rule; deletes it, or with `free`
     * false returns it unlinked. Lock held, size_ > 0. */
    Node *Evict(bool free = true)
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
        map_.erase(MapKey(victim->key));
        if (victim->remove)
            victim->remove(victim->key, victim->value);
        if (!free)
            return victim;
        delete victim;
        return nullptr;
    }

    LockMutex mutex_;
    uint32_t capacity_ = TARN_LRU_DEFAULT_CAPACITY;
    int type_ = TARN_CACHE_LRU;

private:
    /* The entry just more recent than n, or null when n is the most recent. */
    Node *PrevOf(Node *n) const { return n == list_.First() ? nullptr : n->prev; }

    TARNCacheNodeList<Node> list_;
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
                cJSON_AddStringToObject(o, "item", list[i].value.name.c_str());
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

    /* Every scan adds its file: the node that a new path needs is made
     * before the lock is taken, and what the add evicts is deleted after. */
    int AddCacheNode(const std::string &key, const Value &value, typename Base::DumpFn dump,
                     typename Base::RemoveFn remove, uint64_t time_us) override
    {
        auto *fresh = new typename Base::Node;
        fresh->key = key;
        fresh->value = value;
        typename Base::Node *gone = nullptr;
        {
            ScopeLock lock(&this->mutex_);
            auto *n = this->Upsert(key, dump, remove, time_us);
            if (!n) {
                this->InsertNode(fresh, dump, remove, time_us, &gone);
                fresh = nullptr;
            } else {
                n->value.name = value.name;
                n->value.size = value.size;
                n->value.openCount += value.openCount;
                n->value.closeCount += value.closeCount;
            }
        }
        delete fresh;
        Base::DeleteChain(gone);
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
