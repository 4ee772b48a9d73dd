/* Path and name table, with and without the QOA_ROOT override. Each suite
 * runs in its own process: the table is built once per process. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "tarn_agent_version.h"
#include "tarn_prefix.h"

using tarn_test::TempDir;

namespace {

// One row of the expected table: name labels a failing check, get is the TARNPrefix getter under
// test, installed is the value on a normal installation, and under_root says whether a QOA_ROOT
// prefix is added to it.
struct Entry {
    const char *name;
    std::string (TARNPrefix::*get)() const;
    std::string installed;
    bool under_root; /* moved under QOA_ROOT */
};

// Entries with under_root false, such as the names, the systemd paths, /dev/shm and /proc, keep
// their installed value even when a root is set. The two livepatch dirs are expected to be empty
// in both modes.
std::vector<Entry> table()
{
    return {
        {"AgentName", &TARNPrefix::GetAgentName, "qo_agent", false},
        {"ProcessName", &TARNPrefix::GetProcessName, "qo_am", false},
        {"QueryName", &TARNPrefix::GetQueryName, "qoa_query", false},
        {"BaseDir", &TARNPrefix::GetBaseDir, "/var/opt/qo_agent/", true},
        {"BinDir", &TARNPrefix::GetBinDir, "/opt/qo_agent/", true},
        {"LibDir", &TARNPrefix::GetLibDir, "/opt/qo_agent/lib/", true},
        {"WorkDir", &TARNPrefix::GetWorkDir, "/var/opt/qo_agent/am/", true},
        {"DiagDir", &TARNPrefix::GetDiagDir, "/var/opt/qo_agent/diag/", true},
        {"PatternDir", &TARNPrefix::GetPatternDir, "/var/opt/qo_agent/patterns/", true},
        {"AgentVersionFilePath", &TARNPrefix::GetAgentVersionFilePath, "/var/opt/qo_agent/am/qo_agent.version", true},
        {"AgentServiceDir", &TARNPrefix::GetAgentServiceDir, "/etc/systemd/system/qo_agent.service.d/", false},
        {"AgentServiceFilePath", &TARNPrefix::GetAgentServiceFilePath, "/usr/lib/systemd/system/qo_agent.service",
         false},
        {"AgentPidFilePath", &TARNPrefix::GetAgentPidFilePath, "/var/run/qo_agent.pid", false},
        {"LinuxSHMPath", &TARNPrefix::GetLinuxSHMPath, "/dev/shm/qoam", false},
        {"UnixSHMPath", &TARNPrefix::GetUnixSHMPath, "/var/opt/qo_agent/am/qo_am.shm", true},
        {"ConfigIni", &TARNPrefix::GetConfigIni, "/var/opt/qo_agent/am/qo_am.ini", true},
        {"PidFile", &TARNPrefix::GetPidFile, "/var/opt/qo_agent/am/qo_am.pid", true},
        {"InitFile", &TARNPrefix::GetInitFile, "/opt/qo_agent/qo_am.init", true},
        {"BmhookFilename", &TARNPrefix::GetBmhookFilename, "bmhook.ko", false},
        {"KyhookFilename", &TARNPrefix::GetKyhookFilename, "kyhook.ko", false},
        {"AMCmdLine", &TARNPrefix::GetAMCmdLine, "/opt/qo_agent/qo_am", true},
        {"ExcludeProcImgIni", &TARNPrefix::GetExcludeProcImgIni,
         "/var/opt/qo_agent/am/qo_am-exclude-process_img_path.ini", true},
        {"ProcExceptionIni", &TARNPrefix::GetProcExceptionIni, "/var/opt/qo_agent/am/procexcept.ini", true},
        {"ProcExceptWildcardIni", &TARNPrefix::GetProcExceptWildcardIni,
         "/var/opt/qo_agent/am/proc_exception_wildcard.ini", true},
        {"Ipv6ConfigDir", &TARNPrefix::GetIpv6ConfigDir, "/proc/sys/net/ipv6/conf/", false},
        {"SysLivepatchConfigDir", &TARNPrefix::GetSysLivepatchConfigDir, "", false},
        {"DrvLivepatchConfigDir", &TARNPrefix::GetDrvLivepatchConfigDir, "", false},
    };
}

// root is the prefix that root-relative entries must start with, "" for an installation, so
// BaseDir becomes root + "/var/opt/qo_agent/". Init must return the same instance, and the running
// mode must be 0.
void check_table(const std::string &root)
{
    TARNPrefix *p = TARNPrefix::GetInstance();
    EXPECT_EQ(p->Init(), p);
    EXPECT_EQ(p->GetRunningMode(), 0);
    for (const auto &e : table()) {
        std::string want = e.under_root ? root + e.installed : e.installed;
        EXPECT_EQ((p->*e.get)(), want) << e.name;
    }
    // GetLogFile appends qo_am.log to a given folder, and with null or "" it falls back to the
    // work folder under the root.
    EXPECT_EQ(p->GetLogFile("logs"), "logs/qo_am.log");
    EXPECT_EQ(p->GetLogFile(nullptr), root + "/var/opt/qo_agent/am/qo_am.log");
    EXPECT_EQ(p->GetLogFile(""), root + "/var/opt/qo_agent/am/qo_am.log");

    /* Same values from every thread. */
    std::vector<std::thread> threads;
    // Eight threads read the config path at the same time through GetInstance, and each must get
    // the same string the main thread sees.
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = TARNPrefix::GetInstance()->GetConfigIni(); });
    for (auto &t : threads)
        t.join();
    for (const auto &s : seen)
        EXPECT_EQ(s, p->GetConfigIni());
}

} // namespace

TEST(PrefixDefault, InstalledPaths)
{
    // QOA_ROOT is removed before the first TARNPrefix call, because the table is built once per
    // process and would otherwise keep a root inherited from the environment.
    unsetenv("QOA_ROOT");
    check_table("");
    /* No version file is read from the real system path in a test. */
}

TEST(PrefixRoot, EveryAgentPathMovesUnderTheRoot)
{
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    // Trailing slashes are appended to the root, yet check_table expects root.str() followed by a
    // single slash, so they must be dropped: a root given as R// still yields R/opt/qo_agent/lib/.
    setenv("QOA_ROOT", (root.str() + "//").c_str(), 1);
    check_table(root.str());

    /* The version file is found under the root. */
    std::filesystem::create_directories(root.path() / "var/opt/qo_agent/am");
    AgentVersion *av = AgentVersion::GetInstance();
    // A missing file, a file of only whitespace and text that is not a version all make the read
    // fail.
    EXPECT_FALSE(av->ReadAgentVersionFromFile());
    tarn_test::WriteFile(TARNPrefix::GetInstance()->GetAgentVersionFilePath(), "   \n");
    EXPECT_FALSE(av->ReadAgentVersionFromFile());
    tarn_test::WriteFile(TARNPrefix::GetInstance()->GetAgentVersionFilePath(), "bad.version\n");
    EXPECT_FALSE(av->ReadAgentVersionFromFile());
    const std::string file = TARNPrefix::GetInstance()->GetAgentVersionFilePath();
    // The read takes the dotted version before the space, so once the mode is back to 0644 the
    // full version string is 20.0.0.877.
    tarn_test::WriteFile(file, "20.0.0.877 build\n");
    /* Only the daemon's own file is read: one others may write is skipped
     * with a line naming it. */
    ASSERT_EQ(0, chmod(file.c_str(), 0646));
    {
        tarn_test::LogCapture log;
        EXPECT_FALSE(av->ReadAgentVersionFromFile());
        EXPECT_TRUE(log.Contains("The agent version is not read: " + file + " is writable by group or others (mode 646)"))
            << log.All();
    }
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    EXPECT_TRUE(av->ReadAgentVersionFromFile());
    std::string v;
    av->GetAgentFullVersionString(v);
    EXPECT_EQ(v, "20.0.0.877");
}
