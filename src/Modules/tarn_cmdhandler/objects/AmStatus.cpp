/*
 * Builds the AM status and request nodes. CAmScanStatus adds moduleStatus to QoaCore::CScanStatus,
 * and CAmStatus adds six more attributes on top, so a CAmStatus carries the base status attributes
 * plus all seven. The other nodes bind their own attributes, and CAmRequest also attaches two
 * nested nodes.
 */
#include "QoaPluginAm/AmStatus.h"

namespace QoaPluginAm {

CAmScanStatus::CAmScanStatus() : QoaCore::CScanStatus()
{
    AddAttribute(L"moduleStatus", &moduleStatus, 0);
}
CAmScanStatus::~CAmScanStatus() = default;

CAmStatus::CAmStatus() : CAmScanStatus()
{
    AddAttribute(L"imScanStatus", &imScanStatus, 0);
    AddAttribute(L"imScanType", &imScanType, 0);
    AddAttribute(L"rcScanStatus", &rcScanStatus, 0);
    AddAttribute(L"sapAdapterOutOfDate", &sapAdapterOutOfDate, false);
    AddAttribute(L"driverOfflineReason", &driverOfflineReason, 0);
    AddAttribute(L"driverFallback", &driverFallback, false);
}
CAmStatus::~CAmStatus() = default;

CQovaStatus::CQovaStatus() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"qoamModulesReady", &qoamModulesReady, false);
}
CQovaStatus::~CQovaStatus() = default;

CAmSpecifiedScanDirectoryList::CAmSpecifiedScanDirectoryList() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"pathlist", &pathlist);
    // Unlike include_system_scan, is_shell_scan is bound without a default.
    AddAttribute(L"is_shell_scan", &is_shell_scan);
    AddAttribute(L"include_system_scan", &include_system_scan, false);
}
CAmSpecifiedScanDirectoryList::~CAmSpecifiedScanDirectoryList() = default;

CAmSpecifiedScanProcessList::CAmSpecifiedScanProcessList() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"scanAll", &scanAll, false);
}
CAmSpecifiedScanProcessList::~CAmSpecifiedScanProcessList() = default;

// cmd is bound as an attribute, while targets and processMemoryScan are nested child nodes.
CAmRequest::CAmRequest() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"cmd", &cmd);
    AddChild(&targets);
    AddChild(&processMemoryScan);
}
CAmRequest::~CAmRequest() = default;

}  // namespace QoaPluginAm
