// Event records the command channel writes to the agent: anti-malware
// detections, application-control and integrity-monitoring events,
// behaviour-monitoring detections and ADC reports with their items, each with
// its list class. Members are named as their attributes; the constructors
// bind them in output order.
//
// Text setters take 8-bit text as UTF-8: a null pointer or text that is not
// valid UTF-8 as a whole stores an empty value. Every setter marks its
// attribute present, so it is written.
#pragma once

#include "QoaCore/XMLObjectList.h"
#include "QoaPluginAm/AmObject.h"

namespace QoaPluginAm {

// A list of event records: creates `Record`s while parsing and owns them.
// (Not named Item: the base's Item() would hide it.)
template <typename Record>
class CAmEventList : public QoaCore::XMLObjectList {
public:
    CAmEventList() : QoaCore::XMLObjectList(false, false) {}
    // Takes the child name from the record type's static ElementName, so CSqlAmEvents reads
    // AntiMalwareEvent children with no record instance at hand.
    const wchar_t* ChildElementName() const override { return Record::ElementName(); }
    // Each call returns a new heap Record for the base to fill and keep.
    QoaCore::XMLObject* CreateListElement() const override { return new Record; }
};

// Anti-malware detection record, written as an AntiMalwareEvent element.
class CSqlAmEvent : public CAmObject {
public:
    CSqlAmEvent();
    ~CSqlAmEvent() override;
    // Static so CAmEventList can name its children without an instance; GetElementName returns the
    // same text for a live object.
    static const wchar_t* ElementName() { return L"AntiMalwareEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // These two take an already converted wxString, unlike the const char* setters that follow,
    // which apply the UTF-8 rule stated at the top.
    void SetInfectedFilePath(const wxString& value);
    void SetDetectedSHA1(const wxString& value);
    void SetEngineVersion(const char* utf8);
    void SetPatternVersion(const char* utf8);
    void SetFileMD5(const char* utf8);
    void SetFileSHA1(const char* utf8);
    void SetFileSHA256(const char* utf8);
    void SetDetectionAggressivenessLevel(const char* utf8);
    void SetProcessImagePath(const char* utf8);
    void SetInfectedFileBaseName(const char* utf8);
    void SetProcessChainInfo(const char* utf8);
    void SetMalwareName(const char* utf8);
    void SetContainerId(const char* utf8);
    void SetQuarantineFileId(const char* utf8);

    // Public fields with no setter, such as the ints and long longs here, can only be filled by
    // direct assignment.
    int amConfigId;
    wxString uuid;
    wxString malwareName;
    wxString infectedFilePath;
    wxString infectedFileInCompressedFile;
    wxString containerId;
    int scanType;
    int scanResultAction1;
    int scanResultAction2;
    int errorCode;
    wxString quarantineFileId;
    long long quarantineFileSizeBytes;
    int scanAction1;
    int scanAction2;
    int virusMajorType;
    long long engineType;
    wxString engineVersion;
    wxString patternVersion;
    int miroDetectionLevel;
    wxString fileSHA1;
    int quarantineType;
    long long creationTime;
    long long modificationTime;
    wxString detectedSHA1;
    wxString userSid;
    wxString fileMD5;
    wxString fileSHA256;
    wxString filterCRC;
    int detectionConfidence;
    wxString relevantDetectionNames;
    int processPid;
    wxString processImagePath;
    wxString processChainInfo;
    wxString infectedFileBaseName;
    long long infectedFileSize;
    int infectedFileTrueType;
    int infectedFileSubTrueType;
    wxString infectedFileSignerInfoList;
    int objProcessPid;
    wxString objCommandLine;
    int objProcessIntegrityLevel;
    wxString objProcessUserName;
    wxString objProcessUserDomain;
    long long objProcessLaunchTime;
    wxString operation;
    bool remoteAccess;
    long long detectionTime;
    wxString detectionAggressivenessLevel;
    wxString eventGuid;
    wxString extraInfo;

private:
    // Takes the member to fill and its UTF-8 text; being private, only this class's own members
    // can call it.
    void SetText(wxString& member, const char* utf8);
};

// The AntiMalwareEvents list: its base creates one CSqlAmEvent for each AntiMalwareEvent child
// while parsing.
class CSqlAmEvents : public CAmEventList<CSqlAmEvent> {
public:
    static const wchar_t* ElementName() { return L"AntiMalwareEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// Application-control event: vocabulary only, nothing here fills it.
class CSqlAcEvent : public CAmObject {
public:
    // With no setters, its text attributes are plain wxString fields and get no UTF-8 check on the
    // way in.
    CSqlAcEvent();
    ~CSqlAcEvent() override;
    static const wchar_t* ElementName() { return L"ApplicationControlEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString operationType;
    int source;
    int blockReason;
    wxString ruleset;
    int processId;
    long long fileSize;
    long long lastModificationTime;
    long long createdTime;
    int isAuthorized;
    wxString md5;
    wxString sha1;
    wxString sha256;
    wxString filePath;
    wxString processName;
    wxString procUser;
    wxString procGroup;
    wxString procUid;
    wxString procGid;
    wxString uid;
    wxString gid;
    wxString user;
    wxString group;
    wxString fileVersion;
    wxString productName;
    wxString companyName;
    wxString fileDescription;
    wxString fileSignerInfo;
    wxString processSignerInfo;
};

// Reads ApplicationControlEvent children as CSqlAcEvent records.
class CSqlAcEvents : public CAmEventList<CSqlAcEvent> {
public:
    static const wchar_t* ElementName() { return L"ApplicationControlEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// Integrity-monitoring event: vocabulary only.
class CSqlImEvent : public CAmObject {
public:
    // Five text attributes only, each a public wxString with no setter.
    CSqlImEvent();
    ~CSqlImEvent() override;
    static const wchar_t* ElementName() { return L"IntegrityMonitoringEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    wxString operationType;
    wxString filePath;
    wxString user;
    wxString process;
    wxString oldFilePath;
};

// Reads IntegrityMonitoringEvent children as CSqlImEvent records.
class CSqlImEvents : public CAmEventList<CSqlImEvent> {
public:
    static const wchar_t* ElementName() { return L"IntegrityMonitoringEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// Behaviour-monitoring detection.
class CSqlBrenkEvent : public CAmObject {
public:
    // Text attributes with a setter here take UTF-8 through it; the ints, the long longs, the bool
    // remoteAccess and the text fields without a setter are assigned directly.
    CSqlBrenkEvent();
    ~CSqlBrenkEvent() override;
    static const wchar_t* ElementName() { return L"AntiMalwareBrenkEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    void SetMalwareName(const char* utf8);
    void SetTarget(const char* utf8);
    void SetFileSHA1(const char* utf8);
    void SetDetectionAggressivenessLevel(const char* utf8);
    void SetSectionId(const char* utf8);
    void SetPolicyId(const char* utf8);
    void SetPatternVersion(const char* utf8);
    void SetEngineVersion(const char* utf8);
    void SetFileMD5(const char* utf8);
    void SetFileSHA256(const char* utf8);
    void SetProcessName(const char* utf8);
    void SetInfectedFilePath(const char* utf8);
    void SetCommandLine(const char* utf8);
    void SetTargetMD5(const char* utf8);
    void SetTargetSHA256(const char* utf8);
    void SetTargetFileBaseName(const char* utf8);
    void SetObjCommandLine(const char* utf8);
    void SetObjProcessUserName(const char* utf8);
    void SetCVE(const char* utf8);
    void SetMITRE(const char* utf8);
    void SetUserSid(const char* utf8);
    void SetTargetSHA1(const char* utf8);
    void SetGroupID(const char* utf8);
    void SetUserName(const char* utf8);
    void SetGroupName(const char* utf8);
    void SetProcessChainInfo(const char* utf8);

    int amConfigId;
    wxString malwareName;
    wxString infectedFilePath;
    int scanType;
    int scanAction;
    int scanResultAction;
    int errorCode;
    long long engineType;
    wxString engineVersion;
    wxString patternVersion;
    wxString target;
    int targetType;
    wxString sectionId;
    wxString policyId;
    wxString userSid;
    wxString fileSHA1;
    wxString fileMD5;
    wxString fileSHA256;
    wxString processName;
    wxString commandLine;
    wxString userName;
    wxString groupName;
    wxString groupId;
    wxString cve;
    wxString mitre;
    wxString processChainInfo;
    wxString targetFileBaseName;
    long long targetFileSize;
    int targetFileTrueType;
    int targetFileSubTrueType;
    wxString targetFileSignerInfoList;
    long long modificationTime;
    int objProcessPid;
    wxString objCommandLine;
    int objProcessIntegrityLevel;
    wxString objProcessUserName;
    wxString objProcessUserDomain;
    long long objProcessLaunchTime;
    wxString operation;
    bool remoteAccess;
    long long detectionTime;
    wxString targetSHA1;
    wxString targetMD5;
    wxString targetSHA256;
    int virusMajorType;
    wxString detectionAggressivenessLevel;
    wxString eventGuid;
    wxString extraInfo;

private:
    // Each class has its own private helper of this shape, so CSqlAdcEvent reaches this one only
    // through the inherited public setters.
    void SetText(wxString& member, const char* utf8);
};

// Reads AntiMalwareBrenkEvent children as CSqlBrenkEvent records.
class CSqlBrenkEvents : public CAmEventList<CSqlBrenkEvent> {
public:
    static const wchar_t* ElementName() { return L"AntiMalwareBrenkEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// One file of an ADC report; `eventId` names the record it belongs to.
class CSqlAdcEventItem : public QoaCore::XMLObject {
public:
    // Derives from XMLObject, not CAmObject, and has no setters: all its attributes are public
    // fields.
    CSqlAdcEventItem();
    ~CSqlAdcEventItem() override;
    static const wchar_t* ElementName() { return L"AntiMalwareAdcEventItem"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    long long itemId;
    // Links the item to its report; CSqlAdcEvent::UpdateItemsEventId overwrites it in every item
    // at once, so a value set by hand is replaced when that runs.
    long long eventId;
    wxString attackingProgram;
    wxString target;
    int restoreResult;
    int needRebootRestore;
    wxString fileSHA1;
    wxString fileMD5;
    wxString fileSHA256;
};

// Its base creates one CSqlAdcEventItem for each AntiMalwareAdcEventItem child.
class CSqlAdcEventItems : public CAmEventList<CSqlAdcEventItem> {
public:
    static const wchar_t* ElementName() { return L"AntiMalwareAdcEventItems"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

// An ADC report: the behaviour-monitoring attributes, then its items.
class CSqlAdcEvent : public CSqlBrenkEvent {
public:
    // Inherits every behaviour-monitoring attribute and setter from CSqlBrenkEvent; only the
    // element name and the item list are its own.
    CSqlAdcEvent();
    ~CSqlAdcEvent() override;
    static const wchar_t* ElementName() { return L"AntiMalwareAdcEvent"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    // Stores `id` in every item's eventId and marks it present.
    void UpdateItemsEventId(long long id);

    // Held by value, so the item list and the items it owns are destroyed together with the
    // report.
    CSqlAdcEventItems items;
};

// The top list: each AntiMalwareAdcEvent child becomes a CSqlAdcEvent record.
class CSqlAdcEvents : public CAmEventList<CSqlAdcEvent> {
public:
    static const wchar_t* ElementName() { return L"AntiMalwareAdcEvents"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
};

}  // namespace QoaPluginAm
