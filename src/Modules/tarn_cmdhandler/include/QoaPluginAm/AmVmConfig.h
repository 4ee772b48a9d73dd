// Per-guest security configuration (root AmSecurityConfig): scan profiles,
// the lists they refer to, assignments, cache policies and guest settings.
// Members are named as their attributes; see the constructors for binding order.
#pragma once

#include "QoaCore/AgentCoreChildren.h"
#include "QoaCore/IdObjects.h"
#include "QoaCore/XMLObjectList.h"
#include "QoaPluginAm/AmGlobalConfig.h"

namespace QoaPluginAm {

// One scan profile. The *List attributes name list items by identifier (0:
// none); the ten detection/prevention levels are -1 when unset.
class CAmConfig : public QoaCore::CIdNameObject {
public:
    // CIdNameObject is the base class and supplies the profile's identity. The remaining
    // attributes cover file selection, compressed and OLE limits, list references, per-category
    // actions, the engine feature flags and the detection/prevention levels.
    CAmConfig();
    ~CAmConfig() override;
    static const wchar_t* ElementName() { return L"AntiMalware"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int filesToScan;
    int scanFileExtList;
    bool scanNetworkDirectory;
    int scanFilesActivity;
    bool scanCompressed;
    // The three compressed-file limits are plain ints next to the scanCompressed flag. They keep
    // their values even when that flag is false.
    int scanCompressedSmaller;
    int scanCompressedNumberOfFiles;
    int scanCompressedLayer;
    bool scanOle;
    bool scanOleExploit;
    int scanOleLayer;
    // scanFileExtList and the five list fields here hold identifiers, not the lists themselves. A
    // profile is only complete once these are resolved against the list collections carried in the
    // same document.
    int scanDirList;
    int excludedScanDirList;
    int excludedScanFileList;
    int excludedScanFileExtList;
    int excludedScanProcessFileList;
    bool processWildcardExclusionEnabled;
    // Every action field in this class is a bare int with no enumeration in this header. The
    // meaning of each value is known only to the code that applies it.
    int scanAction;
    int scanCustomAction1;
    int scanCustomAction2;
    int unScannableFileAction;
    int scanCustomActionForVirus;
    int scanCustomActionForTrojan;
    int scanCustomActionForPacker;
    int scanCustomActionForSpyware;
    int scanCustomActionForGeneric;
    int scanCustomActionForZentaxPattern;
    int scanCustomActionForCookie;
    int scanCustomActionForOtherThreat;
    bool enableCrestlock;
    bool enableSpywareScan;
    // cpuUsage and cpuLimit are separate ints. This declaration does not enforce any relation or
    // range between them.
    int cpuUsage;
    int cpuLimit;
    // The four Miro level actions sit before their enableMiroDetection flag and
    // miroDetectionLevel. Keep all six together when editing.
    int scanCustomActionForMiroLevel1;
    int scanCustomActionForMiroLevel2;
    int scanCustomActionForMiroLevel3;
    int scanCustomActionForMiroLevel4;
    bool enableMiroDetection;
    int miroDetectionLevel;
    bool correlativeScan;
    bool suspiciousActivityDetection;
    bool ransomwareDetection;
    bool documentRecovery;
    bool realtimeMemoryScan;
    bool antiExploit;
    bool suspiciousBehaviorEnabled;
    bool veltoxScanEnabled;
    int scanCustomActionForVeltoX;
    bool veltoxBehaviorEnabled;
    bool brenkUrgentDetectionEnabled;
    bool skellEnabled;
    bool amsiScriptScanEnabled;
    int scanCustomActionForAmsiScriptScan;
    bool amsiFileScanEnabled;
    int scanCustomActionForBehaviorMonitor;
    bool skellReportEnabled;
    bool normalObjectEnabled;
    bool greyDetectionEnabled;
    bool greyProtectionEnabled;
    bool forceGreyProtectionEnabled;
    bool processMemoryScan;
    int processMemoryScanAction;
    bool syncSensorSection;
    bool asyncSensorSection;
    bool nonCriticalThreatDetection;
    bool nonCriticalAggressiveDetection;
    // The ten levels are five detection/prevention pairs: the general pair, then ml, bm, amsi and
    // pms. Add any new engine as another adjacent pair.
    int detectionLevel;
    int preventionLevel;
    int mlDetectionLevel;
    int mlPreventionLevel;
    int bmDetectionLevel;
    int bmPreventionLevel;
    int amsiDetectionLevel;
    int amsiPreventionLevel;
    int pmsDetectionLevel;
    int pmsPreventionLevel;
};

// ChildElementName reuses CAmConfig::ElementName(), so the child tag the list expects cannot drift
// from the tag the profile class reports.
class CAmConfigs : public QoaCore::XMLObjectList {
public:
    CAmConfigs();
    ~CAmConfigs() override;
    static const wchar_t* ElementName() { return L"AntiMalwares"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmConfig::ElementName(); }
    // Each call allocates a fresh heap CAmConfig for one child element. The returned raw pointer
    // is its only handle, so the caller takes over its lifetime.
    QoaCore::XMLObject* CreateListElement() const override { return new CAmConfig(); }

    // A guest takes at most this many profiles (their indexes are 8 bits),
    // so a document with more is refused as its parse ends, without making
    // the profiles past it.
    static constexpr size_t kMaxProfiles = 128;
    // This is the only list in this file that overrides MaxItems. Every other collection here
    // keeps the base class's limit. With 128 profiles, indexes 0 to 127 all fit in 8 bits.
    size_t MaxItems() const override { return kMaxProfiles; }
};

class CAmAssignment : public QoaCore::XMLObject {
public:
    // This is a plain XMLObject with four int attributes and no id or name of its own.
    // antiMalwareId points at a profile by that profile's identifier.
    CAmAssignment();
    ~CAmAssignment() override;
    static const wchar_t* ElementName() { return L"AntiMalwareAssignment"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int antiMalwareId;
    int antiMalwareType;
    int antiMalwareRealTimePriority;
    int antiMalwareRealTimeScheduleId;
};

class CAmAssignments : public QoaCore::XMLObjectList {
public:
    CAmAssignments();
    ~CAmAssignments() override;
    static const wchar_t* ElementName() { return L"AntiMalwareAssignments"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmAssignment::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmAssignment(); }
};

// Binds a second `items` of its own: a parse fills both it and the base's
// m_Items, and the attribute is written once.
class CAmScanDirectoryList : public QoaCore::CIdNameItemsObject {
public:
    CAmScanDirectoryList();
    ~CAmScanDirectoryList() override;
    static const wchar_t* ElementName() { return L"ScanDirectoryList"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // This member and the base's m_Items are separate objects. Changing one in memory after a
    // parse does not update the other.
    wxString items;
};

class CAmScanDirectoryLists : public QoaCore::XMLObjectList {
public:
    CAmScanDirectoryLists();
    ~CAmScanDirectoryLists() override;
    static const wchar_t* ElementName() { return L"ScanDirectoryLists"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmScanDirectoryList::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmScanDirectoryList(); }
};

// This class has no members of its own; its data comes entirely from CIdNameItemsObject. It
// differs from CAmScanFileList below only in its tag.
class CAmScanFileExtList : public QoaCore::CIdNameItemsObject {
public:
    CAmScanFileExtList();
    ~CAmScanFileExtList() override;
    static const wchar_t* ElementName() { return L"ScanFileExtList"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

class CAmScanFileExtLists : public QoaCore::XMLObjectList {
public:
    CAmScanFileExtLists();
    ~CAmScanFileExtLists() override;
    static const wchar_t* ElementName() { return L"ScanFileExtLists"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmScanFileExtList::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmScanFileExtList(); }
};

// This is the same shape as CAmScanFileExtList, with only a different element name.
class CAmScanFileList : public QoaCore::CIdNameItemsObject {
public:
    CAmScanFileList();
    ~CAmScanFileList() override;
    static const wchar_t* ElementName() { return L"ScanFileList"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

class CAmScanFileLists : public QoaCore::XMLObjectList {
public:
    CAmScanFileLists();
    ~CAmScanFileLists() override;
    static const wchar_t* ElementName() { return L"ScanFileLists"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmScanFileList::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmScanFileList(); }
};

// includes and excludes are each a single wxString, and expiryTimeSecs is a signed int. This type
// does not check them.
class CAmScanCachePolicy : public QoaCore::CIdNameObject {
public:
    CAmScanCachePolicy();
    ~CAmScanCachePolicy() override;
    static const wchar_t* ElementName() { return L"ScanCachePolicy"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool useUSN;
    int expiryTimeSecs;
    wxString includes;
    wxString excludes;
};

// The list and child tag strings must match the documents exactly, spelling included, or the
// elements will not be recognised.
class CAmScanCachePolicys : public QoaCore::XMLObjectList {
public:
    CAmScanCachePolicys();
    ~CAmScanCachePolicys() override;
    static const wchar_t* ElementName() { return L"ScanCachePolicys"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmScanCachePolicy::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmScanCachePolicy(); }
};

// This is a single object, not a list, so one guest document carries one of it. It has four int
// attributes next to its inherited id and name.
class CAmScanCachePolicyAssignment : public QoaCore::CIdNameObject {
public:
    CAmScanCachePolicyAssignment();
    ~CAmScanCachePolicyAssignment() override;
    static const wchar_t* ElementName() { return L"ScanCachePolicyAssignment"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int amScheduled;
    int amOnDemand;
    int im;
    int amRealTime;
};

class CAmMiroRuleSetting : public QoaCore::XMLObject {
public:
    CAmMiroRuleSetting();
    ~CAmMiroRuleSetting() override;
    static const wchar_t* ElementName() { return L"MiroRuleSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // The flag and the exclusion text are independent. The text is kept even while
    // ruleExclusionEnabled is false.
    bool ruleExclusionEnabled;
    wxString ruleExclusion;
};

class CAmTessalineSetting : public QoaCore::XMLObject {
public:
    CAmTessalineSetting();
    ~CAmTessalineSetting() override;
    static const wchar_t* ElementName() { return L"TessalineSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool soDetectionEnabled;
    bool soSubmissionEnabled;
};

// Each entry pairs a subject image with command-line text, both as wxString. The entries are
// collected by CCmdLineExceptions inside the behaviour-monitoring settings.
class CCmdLineException : public QoaCore::XMLObject {
public:
    CCmdLineException();
    ~CCmdLineException() override;
    static const wchar_t* ElementName() { return L"CmdLineException"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString subjectImg;
    wxString cmd;
};

class CCmdLineExceptions : public QoaCore::XMLObjectList {
public:
    CCmdLineExceptions();
    ~CCmdLineExceptions() override;
    static const wchar_t* ElementName() { return L"CmdLineExceptions"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CCmdLineException::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CCmdLineException(); }
};

// CAmVmConfig holds this type as behaviorMonitoringSetting, and its tag is
// "BehaviorMonitoringSetting". Search for either name when tracing it.
class CAmBrenkSetting : public QoaCore::XMLObject {
public:
    CAmBrenkSetting();
    ~CAmBrenkSetting() override;
    static const wchar_t* ElementName() { return L"BehaviorMonitoringSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool pathExclusionEnabled;
    wxString pathExclusion;
    wxString pathExploitLoadRemoteLibExclusion;
    wxString customizedPolicy;
    int sendAmDetectionToBRENKEnabledLevel;
    bool brenkSmbRansomSymptomForceSmbDeny;
    int brenkSmbInplaceEncryptionMonitorAction;
    int quenkReportBitmaps;
    bool brenkPemLocalInplaceEncryptionMonitor;

    // The child list is embedded by value after the nine attributes. The setting always owns the
    // list, even when it is empty.
    CCmdLineExceptions cmdLineExceptions;
};

class CAmFileHashSetting : public QoaCore::XMLObject {
public:
    CAmFileHashSetting();
    ~CAmFileHashSetting() override;
    static const wchar_t* ElementName() { return L"FileHashSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // The three hash-type flags are independent of fileHashCalculationEnabled. Checking each one
    // alone does not tell you whether hashing runs.
    int maxFileHashFileSizeMB;
    bool fileHashCalculationEnabled;
    bool fileHashTypeMD5Enabled;
    bool fileHashTypeSHA1Enabled;
    bool fileHashTypeSHA256Enabled;
};

class CAmVeltoXScanSetting : public QoaCore::XMLObject {
public:
    CAmVeltoXScanSetting();
    ~CAmVeltoXScanSetting() override;
    static const wchar_t* ElementName() { return L"VeltoXScanSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // Each exclusion and custom list is one string, paired with its own enable flag.
    // customTriggerIDList has no flag.
    int maxScanFileSizeMB;
    bool fileSHA1ExclusionEnabled;
    wxString fileSHA1Exclusion;
    bool customGCLListEnabled;
    wxString customGCLList;
    wxString customTriggerIDList;
    bool peImportTableEnabled;
    bool lmParentProcInfoEnabled;
};

// All seven members are strings, and none has an enable flag, unlike the other exclusion holders
// in this file.
class CAmKernelExclusionHiddenSetting : public QoaCore::XMLObject {
public:
    CAmKernelExclusionHiddenSetting();
    ~CAmKernelExclusionHiddenSetting() override;
    static const wchar_t* ElementName() { return L"KernelExclusionHiddenSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString specialSeparatorExcludedScanProcessFileListForWin;
    wxString kenelExcludeFolder;
    wxString kenelExcludeFile;
    wxString excludeProcess;
    wxString excludeFolderAll;
    wxString excludeFileAll;
    wxString excludeProcessAll;
};

// hyperSensitiveModeEnabled here is a bool. It is separate from the hyperSensitiveModeSetting
// child of CAmVmConfig.
class CSensorDataSetting : public QoaCore::XMLObject {
public:
    CSensorDataSetting();
    ~CSensorDataSetting() override;
    static const wchar_t* ElementName() { return L"SensorDataSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool sensorIndicatorEnabled;
    bool sensorActivityEnabled;
    int activityDataFormat;
    int activityDebugMode;
    wxString filteringRulesOverride;
    bool p9UdsoEnabled;
    bool h4ztIocEnabled;
    bool hyperSensitiveModeEnabled;
    bool fileDeleteEventEnabled;
    bool fileTypesAllSupported;
    bool calculateAllFileHashesEnabled;
    bool fileChmodEventEnabled;
};

class CAppControl : public QoaCore::XMLObject {
public:
    CAppControl();
    ~CAppControl() override;
    static const wchar_t* ElementName() { return L"AppControl"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool trueFileTypeCheck;
};

// All five fields, including the time stamps, are held as text. Nothing in this type parses them
// into numbers or times.
class CProtectionLoss : public QoaCore::XMLObject {
public:
    CProtectionLoss();
    ~CProtectionLoss() override;
    static const wchar_t* ElementName() { return L"ProtectionLoss"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString version;
    wxString engineUpdateTime;
    wxString configID;
    wxString inventoryUpdateTime;
    wxString configUpdateTime;
};

// A certificate entry carries sha1, sha256 and cn as three separate strings. This type does not
// require any of them.
class CAmExclusionCert : public QoaCore::XMLObject {
public:
    CAmExclusionCert();
    ~CAmExclusionCert() override;
    static const wchar_t* ElementName() { return L"AMExclusionCert"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString sha1;
    wxString sha256;
    wxString cn;
};

class CAmExclusionCerts : public QoaCore::XMLObjectList {
public:
    CAmExclusionCerts();
    ~CAmExclusionCerts() override;
    static const wchar_t* ElementName() { return L"AMExclusionCerts"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAmExclusionCert::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAmExclusionCert(); }
};

// This is one of two settings classes in this file that embed a child list, the other being
// CAmBrenkSetting.
class CAmCertExclusion : public QoaCore::XMLObject {
public:
    CAmCertExclusion();
    ~CAmCertExclusion() override;
    static const wchar_t* ElementName() { return L"AMCertExclusion"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool enable;
    bool enableOnDemandQueryCert;

    CAmExclusionCerts exclusionCerts;
};

class CAmAmsiExclusion : public QoaCore::XMLObject {
public:
    CAmAmsiExclusion();
    ~CAmAmsiExclusion() override;
    static const wchar_t* ElementName() { return L"AmsiExclusion"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // The mask is a signed int. Bit tests on it are the reader's responsibility.
    int appNameMask;
};

// The four timing and queue fields are ints with their units in their names. This type does no
// range checking on them.
class CAmProcessMemoryScanSetting : public QoaCore::XMLObject {
public:
    CAmProcessMemoryScanSetting();
    ~CAmProcessMemoryScanSetting() override;
    static const wchar_t* ElementName() { return L"ProcessMemoryScanSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool manualProcessMemoryScanEnabled;
    bool realtimeProcessMemoryScanEnabled;
    int processMemoryScanDeferTimeInSecond;
    int miroProcessMemoryScanTimeoutInSecond;
    int processMemoryScanScanIntervalInMilliSecond;
    int processMemoryScanQueueSize;
};

class CAmUMHSetting : public QoaCore::XMLObject {
public:
    CAmUMHSetting();
    ~CAmUMHSetting() override;
    static const wchar_t* ElementName() { return L"UMHSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool compatInitRoutineEnabled;
};

// The per-guest document: seven attributes, then 22 children in this order.
class CAmVmConfig : public QoaCore::XMLObject {
public:
    CAmVmConfig();
    ~CAmVmConfig() override;
    static const wchar_t* ElementName() { return L"AmSecurityConfig"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // These are the seven attributes named in the class comment. tenantId is a signed int.
    int tenantId;
    bool asyncFeedbackEnabled;
    int xdrWaveFieldsEnabledLevel;
    int processChainInfoSizeThresholdInKb;
    bool queryDomainAccountEnabled;
    bool slowSpywareCleanEnabled;
    bool slowSpywareCleanTimeoutDenyEnabled;

    // The 22 children are embedded by value and constructed in declaration order. Reordering them
    // changes that order and breaks the child order the class comment states.
    QoaCore::CSchedules schedules;
    CAmAssignments assignments;
    // The profile list is capped by CAmConfigs::MaxItems. A document with more profiles fails when
    // its parse ends.
    CAmConfigs antiMalwares;
    CAmScanFileLists scanFileLists;
    CAmScanFileExtLists scanFileExtLists;
    CAmScanDirectoryLists scanDirectoryLists;
    CAmScanCachePolicyAssignment scanCachePolicyAssignment;
    CAmScanCachePolicys scanCachePolicys;
    CAmMiroRuleSetting miroRuleSetting;
    CAmTessalineSetting tessalineSetting;
    CAmBrenkSetting behaviorMonitoringSetting;
    CAmFileHashSetting fileHashSetting;
    CAmVeltoXScanSetting veltoXScanSetting;
    CAmKernelExclusionHiddenSetting kernelExclusionHiddenSetting;
    CSensorDataSetting sensorDataSetting;
    CAppControl appControl;
    CProtectionLoss protectionLoss;
    CAmCertExclusion certExclusion;
    CAmAmsiExclusion amsiExclusion;
    CAmProcessMemoryScanSetting processMemoryScanSetting;
    CAmUMHSetting umhSetting;
    // This is the only child whose type is declared in AmGlobalConfig.h rather than in this file,
    // which is why that header is included.
    CAmHypersensitiveModeSetting hyperSensitiveModeSetting;
};

}  // namespace QoaPluginAm
