// The floor that cache benchmarks measure against: a mutex-guarded hash map
// with a list LRU, values being malloc'd blobs freed on eviction.
#ifndef BENCH_PLAIN_LRU_H
#define BENCH_PLAIN_LRU_H

#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

// Owns every blob passed to add. A blob is either stored and freed on eviction or destruction, or
// freed at once when its key already exists.
template <typename Key, typename Hash = std::hash<Key>>
class PlainLruT {
public:
    explicit PlainLruT(size_t cap) : cap_(cap) {}
    ~PlainLruT()
    {
        for (auto &e : lru_)
            free(e.second);
    }
    void add(const Key &k, void *blob)
    {
        std::lock_guard<std::mutex> lock(mu_);
        // With a duplicate key, the new blob is freed and the old entry is kept at its current
        // place in the recency order.
        if (map_.count(k)) {
            free(blob);
            return;
        }
        // Once full, the least recently used entry at the back is removed from the map, its blob
        // is freed, and then it is popped from the list.
        if (map_.size() >= cap_) {
            auto &victim = lru_.back();
            map_.erase(victim.first);
            free(victim.second);
            lru_.pop_back();
        }
        lru_.emplace_front(k, blob);
        map_.emplace(k, lru_.begin());
    }
    // Returns the blob while it stays owned by the cache; a later add may evict and free it.
    void *get(const Key &k)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = map_.find(k);
        if (it == map_.end())
            return nullptr;
        // splice moves the node to the front without invalidating iterators, so the map entry
        // needs no update.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }

private:
    using List = std::list<std::pair<Key, void *>>;
    size_t cap_;
    std::mutex mu_;
    List lru_;
    // Each map value is an iterator into lru_, which gives constant-time lookup and reordering.
    std::unordered_map<Key, typename List::iterator, Hash> map_;
};

#endif
