/*
 * Connects the module to an external rating library. A single engine object sends the library's
 * log callbacks into the daemon log and applies the configuration as library options at start and
 * whenever the global configuration changes. It also keeps a bounded pool of per-connection
 * handles that ratings borrow and give back. StartEngine must succeed before any rating, because
 * the pool stays closed until its last step. Reconfiguration and stop both run under m_updateLock,
 * close the pool, wait for busy handles and free the idle ones. Ratings read configuration only
 * through an immutable Identity snapshot, and health checks and the fail-open monitor both probe
 * through CheckServerStatus.
 */
#include "tolvan_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "scope_timer.h"
#include "tarn_am_config.h"
#include "tarn_log.h"
#include "tolvan_log.h"

// Handed to InitHCSrvData by the constructor, registered with the health-check engine by
// StartEngine and unregistered by StopEngineLocked.
hc_srv_data_t TolvanEngine::HCData;

/* The handle this thread gave back last. Only compared, never used: a
 * stale value just finds nothing. */
static thread_local KY_UF_CTX_HANDLE t_lastReturned = nullptr;

namespace {

/* Engine levels 0..3 are daemon levels 2, 3, 4, 6; anything else debug. */
int DaemonLevel(int engineLevel)
{
    // Example: TOLVAN_LOG_ERROR (1) becomes daemon level 3 and TOLVAN_LOG_DEBUG (4) becomes 7, the
    // same level as any value outside 0..3.
    switch (engineLevel) {
    case 0:
        return 2;
    case 1:
        return 3;
    case 2:
        return 4;
    case 3:
        return 6;
    default:
        return 7;
    }
}

int CheckLog(int level)
{
    // Accepts engine levels below 5, negative ones included, so every module level passes this
    // check and filtering is left to the daemon mask in kycse_write_log.
    return level < 5 ? 1 : 0;
}

void WriteLog(int level, const char *message, const char *file, int line, const char *function)
{
    // A null message, file or function is printed as an empty string, so the format never receives
    // a null pointer.
    TARN_LOG(DaemonLevel(level), "[TOLVAN] %s [%s:%d:%s]", message ? message : "", file ? file : "", line,
             function ? function : "");
}

// These four C callbacks are the ones the constructor installs with KY_CS_initLog and
// KY_UF_initLog, so both library sides share one level check and one writer.
extern "C" int kycse_check_log_cb_func(int level)
{
    return CheckLog(level);
}

extern "C" void kycse_write_log_cb_func(int level, const char *message, const char *file, int line,
                                        const char *function)
{
    WriteLog(level, message, file, line, function);
}

extern "C" int quble_check_log_cb_func(int level)
{
    return CheckLog(level);
}

extern "C" void quble_write_log_cb_func(int level, const char *message, const char *file, int line,
                                        const char *function)
{
    WriteLog(level, message, file, line, function);
}

/* Copies text into a fixed field with its NUL; false (logged) when it does
 * not fit, since a cut host or credential would silently mean another one. */
bool CopyField(char *field, size_t size, const std::string &text, const char *what)
{
    // The NUL needs a byte too. Example: a 16-byte field takes at most 15 characters, so 16
    // characters fail, and empty text fits any field of at least 1 byte.
    if (text.size() + 1 > size) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "%s of %zu characters does not fit its field of %zu bytes", what, text.size(),
                   size);
        return false;
    }
    memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

// Backs TOLVAN_LOG and applies two filters before formatting: the engine-level check, then the bit
// for the mapped daemon level in tarn_log_mask. Example: level 4 maps to 7, so it needs bit 1<<7.
extern "C" void kycse_write_log(int level, const char *function, const char *file, int line, const char *fmt, ...)
{
    /* Nothing is formatted for a level the daemon does not write. */
    if (!kycse_check_log_cb_func(level) ||
        !(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << DaemonLevel(level))))
        return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // Longer output is cut to 255 characters plus the NUL.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    kycse_write_log_cb_func(level, buf, file, line, function);
}

TolvanEngine *TolvanEngine::GetInstance()
{
    // Function-local static: built on first call with thread-safe initialisation, so the
    // constructor runs once.
    static TolvanEngine engine;
    return &engine;
}

TolvanEngine::TolvanEngine()
{
    // Installs the log hooks before anything else. It then publishes an Identity so that
    // CurrentIdentity never hands a rating a null pointer, even before start.
    KY_CS_initLog(1, kycse_write_log_cb_func, kycse_check_log_cb_func);
    KY_UF_initLog(1, quble_write_log_cb_func, quble_check_log_cb_func);
    HCEngine::GetInstance()->InitHCSrvData(0, 0, &HCData, HealthCheckCallbackFunc, ShouldRunHCFunc);
    PublishIdentity();
}

void TolvanEngine::PublishIdentity()
{
    // The snapshot is built outside the lock and only the pointer is swapped. A rating already
    // holding the old pointer keeps a consistent older copy.
    auto id = std::make_shared<Identity>();
    id->hostGuid = m_config.m_hostGuid;
    id->tenantGuid = m_config.m_tenantGuid;
    id->companyId = m_config.m_companyId;
    id->backend = m_config.m_backendDescription;
    std::lock_guard<std::mutex> g(m_identityLock);
    m_identity = std::move(id);
}

std::shared_ptr<const TolvanEngine::Identity> TolvanEngine::CurrentIdentity() const
{
    std::lock_guard<std::mutex> g(m_identityLock);
    // Returns a shared copy of the pointer, and the pointed-to Identity is never modified after it
    // is published.
    return m_identity;
}

std::string TolvanEngine::Version() const
{
    std::lock_guard<std::mutex> g(m_identityLock);
    return m_version;
}

void TolvanEngine::EngineLogControl(bool on)
{
    int32_t v = on ? 1 : 0;
    // The library is told only when the switch actually changes, starting from the initial value
    // 1.
    if (v == m_logSwitch)
        return;
    m_logSwitch = v;
    KY_CS_enableLog(v);
}

bool TolvanEngine::SetOption(uint32_t option, const void *value, uint32_t size, const char *desc, bool exactlyOne)
{
    int rc = KY_CS_setOption(option, value, size);
    // Example: rc 2 counts as success for an ordinary option but as failure when exactlyOne is
    // set, which only SetProxyInfo does.
    if (exactlyOne ? rc == 1 : rc >= 1) {
        TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_setOption(%s) successfully", desc);
        return true;
    }
    TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_setOption(%s) failed: rc=%d", desc, rc);
    return false;
}

bool TolvanEngine::SetU32(uint32_t option, const char *fmt, uint32_t value)
{
    char desc[128];
    // fmt must take exactly one integer argument, which is the value being set.
    snprintf(desc, sizeof(desc), fmt, value);
    return SetOption(option, &value, sizeof(value), desc, false);
}

bool TolvanEngine::SetRsInfo()
{
    std::string host;
    int port = 0;
    // Fills host and port from the configuration. The port is range-checked before it is narrowed
    // to 16 bits, so a value such as 70000 is rejected rather than wrapped.
    m_config.ConvertServerHostString(host, port);
    KY_CS_RS_INFO rs;
    // Zeroing leaves every unused byte of the struct 0, including the tail after the copied host.
    memset(&rs, 0, sizeof(rs));
    if (port < 0 || port > 65535) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "Server port %d of %s is out of range", port, m_config.m_server.c_str());
        return false;
    }
    rs.port = static_cast<uint16_t>(port);
    if (!CopyField(rs.host, sizeof(rs.host), host, "Server host"))
        return false;
    char desc[320];
    snprintf(desc, sizeof(desc), "KY_CS_OPTION_RS_INFO=%s(%u)", host.c_str(), static_cast<unsigned>(port));
    return SetOption(KY_CS_OPTION_RS_INFO, &rs, sizeof(rs), desc, false);
}

bool TolvanEngine::SetProtocolOptions()
{
    if (!SetU32(KY_CS_OPTION_RATING_PROTOCOL, "KY_CS_OPTION_RATING_PROTOCOL=0x%.08x", m_config.m_ratingProtocol))
        return false;
    // The four SSL options are applied only when the rating protocol is 4. The && chain stops at
    // the first option that fails.
    if (m_config.m_ratingProtocol != 4)
        return true;
    return SetU32(KY_CS_OPTION_SSL_MIN_VERSION, "KY_CS_OPTION_SSL_MIN_VERSION=%u", 2) &&
           SetU32(KY_CS_OPTION_SSL_VERIFYPEER, "KY_CS_OPTION_SSL_VERIFYPEER=%u", 1) &&
           SetU32(KY_CS_OPTION_SSL_VERIFYHOST, "KY_CS_OPTION_SSL_VERIFYHOST=%u", 1) &&
           SetU32(KY_CS_OPTION_SSL_CIPHER_SUITES, "KY_CS_OPTION_SSL_CIPHER_SUITES=%u", 1);
}

bool TolvanEngine::SetProxyInfo()
{
    KY_CS_PROXY_INFO p;
    memset(&p, 0, sizeof(p));
    const TolvanConfig &c = m_config;
    // With no proxy configured, the all-zero struct is still sent: type 0, port 0 and empty
    // strings. Empty configured strings are also left as zero fields.
    if (c.m_useProxy) {
        p.type = static_cast<uint32_t>(c.m_proxyType);
        p.port = static_cast<uint16_t>(c.m_proxyPort);
        if (c.m_proxyPort < 0 || c.m_proxyPort > 65535) {
            TOLVAN_LOG(TOLVAN_LOG_ERROR, "Proxy port %d is out of range", c.m_proxyPort);
            return false;
        }
        if ((!c.m_proxyHost.empty() && !CopyField(p.host, sizeof(p.host), c.m_proxyHost, "Proxy host")) ||
            (!c.m_proxyUserName.empty() && !CopyField(p.user, sizeof(p.user), c.m_proxyUserName, "Proxy user name")) ||
            (!c.m_proxyPassword.empty() &&
             !CopyField(p.password, sizeof(p.password), c.m_proxyPassword, "Proxy password")))
            return false;
    }
    char desc[512];
    // The password is logged only as "***" when set, while host and user appear as they are.
    snprintf(desc, sizeof(desc), "KY_CS_OPTION_PROXY_INFO host=%s, port=%u, name=%s, passwd=%s, type=%u", p.host,
             static_cast<unsigned>(p.port), p.user, p.password[0] ? "***" : "", p.type);
    return SetOption(KY_CS_OPTION_PROXY_INFO, &p, sizeof(p), desc, true);
}

bool TolvanEngine::SetEngineDefaultConfig()
{
    // Resets the configuration and republishes it so ratings see the reset values. Options are
    // then set in a fixed order, stopping at the first failure: server, rating type, cache size,
    // the two timeouts, protocol, and the auth token last. No proxy option is set on this path.
    m_config.SetDefaultConfig();
    PublishIdentity();
    const TolvanConfig &c = m_config;
    if (!SetRsInfo() || !SetU32(KY_CS_OPTION_RATING_TYPE, "KY_CS_OPTION_RATING_TYPE=0x%.08X", c.m_ratingType) ||
        !SetU32(KY_CS_OPTION_CACHE_SIZE, "KY_CS_OPTION_CACHE_SIZE=%d", static_cast<uint32_t>(c.m_cacheSize)) ||
        !SetU32(KY_CS_OPTION_RS_TIMEOUT, "KY_CS_OPTION_RS_TIMEOUT=%d sec", static_cast<uint32_t>(c.m_serverTimeout)) ||
        !SetU32(KY_CS_OPTION_RS_CONN_TIMEOUT, "KY_CS_OPTION_RS_CONN_TIMEOUT=%d sec",
                static_cast<uint32_t>(c.m_connTimeout)) ||
        !SetProtocolOptions())
        return false;
    char desc[320];
    snprintf(desc, sizeof(desc), "KY_CS_OPTION_AUTH_TOKEN=%s", c.m_authToken.c_str());
    // The token is passed by its length, without a terminating NUL.
    return SetOption(KY_CS_OPTION_AUTH_TOKEN, c.m_authToken.data(), static_cast<uint32_t>(c.m_authToken.size()), desc,
                     false);
}

bool TolvanEngine::UpdateEngineGlobalConfig_()
{
    // Reapplies server, protocol and proxy, then purges the cache so no answer cached under the
    // previous settings is reused. The purge must return exactly 1.
    if (!SetRsInfo() || !SetProtocolOptions() || !SetProxyInfo())
        return false;
    int rc = KY_CS_purgeCache();
    if (rc != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_purgeCache() failed: rc=%d", rc);
        return false;
    }
    return true;
}

bool TolvanEngine::UpdateEngineGlobalConfig(const tarn_global_config *global)
{
    if (!global)
        return false;
    // Held across the whole update so that start and stop cannot run between closing and reopening
    // the pool.
    std::lock_guard<std::mutex> g(m_updateLock);
    m_config.UpdateConfig(global);
    PublishIdentity();
    // Options are only reapplied on a started engine whose configuration actually changed.
    // Otherwise the new values are only stored and published. The pool is closed first, so the
    // drain cannot be refilled by new callers while it waits.
    if (IsStarted() && m_config.m_changed) {
        TOLVAN_LOG(TOLVAN_LOG_DEBUG, "New global config is different from current one, update");
        AllowHandleGet(false);
        DeleteAllHandlesInPool();
        bool ok = UpdateEngineGlobalConfig_();
        // The pool reopens even when reapplying failed, so ratings continue with whichever options
        // were set.
        AllowHandleGet(true);
        return ok;
    }
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "New global config is the same as current one, skip");
    return true;
}

bool TolvanEngine::ReadEngineVersion()
{
    bool ok = false;
    // Initialises the KY_UF side only long enough to read the version, and KY_UF_uninitEng runs on
    // every path, including a failed init. On failure m_version keeps its previous value.
    int rc = KY_UF_initEng(ServiceId, ProductName, nullptr);
    if (rc != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_UF_initEng() failed, rc=%d", rc);
    } else {
        int major = 0, minor = 0, build = 0;
        rc = KY_UF_getEngineVersion(&major, &minor, &build);
        if (rc != 1) {
            TOLVAN_LOG(TOLVAN_LOG_ERROR, "Can not get Tolvan engine version: rc=%d", rc);
        } else {
            char v[48];
            snprintf(v, sizeof(v), "%d.%d.%d", major, minor, build);
            std::lock_guard<std::mutex> g(m_identityLock);
            m_version = v;
            ok = true;
        }
    }
    KY_UF_uninitEng();
    return ok;
}

bool TolvanEngine::StartEngine()
{
    std::lock_guard<std::mutex> g(m_updateLock);
    // Held for the entire start so a concurrent configuration update never sees a half-started
    // engine.
    int rc = KY_CS_initEng(ServiceId, ProductName, nullptr);
    if (rc != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_initEng() failed: rc=%d", rc);
        return false;
    }
    if (!SetEngineDefaultConfig()) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "SetEngineDefaultConfig() failed");
        // Uses the Locked variant because m_updateLock is already held; StopEngine would try to
        // take the non-recursive mutex again.
        StopEngineLocked();
        return false;
    }
    // A failed version read does not fail the start, and Version() then returns whatever m_version
    // already held.
    ReadEngineVersion();
    m_monitor.SetThreadName("TolvanEngineMT");
    m_monitor.SetState(0);
    m_monitor.SetFailOpenCallback(FailOpenCallbackFunc);
    if (!m_monitor.ThreadStart()) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "Start monitoring thread failed");
        StopEngineLocked();
        return false;
    }
    HCEngine::GetInstance()->RegisterSrv(&HCData);
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "Init Tolvan engine ok, version=%s", Version().c_str());
    // The pool opens and m_started is set only after the monitor and health-check registration
    // succeed, so IsStarted is true only for a fully started engine.
    AllowHandleGet(true);
    m_started.store(1);
    return true;
}

bool TolvanEngine::StopEngine()
{
    std::lock_guard<std::mutex> g(m_updateLock);
    return StopEngineLocked();
}

bool TolvanEngine::StopEngineLocked()
{
    // m_started is cleared first so ShouldRunHCFunc stops probes. The pool is closed before
    // draining, so waiting cannot be undone by new borrowers. The library is uninitialised last,
    // after handles, cache, health check and monitor thread are gone.
    m_started.store(0);
    AllowHandleGet(false);
    DeleteAllHandlesInPool();
    KY_CS_purgeCache();
    HCEngine::GetInstance()->UnregisterSrv(&HCData);
    m_monitor.ThreadStop();
    int rc = KY_CS_uninitEng();
    if (rc != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_uninitEng() failed: rc=%d", rc);
        return false;
    }
    return true;
}

// Returns 1 with *handle set, 0 when refused or closed during creation, or the failing code of
// KY_UF_initHandle. On any failure *handle is left untouched.
int TolvanEngine::GetHandleFromPool(KY_UF_CTX_HANDLE *handle)
{
    /* Refusals are logged after the lock is let go: many callers refused
     * at once must not queue on it behind each other's log lines. */
    enum { Reused, Create, NotAllowed, Full } outcome;
    {
        ScopeLock lock(&m_poolLock);
        if (!m_handleGetAllowed) {
            outcome = NotAllowed;
        } else if (!m_freeHandles.empty()) {
            /* Most recently returned first; but a caller whose own last
             * handle is free gets that one back, so each connection stays
             * with one thread (handing sockets between threads halved the
             * rating rate of concurrent callers). */
            auto it = std::find(m_freeHandles.begin(), m_freeHandles.end(), t_lastReturned);
            // Example: with free handles [A, B, C] and this thread's last return B, the caller
            // gets B; if the thread's handle is not free, it gets C, the newest.
            if (it == m_freeHandles.end())
                it = m_freeHandles.end() - 1;
            *handle = *it;
            m_freeHandles.erase(it);
            ++m_busyHandles;
            outcome = Reused;
        } else if (m_busyHandles + static_cast<int32_t>(m_freeHandles.size()) + 1 > MaxHandles) {
            outcome = Full;
        } else {
            /* The slot is taken before the creation, so concurrent callers
             * cannot pass the limit together. */
            ++m_busyHandles;
            outcome = Create;
        }
    }
    switch (outcome) {
    case Reused:
        return 1;
    case NotAllowed:
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "get handle while not allowed");
        return 0;
    case Full:
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "handle count > %d", MaxHandles);
        return 0;
    case Create:
        break;
    }
    // Created outside the lock, so slow handle creation does not block other borrowers and
    // returners.
    KY_UF_CTX_HANDLE h = nullptr;
    int rc = KY_UF_initHandle(&h);
    if (rc != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "CreateHandle() failed: rc=%d", rc);
        ScopeLock lock(&m_poolLock);
        // Gives the reserved slot back so the busy count matches the handles really lent.
        --m_busyHandles;
        return rc;
    }
    {
        ScopeLock lock(&m_poolLock);
        // The pool may have been closed while the handle was being created. The new handle is then
        // destroyed and its slot released, so a waiting drain can finish.
        if (m_handleGetAllowed) {
            TOLVAN_LOG(TOLVAN_LOG_INFO, "new handle created, free handle count=%d, busy handle count=%d",
                       static_cast<int>(m_freeHandles.size()), m_busyHandles);
            *handle = h;
            return 1;
        }
        --m_busyHandles;
    }
    TOLVAN_LOG(TOLVAN_LOG_ERROR, "CreateHandle() while not allowed");
    KY_UF_uninitHandle(h);
    return 0;
}

void TolvanEngine::PutHandleToPool(KY_UF_CTX_HANDLE handle)
{
    // The handle is reset outside the lock. The busy count drops whether the handle is kept or
    // destroyed.
    KY_UF_cleanHandle(handle);
    {
        ScopeLock lock(&m_poolLock);
        --m_busyHandles;
        if (m_handleGetAllowed) {
            m_freeHandles.push_back(handle);
            // Only recorded when the handle is kept, since this value feeds the affinity lookup in
            // GetHandleFromPool.
            t_lastReturned = handle;
            return;
        }
    }
    /* A drain or stop is under way (or timed out waiting for us): the pool
     * takes nothing back, so no handle outlives the engine. */
    KY_UF_uninitHandle(handle);
}

void TolvanEngine::DestroyHandle(KY_UF_CTX_HANDLE handle)
{
    // For handles from a failed rating, which are never reused. The handle is released and its
    // busy slot freed.
    KY_UF_uninitHandle(handle);
    ScopeLock lock(&m_poolLock);
    --m_busyHandles;
}

void TolvanEngine::AllowHandleGet(bool allow)
{
    ScopeLock lock(&m_poolLock);
    m_handleGetAllowed = allow;
}

int TolvanEngine::FreeHandleCount()
{
    ScopeLock lock(&m_poolLock);
    return static_cast<int>(m_freeHandles.size());
}

int TolvanEngine::BusyHandleCount()
{
    ScopeLock lock(&m_poolLock);
    return m_busyHandles;
}

// Callers close the pool first. This waits about DrainPolls milliseconds for busy handles and then
// goes on after logging a timeout; late returns are destroyed by PutHandleToPool. Free handles are
// removed one at a time and released outside the lock.
void TolvanEngine::DeleteAllHandlesInPool()
{
    int polls = 0;
    while (BusyHandleCount() > 0) {
        if (++polls > DrainPolls) {
            TOLVAN_LOG(TOLVAN_LOG_ERROR, "delete all busy handle failed: timeout");
            break;
        }
        usleep(1000);
    }
    for (;;) {
        KY_UF_CTX_HANDLE h;
        {
            ScopeLock lock(&m_poolLock);
            if (m_freeHandles.empty())
                break;
            h = m_freeHandles.back();
            m_freeHandles.pop_back();
        }
        KY_UF_uninitHandle(h);
    }
}

int TolvanEngine::GetFileRating(tagKY_CS_RATE_DATA *data, const char *guid, const unsigned char *sha1,
                                const unsigned char *md5)
{
    // Measures the whole call, including the wait for a handle.
    ScopeTimer timer("GetFileRating");
    std::shared_ptr<const Identity> id = CurrentIdentity();
    KY_CS_PAIR pairs[2];
    uint32_t pairCount = 0;
    // The pairs point into the snapshot's strings. The snapshot is held for the whole call, so
    // those pointers stay valid even if the configuration is republished meanwhile.
    if (!id->companyId.empty()) {
        TOLVAN_LOG(TOLVAN_LOG_DEBUG, "Company ID: %s", id->companyId.c_str());
        pairs[pairCount++] = {1, "clpid", id->companyId.c_str()};
    }
    if (!id->tenantGuid.empty()) {
        TOLVAN_LOG(TOLVAN_LOG_DEBUG, "Tenant GUID: %s", id->tenantGuid.c_str());
        pairs[pairCount++] = {1, "tenantid", id->tenantGuid.c_str()};
    }
    // At least one digest is required. Bad parameters return -1 before any handle is taken.
    if (!data || !guid || (!sha1 && !md5)) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "Invalid parameters: GUID is %s, sha1Binary is %s, md5Binary is %s",
                   guid ? guid : "NULL", sha1 ? "valid" : "invalid", md5 ? "valid" : "invalid");
        return -1;
    }
    KY_UF_CTX_HANDLE handle = nullptr;
    int rc = GetHandleFromPool(&handle);
    if (rc != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "GetHandleFromPool() failed: rc=%d", rc);
        return rc;
    }
    // A GUID starting with HostGuidPrefix is replaced by the configured host GUID;
    // CheckServerStatus passes the prefix itself, so probes send the host's own GUID. The length
    // excludes the NUL.
    const char *sendGuid = strncmp(guid, HostGuidPrefix, strlen(HostGuidPrefix)) == 0 ? id->hostGuid.c_str() : guid;
    KY_CS_HASH_HANDLE hash = nullptr;
    rc = KY_UF_setHandleOption(handle, KY_UF_HANDLE_OPTION_GUID, sendGuid, static_cast<uint32_t>(strlen(sendGuid)));
    if (rc != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_UF_setHandleOption(KY_UF_HANDLE_OPTION_GUID=%s) failed: rc=%d", sendGuid, rc);
    } else if ((rc = KY_CS_initHashHandle(&hash)) != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_initHashHandle() failed: rc=%d", rc);
        // Cleared so the cleanup below does not uninitialise a hash handle that was never created.
        hash = nullptr;
    } else if (sha1 && (rc = KY_CS_setHashToHandle(hash, KY_CS_HASH_SHA1, sha1)) != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_setHashToHandle(KY_CS_HASH_SHA1) failed: rc=%d", rc);
    } else if (md5 && (rc = KY_CS_setHashToHandle(hash, KY_CS_HASH_MD5, md5)) != 1) {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_setHashToHandle(KY_CS_HASH_MD5) failed: rc=%d", rc);
    } else {
        // The result is preset to -1 and the rating text zeroed, so nothing from an earlier rating
        // is left in data.
        data->result = -1;
        data->hash = hash;
        data->word = 0;
        memset(data->rating, 0, sizeof(data->rating));
        rc = KY_CS_rateFileCtx(nullptr, nullptr, data, nullptr, 0, pairCount ? pairs : nullptr, pairCount, handle);
        if (rc != 1) {
            TOLVAN_LOG(TOLVAN_LOG_ERROR, "KY_CS_rateFileCtx() failed: rc=%d", rc);
            // Only a failed rating call counts toward the monitor's failures; setup failures above
            // do not.
            m_monitor.IncreaseFailureCount();
        }
    }
    if (hash)
        KY_CS_uninitHashHandle(hash);
    // A handle goes back to the pool only after full success; after any failure it is destroyed
    // instead of reused.
    if (rc == 1) {
        PutHandleToPool(handle);
    } else {
        TOLVAN_LOG(TOLVAN_LOG_ERROR, "DeleteHandle() because of error");
        DestroyHandle(handle);
    }
    return rc;
}

std::string TolvanEngine::GetHCErrorString(int rc)
{
    static const char *const kNetwork = "Connection to the Tolvan service timed out.  Please check network "
                                        "connectivity to __BACKEND_SETTING__ on the agent's host.";
    static const char *const kProxy =
        "Connection to the Tolvan service timed out.  Please check proxy settings in Korvane Manager > "
        "Administration > System Settings > Proxies > Korvane Manager (the proxy used by the file prevalence "
        "service, rating queries and component updates)";
    static const char *const kRequestTimedOut =
        "A request to the Tolvan service has timed out.  Please check network connectivity to __BACKEND_SETTING__ "
        "on the agent's host.  If the problem persists, contact your support provider.";
    static const struct {
        int errClass;
        const char *message;
    } tolvanHCErrorStrings[] = {
        {-1, kNetwork},
        {0, kProxy},
        {1, "A request to the Tolvan service was refused.  (HTTP error 402)  The service does not accept requests "
            "from __BACKEND_SETTING__ for this account; please contact your support provider."},
        {2, "A request to the Tolvan service has timed out.  (HTTP error 408)  Please check network connectivity to "
            "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support provider."},
        {3, "A request to the Tolvan service has timed out.  (Gateway error 504)  Please check network connectivity "
            "to __BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your support provider."},
        {4, "A request to the Tolvan service has returned a server error (Server error 500, 501, 502, 503, 505).  If "
            "the problem persists, contact your support provider."},
        {5, kNetwork},
        {6, kNetwork},
        {7, kProxy},
        {8, kRequestTimedOut},
        {9, kRequestTimedOut},
    };
    // Maps a code to a class, then the class to a message. Examples: -727 gives -1, -650 gives 5,
    // -760 gives 7, -1500 gives 8 and -3000 gives 9; 0 also falls in class 5.
    int errClass;
    switch (rc) {
    case -727:
        errClass = -1;
        break;
    case -747:
        errClass = 0;
        break;
    case -2402:
        errClass = 1;
        break;
    case -2408:
        errClass = 2;
        break;
    case -2504:
        errClass = 3;
        break;
    case -2500:
    case -2501:
    case -2502:
    case -2503:
    case -2505:
        errClass = 4;
        break;
    default:
        if (rc >= -699)
            errClass = 5;
        else if (rc >= -740)
            errClass = 6;
        else if (rc >= -799)
            errClass = 7;
        else if (rc >= -1999)
            errClass = 8;
        else
            errClass = 9;
        break;
    }
    // The table has an entry for every class the switch can produce, so the empty string below is
    // not reached.
    for (const auto &e : tolvanHCErrorStrings)
        if (e.errClass == errClass)
            return e.message;
    return std::string();
}

int TolvanEngine::CheckServerStatus()
{
    // Fills a 20-byte digest from ServiceKey and rates it as SHA-1 only, under the prefix GUID.
    // Returns GetFileRating's code, which is 1 when the backend answered.
    unsigned char key[20];
    hash_string_to_binary(ServiceKey, key, sizeof(key));
    tagKY_CS_RATE_DATA data;
    memset(&data, 0, sizeof(data));
    return GetFileRating(&data, HostGuidPrefix, key, nullptr);
}

bool TolvanEngine::ShouldRunHCFunc()
{
    // Static callback, so it reaches the engine through the singleton.
    if (GetInstance()->IsStarted())
        return true;
    TARN_LOG(7, "[HealthCheck] Tolvan engine is not inited, give up");
    return false;
}

bool TolvanEngine::FailOpenCallbackFunc()
{
    // Fail-open monitor callback: true only when a probe rating succeeds.
    return GetInstance()->CheckServerStatus() == 1;
}

void *TolvanEngine::HealthCheckCallbackFunc(hc_result_t *result)
{
    if (!result)
        return nullptr;
    TolvanEngine *engine = GetInstance();
    int rc = 0;
    // Probes up to MaxRetryCount times and stops at the first success. The reported message comes
    // from the last failing code; with no attempts, rc stays 0, which is class 5.
    for (int i = 0; i < HCEngine::MaxRetryCount; ++i) {
        rc = engine->CheckServerStatus();
        if (rc == 1) {
            result->status = 1;
            result->message = nullptr;
            return nullptr;
        }
    }
    std::string message = GetHCErrorString(rc);
    static const std::string placeholder = "__BACKEND_SETTING__";
    size_t at = message.find(placeholder);
    // Only the first placeholder is replaced, and no message in the table contains more than one.
    if (at != std::string::npos)
        message.replace(at, placeholder.size(), engine->CurrentIdentity()->backend);
    result->status = 0;
    // The message is handed over as a strdup heap copy; an empty message gives null.
    result->message = message.empty() ? nullptr : strdup(message.c_str());
    TARN_LOG(3, "[HealthCheck] Lost connectivity to backend service (%d)", rc);
    return nullptr;
}
