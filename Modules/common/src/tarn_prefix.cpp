/*
 * Builds the daemon's fixed names and paths once and hands them out from one shared instance. The
 * constructor reads QOA_ROOT a single time and puts it in front of the data, program and
 * shared-memory file paths. The systemd, pid, /dev/shm and /proc paths are never given that root.
 * GetLogFile picks between a given folder and the work folder.
 */
#include "tarn_prefix.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "tarn_log.h"

namespace {
const char kAgentName[] = "qo_agent";
const char kProcessName[] = "qo_am";
const char kQueryName[] = "qoa_query";
const char kBaseDir[] = "/var/opt/qo_agent/";
const char kBinDir[] = "/opt/qo_agent/";

/* QOA_ROOT without its trailing slashes; empty when unset. A relative
 * root is taken from the folder the process starts in, once: the daemon
 * changes to its working folder right after. */
std::string ReadRoot()
{
    const char *env = getenv("QOA_ROOT");
    std::string root = env ? env : "";
    if (!root.empty() && root[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            root = std::string(cwd) + "/" + root;
    }
    // Trailing slashes are stripped so the joins below, whose constants start with '/', give no
    // double slash; a root of "/" ends up empty, the same as unset.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}
} // namespace

TARNPrefix *TARNPrefix::GetInstance()
{
    // A function-local static is built on the first call, thread-safely under C++11, so ReadRoot
    // runs at that first call and never again.
    static TARNPrefix instance;
    return &instance;
}

TARNPrefix::TARNPrefix()
{
    const std::string root = ReadRoot();
    agent_name_ = kAgentName;
    process_name_ = kProcessName;
    query_name_ = kQueryName;
    // For example, QOA_ROOT=/tmp/r/ gives "/tmp/r/var/opt/qo_agent/", and unset gives
    // "/var/opt/qo_agent/".
    base_dir_ = root + kBaseDir;
    bin_dir_ = root + kBinDir;
    lib_dir_ = bin_dir_ + "lib/";
    work_dir_ = base_dir_ + "am/";
    diag_dir_ = base_dir_ + "diag/";
    pattern_dir_ = base_dir_ + "patterns/";
    agent_version_file_ = work_dir_ + agent_name_ + ".version";
    agent_service_dir_ = "/etc/systemd/system/qo_agent.service.d/";
    agent_service_file_ = "/usr/lib/systemd/system/qo_agent.service";
    agent_pid_file_ = "/var/run/qo_agent.pid";
    linux_shm_path_ = "/dev/shm/qoam";
    unix_shm_path_ = root + "/var/opt/qo_agent/am/qo_am.shm";
    config_ini_ = work_dir_ + "qo_am.ini";
    pid_file_ = work_dir_ + "qo_am.pid";
    init_file_ = bin_dir_ + process_name_ + ".init";
    bmhook_ = "bmhook.ko";
    kyhook_ = "kyhook.ko";
    am_cmdline_ = root + "/opt/qo_agent/qo_am";
    exclude_proc_img_ini_ = work_dir_ + process_name_ + "-exclude-process_img_path.ini";
    proc_exception_ini_ = work_dir_ + "procexcept.ini";
    proc_except_wildcard_ini_ = work_dir_ + "proc_exception_wildcard.ini";
    ipv6_config_dir_ = "/proc/sys/net/ipv6/conf/";
    TARN_LOG(2, "[TARNPrefix] Mode -> TARN_QOA_MODE");
}

TARNPrefix::~TARNPrefix() = default;

std::string TARNPrefix::GetLogFile(const char *dir) const
{
    // A null or empty dir falls back to the work folder; dir "/tmp/x" gives "/tmp/x/qo_am.log".
    if (dir && *dir)
        return std::string(dir) + "/" + process_name_ + ".log";
    return work_dir_ + process_name_ + ".log";
}
