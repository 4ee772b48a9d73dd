/*
 * Builds the anti-malware settings tree: CAmSetting attaches six setting groups as children, and
 * each group binds its members to named XML attributes in its constructor. Most booleans default
 * to false and most numbers to 0. The exceptions are nimbleScanServerCheckTimes, which starts at
 * 1, and enableDeleteActionBackup, which starts true. Members such as the server lists, proxy
 * fields and file-system type lists are bound without defaults.
 */
#include "QoaPluginAm/AmSetting.h"

namespace QoaPluginAm {

// Both space limits and the file-size limit start at 0, next to an auto-purge switch that starts
// off.
CAmQuarantineSetting::CAmQuarantineSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"maxQuarantinedSpaceMB", &maxQuarantinedSpaceMB, 0);
    AddAttribute(L"maxGuestQuarantinedSpaceMB", &maxGuestQuarantinedSpaceMB, 0);
    AddAttribute(L"maxQuarantinedFileSizeBytes", &maxQuarantinedFileSizeBytes, 0);
    AddAttribute(L"enableAutoPurgeQuarantinedFolder", &enableAutoPurgeQuarantinedFolder, false);
}
CAmQuarantineSetting::~CAmQuarantineSetting() = default;

CAmPELKSetting::CAmPELKSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"nimbleScanEnabled", &nimbleScanEnabled, false);
    AddAttribute(L"nimbleScanServers", &nimbleScanServers);
    AddAttribute(L"useGlobalScanServer", &useGlobalScanServer, false);
    AddAttribute(L"globalScanServer", &globalScanServer);
    AddAttribute(L"disableVerifyPeer", &disableVerifyPeer, false);
    AddAttribute(L"nimbleScanProxyIDForGlobal", &nimbleScanProxyIDForGlobal, 0);
    AddAttribute(L"nimbleScanAllowFallbackToGlobal", &nimbleScanAllowFallbackToGlobal, false);
    // This is the only numeric default of 1 in the file; the other counters here start at 0.
    AddAttribute(L"nimbleScanServerCheckTimes", &nimbleScanServerCheckTimes, 1);
    AddAttribute(L"proxyHost", &proxyHost);
    AddAttribute(L"proxyEnable", &proxyEnable, false);
    AddAttribute(L"proxyUser", &proxyUser);
    AddAttribute(L"proxyPasswd", &proxyPasswd);
    AddAttribute(L"proxyAuth", &proxyAuth, false);
    AddAttribute(L"proxyPort", &proxyPort, 0);
}
CAmPELKSetting::~CAmPELKSetting() = default;

CAmAntiSpywareSetting::CAmAntiSpywareSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"approvedListEnabled", &approvedListEnabled, false);
    AddAttribute(L"approvedSpywares", &approvedSpywares);
}
CAmAntiSpywareSetting::~CAmAntiSpywareSetting() = default;

// multiThreadScanCount is bound separately from the multiThreadScan switch, and nothing here ties
// the two together.
CAmScanLimitationSetting::CAmScanLimitationSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"maxFileScanSize", &maxFileScanSize, 0);
    AddAttribute(L"multiThreadScan", &multiThreadScan, false);
    AddAttribute(L"multiThreadScanCount", &multiThreadScanCount, 0);
}
CAmScanLimitationSetting::~CAmScanLimitationSetting() = default;

CAmScanOptionSetting::CAmScanOptionSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"enableOvraRTSWriteEventDeferredScan", &enableOvraRTSWriteEventDeferredScan, false);
    AddAttribute(L"enableWriteDeferredScan", &enableWriteDeferredScan, false);
    AddAttribute(L"skipFileSystemTypeListForOnDemandScan", &skipFileSystemTypeListForOnDemandScan);
    AddAttribute(L"skipFileSystemTypeListForRTScan", &skipFileSystemTypeListForRTScan);
    AddAttribute(L"disabledGlasswatchEventIDList", &disabledGlasswatchEventIDList);
    AddAttribute(L"eventDenyListEnabled", &eventDenyListEnabled, false);
    AddAttribute(L"zentaRationalScanMode", &zentaRationalScanMode, 0);
    // This is the only attribute in the file whose default is true.
    AddAttribute(L"enableDeleteActionBackup", &enableDeleteActionBackup, true);
}
CAmScanOptionSetting::~CAmScanOptionSetting() = default;

// Repeats the two steps of SetShownUtf8 by hand: it decodes the UTF-8, where null or invalid input
// gives an empty value, then clears the attribute's null flag so the attribute is shown.
void CAmScanOptionSetting::SetSkipODSFileSystemType(const char* utf8)
{
    skipFileSystemTypeListForOnDemandScan = QoaCore::FromUtf8OrEmpty(utf8);
    SetAttributeNull(&skipFileSystemTypeListForOnDemandScan, false);
}

CAmZentaXSetting::CAmZentaXSetting() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"scanEnabled", &scanEnabled, false);
    AddAttribute(L"fetchPatternWithNewAuid", &fetchPatternWithNewAuid, false);
    AddAttribute(L"whiteParentProcessEnabled", &whiteParentProcessEnabled, false);
    AddAttribute(L"enableZentaxAssessmentMode", &enableZentaxAssessmentMode, false);
}
CAmZentaXSetting::~CAmZentaXSetting() = default;

// Binds no attributes itself; each setting group is a member node attached here, so a new group
// needs both a member and an AddChild call.
CAmSetting::CAmSetting() : QoaCore::XMLObject(false, true)
{
    AddChild(&pelkSetting);
    AddChild(&quarantineSetting);
    AddChild(&antiSpywareSetting);
    AddChild(&scanLimitationSetting);
    AddChild(&scanOptionSetting);
    AddChild(&zentaXSetting);
}
CAmSetting::~CAmSetting() = default;

}  // namespace QoaPluginAm
