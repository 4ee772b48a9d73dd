/* The daemon started by the run script with a mapping that lists the cloud
 * module starts it, and the stop command ends it in order. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Output is drained even when out is null, so the command cannot block on a full pipe; returns the
// exit code, or -1 on popen failure or abnormal exit.
int Shell(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        if (out)
            out->append(buf, n);
    int rc = pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(TolvanE2E, TheDaemonStartsAndStopsTheModule)
{
    char tmpl[] = "/tmp/tarn-tolvan-e2e-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // The temporary folder is the daemon's root; work is the daemon's folder inside it, where it
    // keeps its log and module dump.
    const std::string root = tmpl, work = root + "/var/opt/qo_agent/am", log = root + "/run.log";
    std::filesystem::create_directories(work);
    // Debug level 8: the engine's start line is a debug line.
    std::ofstream(work + "/qo_am.ini") << "main=debug_level=8\n";
    std::ofstream(root + "/mapping.xml")
        << "<FeatureSetMapping><Platform platform=\"0\"><Feature name=\"CORE\">"
           "<Module name=\"libtarn_dispatcher.so\" id=\"0x00119000\" args=\"\"/>"
           "<Module name=\"libtarn_cmdhandler.so\" id=\"0x00132000\" args=\"\"/>"
           "<Module name=\"libtarn_tolvan.so\" id=\"0x0044B000\" args=\"\"/>"
           "</Feature></Platform></FeatureSetMapping>";
    // The content tool turns the plain mapping into mapping.cfg; leak detection is turned off so
    // that a sanitizer leak report cannot change the tool's exit status.
    ASSERT_EQ(0, Shell("ASAN_OPTIONS=detect_leaks=0 '" TARN_CONTENT_TOOL "' encrypt '" + root + "/mapping.xml' '" + root +
                     "/mapping.cfg'"));

    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group lets cleanup kill bash and everything the script started in one
        // call.
        setpgid(0, 0);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // Set only in the child, after the fork, so it points this daemon at the test's mapping
        // without changing the test's own environment.
        setenv("TARN_MAPPING_CFG", (root + "/mapping.cfg").c_str(), 1);
        execl("/bin/bash", "bash", TARN_RUN_DAEMON, TARN_BUILD_DIR, root.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto cleanup = [&] {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(root);
    };

    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        up = ReadFile(work + "/qo_am.log").find("Change TARN state ready done") != std::string::npos;
        if (!up)
            std::this_thread::sleep_for(50ms);
    }
    // EXPECT rather than ASSERT, so the checks below still run and cleanup is still reached when
    // the daemon never reports ready.
    EXPECT_TRUE(up) << ReadFile(log);
    std::string qlog = ReadFile(work + "/qo_am.log");
    EXPECT_NE(std::string::npos, qlog.find("Init Tolvan engine ok, version=1.2.3")) << qlog;
    EXPECT_NE(std::string::npos, ReadFile(work + "/modules.dmp").find("[STARTED] MID=0x0044b000"))
        << ReadFile(work + "/modules.dmp");

    std::string out;
    EXPECT_EQ(0, Shell("QOA_ROOT='" + root + "' '" TARN_AMCMD "' send 33 2>&1", &out)) << out;
    int status = -1;
    // Polls for up to about 30 seconds; status stays -1 if the daemon has not ended, and cleanup
    // then kills it.
    for (int i = 0; i < 600 && pid > 0; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(0, status) << ReadFile(log);
    qlog = ReadFile(work + "/qo_am.log");
    size_t stopped = qlog.find("[TOLVAN] tolvan_module_stop() <<");
    EXPECT_NE(std::string::npos, stopped) << qlog;
    // The search starts at the stop line, so this also checks that destroy came after stop.
    EXPECT_NE(std::string::npos, qlog.find("[TOLVAN] tolvan_module_destroy() done", stopped));
    cleanup();
}

} // namespace
