/* The daemon started by the run script with a mapping that lists the
 * inventory module starts it, and command 33 stops it in order. The run
 * script takes a build folder: the test lays one whose lib/ links this
 * build's libraries beside the test's mapping, and whose bin/ links tarn. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tarn_test::ReadFile;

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
        proc = std::make_unique<tarn_test::ChildProcess>(
            std::vector<std::string>{"/bin/bash", TARN_RUN_DAEMON, build.string(), root}, log);
    }
    ~Daemon()
    {
        proc.reset();
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    int Wait(std::chrono::seconds limit) { return proc->Wait(limit); }
    std::string Amcmd(const std::string &args, int &status)
    {
        std::string out;
        status = tarn_test::RunShell("QOA_ROOT='" + root + "' " TARN_AMCMD " " + args + " 2>&1", &out);
        return out;
    }

    std::string top, root, work, log;
    std::unique_ptr<tarn_test::ChildProcess> proc;
};

TEST(MetaInvE2E, StartedFromTheMappingAndStoppedInOrder)
{
    Daemon d;
    const bool up = tarn_test::WaitFor(
        [&] { return ReadFile(d.work + "/qo_am.log").find("Change TARN state ready done") != std::string::npos; }, 30s);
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
    EXPECT_EQ(0u, out.rfind("result=0 length=", 0)) << out;
    const std::string xml = out.substr(out.find('\n') + 1);
    const size_t at = xml.rfind("<MetaInv "); // the root's last node
    ASSERT_NE(std::string::npos, at) << xml;
    EXPECT_EQ(at + 9, xml.find("engineVersion=\"qoinveng 1.4.0\"", at)) << xml.substr(at, 300);

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(30s)) << ReadFile(d.log);
    log = ReadFile(d.work + "/qo_am.log");
    EXPECT_NE(std::string::npos, log.find("[METAINV] Engine de-initialized successfully")) << log;
    EXPECT_EQ(std::string::npos, log.find("Forced to stop")) << log;
}

} // namespace
