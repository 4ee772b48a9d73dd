/* Every fixed name and path of the daemon and its modules.
 *
 * For tests and for running from a build tree, the environment variable
 * QOA_ROOT (read once, when the singleton is built) is put in front of every
 * path under "/var/opt/qo_agent/" or "/opt/qo_agent/". Unset or empty, every
 * path is the installed one. */
#ifndef TARN_PREFIX_H
#define TARN_PREFIX_H

#ifdef __cplusplus
#include <string>

class TARNPrefix {
public:
    static TARNPrefix *GetInstance();
    TARNPrefix *Init() { return this; }
    virtual ~TARNPrefix();

    int GetRunningMode() const { return running_mode_; }
    std::string GetAgentName() const { return agent_name_; }
    std::string GetProcessName() const { return process_name_; }
    std::string GetQueryName() const { return query_name_; }
    std::string GetBaseDir() const { return base_dir_; }
    std::string GetBinDir() const { return bin_dir_; }
    std::string GetLibDir() const { return lib_dir_; }
    std::string GetWorkDir() const { return work_dir_; }
    std::string GetDiagDir() const { return diag_dir_; }
    std::string GetPatternDir() const { return pattern_dir_; }
    std::string GetAgentVersionFilePath() const { return agent_version_file_; }
    std::string GetAgentServiceDir() const { return agent_service_dir_; }
    std::string GetAgentServiceFilePath() const { return agent_service_file_; }
    std::string GetAgentPidFilePath() const { return agent_pid_file_; }
    std::string GetLinuxSHMPath() const { return linux_shm_path_; }
    std::string GetUnixSHMPath() const { return unix_shm_path_; }
    std::string GetConfigIni() const { return config_ini_; }
    std::string GetPidFile() const { return pid_file_; }
    std::string GetInitFile() const { return init_file_; }
    std::string GetBmhookFilename() const { return bmhook_; }
    std::string GetKyhookFilename() const { return kyhook_; }
    std::string GetAMCmdLine() const { return am_cmdline_; }
    /* dir + "/" + process name + ".log"; null or empty dir: the working directory's. */
    std::string GetLogFile(const char *dir = nullptr) const;
    std::string GetExcludeProcImgIni() const { return exclude_proc_img_ini_; }
    std::string GetProcExceptionIni() const { return proc_exception_ini_; }
    std::string GetProcExceptWildcardIni() const { return proc_except_wildcard_ini_; }
    std::string GetIpv6ConfigDir() const { return ipv6_config_dir_; }
    std::string GetSysLivepatchConfigDir() const { return sys_livepatch_dir_; }
    std::string GetDrvLivepatchConfigDir() const { return drv_livepatch_dir_; }

    TARNPrefix(const TARNPrefix &) = delete;
    TARNPrefix &operator=(const TARNPrefix &) = delete;

private:
    TARNPrefix();

    int running_mode_ = 0;
    std::string agent_name_, process_name_, query_name_;
    std::string base_dir_, bin_dir_, lib_dir_, work_dir_, diag_dir_, pattern_dir_;
    std::string agent_version_file_, agent_service_dir_, agent_service_file_, agent_pid_file_;
    std::string linux_shm_path_, unix_shm_path_, config_ini_, pid_file_, init_file_;
    std::string bmhook_, kyhook_, am_cmdline_;
    std::string exclude_proc_img_ini_, proc_exception_ini_, proc_except_wildcard_ini_;
    std::string ipv6_config_dir_, sys_livepatch_dir_, drv_livepatch_dir_;
};
#endif

#endif
