/*
 * Builds a nested metrics record. CMetricsEvent is the root and attaches per-area objects as
 * children, and CPlatformSpecifiedMetricsEvent in turn groups process status, thread pool, IPC,
 * hook, config and other sub-objects. Every constructor only registers member fields as XML
 * attributes, or member objects as children, so the base classes can serialize the whole tree from
 * its root. Some string fields have setters that hand raw UTF-8 to SetShownUtf8, and the platform
 * name is reapplied after each reset to defaults. <utility> supplies the std::pair table used to
 * name the thread pool children.
 */
#include <utility>

#include "AmMetricsText.h"
#include "QoaPluginAm/AmMetrics.h"

namespace QoaPluginAm {

// These file-event counters all take 0LL; scanSuccess here is a counter, not the bool used by the
// AC record.
CIMMetricsEvent::CIMMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"evtPostClose", &evtPostClose, 0LL);
    AddAttribute(L"evtPostRename", &evtPostRename, 0LL);
    AddAttribute(L"evtPostDelete", &evtPostDelete, 0LL);
    AddAttribute(L"evtPostCHOWN", &evtPostCHOWN, 0LL);
    AddAttribute(L"evtPostCHMOD", &evtPostCHMOD, 0LL);
    AddAttribute(L"evtQFullDropped", &evtQFullDropped, 0LL);
    AddAttribute(L"evtDedupDropped", &evtDedupDropped, 0LL);
    AddAttribute(L"filterExtension", &filterExtension, 0LL);
    AddAttribute(L"filterFolder", &filterFolder, 0LL);
    AddAttribute(L"filterExclusion", &filterExclusion, 0LL);
    AddAttribute(L"ctrlSendReport", &ctrlSendReport, 0LL);
    AddAttribute(L"ctrlSendReportError", &ctrlSendReportError, 0LL);
    AddAttribute(L"scanSuccess", &scanSuccess, 0LL);
    AddAttribute(L"scanRetries", &scanRetries, 0LL);
    AddAttribute(L"scanFailedDirs", &scanFailedDirs, 0LL);
    // imengine is the only attribute here without a default, and it is written by SetIMEngine.
    AddAttribute(L"imengine", &imengine);
}
CIMMetricsEvent::~CIMMetricsEvent() = default;

// Same path as the other engine setters: the owning object and the field go to SetShownUtf8
// together with the UTF-8 text.
void CIMMetricsEvent::SetIMEngine(const char* utf8)
{
    SetShownUtf8(*this, imengine, utf8);
}

// Two version strings without defaults frame the cache and process-table counters. Only the two
// strings have setters; the counters are plain members.
CMetaInvMetricsEvent::CMetaInvMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"engineVersion", &engineVersion);
    AddAttribute(L"numOfCacheQuery", &numOfCacheQuery, 0LL);
    AddAttribute(L"numOfCacheMiss", &numOfCacheMiss, 0LL);
    AddAttribute(L"numOfCacheHit", &numOfCacheHit, 0LL);
    AddAttribute(L"numOfCachePartialHit", &numOfCachePartialHit, 0LL);
    AddAttribute(L"numOfCacheOutOfDate", &numOfCacheOutOfDate, 0LL);
    AddAttribute(L"numOfCacheNodeWipeOut", &numOfCacheNodeWipeOut, 0LL);
    AddAttribute(L"numOfFileTypeCacheHit", &numOfFileTypeCacheHit, 0LL);
    AddAttribute(L"numOfFileTypeCacheMiss", &numOfFileTypeCacheMiss, 0LL);
    AddAttribute(L"numOfFileTypeCacheOutOfDate", &numOfFileTypeCacheOutOfDate, 0LL);
    AddAttribute(L"numOfFileTypeCacheNodeWipeOut", &numOfFileTypeCacheNodeWipeOut, 0LL);
    AddAttribute(L"numOfFileTypeHelpFuncCalled", &numOfFileTypeHelpFuncCalled, 0LL);
    // processTableVersion starts the process-table counters, just as engineVersion starts the
    // cache counters above.
    AddAttribute(L"processTableVersion", &processTableVersion);
    AddAttribute(L"numOfProcessClone", &numOfProcessClone, 0LL);
    AddAttribute(L"numOfProcessCreate", &numOfProcessCreate, 0LL);
    AddAttribute(L"numOfProcessNode", &numOfProcessNode, 0LL);
    AddAttribute(L"numOfProcessQuery", &numOfProcessQuery, 0LL);
    AddAttribute(L"numOfProcessQueryMiss", &numOfProcessQueryMiss, 0LL);
    AddAttribute(L"numOfProcessMemError", &numOfProcessMemError, 0LL);
    AddAttribute(L"numOfProcessTerminateNotRecv", &numOfProcessTerminateNotRecv, 0LL);
    AddAttribute(L"numOfProcessTerminateNotFound", &numOfProcessTerminateNotFound, 0LL);
    AddAttribute(L"numOfProcessEventBypass", &numOfProcessEventBypass, 0LL);
    AddAttribute(L"numOfProcessActive", &numOfProcessActive, 0LL);
    AddAttribute(L"numOfProcessInfoTableRebuild", &numOfProcessInfoTableRebuild, 0LL);
    AddAttribute(L"numOfHelpFuncCalled", &numOfHelpFuncCalled, 0LL);
    AddAttribute(L"numOfWaitInHashCalculation", &numOfWaitInHashCalculation, 0LL);
}
CMetaInvMetricsEvent::~CMetaInvMetricsEvent() = default;

// Sets engineVersion through the shared UTF-8 helper.
void CMetaInvMetricsEvent::SetEngineVersion(const char* utf8)
{
    SetShownUtf8(*this, engineVersion, utf8);
}

// Sets processTableVersion the same way.
void CMetaInvMetricsEvent::SetProcessTableVersion(const char* utf8)
{
    SetShownUtf8(*this, processTableVersion, utf8);
}

// Every numeric attribute here is registered with an int 0, not 0LL as in the counter records, and
// only cpuLabel has no default.
CPlatformSpecifiedProcessStatusMetricsEvent::CPlatformSpecifiedProcessStatusMetricsEvent()
    : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"pid", &pid, 0);
    AddAttribute(L"ppid", &ppid, 0);
    AddAttribute(L"threads", &threads, 0);
    AddAttribute(L"virtualMemSizeInKb", &virtualMemSizeInKb, 0);
    AddAttribute(L"virtualMemMaxSizeInKb", &virtualMemMaxSizeInKb, 0);
    AddAttribute(L"physicalMemSizeInKb", &physicalMemSizeInKb, 0);
    AddAttribute(L"physicalMemMaxSizeInKb", &physicalMemMaxSizeInKb, 0);
    AddAttribute(L"heapMemLimitSizeInKb", &heapMemLimitSizeInKb, 0);
    AddAttribute(L"heapMemAllocatedSizeInKb", &heapMemAllocatedSizeInKb, 0);
    AddAttribute(L"heapMemAllocatedMaxSizeInKb", &heapMemAllocatedMaxSizeInKb, 0);
    AddAttribute(L"heapMemAllocatedInUsedSizeInKb", &heapMemAllocatedInUsedSizeInKb, 0);
    AddAttribute(L"heapMemFreedSizeInKb", &heapMemFreedSizeInKb, 0);
    // The restart counts by cause are independent attributes, with no total derived from them.
    AddAttribute(L"outOfMemRestartCount", &outOfMemRestartCount, 0);
    AddAttribute(L"cmdThreadHangedRestartCount", &cmdThreadHangedRestartCount, 0);
    AddAttribute(L"threadPoolModeChangedRestartCount", &threadPoolModeChangedRestartCount, 0);
    AddAttribute(L"fdLeaksRestartCount", &fdLeaksRestartCount, 0);
    AddAttribute(L"cpuLabel", &cpuLabel);
}
CPlatformSpecifiedProcessStatusMetricsEvent::~CPlatformSpecifiedProcessStatusMetricsEvent() = default;

// Pool sizes and backlog use int defaults, while the two dequeue totals use 0LL.
CPlatformSpecifiedThreadPoolObject::CPlatformSpecifiedThreadPoolObject() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"minAllowedThreads", &minAllowedThreads, 0);
    AddAttribute(L"maxAllowedThreads", &maxAllowedThreads, 0);
    AddAttribute(L"currentThreads", &currentThreads, 0);
    AddAttribute(L"unprocessedDataCount", &unprocessedDataCount, 0);
    AddAttribute(L"totalDequeueCount", &totalDequeueCount, 0LL);
    AddAttribute(L"totalDequeueTimeInUs", &totalDequeueTimeInUs, 0LL);
}
CPlatformSpecifiedThreadPoolObject::~CPlatformSpecifiedThreadPoolObject() = default;

CPlatformSpecifiedThreadPoolEvent::CPlatformSpecifiedThreadPoolEvent() : QoaCore::XMLObject(false, true)
{
    // All six pools share one type, so this table pairs each member with its own element name. The
    // loop applies initElementName before AddChild registers the child, which is what tells the
    // same-typed children apart. The array holds only pointers and string literals and is needed
    // only during construction.
    const std::pair<CPlatformSpecifiedThreadPoolObject*, const char*> pools[] = {
        {&syncThreadPool, "syncThreadPool"},
        {&asyncThreadPool, "asyncThreadPool"},
        {&singleThreadPool, "singleThreadPool"},
        {&syncProcessThreadPool, "syncProcessThreadPool"},
        {&syncFileThreadPool, "syncFileThreadPool"},
        {&asyncCommonThreadPool, "asyncCommonThreadPool"}};
    for (const auto& p : pools) {
        p.first->initElementName(p.second);
        AddChild(p.first);
    }
    // These counters are registered after the six children, and mode defaults to 0 like the rest.
    AddAttribute(L"maxConcurrentEventCount", &maxConcurrentEventCount, 0);
    AddAttribute(L"concurrentEventCount", &concurrentEventCount, 0);
    AddAttribute(L"dropEventCount", &dropEventCount, 0);
    AddAttribute(L"mode", &mode, 0);
}
CPlatformSpecifiedThreadPoolEvent::~CPlatformSpecifiedThreadPoolEvent() = default;

CPlatformSpecifiedIPCStatusEvent::CPlatformSpecifiedIPCStatusEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"numOfActiveCmdThreads", &numOfActiveCmdThreads, 0);
    AddAttribute(L"numOfActiveCmdThreadsOverTimeout", &numOfActiveCmdThreadsOverTimeout, 0);
}
CPlatformSpecifiedIPCStatusEvent::~CPlatformSpecifiedIPCStatusEvent() = default;

// Mostly int status values defaulting to 0. kernelVersion, the two RegEvents fields and the two
// livepatch status fields have no default.
CPlatformSpecifiedRealTimeHookEvent::CPlatformSpecifiedRealTimeHookEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"kernelVersion", &kernelVersion);
    AddAttribute(L"realTimeHookSupported", &realTimeHookSupported, 0);
    AddAttribute(L"realTimeHookEnabled", &realTimeHookEnabled, 0);
    AddAttribute(L"kspFound", &kspFound, 0);
    AddAttribute(L"realTimeHookInstalled", &realTimeHookInstalled, 0);
    AddAttribute(L"realTimeHookState", &realTimeHookState, 0);
    AddAttribute(L"realTimeHookRegEvents", &realTimeHookRegEvents);
    AddAttribute(L"nativeHookEnabled", &nativeHookEnabled, 0);
    AddAttribute(L"nativeHookFanotifySupported", &nativeHookFanotifySupported, 0);
    AddAttribute(L"nativeHookFanotifyInstalled", &nativeHookFanotifyInstalled, 0);
    AddAttribute(L"nativeHookFanotifyState", &nativeHookFanotifyState, 0);
    AddAttribute(L"nativeHookFanotifyRegEvents", &nativeHookFanotifyRegEvents);
    AddAttribute(L"nativeHookEBPFRunning", &nativeHookEBPFRunning, 0);
    AddAttribute(L"nativeHookEBPFPatterns", &nativeHookEBPFPatterns, 0);
    AddAttribute(L"nativeHookEBPFLoadedPatterns", &nativeHookEBPFLoadedPatterns, 0);
    AddAttribute(L"driverOffline", &driverOffline, 0);
    AddAttribute(L"driverFallback", &driverFallback, 0);
    AddAttribute(L"drvLivepatchKyhookStatus", &drvLivepatchKyhookStatus);
    AddAttribute(L"sysLivepatchKyhookStatus", &sysLivepatchKyhookStatus);
}
CPlatformSpecifiedRealTimeHookEvent::~CPlatformSpecifiedRealTimeHookEvent() = default;

// A single string attribute, registered without a default.
CPlatformSpecifiedBmMetricsEvent::CPlatformSpecifiedBmMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"metricsReport", &metricsReport);
}
CPlatformSpecifiedBmMetricsEvent::~CPlatformSpecifiedBmMetricsEvent() = default;

// One int setting, defaulting to 0.
CLinuxContainerConfigMetrics::CLinuxContainerConfigMetrics() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"containerProtection", &containerProtection, 0);
}
CLinuxContainerConfigMetrics::~CLinuxContainerConfigMetrics() = default;

// Six exclusion attributes, all registered without a default.
CLinuxKernelExclusion::CLinuxKernelExclusion() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"file", &file);
    AddAttribute(L"dir", &dir);
    AddAttribute(L"process", &process);
    AddAttribute(L"fileAll", &fileAll);
    AddAttribute(L"dirAll", &dirAll);
    AddAttribute(L"processAll", &processAll);
}
CLinuxKernelExclusion::~CLinuxKernelExclusion() = default;

// Has no attributes of its own, only the two children container and kernelExclusion.
CPlatformSpecifiedConfigMetrics::CPlatformSpecifiedConfigMetrics() : QoaCore::XMLObject(false, true)
{
    AddChild(&container);
    AddChild(&kernelExclusion);
}
CPlatformSpecifiedConfigMetrics::~CPlatformSpecifiedConfigMetrics() = default;

// Children are attached first, then name is registered and at once given its text by ShowName, so
// a newly built object already carries the name.
CPlatformSpecifiedMetricsEvent::CPlatformSpecifiedMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddChild(&am);
    AddChild(&telemetry);
    AddChild(&eventProvider);
    AddChild(&processStatus);
    AddChild(&threadPoolEvent);
    AddChild(&ipcStatus);
    AddChild(&realTimeHook);
    AddChild(&bm);
    AddChild(&config);
    AddAttribute(L"name", &name);
    ShowName();
}
CPlatformSpecifiedMetricsEvent::~CPlatformSpecifiedMetricsEvent() = default;

// Report content of this product, not a probe of the running system.
void CPlatformSpecifiedMetricsEvent::ShowName()
{
    // Both the constructor and SetToDefaults call this, so name holds the same literal after
    // either one.
    SetShownUtf8(*this, name, "Solaris");
}

// ShowName runs after the base reset, so name ends with its literal whatever the base reset does
// to attributes; swapping the two calls would let the reset have the last word.
void CPlatformSpecifiedMetricsEvent::SetToDefaults()
{
    QoaCore::XMLObject::SetToDefaults();
    ShowName();
}

// Root of the metrics tree: six children, then a state value and two timestamps, all with 0LL
// defaults.
CMetricsEvent::CMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddChild(&im);
    AddChild(&sensor);
    AddChild(&ac);
    AddChild(&am);
    AddChild(&platform);
    AddChild(&metaInv);
    AddAttribute(L"QospState", &QospState, 0LL);
    AddAttribute(L"startTimeInUs", &startTimeInUs, 0LL);
    AddAttribute(L"currentTimeInUs", &currentTimeInUs, 0LL);
}
CMetricsEvent::~CMetricsEvent() = default;

// Same empty XMLObjectList(false, false) shape as CAcMetricsEvents.
CMetricsEvents::CMetricsEvents() : QoaCore::XMLObjectList(false, false) {}
CMetricsEvents::~CMetricsEvents() = default;

}  // namespace QoaPluginAm
