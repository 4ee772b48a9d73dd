/*
 * Turns the global configuration record into the rating engine's settings. SetDefaultConfig fills
 * every field, then the constructor overwrites only what the record supplies. UpdateConfig builds
 * such a fresh object, logs it and merges it into this one, and m_changed tells the caller whether
 * anything compared by operator== differed. The custom assignment keeps the target's time-outs,
 * token, cache size, rating type and protocol, and copies only connection fields and identities.
 * ConvertServerHostString later splits the server text into host and port.
 */
#include "tolvan_config.h"

#include <cstdlib>

#include "tarn_am_config.h"
#include "tolvan_log.h"

namespace {

// Only a null pointer is skipped: an empty text still replaces the current value.
void CopyWhenPresent(std::string &to, const char *from)
{
    if (from)
        to = from;
}

/* The global record's proxy kinds 0, 1, 2 are the engine's 1, 2, 3. */
int32_t EngineProxyType(int32_t kind)
{
    // Example: kind 1 maps to engine type 2, and any kind outside 0 to 2 gives 0.
    switch (kind) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    default:
        return 0;
    }
}

} // namespace

TolvanConfig::TolvanConfig()
{
    SetDefaultConfig();
}

TolvanConfig::TolvanConfig(const tarn_global_config *global)
{
    SetDefaultConfig();
    // A null record leaves the object at its defaults.
    if (!global)
        return;
    CopyWhenPresent(m_hostGuid, global->host_guid);
    /* An empty server text names no endpoint: the default stays. */
    if (global->tolvan_server && global->tolvan_server[0])
        m_server = global->tolvan_server;
    const tarn_proxy_config &proxy = global->tolvan_proxy;
    if (proxy.enable) {
        m_useProxy = 1;
        // With no address, the host stays empty and the port 0, yet m_useProxy is still 1.
        if (proxy.addr) {
            m_proxyHost = proxy.addr;
            m_proxyPort = proxy.port;
        }
        if (proxy.auth_enable) {
            CopyWhenPresent(m_proxyUserName, proxy.user);
            CopyWhenPresent(m_proxyPassword, proxy.pass);
        }
        m_proxyType = EngineProxyType(proxy.kind);
    }
    // Rebuilt from the final server and proxy values. For example, server rs with proxy px on port
    // 8080 gives "rs via proxy px port 8080". It takes part in SameConnection.
    m_backendDescription = m_server;
    if (m_useProxy)
        m_backendDescription += " via proxy " + m_proxyHost + " port " + std::to_string(m_proxyPort);
    CopyWhenPresent(m_tenantGuid, global->tenant_guid);
    CopyWhenPresent(m_companyId, global->company_id);
}

bool TolvanConfig::SetDefaultConfig()
{
    // Resets every member, m_changed included, so both constructors start from a fully known
    // state.
    m_changed = 0;
    m_useProxy = 0;
    m_proxyType = 0;
    m_proxyPort = 0;
    m_server = DefaultServer;
    m_proxyHost.clear();
    m_proxyUserName.clear();
    m_proxyPassword.clear();
    m_backendDescription = m_server;
    m_hostGuid.clear();
    m_serverTimeout = DefaultTimeoutSec;
    m_connTimeout = DefaultTimeoutSec;
    m_furtherSetting = 3;
    m_furtherWord = 0;
    m_authToken = DefaultToken;
    m_cacheSize = DefaultCacheSize;
    m_ratingType = DefaultRatingType;
    m_ratingProtocol = 4;
    m_tenantGuid.clear();
    m_companyId.clear();
    return true;
}

bool TolvanConfig::UpdateConfig(const void *globalConfig)
{
    // The fresh object starts from defaults, so a field dropped from the record falls back to its
    // default instead of keeping the old value.
    TolvanConfig fresh(static_cast<const tarn_global_config *>(globalConfig));
    fresh.DumpConfig();
    // Equality ignores time-outs, token, cache size, rating type and protocol, so a difference
    // only there counts as no change.
    if (fresh == *this) {
        m_changed = 0;
    } else {
        *this = fresh;
        // Set after the assignment because operator= never copies m_changed.
        m_changed = 1;
    }
    return true;
}

void TolvanConfig::DumpConfig() const
{
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "Dump config start");
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "HostGUID: %s", m_hostGuid.c_str());
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_CACHE_SIZE: %d bytes", m_cacheSize);
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_RATING_TYPE: 0x%.08X", m_ratingType);
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_RATING_PROTOCOL: 0x%.08x", m_ratingProtocol);
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_RS_INFO: Server=%s", m_server.c_str());
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_RS_TIMEOUT: %d seconds", m_serverTimeout);
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_RS_CONN_TIMEOUT: %d seconds", m_connTimeout);
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_AUTH_TOKEN: %s", m_authToken.c_str());
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "KY_CS_OPTION_PROXY_INFO: useProxy=%d, Server=%s, Port=%d, type=%d, name=%s",
               m_useProxy, m_proxyHost.c_str(), m_proxyPort, m_proxyType, m_proxyUserName.c_str());
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "Dump config end");
}

void TolvanConfig::ConvertServerHostString(std::string &host, int &port)
{
    // With no colon at all, the whole text is the host, and port 443 selects protocol 4.
    host = m_server;
    port = 443;
    m_ratingProtocol = 4;
    // The "]:" search wins so that a bracketed IPv6 literal such as "[::1]:8443" splits after the
    // bracket (host "[::1]", port 8443) instead of at its last colon.
    size_t bracket = m_server.rfind("]:");
    size_t colon = m_server.rfind(':');
    size_t portAt = std::string::npos;
    if (bracket != std::string::npos) {
        host = m_server.substr(0, bracket + 1);
        portAt = bracket + 2;
    } else if (colon != std::string::npos) {
        host = m_server.substr(0, colon);
        portAt = colon + 1;
    }
    if (portAt != std::string::npos) {
        // Example: "rs:8443" gives host "rs", port 8443 and protocol 1. Text after the colon that
        // is not a number gives port 0.
        port = static_cast<int>(strtol(m_server.c_str() + portAt, nullptr, 10));
        m_ratingProtocol = port == 443 ? 4 : 1;
    }
    TOLVAN_LOG(TOLVAN_LOG_DEBUG, "serverHostRef:%s, portRef:%d, ratingProtocol:%d", host.c_str(), port,
               m_ratingProtocol);
}

bool TolvanConfig::SameConnection(const TolvanConfig &o) const
{
    // The host GUID is compared here too, so a change of host GUID alone counts as a different
    // connection.
    return m_useProxy == o.m_useProxy && m_proxyType == o.m_proxyType && m_proxyPort == o.m_proxyPort &&
           m_server == o.m_server && m_proxyHost == o.m_proxyHost && m_proxyUserName == o.m_proxyUserName &&
           m_proxyPassword == o.m_proxyPassword && m_backendDescription == o.m_backendDescription &&
           m_hostGuid == o.m_hostGuid;
}

bool TolvanConfig::operator==(const TolvanConfig &o) const
{
    return SameConnection(o) && m_tenantGuid == o.m_tenantGuid && m_companyId == o.m_companyId;
}

TolvanConfig &TolvanConfig::operator=(const TolvanConfig &o)
{
    // Self-assignment and an equal source change nothing.
    if (this == &o || *this == o)
        return *this;
    // Connection fields are rewritten only when one of them differs, while the identities below
    // are always copied.
    if (!SameConnection(o)) {
        m_useProxy = o.m_useProxy;
        m_proxyType = o.m_proxyType;
        m_proxyPort = o.m_proxyPort;
        m_server = o.m_server;
        m_proxyHost = o.m_proxyHost;
        m_proxyUserName = o.m_proxyUserName;
        m_proxyPassword = o.m_proxyPassword;
        m_backendDescription = o.m_backendDescription;
    }
    m_hostGuid = o.m_hostGuid;
    m_tenantGuid = o.m_tenantGuid;
    m_companyId = o.m_companyId;
    return *this;
}
