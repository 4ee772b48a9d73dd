// User and group names by numeric id, answered from memory; misses and
// expired names are resolved by one background thread, so no caller ever
// waits on the system's user and group database.
#ifndef METAINV_CREDENTIAL_CACHE_H
#define METAINV_CREDENTIAL_CACHE_H

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "metainv_records.h"

struct credential_node_t {
    std::string name;
    int64_t expiry = 0; /* seconds since the epoch */
};

class CredentialCache {
public:
    /* type 0 user, other group. Returns kFound with the name, kNoEntry when
     * the database says the id has no entry, kLookupFailed when it could not
     * be asked (a bool resolver's true/false reads as found/no entry). */
    enum { kLookupFailed = -1, kNoEntry = 0, kFound = 1 };
    using Resolver = std::function<int(int type, int32_t id, std::string &name)>;
    using Clock = std::function<int64_t()>;

    static const int64_t CacheExpireTimePeriodInSecond; /* 600 */
    /* Ids waiting per list at most; more are dropped until the list drains
     * (a dropped id is queued again by its next query). */
    static constexpr size_t kMaxPending = 65536;

    CredentialCache();
    virtual ~CredentialCache();
    CredentialCache(const CredentialCache &) = delete;
    CredentialCache &operator=(const CredentialCache &) = delete;

    /* Replace the database lookups and the clock (before Init). */
    void SetResolver(Resolver r) { resolver_ = std::move(r); }
    void SetClock(Clock c) { clock_ = std::move(c); }

    bool Init();
    void Deinit();
    /* Ends the resolver thread only, leaving the maps to callers still inside. */
    void StopThread();
    bool QueryCredential(MetaUtilQueryCredentialOption_t *option);
    std::string QueryCredentialByType(int type, int32_t id);
    void QueryPendingNamesByType(int type);
    void QueryThreadWaitSignal();
    void Dump();
    void FlushCache();

    /* Inspection (tests and diagnostics). */
    size_t MapSize(int type);
    size_t PendingCount(int type);

    uint32_t initialised = 0;

private:
    std::map<int32_t, credential_node_t> &GetCredentailMapByType(int type) { return type == 0 ? users_ : groups_; }
    std::list<int32_t> &GetPendingListByType(int type) { return type == 0 ? user_pending_ : group_pending_; }
    void QueryThreadFunction();
    int64_t Now() const;

    std::map<int32_t, credential_node_t> users_, groups_;
    std::mutex map_lock_;
    std::thread thread_;
    bool running_ = false;
    std::mutex signal_lock_;
    std::condition_variable signal_cv_;
    bool signalled_ = false;
    std::mutex pending_lock_;
    std::list<int32_t> user_pending_, group_pending_;
    Resolver resolver_;
    Clock clock_;
};

#endif
