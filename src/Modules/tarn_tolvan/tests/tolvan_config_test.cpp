// Settings of the rating engine built from the global configuration.
#include <gtest/gtest.h>

#include "tolvan_config.h"
#include "tolvan_test_util.h"

namespace {

using tolvantest::GlobalConfig;

// Each case traces the server text through the split: a port of 443, or no port at all, gives
// protocol 4 and port 443; any other port gives protocol 1. An IPv6 host keeps its brackets, and
// "hostA:" yields port 0 with protocol 1 rather than falling back to the default port.
TEST(TolvanConfig, SplitsTheServerText)
{
    struct Case {
        const char *server, *host;
        int port;
        uint32_t protocol;
    } cases[] = {
        {"hostA:443", "hostA", 443, 4},
        {"hostA:8080", "hostA", 8080, 1},
        {"[2001:db8::1]:80", "[2001:db8::1]", 80, 1},
        {"[2001:db8::1]:443", "[2001:db8::1]", 443, 4},
        {"hostA", "hostA", 443, 4},
        {"hostA:", "hostA", 0, 1},
        {"127.0.0.1:65000", "127.0.0.1", 65000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        GlobalConfig g;
        TolvanConfig cfg(g.Server(c.server).Get());
        // Setting a value that no case expects shows that ConvertServerHostString writes the
        // protocol in every case, rather than leaving the old value in place.
        cfg.m_ratingProtocol = 99;
        std::string host;
        int port = -1;
        cfg.ConvertServerHostString(host, port);
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ(c.protocol, cfg.m_ratingProtocol);
    }
}

TEST(TolvanConfig, DefaultsNameNoReachableServer)
{
    TolvanConfig cfg;
    EXPECT_EQ("rating.tolvan.invalid", cfg.m_server);
    // With no proxy, the backend description is the server text alone.
    EXPECT_EQ(cfg.m_server, cfg.m_backendDescription);
    EXPECT_EQ("harbin.rt.5173", cfg.m_authToken);
    EXPECT_EQ(3, cfg.m_serverTimeout);
    EXPECT_EQ(3, cfg.m_connTimeout);
    EXPECT_EQ(0x100000, cfg.m_cacheSize);
    EXPECT_EQ(0x0Au, cfg.m_ratingType);
    EXPECT_EQ(4u, cfg.m_ratingProtocol);
    // A record without a server (or with an empty one) keeps the default.
    GlobalConfig none, empty;
    // The default is kept both when the record has no server and when the server text is empty.
    EXPECT_EQ("rating.tolvan.invalid", TolvanConfig(none.Get()).m_server);
    EXPECT_EQ("rating.tolvan.invalid", TolvanConfig(empty.Server("").Get()).m_server);
}

TEST(TolvanConfig, ProxyFieldsKindsAndBackendText)
{
    // The proxy kind maps 0→1, 1→2 and 2→3. Every other kind, including 3, 7 and a negative one,
    // gives type 0.
    struct Case {
        int kind;
        int32_t type;
    } kinds[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {7, 0}, {-1, 0}};
    for (const Case &c : kinds) {
        SCOPED_TRACE(c.kind);
        GlobalConfig g;
        TolvanConfig cfg(g.Server("rs.example.invalid:8080").Proxy(c.kind, "proxy.invalid", 3128).Get());
        EXPECT_EQ(1, cfg.m_useProxy);
        EXPECT_EQ(c.type, cfg.m_proxyType);
        EXPECT_EQ("proxy.invalid", cfg.m_proxyHost);
        EXPECT_EQ(3128, cfg.m_proxyPort);
        // With a proxy, the backend description becomes "<server> via proxy <host> port <port>".
        EXPECT_EQ("rs.example.invalid:8080 via proxy proxy.invalid port 3128", cfg.m_backendDescription);
        EXPECT_EQ("", cfg.m_proxyUserName); // no authentication flag
    }
    GlobalConfig auth;
    TolvanConfig withAuth(auth.Server("s").Proxy(0, "p", 1).ProxyAuth("user", "secret").Get());
    EXPECT_EQ("user", withAuth.m_proxyUserName);
    EXPECT_EQ("secret", withAuth.m_proxyPassword);

    // Proxy flag off: nothing of the proxy is taken.
    GlobalConfig off;
    off.Server("s").Proxy(0, "p", 1);
    // The proxy flag is cleared after Proxy() has filled in the host and port, so the test shows
    // that the flag alone decides whether any proxy field is read.
    off.proxy = false;
    TolvanConfig noProxy(off.Get());
    EXPECT_EQ(0, noProxy.m_useProxy);
    EXPECT_EQ("", noProxy.m_proxyHost);
    EXPECT_EQ("s", noProxy.m_backendDescription);
}

TEST(TolvanConfig, UpdateReportsChangesThatReachTheEngine)
{
    TolvanConfig cfg;
    GlobalConfig g;
    g.Server("127.0.0.1:9000").HostGuid("HOST-1").Tenant("T-1").Company("C-1");
    // UpdateConfig returns true whether or not anything changed; m_changed is what reports the
    // difference.
    EXPECT_TRUE(cfg.UpdateConfig(g.Get()));
    EXPECT_EQ(1, cfg.m_changed);
    EXPECT_EQ("127.0.0.1:9000", cfg.m_server);
    EXPECT_EQ("HOST-1", cfg.m_hostGuid);

    // The same record twice is no change.
    EXPECT_TRUE(cfg.UpdateConfig(g.Get()));
    EXPECT_EQ(0, cfg.m_changed);

    // Only the tenant, or only the company, is a change.
    g.Tenant("T-2");
    EXPECT_TRUE(cfg.UpdateConfig(g.Get()));
    EXPECT_EQ(1, cfg.m_changed);
    EXPECT_EQ("T-2", cfg.m_tenantGuid);
    g.Company("C-2");
    cfg.UpdateConfig(g.Get());
    EXPECT_EQ(1, cfg.m_changed);
    EXPECT_EQ("C-2", cfg.m_companyId);
}

// operator== and assignment cover only the server, proxy and identity fields. Time-outs, the
// token, the cache size, the rating type and the protocol are ignored by the comparison and are
// not overwritten by assignment.
TEST(TolvanConfig, TimeoutsTokenAndEngineSettingsAreNeverCopiedNorCompared)
{
    TolvanConfig a, b;
    b.m_serverTimeout = 30;
    b.m_connTimeout = 40;
    b.m_authToken = "other";
    b.m_cacheSize = 1;
    b.m_ratingType = 7;
    b.m_ratingProtocol = 1;
    EXPECT_TRUE(a == b);
    b.m_server = "elsewhere:1";
    b.m_tenantGuid = "T";
    EXPECT_FALSE(a == b);
    a = b;
    EXPECT_TRUE(a == b);
    EXPECT_EQ("elsewhere:1", a.m_server);
    EXPECT_EQ("T", a.m_tenantGuid);
    // After `a = b`, a keeps its own defaults for every field that assignment skips.
    EXPECT_EQ(3, a.m_serverTimeout);
    EXPECT_EQ(3, a.m_connTimeout);
    EXPECT_EQ("harbin.rt.5173", a.m_authToken);
    EXPECT_EQ(0x100000, a.m_cacheSize);
    EXPECT_EQ(0x0Au, a.m_ratingType);
    EXPECT_EQ(4u, a.m_ratingProtocol);
}

} // namespace
