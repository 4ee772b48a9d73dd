/* The daemon started as the run command starts it (scripts/run-daemon.sh on a
 * fresh root) answers commands sent with the amcmd tool. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <tinyxml2.h>

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* Runs a command line; its standard output and exit status. */
std::string Capture(const std::string &cmd, int &status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class Daemon {
public:
    Daemon()
    {
        char tmpl[] = "/tmp/tarn-cmd-e2e-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        work = root + "/var/opt/qo_agent/am";
        log = root + "/run.log";
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/bash", "bash", TARN_RUN_DAEMON, TARN_BUILD_DIR, root.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Daemon()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    /* The exit status, or -1 when it did not end in time. */
    int Wait(std::chrono::seconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    std::string Amcmd(const std::string &args, int &status)
    {
        return Capture("QOA_ROOT='" + root + "' " TARN_AMCMD " " + args + " 2>&1", status);
    }

    std::string root, work, log;
    pid_t pid = -1;
};

TEST(CmdChannelE2E, TheDaemonAnswersTheTool)
{
    Daemon d;
    const std::string sock = d.work + "/am_cmd_socket";
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        up = Exists(sock) && ReadFile(d.work + "/qo_am.log").find("Change TARN state ready done") != std::string::npos;
        if (!up)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << ReadFile(d.log);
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
    EXPECT_EQ(0, d.Wait(30s)) << ReadFile(d.log);
    std::string log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("[CmdHandler] Stop IPC channel, TARN is going to shutdown")) << log;
    EXPECT_NE(std::string::npos, log.find("event is received. exit application")) << log;
    EXPECT_NE(std::string::npos, ReadFile(d.log).find("cmd_handler_module_stop()"));
}

} // namespace
