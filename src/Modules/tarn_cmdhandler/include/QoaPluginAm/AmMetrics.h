// The metrics report of command 22: one tree rooted at MetricsEvent whose
// nodes are all embedded members, so building a report allocates no node on
// its own. Members are named as their attributes; the constructors give the
// binding and attachment order. Every numeric value is written directly into
// its member followed by SetAttributeNull(&member, false); text setters take
// UTF-8 (null or invalid text stores an empty value) and show the attribute.
#pragma once

#include <string>

#include "QoaCore/XMLObject.h"
#include "QoaCore/XMLObjectList.h"
#include "QoaPluginAm/AmObject.h"

namespace QoaPluginAm {

// Element name given at run time by the parent that embeds the node.
class CRunTimeElementName {
public:
    // Converted with the C library's current multibyte conversion; null, or
    // text that does not convert, empties the name.
    void Assign(const char* name);
    // The pointer refers to m_name's buffer, so it stays valid only until the next Assign or until
    // the owner is destroyed. Before any Assign the name is empty.
    const wchar_t* c_str() const { return m_name.c_str(); }

private:
    // Owns its own converted copy, so the char pointer passed to Assign need not outlive the node.
    std::wstring m_name;
};

// ---- reusable counters with run-time names ----

class CMetricsItemPerf : public QoaCore::XMLObject {
public:
    // A counter pair with no fixed name. The parent must call initElementName before the node is
    // written, because GetElementName returns the stored name. ElementName is an instance method
    // here, unlike the static one on fixed-name nodes.
    CMetricsItemPerf();
    ~CMetricsItemPerf() override;
    void initElementName(const char* name) { m_elementName.Assign(name); }
    const wchar_t* ElementName() const { return m_elementName.c_str(); }
    const wchar_t* GetElementName() const override { return ElementName(); }
    // Fills both counters in one call; under the file's rule each value is also marked as not null
    // so it is written.
    void SetMetrics(long long count, long long totalTimeInUs);

    long long count, totalTimeInUs;

private:
    CRunTimeElementName m_elementName;
};

class CMetricsLinuxItemPerf : public CMetricsItemPerf {
public:
    // Adds the otherNs pair beside the inherited count and time. It also inherits the run-time
    // name, so initElementName still has to be called on it.
    CMetricsLinuxItemPerf();
    ~CMetricsLinuxItemPerf() override;
    // Sets only the otherNs pair; the base SetMetrics sets the other pair, so a full record needs
    // both calls.
    void SetOtherNsMetrics(long long count, long long totalTimeInUs);

    long long otherNsCount, otherNsTotalTimeInUs;
};

class CMetricsCacheItemPerf : public QoaCore::XMLObject {
public:
    // Six 64-bit cache counters under a run-time name, all supplied together through SetMetrics.
    // Like every run-time-named node, it needs initElementName before it is written.
    CMetricsCacheItemPerf();
    ~CMetricsCacheItemPerf() override;
    void initElementName(const char* name) { m_elementName.Assign(name); }
    const wchar_t* ElementName() const { return m_elementName.c_str(); }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetMetrics(long long count, long long totalSizeInBytes, long long cacheHit, long long cacheCheck,
                    long long droppedItem, long long hitRate);

    long long count, totalSizeInBytes, numOfCacheHit, numOfCacheCheck, numOfCacheDroppedItem, cacheHitRate;

private:
    CRunTimeElementName m_elementName;
};

class CMetricsFilteringItemPerf : public QoaCore::XMLObject {
public:
    // SetMetrics takes nine values: the active and total counts, followed by one total for each
    // activity kind.
    CMetricsFilteringItemPerf();
    ~CMetricsFilteringItemPerf() override;
    void initElementName(const char* name) { m_elementName.Assign(name); }
    const wchar_t* ElementName() const { return m_elementName.c_str(); }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetMetrics(long long active, long long total, long long process, long long file, long long registry,
                    long long connection, long long dnsQuery, long long portlisten, long long userAccount);

    long long activeFilteringCount, totalFilteredCount, processActTotalFilteredCount, fileActTotalFilteredCount;
    long long registryActTotalFilteredCount, connectionActTotalFilteredCount, dnsQueryActTotalFilteredCount;
    long long portlistenActTotalFilteredCount, userAccountActTotalFilteredCount;

private:
    CRunTimeElementName m_elementName;
};

// Has the same shape as CMetricsItemPerf but its own member names, so the two types cannot stand
// in for each other.
class CScanCommonMetrics : public QoaCore::XMLObject {
public:
    CScanCommonMetrics();
    ~CScanCommonMetrics() override;
    void initElementName(const char* name) { m_elementName.Assign(name); }
    const wchar_t* ElementName() const { return m_elementName.c_str(); }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetMetrics(long long fileScanCount, long long fileScanTimeInUs);

    long long totalFileScanCount, totalFileScanTimeInUs;

private:
    CRunTimeElementName m_elementName;
};

// ---- anti-malware scan metrics ----

class CBMConfigurationMetrics : public QoaCore::XMLObject {
public:
    // Fixed-name child of the realtimeScan node, embedded there as behaviorMonitor.
    CBMConfigurationMetrics();
    ~CBMConfigurationMetrics() override;
    static const wchar_t* ElementName() { return L"behaviorMonitor"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool skellEnabled, skellReportEnabled;
};

class CMLConfigurationMetrics : public QoaCore::XMLObject {
public:
    CMLConfigurationMetrics();
    ~CMLConfigurationMetrics() override;
    static const wchar_t* ElementName() { return L"machineLearning"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool veltoxFileScanEnabled;
};

// Both children are members, so they are already built when this constructor's body runs and can
// be attached there.
class CRTScanConfigurationMetrics : public QoaCore::XMLObject {
public:
    CRTScanConfigurationMetrics();
    ~CRTScanConfigurationMetrics() override;
    static const wchar_t* ElementName() { return L"realtimeScan"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    // scanSchedule is text, so it takes this UTF-8 setter, while scanEnabled is assigned directly.
    void SetScanSchedule(const char* utf8);

    bool scanEnabled;
    wxString scanSchedule;
    CBMConfigurationMetrics behaviorMonitor;
    CMLConfigurationMetrics machineLearning;
};

class CPatternVersionMetrics : public QoaCore::XMLObject {
public:
    CPatternVersionMetrics();
    ~CPatternVersionMetrics() override;
    static const wchar_t* ElementName() { return L"patternVersion"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    // Each setter converts UTF-8 into one version string and shows its attribute; kybmlopVer and
    // kyrdctVer are assigned as wxString.
    void SetKycprVer(const char* utf8);
    void SetKybmfLocalVer(const char* utf8);

    wxString kycprVer, kybmlopVer, kyrdctVer, kybmfLocalVer;
};

class CScanConfigurationMetrics : public QoaCore::XMLObject {
public:
    CScanConfigurationMetrics();
    ~CScanConfigurationMetrics() override;
    static const wchar_t* ElementName() { return L"scanConfiguration"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // Constructed in this order, attached realtimeScan first.
    CPatternVersionMetrics patternVersion;
    CRTScanConfigurationMetrics realtimeScan;
};

class CZentaEngineMetrics : public QoaCore::XMLObject {
public:
    // Three int flags plus three text fields; metrics and telemetry come in through the UTF-8
    // setters.
    CZentaEngineMetrics();
    ~CZentaEngineMetrics() override;
    static const wchar_t* ElementName() { return L"zentaEngine"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetMetrics(const char* utf8);
    void SetTelemetry(const char* utf8);

    int scanFlag, disableReason, telemetryEnable;
    wxString metrics, telemetry, psmetric;
};

class CCommonZentaMetrics : public QoaCore::XMLObject {
public:
    CCommonZentaMetrics();
    ~CCommonZentaMetrics() override;
    static const wchar_t* ElementName() { return L"zenta"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    CZentaEngineMetrics zentaEngine;
};

// AM under MetricsEvent.
class CAmMetricsEvent : public QoaCore::XMLObject {
public:
    // Shares the element name AM with CPlatformSpecifiedAMMetricsEvent. Only the parent,
    // MetricsEvent here or Platform there, tells the two apart in the written tree.
    CAmMetricsEvent();
    ~CAmMetricsEvent() override;
    static const wchar_t* ElementName() { return L"AM"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    CScanConfigurationMetrics scanConfiguration;
    CCommonZentaMetrics zenta;
};

class CODScanLinuxMetricsEvent : public QoaCore::XMLObject {
public:
    // Embedded in the Platform-side AM node as odsScan. Unlike most counters in this file, its
    // counts are int rather than long long.
    CODScanLinuxMetricsEvent();
    ~CODScanLinuxMetricsEvent() override;
    static const wchar_t* ElementName() { return L"OdsScan"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool mtOdsEnabled;
    int numOfThreadScanCount, numOfQueuedTask, numOfBypassScan;
};

// AM under Platform.
class CPlatformSpecifiedAMMetricsEvent : public QoaCore::XMLObject {
public:
    CPlatformSpecifiedAMMetricsEvent();
    ~CPlatformSpecifiedAMMetricsEvent() override;
    static const wchar_t* ElementName() { return L"AM"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    CODScanLinuxMetricsEvent odsScan;
};

// ---- application-control metrics ----

class CAcMetricsEvent : public CAmObject {
public:
    // Derives from CAmObject rather than directly from XMLObject. It is embedded in CMetricsEvent
    // as ac, and CAcMetricsEvents also creates it on the heap.
    CAcMetricsEvent();
    ~CAcMetricsEvent() override;
    static const wchar_t* ElementName() { return L"AC"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    // acengine is the only text member; every counter and the bool are assigned directly.
    void SetACEngine(const char* utf8);

    int inventoryBuildStatus;
    long long inventoryScanTimeStart, inventoryScanTimeEnd, inventoryDriveVisited, inventoryAdsVisited;
    long long inventoryCloudFileVisited, inventoryFolderVisited, inventoryItemsVisited, inventoryItemsInventoried;
    long long inventoryBytesInventoried, inventoryAborted, inventoryHashError, inventoryStoreItemError;
    long long importCount, importSuccess, importFail, inventoryReportSent;
    long long inventoryReportError, eventReportSent, eventReportError, eventReportDedup;
    long long eventReportDropped, eventReportInQueue, evtPreCreateProcess, evtPreCreateProcessEx;
    long long evtPreCreateProcessHandled, evtPreMmapProcess, evtPreMmapProcessHandled, evtPreCreateProcessWithCmdLine;
    long long acProcessAllowCache, acProcessAllowBuilding, acProcessAllowImportingRuleset, acProcessAllow;
    long long acProcessBlock, acProcessBlockUnrecognized, acProcessAllowUnrecognizedDetectOnly, acProcessErrorHash;
    long long acProcessErrorSid, acProcessErrorFileInfo, acProcessErrorLongPath, acProcessHashCount;
    long long evtFilePreCreate, evtFilePreCreateHandled, evtFilePostClose, evtFilePostChmod;
    long long evtFileRename, evtFileCloudFileIgnore, evtFileRemoteFileIgnore, evtFileCloudFileExecution;
    long long evtFileRemoteFileExecution, evtFileNotInterestedFile, acFileAllowCache, acFileAllowBuilding;
    long long acFileAllowImportingRuleset, acFileAllow, acFileBlock, acFileUnrecognizedLockdown;
    long long acFileUnrecognizedDetectOnly, acFileDrift, acFileErrorHash, acFileProcessImgPath;
    long long acFileErrorFileInfo, acFileHashCount, evtFilePreCreateFromContainer, evtFilePostCloseFromContainer;
    long long evtFilePostChmodFromContainer, evtFilePostRenameFromContainer, evtPreCreateProcessFromContainer, evtPreMmapProcessFromContainer;
    long long ctrlInterpreterMatched, ctrlMsiInstallationMatched, ctrlNotInFixedDriveForWL, ctrlDropFileEvtReportQueueFull;
    long long ctrlDropProcessEvtReportQueueFull;
    wxString acengine;
    long long engStart, engStartError, engStop, engStopError;
    long long engStoreItem, engStoreItemError, engAppCtl, engAppCtlError;
    long long engGetInventory, engGetInventoryError, engSetRuleset, engSetRulesetError;
    long long engGetMetrics, engGetMetricsError, engSetConfig, engSetConfigError;
    long long engPurgeDb, engPurgeDbError, engFlushDbBuffer, engFlushDbBufferError;
    // These mirror scanSuccess, scanRetries and scanFailedDirs on the IM node, except that IM
    // keeps its success value as long long.
    bool acScanSuccess;
    long long acScanRetries, acScanFailedDirs;
};

class CAcMetricsEvents : public QoaCore::XMLObjectList {
public:
    // Each CreateListElement call builds a complete CAcMetricsEvent with all its counters, and the
    // returned pointer is its only reference.
    CAcMetricsEvents();
    ~CAcMetricsEvents() override;
    static const wchar_t* ElementName() { return L"AcMetricsEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CAcMetricsEvent::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CAcMetricsEvent(); }
};

// ---- event-provider, sensor and telemetry metrics ----

// The four totals of an event-kind node; no element name of its own.
class CProviderCommonMetrics : public QoaCore::XMLObject {
public:
    // Defines no element name; each event-kind subclass supplies one through GetElementName.
    CProviderCommonMetrics();
    ~CProviderCommonMetrics() override;
    // Both setters take a count and a time; the second fills the otherNs side of the four totals.
    void SetMetrics(long long count, long long totalTimeInUs);
    void SetOtherNsMetrics(long long count, long long totalTimeInUs);

    long long totalCount, totalTimeInUs, otherNsTotalCount, otherNsTotalTimeInUs;
};

// One event counter with a run-time name and its eight module counters.
class CProviderLinuxPluginMetricsEvent : public CMetricsLinuxItemPerf {
public:
    // Indexes both kModuleNames and modules. kModuleCount equals 8 because it comes after the
    // eight module entries; for example, kTolvan is 6 and selects modules[6]. A new module must be
    // placed before kModuleCount.
    enum Module { kAm, kAc, kIm, kSensor, kBmEngine, kMetaInv, kTolvan, kQuenk, kModuleCount };
    // Sized by kModuleCount, so adding an enum value before kModuleCount grows this table as well.
    static const char* const kModuleNames[kModuleCount];

    CProviderLinuxPluginMetricsEvent();
    ~CProviderLinuxPluginMetricsEvent() override;

    // One embedded counter for each Module value, so every event node carries nine counters: its
    // own plus eight.
    CMetricsLinuxItemPerf modules[kModuleCount];
};

// An event-kind node: its totals and N named event counters.
template <size_t N>
class CProviderLinuxEventsMetrics : public CProviderCommonMetrics {
public:
    // Exposes N so callers can loop over events without repeating the count.
    static constexpr size_t kEventCount = N;
    // The names parameter is a reference to an array of exactly N, so the compiler rejects a name
    // table whose length differs from the event count. Members are built before this body runs, so
    // each events[i] already exists when it is named and attached, in index order.
    explicit CProviderLinuxEventsMetrics(const char* const (&names)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            events[i].initElementName(names[i]);
            // The pointer passed is to one of this object's own members, so the child lives
            // exactly as long as this node.
            AddChild(&events[i]);
        }
    }

    CProviderLinuxPluginMetricsEvent events[N];
};

// kEventNames has twelve entries to match N, as the base constructor's array parameter requires.
class CProviderLinuxFileMetricsEvent : public CProviderLinuxEventsMetrics<12> {
public:
    static const char* const kEventNames[12];
    CProviderLinuxFileMetricsEvent();
    ~CProviderLinuxFileMetricsEvent() override;
    static const wchar_t* ElementName() { return L"FileEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// Thirteen process events, with kEventNames sized to match.
class CProviderLinuxProcMetricsEvent : public CProviderLinuxEventsMetrics<13> {
public:
    static const char* const kEventNames[13];
    CProviderLinuxProcMetricsEvent();
    ~CProviderLinuxProcMetricsEvent() override;
    static const wchar_t* ElementName() { return L"ProcessEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// Four network events, with kEventNames sized to match.
class CProviderLinuxNetMetricsEvent : public CProviderLinuxEventsMetrics<4> {
public:
    static const char* const kEventNames[4];
    CProviderLinuxNetMetricsEvent();
    ~CProviderLinuxNetMetricsEvent() override;
    static const wchar_t* ElementName() { return L"NetworkEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// The three event kinds of one delivery (Sync or Async).
class CProviderLinuxDeliveryMetrics : public QoaCore::XMLObject {
public:
    // One delivery holds 12 + 13 + 4 = 29 events with nine counters each, which is 261 counter
    // nodes. Sync and Async together reach 522, all built inside the one root object.
    CProviderLinuxDeliveryMetrics();
    ~CProviderLinuxDeliveryMetrics() override;

    CProviderLinuxFileMetricsEvent fileEvents;
    CProviderLinuxProcMetricsEvent processEvents;
    CProviderLinuxNetMetricsEvent networkEvents;
};

// Declares no constructor, so it is built by the base's, and it differs from Async only in its
// element name.
class CProviderLinuxSyncMetrics : public CProviderLinuxDeliveryMetrics {
public:
    ~CProviderLinuxSyncMetrics() override;
    static const wchar_t* ElementName() { return L"Sync"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

class CProviderLinuxAsyncMetrics : public CProviderLinuxDeliveryMetrics {
public:
    ~CProviderLinuxAsyncMetrics() override;
    static const wchar_t* ElementName() { return L"Async"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

class CPlatformSpecifiedProviderMetricsEvent : public QoaCore::XMLObject {
public:
    // sync is declared before async, so it is constructed first.
    CPlatformSpecifiedProviderMetricsEvent();
    ~CPlatformSpecifiedProviderMetricsEvent() override;
    static const wchar_t* ElementName() { return L"EventProvider"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    CProviderLinuxSyncMetrics sync;
    CProviderLinuxAsyncMetrics async;
};

// Three text reports, each set through its own UTF-8 setter.
class CTelemetryMetricsEvent : public QoaCore::XMLObject {
public:
    CTelemetryMetricsEvent();
    ~CTelemetryMetricsEvent() override;
    static const wchar_t* ElementName() { return L"Telemetry"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetTopNScannedFiles(const char* utf8);
    void SetTopNBusyProcess(const char* utf8);
    void SetTopNDirPath(const char* utf8);

    wxString topNScannedFiles, topNBusyProcess, topNDirPath;
};

class CSensorMetricsEvent : public QoaCore::XMLObject {
public:
    // metricsReport is a single text field set through SetMetricsReport. Bm on the Platform side
    // has a member with the same name but no setter.
    CSensorMetricsEvent();
    ~CSensorMetricsEvent() override;
    static const wchar_t* ElementName() { return L"Sensor"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetMetricsReport(const char* utf8);

    wxString metricsReport;
};

// ---- the report tree ----

class CIMMetricsEvent : public QoaCore::XMLObject {
public:
    // All counters are 64-bit; imengine is the only text and is set through SetIMEngine.
    CIMMetricsEvent();
    ~CIMMetricsEvent() override;
    static const wchar_t* ElementName() { return L"IM"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetIMEngine(const char* utf8);

    long long evtPostClose, evtPostRename, evtPostDelete, evtPostCHOWN;
    long long evtPostCHMOD, evtQFullDropped, evtDedupDropped, filterExtension;
    long long filterFolder, filterExclusion, ctrlSendReport, ctrlSendReportError;
    long long scanSuccess, scanRetries, scanFailedDirs;
    wxString imengine;
};

class CMetaInvMetricsEvent : public QoaCore::XMLObject {
public:
    // Two version strings sit among the counters, and only those two have setters.
    CMetaInvMetricsEvent();
    ~CMetaInvMetricsEvent() override;
    static const wchar_t* ElementName() { return L"MetaInv"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    void SetEngineVersion(const char* utf8);
    void SetProcessTableVersion(const char* utf8);

    wxString engineVersion;
    long long numOfCacheQuery, numOfCacheMiss, numOfCacheHit, numOfCachePartialHit;
    long long numOfCacheOutOfDate, numOfCacheNodeWipeOut, numOfFileTypeCacheHit, numOfFileTypeCacheMiss;
    long long numOfFileTypeCacheOutOfDate, numOfFileTypeCacheNodeWipeOut, numOfFileTypeHelpFuncCalled;
    wxString processTableVersion;
    long long numOfProcessClone, numOfProcessCreate, numOfProcessNode, numOfProcessQuery;
    long long numOfProcessQueryMiss, numOfProcessMemError, numOfProcessTerminateNotRecv, numOfProcessTerminateNotFound;
    long long numOfProcessEventBypass, numOfProcessActive, numOfProcessInfoTableRebuild, numOfHelpFuncCalled;
    long long numOfWaitInHashCalculation;
};

class CPlatformSpecifiedProcessStatusMetricsEvent : public QoaCore::XMLObject {
public:
    // Sizes and counts are int, and the names give the sizes in Kb. cpuLabel is the only text.
    CPlatformSpecifiedProcessStatusMetricsEvent();
    ~CPlatformSpecifiedProcessStatusMetricsEvent() override;
    static const wchar_t* ElementName() { return L"ProcessStatus"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int pid, ppid, threads, virtualMemSizeInKb;
    int virtualMemMaxSizeInKb, physicalMemSizeInKb, physicalMemMaxSizeInKb, heapMemLimitSizeInKb;
    int heapMemAllocatedSizeInKb, heapMemAllocatedMaxSizeInKb, heapMemAllocatedInUsedSizeInKb, heapMemFreedSizeInKb;
    int outOfMemRestartCount, cmdThreadHangedRestartCount, threadPoolModeChangedRestartCount, fdLeaksRestartCount;
    wxString cpuLabel;
};

class CPlatformSpecifiedThreadPoolObject : public QoaCore::XMLObject {
public:
    // Named at run time like the perf counters. ThreadPoolEvent holds six of these, and each needs
    // its own initElementName.
    CPlatformSpecifiedThreadPoolObject();
    ~CPlatformSpecifiedThreadPoolObject() override;
    void initElementName(const char* name) { m_elementName.Assign(name); }
    const wchar_t* ElementName() const { return m_elementName.c_str(); }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int minAllowedThreads, maxAllowedThreads, currentThreads, unprocessedDataCount;
    long long totalDequeueCount, totalDequeueTimeInUs;

private:
    CRunTimeElementName m_elementName;
};

class CPlatformSpecifiedThreadPoolEvent : public QoaCore::XMLObject {
public:
    CPlatformSpecifiedThreadPoolEvent();
    ~CPlatformSpecifiedThreadPoolEvent() override;
    static const wchar_t* ElementName() { return L"ThreadPoolEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // The written element names come from initElementName, not from these member names.
    CPlatformSpecifiedThreadPoolObject syncThreadPool, asyncThreadPool, singleThreadPool;
    CPlatformSpecifiedThreadPoolObject syncProcessThreadPool, syncFileThreadPool, asyncCommonThreadPool;
    int maxConcurrentEventCount, concurrentEventCount, dropEventCount, mode;
};

class CPlatformSpecifiedIPCStatusEvent : public QoaCore::XMLObject {
public:
    CPlatformSpecifiedIPCStatusEvent();
    ~CPlatformSpecifiedIPCStatusEvent() override;
    static const wchar_t* ElementName() { return L"IPCStatus"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int numOfActiveCmdThreads, numOfActiveCmdThreadsOverTimeout;
};

class CPlatformSpecifiedRealTimeHookEvent : public QoaCore::XMLObject {
public:
    CPlatformSpecifiedRealTimeHookEvent();
    ~CPlatformSpecifiedRealTimeHookEvent() override;
    static const wchar_t* ElementName() { return L"RealTimeHook"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString kernelVersion;
    int realTimeHookSupported, realTimeHookEnabled, kspFound, realTimeHookInstalled;
    int realTimeHookState;
    wxString realTimeHookRegEvents;
    int nativeHookEnabled, nativeHookFanotifySupported, nativeHookFanotifyInstalled, nativeHookFanotifyState;
    wxString nativeHookFanotifyRegEvents;
    int nativeHookEBPFRunning, nativeHookEBPFPatterns, nativeHookEBPFLoadedPatterns, driverOffline;
    int driverFallback;
    wxString drvLivepatchKyhookStatus, sysLivepatchKyhookStatus;
};

class CPlatformSpecifiedBmMetricsEvent : public QoaCore::XMLObject {
public:
    CPlatformSpecifiedBmMetricsEvent();
    ~CPlatformSpecifiedBmMetricsEvent() override;
    static const wchar_t* ElementName() { return L"Bm"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString metricsReport;
};

class CLinuxContainerConfigMetrics : public QoaCore::XMLObject {
public:
    CLinuxContainerConfigMetrics();
    ~CLinuxContainerConfigMetrics() override;
    static const wchar_t* ElementName() { return L"Container"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int containerProtection;
};

class CLinuxKernelExclusion : public QoaCore::XMLObject {
public:
    CLinuxKernelExclusion();
    ~CLinuxKernelExclusion() override;
    static const wchar_t* ElementName() { return L"KernelExclusion"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString file, dir, process, fileAll, dirAll, processAll;
};

class CPlatformSpecifiedConfigMetrics : public QoaCore::XMLObject {
public:
    // container and kernelExclusion are fixed-name children, embedded by value.
    CPlatformSpecifiedConfigMetrics();
    ~CPlatformSpecifiedConfigMetrics() override;
    static const wchar_t* ElementName() { return L"Config"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    CLinuxContainerConfigMetrics container;
    CLinuxKernelExclusion kernelExclusion;
};

class CPlatformSpecifiedMetricsEvent : public QoaCore::XMLObject {
public:
    CPlatformSpecifiedMetricsEvent();
    ~CPlatformSpecifiedMetricsEvent() override;
    static const wchar_t* ElementName() { return L"Platform"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    // Every report names its platform: back to defaults keeps name shown.
    void SetToDefaults() override;

    CPlatformSpecifiedAMMetricsEvent am;
    CTelemetryMetricsEvent telemetry;
    CPlatformSpecifiedProviderMetricsEvent eventProvider;
    CPlatformSpecifiedProcessStatusMetricsEvent processStatus;
    CPlatformSpecifiedThreadPoolEvent threadPoolEvent;
    CPlatformSpecifiedIPCStatusEvent ipcStatus;
    CPlatformSpecifiedRealTimeHookEvent realTimeHook;
    CPlatformSpecifiedBmMetricsEvent bm;
    CPlatformSpecifiedConfigMetrics config;
    // Has no public setter; ShowName is the private step that keeps it shown.
    wxString name;

private:
    // Private, so only this class decides when the name attribute is forced visible, as
    // SetToDefaults does.
    void ShowName();
};

class CMetricsEvent : public QoaCore::XMLObject {
public:
    // Because every node is a member, one CMetricsEvent is the whole report, and pointers to its
    // children are valid only while it lives.
    CMetricsEvent();
    ~CMetricsEvent() override;
    static const wchar_t* ElementName() { return L"MetricsEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // Constructed in this order; attached IM, Sensor, AC, AM, Platform, MetaInv.
    CIMMetricsEvent im;
    CMetaInvMetricsEvent metaInv;
    CSensorMetricsEvent sensor;
    CAcMetricsEvent ac;
    CAmMetricsEvent am;
    CPlatformSpecifiedMetricsEvent platform;
    // The root's own attributes, besides its six children.
    long long QospState, startTimeInUs, currentTimeInUs;
};

class CMetricsEvents : public QoaCore::XMLObjectList {
public:
    // Each CreateListElement call builds a complete report tree, with hundreds of nodes, through a
    // single new-expression.
    CMetricsEvents();
    ~CMetricsEvents() override;
    static const wchar_t* ElementName() { return L"MetricsEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CMetricsEvent::ElementName(); }
    QoaCore::XMLObject* CreateListElement() const override { return new CMetricsEvent(); }
};

}  // namespace QoaPluginAm
