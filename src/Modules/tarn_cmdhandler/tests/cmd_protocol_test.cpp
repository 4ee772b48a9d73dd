// The command socket server: framing, bad peers, time-outs, the register of
// connection threads and the stop of the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "cmd_handler_request_budget.h"
#include "cmd_test_util.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace {

using cmdtest::Header;
using cmdtest::Server;

// What the request hook saw last.
struct Seen {
    std::mutex mu;
    bool body_null = false;
    bool body_terminated = false;
    size_t vm_len = 0;
    int calls = 0;
} g_seen;

std::atomic<int> g_sleep_ms{0};
// Code 6 ends its wait early once this is set, so a test holds a command
// for as long as it needs, whatever the machine's speed.
std::mutex g_release_mu;
std::condition_variable g_release_cv;
bool g_released = false;
void ReleaseSleepers()
{
    {
        std::lock_guard<std::mutex> g(g_release_mu);
        g_released = true;
    }
    g_release_cv.notify_all();
}
// Code 9 waits until its guest is released here (or all are).
std::set<std::string> g_released_keys;
void Release(const std::string &key)
{
    {
        std::lock_guard<std::mutex> g(g_release_mu);
        g_released_keys.insert(key);
    }
    g_release_cv.notify_all();
}
// Handler calls in the order they ended (code 6) or began (the others).
std::atomic<int> g_handler_order{0};
std::atomic<int> g_slept_at{0}, g_echo_at{0};

/* Codes of the hook: 1 echo (text), 2 error with text, 3 binary, 6 sleeps
 * (until released), 7 a 1 MiB text, 8 keeps 1 KiB of its budget charge and
 * sleeps as 6 does, 9 (without a body) waits until its guest is released,
 * anything else goes to the real dispatch. */
int Hook(const QoAmRqHdr *hdr, char *body, uint32_t len, std::string &text, void **bin, uint32_t *bin_len)
{
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        g_seen.body_null = body == nullptr;
        g_seen.body_terminated = body && body[len] == '\0';
        g_seen.vm_len = strlen(hdr->vm_id);
        ++g_seen.calls;
    }
    switch (hdr->code) {
    case 1:
        g_echo_at = ++g_handler_order;
        text = "echo:" + std::string(body ? body : "", len);
        return 0;
    case 2:
        text = "abc";
        return -5;
    case 3: {
        *bin = malloc(4);
        memcpy(*bin, "\x01\x02\x03\x04", 4);
        *bin_len = 4;
        return 0;
    }
    case 8:
        cmd_request_keep_budget(1024);
        [[fallthrough]];
    case 6: {
        std::unique_lock<std::mutex> lk(g_release_mu);
        g_release_cv.wait_for(lk, std::chrono::milliseconds(g_sleep_ms.load()), [] { return g_released; });
    }
        g_slept_at = ++g_handler_order;
        text = "slept";
        return 0;
    case 7:
        text.assign(1u << 20, 'x');
        return 0;
    case 9: {
        const std::string key = hdr->vm_id;
        std::unique_lock<std::mutex> lk(g_release_mu);
        g_release_cv.wait(lk, [&] { return g_released || g_released_keys.count(key) != 0; });
        text = "released:" + key;
        return 0;
    }
    default:
        return do_rq(hdr, body, len, text, bin, bin_len);
    }
}

// Sends a request without reading its reply.
bool SendRequest(amcmd::Client &c, int32_t code, uint32_t seq, const std::string &body)
{
    QoAmRqHdr h = Header(code, seq, static_cast<uint32_t>(body.size()));
    return c.SendRaw(&h, sizeof(h)) && c.SendRaw(body.data(), body.size());
}

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cmd_server_set_request_handler(&Hook);
        g_sleep_ms = 0;
        {
            std::lock_guard<std::mutex> g(g_release_mu);
            g_released = false;
            g_released_keys.clear();
        }
        std::lock_guard<std::mutex> g(g_seen.mu);
        g_seen.calls = 0;
    }
    void TearDown() override
    {
        ReleaseSleepers();
        server.reset();
        cmd_server_set_request_handler(nullptr);
        EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
    }
    void Start(cmd_handler_options opts = cmd_handler_options())
    {
        server = std::make_unique<Server>(opts);
        ASSERT_TRUE(server->Ready());
    }
    amcmd::Client Connect()
    {
        amcmd::Client c;
        EXPECT_TRUE(c.Connect(server->Path())) << c.Error();
        c.SetTimeoutMs(10000);
        return c;
    }

    tarn_test::InTempDir cwd;
    tarn_test::LogCapture log;
    std::unique_ptr<Server> server;
};

TEST_F(ProtocolTest, RepliesByResultAndBodyKind)
{
    Start();
    struct stat st;
    ASSERT_EQ(0, stat(QOAM_CMD_SOCKET_NAME, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u) << "the command socket is owner-only";

    struct Case {
        const char *what;
        int32_t code;
        std::string body;
        int32_t result;
        uint32_t length;
        std::string reply;
    } cases[] = {
        {"text reply", 1, "hi", 0, 7, "echo:hi"},
        {"empty body: handler sees no body", 1, "", 0, 5, "echo:"},
        {"binary reply", 3, "", 0, 4, std::string("\x01\x02\x03\x04", 4)},
        {"error reply: length set, no body", 2, "x", -5, 3, ""},
        {"code 0", 0, "", -1, 0, ""},
        {"code 50", 50, "", -1, 0, ""},
    };
    amcmd::Client c = Connect();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        amcmd::Reply r;
        ASSERT_TRUE(c.Request(k.code, "vm-1", k.body, r)) << c.Error();
        EXPECT_EQ(k.result, r.result);
        EXPECT_EQ(k.length, r.length);
        EXPECT_EQ(k.reply, r.body);
        std::lock_guard<std::mutex> g(g_seen.mu);
        EXPECT_EQ(k.body.empty(), g_seen.body_null);
        EXPECT_EQ(!k.body.empty(), g_seen.body_terminated);
    }
    // The error reply sent no body: the next reply on the connection is intact
    // (checked by the requests after it). Codes 0 and 50 are logged.
    EXPECT_TRUE(log.Contains("[AMCMDIPC] unexpected type code 0"));
    EXPECT_TRUE(log.Contains("[AMCMDIPC] unexpected type code 50"));
}

TEST_F(ProtocolTest, FramingOfAWholeConnection)
{
    Start();
    {
        SCOPED_TRACE("two requests in one write, replies in order with their own seq");
        amcmd::Client c = Connect();
        QoAmRqHdr a = Header(1, 41, 1), b = Header(1, 42, 2);
        std::string wire = cmdtest::Bytes(&a, sizeof(a)) + "A" + cmdtest::Bytes(&b, sizeof(b)) + "BB";
        ASSERT_TRUE(c.SendRaw(wire.data(), wire.size()));
        amcmd::Reply r1, r2;
        ASSERT_TRUE(c.ReadReply(r1));
        ASSERT_TRUE(c.ReadReply(r2));
        EXPECT_EQ(41u, r1.seq);
        EXPECT_EQ("echo:A", r1.body);
        EXPECT_EQ(42u, r2.seq);
        EXPECT_EQ("echo:BB", r2.body);
    }
    {
        SCOPED_TRACE("header split over two writes");
        amcmd::Client c = Connect();
        QoAmRqHdr h = Header(1, 7, 3);
        std::string wire = cmdtest::Bytes(&h, sizeof(h)) + "xyz";
        ASSERT_TRUE(c.SendRaw(wire.data(), 30));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(c.SendRaw(wire.data() + 30, wire.size() - 30));
        amcmd::Reply r;
        ASSERT_TRUE(c.ReadReply(r));
        EXPECT_EQ(7u, r.seq);
        EXPECT_EQ("echo:xyz", r.body);
    }
    {
        SCOPED_TRACE("a vm_id filling all 48 bytes is cut at byte 47");
        amcmd::Client c = Connect();
        QoAmRqHdr h = Header(1, 8, 0);
        memset(h.vm_id, 'v', sizeof(h.vm_id));
        ASSERT_TRUE(c.SendRaw(&h, sizeof(h)));
        amcmd::Reply r;
        ASSERT_TRUE(c.ReadReply(r));
        std::lock_guard<std::mutex> g(g_seen.mu);
        EXPECT_EQ(47u, g_seen.vm_len);
    }
}

// The same requests give the same replies whether the peer writes them at
// once or in pieces of 4096, 7 or 1 bytes (pieces that cut headers and
// bodies anywhere, and join the end of one request to the next).
TEST_F(ProtocolTest, RepliesDoNotDependOnHowTheRequestsArePieced)
{
    Start();
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    const struct {
        int32_t code;
        std::string body;
    } reqs[] = {{1, big}, {3, ""}, {2, "x"}, {1, "zz"}, {50, ""}};
    std::string wire;
    for (size_t i = 0; i < std::size(reqs); ++i) {
        QoAmRqHdr h = Header(reqs[i].code, static_cast<uint32_t>(100 + i), static_cast<uint32_t>(reqs[i].body.size()));
        wire += cmdtest::Bytes(&h, sizeof(h)) + reqs[i].body;
    }
    auto run = [&](size_t piece) {
        amcmd::Client c = Connect();
        std::thread writer([&] {
            for (size_t off = 0; off < wire.size(); off += piece)
                if (!c.SendRaw(wire.data() + off, std::min(piece, wire.size() - off)))
                    return;
        });
        std::vector<std::string> replies;
        for (size_t i = 0; i < std::size(reqs); ++i) {
            amcmd::Reply r;
            if (!c.ReadReply(r))
                break;
            replies.push_back(std::to_string(r.seq) + "/" + std::to_string(r.result) + "/" + std::to_string(r.length) +
                              "/" + r.body);
        }
        writer.join();
        return replies;
    };
    const std::vector<std::string> whole = run(wire.size());
    ASSERT_EQ(std::size(reqs), whole.size());
    EXPECT_EQ("100/0/5005/echo:" + big, whole[0]);
    EXPECT_EQ("104/-1/0/", whole[4]);
    for (size_t piece : {4096, 7, 1}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(whole, run(piece));
    }
}

TEST_F(ProtocolTest, BadPeersAreClosedWithoutReply)
{
    cmd_handler_options opts;
    opts.max_body_bytes = 1u << 20;
    Start(opts);
    struct Case {
        const char *what;
        std::string wire;
        bool close_write; /* the peer ends its side after the bytes */
        const char *line;
    };
    QoAmRqHdr shortBody = Header(1, 1, 5000);
    std::string partial = cmdtest::Bytes(&shortBody, sizeof(shortBody)) + std::string(4096, 'b');
    Case cases[] = {
        {"body announced as 5000 bytes, 4096 sent", partial, true, "[AMCMDIPC] request read body failed"},
        {"peer closes mid-header", std::string(20, 'h'), true, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        log.Clear();
        amcmd::Client c = Connect();
        ASSERT_TRUE(c.SendRaw(k.wire.data(), k.wire.size()));
        if (k.close_write)
            shutdown(c.Fd(), SHUT_WR);
        EXPECT_TRUE(c.WaitClosed(30000)) << "no reply, connection closed";
        if (k.line) {
            EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains(k.line); })) << log.All();
        }
        EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; })) << "register entry removed";
    }
    // The server still serves.
    amcmd::Client c = Connect();
    amcmd::Reply r;
    ASSERT_TRUE(c.Request(1, "", "ok", r));
    EXPECT_EQ("echo:ok", r.body);
}

TEST_F(ProtocolTest, ManyClientsOnNewConnections)
{
    Start();
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                amcmd::Client c;
                if (!c.Connect(server->Path()))
                    return;
                c.SetTimeoutMs(10000);
                amcmd::Reply r;
                std::string body = std::to_string(t) + "/" + std::to_string(i);
                if (c.Request(1, "", body, r) && r.body == "echo:" + body)
                    ++ok;
            }
        });
    for (auto &c : clients)
        c.join();
    EXPECT_EQ(200, ok.load());
    EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
}

TEST_F(ProtocolTest, ClientsChurnWhileTheServerStopsAndStarts)
{
    cmd_handler_options opts;
    opts.stop_wait_ms = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> good{0}, bad{0};
    const std::string path = (std::filesystem::current_path() / QOAM_CMD_SOCKET_NAME).string();
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; !done; ++i) {
                amcmd::Client c;
                if (!c.Connect(path)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                c.SetTimeoutMs(5000);
                // Some leave at once, some send half a request, most ask.
                if (i % 5 == 0)
                    continue;
                if (i % 7 == 0) {
                    QoAmRqHdr h = Header(1, 1, 10);
                    c.SendRaw(&h, 30);
                    continue;
                }
                for (int k = 0; k < 1 + i % 3; ++k) {
                    std::string body = std::to_string(t) + ":" + std::to_string(i) + ":" + std::to_string(k);
                    amcmd::Reply r;
                    // Every other request goes to the notification store, which
                    // the event side empties at the same time.
                    const bool notify = k % 2 == 1;
                    if (!c.Request(notify ? QOAM_CMD_NOTIFY : 1, "vm", body, r))
                        break; /* the server stopped under this connection */
                    /* A notification read while the server stops meets the gate: -1. */
                    const bool right = notify ? (r.result == 0 || r.result == -1) && r.body.empty()
                                              : r.result == 0 && r.body == "echo:" + body;
                    (right ? good : bad)++;
                }
            }
        });
    std::thread taker([&] {
        while (!done) {
            tarn_notification_list *list = tarn_notification_list_new();
            qoam_get_notifications("vm", list);
            tarn_notification_list_free(list);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 4; ++round) {
        Start(opts);
        const int before = good.load();
        EXPECT_TRUE(tarn_test::WaitFor([&] { return good.load() > before + 20; })) << "round " << round;
        server->Stop();
        EXPECT_EQ(0u, cmd_thread_count()) << "every connection thread ended with the server";
    }
    done = true;
    for (auto &c : clients)
        c.join();
    taker.join();
    EXPECT_EQ(0, bad.load());
}

TEST_F(ProtocolTest, PeerGoneBeforeTheReplyDoesNotKillTheProcess)
{
    Start();
    g_sleep_ms = 60000;
    {
        amcmd::Client c = Connect();
        QoAmRqHdr h = Header(6, 1, 0);
        ASSERT_TRUE(c.SendRaw(&h, sizeof(h)));
    } // closed before the command may end: the reply meets a closed socket
    ReleaseSleepers();
    EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains("[AMCMDIPC] write rsp len failed"); })) << log.All();
    EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
    amcmd::Client c = Connect();
    amcmd::Reply r;
    ASSERT_TRUE(c.Request(1, "", "still", r));
    EXPECT_EQ("echo:still", r.body);
}

TEST_F(ProtocolTest, AtTheConnectionLimitANewClientWaitsForOneToEnd)
{
    cmd_handler_options opts;
    opts.max_conns = 4;
    Start(opts);
    // Running requests hold the four connections, however long the test
    // takes (an idle one would be cut after 3 s); each client closes once
    // its request is released and answered.
    struct Held {
        std::vector<std::thread> threads;
        ~Held()
        {
            ReleaseSleepers();
            for (std::thread &h : threads)
                h.join();
        }
    } held;
    for (int i = 0; i < 4; ++i)
        held.threads.emplace_back([&, i] {
            amcmd::Client c = Connect();
            c.SetTimeoutMs(0);
            amcmd::Reply r;
            EXPECT_TRUE(c.Request(9, "held" + std::to_string(i), "", r)) << c.Error();
        });
    ASSERT_TRUE(tarn_test::WaitFor([] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls >= 4;
    }));
    ASSERT_EQ(4u, cmd_thread_count());

    // The fifth connects (the backlog keeps it) but is not served yet.
    std::atomic<bool> served{false};
    amcmd::Reply fifth_reply;
    amcmd::Client fifth;
    ASSERT_TRUE(fifth.Connect(server->Path())) << "a waiting connect is not refused";
    fifth.SetTimeoutMs(10000);
    std::thread t([&] { served = fifth.Request(1, "", "fifth", fifth_reply); });
    EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains("4 connections in service, the limit"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(served.load());
    EXPECT_EQ(4u, cmd_thread_count());
    EXPECT_EQ(1u, log.Count("connections in service, the limit")) << "one line per episode";

    Release("held2");
    t.join();
    EXPECT_TRUE(served.load());
    EXPECT_EQ("echo:fifth", fifth_reply.body);

    // However many connect while no connection is free, each connect
    // completes at once (none refused, none left blocked in connect()) and
    // waits its turn in the listen queue, its request written; each is
    // served once the one before it ends.
    constexpr uint32_t kQueued = 100;
    struct Fds {
        std::vector<int> v;
        ~Fds()
        {
            for (int fd : v)
                if (fd >= 0)
                    close(fd);
        }
    } fds;
    std::vector<int> &queued = fds.v;
    for (uint32_t i = 0; i < kQueued; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        queued.push_back(fd);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", QOAM_CMD_SOCKET_NAME);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)))
            << "connect " << i << ": " << strerror(errno);
        const QoAmRqHdr h = Header(1, i, 1);
        const std::string wire = cmdtest::Bytes(&h, sizeof(h)) + "q";
        ASSERT_EQ(static_cast<ssize_t>(wire.size()), send(fd, wire.data(), wire.size(), MSG_NOSIGNAL));
    }
    fifth.Close();
    for (uint32_t i = 0; i < kQueued; ++i) {
        SCOPED_TRACE(i);
        const int fd = queued[i];
        ASSERT_EQ(0, fcntl(fd, F_SETFL, 0));
        struct timeval tv = {30, 0};
        ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
        QoAmRspHdr rsp;
        ASSERT_EQ(static_cast<ssize_t>(sizeof(rsp)), recv(fd, &rsp, sizeof(rsp), MSG_WAITALL)) << strerror(errno);
        EXPECT_EQ(i, rsp.seq);
        EXPECT_EQ(0, rsp.result);
        char body[6];
        ASSERT_EQ(6u, rsp.length);
        ASSERT_EQ(6, recv(fd, body, sizeof(body), MSG_WAITALL));
        EXPECT_EQ("echo:q", std::string(body, sizeof(body)));
        close(fd);
        queued[i] = -1;
    }
}

// What a refused request answers: -1 without a body, but a scan-sync
// request 0 with its report, which carries the failure.
void ExpectRefusalAnswer(int32_t code, int32_t report_code, const amcmd::Reply &r)
{
    if (code == QOAM_CMD_SCAN_SYNC_MANUAL) {
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(convert_ods_sync_report(report_code, nullptr, nullptr), r.body);
        EXPECT_NE(std::string::npos, r.body.find("\"errorCode\":" + std::to_string(report_code))) << r.body;
    } else {
        EXPECT_EQ(-1, r.result);
        EXPECT_EQ(0u, r.length);
    }
}

// Then the connection is closed (the stop, a body over the limit, no body
// slot) or goes on to the next request (the budget: its body was read).
enum class After { kClosed, kServes };
void ExpectRefused(amcmd::Client &c, int32_t code, int32_t report_code, const amcmd::Reply &r, After after)
{
    ExpectRefusalAnswer(code, report_code, r);
    if (after == After::kClosed) {
        EXPECT_TRUE(c.WaitClosed(10000)) << "closed after the answer";
        return;
    }
    amcmd::Reply next;
    ASSERT_TRUE(c.Request(1, "", "", next)) << "the connection goes on: " << c.Error();
    EXPECT_EQ("echo:", next.body);
}

// A body over the limit is refused before any of it is read: answered as
// every refusal is (code 5 with its report), and the connection closed.
TEST_F(ProtocolTest, BodiesOverTheLimitAreAnsweredAndClosedUnread)
{
    cmd_handler_options opts;
    opts.max_body_bytes = 1u << 20;
    Start(opts);
    struct Case {
        int32_t code;
        uint32_t len;
        const char *line;
    };
    const Case cases[] = {
        {1, 0xFFFFFFFFu, "request body of 4294967295 bytes exceeds the limit of 1048576 bytes"},
        {1, (1u << 20) + 1, "request body of 1048577 bytes exceeds the limit of 1048576 bytes"},
        {QOAM_CMD_SCAN_SYNC_MANUAL, (1u << 20) + 1, "exceeds the limit of 1048576 bytes, closing"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + "/" + std::to_string(k.len));
        log.Clear();
        amcmd::Client c = Connect();
        QoAmRqHdr h = Header(k.code, 7, k.len);
        ASSERT_TRUE(c.SendRaw(&h, sizeof(h)));
        amcmd::Reply r;
        ASSERT_TRUE(c.ReadReply(r)) << "answered before the body";
        EXPECT_EQ(7u, r.seq);
        ExpectRefused(c, k.code, 255, r, After::kClosed);
        EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains(k.line); })) << log.All();
        EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; })) << "register entry removed";
    }
}

// Requests are admitted against the memory budget: a configuration or
// scan-sync body counts what parsing it may take. Over the whole budget: a
// log line, the refusal's answer, its body dropped and the connection goes
// on; over what is left: it waits for the others.
TEST_F(ProtocolTest, RequestsOverTheMemoryBudgetWaitOrAreRefused)
{
    cmd_handler_options opts;
    opts.mem_budget_mb = 1;
    Start(opts);
    amcmd::Reply r;
    {
        amcmd::Client c = Connect();
        ASSERT_TRUE(c.Request(1, "", std::string(64 * 1024, 'x'), r)) << c.Error();
        ExpectRefused(c, 1, 0, r, After::kServes);
        EXPECT_EQ(1u, log.Count("more than the request budget of 1048576 bytes: answered -1")) << log.All();
    }
    {
        // So is a scan-sync request, whose JSON parse takes many times its body.
        amcmd::Client c = Connect();
        ASSERT_TRUE(c.Request(5, "", std::string(64 * 1024, 'j'), r)) << c.Error();
        ExpectRefused(c, 5, 255, r, After::kServes);
        EXPECT_EQ(1u, log.Count("more than the request budget of 1048576 bytes: answered with the report's "
                                "errorCode 255"))
            << log.All();
    }
    amcmd::Client c = Connect();
    ASSERT_TRUE(c.Request(1, "", "small", r));
    EXPECT_EQ("echo:small", r.body);

    // A slow request holds 2 x 300 KiB; a parse of 576 KiB waits until it
    // ends, which is once the parse is seen waiting.
    g_sleep_ms = 60000;
    const int calls_before = [] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls;
    }();
    std::thread slow([&] {
        amcmd::Client s = Connect();
        amcmd::Reply sr;
        EXPECT_TRUE(s.Request(6, "", std::string(300 * 1024, 's'), sr));
    });
    ASSERT_TRUE(tarn_test::WaitFor([calls_before] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls > calls_before; // the slow one is in its handler
    }));
    std::thread releaser([&] {
        EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains("waits for 589824 bytes of the request budget"); }))
            << log.All();
        ReleaseSleepers();
    });
    amcmd::Reply pr;
    EXPECT_TRUE(c.Request(1, "", std::string(16 * 1024, 'p'), pr)); // 16 KiB x 36
    releaser.join();
    slow.join();
    EXPECT_EQ(0, pr.result);
    // The parse's handler began only once the slow one had ended (the slow
    // client may see its reply after the parse's: the budget is given back
    // before the reply goes out).
    EXPECT_LT(g_slept_at.load(), g_echo_at.load());
    EXPECT_TRUE(log.Contains("waits for 589824 bytes of the request budget")) << log.All();
}

// A wait for the budget ends: when its peer closes before its request is
// whole (no reply, the connection ends), at the stop (the refusal's answer,
// the connection closed), or at the wait bound (the refusal's answer, the
// connection goes on), each with its log line. A request that arrived whole
// before its peer closed still runs once the budget frees.
TEST_F(ProtocolTest, BudgetWaitsEnd)
{
    enum How { kPeerClosesMidBody, kPeerClosesAfterAll, kBound, kStop };
    const struct {
        How how;
        int32_t code;
        const char *line;
        int32_t report_code; // code 5's report
    } cases[] = {
        {kPeerClosesMidBody, 1, "closed while request code 1 waited for the request budget", 0},
        {kPeerClosesAfterAll, 1, nullptr, 0},
        {kBound, 1, "waited 1500 ms for 589824 bytes of the request budget: answered -1", 0},
        {kBound, 5, "waited 1500 ms for 589824 bytes of the request budget: answered with the report's errorCode 255",
         255},
        {kStop, 1, "stopped waiting for the request budget, the module stops: answered -1", 0},
        {kStop, 5, "stopped waiting for the request budget, the module stops: answered with the report's errorCode 247",
         247},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.how) + " code " + std::to_string(k.code));
        log.Clear();
        {
            std::lock_guard<std::mutex> g(g_release_mu);
            g_released = false;
        }
        cmd_handler_options opts;
        opts.mem_budget_mb = 1;
        opts.budget_wait_ms = 1500;
        Start(opts);
        // Holds 2 x 300 KiB until released; a parse of 576 KiB must wait.
        g_sleep_ms = 60000;
        std::thread holder([&] {
            amcmd::Client s = Connect();
            amcmd::Reply sr;
            EXPECT_TRUE(s.Request(6, "", std::string(300 * 1024, 's'), sr));
        });
        ASSERT_TRUE(tarn_test::WaitFor([] {
            std::lock_guard<std::mutex> g(g_seen.mu);
            return g_seen.calls >= 1;
        }));
        // 576 KiB either way: 16 KiB x 36 for code 1, 12 KiB x 48 for code 5.
        const std::string body(k.code == 5 ? 12 * 1024 : 16 * 1024, 'p');
        amcmd::Client c = Connect();
        if (k.how == kPeerClosesMidBody) {
            QoAmRqHdr h = Header(k.code, 5, static_cast<uint32_t>(body.size()));
            ASSERT_TRUE(c.SendRaw(&h, sizeof(h)) && c.SendRaw(body.data(), body.size() / 2));
        } else {
            ASSERT_TRUE(SendRequest(c, k.code, 5, body));
        }
        ASSERT_TRUE(tarn_test::WaitFor([&] { return log.Contains("waits for 589824 bytes of the request budget"); }))
            << log.All();
        amcmd::Reply r;
        if (k.how == kPeerClosesMidBody || k.how == kPeerClosesAfterAll) {
            c.Close();
            if (k.how == kPeerClosesMidBody) {
                EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 1; })) << "only the holder is left";
            } else {
                // The waiting request looks at its peer every 100 ms: it has
                // seen the close well before the budget frees.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ReleaseSleepers();
            }
        } else if (k.how == kBound) {
            ASSERT_TRUE(c.ReadReply(r));
            EXPECT_EQ(5u, r.seq);
            ExpectRefused(c, k.code, k.report_code, r, After::kServes);
        } else {
            std::thread stopper([&] { server->Stop(); });
            EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains(k.line); })) << log.All();
            ASSERT_TRUE(c.ReadReply(r));
            ExpectRefused(c, k.code, k.report_code, r, After::kClosed);
            ReleaseSleepers();
            stopper.join();
        }
        if (k.line) {
            EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains(k.line); })) << log.All();
        }
        ReleaseSleepers();
        holder.join();
        if (k.how == kPeerClosesAfterAll) {
            // It ran once the holder gave the budget back; only its reply
            // had nobody to go to.
            EXPECT_TRUE(tarn_test::WaitFor([] {
                std::lock_guard<std::mutex> g(g_seen.mu);
                return g_seen.calls == 2;
            })) << log.All();
            EXPECT_FALSE(log.Contains("closed while request code")) << log.All();
        }
        EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
        server.reset();
        std::lock_guard<std::mutex> g(g_seen.mu);
        if (k.how != kPeerClosesAfterAll) {
            // The holder's, and the request that followed on the bound's
            // connection.
            EXPECT_EQ(k.how == kBound ? 2 : 1, g_seen.calls) << "the refused or abandoned request did not run";
        }
        g_seen.calls = 0;
    }
}

// Requests with a body take all but a few connection slots (with eight,
// seven) and those waiting for the budget at most half of them (four): past
// either a request with a body is refused at once (past the slots, with
// only the connection kept for requests without a body left, its connection
// closed, the body unread), and a request without a body still gets a slot
// while the budget stays taken.
TEST_F(ProtocolTest, RequestsWithABodyLeaveSlotsFree)
{
    cmd_handler_options opts;
    opts.mem_budget_mb = 1;
    opts.max_conns = 8;
    Start(opts);
    g_sleep_ms = 60000;
    std::vector<std::thread> sleepers;
    auto calls = [] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls;
    };
    auto sleeper = [&](size_t bytes) {
        const int before = calls();
        sleepers.emplace_back([&, bytes] {
            amcmd::Client s = Connect();
            amcmd::Reply sr;
            EXPECT_TRUE(s.Request(6, "", std::string(bytes, 's'), sr));
        });
        ASSERT_TRUE(tarn_test::WaitFor([&] { return calls() > before; }));
    };
    sleeper(300 * 1024); // 600 KiB of the budget
    sleeper(1);
    // Four wait; the fifth is refused.
    std::vector<std::unique_ptr<amcmd::Client>> waiting;
    for (uint32_t i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<amcmd::Client>(Connect()));
        ASSERT_TRUE(SendRequest(*waiting.back(), 1, i, std::string(16 * 1024, 'w')));
        ASSERT_TRUE(tarn_test::WaitFor([&] { return log.Count("waits for 589824 bytes") == i + 1; })) << log.All();
    }
    amcmd::Reply r;
    {
        amcmd::Client c = Connect();
        ASSERT_TRUE(c.Request(5, "", std::string(12 * 1024, 'x'), r));
        ExpectRefused(c, 5, 255, r, After::kServes);
        EXPECT_TRUE(log.Contains("while 4 requests wait for it already: answered with the report's errorCode 255"))
            << log.All();
    }
    // Seven requests with a body hold their slots: an eighth is refused
    // though the budget has room for it, before the body it announced
    // arrives.
    sleeper(1);
    {
        amcmd::Client c = Connect();
        QoAmRqHdr h = Header(1, 7, 1000);
        ASSERT_TRUE(c.SendRaw(&h, sizeof(h)));
        ASSERT_TRUE(c.ReadReply(r));
        EXPECT_EQ(7u, r.seq);
        ExpectRefused(c, 1, 0, r, After::kClosed);
        EXPECT_TRUE(log.Contains("has a body while 7 requests with a body are served, the most: answered -1"))
            << log.All();
    }
    // The eighth slot serves a request without a body.
    amcmd::Client free_slot = Connect();
    ASSERT_TRUE(free_slot.Request(1, "", "", r));
    EXPECT_EQ("echo:", r.body);
    ReleaseSleepers();
    for (auto &w : waiting) {
        ASSERT_TRUE(w->ReadReply(r));
        EXPECT_EQ(0, r.result);
    }
    for (std::thread &t : sleepers)
        t.join();
}

// A plain client writes its whole request, then reads. What its write met (0,
// or the error: EPIPE once the server closed before taking the body), the
// replies it read, and then whether the server closed: waited for when it
// should (kClosed), looked at once otherwise.
struct PlainExchange {
    int write_error = 0;
    std::vector<amcmd::Reply> replies;
    bool closed = false;
};
PlainExchange WriteThenRead(const std::string &path, const std::string &wire, size_t replies, After after)
{
    PlainExchange out;
    amcmd::Client c;
    EXPECT_TRUE(c.Connect(path)) << c.Error();
    c.SetTimeoutMs(10000);
    if (!c.SendRaw(wire.data(), wire.size()))
        out.write_error = errno;
    for (amcmd::Reply r; out.replies.size() < replies && c.ReadReply(r);)
        out.replies.push_back(r);
    out.closed = c.WaitClosed(after == After::kClosed ? 10000 : 0);
    return out;
}

std::string Wire(int32_t code, uint32_t seq, const std::string &body)
{
    QoAmRqHdr h = Header(code, seq, static_cast<uint32_t>(body.size()));
    return cmdtest::Bytes(&h, sizeof(h)) + body;
}

// Plain clients are answered whatever refuses them. A request over the
// budget is read and dropped, answered, and the request behind it served;
// one refused for want of a body slot is answered and what it sends for a
// moment is taken before the connection closes, unless only the connections
// kept for requests without a body are left. Bodies of 1 MiB: more than the
// socket holds, so a write meets a server that stopped reading.
TEST_F(ProtocolTest, PlainClientsReadTheirRefusals)
{
    cmd_handler_options opts;
    opts.mem_budget_mb = 1;
    opts.max_conns = 32; // 30 for requests with a body; 31 live, the refused one counted, may take its body
    Start(opts);
    const std::string mib(1u << 20, 'b');
    for (int32_t code : {int32_t(1), int32_t(QOAM_CMD_SCAN_SYNC_MANUAL)}) {
        SCOPED_TRACE("over the budget, code " + std::to_string(code));
        const PlainExchange x =
            WriteThenRead(server->Path(), Wire(code, 1, mib) + Wire(1, 2, "next"), 2, After::kServes);
        EXPECT_EQ(0, x.write_error) << strerror(x.write_error);
        ASSERT_EQ(2u, x.replies.size()) << log.All();
        EXPECT_EQ(1u, x.replies[0].seq);
        ExpectRefusalAnswer(code, 255, x.replies[0]);
        EXPECT_EQ(2u, x.replies[1].seq);
        EXPECT_EQ("echo:next", x.replies[1].body);
        EXPECT_FALSE(x.closed);
    }

    // 30 requests with a body hold the slots: counted from here, as the
    // requests above were handled too.
    opts.mem_budget_mb = 3072;
    server.reset();
    Start(opts);
    g_sleep_ms = 60000;
    const int calls_before = [] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls;
    }();
    auto handling = [calls_before](int n) {
        return tarn_test::WaitFor([&] {
            std::lock_guard<std::mutex> g(g_seen.mu);
            return g_seen.calls >= calls_before + n;
        });
    };
    std::vector<std::thread> holders;
    auto hold = [&](const std::string &body) {
        holders.emplace_back([&, body] {
            amcmd::Client s = Connect();
            s.SetTimeoutMs(60000);
            amcmd::Reply sr;
            EXPECT_TRUE(s.Request(6, "", body, sr));
        });
    };
    for (int i = 0; i < 30; ++i)
        hold("s");
    ASSERT_TRUE(handling(30));
    {
        SCOPED_TRACE("no body slot");
        const PlainExchange x = WriteThenRead(server->Path(), Wire(1, 3, mib), 1, After::kClosed);
        EXPECT_EQ(0, x.write_error) << strerror(x.write_error);
        ASSERT_EQ(1u, x.replies.size()) << log.All();
        ExpectRefusalAnswer(1, 0, x.replies[0]);
        EXPECT_TRUE(x.closed);
        EXPECT_TRUE(log.Contains("has a body while 30 requests with a body are served, the most: answered -1"))
            << log.All();
    }
    {
        SCOPED_TRACE("no body slot, only the kept connection left");
        hold(""); // a request without a body: 31 live
        ASSERT_TRUE(handling(31));
        const PlainExchange x = WriteThenRead(server->Path(), Wire(1, 4, mib), 1, After::kClosed);
        EXPECT_EQ(EPIPE, x.write_error) << "closed at once, the body unread";
        ASSERT_EQ(1u, x.replies.size()) << log.All();
        ExpectRefusalAnswer(1, 0, x.replies[0]);
        EXPECT_TRUE(x.closed);
    }
    ReleaseSleepers();
    for (std::thread &t : holders)
        t.join();
}

// However many peers send bodies, slowly but above the least rate, and
// however many others write requests with bodies in a burst and reconnect
// each time they are cut, a request without a body connects and is answered
// within seconds: it waits its turn behind the connects before it rather
// than racing the reconnecting peers for a place. The slow peers past the
// slots for bodies are answered -1 at once and closed, their bodies unread.
// (Each body would take 13 s; the peers outnumber the slots.)
TEST_F(ProtocolTest, SlowBodiesDoNotLockOutRequestsWithoutABody)
{
    cmd_handler_options opts;
    opts.max_conns = 16; // 15 for requests with a body
    Start(opts);
    constexpr int kPeers = 24, kBursting = 100, kPipelined = 16;
    constexpr size_t kBody = 1u << 20, kStep = 8 * 1024; // 80 KiB/s
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<long> bursts{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.emplace_back([&, i] {
            amcmd::Client c;
            if (!c.Connect(server->Path()))
                return;
            c.SetTimeoutMs(30000);
            QoAmRqHdr h = Header(1, static_cast<uint32_t>(i), kBody);
            if (!c.SendRaw(&h, sizeof(h)))
                return;
            const std::string step(kStep, 'b');
            for (size_t sent = 0; sent < kBody && !done.load(); sent += kStep) {
                if (send(c.Fd(), step.data(), step.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.size()))
                    break;
                struct pollfd p = {c.Fd(), POLLIN, 0};
                if (poll(&p, 1, 100) > 0) // answered before its body went out: refused
                    break;
            }
            amcmd::Reply r;
            if (!done.load() && c.ReadReply(r) && r.result == -1 && c.WaitClosed(10000))
                ++refused;
        });
    // The peers hold the slots for bodies.
    ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() >= 15; }, 10000));
    // Requests with a 1 KiB body, 16 in one write, on a new connection each
    // time the last one was cut.
    std::string burst;
    for (int k = 0; k < kPipelined; ++k) {
        const QoAmRqHdr h = Header(1, static_cast<uint32_t>(k), 1024);
        burst += cmdtest::Bytes(&h, sizeof(h)) + std::string(1024, 'p');
    }
    for (int i = 0; i < kBursting; ++i)
        peers.emplace_back([&] {
            while (!done.load()) {
                amcmd::Client c;
                if (!c.Connect(server->Path()))
                    return;
                c.SetTimeoutMs(10000);
                if (!c.SendRaw(burst.data(), burst.size()))
                    continue;
                ++bursts;
                amcmd::Reply r;
                for (int k = 0; k < kPipelined && c.ReadReply(r); ++k) {
                }
            }
        });
    ASSERT_TRUE(tarn_test::WaitFor([&] { return bursts.load() >= 2 * kBursting; })) << "the bursts go on";
    // Within seconds: it waits behind the hundred connects queued before
    // it, each a thread's start and a refusal (slower under a sanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto kWithin = std::chrono::seconds(30);
#else
    constexpr auto kWithin = std::chrono::seconds(10);
#endif
    for (int32_t code : {int32_t(QOAM_CMD_GET_QOVA_STATUS), int32_t(1)}) {
        SCOPED_TRACE(code);
        const auto t0 = std::chrono::steady_clock::now();
        amcmd::Client c = Connect();
        c.SetTimeoutMs(2 * std::chrono::duration_cast<std::chrono::milliseconds>(kWithin).count());
        amcmd::Reply r;
        EXPECT_TRUE(c.Request(code, "", "", r)) << c.Error();
        EXPECT_EQ(0, r.result);
        const auto took = std::chrono::steady_clock::now() - t0;
        RecordProperty(code == 1 ? "echo_ms" : "status_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, kWithin) << "not held for the bodies";
    }
    // The peers past the slots for bodies were refused.
    EXPECT_TRUE(tarn_test::WaitFor([&] { return refused.load() == kPeers - 15; }, 10000)) << refused.load();
    done = true;
    for (std::thread &t : peers)
        t.join();
}

// A handler that no longer needs its parse share gives it back: the waiting
// request is served while the first still runs.
TEST_F(ProtocolTest, AHandlerGivesBackWhatItNoLongerNeeds)
{
    cmd_handler_options opts;
    opts.mem_budget_mb = 1;
    Start(opts);
    g_sleep_ms = 60000;
    const int slept_before = g_slept_at.load();
    std::thread holder([&] {
        amcmd::Client s = Connect();
        amcmd::Reply sr;
        EXPECT_TRUE(s.Request(8, "", std::string(300 * 1024, 's'), sr)); // charged 600 KiB, keeps 1 KiB
        EXPECT_EQ("slept", sr.body);
    });
    ASSERT_TRUE(tarn_test::WaitFor([] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls >= 1;
    }));
    amcmd::Client c = Connect();
    amcmd::Reply r;
    ASSERT_TRUE(c.Request(1, "", std::string(16 * 1024, 'p'), r)); // 576 KiB
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(slept_before, g_slept_at.load()) << "served while the holder still runs";
    EXPECT_FALSE(log.Contains("waits for 589824 bytes")) << log.All();
    ReleaseSleepers();
    holder.join();
}

// Memory that requests freed goes back to the system though connections
// stay open and no further request comes: a return that fell due within its
// gap of the last one runs once the gap has passed. Requests one after
// another, each freeing more than the margin, until one leaves its return
// waiting for the gap; a request held in its handler keeps a connection open
// throughout (an idle one would be closed after 3 s, and with none open the
// server returns what is pending in any case).
TEST_F(ProtocolTest, FreedMemoryGoesBackWhileConnectionsStayOpen)
{
    cmd_handler_options opts;
    opts.mem_budget_mb = 64;
    constexpr uint64_t kMargin = 16u << 20; // a quarter of the budget
    Start(opts);
    // What earlier servers of this process left pending goes back while no
    // connection is open.
    ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_ipc::MemoryFreedPending() < kMargin; }));
    g_sleep_ms = 60000;
    std::thread holder([&] {
        amcmd::Client s = Connect();
        s.SetTimeoutMs(60000);
        amcmd::Reply sr;
        EXPECT_TRUE(s.Request(6, "", "", sr));
    });
    ASSERT_TRUE(tarn_test::WaitFor([] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls >= 1;
    }));
    const std::string body(512u << 10, 'x'); // charged 18 MiB
    std::vector<amcmd::Client> open;
    const uint64_t deferred = cmd_ipc::MemoryReturnsDeferred();
    for (int i = 0; i < 20 && cmd_ipc::MemoryReturnsDeferred() == deferred; ++i) {
        open.push_back(Connect());
        amcmd::Reply r;
        ASSERT_TRUE(open.back().Request(1, "", body, r));
        EXPECT_EQ(0, r.result);
    }
    // Else every return ran at once and nothing below was tried.
    EXPECT_GT(cmd_ipc::MemoryReturnsDeferred(), deferred) << "no return was left waiting for its gap";
    EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_ipc::MemoryFreedPending() < kMargin; }))
        << cmd_ipc::MemoryFreedPending() << " bytes pending";
    EXPECT_GE(cmd_thread_count(), 1u) << "a connection stayed open";
    ReleaseSleepers();
    holder.join();
}

TEST_F(ProtocolTest, IdleConnectionIsClosedAfterThreeSeconds)
{
    Start();
    amcmd::Client c = Connect();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 1; }));
    EXPECT_TRUE(c.WaitClosed(30000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 2500);
    EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains("[AMCMDIPC] agent/log disconnect"); }));
}

// However a peer spreads its bytes, it holds its connection no longer than
// the idle time-out without a complete request (each read's own time-out
// restarts with every byte); a peer that stops reading loses its connection
// once a reply does not go out in time, instead of once per reply.
TEST_F(ProtocolTest, TricklingAndNonReadingPeersAreCutOff)
{
    cmd_handler_options opts;
    opts.send_timeout_ms = 500;
    Start(opts);
    QoAmRqHdr bare = Header(1, 1, 0), withBody = Header(1, 2, 40);
    struct Case {
        const char *what;
        std::string wire; // sent a byte every 300 ms: the header alone would take 20 s
        const char *line;
    } cases[] = {
        {"header a byte at a time", cmdtest::Bytes(&bare, sizeof(bare)), "no complete request header within 3 s"},
        {"body a byte at a time", cmdtest::Bytes(&withBody, sizeof(withBody)) + std::string(40, 'b'),
         "request body of 40 bytes not complete in time"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        log.Clear();
        amcmd::Client c = Connect();
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            size_t i = 0;
            // The body case sends its header at once.
            if (k.wire.size() > sizeof(QoAmRqHdr)) {
                c.SendRaw(k.wire.data(), sizeof(QoAmRqHdr));
                i = sizeof(QoAmRqHdr);
            }
            for (; i < k.wire.size() && !done.load(); ++i) {
                if (send(c.Fd(), k.wire.data() + i, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        // Cut off after 3 s; the trickle itself would last 12 s or more.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.WaitClosed(10000)) << "closed without a reply";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        done = true;
        trickle.join();
        EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains(k.line); })) << log.All();
        EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
    }

    // Five requests for large replies, none read: the first reply does not
    // go out in time and the connection ends; the rest are not answered.
    log.Clear();
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        g_seen.calls = 0;
    }
    amcmd::Client c = Connect();
    std::string wire;
    for (uint32_t i = 0; i < 5; ++i) {
        QoAmRqHdr h = Header(7, i, 0);
        wire += cmdtest::Bytes(&h, sizeof(h));
    }
    ASSERT_TRUE(c.SendRaw(wire.data(), wire.size()));
    // Served (a count that only grows, seen however late the test looks).
    ASSERT_TRUE(tarn_test::WaitFor([] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls >= 1;
    }));
    EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }))
        << "the connection ends after one late reply";
    EXPECT_TRUE(log.Contains("[AMCMDIPC] write rsp body failed with utf8")) << log.All();
    {
        std::lock_guard<std::mutex> g(g_seen.mu);
        EXPECT_EQ(1, g_seen.calls);
    }
    // The server still serves.
    amcmd::Client other = Connect();
    amcmd::Reply r;
    ASSERT_TRUE(other.Request(1, "", "ok", r));
    EXPECT_EQ("echo:ok", r.body);
}

// Time-outs go by progress, not by size: a 1 MiB body sent at a steady
// 200 KB/s, and a 1 MiB reply read at 150 KB/s, go through whole however
// long they take (over 5 s); a sender that stops moving for the time-out is
// cut, with its log line. The peers run at once.
TEST_F(ProtocolTest, SteadyPeersAreServedStalledOnesAreCut)
{
    Start();
    constexpr size_t kMiB = 1u << 20;
    constexpr size_t kReply = sizeof(QoAmRspHdr) + kMiB;
    const struct Case {
        const char *what;
        bool body;     // the peer sends a 1 MiB body (else reads a 1 MiB reply)
        size_t step;   // bytes it moves every 100 ms
        size_t moves;  // bytes it moves before it stalls (all: none)
        const char *cut_line;
    } cases[] = {
        {"steady sender", true, 20000, kMiB, nullptr},
        {"steady reader", false, 15000, kReply, nullptr},
        {"sender stalls", true, 20000, 100000, "request body of 1048576 bytes not complete in time"},
    };
    auto run = [&](const Case &k) {
        SCOPED_TRACE(k.what);
        amcmd::Client c = Connect();
        c.SetTimeoutMs(30000);
        const std::string body(k.body ? kMiB : 0, 'b');
        QoAmRqHdr h = Header(k.body ? 6 : 7, 1, static_cast<uint32_t>(body.size()));
        ASSERT_TRUE(c.SendRaw(&h, sizeof(h)));
        size_t moved = 0;
        std::string got;
        bool open = true;
        while (open && moved < k.moves) {
            const size_t n = std::min(k.step, k.moves - moved);
            ssize_t r;
            if (k.body) {
                r = send(c.Fd(), body.data() + moved, n, MSG_NOSIGNAL);
            } else {
                std::string piece(n, '\0');
                r = recv(c.Fd(), piece.data(), n, 0);
                got.append(piece, 0, r > 0 ? static_cast<size_t>(r) : 0);
            }
            open = r > 0;
            moved += r > 0 ? static_cast<size_t>(r) : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (k.cut_line) {
            EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains(k.cut_line); })) << log.All();
            // What is left: the rest of what went out before the cut, then
            // the end of the stream.
            char buf[65536];
            ssize_t r;
            while ((r = recv(c.Fd(), buf, sizeof(buf), 0)) > 0)
                got.append(buf, static_cast<size_t>(r));
            EXPECT_EQ(0, r) << "closed";
            EXPECT_LT(got.size(), kReply);
            return;
        }
        ASSERT_TRUE(open) << "cut while moving steadily: " << log.All();
        if (k.body) {
            amcmd::Reply r;
            ASSERT_TRUE(c.ReadReply(r)) << log.All();
            EXPECT_EQ("slept", r.body);
        } else {
            EXPECT_EQ(kReply, got.size()) << log.All();
        }
    };
    std::vector<std::thread> peers;
    for (const Case &k : cases)
        peers.emplace_back(run, std::cref(k));
    for (std::thread &t : peers)
        t.join();
}

// A reply goes out whole to a reader that is still there, however late or
// slowly it reads; a reader that went ends the write at once; only one that
// takes nothing for the connection time-out loses its connection.
TEST_F(ProtocolTest, RepliesWaitForLateReadersNotForGoneOnes)
{
    Start();
    constexpr size_t kReply = sizeof(QoAmRspHdr) + (1u << 20); // code 7's
    // Asks for the reply; reads `first` bytes of it after `before`, the rest
    // after `pause`; what arrived before the end of the stream.
    auto read_reply = [&](amcmd::Client &c, std::chrono::seconds before, size_t first, std::chrono::seconds pause) {
        QoAmRqHdr h = Header(7, 1, 0);
        EXPECT_TRUE(c.SendRaw(&h, sizeof(h)));
        std::this_thread::sleep_for(before);
        std::string got(kReply, '\0');
        size_t n = 0;
        for (bool paused = false; n < kReply;) {
            if (!paused && n >= first) {
                std::this_thread::sleep_for(pause);
                paused = true;
            }
            const ssize_t r = recv(c.Fd(), got.data() + n, (paused ? kReply : first) - n, 0);
            if (r <= 0)
                break;
            n += static_cast<size_t>(r);
        }
        return n;
    };
    {
        // Gone mid-reply: its connection thread ends at once.
        amcmd::Client c = Connect();
        QoAmRqHdr h = Header(7, 1, 0);
        ASSERT_TRUE(c.SendRaw(&h, sizeof(h)));
        std::string some(64 * 1024, '\0');
        ASSERT_TRUE(c.ReadRaw(some.data(), some.size()));
        c.Close();
        EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }, 2000)) << log.All();
        EXPECT_TRUE(log.Contains("[AMCMDIPC] write rsp body failed with utf8")) << log.All();
    }
    log.Clear();
    // A 10 s pause once 64 KiB arrived, and a first read 6 s late: both
    // whole. The readers run at once.
    std::vector<std::thread> readers;
    size_t paused = 0, late = 0;
    readers.emplace_back([&] {
        amcmd::Client c = Connect();
        paused = read_reply(c, std::chrono::seconds(0), 64 * 1024, std::chrono::seconds(10));
    });
    readers.emplace_back([&] {
        amcmd::Client c = Connect();
        late = read_reply(c, std::chrono::seconds(6), 0, std::chrono::seconds(0));
    });
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(kReply, paused) << log.All();
    EXPECT_EQ(kReply, late) << log.All();
    EXPECT_FALSE(log.Contains("write rsp body failed")) << log.All();
    log.Clear();

    // A reader that takes nothing for the connection time-out is cut.
    const uint32_t conn_timeout = __atomic_load_n(&tarn_ipc_conn_timeout, __ATOMIC_RELAXED);
    __atomic_store_n(&tarn_ipc_conn_timeout, 2u, __ATOMIC_RELAXED);
    amcmd::Client c = Connect();
    const auto t0 = std::chrono::steady_clock::now();
    QoAmRqHdr h = Header(7, 1, 0);
    ASSERT_TRUE(c.SendRaw(&h, sizeof(h)));
    EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains("[AMCMDIPC] write rsp body failed with utf8"); }))
        << log.All();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    __atomic_store_n(&tarn_ipc_conn_timeout, conn_timeout, __ATOMIC_RELAXED);
    EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
}

// The stop ends idle connections, lets a running command answer, and cuts a
// reply its reader takes none of (here 1 MiB, more than the socket holds)
// within the stop's wait (5 s by default): the module's stop does not hold
// the daemon's orderly unload until its exit countdown.
TEST_F(ProtocolTest, StopEndsConnectionsAndKeepsRunningReplies)
{
    Start();
    g_sleep_ms = 400;
    amcmd::Client idle = Connect();
    amcmd::Client busy = Connect();
    amcmd::Client unread = Connect();
    QoAmRqHdr big = Header(7, 8, 0);
    ASSERT_TRUE(unread.SendRaw(&big, sizeof(big)));
    QoAmRqHdr h = Header(6, 9, 0);
    ASSERT_TRUE(busy.SendRaw(&h, sizeof(h)));
    ASSERT_TRUE(tarn_test::WaitFor([] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls >= 2;
    }));
    server->Stop();
    EXPECT_FALSE(log.Contains("still running after")) << log.All();
    EXPECT_TRUE(log.Contains("[AMCMDIPC] write rsp body failed with utf8")) << log.All();
    // Ended by the stop: left to itself it would have ended by its 3 s idle
    // time-out, with this line.
    EXPECT_FALSE(log.Contains("no complete request header within")) << log.All();
    amcmd::Reply r;
    ASSERT_TRUE(busy.ReadReply(r)) << "the running command still answers";
    EXPECT_EQ("slept", r.body);
    EXPECT_TRUE(idle.WaitClosed(100));
    EXPECT_EQ(0u, cmd_thread_count());
    // The socket file stays; nobody accepts on it any more.
    amcmd::Client late;
    EXPECT_FALSE(late.Connect(server->Path()));
}

TEST_F(ProtocolTest, StopWaitIsBounded)
{
    cmd_handler_options opts;
    opts.stop_wait_ms = 200;
    Start(opts);
    g_sleep_ms = 60000; // until released below
    amcmd::Client busy = Connect();
    QoAmRqHdr h = Header(6, 1, 0);
    ASSERT_TRUE(busy.SendRaw(&h, sizeof(h)));
    ASSERT_TRUE(tarn_test::WaitFor([] {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls > 0;
    }));
    auto t0 = std::chrono::steady_clock::now();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "not held for the 60 s command";
    EXPECT_TRUE(log.Contains("command thread(s) still running after 200 ms")) << log.All();
    // The late thread still ends on its own.
    ReleaseSleepers();
    EXPECT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
}

TEST_F(ProtocolTest, FailedBindEndsTheServerThread)
{
    // A non-empty folder of the socket's name can be neither removed nor bound over.
    std::filesystem::create_directories(std::string(QOAM_CMD_SOCKET_NAME) + "/keep");
    am_cmd_handler(); // returns: a loop here would never end
    EXPECT_TRUE(log.Contains("[AMCMDIPC] Error on socket bind: ")) << log.All();
    EXPECT_EQ(1u, log.Count("[AMCMDIPC]")) << "no accept loop on an unbound socket";
}

TEST(EventListener, ReadsFramedEventsWhateverTheWritesThatCarryThem)
{
    tarn_test::InTempDir cwd;
    std::mutex mu;
    std::vector<amcmd::Event> got;
    amcmd::EventListener l;
    ASSERT_TRUE(l.Start("event_socket_am", [&](const amcmd::Event &ev) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(ev);
    })) << l.Error();
    // Three events back to back: a text, a bare global header and a body
    // larger than one read; in one write, then in writes of 1, 7 and 4096.
    const std::string big(9000, 'x');
    QoAmRqHdr a = Header(2, 0, 5, "vm-1"), b = Header(1, 1, 0), c = Header(2, 2, big.size(), "vm-3");
    b.flags = QOAM_RQ_FLAG_GLOBAL;
    const std::string wire = cmdtest::Bytes(&a, sizeof(a)) + "9001|" + cmdtest::Bytes(&b, sizeof(b)) +
                             cmdtest::Bytes(&c, sizeof(c)) + big;
    for (size_t piece : {wire.size(), size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE(piece);
        amcmd::Client daemon_side;
        ASSERT_TRUE(daemon_side.Connect((std::filesystem::current_path() / "event_socket_am").string()));
        for (size_t at = 0; at < wire.size(); at += piece)
            ASSERT_TRUE(daemon_side.SendRaw(wire.data() + at, std::min(piece, wire.size() - at)));
        ASSERT_TRUE(tarn_test::WaitFor([&] {
            std::lock_guard<std::mutex> g(mu);
            return got.size() >= 3;
        }));
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ(2, got[0].hdr.code);
        EXPECT_STREQ("vm-1", got[0].hdr.vm_id);
        EXPECT_EQ("9001|", got[0].body);
        EXPECT_EQ(1u, got[1].hdr.seq);
        EXPECT_EQ(QOAM_RQ_FLAG_GLOBAL, got[1].hdr.flags);
        EXPECT_TRUE(got[1].body.empty());
        EXPECT_STREQ("vm-3", got[2].hdr.vm_id);
        EXPECT_EQ(big, got[2].body);
        got.clear();
    }
    l.Stop();
}

TEST(EventListener, OneLinePerEventWhateverItsBytes)
{
    struct Row {
        std::string vm, body, line;
    };
    const Row rows[] = {
        {"vm-1", "9002|1|6|0|4|2|6", "event seq=7 type=1 vm=vm-1 global=0 length=16: 9002|1|6|0|4|2|6"},
        {"vm-1", "caf\xC3\xA9", "event seq=7 type=1 vm=vm-1 global=0 length=5: caf\xC3\xA9"},
        // A name with a newline would show a second, made-up event; a zero
        // byte would hide what follows it.
        {"vm-1", "9019|1|/d\nevent seq=8 type=2|x", "event seq=7 type=1 vm=vm-1 global=0 length=30: 9019|1|/d\\nevent seq=8 type=2|x"},
        {"vm-1", std::string("ac\0rest\x7F\t\\", 10), "event seq=7 type=1 vm=vm-1 global=0 length=10: ac\\x00rest\\x7f\\t\\\\"},
        {"v\r1", "", "event seq=7 type=1 vm=v\\r1 global=0 length=0: "},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        amcmd::Event ev;
        ev.hdr = Header(1, 7, static_cast<uint32_t>(r.body.size()), r.vm.c_str());
        ev.body = r.body;
        EXPECT_EQ(r.line, amcmd::EventLine(ev));
    }
}

TEST(EventListener, StalledOrOversizedPeersAreDropped)
{
    tarn_test::InTempDir cwd;
    std::mutex mu;
    std::vector<amcmd::Event> got;
    amcmd::EventListener l;
    ASSERT_TRUE(l.Start("event_socket_am", [&](const amcmd::Event &ev) {
        std::lock_guard<std::mutex> g(mu);
        got.push_back(ev);
    })) << l.Error();
    const std::string path = (std::filesystem::current_path() / "event_socket_am").string();
    struct Case {
        const char *what;
        std::string wire;
        bool drip;  // a byte every 400 ms: each read waits less than its time-out
    };
    QoAmRqHdr huge = Header(2, 0, 0xFFFFFFFFu), slow = Header(2, 9, 5);
    const Case cases[] = {
        {"half a header, then silence", std::string(20, 'h'), false},
        {"a body of 4 GiB announced", cmdtest::Bytes(&huge, sizeof(huge)), false},
        {"an event a byte at a time", cmdtest::Bytes(&slow, sizeof(slow)) + "9003|", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        amcmd::Client bad;
        ASSERT_TRUE(bad.Connect(path));
        std::atomic<bool> done{false};
        std::thread dripper;
        if (k.drip) {
            dripper = std::thread([&] {
                for (size_t i = 0; i < k.wire.size() && !done; ++i) {
                    if (!bad.SendRaw(&k.wire[i], 1))
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
            });
        } else {
            ASSERT_TRUE(bad.SendRaw(k.wire.data(), k.wire.size()));
        }
        EXPECT_TRUE(bad.WaitClosed(30000)) << "the listener drops the peer";
        done = true;
        if (dripper.joinable())
            dripper.join();
        // A well-behaved sender is still heard.
        amcmd::Client good;
        ASSERT_TRUE(good.Connect(path));
        QoAmRqHdr h = Header(2, 5, 5, "vm-2");
        std::string wire = cmdtest::Bytes(&h, sizeof(h)) + "9002|";
        ASSERT_TRUE(good.SendRaw(wire.data(), wire.size()));
        EXPECT_TRUE(tarn_test::WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                return !got.empty();
            }));
        std::lock_guard<std::mutex> g(mu);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("9002|", got[0].body);
        got.clear();
    }
    l.Stop();
}

} // namespace
