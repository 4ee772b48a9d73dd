/* Which daemon modules exist and which product feature each belongs to.
 *
 * Filled once at start-up from the enciphered feature-set mapping and the
 * daemon's settings file, then only read. */
#ifndef TARN_FEATURE_MGR_H
#define TARN_FEATURE_MGR_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

/* Platform numbers of the mapping's "platform" attribute; 0 is this build's. */
enum QOA_RUNNING_PLATFORM {
    QOA_PLATFORM_LINUX = 0,
    QOA_PLATFORM_HOOKED = 1,
};

typedef struct TARNModuleInfo {
    uint32_t id = 0;
    std::string name; /* library directory + file name */
    std::string args; /* "key=value" pairs joined by "," */
} TARNModuleInfo_t;

class FeatureMgr {
public:
    static const char *FeatureCfg; /* "feature_set_mapping.cfg" */

    static FeatureMgr *GetInstance();
    virtual ~FeatureMgr();

    bool Init(int platform, bool runtimeHookSupported);
    bool LoadFeatureSetMappingFile();
    /* Loads a mapping held in memory (the plain XML). */
    bool LoadFeatureSetMappingBuffer(const char *xml, size_t len);
    bool ParseArgumentFile(const std::string &path);
    /* False when the mapping names no such module. */
    bool UpdateModuleArgs(const std::string &moduleName, const std::string &args);
    uint32_t CovertModuleID(const std::string &text);

    /* Adds "CORE" and "TEST" to `features`, then gives the sorted ids of
     * every module of those features. */
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids);
    bool GetModuleInfoList(std::vector<TARNModuleInfo_t> &out);
    bool GetModuleInfoByModuleID(uint32_t id, TARNModuleInfo_t &out);

    void Dump();
    void DumpFeatureSetMap();
    void DumpModuleInfoMap();
    void ClearFeatureSetMap();
    void ClearModuleInfoMap();

    int GetRunningPlatform() const { return m_runningPlatform; }
    bool GetRuntimeHookSupported() const { return m_runtimeHookSupported; }

private:
    FeatureMgr() = default;
    FeatureMgr(const FeatureMgr &) = delete;
    FeatureMgr &operator=(const FeatureMgr &) = delete;

    void AddBuiltinHookArgs();

    bool m_runtimeHookSupported = false;
    int m_runningPlatform = QOA_PLATFORM_LINUX;
    std::map<uint32_t, std::unique_ptr<TARNModuleInfo_t>> m_ModuleInfoMap;
    std::map<std::string, std::vector<uint32_t>> m_featureSetMap;
};

#endif
