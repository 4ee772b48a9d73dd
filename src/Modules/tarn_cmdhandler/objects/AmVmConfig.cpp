/*
 * Builds the VM configuration tree with CAmVmConfig as its root, which binds seven attributes and
 * attaches twenty-two member nodes as children. Each constructor here only binds members to named
 * XML attributes with their defaults or attaches nested nodes; any behaviour beyond that comes
 * from the QoaCore base classes. Collection types derive from QoaCore::XMLObjectList and have
 * empty bodies. Named records derive from QoaCore::CIdNameObject or CIdNameItemsObject, and plain
 * setting groups derive from QoaCore::XMLObject.
 */
#include "QoaPluginAm/AmVmConfig.h"

namespace QoaPluginAm {

// The whole configuration is one flat node: every option, action and level is its own attribute,
// and no child nodes are attached.
CAmConfig::CAmConfig() : QoaCore::CIdNameObject(true)
{
    AddAttribute(L"filesToScan", &filesToScan, 0);
    AddAttribute(L"scanFileExtList", &scanFileExtList, 0);
    // Booleans in this node default to false and integer options to 0, except where noted below.
    AddAttribute(L"scanNetworkDirectory", &scanNetworkDirectory, false);
    AddAttribute(L"scanFilesActivity", &scanFilesActivity, 0);
    AddAttribute(L"scanCompressed", &scanCompressed, false);
    AddAttribute(L"scanCompressedSmaller", &scanCompressedSmaller, 0);
    AddAttribute(L"scanCompressedNumberOfFiles", &scanCompressedNumberOfFiles, 0);
    AddAttribute(L"scanCompressedLayer", &scanCompressedLayer, 0);
    AddAttribute(L"scanOle", &scanOle, false);
    AddAttribute(L"scanOleExploit", &scanOleExploit, false);
    AddAttribute(L"scanOleLayer", &scanOleLayer, 0);
    // scanDirList and the four exclusion lists are bound with a 0 default, the same as the numeric
    // options.
    AddAttribute(L"scanDirList", &scanDirList, 0);
    AddAttribute(L"excludedScanDirList", &excludedScanDirList, 0);
    AddAttribute(L"excludedScanFileList", &excludedScanFileList, 0);
    AddAttribute(L"excludedScanFileExtList", &excludedScanFileExtList, 0);
    AddAttribute(L"excludedScanProcessFileList", &excludedScanProcessFileList, 0);
    // processWildcardExclusionEnabled is a separate switch beside the process exclusion list, and
    // it defaults to false.
    AddAttribute(L"processWildcardExclusionEnabled", &processWildcardExclusionEnabled, false);
    AddAttribute(L"scanAction", &scanAction, 0);
    AddAttribute(L"scanCustomAction1", &scanCustomAction1, 0);
    AddAttribute(L"scanCustomAction2", &scanCustomAction2, 0);
    AddAttribute(L"unScannableFileAction", &unScannableFileAction, 0);
    AddAttribute(L"scanCustomActionForVirus", &scanCustomActionForVirus, 0);
    AddAttribute(L"scanCustomActionForTrojan", &scanCustomActionForTrojan, 0);
    AddAttribute(L"scanCustomActionForPacker", &scanCustomActionForPacker, 0);
    AddAttribute(L"scanCustomActionForSpyware", &scanCustomActionForSpyware, 0);
    AddAttribute(L"scanCustomActionForGeneric", &scanCustomActionForGeneric, 0);
    AddAttribute(L"scanCustomActionForZentaxPattern", &scanCustomActionForZentaxPattern, 0);
    AddAttribute(L"scanCustomActionForCookie", &scanCustomActionForCookie, 0);
    AddAttribute(L"scanCustomActionForOtherThreat", &scanCustomActionForOtherThreat, 0);
    AddAttribute(L"enableCrestlock", &enableCrestlock, false);
    AddAttribute(L"enableSpywareScan", &enableSpywareScan, false);
    // cpuUsage and cpuLimit are separate attributes, both starting at 0, and no relation between
    // them is enforced here.
    AddAttribute(L"cpuUsage", &cpuUsage, 0);
    AddAttribute(L"cpuLimit", &cpuLimit, 0);
    // The four Miro level actions are separate attributes and do not depend on enableMiroDetection
    // or miroDetectionLevel in this constructor.
    AddAttribute(L"scanCustomActionForMiroLevel1", &scanCustomActionForMiroLevel1, 0);
    AddAttribute(L"scanCustomActionForMiroLevel2", &scanCustomActionForMiroLevel2, 0);
    AddAttribute(L"scanCustomActionForMiroLevel3", &scanCustomActionForMiroLevel3, 0);
    AddAttribute(L"scanCustomActionForMiroLevel4", &scanCustomActionForMiroLevel4, 0);
    AddAttribute(L"enableMiroDetection", &enableMiroDetection, false);
    AddAttribute(L"miroDetectionLevel", &miroDetectionLevel, 0);
    AddAttribute(L"correlativeScan", &correlativeScan, false);
    AddAttribute(L"suspiciousActivityDetection", &suspiciousActivityDetection, false);
    AddAttribute(L"ransomwareDetection", &ransomwareDetection, false);
    AddAttribute(L"documentRecovery", &documentRecovery, false);
    AddAttribute(L"realtimeMemoryScan", &realtimeMemoryScan, false);
    AddAttribute(L"antiExploit", &antiExploit, false);
    AddAttribute(L"suspiciousBehaviorEnabled", &suspiciousBehaviorEnabled, false);
    // The VeltoX scan switch, its action and the behavior switch are independent attributes;
    // setting one changes none of the others here.
    AddAttribute(L"veltoxScanEnabled", &veltoxScanEnabled, false);
    AddAttribute(L"scanCustomActionForVeltoX", &scanCustomActionForVeltoX, 0);
    AddAttribute(L"veltoxBehaviorEnabled", &veltoxBehaviorEnabled, false);
    AddAttribute(L"brenkUrgentDetectionEnabled", &brenkUrgentDetectionEnabled, false);
    // skellEnabled and skellReportEnabled here are this node's own members, separate from the
    // attributes with the same names in CBMConfigurationMetrics.
    AddAttribute(L"skellEnabled", &skellEnabled, false);
    AddAttribute(L"amsiScriptScanEnabled", &amsiScriptScanEnabled, false);
    // The AMSI script-scan action is the only action attribute that defaults to 1 instead of 0.
    AddAttribute(L"scanCustomActionForAmsiScriptScan", &scanCustomActionForAmsiScriptScan, 1);
    AddAttribute(L"amsiFileScanEnabled", &amsiFileScanEnabled, false);
    AddAttribute(L"scanCustomActionForBehaviorMonitor", &scanCustomActionForBehaviorMonitor, 0);
    AddAttribute(L"skellReportEnabled", &skellReportEnabled, false);
    AddAttribute(L"normalObjectEnabled", &normalObjectEnabled, false);
    AddAttribute(L"greyDetectionEnabled", &greyDetectionEnabled, false);
    AddAttribute(L"greyProtectionEnabled", &greyProtectionEnabled, false);
    AddAttribute(L"forceGreyProtectionEnabled", &forceGreyProtectionEnabled, false);
    // processMemoryScan is the one boolean in this node that starts true, while its action still
    // starts at 0.
    AddAttribute(L"processMemoryScan", &processMemoryScan, true);
    AddAttribute(L"processMemoryScanAction", &processMemoryScanAction, 0);
    AddAttribute(L"syncSensorSection", &syncSensorSection, false);
    AddAttribute(L"asyncSensorSection", &asyncSensorSection, false);
    AddAttribute(L"nonCriticalThreatDetection", &nonCriticalThreatDetection, false);
    AddAttribute(L"nonCriticalAggressiveDetection", &nonCriticalAggressiveDetection, false);
    // The ten detection and prevention levels start at -1 rather than the 0 used elsewhere, so an
    // explicit 0 stays distinct from a level that was never set.
    AddAttribute(L"detectionLevel", &detectionLevel, -1);
    AddAttribute(L"preventionLevel", &preventionLevel, -1);
    AddAttribute(L"mlDetectionLevel", &mlDetectionLevel, -1);
    AddAttribute(L"mlPreventionLevel", &mlPreventionLevel, -1);
    AddAttribute(L"bmDetectionLevel", &bmDetectionLevel, -1);
    AddAttribute(L"bmPreventionLevel", &bmPreventionLevel, -1);
    AddAttribute(L"amsiDetectionLevel", &amsiDetectionLevel, -1);
    AddAttribute(L"amsiPreventionLevel", &amsiPreventionLevel, -1);
    AddAttribute(L"pmsDetectionLevel", &pmsDetectionLevel, -1);
    AddAttribute(L"pmsPreventionLevel", &pmsPreventionLevel, -1);
}
CAmConfig::~CAmConfig() = default;

// Like every collection in this file, it passes (true, false) to XMLObjectList, where single nodes
// pass (false, true) to XMLObject, and it adds nothing of its own.
CAmConfigs::CAmConfigs() : QoaCore::XMLObjectList(true, false)
{
}
CAmConfigs::~CAmConfigs() = default;

// All four are plain integers that default to 0; this node does not itself resolve the ids against
// any list.
CAmAssignment::CAmAssignment() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"antiMalwareId", &antiMalwareId, 0);
    AddAttribute(L"antiMalwareType", &antiMalwareType, 0);
    AddAttribute(L"antiMalwareRealTimePriority", &antiMalwareRealTimePriority, 0);
    AddAttribute(L"antiMalwareRealTimeScheduleId", &antiMalwareRealTimeScheduleId, 0);
}
CAmAssignment::~CAmAssignment() = default;

// Follows the same empty list pattern as CAmConfigs.
CAmAssignments::CAmAssignments() : QoaCore::XMLObjectList(true, false)
{
}
CAmAssignments::~CAmAssignments() = default;

// On top of what CIdNameItemsObject sets up, this class binds its own items member; the
// file-extension and file list classes below bind nothing extra.
CAmScanDirectoryList::CAmScanDirectoryList() : QoaCore::CIdNameItemsObject()
{
    AddAttribute(L"items", &items);
}
CAmScanDirectoryList::~CAmScanDirectoryList() = default;

CAmScanDirectoryLists::CAmScanDirectoryLists() : QoaCore::XMLObjectList(true, false)
{
}
CAmScanDirectoryLists::~CAmScanDirectoryLists() = default;

CAmScanFileExtList::CAmScanFileExtList() : QoaCore::CIdNameItemsObject()
{
}
CAmScanFileExtList::~CAmScanFileExtList() = default;

CAmScanFileExtLists::CAmScanFileExtLists() : QoaCore::XMLObjectList(true, false)
{
}
CAmScanFileExtLists::~CAmScanFileExtLists() = default;

CAmScanFileList::CAmScanFileList() : QoaCore::CIdNameItemsObject()
{
}
CAmScanFileList::~CAmScanFileList() = default;

CAmScanFileLists::CAmScanFileLists() : QoaCore::XMLObjectList(true, false)
{
}
CAmScanFileLists::~CAmScanFileLists() = default;

// A cache policy on a CIdNameObject(true) base: a USN switch, an expiry in seconds starting at 0,
// and include and exclude attributes bound without defaults.
CAmScanCachePolicy::CAmScanCachePolicy() : QoaCore::CIdNameObject(true)
{
    AddAttribute(L"useUSN", &useUSN, false);
    AddAttribute(L"expiryTimeSecs", &expiryTimeSecs, 0);
    AddAttribute(L"includes", &includes);
    AddAttribute(L"excludes", &excludes);
}
CAmScanCachePolicy::~CAmScanCachePolicy() = default;

CAmScanCachePolicys::CAmScanCachePolicys() : QoaCore::XMLObjectList(true, false)
{
}
CAmScanCachePolicys::~CAmScanCachePolicys() = default;

// amScheduled, amOnDemand, im and amRealTime are separate integers that default to 0, on a
// CIdNameObject(true) base.
CAmScanCachePolicyAssignment::CAmScanCachePolicyAssignment() : QoaCore::CIdNameObject(true)
{
    AddAttribute(L"amScheduled", &amScheduled, 0);
    AddAttribute(L"amOnDemand", &amOnDemand, 0);
    AddAttribute(L"im", &im, 0);
    AddAttribute(L"amRealTime", &amRealTime, 0);
}
CAmScanCachePolicyAssignment::~CAmScanCachePolicyAssignment() = default;

// The rule exclusion is paired with its own enable switch, which starts false.
CAmMiroRuleSetting::CAmMiroRuleSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"ruleExclusionEnabled", &ruleExclusionEnabled, false);
    AddAttribute(L"ruleExclusion", &ruleExclusion);
}
CAmMiroRuleSetting::~CAmMiroRuleSetting() = default;

// Detection and submission are separate switches, and both are false by default.
CAmTessalineSetting::CAmTessalineSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"soDetectionEnabled", &soDetectionEnabled, false);
    AddAttribute(L"soSubmissionEnabled", &soSubmissionEnabled, false);
}
CAmTessalineSetting::~CAmTessalineSetting() = default;

// One entry pairs subjectImg with cmd; CCmdLineExceptions, the list attached under
// CAmBrenkSetting, adds nothing beyond XMLObjectList.
CCmdLineException::CCmdLineException() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"subjectImg", &subjectImg);
    AddAttribute(L"cmd", &cmd);
}
CCmdLineException::~CCmdLineException() = default;

CCmdLineExceptions::CCmdLineExceptions() : QoaCore::XMLObjectList(true, false)
{
}
CCmdLineExceptions::~CCmdLineExceptions() = default;

// Binds nine attributes first and attaches cmdLineExceptions last, so the exception list is a
// nested node rather than an attribute.
CAmBrenkSetting::CAmBrenkSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"pathExclusionEnabled", &pathExclusionEnabled, false);
    AddAttribute(L"pathExclusion", &pathExclusion);
    AddAttribute(L"pathExploitLoadRemoteLibExclusion", &pathExploitLoadRemoteLibExclusion);
    AddAttribute(L"customizedPolicy", &customizedPolicy);
    // sendAmDetectionToBRENKEnabledLevel, brenkSmbInplaceEncryptionMonitorAction and
    // quenkReportBitmaps are integers starting at 0, and the remaining switches start false.
    AddAttribute(L"sendAmDetectionToBRENKEnabledLevel", &sendAmDetectionToBRENKEnabledLevel, 0);
    AddAttribute(L"brenkSmbRansomSymptomForceSmbDeny", &brenkSmbRansomSymptomForceSmbDeny, false);
    AddAttribute(L"brenkSmbInplaceEncryptionMonitorAction", &brenkSmbInplaceEncryptionMonitorAction, 0);
    AddAttribute(L"quenkReportBitmaps", &quenkReportBitmaps, 0);
    AddAttribute(L"brenkPemLocalInplaceEncryptionMonitor", &brenkPemLocalInplaceEncryptionMonitor, false);
    AddChild(&cmdLineExceptions);
}
CAmBrenkSetting::~CAmBrenkSetting() = default;

// Each hash algorithm has its own switch, all false by default, next to a master switch and a size
// limit that starts at 0.
CAmFileHashSetting::CAmFileHashSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"maxFileHashFileSizeMB", &maxFileHashFileSizeMB, 0);
    AddAttribute(L"fileHashCalculationEnabled", &fileHashCalculationEnabled, false);
    AddAttribute(L"fileHashTypeMD5Enabled", &fileHashTypeMD5Enabled, false);
    AddAttribute(L"fileHashTypeSHA1Enabled", &fileHashTypeSHA1Enabled, false);
    AddAttribute(L"fileHashTypeSHA256Enabled", &fileHashTypeSHA256Enabled, false);
}
CAmFileHashSetting::~CAmFileHashSetting() = default;

// fileSHA1Exclusion and customGCLList each have their own enable flag defaulting to false, while
// customTriggerIDList has none.
CAmVeltoXScanSetting::CAmVeltoXScanSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"maxScanFileSizeMB", &maxScanFileSizeMB, 0);
    AddAttribute(L"fileSHA1ExclusionEnabled", &fileSHA1ExclusionEnabled, false);
    AddAttribute(L"fileSHA1Exclusion", &fileSHA1Exclusion);
    AddAttribute(L"customGCLListEnabled", &customGCLListEnabled, false);
    AddAttribute(L"customGCLList", &customGCLList);
    AddAttribute(L"customTriggerIDList", &customTriggerIDList);
    AddAttribute(L"peImportTableEnabled", &peImportTableEnabled, false);
    AddAttribute(L"lmParentProcInfoEnabled", &lmParentProcInfoEnabled, false);
}
CAmVeltoXScanSetting::~CAmVeltoXScanSetting() = default;

// All seven attributes are bound without defaults.
CAmKernelExclusionHiddenSetting::CAmKernelExclusionHiddenSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"specialSeparatorExcludedScanProcessFileListForWin", &specialSeparatorExcludedScanProcessFileListForWin);
    AddAttribute(L"kenelExcludeFolder", &kenelExcludeFolder);
    AddAttribute(L"kenelExcludeFile", &kenelExcludeFile);
    AddAttribute(L"excludeProcess", &excludeProcess);
    AddAttribute(L"excludeFolderAll", &excludeFolderAll);
    AddAttribute(L"excludeFileAll", &excludeFileAll);
    AddAttribute(L"excludeProcessAll", &excludeProcessAll);
}
CAmKernelExclusionHiddenSetting::~CAmKernelExclusionHiddenSetting() = default;

// Apart from activityDataFormat and activityDebugMode, which are integers at 0, and
// filteringRulesOverride, which has no default, every attribute here is a switch that starts
// false.
CSensorDataSetting::CSensorDataSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"sensorIndicatorEnabled", &sensorIndicatorEnabled, false);
    AddAttribute(L"sensorActivityEnabled", &sensorActivityEnabled, false);
    AddAttribute(L"activityDataFormat", &activityDataFormat, 0);
    AddAttribute(L"activityDebugMode", &activityDebugMode, 0);
    AddAttribute(L"filteringRulesOverride", &filteringRulesOverride);
    AddAttribute(L"p9UdsoEnabled", &p9UdsoEnabled, false);
    AddAttribute(L"h4ztIocEnabled", &h4ztIocEnabled, false);
    AddAttribute(L"hyperSensitiveModeEnabled", &hyperSensitiveModeEnabled, false);
    AddAttribute(L"fileDeleteEventEnabled", &fileDeleteEventEnabled, false);
    AddAttribute(L"fileTypesAllSupported", &fileTypesAllSupported, false);
    AddAttribute(L"calculateAllFileHashesEnabled", &calculateAllFileHashesEnabled, false);
    AddAttribute(L"fileChmodEventEnabled", &fileChmodEventEnabled, false);
}
CSensorDataSetting::~CSensorDataSetting() = default;

CAppControl::CAppControl() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"trueFileTypeCheck", &trueFileTypeCheck, false);
}
CAppControl::~CAppControl() = default;

CProtectionLoss::CProtectionLoss() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"version", &version);
    AddAttribute(L"engineUpdateTime", &engineUpdateTime);
    AddAttribute(L"configID", &configID);
    AddAttribute(L"inventoryUpdateTime", &inventoryUpdateTime);
    AddAttribute(L"configUpdateTime", &configUpdateTime);
}
CProtectionLoss::~CProtectionLoss() = default;

CAmExclusionCert::CAmExclusionCert() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"sha1", &sha1);
    AddAttribute(L"sha256", &sha256);
    AddAttribute(L"cn", &cn);
}
CAmExclusionCert::~CAmExclusionCert() = default;

// An empty list class, attached as a child under CAmCertExclusion.
CAmExclusionCerts::CAmExclusionCerts() : QoaCore::XMLObjectList(true, false)
{
}
CAmExclusionCerts::~CAmExclusionCerts() = default;

// Two switches, both false by default, plus the exclusionCerts list attached as a child.
CAmCertExclusion::CAmCertExclusion() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"enable", &enable, false);
    AddAttribute(L"enableOnDemandQueryCert", &enableOnDemandQueryCert, false);
    AddChild(&exclusionCerts);
}
CAmCertExclusion::~CAmCertExclusion() = default;

CAmAmsiExclusion::CAmAmsiExclusion() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"appNameMask", &appNameMask, 0);
}
CAmAmsiExclusion::~CAmAmsiExclusion() = default;

// Both scan switches start false, and all four timing and size values start at -1, matching the -1
// level defaults in CAmConfig.
CAmProcessMemoryScanSetting::CAmProcessMemoryScanSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"manualProcessMemoryScanEnabled", &manualProcessMemoryScanEnabled, false);
    AddAttribute(L"realtimeProcessMemoryScanEnabled", &realtimeProcessMemoryScanEnabled, false);
    AddAttribute(L"processMemoryScanDeferTimeInSecond", &processMemoryScanDeferTimeInSecond, -1);
    AddAttribute(L"miroProcessMemoryScanTimeoutInSecond", &miroProcessMemoryScanTimeoutInSecond, -1);
    AddAttribute(L"processMemoryScanScanIntervalInMilliSecond", &processMemoryScanScanIntervalInMilliSecond, -1);
    AddAttribute(L"processMemoryScanQueueSize", &processMemoryScanQueueSize, -1);
}
CAmProcessMemoryScanSetting::~CAmProcessMemoryScanSetting() = default;

CAmUMHSetting::CAmUMHSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"compatInitRoutineEnabled", &compatInitRoutineEnabled, false);
}
CAmUMHSetting::~CAmUMHSetting() = default;

// The seven root attributes are bound before any child, then the children are attached one by one
// in a fixed order; a new setting group must be both declared as a member and attached here to
// become part of the tree.
CAmVmConfig::CAmVmConfig() : QoaCore::XMLObject(false, true)
{
    // tenantId, xdrWaveFieldsEnabledLevel and processChainInfoSizeThresholdInKb start at 0, and
    // the four switches start false.
    AddAttribute(L"tenantId", &tenantId, 0);
    AddAttribute(L"asyncFeedbackEnabled", &asyncFeedbackEnabled, false);
    AddAttribute(L"xdrWaveFieldsEnabledLevel", &xdrWaveFieldsEnabledLevel, 0);
    AddAttribute(L"processChainInfoSizeThresholdInKb", &processChainInfoSizeThresholdInKb, 0);
    AddAttribute(L"queryDomainAccountEnabled", &queryDomainAccountEnabled, false);
    AddAttribute(L"slowSpywareCleanEnabled", &slowSpywareCleanEnabled, false);
    AddAttribute(L"slowSpywareCleanTimeoutDenyEnabled", &slowSpywareCleanTimeoutDenyEnabled, false);
    AddChild(&schedules);
    AddChild(&assignments);
    AddChild(&antiMalwares);
    AddChild(&scanFileLists);
    AddChild(&scanFileExtLists);
    AddChild(&scanDirectoryLists);
    AddChild(&scanCachePolicyAssignment);
    AddChild(&scanCachePolicys);
    AddChild(&miroRuleSetting);
    AddChild(&tessalineSetting);
    AddChild(&behaviorMonitoringSetting);
    AddChild(&fileHashSetting);
    AddChild(&veltoXScanSetting);
    AddChild(&kernelExclusionHiddenSetting);
    AddChild(&sensorDataSetting);
    AddChild(&appControl);
    AddChild(&protectionLoss);
    AddChild(&certExclusion);
    AddChild(&amsiExclusion);
    AddChild(&processMemoryScanSetting);
    AddChild(&umhSetting);
    AddChild(&hyperSensitiveModeSetting);
}
// The attached children are this object's own members, so they live exactly as long as it does;
// the defaulted destructor releases nothing else itself.
CAmVmConfig::~CAmVmConfig() = default;

}  // namespace QoaPluginAm
