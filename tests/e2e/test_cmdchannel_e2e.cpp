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

// Reads the whole file as bytes; a missing or unopened file yields an empty string instead of an
// error, so log and status checks just keep failing to match until the file is there.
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
    // True for any entry that stat accepts, sockets included, which is how the command socket is
    // detected before anything connects to it.
    return stat(path.c_str(), &st) == 0;
}

/* Runs a command line; its standard output and exit status. */
std::string Capture(const std::string &cmd, int &status)
{
    std::string out;
    // popen runs the line through the shell, so callers must quote arguments themselves; only
    // standard output is read, which is why Amcmd appends 2>&1.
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
    // A child killed by a signal, like a failed popen, gives -1; otherwise it is the tool's exit
    // code, for example 3 for a rejected command.
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Owns one run of the run script: it forks, puts the child in its own process group with output in
// run.log, and on destruction kills that group and deletes the root unless keep is set.
class Daemon {
public:
    /* A fresh root, or an existing one that the caller keeps. */
    explicit Daemon(const std::string &existing_root = "")
    {
        char tmpl[] = "/tmp/tarn-cmd-e2e-XXXXXX";
        // With a caller's root the template is left unused; without one, a failed mkdtemp aborts,
        // since there would be no root to run in.
        if (!existing_root.empty())
            keep = true;
        else if (!mkdtemp(tmpl))
            abort();
        root = keep ? existing_root : std::string(tmpl);
        work = root + "/var/opt/qo_agent/am";
        log = root + "/run.log";
        pid = fork();
        if (pid == 0) {
            // Making the child a group leader lets kill(-pid) in the destructor reach the script
            // and every process it starts, not just bash.
            setpgid(0, 0);
            // O_TRUNC means a second Daemon on the same root overwrites the first run's run.log.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/bash", "bash", TARN_RUN_DAEMON, TARN_BUILD_DIR, root.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails; _exit skips the forked copy's exit handlers and
            // buffered output.
            _exit(127);
        }
    }
    ~Daemon()
    {
        // pid stays positive only until Wait reaps the child and sets it to -1, so an ended daemon
        // is not signalled again.
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (keep)
            return;
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    /* The exit status, or -1 when it did not end in time. */
    int Wait(std::chrono::seconds limit)
    {
        // Polls every 50 ms without blocking; death by a signal is reported the way a shell would,
        // so SIGKILL gives 128 + 9 = 137.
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
        // QOA_ROOT points the tool at this run's root; args go to the shell unquoted, hence the
        // single quotes around multi-word bodies in the tests.
        return Capture("QOA_ROOT='" + root + "' " TARN_AMCMD " " + args + " 2>&1", status);
    }

    /* Waits until the daemon serves commands. */
    bool WaitReady()
    {
        // Bounded at 600 polls of 50 ms, about 30 s; it needs both the socket file and the ready
        // line in the log.
        for (int i = 0; i < 600; ++i) {
            std::string l = ReadFile(work + "/qo_am.log");
            if (Exists(work + "/am_cmd_socket") && l.find("Change TARN state ready done") != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string root, work, log;
    pid_t pid = -1;
    // When true the destructor leaves the root on disk; the constructor sets it for a caller's
    // root.
    bool keep = false;
};

TEST(CmdChannelE2E, TheDaemonAnswersTheTool)
{
    Daemon d;
    const std::string sock = d.work + "/am_cmd_socket";
    bool up = false;
    // The same readiness wait as WaitReady, written out inline.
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
    // length counts only the body bytes: <QovaStatus qoamModulesReady="true"/> is 37 characters,
    // and the trailing newline is not counted.
    EXPECT_EQ("result=0 length=37\n<QovaStatus qoamModulesReady=\"true\"/>\n", out);

    out = d.Amcmd("send 19 -v vm-e2e -t 'hello agent'", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("result=0 length=0\n", out);

    out = d.Amcmd("send 50", status);
    // An unknown command code makes the tool exit with 3 and print result=-1.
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
    // Attribute returns null when the attribute is absent, so this checks that the sync file pool
    // reports no limit at all.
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

// Commands 1 and 2 store the sample documents; a second start reloads them.
TEST(CmdChannelE2E, ConfigurationIsStoredAndReloaded)
{
    const std::string samples = TARN_CMD_SAMPLES_DIR;
    std::string root;
    {
        Daemon d;
        root = d.root;
        ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
        int status = 0;
        std::string out = d.Amcmd("send 1 -f " + samples + "/amgblcfg.xml", status);
        EXPECT_EQ(0, status) << out;
        // The 15 bytes are the word UpdateComponent, returned when the stored global document
        // changes.
        EXPECT_EQ("result=0 length=15\nUpdateComponent\n", out);
        out = d.Amcmd("send 1 -f " + samples + "/amgblcfg.xml", status);
        EXPECT_EQ(0, status) << out;
        EXPECT_EQ("result=0 length=0\n", out) << "the same document: nothing to update";
        const std::string stored = ReadFile(d.work + "/amgblcfg.xml");
        // In the stored copy the key and password are written with the $crypto$ prefix, and the
        // sample's plain value must not appear anywhere in the file.
        EXPECT_NE(std::string::npos, stored.find("databaseKey=\"$crypto$")) << stored;
        EXPECT_NE(std::string::npos, stored.find("password=\"$crypto$")) << stored;
        EXPECT_EQ(std::string::npos, stored.find("db-secret"));

        // A cut-off document must be refused and leave the stored file byte for byte as it was.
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
        ASSERT_EQ(0, d.Wait(30s)) << ReadFile(d.log);
        // pid is already -1 after Wait, so leaving the scope only skips deleting the root, which
        // the second start reuses.
        d.keep = true;
    }
    /* The second run logs into a fresh file. */
    const std::string work = root + "/var/opt/qo_agent/am";
    // Renaming the first log keeps the second run's search from matching lines the first run
    // wrote.
    ASSERT_EQ(0, rename((work + "/qo_am.log").c_str(), (work + "/qo_am.log.1").c_str()));
    /* Guest applications log at level 6. */
    std::ofstream(work + "/qo_am.ini") << "main=debug_level=7\n";
    Daemon again(root);
    // The constructor set keep because a root was passed; clearing it makes this run delete the
    // root when the test ends.
    again.keep = false; /* this one removes the root */
    ASSERT_TRUE(again.WaitReady()) << ReadFile(again.log);
    std::string log = ReadFile(again.work + "/qo_am.log");
    // Both setter calls must appear after the last reload marker, which proves they came from the
    // reload at start and not from commands.
    size_t from = log.rfind("reload all config: doing");
    ASSERT_NE(std::string::npos, from) << log;
    std::string reload = log.substr(from);
    EXPECT_NE(std::string::npos, reload.find("cmd_handler - am_set_global_config()")) << reload;
    EXPECT_NE(std::string::npos, reload.find("cmd_handler - am_set_vm_config('0000-0000-0000')")) << reload;
    int status = 0;
    std::string out = again.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, again.Wait(30s));
}

} // namespace
