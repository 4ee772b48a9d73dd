// The event socket client and the senders against the agent's listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include "QoaPluginAm/AmEvent.h"
#include "event_test_util.h"
#include "tarn_test/holder.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/sockets.h"
#include "tarn_test/wait.h"

using evtest::Agent;
using evtest::Frame;

namespace {

// Returns a reference to one buffer per thread, refilled on each call, so a later call on the same
// thread overwrites what an earlier returned pointer shows. MakeGuest zeroes it first and copies
// at most QOAM_VMID_SIZE - 1 characters, so the name always ends in a NUL.
QoAm_VmId &Vm(const char *text)
{
    static thread_local QoAm_VmId g;
    evtest::MakeGuest(g, text);
    return g;
}

// Passes the string's bytes and its size with no terminator. A null guest makes the event global,
// and the result is whatever qoamipc_evt_sync returns (-1 on failure).
int SendText(const QoAm_VmId *g, const std::string &body, const char *socket = "am", int32_t code = 1)
{
    return qoamipc_evt_sync(g, code, body.data(), static_cast<uint32_t>(body.size()), socket);
}

} // namespace

TEST(EventSocket, NoAgentFailsAtOnceAndUsesNoSequenceNumber)
{
    Agent agent;
    tarn_test::LogCapture log;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    // The first send makes the connection that is then cached and later closed.
    ASSERT_GT(SendText(nullptr, "a"), 0);
    ASSERT_TRUE(agent.WaitFrames(1));

    // The agent goes away: the connection is dropped, the socket file removed.
    qoam_evt_close_all();
    agent.am.Stop();
    EXPECT_EQ(-1, SendText(nullptr, "lost"));
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] amsocket connect failed errno=2 "));
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] Could not send event - event_code: 1, seq: "));
    // A bare connect to the missing socket reports -1 as well.
    EXPECT_EQ(-1, qoam_evt_connect("am"));

    // A new listener at the same path is reached by the next send without any extra call.
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    ASSERT_GT(SendText(nullptr, "b"), 0);
    ASSERT_TRUE(agent.WaitFrames(2));
    auto f = agent.Frames();
    EXPECT_EQ(f[1].body, "b");
    // Only one number separates "a" and "b", so the failed "lost" send did not use one.
    EXPECT_EQ(f[1].hdr.seq, f[0].hdr.seq + 1);
}

// Events go to the agent only: a socket that another user serves at the
// name hears nothing, and the event fails as with no agent.
TEST(EventSocket, AnotherUsersListenerGetsNothing)
{
    // The listener is served as another uid, which needs root to set up. The client checks its
    // peer's uid before writing and refuses a peer that is neither root nor its own user.
    TARN_TEST_REQUIRE_ROOT();
    Agent agent;
    tarn_test::LogCapture log;
    tarn_test::ForeignListener other(agent.Path("am"), tarn_test::kNobody);
    ASSERT_TRUE(other.Listening());
    EXPECT_EQ(-1, SendText(nullptr, "secret"));
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] not talking to ../event_socket_am: its peer runs as uid 65534, neither "
                             "root nor this user"))
        << log.All();
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] Could not send event - event_code: 1, seq: "));
    int connections = -1;
    // One connection but no bytes shows the refusal happens after connect and before any write.
    EXPECT_EQ("", other.Received(&connections));
    EXPECT_EQ(1, connections);
}

TEST(EventSocket, BusyAgentIsRetriedUntilTheWindowCloses)
{
    Agent agent;
    tarn_test::LogCapture log;
    // An agent that listens but never accepts, its backlog already full:
    // connect answers EAGAIN, which is retried for one to two seconds.
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", agent.Path("am").c_str());
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(lfd, 0));
    // Non-blocking, so this connect returns without waiting for an accept while it takes up the
    // backlog.
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(0, connect(filler, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)));
    EXPECT_EQ(-1, SendText(nullptr, "busy"));
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] retry connect to amsocket ")) << log.All();
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] amsocket connect failed errno=11 "));
    close(filler);
    close(lfd);
    // Closing the listening socket leaves its file at the path, so it is unlinked here.
    unlink(addr.sun_path);
}

TEST(EventSocket, FramesGlobalAndGuestEventsOnOneConnection)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    // 11 is the body alone ("global text"), not the 68-byte header plus body.
    EXPECT_EQ(SendText(nullptr, "global text"), 11);  // the last write's count
    // A null body is accepted when its length is 0. With a nonzero length it is refused, as a
    // later test checks.
    EXPECT_GT(qoamipc_evt_sync(&Vm("guest-1"), 4, nullptr, 0, "am"), 0);
    EXPECT_GT(SendText(&Vm("guest-2"), "x"), 0);
    ASSERT_TRUE(agent.WaitFrames(3));
    auto f = agent.Frames();
    // All three events, global and guest alike, travel over a single accepted connection.
    EXPECT_EQ(1, agent.am.Accepts());

    EXPECT_EQ(f[0].hdr.version, 1u);
    EXPECT_EQ(f[0].hdr.code, 1);
    EXPECT_EQ(f[0].hdr.flags, QOAM_RQ_FLAG_GLOBAL);
    EXPECT_EQ(std::string(f[0].hdr.vm_id, QOAM_VMID_SIZE), std::string(QOAM_VMID_SIZE, '\0'));
    EXPECT_EQ(f[0].hdr.data_len, 11u);
    EXPECT_EQ(f[0].body, "global text");

    // No body: a bare 68-byte header, and the next frame follows it directly.
    EXPECT_EQ(f[1].hdr.code, 4);
    // Guest events carry no flags, and only the global one has QOAM_RQ_FLAG_GLOBAL.
    EXPECT_EQ(f[1].hdr.flags, 0u);
    EXPECT_EQ(f[1].Vm(), "guest-1");
    EXPECT_EQ(f[1].hdr.data_len, 0u);
    EXPECT_EQ(f[2].body, "x");
    EXPECT_EQ(f[2].hdr.seq, f[1].hdr.seq + 1);
    // Numbers rise by one per event, whatever the guest or code.
    EXPECT_EQ(f[1].hdr.seq, f[0].hdr.seq + 1);
}

TEST(EventSocket, ClosedConnectionIsResentOnANewOneUnderTheNextNumber)
{
    Agent agent;
    tarn_test::LogCapture log;
    // The listener closes its side after the first frame, so the next send writes into a dead
    // connection.
    agent.am.SetCloseAfter(1);
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    ASSERT_GT(SendText(nullptr, "first"), 0);
    ASSERT_TRUE(tarn_test::WaitFor([&] { return agent.am.Closes() == 1; }));

    EXPECT_GT(SendText(nullptr, "second"), 0);
    ASSERT_TRUE(agent.WaitFrames(2));
    auto f = agent.Frames();
    EXPECT_EQ(f[1].body, "second");
    // "first" took n and the failed write of "second" took n+1. The resend on a new connection
    // carries n+2.
    EXPECT_EQ(f[1].hdr.seq, f[0].hdr.seq + 2);  // the failed attempt used one
    EXPECT_EQ(2, agent.am.Accepts());
    // The failure is logged at the header write, the first write of the frame.
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] evt_sync() write evt_hdr failed: seq="));
}

TEST(EventSocket, AmAndAcUseTwoConnectionsAndOneCounter)
{
    Agent agent;
    ASSERT_TRUE(agent.StartBoth());
    ASSERT_GT(SendText(&Vm("g"), "to ac", "ac"), 0);
    ASSERT_GT(SendText(&Vm("g"), "to am", "am"), 0);
    ASSERT_GT(SendText(&Vm("g"), "other name", "xx"), 0);  // any other name is "am"
    ASSERT_TRUE(agent.WaitFrames(3));
    auto f = agent.Frames();
    // Two listeners append from their own threads, so arrival order is not send order. Sorting by
    // seq restores it.
    std::sort(f.begin(), f.end(), [](const Frame &a, const Frame &b) { return a.hdr.seq < b.hdr.seq; });
    EXPECT_EQ(f[0].socket, "ac");
    EXPECT_EQ(f[1].socket, "am");
    EXPECT_EQ(f[2].socket, "am");
    EXPECT_EQ(f[2].body, "other name");
    // "to ac" and "to am" went to different sockets but got consecutive numbers, so the two
    // connections share one counter.
    EXPECT_EQ(f[1].hdr.seq, f[0].hdr.seq + 1);
    EXPECT_EQ(1, agent.am.Accepts());
    EXPECT_EQ(1, agent.ac.Accepts());

    // Closing both (what module stop does) ends both connections.
    qoam_evt_close_all();
    // Waits because each listener sees the close on its own thread.
    EXPECT_TRUE(tarn_test::WaitFor([&] { return agent.am.Closes() == 1 && agent.ac.Closes() == 1; }));
}

TEST(EventSocket, BodyWithoutBytesIsRefusedAndNothingIsSent)
{
    Agent agent;
    tarn_test::LogCapture log;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    // A null pointer with length 5 is refused with -1 and logged.
    EXPECT_EQ(-1, qoamipc_evt_sync(nullptr, 7, nullptr, 5, "am"));
    EXPECT_EQ(1u, log.Count("[AMEVENTIPC] Refused event without its body"));
    // A null text is refused too, with no frame sent.
    EXPECT_EQ(-1, qoam_agentEvent(Vm("g"), nullptr, "am"));
    EXPECT_GT(SendText(nullptr, "after"), 0);
    ASSERT_TRUE(agent.WaitFrames(1));
    // Gives any frame from the refused calls time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1u, agent.Count());
    EXPECT_EQ(agent.Frames()[0].body, "after");
}

TEST(EventSocket, LargeBodyReachesAReaderThatPausesWhole)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(agent.am, "am"));
    // A 1 MiB body with a repeating letter pattern, so a chunk lost, repeated or reordered makes
    // the comparison fail.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    // With the listener not reading, the socket buffer fills and the send blocks partway. That is
    // why it runs on its own thread.
    agent.am.SetReading(false);
    std::atomic<int> rc{0};
    std::thread t([&] { rc = SendText(&Vm("g"), big); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reading resumes after 50 ms, and the blocked write must then finish the rest of the frame.
    agent.am.SetReading(true);
    t.join();
    EXPECT_GT(rc.load(), 0);
    ASSERT_TRUE(agent.WaitFrames(1));
    EXPECT_EQ(agent.Frames()[0].hdr.data_len, big.size());
    EXPECT_TRUE(agent.Frames()[0].body == big);
}

// Eight threads each send 200 events, alternating "am" and "ac" by the parity of i. Each body
// encodes its thread and index, so the receiver can check guest, length and socket per frame. For
// t=3 and i=5 the body is "t3-5:zzzzz": the colon is at 4, so the size is 4+1+5=10.
TEST(EventSocket, ConcurrentSendersGiveIntactFramesWithDistinctNumbers)
{
    Agent agent;
    ASSERT_TRUE(agent.StartBoth());
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string body = "t" + std::to_string(t) + "-" + std::to_string(i) + ":" + std::string(i, 'z');
                // Vm's buffer is per thread, so concurrent threads never overwrite each other's
                // guest name.
                if (SendText(&Vm(("vm" + std::to_string(t)).c_str()), body, i % 2 ? "ac" : "am") <= 0)
                    ++failed;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, failed.load());
    ASSERT_TRUE(agent.WaitFrames(kThreads * kEach));
    std::set<uint32_t> seqs;
    for (const Frame &f : agent.Frames()) {
        seqs.insert(f.hdr.seq);
        const std::string &b = f.body;
        size_t dash = b.find('-'), colon = b.find(':');
        ASSERT_NE(colon, std::string::npos) << b;
        const int t = std::stoi(b.substr(1, dash - 1)), i = std::stoi(b.substr(dash + 1, colon - dash - 1));
        EXPECT_EQ(f.Vm(), "vm" + std::to_string(t));
        EXPECT_EQ(b.size(), colon + 1 + static_cast<size_t>(i));
        EXPECT_EQ(f.socket, i % 2 ? "ac" : "am");
    }
    // 1600 distinct numbers show the shared counter never handed one number to two concurrent
    // sends.
    EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
}

namespace {

// One sender call with the frame it must produce: code, socket, guest (null for global or for
// issue_agent_event's own case) and body.
struct SenderRow {
    const char *name;
    std::function<int()> send;
    int32_t code;
    const char *socket;
    const char *vm;  // null: global
    std::string body;
};

// A minimal XMLObject with a single path attribute, which qoam_imEvents serialises as its body.
class Entity : public QoaCore::XMLObject {
public:
    Entity() { AddAttribute(L"path", &path); }
    const wchar_t *GetElementName() const override { return L"Entity"; }
    wxString path;
};

} // namespace

TEST(EventSenders, EachSendsItsCodeOnItsSocket)
{
    Agent agent;
    ASSERT_TRUE(agent.StartBoth());
    QoAm_VmId g;
    evtest::MakeGuest(g, "vm-a");
    QoaPluginAm::CSqlAmEvent am;
    am.SetMalwareName("Eicar");
    QoaPluginAm::CSqlBrenkEvent bm;
    bm.SetTarget("/t");
    Entity entity;
    entity.path = "/e";
    // Marks path present. The expected body `<Entity path="/e"/>` relies on it being written.
    entity.SetAttributeNull(&entity.path, false);
    // The length argument keeps the embedded NUL, so the binary senders' three bytes are checked
    // exactly.
    const std::string bytes("a\0b", 3);

    const std::vector<SenderRow> rows = {
        {"agentEvent", [&] { return qoam_agentEvent(g, "9001|1|0", "am"); }, 1, "am", "vm-a", "9001|1|0"},
        {"agentEvent ac", [&] { return qoam_agentEvent(g, "t", "ac"); }, 1, "ac", "vm-a", "t"},
        {"agentSysEvent", [&] { return qoam_agentSysEvent("9013|s"); }, 1, "am", nullptr, "9013|s"},
        {"amEvent", [&] { return qoam_amEvent(g, am); }, 2, "am", "vm-a", "<AntiMalwareEvent malwareName=\"Eicar\"/>"},
        {"imEvents", [&] { return qoam_imEvents(g, entity); }, 3, "am", "vm-a", "<Entity path=\"/e\"/>"},
        {"im_scan_complete", [&] { return qoam_im_scan_complete(g); }, 4, "am", "vm-a", ""},
        {"acEvent", [&] { return qoam_acEvent(g, bytes.data(), 3); }, 7, "ac", "vm-a", bytes},
        {"ac_scan_complete", [&] { return qoam_ac_scan_complete(g); }, 8, "ac", "vm-a", ""},
        {"ac_inv_report global", [&] { return qoam_ac_inv_report(nullptr, 12, "2|1|3", 5); }, 12, "am", nullptr, "2|1|3"},
        {"ac_inv_report header only", [&] { return qoam_ac_inv_report(&g, 13, "ignored", 0); }, 13, "am", "vm-a", ""},
        {"rtimEvent", [&] { return qoam_rtimEvent(g, bytes.data(), 3); }, 15, "am", "vm-a", bytes},
        {"bmEvent", [&] { return qoam_bmEvent(g, bm); }, 17, "am", "vm-a", "<AntiMalwareBrenkEvent target=\"/t\"/>"},
        {"imEvent2", [&] { return qoam_imEvent2(g, 20, "fq", 2); }, 20, "am", "vm-a", "fq"},
        {"suspiciousEvent", [&] { return qoam_suspiciousEvent(g, "{}"); }, 22, "am", "vm-a", "{}"},
        {"adcEvent", [&] { return qoam_adcEvent(g, "<x/>"); }, 23, "am", "vm-a", "<x/>"},
        {"issue_agent_event", [&] { return issue_agent_event(std::string(60, 'v').c_str(), "caf\xC3\xA9 \xE2\x82\xAC"); },
         1, "am", nullptr, "caf\xC3\xA9 \xE2\x82\xAC"},
    };
    for (const SenderRow &r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared per row so Frames()[0] is this row's frame.
        agent.Clear();
        EXPECT_GT(r.send(), 0);
        ASSERT_TRUE(agent.WaitFrames(1));
        Frame f = agent.Frames()[0];
        EXPECT_EQ(f.hdr.code, r.code);
        EXPECT_EQ(f.socket, r.socket);
        if (r.vm) {
            EXPECT_EQ(f.Vm(), r.vm);
            EXPECT_EQ(f.hdr.flags, 0u);
        } else if (std::string(r.name) == "issue_agent_event") {
            EXPECT_EQ(f.Vm(), std::string(47, 'v'));  // cut to 47 characters
            EXPECT_EQ(f.hdr.flags, 0u);
        } else {
            EXPECT_EQ(f.Vm(), "");
            EXPECT_EQ(f.hdr.flags, QOAM_RQ_FLAG_GLOBAL);
        }
        // For "café €" this is 9 (3 + 2 + 1 + 3 bytes), not 6.
        EXPECT_EQ(f.hdr.data_len, r.body.size());  // bytes, not characters
        EXPECT_EQ(f.body, r.body);
    }
}
