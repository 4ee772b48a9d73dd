/*
 * Defines the provider side of the metrics tree: a common counter node, a per-module plugin event,
 * per-category Linux event nodes, and nodes that carry telemetry and sensor text. Counters reach
 * their attributes through SetShown. Texts go through SetShownUtf8, which stores the decoded
 * UTF-8, or an empty value for null or invalid input, and marks the attribute shown. Container
 * constructors only attach member nodes with AddChild, so the shape of the tree is fixed at
 * construction.
 */
#include "AmMetricsText.h"
#include "QoaPluginAm/AmMetrics.h"

namespace QoaPluginAm {

CProviderCommonMetrics::CProviderCommonMetrics() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"totalCount", &totalCount, 0LL);
    AddAttribute(L"totalTimeInUs", &totalTimeInUs, 0LL);
    AddAttribute(L"otherNsTotalCount", &otherNsTotalCount, 0LL);
    AddAttribute(L"otherNsTotalTimeInUs", &otherNsTotalTimeInUs, 0LL);
}
CProviderCommonMetrics::~CProviderCommonMetrics() = default;

void CProviderCommonMetrics::SetMetrics(long long count, long long time)
{
    SetShown(*this, totalCount, count);
    SetShown(*this, totalTimeInUs, time);
}

// Fills only the other-namespace pair; totalCount and totalTimeInUs keep whatever they held
// before.
void CProviderCommonMetrics::SetOtherNsMetrics(long long count, long long time)
{
    SetShown(*this, otherNsTotalCount, count);
    SetShown(*this, otherNsTotalTimeInUs, time);
}

// Entry i names modules[i], so the order of this table is the order in which the module nodes are
// attached.
const char* const CProviderLinuxPluginMetricsEvent::kModuleNames[kModuleCount] = {
    "Am", "Ac", "Im", "Sensor", "BmEngine", "MetaInv", "Tolvan", "Quenk"};

// Each module node gets its element name from the table before it is attached as a child of this
// event.
CProviderLinuxPluginMetricsEvent::CProviderLinuxPluginMetricsEvent() : CMetricsLinuxItemPerf()
{
    for (size_t i = 0; i < kModuleCount; ++i) {
        modules[i].initElementName(kModuleNames[i]);
        AddChild(&modules[i]);
    }
}
CProviderLinuxPluginMetricsEvent::~CProviderLinuxPluginMetricsEvent() = default;

// Each Linux event class owns a static name table and hands it to the shared
// CProviderLinuxEventsMetrics base; the file, process and network tables hold 12, 13 and 4 names.
const char* const CProviderLinuxFileMetricsEvent::kEventNames[12] = {
    "fileCreated", "fileTryOpen",  "fileOpened",   "fileModified", "fileTryDelete", "fileDeleted",
    "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned",  "fileTryRename", "fileRenamed"};
const char* const CProviderLinuxProcMetricsEvent::kEventNames[13] = {
    "procCommon",        "procCreatePre", "procCreatePost", "procClonePre",     "procClonePost",
    "procTerminatePre",  "procTerminatePost", "procMmapPre", "procMmapPost",    "procModifyPre",
    "procModifyMemPre",  "procModifyRegsPre", "procModifyProcPre"};
const char* const CProviderLinuxNetMetricsEvent::kEventNames[4] = {"netDnsQueryPre", "netConnectPre",
                                                                   "netListenPost", "netAcceptPost"};

CProviderLinuxFileMetricsEvent::CProviderLinuxFileMetricsEvent() : CProviderLinuxEventsMetrics(kEventNames) {}
CProviderLinuxFileMetricsEvent::~CProviderLinuxFileMetricsEvent() = default;
CProviderLinuxProcMetricsEvent::CProviderLinuxProcMetricsEvent() : CProviderLinuxEventsMetrics(kEventNames) {}
CProviderLinuxProcMetricsEvent::~CProviderLinuxProcMetricsEvent() = default;
CProviderLinuxNetMetricsEvent::CProviderLinuxNetMetricsEvent() : CProviderLinuxEventsMetrics(kEventNames) {}
CProviderLinuxNetMetricsEvent::~CProviderLinuxNetMetricsEvent() = default;

// Binds no attributes of its own; it only attaches the three event-category nodes.
CProviderLinuxDeliveryMetrics::CProviderLinuxDeliveryMetrics() : QoaCore::XMLObject(false, true)
{
    AddChild(&fileEvents);
    AddChild(&processEvents);
    AddChild(&networkEvents);
}
CProviderLinuxDeliveryMetrics::~CProviderLinuxDeliveryMetrics() = default;
CProviderLinuxSyncMetrics::~CProviderLinuxSyncMetrics() = default;
CProviderLinuxAsyncMetrics::~CProviderLinuxAsyncMetrics() = default;

// Attaches sync and async as children and binds no attributes here.
CPlatformSpecifiedProviderMetricsEvent::CPlatformSpecifiedProviderMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddChild(&sync);
    AddChild(&async);
}
CPlatformSpecifiedProviderMetricsEvent::~CPlatformSpecifiedProviderMetricsEvent() = default;

CTelemetryMetricsEvent::CTelemetryMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"topNScannedFiles", &topNScannedFiles);
    AddAttribute(L"topNBusyProcess", &topNBusyProcess);
    AddAttribute(L"topNDirPath", &topNDirPath);
}
CTelemetryMetricsEvent::~CTelemetryMetricsEvent() = default;

// A null or non-UTF-8 argument still marks topNScannedFiles shown, with an empty value.
void CTelemetryMetricsEvent::SetTopNScannedFiles(const char* utf8)
{
    SetShownUtf8(*this, topNScannedFiles, utf8);
}

void CTelemetryMetricsEvent::SetTopNBusyProcess(const char* utf8)
{
    SetShownUtf8(*this, topNBusyProcess, utf8);
}

void CTelemetryMetricsEvent::SetTopNDirPath(const char* utf8)
{
    SetShownUtf8(*this, topNDirPath, utf8);
}

CSensorMetricsEvent::CSensorMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"metricsReport", &metricsReport);
}
CSensorMetricsEvent::~CSensorMetricsEvent() = default;

// Follows the same rule as the telemetry setters: null or invalid input leaves metricsReport empty
// but shown.
void CSensorMetricsEvent::SetMetricsReport(const char* utf8)
{
    SetShownUtf8(*this, metricsReport, utf8);
}

}  // namespace QoaPluginAm
