// Status and request documents: AmStatus, QovaStatus and the scan Request.
// Members are named as their attributes; see the constructors for binding order.
#pragma once

#include "QoaCore/ScanStatus.h"
#include "QoaCore/XMLObject.h"

namespace QoaPluginAm {

// CScanStatus's scanning, scanStatus and scanType come first.
class CAmScanStatus : public QoaCore::CScanStatus {
public:
    // This class adds one attribute to the three inherited from CScanStatus. Its static
    // ElementName hides the base one, so the tag a static call gets depends on which class name
    // qualifies the call.
    CAmScanStatus();
    ~CAmScanStatus() override;
    static const wchar_t* ElementName() { return L"AmScanStatus"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int moduleStatus;
};

class CAmStatus : public CAmScanStatus {
public:
    // GetElementName is virtual, so a CAmStatus reached through a CAmScanStatus or CScanStatus
    // reference still reports "AmStatus". A static CAmScanStatus::ElementName() call still gives
    // "AmScanStatus".
    CAmStatus();
    ~CAmStatus() override;
    static const wchar_t* ElementName() { return L"AmStatus"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // The IM and RC scan states are two flat ints here, next to the inherited scanStatus and
    // scanType. They are not nested scan-status objects.
    int imScanStatus;
    int imScanType;
    int rcScanStatus;
    bool sapAdapterOutOfDate;
    int driverOfflineReason;
    bool driverFallback;
};

class CQovaStatus : public QoaCore::XMLObject {
public:
    CQovaStatus();
    ~CQovaStatus() override;
    static const wchar_t* ElementName() { return L"QovaStatus"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool qoamModulesReady;
};

// `is_shell_scan` is bound without a default argument and starts false.
class CAmSpecifiedScanDirectoryList : public QoaCore::XMLObject {
public:
    CAmSpecifiedScanDirectoryList();
    ~CAmSpecifiedScanDirectoryList() override;
    static const wchar_t* ElementName() { return L"Targets"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // All target paths arrive as a single wxString. This type does no splitting or validation of
    // the list.
    wxString pathlist;
    bool is_shell_scan;
    bool include_system_scan;
};

class CAmSpecifiedScanProcessList : public QoaCore::XMLObject {
public:
    CAmSpecifiedScanProcessList();
    ~CAmSpecifiedScanProcessList() override;
    static const wchar_t* ElementName() { return L"ProcessMemoryScan"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool scanAll;
};

class CAmRequest : public QoaCore::XMLObject {
public:
    CAmRequest();
    ~CAmRequest() override;
    static const wchar_t* ElementName() { return L"Request"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // cmd is the request's only attribute. The two members below are child elements embedded by
    // value, so every CAmRequest always holds one of each, even when the document omits them.
    wxString cmd;

    CAmSpecifiedScanDirectoryList targets;
    CAmSpecifiedScanProcessList processMemoryScan;
};

}  // namespace QoaPluginAm
