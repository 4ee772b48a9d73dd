/* The agent's version, read from the agent version file and kept for the
 * process (singleton). */
#ifndef TARN_AGENT_VERSION_H
#define TARN_AGENT_VERSION_H

#ifdef __cplusplus
#include <cstdint>
#include <string>

#include "tarn_common.h"

class AgentVersion {
public:
    static AgentVersion *GetInstance();
    virtual ~AgentVersion();

    /* Splits "a.b.c.d"; false (logged, numbers 0) for null or malformed text. */
    static bool TearDownVersionString(const char *text, uint32_t *major, uint32_t *minor, uint32_t *build,
                                      uint32_t *patch);
    bool SetAgentVersion(const char *text);
    /* First blank-separated word of TARNPrefix::GetAgentVersionFilePath. */
    bool ReadAgentVersionFromFile();
    bool GetAgentFullVersionString(std::string &out);
    bool GetAgentVersionIntegers(uint32_t &major, uint32_t &minor, uint32_t &build, uint32_t &patch);
    void DumpAgentVersion();

    AgentVersion(const AgentVersion &) = delete;
    AgentVersion &operator=(const AgentVersion &) = delete;

private:
    AgentVersion();

    std::string version_ = "0.0.0.0";
    uint32_t major_ = 0;
    uint32_t minor_ = 0;
    uint32_t build_ = 0;
    uint32_t patch_ = 0;
    LockMutex lock_;
};
#endif

#endif
