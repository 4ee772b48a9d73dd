// The module as the daemon loads it (libtarn_tolvan.so through the module
// manager, beside the event dispatcher stand-in), rating against a real
// rating service on 127.0.0.1, with the health-check engine running.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "modules_test_util.h"
#include "qubl_service.h"
#include "qubleng.h"
#include "tarn_event_am.h"
#include "tarn_event_dispatch.h"
#include "tarn_feature_mgr.h"
#include "tarn_healthcheck.h"
#include "tarn_module_mgr.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"
#include "tolvan_module.h"
#include "tolvan_test_util.h"

namespace {

using tolvantest::GlobalConfig;
using tarn_test::WaitFor;

const char kSha1Hex[] = "00112233445566778899aabbccddeeff10213243";

modtest::ModuleRoot g_root({"libtarn_dispatcher.so", "libtarn_tolvan.so"});

// Copies of every health-check event that passes the router.
struct HealthEvents {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> seen; // status, text ("(null)" for none)
    tarn_event_router_fn next = nullptr;
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu);
        return seen.size();
    }
    std::pair<int, std::string> At(size_t i)
    {
        std::lock_guard<std::mutex> g(mu);
        return seen.at(i);
    }
} g_health;

int HealthRouter(tarn_event_t *ev, void **result, uint64_t *size)
{
    if (ev->event_id == TARN_EVENT_CMDHANDLER_HEALTH_CHECK && ev->payload) {
        const auto *hc = static_cast<const hc_cat_common *>(ev->payload);
        std::lock_guard<std::mutex> g(g_health.mu);
        g_health.seen.emplace_back(hc->status, hc->text ? hc->text : "(null)");
    }
    return g_health.next ? g_health.next(ev, result, size) : 0;
}

class TolvanModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, init_tarn_ctx());
        qubleng_test_reset();
        LongTimeouts();
        HCMonitorThread::SetTestPeriods(60000, 100, 20);
        for (size_t i = 0; i < 20; ++i)
            sha1[i] = static_cast<unsigned char>(i * 0x11);
    }
    void TearDown() override
    {
        Unload();
        qubleng_test_reset();
        HCMonitorThread::SetTestPeriods(0, 0, 0);
    }

    // The engine's 3 s time-outs: the answer's cut to 750 ms where a test
    // waits one out on purpose, stretched to 30 s wherever an answer must
    // come, so a loaded machine running sanitizer builds fails no rating
    // that works. The connection's stays long: one not made in time is
    // another failure (-727) than the late answer (-728) such a test waits
    // for.
    static void ShortTimeouts() { qubleng_test_set_timeout_scales(10000, 250); }
    static void LongTimeouts() { qubleng_test_set_timeout_scale(10000); }

    bool Load()
    {
        const std::string xml = "<Mapping><Platform platform=\"0\"><Feature name=\"CORE\">"
                                "<Module name=\"libtarn_dispatcher.so\" id=\"0x00119000\" args=\"\"/>"
                                "<Module name=\"libtarn_tolvan.so\" id=\"0x0044b000\" args=\"\"/>"
                                "</Feature></Platform></Mapping>";
        FeatureMgr::GetInstance()->ClearFeatureSetMap();
        FeatureMgr::GetInstance()->ClearModuleInfoMap();
        FeatureMgr::GetInstance()->Init(0, false);
        loaded = true;
        bool ok = modtest::WriteMapping(xml) && FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() &&
                  ModuleMgr::GetInstance()->Init() && ModuleMgr::GetInstance()->InitAllModules();
        ok = ok && ModuleMgr::GetInstance()->StartAllModules();
        g_health.next = tarn_event_set_router(HealthRouter);
        return ok;
    }
    void Unload()
    {
        if (!loaded)
            return;
        loaded = false;
        tarn_event_set_router(g_health.next);
        tarn_test::WaitForNoPendingEvents();
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
        FeatureMgr::GetInstance()->ClearFeatureSetMap();
        FeatureMgr::GetInstance()->ClearModuleInfoMap();
        EXPECT_EQ(0, qubleng_test_live_handles());
        EXPECT_EQ(0, qubleng_test_live_hash_handles());
    }

    // The module's return code; the result text in *text when one came.
    int Send(uint32_t id, void *payload, uint64_t size, std::string *text = nullptr)
    {
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->dst_module_id = TARN_MODULE_TOLVAN;
        ev->src_module_id = TARN_MODULE_DAEMON;
        ev->event_id = id;
        ev->payload = payload;
        ev->payload_size = size;
        void *res = nullptr;
        uint64_t resSize = 0;
        int rc = ModuleMgr::GetInstance()->HandleEvent(ev, &res, &resSize);
        if (text && res)
            *text = std::string(static_cast<char *>(res), resSize);
        free(res);
        ev->payload = nullptr;
        tarn_event_release(ev);
        return rc;
    }
    int Rate(const char *guid, std::string *text = nullptr)
    {
        tolvan_rate_file_t req;
        memset(&req, 0, sizeof(req));
        strncpy(req.guid, guid, sizeof(req.guid) - 1);
        memcpy(req.sha1, sha1, sizeof(req.sha1));
        return Send(TARN_EVENT_TOLVAN_RATE_FILE, &req, sizeof(req), text);
    }
    // The global configuration through the dispatcher, as the command channel sends it.
    void Configure(GlobalConfig &g)
    {
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->dst_module_id = TARN_MODULE_DISPATCHER;
        ev->src_module_id = TARN_MODULE_CMDHANDLER;
        ev->event_id = TARN_EVENT_DISPATCHER_GLOBAL_CONFIG;
        ev->payload = const_cast<tarn_global_config *>(g.Get());
        ev->payload_size = sizeof(tarn_global_config);
        send_tarn_event_sync(ev);
        ev->payload = nullptr;
        tarn_event_release(ev);
        // The dispatcher may pass it on asynchronously.
        tarn_test::WaitForNoPendingEvents();
    }
    void UseService(const QublService &svc)
    {
        GlobalConfig g;
        Configure(g.Server("127.0.0.1:" + std::to_string(svc.Port())).HostGuid("HOST-9"));
    }

    tarn_test::InTempDir cwd;
    unsigned char sha1[20];
    bool loaded = false;
};

TEST_F(TolvanModule, StartsSubscribesAndRatesThroughTheService)
{
    tarn_test::LogCapture log;
    ASSERT_TRUE(Load());
    // The dump is delivered on a pool thread, which writes one line after
    // another: it is whole once no event is pending.
    EventDispatchDump();
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    EXPECT_TRUE(log.Contains("[DISPATCHER] Event 0x0011900d -> module 0x0044b000 (priority=2, mode=0, flag=0)"))
        << log.All();
    EXPECT_TRUE(log.Contains("[DISPATCHER] Event 0x0011918d -> module 0x0044b000 (priority=2, mode=1, flag=0)"));
    EXPECT_TRUE(log.Contains("[DISPATCHER] Event 0x0011918e -> module 0x0044b000 (priority=2, mode=1, flag=0)"));

    std::string text;
    EXPECT_EQ(0, Send(TARN_EVENT_TOLVAN_GET_VERSION, nullptr, 0, &text));
    EXPECT_EQ(std::string("1.2.3\0", 6), text);
    EXPECT_EQ(-48, Send(TARN_EVENT_DISPATCHER_TOLVAN_RESERVED_1, nullptr, 0));

    // Until a configuration names a server, ratings are refused at once.
    EXPECT_EQ(-1, Rate("0000-0000-0000"));
    EXPECT_TRUE(log.Contains("[TOLVAN] GetFileRating() failed, rc=-727"));

    QublService svc;
    ASSERT_TRUE(svc.Start());
    const std::string rating = "prevalence=42;maturity=3;note=\"a b&c\"\xC3\xBC";
    svc.SetRating(kSha1Hex, rating);
    UseService(svc);
    text.clear();
    EXPECT_EQ(0, Rate("0000-0000-0000-0000", &text));
    EXPECT_EQ(rating + '\0', text);
    EXPECT_EQ(std::string("guid=HOST-9&sha1=") + kSha1Hex + "&md5=" + std::string(32, '0'), svc.LastQuery());
    // Another hash gets the service's default rating.
    sha1[0] = 0xFF;
    EXPECT_EQ(0, Rate("vm-3", &text));
    EXPECT_EQ("rating=0;prevalence=0" + std::string(1, '\0'), text);

    // A rating text longer than its 4096-byte field is refused, not cut.
    svc.SetRating("ff112233445566778899aabbccddeeff10213243", std::string(4096, 'x'));
    EXPECT_EQ(-1, Rate("vm-3"));
    EXPECT_TRUE(log.Contains("[TOLVAN] GetFileRating() failed, rc=-729"));
    svc.SetRating("ff112233445566778899aabbccddeeff10213243", std::string(4095, 'x'));
    EXPECT_EQ(0, Rate("vm-3", &text));
    EXPECT_EQ(4096u, text.size());

    // HTTP errors fail the rating.
    svc.Error(503);
    EXPECT_EQ(-1, Rate("vm-3"));
    EXPECT_TRUE(log.Contains("[TOLVAN] GetFileRating() failed, rc=-2503"));
    svc.Close();
    EXPECT_EQ(-1, Rate("vm-3"));
    svc.Answer();
    Unload(); // before the service, so its kept-alive connections close first
}

// A rating server on 127.0.0.1 that answers every request with a canned
// reply, written in pieces of a given size; it closes the connection after
// each reply unless told to keep it, and may send unasked-for bytes a moment
// after its first reply on a connection.
class PiecewiseServer {
public:
    PiecewiseServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PiecewiseServer()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    void Reply(const std::string &reply, size_t piece, bool keep = false, const std::string &extra = "")
    {
        std::lock_guard<std::mutex> g(mu_);
        reply_ = reply;
        piece_ = piece;
        keep_ = keep;
        extra_ = extra;
    }
    int Connections()
    {
        std::lock_guard<std::mutex> g(mu_);
        return connections_;
    }
    // Unasked-for bytes sent so far (each wholly in the peer's socket by then).
    int ExtrasSent()
    {
        std::lock_guard<std::mutex> g(mu_);
        return extrasSent_;
    }

private:
    void Serve()
    {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            int yes = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
            {
                std::lock_guard<std::mutex> g(mu_);
                ++connections_;
            }
            std::string request;
            for (bool first = true;; first = false) {
                size_t end;
                char buf[1024];
                ssize_t n = 1;
                while ((end = request.find("\r\n\r\n")) == std::string::npos &&
                       (n = read(c, buf, sizeof(buf))) > 0)
                    request.append(buf, static_cast<size_t>(n));
                if (end == std::string::npos)
                    break;
                request.erase(0, end + 4);
                std::string reply, extra;
                size_t piece;
                bool keep;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    reply = reply_;
                    piece = piece_;
                    keep = keep_;
                    extra = first ? extra_ : std::string();
                }
                for (size_t at = 0; at < reply.size(); at += piece) {
                    if (send(c, reply.data() + at, std::min(piece, reply.size() - at), MSG_NOSIGNAL) < 0)
                        break;
                    if (piece < reply.size())
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
                if (!extra.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    send(c, extra.data(), extra.size(), MSG_NOSIGNAL);
                    std::lock_guard<std::mutex> g(mu_);
                    ++extrasSent_;
                }
                if (!keep)
                    break;
            }
            close(c);
        }
    }

    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::string reply_, extra_;
    size_t piece_ = 1;
    bool keep_ = false;
    int connections_ = 0;
    int extrasSent_ = 0;
};

TEST_F(TolvanModule, AnswersInPiecesCutOrMalformed)
{
    tarn_test::LogCapture log;
    ASSERT_TRUE(Load());
    PiecewiseServer server;
    ASSERT_NE(0, server.Port());
    GlobalConfig g;
    Configure(g.Server("127.0.0.1:" + std::to_string(server.Port())).HostGuid("HOST-9"));
    auto reply = [](const std::string &body, size_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    const std::string rating = "prevalence=7;maturity=2;" + std::string(300, 'r');

    // The same answer whatever the size of the pieces it arrives in.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE(piece);
        server.Reply(reply(rating, rating.size()), piece);
        std::string text;
        EXPECT_EQ(0, Rate("vm-1", &text));
        EXPECT_EQ(rating + '\0', text);
    }

    // Bytes the server sends after its answer on a kept connection are no
    // answer to the next rating: that one goes out on a fresh connection.
    auto keptReply = [](const std::string &body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    server.Reply(keptReply("rating=current"), 4096, true, keptReply("rating=stale"));
    const int before = server.Connections();
    std::string text;
    EXPECT_EQ(0, Rate("vm-1", &text));
    EXPECT_EQ(std::string("rating=current") + '\0', text);
    ASSERT_TRUE(WaitFor([&] { return server.ExtrasSent() == 1; })); // the stray answer is there
    EXPECT_EQ(0, Rate("vm-1", &text));
    EXPECT_EQ(std::string("rating=current") + '\0', text);
    EXPECT_EQ(before + 2, server.Connections());
    EXPECT_TRUE(log.Contains("holds bytes nobody asked for")) << log.All();
    // The fresh connection's first answer had its stray bytes too: once they
    // are there, the next rating leaves that connection as well.
    ASSERT_TRUE(WaitFor([&] { return server.ExtrasSent() == 2; }));
    // Without stray bytes the connection is kept between ratings.
    server.Reply(keptReply("rating=current"), 4096, true);
    EXPECT_EQ(0, Rate("vm-1", &text));
    EXPECT_EQ(0, Rate("vm-1", &text));
    EXPECT_EQ(std::string("rating=current") + '\0', text);
    EXPECT_EQ(before + 3, server.Connections());

    // Broken answers fail the rating with their code; none is taken as a
    // rating. (Three failures: the monitor fails open after the last.)
    const struct {
        std::string reply;
        int rc;
    } broken[] = {
        {reply(std::string("rating=0\0rating=9", 17), 17), KY_RC_BAD_ANSWER},
        {reply("rating=0;prev", 40), KY_RC_UNREACHABLE},
        {"SSH-2.0-not-a-rating-service\r\n\r\n", KY_RC_UNREACHABLE},
    };
    for (const auto &b : broken) {
        SCOPED_TRACE(b.rc);
        server.Reply(b.reply, 7);
        std::string text;
        EXPECT_EQ(-1, Rate("vm-1", &text));
        EXPECT_TRUE(text.empty());
        EXPECT_TRUE(log.Contains("[TOLVAN] GetFileRating() failed, rc=" + std::to_string(b.rc))) << log.All();
    }
    EXPECT_TRUE(log.Contains("rating answer of 17 bytes holds a zero byte")) << log.All();
    Unload();
}

TEST_F(TolvanModule, AFailedStartSubscribesNothing)
{
    tarn_test::LogCapture log;
    qubleng_test_fail_option(KY_CS_OPTION_AUTH_TOKEN, -4);
    Load();
    EXPECT_TRUE(log.Contains("[TOLVAN] tolvan_module_start(): Init Tolvan engine failed"));
    EXPECT_FALSE(ModuleMgr::GetInstance()->IsModuleStarted(TARN_MODULE_TOLVAN));
    // The count line comes first: the dump is whole once no event is pending.
    EventDispatchDump();
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    EXPECT_TRUE(log.Contains("subscribed event id(s)")) << log.All();
    EXPECT_FALSE(log.Contains("-> module 0x0044b000")) << log.All();
    EXPECT_EQ(0, qubleng_test_cs_inited());
}

TEST_F(TolvanModule, FailsOpenWhileTheServiceStallsAndRecovers)
{
    QublService svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(Load());
    UseService(svc);
    ASSERT_EQ(0, Rate("vm-1"));

    tarn_test::LogCapture log;
    ShortTimeouts();
    svc.Delay(60000);
    // Each rating waits for the answer time-out; the third failure fails open.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(-1, Rate("vm-1"));
    EXPECT_EQ(3u, log.Count("[TOLVAN] GetFileRating() failed, rc=-728"));
    EXPECT_TRUE(log.Contains("fail open"));

    // Failed open: refused without a rating, and the monitor is woken.
    int ratingsBefore = qubleng_test_rating_count();
    EXPECT_EQ(-1, Rate("vm-1"));
    EXPECT_TRUE(log.Contains("[TOLVAN] fail opened"));
    EXPECT_EQ(3u, log.Count("[TOLVAN] GetFileRating() failed"));
    EXPECT_TRUE(WaitFor([&] { return qubleng_test_rating_count() > ratingsBefore; })); // the monitor's probe

    // The service answers again: the monitor's probe ends fail-open.
    svc.Answer();
    LongTimeouts();
    std::string text;
    EXPECT_TRUE(WaitFor([&] { return Rate("vm-1", &text) == 0; }));
    EXPECT_EQ("rating=0;prevalence=0" + std::string(1, '\0'), text);
    // The monitor's thread ends fail-open before it logs so: a rating may
    // already pass while the line is still to come.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("service answers again"); })) << log.All();
    Unload();
}

TEST_F(TolvanModule, HealthCheckRunsOnTheProbeThreadAndReportsTheOutcome)
{
    tarn_test::LogCapture log;
    QublService svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(Load());
    UseService(svc);
    ASSERT_EQ(0, InitHCEngine());
    const size_t base = g_health.Count();
    const int callsBefore = tarn_hc_test_health_check_calls();

    // Stalled service: the call returns while the probes wait.
    ShortTimeouts();
    svc.Delay(60000);
    DoHealthCheck();
    EXPECT_EQ(callsBefore + 1, tarn_hc_test_health_check_calls());
    ASSERT_TRUE(WaitFor([&] { return g_health.Count() == base + 1; }));
    auto down = g_health.At(base);
    EXPECT_EQ(0, down.first);
    EXPECT_EQ("Connection to the Tolvan service timed out.  Please check network connectivity to 127.0.0.1:" +
                  std::to_string(svc.Port()) + " on the agent's host.",
              down.second);

    svc.Answer();
    LongTimeouts();
    DoHealthCheck();
    ASSERT_TRUE(WaitFor([&] { return g_health.Count() == base + 2; }));
    EXPECT_EQ(1, g_health.At(base + 1).first);
    EXPECT_EQ("(null)", g_health.At(base + 1).second);
    // The stalled round's three failed probes failed the ratings open: the
    // monitor probes as well until its own probe passes. Its probes must be
    // over before the ratings below are counted as the round's.
    ASSERT_TRUE(WaitFor([&] { return log.Contains("service answers again"); })) << log.All();

    // Ten requests while a probe runs fold into at most one more round.
    ShortTimeouts();
    svc.Delay(60000);
    const uint64_t rounds = HCEngine::GetInstance()->RoundCount();
    const int ratings = qubleng_test_rating_count();
    DoHealthCheck();
    ASSERT_TRUE(WaitFor([&] { return qubleng_test_rating_count() > ratings; }));
    for (int i = 0; i < 9; ++i)
        DoHealthCheck();
    ASSERT_TRUE(WaitFor([&] { return HCEngine::GetInstance()->RoundCount() == rounds + 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rounds + 2, HCEngine::GetInstance()->RoundCount());
    EXPECT_TRUE(WaitFor([&] { return g_health.Count() == base + 4; }));
    svc.Answer();
    FiniHCEngine();
    Unload();
}

// The rating service program with each of its switches, against the module:
// the program announces its port once it serves in that mode, a rating fails
// the way the switch says, the health probe reports that failure's text, and
// SIGTERM ends the program in order.
TEST_F(TolvanModule, TheServiceProgramMisbehavesAsItsSwitchesSay)
{
    const std::string network = "Connection to the Tolvan service timed out.  Please check network connectivity to ";
    const std::string server = "A request to the Tolvan service has returned a server error";
    struct Case {
        std::vector<std::string> args;
        int rc;             // the engine's code for the failed rating
        std::string health; // the start of the health text
    } cases[] = {
        {{"--delay", "60000"}, -728, network},
        {{"--error", "503"}, -2503, server},
        {{"--close"}, -727, network},
        {{"--refuse"}, -727, network},
    };
    tarn_test::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{TARN_QUBL_SERVICE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A log of its own: the last case's first line must not be read for this one's.
        const std::string logFile = dir.str("service" + c.args[0] + ".log");
        tarn_test::ChildProcess svc(argv, logFile);
        const std::string line = svc.FirstLine(std::chrono::seconds(60));
        ASSERT_EQ(0u, line.find("qubl_service listening on 127.0.0.1:")) << tarn_test::ReadFile(logFile);
        const std::string backend = line.substr(line.rfind(' ') + 1);

        // Only the delay case is meant to time out: the others get the long
        // time-outs, so a slow machine does not turn their failure into one.
        c.rc == -728 ? ShortTimeouts() : LongTimeouts();
        ASSERT_TRUE(Load());
        ASSERT_EQ(0, InitHCEngine());
        GlobalConfig g;
        Configure(g.Server(backend).HostGuid("HOST-9"));
        tarn_test::LogCapture log;
        EXPECT_EQ(-1, Rate("vm-1"));
        EXPECT_TRUE(log.Contains("[TOLVAN] GetFileRating() failed, rc=" + std::to_string(c.rc))) << log.All();

        const size_t base = g_health.Count();
        DoHealthCheck();
        ASSERT_TRUE(WaitFor([&] { return g_health.Count() > base; }));
        auto down = g_health.At(base);
        EXPECT_EQ(0, down.first);
        EXPECT_EQ(0u, down.second.find(c.health)) << down.second;
        FiniHCEngine();
        Unload();

        svc.Signal(SIGTERM);
        EXPECT_EQ(0, svc.Wait(std::chrono::seconds(60))) << tarn_test::ReadFile(logFile);
        const std::string out = tarn_test::ReadFile(logFile);
        EXPECT_NE(std::string::npos, out.find("qubl_service: ")) << out;
        if (c.args[0] == "--refuse") {
            EXPECT_NE(std::string::npos, out.find("qubl_service: refusing connections")) << out;
            EXPECT_NE(std::string::npos, out.find("qubl_service: 0 requests")) << out;
        } else if (c.rc != -728) {
            // A rating that timed out may have given up before its request
            // reached the program: only the others were surely served.
            EXPECT_EQ(std::string::npos, out.find("qubl_service: 0 requests")) << out;
        }
    }
}

TEST_F(TolvanModule, RatingsWhileTheServerChangesLeakNoHandle)
{
    QublService::Options o;
    o.threads = 48;
    QublService a(o), b(o);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(Load());
    UseService(a);
    std::atomic<bool> stop{false};
    std::atomic<int> rated{0};
    std::vector<std::thread> raters;
    for (int i = 0; i < 32; ++i)
        raters.emplace_back([&] {
            while (!stop.load()) {
                if (Rate("vm-s") == 0)
                    rated.fetch_add(1);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // refused while reconfiguring
            }
        });
    // Each switch comes once the server in use has been asked, so that
    // ratings are under way at every switch and both servers serve some.
    for (int i = 0; i < 20; ++i) {
        const QublService &now = i % 2 ? b : a;
        const uint64_t asked = now.Requests();
        if (!WaitFor([&] { return now.Requests() > asked; })) {
            ADD_FAILURE() << "no rating reached the server in use before switch " << i;
            break;
        }
        UseService(i % 2 ? a : b);
    }
    EXPECT_TRUE(WaitFor([&] { return rated.load() > 0; }));
    stop.store(true);
    for (auto &t : raters)
        t.join();
    EXPECT_GT(rated.load(), 0);
    EXPECT_GT(a.Requests(), 0u);
    EXPECT_GT(b.Requests(), 0u);
    Unload(); // checks that no handle is left
}

} // namespace
