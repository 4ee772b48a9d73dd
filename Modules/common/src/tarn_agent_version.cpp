#include <cstring>
#include "tarn_agent_version.h"

#include <cstdio>
#include <sstream>

#include "tarn_log.h"
#include "tarn_prefix.h"
#include "tarn_daemon_files.h"
#include "tarn_read_file.h"

AgentVersion *AgentVersion::GetInstance()
{
    static AgentVersion instance;
    return &instance;
}

AgentVersion::AgentVersion() = default;
AgentVersion::~AgentVersion() = default;

bool AgentVersion::TearDownVersionString(const char *text, uint32_t *major, uint32_t *minor, uint32_t *build,
                                         uint32_t *patch)
{
    uint32_t dummy[4];
    if (!major)
        major = &dummy[0];
    if (!minor)
        minor = &dummy[1];
    if (!build)
        build = &dummy[2];
    if (!patch)
        patch = &dummy[3];
    if (!text) {
        TARN_LOG(3, "Invalid agent version string format: empty string");
        return false;
    }
    int v[4] = {0, 0, 0, 0};
    if (sscanf(text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) {
        /* Its text is not shown: the log is others' to read, and what
         * stands at the version's name need not be a version. */
        TARN_LOG(3, "Invalid agent version string format (%zu bytes, not N.N.N.N)", strlen(text));
        *major = *minor = *build = *patch = 0;
        return false;
    }
    *major = (uint32_t)v[0];
    *minor = (uint32_t)v[1];
    *build = (uint32_t)v[2];
    *patch = (uint32_t)v[3];
    return true;
}

bool AgentVersion::SetAgentVersion(const char *text)
{
    uint32_t a, b, c, d;
    if (!TearDownVersionString(text, &a, &b, &c, &d))
        return false;
    ScopeLock guard(&lock_);
    version_ = text;
    major_ = a;
    minor_ = b;
    build_ = c;
    patch_ = d;
    return true;
}

bool AgentVersion::ReadAgentVersionFromFile()
{
    /* Through the one opener: a FIFO, a device, a huge file or one that is
     * not the daemon's own is never waited on nor taken; the version stays
     * unknown, as without the file. */
    const tarn_daemon_read got =
        tarn_read_daemon_file(tarn_file_id::agent_version, TARNPrefix::GetInstance()->GetAgentVersionFilePath());
    if (!got.read.ok) {
        if (got.verdict.fault != tarn_fault::missing)
            TARN_LOG(3, "The agent version is not read: %s", got.read.why.c_str());
        return false;
    }
    const tarn_read_result &file = got.read;
    std::istringstream in(file.content);
    std::string word;
    in >> word;
    if (word.empty())
        return false;
    return SetAgentVersion(word.c_str());
}

bool AgentVersion::GetAgentFullVersionString(std::string &out)
{
    ScopeLock guard(&lock_);
    out = version_;
    return true;
}

bool AgentVersion::GetAgentVersionIntegers(uint32_t &major, uint32_t &minor, uint32_t &build, uint32_t &patch)
{
    ScopeLock guard(&lock_);
    major = major_;
    minor = minor_;
    build = build_;
    patch = patch_;
    return true;
}

void AgentVersion::DumpAgentVersion()
{
    std::string v;
    GetAgentFullVersionString(v);
    TARN_LOG(5, "Agent Version is %s", v.c_str());
}
