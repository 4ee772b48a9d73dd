/*
 * Defines a metrics record whose fields are counters grouped by prefix (inventory, import, report,
 * evt, ac, ctrl, eng, scan), plus a list type to carry such records. The constructor registers
 * each counter as an XML attribute with a 0LL default. The exceptions are an int status, a bool
 * scan flag and one string holding the engine name. The engine name is the only field with a
 * setter here, and it goes through the shared SetShownUtf8 helper declared in AmMetricsText.h.
 */
#include "AmMetricsText.h"
#include "QoaPluginAm/AmMetrics.h"

namespace QoaPluginAm {

// Built on CAmObject rather than on XMLObject directly, so these attributes are added after the
// CAmObject base is constructed.
CAcMetricsEvent::CAcMetricsEvent() : CAmObject()
{
    // The status is registered with an int literal 0, unlike the 0LL of the counters after it.
    AddAttribute(L"inventoryBuildStatus", &inventoryBuildStatus, 0);
    // Start and end of the inventory scan are kept as two separate values; nothing here computes a
    // duration from them.
    AddAttribute(L"inventoryScanTimeStart", &inventoryScanTimeStart, 0LL);
    AddAttribute(L"inventoryScanTimeEnd", &inventoryScanTimeEnd, 0LL);
    AddAttribute(L"inventoryDriveVisited", &inventoryDriveVisited, 0LL);
    AddAttribute(L"inventoryAdsVisited", &inventoryAdsVisited, 0LL);
    AddAttribute(L"inventoryCloudFileVisited", &inventoryCloudFileVisited, 0LL);
    AddAttribute(L"inventoryFolderVisited", &inventoryFolderVisited, 0LL);
    AddAttribute(L"inventoryItemsVisited", &inventoryItemsVisited, 0LL);
    AddAttribute(L"inventoryItemsInventoried", &inventoryItemsInventoried, 0LL);
    AddAttribute(L"inventoryBytesInventoried", &inventoryBytesInventoried, 0LL);
    AddAttribute(L"inventoryAborted", &inventoryAborted, 0LL);
    AddAttribute(L"inventoryHashError", &inventoryHashError, 0LL);
    AddAttribute(L"inventoryStoreItemError", &inventoryStoreItemError, 0LL);
    // The import total sits beside separate success and failure counts. The constructor does not
    // tie them together, so nothing here makes importSuccess plus importFail equal importCount.
    AddAttribute(L"importCount", &importCount, 0LL);
    AddAttribute(L"importSuccess", &importSuccess, 0LL);
    AddAttribute(L"importFail", &importFail, 0LL);
    AddAttribute(L"inventoryReportSent", &inventoryReportSent, 0LL);
    AddAttribute(L"inventoryReportError", &inventoryReportError, 0LL);
    // Report outcomes (sent, error, dedup, dropped, in queue) are independent attributes, with no
    // total derived from them.
    AddAttribute(L"eventReportSent", &eventReportSent, 0LL);
    AddAttribute(L"eventReportError", &eventReportError, 0LL);
    AddAttribute(L"eventReportDedup", &eventReportDedup, 0LL);
    AddAttribute(L"eventReportDropped", &eventReportDropped, 0LL);
    AddAttribute(L"eventReportInQueue", &eventReportInQueue, 0LL);
    // For process creation and mapping, the Handled variants are separate attributes from the
    // plain totals and are not computed from them.
    AddAttribute(L"evtPreCreateProcess", &evtPreCreateProcess, 0LL);
    AddAttribute(L"evtPreCreateProcessEx", &evtPreCreateProcessEx, 0LL);
    AddAttribute(L"evtPreCreateProcessHandled", &evtPreCreateProcessHandled, 0LL);
    AddAttribute(L"evtPreMmapProcess", &evtPreMmapProcess, 0LL);
    AddAttribute(L"evtPreMmapProcessHandled", &evtPreMmapProcessHandled, 0LL);
    AddAttribute(L"evtPreCreateProcessWithCmdLine", &evtPreCreateProcessWithCmdLine, 0LL);
    // Process decision counters split allow outcomes by cache, building, ruleset import and plain
    // allow, next to block counts and per-kind error counts.
    AddAttribute(L"acProcessAllowCache", &acProcessAllowCache, 0LL);
    AddAttribute(L"acProcessAllowBuilding", &acProcessAllowBuilding, 0LL);
    AddAttribute(L"acProcessAllowImportingRuleset", &acProcessAllowImportingRuleset, 0LL);
    AddAttribute(L"acProcessAllow", &acProcessAllow, 0LL);
    AddAttribute(L"acProcessBlock", &acProcessBlock, 0LL);
    AddAttribute(L"acProcessBlockUnrecognized", &acProcessBlockUnrecognized, 0LL);
    AddAttribute(L"acProcessAllowUnrecognizedDetectOnly", &acProcessAllowUnrecognizedDetectOnly, 0LL);
    AddAttribute(L"acProcessErrorHash", &acProcessErrorHash, 0LL);
    AddAttribute(L"acProcessErrorSid", &acProcessErrorSid, 0LL);
    AddAttribute(L"acProcessErrorFileInfo", &acProcessErrorFileInfo, 0LL);
    AddAttribute(L"acProcessErrorLongPath", &acProcessErrorLongPath, 0LL);
    AddAttribute(L"acProcessHashCount", &acProcessHashCount, 0LL);
    // File event counters, each registered on its own with a 0LL default.
    AddAttribute(L"evtFilePreCreate", &evtFilePreCreate, 0LL);
    AddAttribute(L"evtFilePreCreateHandled", &evtFilePreCreateHandled, 0LL);
    AddAttribute(L"evtFilePostClose", &evtFilePostClose, 0LL);
    AddAttribute(L"evtFilePostChmod", &evtFilePostChmod, 0LL);
    AddAttribute(L"evtFileRename", &evtFileRename, 0LL);
    AddAttribute(L"evtFileCloudFileIgnore", &evtFileCloudFileIgnore, 0LL);
    AddAttribute(L"evtFileRemoteFileIgnore", &evtFileRemoteFileIgnore, 0LL);
    AddAttribute(L"evtFileCloudFileExecution", &evtFileCloudFileExecution, 0LL);
    AddAttribute(L"evtFileRemoteFileExecution", &evtFileRemoteFileExecution, 0LL);
    AddAttribute(L"evtFileNotInterestedFile", &evtFileNotInterestedFile, 0LL);
    // File decision counters mirror the process group, with lockdown, detect-only and drift
    // outcomes added.
    AddAttribute(L"acFileAllowCache", &acFileAllowCache, 0LL);
    AddAttribute(L"acFileAllowBuilding", &acFileAllowBuilding, 0LL);
    AddAttribute(L"acFileAllowImportingRuleset", &acFileAllowImportingRuleset, 0LL);
    AddAttribute(L"acFileAllow", &acFileAllow, 0LL);
    AddAttribute(L"acFileBlock", &acFileBlock, 0LL);
    AddAttribute(L"acFileUnrecognizedLockdown", &acFileUnrecognizedLockdown, 0LL);
    AddAttribute(L"acFileUnrecognizedDetectOnly", &acFileUnrecognizedDetectOnly, 0LL);
    AddAttribute(L"acFileDrift", &acFileDrift, 0LL);
    AddAttribute(L"acFileErrorHash", &acFileErrorHash, 0LL);
    AddAttribute(L"acFileProcessImgPath", &acFileProcessImgPath, 0LL);
    AddAttribute(L"acFileErrorFileInfo", &acFileErrorFileInfo, 0LL);
    AddAttribute(L"acFileHashCount", &acFileHashCount, 0LL);
    // The container variants repeat event names from the groups above with a FromContainer suffix
    // and are attributes of their own, not subsets computed from the totals.
    AddAttribute(L"evtFilePreCreateFromContainer", &evtFilePreCreateFromContainer, 0LL);
    AddAttribute(L"evtFilePostCloseFromContainer", &evtFilePostCloseFromContainer, 0LL);
    AddAttribute(L"evtFilePostChmodFromContainer", &evtFilePostChmodFromContainer, 0LL);
    AddAttribute(L"evtFilePostRenameFromContainer", &evtFilePostRenameFromContainer, 0LL);
    AddAttribute(L"evtPreCreateProcessFromContainer", &evtPreCreateProcessFromContainer, 0LL);
    AddAttribute(L"evtPreMmapProcessFromContainer", &evtPreMmapProcessFromContainer, 0LL);
    AddAttribute(L"ctrlInterpreterMatched", &ctrlInterpreterMatched, 0LL);
    AddAttribute(L"ctrlMsiInstallationMatched", &ctrlMsiInstallationMatched, 0LL);
    AddAttribute(L"ctrlNotInFixedDriveForWL", &ctrlNotInFixedDriveForWL, 0LL);
    // Separate drop counters for file and process events, one for each report queue.
    AddAttribute(L"ctrlDropFileEvtReportQueueFull", &ctrlDropFileEvtReportQueueFull, 0LL);
    AddAttribute(L"ctrlDropProcessEvtReportQueueFull", &ctrlDropProcessEvtReportQueueFull, 0LL);
    // acengine is registered with no default and is written only through SetACEngine below.
    AddAttribute(L"acengine", &acengine);
    // Engine calls are counted in pairs, each operation followed by its Error counter, for example
    // engStart then engStartError. This pairing holds through engFlushDbBufferError.
    AddAttribute(L"engStart", &engStart, 0LL);
    AddAttribute(L"engStartError", &engStartError, 0LL);
    AddAttribute(L"engStop", &engStop, 0LL);
    AddAttribute(L"engStopError", &engStopError, 0LL);
    AddAttribute(L"engStoreItem", &engStoreItem, 0LL);
    AddAttribute(L"engStoreItemError", &engStoreItemError, 0LL);
    AddAttribute(L"engAppCtl", &engAppCtl, 0LL);
    AddAttribute(L"engAppCtlError", &engAppCtlError, 0LL);
    AddAttribute(L"engGetInventory", &engGetInventory, 0LL);
    AddAttribute(L"engGetInventoryError", &engGetInventoryError, 0LL);
    AddAttribute(L"engSetRuleset", &engSetRuleset, 0LL);
    AddAttribute(L"engSetRulesetError", &engSetRulesetError, 0LL);
    AddAttribute(L"engGetMetrics", &engGetMetrics, 0LL);
    AddAttribute(L"engGetMetricsError", &engGetMetricsError, 0LL);
    AddAttribute(L"engSetConfig", &engSetConfig, 0LL);
    AddAttribute(L"engSetConfigError", &engSetConfigError, 0LL);
    AddAttribute(L"engPurgeDb", &engPurgeDb, 0LL);
    AddAttribute(L"engPurgeDbError", &engPurgeDbError, 0LL);
    AddAttribute(L"engFlushDbBuffer", &engFlushDbBuffer, 0LL);
    AddAttribute(L"engFlushDbBufferError", &engFlushDbBufferError, 0LL);
    // acScanSuccess is a bool defaulting to false, while the two scan counters after it use 0LL;
    // CIMMetricsEvent registers its scanSuccess with 0LL instead.
    AddAttribute(L"acScanSuccess", &acScanSuccess, false);
    AddAttribute(L"acScanRetries", &acScanRetries, 0LL);
    AddAttribute(L"acScanFailedDirs", &acScanFailedDirs, 0LL);
}
CAcMetricsEvent::~CAcMetricsEvent() = default;

// Takes raw UTF-8 and passes both this object and the acengine field to SetShownUtf8, the helper
// also used by the setters in AmMetricsEvent.cpp. The conversion and the attribute handling happen
// inside that helper.
void CAcMetricsEvent::SetACEngine(const char* utf8)
{
    SetShownUtf8(*this, acengine, utf8);
}

// List type with no members of its own, built as XMLObjectList(false, false) unlike the (true,
// false) lists of the configuration objects.
CAcMetricsEvents::CAcMetricsEvents() : QoaCore::XMLObjectList(false, false) {}
CAcMetricsEvents::~CAcMetricsEvents() = default;

}  // namespace QoaPluginAm
