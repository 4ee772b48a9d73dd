/* A daemon started by the run script on a scratch root, for the end-to-end
 * tests: the run script takes a build folder, so the helper lays one whose
 * lib/ links this build's libraries beside the test's mapping, and whose bin/
 * links tarn. Needs TARN_BUILD_DIR, TARN_RUN_DAEMON and TARN_AMCMD. */
#ifndef E2E_DAEMON_UTIL_H
#define E2E_DAEMON_UTIL_H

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

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string Capture(const std::string &cmd, int &status)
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
    // mapping: the enciphered mapping to start with; settings: the settings
    // file laid before the start (empty: the run script's default).
    explicit Daemon(const std::string &mapping, const std::string &settings = "")
    {
        char tmpl[] = "/tmp/tarn-e2e-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        top = tmpl;
        const fs::path build = fs::path(top) / "build", real = TARN_BUILD_DIR;
        fs::create_directories(build / "lib");
        fs::create_directories(build / "bin");
        for (const auto &e : fs::directory_iterator(real / "lib")) {
            const std::string ext = e.path().extension().string();
            if (ext == ".so" || ext == ".cnf")
                fs::create_symlink(e.path(), build / "lib" / e.path().filename());
        }
        fs::copy_file(mapping, build / "lib/feature_set_mapping.cfg");
        fs::create_symlink(real / "bin/tarn", build / "bin/tarn");
        root = top + "/root";
        work = root + "/var/opt/qo_agent/am";
        log = top + "/run.log";
        if (!settings.empty()) {
            fs::create_directories(work);
            std::ofstream(work + "/qo_am.ini") << settings;
        }
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/bash", "bash", TARN_RUN_DAEMON, (build).c_str(), root.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Daemon()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(top, ec);
    }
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
    // Waits until the daemon's log holds text.
    bool WaitLog(const std::string &text, std::chrono::milliseconds limit = 30s) const
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (ReadFile(work + "/qo_am.log").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    std::string Amcmd(const std::string &args, int &status)
    {
        return Capture("QOA_ROOT='" + root + "' " TARN_AMCMD " " + args + " 2>&1", status);
    }

    std::string top, root, work, log;
    pid_t pid = -1;
};

} // namespace e2e

#endif
