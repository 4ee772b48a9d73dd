// Binding of the rating engine: start and options, the pool of connection
// handles, ratings, and the health probes of the health-check engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qubleng.h"
#include "tarn_common.h"
#include "tarn_healthcheck.h"
#include "tolvan_config.h"

struct tarn_global_config;

class BaseEngine {
public:
    virtual bool StartEngine() = 0;
    virtual bool StopEngine() = 0;
    virtual bool SetEngineDefaultConfig() = 0;
    virtual bool UpdateEngineGlobalConfig(const tarn_global_config *global) = 0;
    virtual bool ReadEngineVersion() = 0;
    virtual ~BaseEngine() = default;

protected:
    std::atomic<uint8_t> m_started{0};
};

class TolvanEngine : public BaseEngine {
public:
    static constexpr const char *ServiceId = "hovarqen.tolvan";
    static constexpr const char *ProductName = "Korvane";
    static constexpr const char *ServiceKey = "7C3E91A0B25D48F6E1097AC34D8B26F05E19D3A7";
    static constexpr const char *HostGuidPrefix = "0000-0000-0000";
    static constexpr int MaxHandles = 128;
    /* Polls of 1 ms while a drain waits for busy handles. */
    static constexpr int DrainPolls = 1002;

    /* The module's engine: it lives and ends with the module. */
    static TolvanEngine *GetInstance();

    TolvanEngine();
    /* Makes no engine call: stop is what releases the engine. */
    ~TolvanEngine() override = default;
    TolvanEngine(const TolvanEngine &) = delete;
    TolvanEngine &operator=(const TolvanEngine &) = delete;

    bool StartEngine() override;
    bool StopEngine() override;
    bool SetEngineDefaultConfig() override;
    bool UpdateEngineGlobalConfig(const tarn_global_config *global) override;
    bool ReadEngineVersion() override;

    bool IsStarted() const { return m_started.load() != 0; }
    std::string Version() const;
    void EngineLogControl(bool on);
    HCMonitorThread &Monitor() { return m_monitor; }

    /* 1 rated (the text is in data->rating), else an error code. */
    int GetFileRating(tagKY_CS_RATE_DATA *data, const char *guid, const unsigned char *sha1,
                      const unsigned char *md5);

    int GetHandleFromPool(KY_UF_CTX_HANDLE *handle);
    void PutHandleToPool(KY_UF_CTX_HANDLE handle);
    void AllowHandleGet(bool allow);
    void DeleteAllHandlesInPool();
    int FreeHandleCount();
    int BusyHandleCount();

    /* The message for a probe's error code, "__BACKEND_SETTING__" still in
     * it; empty when the code's class has no message. */
    static std::string GetHCErrorString(int rc);
    int CheckServerStatus();
    static bool ShouldRunHCFunc();
    static void *HealthCheckCallbackFunc(hc_result_t *result);
    static bool FailOpenCallbackFunc();

    static hc_srv_data_t HCData;

private:
    /* What a rating reads of the configuration, replaced whole on change. */
    struct Identity {
        std::string hostGuid, tenantGuid, companyId, backend;
    };

    bool UpdateEngineGlobalConfig_();
    bool StopEngineLocked();
    /* One engine option; success is a return of 1 or more (exactly 1 when
     * exactlyOne). desc names the option and value in the log. */
    bool SetOption(uint32_t option, const void *value, uint32_t size, const char *desc, bool exactlyOne);
    bool SetU32(uint32_t option, const char *fmt, uint32_t value);
    bool SetRsInfo();
    bool SetProtocolOptions();
    bool SetProxyInfo();
    void PublishIdentity();
    std::shared_ptr<const Identity> CurrentIdentity() const;
    void DestroyHandle(KY_UF_CTX_HANDLE handle);

    HCMonitorThread m_monitor;
    std::string m_version;
    int32_t m_logSwitch = 1;
    TolvanConfig m_config;
    /* Serialises start, stop and reconfiguration. */
    std::mutex m_updateLock;
    mutable std::mutex m_identityLock; /* guards m_identity and m_version */
    std::shared_ptr<const Identity> m_identity;

    LockMutex m_poolLock;
    bool m_handleGetAllowed = false;
    std::vector<KY_UF_CTX_HANDLE> m_freeHandles;
    int32_t m_busyHandles = 0;
};
