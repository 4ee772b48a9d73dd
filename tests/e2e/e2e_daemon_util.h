/* A daemon started by the run script on a scratch root, for the end-to-end
 * tests: the run script takes a build folder, so the helper lays one whose
 * lib/ links this build's libraries beside the test's mapping, and whose bin/
 * links tarn. Needs TARN_BUILD_DIR, TARN_RUN_DAEMON and TARN_AMCMD. */
#ifndef E2E_DAEMON_UTIL_H
#define E2E_DAEMON_UTIL_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarn_test::ReadFile;

class Daemon {
public:
    // mapping: the enciphered mapping to start with; settings: the settings
    // file laid before the start (empty: the run script's default); start:
    // false leaves the start to the test (Start).
    explicit Daemon(const std::string &mapping, const std::string &settings = "", bool start = true)
    {
        top = topDir_.str();
        const fs::path build = fs::path(top) / "build", real = TARN_BUILD_DIR;
        MakeFolders(build / "lib");
        MakeFolders(build / "bin");
        for (const auto &e : fs::directory_iterator(real / "lib")) {
            const std::string ext = e.path().extension().string();
            if (ext == ".so" || ext == ".cnf")
                fs::create_symlink(e.path(), build / "lib" / e.path().filename());
        }
        fs::copy_file(mapping, build / "lib/feature_set_mapping.cfg");
        fs::create_symlink(real / "bin/tarn", build / "bin/tarn");
        // The run script judges the root by the build's own rule.
        fs::create_symlink(real / "bin/tarn_folder_check", build / "bin/tarn_folder_check");
        root = top + "/root";
        work = root + "/var/opt/qo_agent/am";
        log = top + "/run.log";
        if (!settings.empty()) {
            MakeFolders(work);
            std::ofstream(work + "/qo_am.ini") << settings;
        }
        if (start)
            Start();
    }
    // Makes bin/tarn a copy of the program rather than a link to it: the
    // daemon then runs from a path of the test's own, whose file a test may
    // swap while it runs.
    void CopyProgram()
    {
        const fs::path bin = fs::path(top) / "build/bin/tarn";
        fs::remove(bin);
        fs::copy_file(fs::path(TARN_BUILD_DIR) / "bin/tarn", bin);
    }
    // Starts the daemon (again, once the earlier one ended) on the same root,
    // with the extra "NAME=value" entries in its environment.
    void Start(const std::vector<std::string> &env = {})
    {
        proc.reset();
        proc = std::make_unique<tarn_test::ChildProcess>(
            std::vector<std::string>{"/bin/bash", TARN_RUN_DAEMON, top + "/build", root}, log, env);
    }
    // The daemon ends before its folder goes.
    ~Daemon() { proc.reset(); }
    int Wait(std::chrono::seconds limit) { return proc->Wait(limit); }
    // Waits until the daemon's log holds text.
    bool WaitLog(const std::string &text, std::chrono::milliseconds limit = 120s) const
    {
        return tarn_test::WaitFor(
            [&] { return ReadFile(work + "/qo_am.log").find(text) != std::string::npos; }, limit);
    }
    // Waits until the daemon serves commands: the ready line is logged
    // before the command server listens, and a socket file may be left from
    // an earlier run.
    bool WaitReady(std::chrono::milliseconds limit = 120s) const
    {
        return tarn_test::WaitFor(
            [&] {
                return ReadFile(work + "/qo_am.log").find("Change TARN state ready done") != std::string::npos &&
                       tarn_test::UnixSocketAccepts(work + "/am_cmd_socket");
            },
            limit);
    }
    std::string Amcmd(const std::string &args, int &status)
    {
        std::string out;
        status = tarn_test::RunShell("QOA_ROOT='" + root + "' " TARN_AMCMD " " + args + " 2>&1", &out);
        return out;
    }

private:
    static void MakeFolders(const std::string &folder)
    {
        if (!tarn_test::MakeFolders(folder))
            throw std::runtime_error("can not make " + folder);
    }

    tarn_test::TempDir topDir_{"tarn-e2e"};

public:
    std::string top, root, work, log;
    std::unique_ptr<tarn_test::ChildProcess> proc;
};

} // namespace e2e

#endif
