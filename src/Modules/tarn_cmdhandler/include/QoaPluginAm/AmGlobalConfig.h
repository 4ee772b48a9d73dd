// Global configuration document (root AmGlobalConfig) and its own children.
// Members are named as their attributes; see the constructors for binding order.
#pragma once

#include "QoaCore/AgentCoreChildren.h"
#include "QoaCore/IdObjects.h"
#include "QoaCore/XMLObjectList.h"
#include "QoaPluginAm/AmSetting.h"

namespace QoaPluginAm {

// Embedded by value in CAmGlobalConfig as fastTrackSetting, so it lives and dies with the global
// document. GetElementName forwards to the static ElementName, so the element name is fixed and
// does not depend on the member name.
class CFastTrackSetting : public QoaCore::XMLObject {
public:
    CFastTrackSetting();
    ~CFastTrackSetting() override;
    static const wchar_t* ElementName() { return L"FastTrackSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString status;
    long long durationSecond;
    long long uploadIntervalSecond;
    long long startTime;
};

// Used as the scanCacheSettings child of both CAmScanSetting and CAmGlobalConfig. The two are
// separate objects, so values read into one never show in the other.
class CAmScanCacheSetting : public QoaCore::XMLObject {
public:
    CAmScanCacheSetting();
    ~CAmScanCacheSetting() override;
    static const wchar_t* ElementName() { return L"ScanCacheSettings"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // One limit for each suffix. The maxConcurrentScans here is a different member from the one of
    // the same name on CAmScanSetting.
    int maxEntriesAM;
    int maxEntriesAMRT;
    int maxEntriesIM;
    int maxConcurrentScans;
};

// Not part of the global document; carries its own ScanCacheSettings child.
class CAmScanSetting : public QoaCore::XMLObject {
public:
    CAmScanSetting();
    ~CAmScanSetting() override;
    static const wchar_t* ElementName() { return L"ScanSettings"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // Held apart from scanCacheSettings.maxConcurrentScans. The two share an attribute name but
    // sit on different elements, so setting one leaves the other unchanged.
    int maxConcurrentScans;

    // Embedded by value, so the cache child needs no allocation of its own and is destroyed with
    // this object.
    CAmScanCacheSetting scanCacheSettings;
};

// Derives from CIdNameObject, so each entry also carries whatever that base binds, besides the
// fields below.
class CAmSuspiciousObject : public QoaCore::CIdNameObject {
public:
    CAmSuspiciousObject();
    ~CAmSuspiciousObject() override;
    static const wchar_t* ElementName() { return L"SuspiciousObject"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString ruleName;
    wxString filterCRC;
    wxString sha1;
    int detectedAction;
    int sourceType;
    long long expireTime;
};

// ChildElementName and CreateListElement tell the XMLObjectList base which child element it holds
// and how to make one. Each call returns a freshly allocated CAmSuspiciousObject whose pointer is
// the only reference to it.
class CAmSuspiciousObjects : public QoaCore::XMLObjectList {
public:
    CAmSuspiciousObjects();
    ~CAmSuspiciousObjects() override;
    static const wchar_t* ElementName() { return L"SuspiciousObjects"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmSuspiciousObject::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmSuspiciousObject(); }
};

class CAmVeltoXSetting : public QoaCore::XMLObject {
public:
    CAmVeltoXSetting();
    ~CAmVeltoXSetting() override;
    static const wchar_t* ElementName() { return L"VeltoXSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString veltoxServer;
    wxString veltoxBehaviorServer;
    int veltoxProxyIDForGlobal;
};

class CAmDynamicIntelligenceModeSetting : public QoaCore::XMLObject {
public:
    CAmDynamicIntelligenceModeSetting();
    ~CAmDynamicIntelligenceModeSetting() override;
    static const wchar_t* ElementName() { return L"DynamicIntelligenceModeSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool enabled;
};

// threshold 100 and autoResetSecond 1200 unless the document says otherwise.
class CAmBlpDriver : public QoaCore::XMLObject {
public:
    CAmBlpDriver();
    ~CAmBlpDriver() override;
    static const wchar_t* ElementName() { return L"Driver"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString name;
    bool enabled;
    int threshold;
    int autoResetSecond;
};

// Driver list embedded in CAmBlpSetting. CreateListElement hands back a newly allocated
// CAmBlpDriver, which starts with the driver defaults its constructor sets.
class CAmBlpDrivers : public QoaCore::XMLObjectList {
public:
    CAmBlpDrivers();
    ~CAmBlpDrivers() override;
    static const wchar_t* ElementName() { return L"Drivers"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmBlpDriver::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmBlpDriver(); }
};

class CAmBlpSetting : public QoaCore::XMLObject {
public:
    CAmBlpSetting();
    ~CAmBlpSetting() override;
    static const wchar_t* ElementName() { return L"BSODLoopPreventionSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool enabled;
    wxString resetTimestamp;
    // Setting-level value, separate from each Driver's own autoResetSecond.
    int autoResetSecond;

    CAmBlpDrivers drivers;
};

// Bound under the LUMFeedbackSetting element, not under its class name, and embedded in
// CAmGlobalConfig as lumFeedbackSetting.
class CLUMFeedbackConfiguration : public QoaCore::XMLObject {
public:
    CLUMFeedbackConfiguration();
    ~CLUMFeedbackConfiguration() override;
    static const wchar_t* ElementName() { return L"LUMFeedbackSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool enableFeedback;
    bool forceDisableTolvanFeedback;
    int industryType;
    bool enableSuspiciusFileFeedback;
    int feedbackIntevalByMinutes;
    int feedbackIntevalByThreats;
    int bandwidthLimitation;
    wxString parentGuid;
    int proxyId;
};

class CAmHypersensitiveModeSetting : public QoaCore::XMLObject {
public:
    CAmHypersensitiveModeSetting();
    ~CAmHypersensitiveModeSetting() override;
    static const wchar_t* ElementName() { return L"HyperSensitiveModeSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool hyperSensitiveModeEnabled;
    int suspiciousTriggerType;
};

// The global document: CAmSetting's six children come first, then its own
// eleven; it is written under its own element name. Secrets (proxy passwords,
// agentHardenPassword, databaseKey, pmqHardcodeDeviceKey, pmqDeviceKey,
// pmqServerKey) are carried as given; the configuration store encrypts them.
class CAmGlobalConfig : public CAmSetting {
public:
    CAmGlobalConfig();
    ~CAmGlobalConfig() override;
    static const wchar_t* ElementName() { return L"AmGlobalConfig"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // Secret attributes: assign and make the attribute appear. The UTF-8
    // forms store an empty value for null or invalid text.
    void SetAgentHardenPassword(const wxString& value);
    // Writes the same member as the wxString overload above. Use it when the caller holds raw
    // UTF-8 bytes rather than a wxString.
    void SetAgentHardenPassword(const char* utf8);
    void SetDatabaseKey(const wxString& value);
    void SetDatabaseKey(const char* utf8);
    void SetPMQHardcodeDeviceKey(const wxString& value);
    void SetPMQHardcodeDeviceKey(const char* utf8);
    void SetPMQDeviceKey(const wxString& value);
    void SetPMQDeviceKey(const char* utf8);
    void SetPMQServerKey(const wxString& value);
    void SetPMQServerKey(const char* utf8);

    bool agentHardening;
    // Prefer SetAgentHardenPassword over plain assignment, because the setter also makes the
    // attribute appear.
    wxString agentHardenPassword;
    wxString qomGUID;
    wxString agentGUID;
    int timeoutEpsecScanRequest;
    int timeoutQoamCommandChannel;
    bool enableTolvanQuery;
    bool tolvanUseGlobalServer;
    wxString tolvanServer;
    int tolvanProxyIDForGlobal;
    int qomProxyIDForGlobal;
    bool enableVeskQuery;
    bool veskUseGlobalServer;
    wxString veskServer;
    int veskProxyIDForGlobal;
    bool enableOvraRealtimeScanSystemClean;
    bool disableOvraCommonScanCache;
    bool enableSparseFileOvraScan;
    wxString additionalTolvanSafetyNetErrCode;
    bool enableEngineUpdate;
    // Set through SetDatabaseKey so that the attribute is shown; a direct assignment only changes
    // the value.
    wxString databaseKey;
    int maxSelfExtractRTScanSizeMB;
    bool enableKYSignedProcessExclusion;
    bool enableWildcardExclusion;
    bool disableOvraFileCopyCache;
    bool disableOvraRemoteNonPEFileScan;
    wxString agentVersion;
    int hostId;
    wxString hostGuid;
    wxString hostName;
    int tenantId;
    wxString tenantGuid;
    wxString tenantName;
    bool enableWindowsAMSIEventProvider;
    bool enableWindowsResumeThreadsForDriverUnload;
    wxString companyId;
    bool enableImRealtime;
    int threadPoolMode;
    bool enableContainerFileOnAccessScan;
    bool enableDriverFallback;
    wxString deviceControlConfig;
    bool enableCleanScanTempFilesOnPatternUpdate;
    bool enableAmRtsAsyncScanAction;
    bool enableWindowsNotifierAMPPL;
    wxString pmqHostGUID;
    wxString pmqTenantGUID;
    wxString pmqInvUrl;
    // pmqHardcodeDeviceKey, pmqDeviceKey and pmqServerKey each have a pair of setters. Plain
    // assignment does not make the attribute appear.
    wxString pmqHardcodeDeviceKey;
    wxString pmqDeviceKey;
    wxString pmqBackendUrl;
    wxString pmqDeviceID;
    wxString pmqServerKey;
    int patternRingID;
    bool patternRingPaused;
    wxString cpuUsage;
    int smartSleepLevel;
    int eventSourceMode;
    bool enableQueryUserSid;
    bool pmqIsSPC;
    wxString sysRootCA;
    wxString filterDriverVer;
    wxString vfsFilterDriverVer;
    bool useRustAC;

    // All eleven children are members, so they exist as soon as the object does. suspiciousObjects
    // is a list whose entries are created through its CreateListElement.
    QoaCore::CNotificationConfiguration notificationConfiguration;
    CLUMFeedbackConfiguration lumFeedbackSetting;
    QoaCore::CProxyConfigurations proxyConfigurations;
    // This object's own copy of the cache limits, separate from the one inside any CAmScanSetting.
    CAmScanCacheSetting scanCacheSettings;
    CAmSuspiciousObjects suspiciousObjects;
    CAmVeltoXSetting veltoXSetting;
    QoaCore::CFeatures features;
    CFastTrackSetting fastTrackSetting;
    CAmHypersensitiveModeSetting hyperSensitiveModeSetting;
    CAmDynamicIntelligenceModeSetting dynamicIntelligenceModeSetting;
    // Holds the Drivers list, so the driver entries sit two levels down:
    // BSODLoopPreventionSetting, then Drivers, then Driver.
    CAmBlpSetting blpSetting;
};

}  // namespace QoaPluginAm
