/* The daemon started by the run script with a mapping that lists the
 * inventory module starts it, and command 33 stops it in order. The run
 * script takes a build folder: the test lays one whose lib/ links this
 * build's libraries beside the test's mapping, and whose bin/ links tarn. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so polling a
// log the daemon has not yet written simply finds nothing.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs cmd through the shell and collects only its standard output; status gets the exit code, or
// -1 when popen fails or the command did not exit normally.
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

// Lays out a temporary build and root tree, starts the run script on it in a process group of its
// own, and at scope end kills that group and removes the tree.
class Daemon {
public:
    Daemon()
    {
        char tmpl[] = "/tmp/tarn-metainv-e2e-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        top = tmpl;
        const fs::path build = fs::path(top) / "build", real = TARN_BUILD_DIR;
        fs::create_directories(build / "lib");
        fs::create_directories(build / "bin");
        // Only .so and .cnf entries are linked from the real lib/, so the mapping the run script
        // finds there is the test's copy and not the build's own.
        for (const auto &e : fs::directory_iterator(real / "lib")) {
            const std::string ext = e.path().extension().string();
            if (ext == ".so" || ext == ".cnf")
                fs::create_symlink(e.path(), build / "lib" / e.path().filename());
        }
        fs::copy_file(TARN_METAINV_MAPPING, build / "lib/feature_set_mapping.cfg");
        fs::create_symlink(real / "bin/tarn", build / "bin/tarn");
        root = top + "/root";
        work = root + "/var/opt/qo_agent/am";
        log = top + "/run.log";
        pid = fork();
        if (pid == 0) {
            // A group of its own lets the destructor's kill(-pid) reach bash and everything the
            // script starts, not just bash.
            setpgid(0, 0);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/bash", "bash", TARN_RUN_DAEMON, (build).c_str(), root.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails; exit status 127 then shows up in Wait.
            _exit(127);
        }
    }
    ~Daemon()
    {
        if (pid > 0) {
            // Skipped once Wait has reaped the child, since Wait sets pid to -1.
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    // Polls every 50 ms; returns the exit status, 128 plus the signal number (SIGKILL, 9, gives
    // 137), or -1 when the limit passes first.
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
        // TARN_AMCMD is a string literal joined to the spaces around it at compile time; root is
        // single-quoted and stderr is merged into the captured output.
        return Capture("QOA_ROOT='" + root + "' " TARN_AMCMD " " + args + " 2>&1", status);
    }

    std::string top, root, work, log;
    pid_t pid = -1;
};

TEST(MetaInvE2E, StartedFromTheMappingAndStoppedInOrder)
{
    Daemon d;
    bool up = false;
    // 600 tries at 50 ms each give the daemon about 30 seconds to report ready.
    for (int i = 0; i < 600 && !up; ++i) {
        up = ReadFile(d.work + "/qo_am.log").find("Change TARN state ready done") != std::string::npos;
        if (!up)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << ReadFile(d.log);
    EXPECT_NE(std::string::npos, ReadFile(d.work + "/modules.dmp").find("[STARTED] MID=0x00419000"))
        << ReadFile(d.work + "/modules.dmp");
    std::string log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("[METAINV] Engine initialized successfully")) << log;
    EXPECT_NE(std::string::npos, log.find("procinfo_table_capacity=100")) << log;

    // Command 22: the inventory module answers the metrics query, so its
    // engine version reaches the report.
    int status = 0;
    std::string out = d.Amcmd("send 22", status);
    EXPECT_EQ(0, status) << out;
    // rfind with position 0 returns 0 only when the output starts with the prefix.
    EXPECT_EQ(0u, out.rfind("result=0 length=", 0)) << out;
    // If the output has no newline, find gives npos and npos + 1 wraps to 0, so the whole output
    // is taken.
    const std::string xml = out.substr(out.find('\n') + 1);
    const size_t at = xml.rfind("<MetaInv "); // the root's last node
    ASSERT_NE(std::string::npos, at) << xml;
    // "<MetaInv " is 9 characters long, so this passes only when engineVersion is the node's first
    // attribute.
    EXPECT_EQ(at + 9, xml.find("engineVersion=\"qoinveng 1.4.0\"", at)) << xml.substr(at, 300);

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(30s)) << ReadFile(d.log);
    log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("[METAINV] Engine de-initialized successfully")) << log;
    // The absence of this line shows that command 33 stopped the modules without forcing any of
    // them.
    EXPECT_EQ(std::string::npos, log.find("Forced to stop")) << log;
}

} // namespace
