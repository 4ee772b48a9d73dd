/*
 * Describes a configuration tree as objects that bind member fields to named XML attributes and
 * nested child objects. Each constructor calls AddAttribute with the serialized key, the member's
 * address and, for most fields, a default value, then calls AddChild for members that are
 * themselves objects, so the base classes can walk one root and reach every setting.
 * CAmGlobalConfig is the root and holds the other setting objects as direct members, while the
 * list types add nothing of their own. The setters at the end assign a string and then clear that
 * attribute's null mark, and each has a UTF-8 overload that converts and delegates.
 */
#include "QoaPluginAm/AmGlobalConfig.h"

namespace QoaPluginAm {

// The three time fields take a long long default (0LL), while status is registered with no default
// value at all.
CFastTrackSetting::CFastTrackSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"status", &status);
    AddAttribute(L"durationSecond", &durationSecond, 0LL);
    AddAttribute(L"uploadIntervalSecond", &uploadIntervalSecond, 0LL);
    AddAttribute(L"startTime", &startTime, 0LL);
}
CFastTrackSetting::~CFastTrackSetting() = default;

// All four cache limits start from 0, and no range check is made in this constructor.
CAmScanCacheSetting::CAmScanCacheSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"maxEntriesAM", &maxEntriesAM, 0);
    AddAttribute(L"maxEntriesAMRT", &maxEntriesAMRT, 0);
    AddAttribute(L"maxEntriesIM", &maxEntriesIM, 0);
    AddAttribute(L"maxConcurrentScans", &maxConcurrentScans, 0);
}
CAmScanCacheSetting::~CAmScanCacheSetting() = default;

// The key maxConcurrentScans is also registered by CAmScanCacheSetting; here it is a separate
// field of this object, sitting next to the nested scanCacheSettings child, so a change to one
// does not touch the other.
CAmScanSetting::CAmScanSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"maxConcurrentScans", &maxConcurrentScans, 0);
    AddChild(&scanCacheSettings);
}
CAmScanSetting::~CAmScanSetting() = default;

// Built on CIdNameObject instead of XMLObject, so these attributes are added after that base is
// constructed. ruleName, filterCRC and sha1 have no default, the two numeric codes start at 0, and
// expireTime takes 0LL.
CAmSuspiciousObject::CAmSuspiciousObject() : QoaCore::CIdNameObject(true)
{
    AddAttribute(L"ruleName", &ruleName);
    AddAttribute(L"filterCRC", &filterCRC);
    AddAttribute(L"sha1", &sha1);
    AddAttribute(L"detectedAction", &detectedAction, 0);
    AddAttribute(L"sourceType", &sourceType, 0);
    AddAttribute(L"expireTime", &expireTime, 0LL);
}
CAmSuspiciousObject::~CAmSuspiciousObject() = default;

// Adds no attributes or children itself; its behaviour comes entirely from XMLObjectList built
// with (true, false), the same arguments CAmBlpDrivers uses.
CAmSuspiciousObjects::CAmSuspiciousObjects() : QoaCore::XMLObjectList(true, false)
{
}
CAmSuspiciousObjects::~CAmSuspiciousObjects() = default;

// Both server strings are registered without a default, and only the proxy ID starts at 0.
CAmVeltoXSetting::CAmVeltoXSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"veltoxServer", &veltoxServer);
    AddAttribute(L"veltoxBehaviorServer", &veltoxBehaviorServer);
    AddAttribute(L"veltoxProxyIDForGlobal", &veltoxProxyIDForGlobal, 0);
}
CAmVeltoXSetting::~CAmVeltoXSetting() = default;

CAmDynamicIntelligenceModeSetting::CAmDynamicIntelligenceModeSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"enabled", &enabled, false);
}
CAmDynamicIntelligenceModeSetting::~CAmDynamicIntelligenceModeSetting() = default;

// Per-driver defaults are disabled, threshold 100 and autoResetSecond 1200, that is 20 minutes;
// name has no default.
CAmBlpDriver::CAmBlpDriver() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"name", &name);
    AddAttribute(L"enabled", &enabled, false);
    AddAttribute(L"threshold", &threshold, 100);
    AddAttribute(L"autoResetSecond", &autoResetSecond, 1200);
}
CAmBlpDriver::~CAmBlpDriver() = default;

CAmBlpDrivers::CAmBlpDrivers() : QoaCore::XMLObjectList(true, false)
{
}
CAmBlpDrivers::~CAmBlpDrivers() = default;

// The same 1200-second autoResetSecond default is registered here and on each CAmBlpDriver, so the
// setting-level value and the per-driver values are independent attributes. resetTimestamp has no
// default, and drivers is attached last as the only child.
CAmBlpSetting::CAmBlpSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"enabled", &enabled, false);
    AddAttribute(L"resetTimestamp", &resetTimestamp);
    AddAttribute(L"autoResetSecond", &autoResetSecond, 1200);
    AddChild(&drivers);
}
CAmBlpSetting::~CAmBlpSetting() = default;

// Every string passed to AddAttribute is the serialized key, so it must stay exactly as written,
// spelling included; editing one changes which key is read and written even though the member name
// stays the same.
CLUMFeedbackConfiguration::CLUMFeedbackConfiguration() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"enableFeedback", &enableFeedback, false);
    AddAttribute(L"forceDisableTolvanFeedback", &forceDisableTolvanFeedback, false);
    AddAttribute(L"industryType", &industryType, 0);
    AddAttribute(L"enableSuspiciusFileFeedback", &enableSuspiciusFileFeedback, false);
    AddAttribute(L"feedbackIntevalByMinutes", &feedbackIntevalByMinutes, 0);
    AddAttribute(L"feedbackIntevalByThreats", &feedbackIntevalByThreats, 0);
    AddAttribute(L"bandwidthLimitation", &bandwidthLimitation, 0);
    AddAttribute(L"parentGuid", &parentGuid);
    AddAttribute(L"proxyId", &proxyId, 0);
}
CLUMFeedbackConfiguration::~CLUMFeedbackConfiguration() = default;

// The mode flag defaults to false and the trigger type to 0.
CAmHypersensitiveModeSetting::CAmHypersensitiveModeSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"hyperSensitiveModeEnabled", &hyperSensitiveModeEnabled, false);
    AddAttribute(L"suspiciousTriggerType", &suspiciousTriggerType, 0);
}
CAmHypersensitiveModeSetting::~CAmHypersensitiveModeSetting() = default;

// The root object registers its own flat attributes after the CAmSetting base is constructed, then
// attaches the nested setting objects as children. The fields registered without a default include
// the password and key fields that the setters below write.
CAmGlobalConfig::CAmGlobalConfig() : CAmSetting()
{
    AddAttribute(L"agentHardening", &agentHardening, false);
    AddAttribute(L"agentHardenPassword", &agentHardenPassword);
    AddAttribute(L"qomGUID", &qomGUID);
    AddAttribute(L"agentGUID", &agentGUID);
    AddAttribute(L"timeoutEpsecScanRequest", &timeoutEpsecScanRequest, 0);
    AddAttribute(L"timeoutQoamCommandChannel", &timeoutQoamCommandChannel, 0);
    // The Tolvan group and the Vesk group that follows share one shape: an enable flag and a
    // use-global-server flag, both false, a server string with no default, and a proxy ID of 0.
    AddAttribute(L"enableTolvanQuery", &enableTolvanQuery, false);
    AddAttribute(L"tolvanUseGlobalServer", &tolvanUseGlobalServer, false);
    AddAttribute(L"tolvanServer", &tolvanServer);
    AddAttribute(L"tolvanProxyIDForGlobal", &tolvanProxyIDForGlobal, 0);
    AddAttribute(L"qomProxyIDForGlobal", &qomProxyIDForGlobal, 0);
    AddAttribute(L"enableVeskQuery", &enableVeskQuery, false);
    AddAttribute(L"veskUseGlobalServer", &veskUseGlobalServer, false);
    AddAttribute(L"veskServer", &veskServer);
    AddAttribute(L"veskProxyIDForGlobal", &veskProxyIDForGlobal, 0);
    AddAttribute(L"enableOvraRealtimeScanSystemClean", &enableOvraRealtimeScanSystemClean, false);
    AddAttribute(L"disableOvraCommonScanCache", &disableOvraCommonScanCache, false);
    AddAttribute(L"enableSparseFileOvraScan", &enableSparseFileOvraScan, false);
    AddAttribute(L"additionalTolvanSafetyNetErrCode", &additionalTolvanSafetyNetErrCode);
    AddAttribute(L"enableEngineUpdate", &enableEngineUpdate, false);
    AddAttribute(L"databaseKey", &databaseKey);
    AddAttribute(L"maxSelfExtractRTScanSizeMB", &maxSelfExtractRTScanSizeMB, 0);
    AddAttribute(L"enableKYSignedProcessExclusion", &enableKYSignedProcessExclusion, false);
    AddAttribute(L"enableWildcardExclusion", &enableWildcardExclusion, false);
    AddAttribute(L"disableOvraFileCopyCache", &disableOvraFileCopyCache, false);
    AddAttribute(L"disableOvraRemoteNonPEFileScan", &disableOvraRemoteNonPEFileScan, false);
    AddAttribute(L"agentVersion", &agentVersion);
    AddAttribute(L"hostId", &hostId, 0);
    AddAttribute(L"hostGuid", &hostGuid);
    AddAttribute(L"hostName", &hostName);
    AddAttribute(L"tenantId", &tenantId, 0);
    AddAttribute(L"tenantGuid", &tenantGuid);
    AddAttribute(L"tenantName", &tenantName);
    AddAttribute(L"enableWindowsAMSIEventProvider", &enableWindowsAMSIEventProvider, false);
    AddAttribute(L"enableWindowsResumeThreadsForDriverUnload", &enableWindowsResumeThreadsForDriverUnload, false);
    AddAttribute(L"companyId", &companyId);
    AddAttribute(L"enableImRealtime", &enableImRealtime, false);
    AddAttribute(L"threadPoolMode", &threadPoolMode, 0);
    AddAttribute(L"enableContainerFileOnAccessScan", &enableContainerFileOnAccessScan, false);
    AddAttribute(L"enableDriverFallback", &enableDriverFallback, false);
    AddAttribute(L"deviceControlConfig", &deviceControlConfig);
    AddAttribute(L"enableCleanScanTempFilesOnPatternUpdate", &enableCleanScanTempFilesOnPatternUpdate, false);
    AddAttribute(L"enableAmRtsAsyncScanAction", &enableAmRtsAsyncScanAction, false);
    AddAttribute(L"enableWindowsNotifierAMPPL", &enableWindowsNotifierAMPPL, false);
    // In the pmq group, pmqHardcodeDeviceKey, pmqDeviceKey and pmqServerKey have dedicated setters
    // below that also clear their null mark.
    AddAttribute(L"pmqHostGUID", &pmqHostGUID);
    AddAttribute(L"pmqTenantGUID", &pmqTenantGUID);
    AddAttribute(L"pmqInvUrl", &pmqInvUrl);
    AddAttribute(L"pmqHardcodeDeviceKey", &pmqHardcodeDeviceKey);
    AddAttribute(L"pmqDeviceKey", &pmqDeviceKey);
    AddAttribute(L"pmqBackendUrl", &pmqBackendUrl);
    AddAttribute(L"pmqDeviceID", &pmqDeviceID);
    AddAttribute(L"pmqServerKey", &pmqServerKey);
    AddAttribute(L"patternRingID", &patternRingID, 0);
    AddAttribute(L"patternRingPaused", &patternRingPaused, false);
    AddAttribute(L"cpuUsage", &cpuUsage);
    AddAttribute(L"smartSleepLevel", &smartSleepLevel, 0);
    AddAttribute(L"eventSourceMode", &eventSourceMode, 0);
    AddAttribute(L"enableQueryUserSid", &enableQueryUserSid, false);
    AddAttribute(L"pmqIsSPC", &pmqIsSPC, false);
    AddAttribute(L"sysRootCA", &sysRootCA);
    AddAttribute(L"filterDriverVer", &filterDriverVer);
    AddAttribute(L"vfsFilterDriverVer", &vfsFilterDriverVer);
    AddAttribute(L"useRustAC", &useRustAC, false);
    // Children are members passed by address, so each lives exactly as long as this config. They
    // are registered with the base in the order of these calls.
    AddChild(&notificationConfiguration);
    AddChild(&lumFeedbackSetting);
    AddChild(&proxyConfigurations);
    AddChild(&scanCacheSettings);
    AddChild(&suspiciousObjects);
    AddChild(&veltoXSetting);
    AddChild(&features);
    AddChild(&fastTrackSetting);
    AddChild(&hyperSensitiveModeSetting);
    AddChild(&dynamicIntelligenceModeSetting);
    AddChild(&blpSetting);
}
CAmGlobalConfig::~CAmGlobalConfig() = default;

// After the assignment, SetAttributeNull(&agentHardenPassword, false) clears the null mark, so the
// attribute counts as set even when value is an empty string. Every wxString setter in this file
// follows this same assign-then-clear sequence.
void CAmGlobalConfig::SetAgentHardenPassword(const wxString& value)
{
    agentHardenPassword = value;
    SetAttributeNull(&agentHardenPassword, false);
}

// Converts through QoaCore::FromUtf8OrEmpty and delegates, so both entry points end in the same
// assign-then-clear-null sequence.
void CAmGlobalConfig::SetAgentHardenPassword(const char* utf8)
{
    SetAgentHardenPassword(QoaCore::FromUtf8OrEmpty(utf8));
}

// Same two steps as SetAgentHardenPassword, applied to databaseKey.
void CAmGlobalConfig::SetDatabaseKey(const wxString& value)
{
    databaseKey = value;
    SetAttributeNull(&databaseKey, false);
}

// Converts the UTF-8 text and delegates to the wxString overload above.
void CAmGlobalConfig::SetDatabaseKey(const char* utf8)
{
    SetDatabaseKey(QoaCore::FromUtf8OrEmpty(utf8));
}

// Assigns, then clears the null mark of pmqHardcodeDeviceKey.
void CAmGlobalConfig::SetPMQHardcodeDeviceKey(const wxString& value)
{
    pmqHardcodeDeviceKey = value;
    SetAttributeNull(&pmqHardcodeDeviceKey, false);
}

// Converts and delegates, like the other UTF-8 setters.
void CAmGlobalConfig::SetPMQHardcodeDeviceKey(const char* utf8)
{
    SetPMQHardcodeDeviceKey(QoaCore::FromUtf8OrEmpty(utf8));
}

// Assigns, then clears the null mark of pmqDeviceKey.
void CAmGlobalConfig::SetPMQDeviceKey(const wxString& value)
{
    pmqDeviceKey = value;
    SetAttributeNull(&pmqDeviceKey, false);
}

// Converts and delegates to the wxString overload.
void CAmGlobalConfig::SetPMQDeviceKey(const char* utf8)
{
    SetPMQDeviceKey(QoaCore::FromUtf8OrEmpty(utf8));
}

// Assigns, then clears the null mark of pmqServerKey.
void CAmGlobalConfig::SetPMQServerKey(const wxString& value)
{
    pmqServerKey = value;
    SetAttributeNull(&pmqServerKey, false);
}

// Converts and delegates to the wxString overload.
void CAmGlobalConfig::SetPMQServerKey(const char* utf8)
{
    SetPMQServerKey(QoaCore::FromUtf8OrEmpty(utf8));
}

}  // namespace QoaPluginAm
