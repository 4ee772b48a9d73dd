/*
 * Defines the scan-configuration and engine metrics nodes. Boolean and integer attributes are
 * bound with false or 0 defaults, and text attributes are bound without one. The text setters go
 * through SetShownUtf8, so a null or invalid UTF-8 argument gives an empty but shown value. Parent
 * nodes build the tree only with AddChild: CAmMetricsEvent attaches scanConfiguration and zenta,
 * CScanConfigurationMetrics attaches realtimeScan and patternVersion, and
 * CRTScanConfigurationMetrics attaches behaviorMonitor and machineLearning.
 */
#include "AmMetricsText.h"
#include "QoaPluginAm/AmMetrics.h"

namespace QoaPluginAm {

CBMConfigurationMetrics::CBMConfigurationMetrics() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"skellEnabled", &skellEnabled, false);
    AddAttribute(L"skellReportEnabled", &skellReportEnabled, false);
}
CBMConfigurationMetrics::~CBMConfigurationMetrics() = default;

CMLConfigurationMetrics::CMLConfigurationMetrics() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"veltoxFileScanEnabled", &veltoxFileScanEnabled, false);
}
CMLConfigurationMetrics::~CMLConfigurationMetrics() = default;

// The children are attached before this node's own attributes are bound.
CRTScanConfigurationMetrics::CRTScanConfigurationMetrics() : QoaCore::XMLObject(false, true)
{
    AddChild(&behaviorMonitor);
    AddChild(&machineLearning);
    AddAttribute(L"scanEnabled", &scanEnabled, false);
    AddAttribute(L"scanSchedule", &scanSchedule);
}
CRTScanConfigurationMetrics::~CRTScanConfigurationMetrics() = default;

// A null or invalid UTF-8 schedule is stored as an empty value, yet the attribute is still marked
// shown.
void CRTScanConfigurationMetrics::SetScanSchedule(const char* utf8)
{
    SetShownUtf8(*this, scanSchedule, utf8);
}

CPatternVersionMetrics::CPatternVersionMetrics() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"kycprVer", &kycprVer);
    AddAttribute(L"kybmlopVer", &kybmlopVer);
    AddAttribute(L"kyrdctVer", &kyrdctVer);
    AddAttribute(L"kybmfLocalVer", &kybmfLocalVer);
}
CPatternVersionMetrics::~CPatternVersionMetrics() = default;

void CPatternVersionMetrics::SetKycprVer(const char* utf8)
{
    SetShownUtf8(*this, kycprVer, utf8);
}

void CPatternVersionMetrics::SetKybmfLocalVer(const char* utf8)
{
    SetShownUtf8(*this, kybmfLocalVer, utf8);
}

CScanConfigurationMetrics::CScanConfigurationMetrics() : QoaCore::XMLObject(false, true)
{
    AddChild(&realtimeScan);
    AddChild(&patternVersion);
}
CScanConfigurationMetrics::~CScanConfigurationMetrics() = default;

// The three integer flags default to 0; of the three text attributes, only metrics and telemetry
// get setters in this file.
CZentaEngineMetrics::CZentaEngineMetrics() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"scanFlag", &scanFlag, 0);
    AddAttribute(L"disableReason", &disableReason, 0);
    AddAttribute(L"telemetryEnable", &telemetryEnable, 0);
    AddAttribute(L"metrics", &metrics);
    AddAttribute(L"telemetry", &telemetry);
    AddAttribute(L"psmetric", &psmetric);
}
CZentaEngineMetrics::~CZentaEngineMetrics() = default;

void CZentaEngineMetrics::SetMetrics(const char* utf8)
{
    SetShownUtf8(*this, metrics, utf8);
}

void CZentaEngineMetrics::SetTelemetry(const char* utf8)
{
    SetShownUtf8(*this, telemetry, utf8);
}

CCommonZentaMetrics::CCommonZentaMetrics() : QoaCore::XMLObject(false, true)
{
    AddChild(&zentaEngine);
}
CCommonZentaMetrics::~CCommonZentaMetrics() = default;

// Binds no attributes of its own; the two attached members make up the whole content of this
// event.
CAmMetricsEvent::CAmMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddChild(&scanConfiguration);
    AddChild(&zenta);
}
CAmMetricsEvent::~CAmMetricsEvent() = default;

// Binds one boolean and three integer counters, which start at false and 0.
CODScanLinuxMetricsEvent::CODScanLinuxMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"mtOdsEnabled", &mtOdsEnabled, false);
    AddAttribute(L"numOfThreadScanCount", &numOfThreadScanCount, 0);
    AddAttribute(L"numOfQueuedTask", &numOfQueuedTask, 0);
    AddAttribute(L"numOfBypassScan", &numOfBypassScan, 0);
}
CODScanLinuxMetricsEvent::~CODScanLinuxMetricsEvent() = default;

// Only attaches odsScan; this platform-specific AM event has no attributes of its own.
CPlatformSpecifiedAMMetricsEvent::CPlatformSpecifiedAMMetricsEvent() : QoaCore::XMLObject(false, true)
{
    AddChild(&odsScan);
}
CPlatformSpecifiedAMMetricsEvent::~CPlatformSpecifiedAMMetricsEvent() = default;

}  // namespace QoaPluginAm
