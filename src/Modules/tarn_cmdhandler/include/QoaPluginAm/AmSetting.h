// Anti-malware setting: the cloud-scan, quarantine, anti-spyware, scan-limit,
// scan-option and pattern-engine extension elements, grouped by CAmSetting.
// Members are named as their attributes; see the constructors for binding order.
#pragma once

#include "QoaCore/XMLObject.h"

namespace QoaPluginAm {

// Each class in this file pairs a static ElementName with a GetElementName override that returns
// it. The tag is then available without an instance and also through a QoaCore::XMLObject pointer.
// Nothing in these declarations sets a default or checks a range; that happens in the constructors
// or in the base class.
class CAmQuarantineSetting : public QoaCore::XMLObject {
public:
    CAmQuarantineSetting();
    ~CAmQuarantineSetting() override;
    static const wchar_t* ElementName() { return L"QuarantineSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int maxQuarantinedSpaceMB;
    int maxGuestQuarantinedSpaceMB;
    int maxQuarantinedFileSizeBytes;
    bool enableAutoPurgeQuarantinedFolder;
};

// The server and proxy values are held as wxString text. proxyPort and nimbleScanProxyIDForGlobal
// are plain signed ints, so a negative or out-of-range value is not rejected by this type itself.
class CAmPELKSetting : public QoaCore::XMLObject {
public:
    CAmPELKSetting();
    ~CAmPELKSetting() override;
    static const wchar_t* ElementName() { return L"PelkSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // nimbleScanEnabled and useGlobalScanServer are separate flags, so both can be true at once.
    // Code that reads them has to decide which one wins.
    bool nimbleScanEnabled;
    wxString nimbleScanServers;
    bool useGlobalScanServer;
    wxString globalScanServer;
    bool disableVerifyPeer;
    int nimbleScanProxyIDForGlobal;
    bool nimbleScanAllowFallbackToGlobal;
    int nimbleScanServerCheckTimes;
    wxString proxyHost;
    bool proxyEnable;
    wxString proxyUser;
    wxString proxyPasswd;
    bool proxyAuth;
    int proxyPort;
};

class CAmAntiSpywareSetting : public QoaCore::XMLObject {
public:
    CAmAntiSpywareSetting();
    ~CAmAntiSpywareSetting() override;
    static const wchar_t* ElementName() { return L"AntiSpywareSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool approvedListEnabled;
    wxString approvedSpywares;
};

class CAmScanLimitationSetting : public QoaCore::XMLObject {
public:
    CAmScanLimitationSetting();
    ~CAmScanLimitationSetting() override;
    static const wchar_t* ElementName() { return L"ScanLimitationSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // multiThreadScanCount is a separate int from the multiThreadScan flag, so a count can be
    // present while the flag is false.
    int maxFileScanSize;
    bool multiThreadScan;
    int multiThreadScanCount;
};

// This is the only class in the file with a member function beyond the constructor, destructor and
// element-name pair.
class CAmScanOptionSetting : public QoaCore::XMLObject {
public:
    CAmScanOptionSetting();
    ~CAmScanOptionSetting() override;
    static const wchar_t* ElementName() { return L"ScanOptionSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // Assigns skipFileSystemTypeListForOnDemandScan from UTF-8 text (null or
    // invalid text stores an empty value) and makes it appear.
    void SetSkipODSFileSystemType(const char* utf8);

    bool enableOvraRTSWriteEventDeferredScan;
    bool enableWriteDeferredScan;
    // SetSkipODSFileSystemType writes this field. The real-time list on the next line has no
    // setter here and is assigned directly.
    wxString skipFileSystemTypeListForOnDemandScan;
    wxString skipFileSystemTypeListForRTScan;
    // This is a list of event identifiers held as one string. Splitting it into entries is left to
    // whoever reads it.
    wxString disabledGlasswatchEventIDList;
    bool eventDenyListEnabled;
    int zentaRationalScanMode;
    bool enableDeleteActionBackup;
};

class CAmZentaXSetting : public QoaCore::XMLObject {
public:
    CAmZentaXSetting();
    ~CAmZentaXSetting() override;
    static const wchar_t* ElementName() { return L"ZentaXSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool scanEnabled;
    bool fetchPatternWithNewAuid;
    bool whiteParentProcessEnabled;
    bool enableZentaxAssessmentMode;
};

// No attributes of its own: six children in this order.
class CAmSetting : public QoaCore::XMLObject {
public:
    CAmSetting();
    ~CAmSetting() override;
    static const wchar_t* ElementName() { return L"AntiMalwareSetting"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // C++ constructs members in declaration order and destroys them in reverse. Reordering these
    // six therefore changes that order and breaks the match with the child order stated above the
    // class.
    CAmPELKSetting pelkSetting;
    CAmQuarantineSetting quarantineSetting;
    CAmAntiSpywareSetting antiSpywareSetting;
    CAmScanLimitationSetting scanLimitationSetting;
    CAmScanOptionSetting scanOptionSetting;
    CAmZentaXSetting zentaXSetting;
};

}  // namespace QoaPluginAm
