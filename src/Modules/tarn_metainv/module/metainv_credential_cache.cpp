// Credential cache: map lookups for callers, database lookups on one thread.
#include "metainv_credential_cache.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <time.h>

#include <chrono>
#include <set>
#include <system_error>

#include "tarn_log.h"

// Lifetime of a resolved name: a name fetched at time 1000 is fresh until 1600 and is queued for
// refresh after that.
const int64_t CredentialCache::CacheExpireTimePeriodInSecond = 600;

namespace {

// The lookups report a missing entry as null with errno 0 or one of these;
// anything else means the database could not be asked (NSS server down,
// descriptors or memory exhausted) and says nothing about the id.
bool NoEntryErrno(int e)
{
    return e == 0 || e == ENOENT || e == ESRCH || e == EBADF || e == EPERM;
}

// getpwuid/getgrgid are not reentrant: only the resolver thread calls this.
int SystemResolve(int type, int32_t id, std::string &name)
{
    // errno is cleared first so that a null result with errno still 0 reads as no entry, not as an
    // older error.
    errno = 0;
    const char *found = nullptr;
    if (type == 0) {
        if (struct passwd *pw = getpwuid(uid_t(id)))
            found = pw->pw_name;
    } else if (struct group *gr = getgrgid(gid_t(id))) {
        found = gr->gr_name;
    }
    if (!found)
        return NoEntryErrno(errno) ? CredentialCache::kNoEntry : CredentialCache::kLookupFailed;
    // The name is copied before return because the record points into storage that the next lookup
    // overwrites.
    name = found;
    return CredentialCache::kFound;
}

} // namespace

// Defaults to the system databases. Tests replace the lookups and the clock with SetResolver and
// SetClock before Init.
CredentialCache::CredentialCache() : resolver_(SystemResolve) {}

CredentialCache::~CredentialCache()
{
    StopThread();
}

int64_t CredentialCache::Now() const
{
    // Returns seconds since the epoch, unless a clock was injected.
    return clock_ ? clock_() : int64_t(time(nullptr));
}

bool CredentialCache::Init()
{
    {
        std::lock_guard<std::mutex> g(signal_lock_);
        // Set before the thread starts so that its loop does not see a stopped cache and exit at
        // once.
        running_ = true;
        signalled_ = false;
    }
    try {
        thread_ = std::thread(&CredentialCache::QueryThreadFunction, this);
    } catch (const std::system_error &e) {
        std::lock_guard<std::mutex> g(signal_lock_);
        running_ = false;
        TARN_LOG(3, "[METACRED] Create async query thread failed: rc=%d", e.code().value());
        return false;
    }
    TARN_LOG(7, "[METACRED] Async query credential thread init successfully");
    initialised = 1;
    return true;
}

void CredentialCache::StopThread()
{
    {
        std::lock_guard<std::mutex> g(signal_lock_);
        // Repeated stops from Stop, Deinit and the destructor return here once the thread has been
        // joined.
        if (!running_ && !thread_.joinable())
            return;
        running_ = false;
    }
    // Wakes the thread at once instead of letting it wait out its one-second timeout.
    signal_cv_.notify_all();
    if (thread_.joinable()) {
        TARN_LOG(5, "[METACRED] Waiting for async query credential thread to stop ...");
        thread_.join();
        TARN_LOG(5, "[METACRED] Async query credential thread stopped ...");
    }
}

void CredentialCache::Deinit()
{
    // The thread is stopped before the flush so it cannot refill the maps afterwards.
    StopThread();
    FlushCache();
    initialised = 0;
}

bool CredentialCache::QueryCredential(MetaUtilQueryCredentialOption_t *option)
{
    if (!option) {
        TARN_LOG(3, "[METACRED] Invalid parameter");
        return false;
    }
    // Each pair's name is overwritten, with an empty string for ids not yet cached.
    if (option->users)
        for (auto &[id, name] : *option->users)
            name = QueryCredentialByType(0, id);
    if (option->groups)
        for (auto &[id, name] : *option->groups)
            name = QueryCredentialByType(1, id);
    TARN_LOG(7, "[METACRED] QueryCredential done");
    return true;
}

std::string CredentialCache::QueryCredentialByType(int type, int32_t id)
{
    std::string name;
    bool resolve = true;
    {
        std::lock_guard<std::mutex> g(map_lock_);
        auto &m = GetCredentailMapByType(type);
        auto it = m.find(id);
        if (it != m.end()) {
            name = it->second.name;
            // An expiry further ahead than one period means the clock was
            // set back since: refresh rather than trust the name that long.
            const int64_t now = Now();
            // With a period of 600: expiry 1600 at now 1700 is stale. At now 1000 it is exactly
            // one period ahead and is kept. At now 900 it is 700 ahead and is refreshed. A stale
            // name is still returned while its refresh waits.
            resolve = it->second.expiry < now || it->second.expiry - now > CacheExpireTimePeriodInSecond;
        }
    }
    if (resolve) {
        {
            std::lock_guard<std::mutex> g(pending_lock_);
            auto &l = GetPendingListByType(type);
            // A full list drops the id and skips the wake-up; the possibly stale name is still
            // returned.
            if (l.size() >= kMaxPending)
                return name;
            l.push_back(id);
        }
        {
            std::lock_guard<std::mutex> g(signal_lock_);
            // Set under signal_lock_ so the waiting predicate cannot miss it.
            signalled_ = true;
        }
        signal_cv_.notify_one();
    }
    return name;
}

void CredentialCache::QueryPendingNamesByType(int type)
{
    size_t n;
    {
        std::lock_guard<std::mutex> g(pending_lock_);
        // This snapshot bounds the pass: ids queued while the pass runs wait for the next one.
        n = GetPendingListByType(type).size();
    }
    std::set<int32_t> done;
    for (size_t i = 0; i < n; ++i) {
        int32_t id;
        {
            // The lock is held only for the pop, never during the database lookup, so callers
            // queuing ids are not blocked by it.
            std::lock_guard<std::mutex> g(pending_lock_);
            auto &l = GetPendingListByType(type);
            if (l.empty())
                break;
            id = l.front();
            l.pop_front();
        }
        // Only successful lookups enter done, so a duplicate of a failed id is tried again.
        if (done.count(id))
            continue;
        std::string name;
        int found = resolver_(type, id, name);
        if (found == kNoEntry) {
            // A user or group deleted since: its old name is no longer
            // answered (the id may later belong to someone else).
            std::lock_guard<std::mutex> g(map_lock_);
            GetCredentailMapByType(type).erase(id);
        }
        // kLookupFailed keeps any cached name and its expiry; the id is retried on its next query.
        if (found != kFound)
            continue;
        // Expiry is taken from the clock after the lookup: Now() 2000 gives 2600.
        credential_node_t node{name, Now() + CacheExpireTimePeriodInSecond};
        {
            std::lock_guard<std::mutex> g(map_lock_);
            GetCredentailMapByType(type)[id] = std::move(node);
        }
        done.insert(id);
    }
}

void CredentialCache::QueryThreadWaitSignal()
{
    std::unique_lock<std::mutex> g(signal_lock_);
    // Wakes on a signal or a stop, or after one second regardless. The flag is reset so that later
    // queries signal again.
    signal_cv_.wait_until(g, std::chrono::system_clock::now() + std::chrono::seconds(1),
                          [this] { return signalled_ || !running_; });
    signalled_ = false;
}

void CredentialCache::QueryThreadFunction()
{
    auto running = [this] {
        std::lock_guard<std::mutex> g(signal_lock_);
        return running_;
    };
    // Running is rechecked between the user and group passes so a stop does not wait for the
    // second pass.
    while (running()) {
        QueryThreadWaitSignal();
        if (!running())
            break;
        QueryPendingNamesByType(0);
        if (!running())
            break;
        QueryPendingNamesByType(1);
    }
    TARN_LOG(5, "[METACRED] Exit async query credential thread");
}

void CredentialCache::Dump()
{
    std::lock_guard<std::mutex> g(map_lock_);
    TARN_LOG(7, "[METACRED] Dump Credential start");
    for (const auto &[id, node] : users_)
        TARN_LOG(7, "[METACRED] UID=%d, Username=%s", id, node.name.c_str());
    for (const auto &[id, node] : groups_)
        TARN_LOG(7, "[METACRED] GID=%d, Groupname=%s", id, node.name.c_str());
    TARN_LOG(7, "[METACRED] Dump Credential end");
}

void CredentialCache::FlushCache()
{
    std::lock_guard<std::mutex> g(map_lock_);
    // Only the maps are cleared; the pending lists are left as they are.
    users_.clear();
    groups_.clear();
}

size_t CredentialCache::MapSize(int type)
{
    std::lock_guard<std::mutex> g(map_lock_);
    return GetCredentailMapByType(type).size();
}

size_t CredentialCache::PendingCount(int type)
{
    std::lock_guard<std::mutex> g(pending_lock_);
    return GetPendingListByType(type).size();
}
