/* A temporary root laid out like an installation, and the daemon program
 * started in it, for the end-to-end tests of the daemon. Needs TARN_BIN,
 * TARN_BUILD_LIB and TARN_CONTENT_TOOL. */
#ifndef DAEMON_ROOT_H
#define DAEMON_ROOT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/wait.h"

namespace {

using namespace std::chrono_literals;

using tarn_test::ReadFile;
using tarn_test::WaitFor;
using tarn_test::WriteFile;

// How long a step of the daemon gets unless the test says otherwise.
constexpr std::chrono::milliseconds kStep = 120000ms;

struct Module {
    std::string feature;
    std::string file;
    std::string id;
    std::string args;
};

/* One temporary root laid out like an installation: ROOT/opt/qo_agent/lib and
 * the working folder ROOT/var/opt/qo_agent/am. */
class Root {
public:
    Root()
    {
        // Not a tarn_test::TempDir: the root stays for inspection when the test fails.
        char tmpl[] = "/tmp/tarn-e2e-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        lib = dir + "/opt/qo_agent/lib";
        work = dir + "/var/opt/qo_agent/am";
        if (!tarn_test::MakeFolders(lib) || !tarn_test::MakeFolders(work))
            abort();
        tarn_test::RunShell("ln -sf " TARN_BUILD_LIB "/*.so " TARN_BUILD_LIB "/*.cnf '" + lib + "/'");
        record = work + "/record.txt";
    }
    ~Root()
    {
        if (!::testing::Test::HasFailure())
            tarn_test::RunShell("rm -rf '" + dir + "'");
        else
            fprintf(stderr, "root kept for inspection: %s\n", dir.c_str());
    }

    void Mapping(const std::vector<Module> &mods)
    {
        std::string xml = "<FeatureSetMapping><Platform platform=\"0\">";
        for (const char *feature : {"CORE", "TEST"}) {
            xml += std::string("<Feature name=\"") + feature + "\">";
            for (const Module &m : mods)
                if (m.feature == feature)
                    xml += "<Module name=\"" + m.file + "\" id=\"" + m.id + "\" args=\"" + m.args + "\"/>";
            xml += "</Feature>";
        }
        xml += "</Platform></FeatureSetMapping>";
        WriteFile(work + "/mapping.xml", xml);
        ASSERT_EQ(tarn_test::RunShell(std::string("ASAN_OPTIONS=detect_leaks=0 " TARN_CONTENT_TOOL " encrypt '") + work +
                      "/mapping.xml' '" + work + "/feature_set_mapping.cfg' >/dev/null"),
                  0);
        /* Whatever the umask: the daemon reads no mapping others may write. */
        ASSERT_EQ(0, chmod((work + "/feature_set_mapping.cfg").c_str(), 0644));
    }

    /* The usual set: the dispatcher and a probe in the command channel's place. */
    void StandardMapping(const std::string &cmd_args, const std::vector<Module> &more = {})
    {
        std::vector<Module> mods = {{"CORE", "libtarn_dispatcher.so", "119000", ""},
                                    {"CORE", "libtarn_probe_cmd.so", "0x00132000", cmd_args}};
        mods.insert(mods.end(), more.begin(), more.end());
        Mapping(mods);
    }

    void Settings(const std::string &text) { WriteFile(work + "/qo_am.ini", text); }

    std::string Log() const { return ReadFile(work + "/qo_am.log"); }
    std::string Record() const { return ReadFile(record); }

    std::string dir, lib, work, record;
};

/* The program with QOA_ROOT at the root; both streams go to the named file
 * of the working folder. */
inline tarn_test::ChildProcess Start(const Root &root, const std::vector<std::string> &args,
                              const std::vector<std::string> &env = {}, const std::string &program = TARN_BIN,
                              const std::string &out = "stdout.txt")
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv{"QOA_ROOT=" + root.dir};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    return tarn_test::ChildProcess(argv, root.work + "/" + out, fullEnv);
}

/* The names in a folder, but "." and "..". */
inline std::set<std::string> Entries(const std::string &folder)
{
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

inline size_t Pos(const std::string &hay, const std::string &needle)
{
    return hay.find(needle);
}

/* Ends the process group of a daemon's monitor. Only a group of a daemon:
 * a pid file may name any process (tests lay stale ones naming pid 1), and
 * a group of 1 or -1 would be every process there is. */
inline void KillDaemonGroup(pid_t monitor)
{
    if (monitor <= 1 || kill(monitor, 0) != 0)
        return;
    const pid_t group = getpgid(monitor);
    if (group > 1 && group != getpgid(0))
        kill(-group, SIGKILL);
    kill(monitor, SIGKILL);
}

/* A process of the user nobody that opens and flocks what it can of the
 * paths while it lives, as a local user who is not root could; its answer
 * is 'y' or 'n' for each path, in order. */
struct NobodyHolds : tarn_test::Holder {
    explicit NobodyHolds(const std::vector<std::string> &paths)
        : tarn_test::Holder(
              [&] {
                  std::string held;
                  for (const std::string &p : paths)
                      held += tarn_test::OpenAndFlock(p) ? 'y' : 'n';
                  return held;
              },
              tarn_test::kNobody)
    {
    }
    const std::string &Held() const { return Answer(); }
};

/* Daemon mode, from a link at the installed program's path; the daemon's
 * process group is ended with the test. */
class DaemonModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link = root.dir + "/opt/qo_agent/qo_am";
        ASSERT_EQ(symlink(TARN_BIN, link.c_str()), 0);
        pidfile = root.work + "/qo_am.pid";
    }
    void TearDown() override { KillDaemonGroup(MonitorPid()); }
    /* Tests plant FIFOs at the pid file's name, which a read would wait on. */
    pid_t MonitorPid() const
    {
        struct stat st;
        if (lstat(pidfile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return 0;
        return static_cast<pid_t>(atoi(ReadFile(pidfile).c_str()));
    }
    static bool Alive(pid_t pid) { return pid > 1 && kill(pid, 0) == 0; }

    Root root;
    std::string link, pidfile;
};

} // namespace

#endif
