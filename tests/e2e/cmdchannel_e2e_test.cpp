/* The daemon started as the run command starts it (scripts/run-daemon.sh on a
 * fresh root) answers commands sent with the amcmd tool. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "amcmd_client.h"
#include "e2e_daemon_util.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace {

using namespace std::chrono_literals;

using tarn_test::ReadFile;

// The product mapping, as the run command starts the daemon.
class Daemon : public e2e::Daemon {
public:
    Daemon() : e2e::Daemon(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg") {}
};

TEST(CmdChannelE2E, TheDaemonAnswersTheTool)
{
    Daemon d;
    const std::string sock = d.work + "/am_cmd_socket";
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    struct stat st;
    ASSERT_EQ(0, stat(sock.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    int status = 0;
    std::string out = d.Amcmd("send 10", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("result=0 length=37\n<QovaStatus qoamModulesReady=\"true\"/>\n", out);

    out = d.Amcmd("send 19 -v vm-e2e -t 'hello agent'", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("result=0 length=0\n", out);

    out = d.Amcmd("send 50", status);
    EXPECT_EQ(3, status) << out;
    EXPECT_EQ("result=-1 length=0\n", out);

    // Words that are not numbers are refused before anything is sent (a
    // number body of 0 would switch self-protection off).
    for (const char *bad : {"send 41 -u off", "send 41 -u -1", "send 4294967297", "send 1x"}) {
        out = d.Amcmd(bad, status);
        EXPECT_EQ(2, status) << bad << ": " << out;
        EXPECT_NE(std::string::npos, out.find("amcmd: invalid ")) << bad << ": " << out;
    }
    // So is a body file that cannot be read whole (here a folder).
    out = d.Amcmd("send 35 -f '" + d.work + "'", status);
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("amcmd: cannot read")) << out;

    // Command 22: the metrics report of the live daemon. No module of the
    // default mapping answers the metrics query: the module values are zeros,
    // the process, its mode-1 pools and the command threads are filled.
    out = d.Amcmd("send 22", status);
    EXPECT_EQ(0, status) << out;
    ASSERT_EQ(0u, out.rfind("result=0 length=", 0)) << out;
    const std::string xml = out.substr(out.find('\n') + 1);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(xml.data(), xml.size())) << out;
    const tinyxml2::XMLElement *root = doc.RootElement();
    ASSERT_STREQ("MetricsEvent", root->Name());
    EXPECT_EQ(0, root->FirstChildElement("IM")->IntAttribute("evtPostClose", -1));
    const tinyxml2::XMLElement *platform = root->FirstChildElement("Platform");
    ASSERT_NE(nullptr, platform);
    const int daemon_pid = platform->FirstChildElement("ProcessStatus")->IntAttribute("pid");
    ASSERT_GT(daemon_pid, 0);
    EXPECT_EQ("tarn\n", ReadFile("/proc/" + std::to_string(daemon_pid) + "/comm"));
    const tinyxml2::XMLElement *pools = platform->FirstChildElement("ThreadPoolEvent");
    EXPECT_EQ(1, pools->IntAttribute("mode"));
    EXPECT_EQ(64, pools->FirstChildElement("syncThreadPool")->IntAttribute("maxAllowedThreads"));
    EXPECT_EQ(32, pools->FirstChildElement("asyncThreadPool")->IntAttribute("maxAllowedThreads"));
    EXPECT_EQ(1, pools->FirstChildElement("singleThreadPool")->IntAttribute("maxAllowedThreads"));
    EXPECT_EQ(nullptr, pools->FirstChildElement("syncFileThreadPool")->Attribute("maxAllowedThreads"));
    EXPECT_EQ(1, platform->FirstChildElement("IPCStatus")->IntAttribute("numOfActiveCmdThreads"))
        << "the connection that asks";

    // Command 33 stops the daemon in order.
    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
    std::string log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("[CmdHandler] Stop IPC channel, TARN is going to shutdown")) << log;
    EXPECT_NE(std::string::npos, log.find("event is received. exit application")) << log;
    EXPECT_NE(std::string::npos, ReadFile(d.log).find("cmd_handler_module_stop()"));
    // Lines made before the logger started reach the log, not GLib's own
    // "** Message" lines on the terminal.
    EXPECT_EQ(std::string::npos, ReadFile(d.log).find("** Message")) << ReadFile(d.log);
    EXPECT_NE(std::string::npos, log.find("[TARNPrefix] Mode -> TARN_QOA_MODE")) << log;
}

// Bytes the daemon wrote to the client that it has not read.
int Unread(const amcmd::Client &c)
{
    int n = -1;
    return ioctl(c.Fd(), FIONREAD, &n) == 0 ? n : -1;
}

// A stop, by command 33 or SIGTERM, while a client leaves its replies unread
// (metrics reports, more than the socket holds): the command channel cuts
// them, and the daemon unloads its modules and ends in order, well before
// its exit countdown would end it.
TEST(CmdChannelE2E, AStopEndsInOrderWhileRepliesLieUnread)
{
    for (const bool by_command : {true, false}) {
        SCOPED_TRACE(by_command ? "command 33" : "SIGTERM");
        Daemon d;
        ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
        const std::string sock = d.work + "/am_cmd_socket";
        amcmd::Client c;
        ASSERT_TRUE(c.Connect(sock)) << c.Error();
        c.SetTimeoutMs(30000);
        amcmd::Reply one;
        ASSERT_TRUE(c.Request(22, "", "", one)) << c.Error();
        ASSERT_GT(one.body.size(), 0u);
        // Replies for 1 MiB, none read.
        std::string wire;
        for (size_t i = 0; i <= (1u << 20) / one.body.size(); ++i) {
            QoAmRqHdr h;
            memset(&h, 0, sizeof(h));
            h.version = 1;
            h.seq = static_cast<uint32_t>(100 + i);
            h.code = 22;
            wire.append(reinterpret_cast<const char *>(&h), sizeof(h));
        }
        ASSERT_TRUE(c.SendRaw(wire.data(), wire.size())) << c.Error();
        // The daemon's writes have stopped: the socket is full.
        int last = -1;
        ASSERT_TRUE(tarn_test::WaitFor(
            [&] {
                const int now = Unread(c);
                const bool still = now > 0 && now == last;
                last = now;
                std::this_thread::sleep_for(500ms);
                return still;
            },
            120s));

        if (by_command) {
            int status = 0;
            const std::string out = d.Amcmd("send 33", status);
            EXPECT_EQ(0, status) << out;
        } else {
            ASSERT_EQ(0, kill(d.proc->Pid(), SIGTERM));
        }
        EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
        const std::string log = ReadFile(d.work + "/qo_am.log");
        EXPECT_EQ(std::string::npos, log.find("[MainExit] <<")) << log;
        EXPECT_NE(std::string::npos, log.find("[AMCMDIPC] write rsp ")) << log;
        EXPECT_NE(std::string::npos, log.find("libtarn_cmdhandler.so successfully")) << log;
        EXPECT_NE(std::string::npos, log.find("[OSSL] cleanup done")) << log;
    }
}

// Commands 1 and 2 store the sample documents; a second start reloads them.
TEST(CmdChannelE2E, ConfigurationIsStoredAndReloaded)
{
    const std::string samples = TARN_CMD_SAMPLES_DIR;
    Daemon d;
    {
        ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
        int status = 0;
        std::string out = d.Amcmd("send 1 -f " + samples + "/amgblcfg.xml", status);
        EXPECT_EQ(0, status) << out;
        EXPECT_EQ("result=0 length=15\nUpdateComponent\n", out);
        out = d.Amcmd("send 1 -f " + samples + "/amgblcfg.xml", status);
        EXPECT_EQ(0, status) << out;
        EXPECT_EQ("result=0 length=0\n", out) << "the same document: nothing to update";
        const std::string stored = ReadFile(d.work + "/amgblcfg.xml");
        EXPECT_NE(std::string::npos, stored.find("databaseKey=\"$crypto$")) << stored;
        EXPECT_NE(std::string::npos, stored.find("password=\"$crypto$")) << stored;
        EXPECT_EQ(std::string::npos, stored.find("db-secret"));

        out = d.Amcmd("send 1 -t '<AmGlobalConfig agentVersion='", status);
        EXPECT_EQ(3, status) << out;
        EXPECT_EQ("result=-1 length=0\n", out);
        EXPECT_EQ(stored, ReadFile(d.work + "/amgblcfg.xml")) << "a body that does not parse changes nothing";

        /* The agent makes the guest's folder. */
        ASSERT_EQ(0, mkdir((d.root + "/var/opt/qo_agent/guests/0000-0000-0000").c_str(), 0700));
        out = d.Amcmd("send 2 -v 0000-0000-0000 -f " + samples + "/amvmcfg_host.xml", status);
        EXPECT_EQ(0, status) << out;
        EXPECT_EQ("result=0 length=0\n", out);
        EXPECT_EQ(ReadFile(samples + "/amvmcfg_host.xml"),
                  ReadFile(d.root + "/var/opt/qo_agent/guests/0000-0000-0000/amvmcfg.xml"));

        out = d.Amcmd("send 33", status);
        EXPECT_EQ(0, status) << out;
        ASSERT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
    }
    /* The second run logs into a fresh file. */
    const std::string work = d.work;
    ASSERT_EQ(0, rename((work + "/qo_am.log").c_str(), (work + "/qo_am.log.1").c_str()));
    /* Guest applications log at level 6. */
    std::ofstream(work + "/qo_am.ini") << "main=debug_level=7\n";
    d.Start();
    Daemon &again = d;
    ASSERT_TRUE(again.WaitReady()) << ReadFile(again.log);
    // Two reloads may run at once, the start-up one and the one the scan
    // control module's start asks for, and their lines interleave: the
    // stored documents are reloaded after the first one begins.
    EXPECT_TRUE(again.WaitLog("cmd_handler - am_set_global_config()")) << ReadFile(again.work + "/qo_am.log");
    EXPECT_TRUE(again.WaitLog("cmd_handler - am_set_vm_config('0000-0000-0000')"))
        << ReadFile(again.work + "/qo_am.log");
    std::string log = ReadFile(again.work + "/qo_am.log");
    size_t from = log.find("reload all config: doing");
    ASSERT_NE(std::string::npos, from) << log;
    std::string reload = log.substr(from);
    EXPECT_NE(std::string::npos, reload.find("cmd_handler - am_set_global_config()")) << reload;
    EXPECT_NE(std::string::npos, reload.find("cmd_handler - am_set_vm_config('0000-0000-0000')")) << reload;
    int status = 0;
    std::string out = again.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, again.Wait(120s)) << ReadFile(again.work + "/qo_am.log");
}

// Command 1 changing the thread-pool mode stops the daemon for a restart; in
// the foreground, with no monitor, the daemon runs itself again in place
// (same process) and answers in the new mode.
TEST(CmdChannelE2E, PoolModeChangeRestartsTheForegroundDaemonInPlace)
{
    std::string doc = ReadFile(std::string(TARN_CMD_SAMPLES_DIR) + "/amgblcfg.xml");
    const size_t at = doc.find("<AmGlobalConfig ");
    ASSERT_NE(std::string::npos, at);
    doc.insert(at + strlen("<AmGlobalConfig "), "threadPoolMode=\"2\" ");
    Daemon d;
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    const std::string file = d.top + "/mode2.xml";
    std::ofstream(file) << doc;
    int status = 0;
    std::string out = d.Amcmd("send 1 -f " + file, status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("result=0 length=0\n", out);
    ASSERT_TRUE(d.WaitLog("Restart in place due to Change Thread Pool")) << ReadFile(d.work + "/qo_am.log");
    // The same process starts again and serves commands.
    auto count = [&](const std::string &text) {
        const std::string log = ReadFile(d.work + "/qo_am.log");
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(tarn_test::WaitFor([&] { return count("Change TARN state ready done") == 2; }, 120s))
        << ReadFile(d.work + "/qo_am.log") << ReadFile(d.log);
    EXPECT_EQ(-1, d.Wait(0s)) << "still running";
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    out = d.Amcmd("send 10", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("<QovaStatus qoamModulesReady=")) << out;
    out = d.Amcmd("send 22", status);
    EXPECT_EQ(0, status) << out;
    tinyxml2::XMLDocument metrics;
    const std::string xml = out.substr(out.find('\n') + 1);
    ASSERT_EQ(tinyxml2::XML_SUCCESS, metrics.Parse(xml.data(), xml.size())) << out;
    const tinyxml2::XMLElement *platform = metrics.RootElement()->FirstChildElement("Platform");
    ASSERT_NE(nullptr, platform);
    EXPECT_EQ(d.proc->Pid(), platform->FirstChildElement("ProcessStatus")->IntAttribute("pid"));
    EXPECT_EQ(2, platform->FirstChildElement("ThreadPoolEvent")->IntAttribute("mode"));
    EXPECT_EQ(1, platform->FirstChildElement("ProcessStatus")->IntAttribute("threadPoolModeChangedRestartCount"));
    EXPECT_EQ(1u, count("Restart in place due to")) << "the stored mode is the running one now";

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
}

// Another user who laid the root first listens at the command socket's
// name: the tool sends nothing there (a settings document carries secrets),
// and fails as when no daemon listens, naming the socket and that user.
TEST(CmdChannelE2E, TheToolTalksToNoOtherUsersSocket)
{
    TARN_TEST_REQUIRE_ROOT();
    tarn_test::TempDir top("tarn-e2e");
    const std::string root = top.path().string() + "/root", sock = root + "/var/opt/qo_agent/am/am_cmd_socket";
    ASSERT_TRUE(tarn_test::MakeFolders(root + "/var/opt/qo_agent/am"));
    tarn_test::ForeignListener other(sock, tarn_test::kNobody);
    ASSERT_TRUE(other.Listening());

    std::string out;
    // Bounded: a tool that did send would wait for an answer that never comes.
    const int status = tarn_test::RunShell("QOA_ROOT='" + root + "' timeout 120 " TARN_AMCMD " send 1 -f '"
                                           TARN_CMD_SAMPLES_DIR "/amgblcfg.xml' 2>&1",
                                           &out);
    EXPECT_EQ(1, status) << out;
    EXPECT_EQ("amcmd: connect " + sock + ": refused, its peer runs as uid 65534, neither root nor this user\n", out);
    int connections = -1;
    EXPECT_EQ("", other.Received(&connections));
    EXPECT_EQ(1, connections);
}

} // namespace
