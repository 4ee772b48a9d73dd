// The engine binding against the recording rating-engine stand-in: option
// sequences, reconfiguration, the handle pool, ratings and health texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qubl_service.h"
#include "qubleng.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/wait.h"
#include "tolvan_engine.h"
#include "tolvan_log.h"
#include "tolvan_test_util.h"

namespace {

using tolvantest::GlobalConfig;
using tarn_test::WaitFor;

// The rating test expects these bytes, written as lower-case hex, in the query's sha1= and md5=
// pairs.
const unsigned char kSha1[20] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kMd5[16] = {0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// Reads up to the first four bytes of an option value in native byte order; a shorter value leaves
// the high bytes zero.
uint32_t U32(const std::string &bytes)
{
    uint32_t v = 0;
    memcpy(&v, bytes.data(), std::min<size_t>(4, bytes.size()));
    return v;
}

std::vector<uint32_t> Ids(const std::vector<QublengOptionRecord> &opts)
{
    std::vector<uint32_t> ids;
    for (const auto &o : opts)
        ids.push_back(o.option);
    return ids;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qubleng_test_reset();
        // The engine's 3 s time-outs stretched to 30 s: an answer that comes
        // must not be missed because a loaded machine runs a sanitizer build.
        qubleng_test_set_timeout_scale(10000);
        engine = TolvanEngine::GetInstance();
    }
    void TearDown() override
    {
        qubleng_test_hold_ratings(0);
        if (engine->IsStarted())
            engine->StopEngine();
        // Every test must leave no engine handle alive, whether it was pooled, busy or destroyed
        // on error.
        EXPECT_EQ(0, qubleng_test_live_handles());
        EXPECT_EQ(0, qubleng_test_live_hash_handles());
        qubleng_test_reset();
    }
    int Rate(const char *guid, const unsigned char *sha1 = kSha1, const unsigned char *md5 = kMd5)
    {
        tagKY_CS_RATE_DATA data;
        return engine->GetFileRating(&data, guid, sha1, md5);
    }

    TolvanEngine *engine = nullptr;
    tarn_test::LogCapture log;
};

TEST_F(EngineTest, StartSetsElevenOptionsInOrderAndReadsTheVersion)
{
    ASSERT_TRUE(engine->StartEngine());
    auto opts = qubleng_test_options();
    // The option sizes follow from the values: the server record is 260 bytes, each number is 4
    // bytes, and the token is its 14 characters with no NUL.
    const std::vector<uint32_t> ids = {1, 3, 4, 6, 8, 9, 16, 17, 18, 19, 12};
    const std::vector<uint32_t> sizes = {260, 4, 4, 4, 4, 4, 4, 4, 4, 4, 14};
    const std::vector<uint32_t> values = {0, 0x0A, 1048576, 3, 3, 4, 2, 1, 1, 1, 0};
    ASSERT_EQ(ids, Ids(opts));
    for (size_t i = 0; i < opts.size(); ++i) {
        SCOPED_TRACE(opts[i].option);
        EXPECT_EQ(sizes[i], opts[i].size);
        // Index 0, the server record, and index 10, the token text, are not numbers; they are
        // checked separately below.
        if (i > 0 && i < 10) {
            EXPECT_EQ(values[i], U32(opts[i].value));
        }
    }
    KY_CS_RS_INFO rs;
    memcpy(&rs, opts[0].value.data(), sizeof(rs));
    EXPECT_EQ(443, rs.port);
    EXPECT_STREQ("rating.tolvan.invalid", rs.host);
    // Every byte after the host name, up to byte 258, must be zero. The record has to be
    // zero-filled, not merely NUL-terminated.
    EXPECT_EQ(std::string(258 - strlen(rs.host), '\0'), std::string(rs.host + strlen(rs.host), 258 - strlen(rs.host)));
    EXPECT_EQ("harbin.rt.5173", opts[10].value);

    EXPECT_EQ("1.2.3", engine->Version());
    // The version is read through a context that is initialised only for that read and released
    // right after it.
    EXPECT_EQ(0, qubleng_test_uf_inited()); // released after reading the version
    EXPECT_TRUE(engine->Monitor().IsRunning());
    EXPECT_EQ("TolvanEngineMT", engine->Monitor().ThreadName());
    EXPECT_TRUE(log.Contains("Init Tolvan engine ok, version=1.2.3"));
    EXPECT_TRUE(log.Contains("KY_CS_setOption(KY_CS_OPTION_RS_INFO=rating.tolvan.invalid(443)) successfully"));
    EXPECT_TRUE(log.Contains("KY_CS_setOption(KY_CS_OPTION_RATING_TYPE=0x0000000A) successfully"));

    ASSERT_TRUE(engine->StopEngine());
    EXPECT_FALSE(engine->Monitor().IsRunning());
    EXPECT_EQ(0, qubleng_test_cs_inited());
}

TEST_F(EngineTest, AFailedOptionEndsTheStartAndStopsTheEngine)
{
    const std::vector<uint32_t> ids = {1, 3, 4, 6, 8, 9, 16, 17, 18, 19, 12};
    // Failing each option in turn shows that the start sends options only up to the failing one
    // (k+1 ids). It then leaves nothing running: the engine is not started, the monitor is stopped
    // and the CS side is deinitialised.
    for (size_t k = 0; k < ids.size(); ++k) {
        SCOPED_TRACE(ids[k]);
        qubleng_test_reset();
        qubleng_test_fail_option(ids[k], -9);
        log.Clear();
        EXPECT_FALSE(engine->StartEngine());
        EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + k + 1), Ids(qubleng_test_options()));
        EXPECT_FALSE(engine->IsStarted());
        EXPECT_FALSE(engine->Monitor().IsRunning());
        EXPECT_EQ(0, qubleng_test_cs_inited());
        EXPECT_TRUE(log.Contains("failed: rc=-9"));
        EXPECT_TRUE(log.Contains("SetEngineDefaultConfig() failed"));
    }
}

TEST_F(EngineTest, ReconfiguresOnlyOnChangeAndDrainsTheHandles)
{
    ASSERT_TRUE(engine->StartEngine());
    KY_UF_CTX_HANDLE h = nullptr;
    ASSERT_EQ(1, engine->GetHandleFromPool(&h));
    engine->PutHandleToPool(h);
    EXPECT_EQ(1, qubleng_test_live_handles());

    // The defaults again: nothing to send.
    qubleng_test_reset();
    GlobalConfig same;
    // A configuration equal to the current one sends no option, purges nothing and keeps the
    // pooled handle.
    EXPECT_TRUE(engine->UpdateEngineGlobalConfig(same.Get()));
    EXPECT_TRUE(qubleng_test_options().empty());
    EXPECT_EQ(0, qubleng_test_purge_count());
    EXPECT_EQ(1, qubleng_test_live_handles());

    // A plain-HTTP server: no SSL options, one proxy record, one purge.
    GlobalConfig g;
    g.Server("127.0.0.1:8080").Proxy(2, "proxy.invalid", 1080).ProxyAuth("user", "s3cret");
    EXPECT_TRUE(engine->UpdateEngineGlobalConfig(g.Get()));
    auto opts = qubleng_test_options();
    // Port 8080 needs only the server record, protocol 1 and the 364-byte proxy record. Proxy kind
    // 2 arrives as type 3, the same mapping the configuration uses.
    EXPECT_EQ((std::vector<uint32_t>{1, 9, 2}), Ids(opts));
    EXPECT_EQ(1, U32(opts[1].value));
    ASSERT_EQ(364u, opts[2].value.size());
    KY_CS_PROXY_INFO p;
    memcpy(&p, opts[2].value.data(), sizeof(p));
    EXPECT_EQ(3u, p.type);
    EXPECT_EQ(1080, p.port);
    EXPECT_STREQ("proxy.invalid", p.host);
    EXPECT_STREQ("user", p.user);
    EXPECT_STREQ("s3cret", p.password);
    EXPECT_EQ(1, qubleng_test_purge_count());
    // A real change purges once and destroys the free handle, so no later rating uses a handle
    // made under the old settings.
    EXPECT_EQ(0, qubleng_test_live_handles()); // drained
    EXPECT_TRUE(log.Contains("passwd=***"));
    EXPECT_FALSE(log.Contains("s3cret"));

    // Back to port 443: the SSL options come along; no proxy: an all-zero record.
    qubleng_test_reset();
    GlobalConfig tls;
    EXPECT_TRUE(engine->UpdateEngineGlobalConfig(tls.Server("hostB:443").Get()));
    opts = qubleng_test_options();
    // Moving to port 443 adds options 16 to 19 after the protocol. Without a proxy, the proxy
    // record is still sent, as 364 zero bytes.
    EXPECT_EQ((std::vector<uint32_t>{1, 9, 16, 17, 18, 19, 2}), Ids(opts));
    EXPECT_EQ(std::string(364, '\0'), opts.back().value);
}

TEST_F(EngineTest, ReconfigurationFailures)
{
    ASSERT_TRUE(engine->StartEngine());
    // The proxy record counts as set only for a return of exactly 1.
    qubleng_test_fail_option(KY_CS_OPTION_PROXY_INFO, 2);
    GlobalConfig a;
    EXPECT_FALSE(engine->UpdateEngineGlobalConfig(a.Server("a:1").Get()));
    qubleng_test_fail_option(0, 0);

    // Texts that do not fit their field with the NUL are refused, not cut.
    struct Case {
        std::string host, user, pass;
        bool ok;
    } cases[] = {
        {std::string(256, 'h'), std::string(32, 'u'), std::string(64, 'p'), true},
        {std::string(257, 'h'), "u", "p", false},
        {"h", std::string(33, 'u'), "p", false},
        {"h", "u", std::string(65, 'p'), false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        qubleng_test_reset();
        GlobalConfig g;
        // Each case gets a different port, so the configuration differs from the last one and the
        // proxy record is sent again.
        g.Server("srv:" + std::to_string(1000 + n++)).Proxy(0, c.host, 8080).ProxyAuth(c.user, c.pass);
        EXPECT_EQ(c.ok, engine->UpdateEngineGlobalConfig(g.Get()));
        auto ids = Ids(qubleng_test_options());
        EXPECT_EQ(c.ok, std::find(ids.begin(), ids.end(), KY_CS_OPTION_PROXY_INFO) != ids.end());
    }
    EXPECT_TRUE(log.Contains("does not fit its field"));
    GlobalConfig longHost;
    // A server host of 258 characters is refused; the rating-server record's host field has no
    // room for it together with its NUL.
    EXPECT_FALSE(engine->UpdateEngineGlobalConfig(longHost.Server(std::string(258, 'x') + ":80").Get()));
    EXPECT_FALSE(engine->UpdateEngineGlobalConfig(nullptr));
}

// The query always runs guid, sha1, md5, then clpid (the company) and then tenantid. Each of the
// last two appears only when it is non-empty.
TEST_F(EngineTest, RatingSendsTheHostGuidAndThePairsInOrder)
{
    ASSERT_TRUE(engine->StartEngine());
    const std::string sha1 = "sha1=deadbeef0102030405060708090a0b0c0d0e0f10";
    const std::string md5 = "md5=abcd0102030405060708090a0b0c0d0e";
    struct Case {
        const char *guid, *tenant, *company;
        std::string query;
    } cases[] = {
        {"0000-0000-0000", nullptr, nullptr, "guid=HOST-GUID&" + sha1 + "&" + md5},
        {"0000-0000-0000-0001", "", "", "guid=HOST-GUID&" + sha1 + "&" + md5},
        {"vm-7", nullptr, nullptr, "guid=vm-7&" + sha1 + "&" + md5},
        {"vm-7", "T-1", "C-1", "guid=vm-7&" + sha1 + "&" + md5 + "&clpid=C-1&tenantid=T-1"},
        {"vm-7", "T-1", nullptr, "guid=vm-7&" + sha1 + "&" + md5 + "&tenantid=T-1"},
        {"vm-7", nullptr, "C-1", "guid=vm-7&" + sha1 + "&" + md5 + "&clpid=C-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        GlobalConfig g;
        g.HostGuid("HOST-GUID");
        if (c.tenant)
            g.Tenant(c.tenant);
        if (c.company)
            g.Company(c.company);
        ASSERT_TRUE(engine->UpdateEngineGlobalConfig(g.Get()));
        // The default server is under ".invalid": refused without a request.
        EXPECT_EQ(-727, Rate(c.guid));
        // The query is built and recorded even though the ".invalid" server refuses the rating.
        EXPECT_EQ(c.query, qubleng_test_last_query());
    }
    // Without a sha1, its pair is left out. Tenant and company come from the last configuration
    // applied, the case with company C-1 only.
    EXPECT_EQ(-727, Rate("vm-7", nullptr, kMd5));
    EXPECT_EQ("guid=vm-7&" + md5 + "&clpid=C-1", qubleng_test_last_query());
}

TEST_F(EngineTest, BadArgumentsGiveMinusOneWithoutAHandle)
{
    ASSERT_TRUE(engine->StartEngine());
    tagKY_CS_RATE_DATA data;
    // Arguments are checked before a handle is taken: a missing GUID, missing hashes or a missing
    // output gives -1, with no rating and no handle created.
    EXPECT_EQ(-1, engine->GetFileRating(&data, nullptr, kSha1, kMd5));
    EXPECT_EQ(-1, engine->GetFileRating(&data, "vm", nullptr, nullptr));
    EXPECT_EQ(-1, engine->GetFileRating(nullptr, "vm", kSha1, kMd5));
    EXPECT_EQ(0, qubleng_test_rating_count());
    EXPECT_EQ(0, qubleng_test_live_handles());
    EXPECT_TRUE(log.Contains("Invalid parameters: GUID is NULL, sha1Binary is valid, md5Binary is valid"));
    EXPECT_TRUE(log.Contains("Invalid parameters: GUID is vm, sha1Binary is invalid, md5Binary is invalid"));
}

TEST_F(EngineTest, HandlesAreReusedMostRecentFirst)
{
    ASSERT_TRUE(engine->StartEngine());
    KY_UF_CTX_HANDLE a = nullptr, b = nullptr, x = nullptr, y = nullptr;
    ASSERT_EQ(1, engine->GetHandleFromPool(&a));
    ASSERT_EQ(1, engine->GetHandleFromPool(&b));
    engine->PutHandleToPool(a);
    engine->PutHandleToPool(b);
    ASSERT_EQ(1, engine->GetHandleFromPool(&x));
    ASSERT_EQ(1, engine->GetHandleFromPool(&y));
    // The free handles form a stack, so b, returned last, is handed out first.
    EXPECT_EQ(b, x);
    EXPECT_EQ(a, y);
    EXPECT_EQ(2, qubleng_test_live_handles());
    // A caller whose own last handle is free gets it back, even when another
    // thread returned one after it; a caller without one gets the latest.
    KY_UF_CTX_HANDLE c = nullptr, got = nullptr, fresh = nullptr;
    // Handle c belongs to another thread. This thread returns a, and the other thread returns c
    // afterwards. This thread still gets a back, while a thread with no handle of its own gets c,
    // the one returned most recently.
    std::thread([&] { EXPECT_EQ(1, engine->GetHandleFromPool(&c)); }).join();
    engine->PutHandleToPool(y);                             // a, by this thread
    std::thread([&] { engine->PutHandleToPool(c); }).join(); // c, later, by another
    ASSERT_EQ(1, engine->GetHandleFromPool(&got));
    EXPECT_EQ(a, got);
    std::thread([&] { EXPECT_EQ(1, engine->GetHandleFromPool(&fresh)); }).join();
    EXPECT_EQ(c, fresh);
    engine->PutHandleToPool(fresh);
    y = got;
    engine->PutHandleToPool(x);

    // A handle coming back while gets are forbidden (a drain gave up on it)
    // is destroyed, not pooled.
    engine->AllowHandleGet(false);
    // While gets are forbidden, a returned handle is destroyed instead of pooled. Only c and b
    // stay free, and both are still alive.
    engine->PutHandleToPool(y);
    EXPECT_EQ(2, engine->FreeHandleCount());
    EXPECT_EQ(2, qubleng_test_live_handles());
    KY_UF_CTX_HANDLE z = nullptr;
    EXPECT_EQ(0, engine->GetHandleFromPool(&z));
    engine->AllowHandleGet(true);
}

TEST_F(EngineTest, AtMost128HandlesEvenWhenCallersRace)
{
    ASSERT_TRUE(engine->StartEngine());
    qubleng_test_hold_ratings(1);
    constexpr int kCallers = 140;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    std::vector<int> rcs(kCallers, 99);
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&, i] {
            rcs[i] = Rate("vm-1");
            if (rcs[i] == 0)
                refused.fetch_add(1);
        });
    // The pool stops at 128 handles. Each of the 12 callers left over is refused at once with
    // return 0, and no extra handle is created.
    ASSERT_TRUE(WaitFor([&] { return qubleng_test_held_ratings() == 128 && refused.load() == kCallers - 128; }))
        << qubleng_test_held_ratings() << " held, " << refused.load() << " refused";
    EXPECT_EQ(128, qubleng_test_live_handles());
    EXPECT_EQ(128, engine->BusyHandleCount());
    EXPECT_TRUE(log.Contains("handle count > 128"));
    qubleng_test_hold_ratings(0);
    for (auto &t : threads)
        t.join();
    // The held ratings failed (".invalid"): each destroyed its handle.
    EXPECT_EQ(128, std::count(rcs.begin(), rcs.end(), -727));
    EXPECT_EQ(0, qubleng_test_live_handles());
    EXPECT_EQ(0, engine->BusyHandleCount());
}

TEST_F(EngineTest, AFailedRatingDestroysItsHandleAndASuccessfulOneReturnsIt)
{
    QublService svc;
    ASSERT_TRUE(svc.Start());
    svc.SetRating("deadbeef0102030405060708090a0b0c0d0e0f10", "rating=7");
    ASSERT_TRUE(engine->StartEngine());
    GlobalConfig g;
    ASSERT_TRUE(engine->UpdateEngineGlobalConfig(g.Server("127.0.0.1:" + std::to_string(svc.Port())).Get()));

    tagKY_CS_RATE_DATA data;
    // A successful rating returns 1, fills data.rating and puts its handle back, giving a free
    // count of 1.
    EXPECT_EQ(1, engine->GetFileRating(&data, "vm", kSha1, kMd5));
    EXPECT_STREQ("rating=7", data.rating);
    EXPECT_EQ(1, engine->FreeHandleCount());

    qubleng_test_fail_rating(-2500);
    // A failed rating returns the engine's own code and destroys the handle instead of pooling it.
    EXPECT_EQ(-2500, engine->GetFileRating(&data, "vm", kSha1, kMd5));
    EXPECT_EQ(0, engine->FreeHandleCount());
    EXPECT_EQ(0, qubleng_test_live_handles());
    EXPECT_TRUE(log.Contains("DeleteHandle() because of error"));
    qubleng_test_fail_rating(0);
}

TEST_F(EngineTest, HealthTextsByErrorClass)
{
    const std::string network = "Connection to the Tolvan service timed out.  Please check network connectivity to "
                                "__BACKEND_SETTING__ on the agent's host.";
    const std::string proxyPrefix = "Connection to the Tolvan service timed out.  Please check proxy settings";
    const std::string late = "A request to the Tolvan service has timed out.  Please check network connectivity to "
                             "__BACKEND_SETTING__ on the agent's host.  If the problem persists, contact your "
                             "support provider.";
    const std::string server = "A request to the Tolvan service has returned a server error (Server error 500, 501, "
                               "502, 503, 505).  If the problem persists, contact your support provider.";
    struct Case {
        int rc;
        std::string expected; // whole text, or a prefix for the proxy class
    } cases[] = {
        {-727, network}, {-747, proxyPrefix}, {0, network}, {-699, network}, {-700, network}, {-740, network},
        {-741, proxyPrefix}, {-799, proxyPrefix}, {-800, late}, {-1999, late}, {-2000, late}, {-3000, late},
        {-2500, server}, {-2503, server}, {-2505, server},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rc);
        EXPECT_EQ(0u, TolvanEngine::GetHCErrorString(c.rc).find(c.expected));
    }
    // These codes get their own texts: -2402 and -2408 name the HTTP error, and -2504 names the
    // gateway error.
    EXPECT_NE(std::string::npos, TolvanEngine::GetHCErrorString(-2402).find("(HTTP error 402)"));
    EXPECT_NE(std::string::npos, TolvanEngine::GetHCErrorString(-2408).find("(HTTP error 408)"));
    EXPECT_NE(std::string::npos, TolvanEngine::GetHCErrorString(-2504).find("(Gateway error 504)"));
}

TEST_F(EngineTest, AFailedProbeReportsTheClassTextWithTheBackend)
{
    ASSERT_TRUE(engine->StartEngine());
    GlobalConfig g;
    ASSERT_TRUE(engine->UpdateEngineGlobalConfig(g.Server("rs.invalid:8080").Proxy(0, "px.invalid", 3128).Get()));
    EXPECT_TRUE(TolvanEngine::ShouldRunHCFunc());
    qubleng_test_fail_rating(-2504);
    int before = qubleng_test_rating_count();
    hc_result_t r{7, nullptr};
    TolvanEngine::HealthCheckCallbackFunc(&r);
    // A failed probe is retried HCEngine::MaxRetryCount times before it reports.
    EXPECT_EQ(HCEngine::MaxRetryCount, qubleng_test_rating_count() - before);
    EXPECT_EQ(0, r.status);
    ASSERT_NE(nullptr, r.message);
    // The probe puts the backend description, proxy included, in place of __BACKEND_SETTING__. For
    // -2504 it also inserts "(Gateway error 504)" into the late-answer text.
    EXPECT_EQ("A request to the Tolvan service has timed out.  (Gateway error 504)  Please check network "
              "connectivity to rs.invalid:8080 via proxy px.invalid port 3128 on the agent's host.  If the problem "
              "persists, contact your support provider.",
              std::string(r.message));
    // The message is heap-allocated, and the caller must free it.
    free(r.message);
    EXPECT_TRUE(log.Contains("[HealthCheck] Lost connectivity to backend service (-2504)"));
    qubleng_test_fail_rating(0);
    engine->StopEngine();
    // Once the engine is stopped, the health check no longer asks to run.
    EXPECT_FALSE(TolvanEngine::ShouldRunHCFunc());
}

TEST_F(EngineTest, EngineLogLevelsReachTheDaemonLevels)
{
    struct Case {
        int engine, daemon;
    } cases[] = {{0, 2}, {1, 3}, {2, 4}, {3, 6}, {4, 7}};
    for (const Case &c : cases) {
        log.Clear();
        kycse_write_log(c.engine, "fn", "file.cpp", 12, "message %d", c.engine);
        EXPECT_TRUE(log.Contains("[qo_am/" + std::to_string(c.daemon) + "] | [TOLVAN] message " +
                                 std::to_string(c.engine) + " [file.cpp:12:fn]"))
            << log.All();
    }
    log.Clear();
    // Level 5 is not mapped, so its message is dropped.
    kycse_write_log(5, "fn", "file.cpp", 12, "dropped");
    EXPECT_FALSE(log.Contains("dropped"));
}

} // namespace
