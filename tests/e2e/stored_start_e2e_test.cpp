/* A start on what the root stored, whatever order the start's threads take:
 * a root whose global and host documents were sent once (the daemon then
 * stopped) and whose working folder holds no pattern links (as after a
 * folder was replaced, or documents laid by hand) is started again and again;
 * each start, given command 1 as the agent sends it, detects the marked file
 * at the first manual scan sent after it: the engine is loaded from the
 * newest pattern, and the host's stored document is applied to it. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amcmd_client.h"
#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarn_test::ReadFile;
using tarn_test::WaitFor;
using tarn_test::WriteFile;

const char kHost[] = "0000-0000-0000";
const char kMarked[] = "head ZENTA-TEST-SIGNATURE tail\n";
constexpr std::chrono::milliseconds kStep = 60000ms;
// A start at the load these entries are run at (many daemons starting side by
// side) can take well over a step before its socket listens.
constexpr std::chrono::milliseconds kStart = 240000ms;
// Starts of one test process; the ctest entries run several processes side by side.
constexpr int kStarts = 3;

/* The agent's side of the anti-malware event socket. */
struct Agent {
    amcmd::EventListener listener;
    std::mutex mu;
    std::vector<std::string> bodies;

    bool Start(const std::string &path)
    {
        return listener.Start(path, [this](const amcmd::Event &e) {
            std::lock_guard<std::mutex> g(mu);
            bodies.push_back(e.body);
        });
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> g(mu);
        return bodies.size();
    }
    /* The first body from `from` on that ends a manual scan: completed
     * (9002), or stopped with a reason (9003, 9006 to 9008). */
    std::string WaitScanEnd(size_t from)
    {
        std::string found;
        WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                for (size_t i = from; i < bodies.size(); ++i)
                    for (const char *end : {"9002|1|", "9003|1|", "9006|1|", "9007|1|", "9008|1|"})
                        if (bodies[i].rfind(end, 0) == 0)
                            return !(found = bodies[i]).empty();
                return false;
            },
            kStep);
        return found;
    }
    std::string Dump()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string s;
        for (const std::string &b : bodies)
            s += b.substr(0, 120) + "\n";
        return s;
    }
};

class StoredStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(fs::path(TARN_BUILD_DIR) / "lib/libtarn_scanctrl.so"))
            GTEST_SKIP() << "the scan control module libtarn_scanctrl.so is not built";
        char tmpl[] = "/tmp/tarn-stored-start-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        top = root + "/var/opt/qo_agent";
        work = top + "/am";
        scan = top + "/scan";
        ASSERT_TRUE(tarn_test::MakeFolders(work));
        ASSERT_TRUE(tarn_test::MakeFolders(scan));
        ASSERT_TRUE(tarn_test::MakeFolders(top + "/guests/" + kHost));
        WriteFile(work + "/qo_am.ini", "main=debug_level=8\n");
        WriteFile(scan + "/clean.txt", "nothing to see here\n");
        agent = std::make_unique<Agent>();
        ASSERT_TRUE(agent->Start(top + "/event_socket_am")) << agent->listener.Error();
    }
    void TearDown() override
    {
        daemon.reset(); // its group killed and reaped unless it ended
        agent.reset();
        if (!root.empty() && !HasFailure())
            fs::remove_all(root);
        else if (!root.empty())
            fprintf(stderr, "kept the root %s\n", root.c_str());
    }

    void StartDaemon()
    {
        daemon = std::make_unique<tarn_test::ChildProcess>(
            std::vector<std::string>{"/bin/bash", TARN_RUN_DAEMON, TARN_BUILD_DIR, root}, root + "/run.log",
            std::vector<std::string>{"TARN_MAPPING_CFG=" TARN_E2E_MAPPING, "TARN_PATTERNS=" TARN_PATTERN_FIXTURE});
        ASSERT_TRUE(WaitFor([&] { return tarn_test::UnixSocketAccepts(work + "/am_cmd_socket"); }, kStart))
            << ReadFile(root + "/run.log") << Tail();
    }
    void StopDaemon()
    {
        EXPECT_EQ(0, Send(33, "", "").result);
        EXPECT_EQ(0, daemon->Wait(kStart)) << ReadFile(root + "/run.log");
        daemon.reset();
    }
    amcmd::Reply Send(int32_t code, const std::string &vm, const std::string &body)
    {
        amcmd::Client c;
        amcmd::Reply r;
        r.result = -12345;
        EXPECT_TRUE(c.Connect(work + "/am_cmd_socket")) << c.Error();
        c.SetTimeoutMs(60000);
        EXPECT_TRUE(c.Request(code, vm, body, r)) << "code " << code << ": " << c.Error();
        return r;
    }
    std::string Tail(size_t lines = 60)
    {
        const std::string l = ReadFile(work + "/qo_am.log");
        size_t at = l.size();
        for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
            at = l.rfind('\n', at - 1);
        return at == std::string::npos || at == 0 ? l : l.substr(at + 1);
    }
    /* The links into "../patterns" in the working folder. */
    std::vector<std::string> PatternLinks()
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(work))
            if (e.is_symlink() && fs::read_symlink(e.path()).string().rfind("../patterns", 0) == 0)
                out.push_back(e.path().string());
        return out;
    }

    std::string root, top, work, scan;
    std::unique_ptr<tarn_test::ChildProcess> daemon;
    std::unique_ptr<Agent> agent;
};

TEST_F(StoredStart, EveryStartWithoutPatternLinksDetectsAtTheFirstScan)
{
    const std::string global = ReadFile(TARN_CMD_SAMPLES_DIR "/e2e_amgblcfg.xml");
    // The documents, sent once; the scan answers once the host is configured.
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_EQ(0, Send(1, "", global).result) << Tail();
    ASSERT_EQ(0, Send(2, kHost, ReadFile(TARN_CMD_SAMPLES_DIR "/e2e_amvmcfg_host.xml")).result) << Tail();
    ASSERT_TRUE(fs::exists(top + "/guests/" + kHost + "/amvmcfg.xml"));
    StopDaemon();

    for (int start = 1; start <= kStarts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const std::vector<std::string> links = PatternLinks();
        ASSERT_FALSE(links.empty()) << "the run before linked the patterns";
        for (const std::string &l : links)
            ASSERT_TRUE(fs::remove(l)) << l;
        WriteFile(scan + "/marked.txt", kMarked); // the scan before quarantined it
        const size_t log_from = ReadFile(work + "/qo_am.log").size();

        ASSERT_NO_FATAL_FAILURE(StartDaemon());
        ASSERT_EQ(0, Send(1, "", global).result) << Tail();
        const size_t from = agent->Size();
        ASSERT_EQ(0, Send(4, kHost, "").result) << Tail();
        const std::string end = agent->WaitScanEnd(from);
        // Scanned 2, none unscanned, 1 detection (quarantined, so denied), 2
        // found: only the newest pattern (mrv$ulk.123) knows the marker.
        EXPECT_EQ("9002|1|2|0|1|1|2", end) << agent->Dump() << ReadFile(work + "/qo_am.log").substr(log_from);
        StopDaemon();
        if (HasFatalFailure() || HasFailure())
            return;
    }
}

} // namespace
