// Settings of the rating engine: endpoint, proxy, time-outs, identities.
#pragma once

#include <cstdint>
#include <string>

struct tarn_global_config;

class BaseConfig {
public:
    virtual bool SetDefaultConfig() = 0;
    virtual bool UpdateConfig(const void *globalConfig) = 0;
    virtual void DumpConfig() const = 0;
    virtual ~BaseConfig() = default;
};

class BaseEngineConfig : public BaseConfig {
public:
    uint8_t m_changed = 0;
    uint8_t m_useProxy = 0;
    int32_t m_proxyType = 0;
    int32_t m_proxyPort = 0;
    std::string m_server;
    std::string m_proxyHost;
    std::string m_proxyUserName;
    std::string m_proxyPassword;
    std::string m_backendDescription;
    std::string m_hostGuid;
};

class TolvanConfig : public BaseEngineConfig {
public:
    /* Nothing leaves the machine before a configuration names a server:
     * the ".invalid" domain is never resolved. */
    static constexpr const char *DefaultServer = "rating.tolvan.invalid";
    static constexpr const char *DefaultToken = "harbin.rt.5173";
    static constexpr int32_t DefaultTimeoutSec = 3;
    static constexpr int32_t DefaultCacheSize = 0x100000;
    static constexpr uint32_t DefaultRatingType = 0x0A;

    TolvanConfig();
    explicit TolvanConfig(const tarn_global_config *global);
    TolvanConfig(const TolvanConfig &) = default;

    bool SetDefaultConfig() override;
    bool UpdateConfig(const void *globalConfig) override;
    void DumpConfig() const override;

    /* Splits the server text into host and port; sets the rating protocol. */
    void ConvertServerHostString(std::string &host, int &port);

    /* Equal in what reaches the engine and the ratings; time-outs, token,
     * cache size, rating type and protocol are not compared. */
    bool operator==(const TolvanConfig &other) const;
    /* Copies the connection fields and identities, never time-outs, token,
     * cache size, rating type or protocol. */
    TolvanConfig &operator=(const TolvanConfig &other);

    int32_t m_serverTimeout = DefaultTimeoutSec;
    int32_t m_connTimeout = DefaultTimeoutSec;
    int32_t m_furtherSetting = 3;
    int32_t m_furtherWord = 0;
    std::string m_authToken;
    int32_t m_cacheSize = DefaultCacheSize;
    uint32_t m_ratingType = DefaultRatingType;
    uint32_t m_ratingProtocol = 4;
    std::string m_tenantGuid;
    std::string m_companyId;

private:
    bool SameConnection(const TolvanConfig &other) const;
};
