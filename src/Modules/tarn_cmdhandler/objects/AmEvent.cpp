/*
 * Defines the event records the command channel hands to the agent: each constructor registers
 * every member under a quoted attribute name, so a record is filled by assigning its members and
 * is read through those names. The text setters all pass through one helper that decodes UTF-8
 * into the member and calls SetAttributeNull with false, so a setter always leaves its attribute
 * marked as set, even when the text comes out empty. The ADC record reuses every attribute of the
 * behaviour-monitoring record and adds a list of item records as a child. Once the record's
 * identifier is known, UpdateItemsEventId copies it into each item.
 */
#include "QoaPluginAm/AmEvent.h"

namespace QoaPluginAm {

namespace {

// The setters' rule: decoded UTF-8, or empty; either way written.
void StoreText(QoaCore::XMLObject& obj, wxString& member, const char* utf8)
{
    // The member is changed in place, and SetAttributeNull is given the member's address. obj must
    // therefore be the record that registered this member; a member of another object would not
    // match any of obj's attributes.
    member = QoaCore::FromUtf8OrEmpty(utf8);
    obj.SetAttributeNull(&member, false);
}

}  // namespace

// Each member is registered by its address under the quoted name. SetAttributeNull and the setters
// find an attribute by that same address, so a member added to the class needs a line here before
// any setter can mark it. Members registered with an extra value (0, 0LL, -1 or false) differ only
// in that argument from the text members.
CSqlAmEvent::CSqlAmEvent() : CAmObject()
{
    AddAttribute(L"amConfigId", &amConfigId, 0);
    AddAttribute(L"uuid", &uuid);
    AddAttribute(L"malwareName", &malwareName);
    AddAttribute(L"infectedFilePath", &infectedFilePath);
    AddAttribute(L"infectedFileInCompressedFile", &infectedFileInCompressedFile);
    AddAttribute(L"containerId", &containerId);
    AddAttribute(L"scanType", &scanType, 0);
    AddAttribute(L"scanResultAction1", &scanResultAction1, 0);
    AddAttribute(L"scanResultAction2", &scanResultAction2, 0);
    AddAttribute(L"errorCode", &errorCode, 0);
    AddAttribute(L"quarantineFileId", &quarantineFileId);
    AddAttribute(L"quarantineFileSizeBytes", &quarantineFileSizeBytes, 0LL);
    AddAttribute(L"scanAction1", &scanAction1, 0);
    AddAttribute(L"scanAction2", &scanAction2, 0);
    AddAttribute(L"virusMajorType", &virusMajorType, -1);
    AddAttribute(L"engineType", &engineType, 0LL);
    AddAttribute(L"engineVersion", &engineVersion);
    AddAttribute(L"patternVersion", &patternVersion);
    AddAttribute(L"miroDetectionLevel", &miroDetectionLevel, 0);
    AddAttribute(L"fileSHA1", &fileSHA1);
    AddAttribute(L"quarantineType", &quarantineType, 0);
    AddAttribute(L"creationTime", &creationTime, 0LL);
    AddAttribute(L"modificationTime", &modificationTime, 0LL);
    AddAttribute(L"detectedSHA1", &detectedSHA1);
    AddAttribute(L"userSid", &userSid);
    AddAttribute(L"fileMD5", &fileMD5);
    AddAttribute(L"fileSHA256", &fileSHA256);
    AddAttribute(L"filterCRC", &filterCRC);
    AddAttribute(L"detectionConfidence", &detectionConfidence, 0);
    AddAttribute(L"relevantDetectionNames", &relevantDetectionNames);
    AddAttribute(L"processPid", &processPid, 0);
    AddAttribute(L"processImagePath", &processImagePath);
    AddAttribute(L"processChainInfo", &processChainInfo);
    AddAttribute(L"infectedFileBaseName", &infectedFileBaseName);
    AddAttribute(L"infectedFileSize", &infectedFileSize, 0LL);
    AddAttribute(L"infectedFileTrueType", &infectedFileTrueType, -1);
    AddAttribute(L"infectedFileSubTrueType", &infectedFileSubTrueType, -1);
    AddAttribute(L"infectedFileSignerInfoList", &infectedFileSignerInfoList);
    AddAttribute(L"objProcessPid", &objProcessPid, 0);
    AddAttribute(L"objCommandLine", &objCommandLine);
    AddAttribute(L"objProcessIntegrityLevel", &objProcessIntegrityLevel, -1);
    AddAttribute(L"objProcessUserName", &objProcessUserName);
    AddAttribute(L"objProcessUserDomain", &objProcessUserDomain);
    AddAttribute(L"objProcessLaunchTime", &objProcessLaunchTime, 0LL);
    AddAttribute(L"operation", &operation);
    AddAttribute(L"remoteAccess", &remoteAccess, false);
    AddAttribute(L"detectionTime", &detectionTime, 0LL);
    AddAttribute(L"detectionAggressivenessLevel", &detectionAggressivenessLevel);
    AddAttribute(L"eventGuid", &eventGuid);
    AddAttribute(L"extraInfo", &extraInfo);
}
CSqlAmEvent::~CSqlAmEvent() = default;

// Every const char* setter of this record goes through here. Decoding and marking happen in
// StoreText, which CSqlBrenkEvent::SetText also uses, so both records treat text input alike.
void CSqlAmEvent::SetText(wxString& member, const char* utf8)
{
    StoreText(*this, member, utf8);
}

// The value is already a wxString, so no UTF-8 decoding takes place. It is stored as given and
// marked set, even when it is empty.
void CSqlAmEvent::SetInfectedFilePath(const wxString& value)
{
    infectedFilePath = value;
    SetAttributeNull(&infectedFilePath, false);
}

// Like SetInfectedFilePath, this takes wide text from the caller and marks it set whatever its
// content.
void CSqlAmEvent::SetDetectedSHA1(const wxString& value)
{
    detectedSHA1 = value;
    SetAttributeNull(&detectedSHA1, false);
}

// Each setter from here to SetQuarantineFileId differs only in the member it hands to SetText. A
// new text attribute follows the same pattern, provided it was registered in the constructor.
void CSqlAmEvent::SetEngineVersion(const char* utf8)
{
    SetText(engineVersion, utf8);
}
void CSqlAmEvent::SetPatternVersion(const char* utf8)
{
    SetText(patternVersion, utf8);
}
void CSqlAmEvent::SetFileMD5(const char* utf8)
{
    SetText(fileMD5, utf8);
}
void CSqlAmEvent::SetFileSHA1(const char* utf8)
{
    SetText(fileSHA1, utf8);
}
void CSqlAmEvent::SetFileSHA256(const char* utf8)
{
    SetText(fileSHA256, utf8);
}
void CSqlAmEvent::SetDetectionAggressivenessLevel(const char* utf8)
{
    SetText(detectionAggressivenessLevel, utf8);
}
void CSqlAmEvent::SetProcessImagePath(const char* utf8)
{
    SetText(processImagePath, utf8);
}
void CSqlAmEvent::SetInfectedFileBaseName(const char* utf8)
{
    SetText(infectedFileBaseName, utf8);
}
void CSqlAmEvent::SetProcessChainInfo(const char* utf8)
{
    SetText(processChainInfo, utf8);
}
void CSqlAmEvent::SetMalwareName(const char* utf8)
{
    SetText(malwareName, utf8);
}
void CSqlAmEvent::SetContainerId(const char* utf8)
{
    SetText(containerId, utf8);
}
void CSqlAmEvent::SetQuarantineFileId(const char* utf8)
{
    SetText(quarantineFileId, utf8);
}

// Builds the access-control record by the same registration pattern. No setters for it are defined
// here, so nothing in this code marks its attributes set after construction.
CSqlAcEvent::CSqlAcEvent() : CAmObject()
{
    AddAttribute(L"operationType", &operationType);
    AddAttribute(L"source", &source, 0);
    AddAttribute(L"blockReason", &blockReason, 0);
    AddAttribute(L"ruleset", &ruleset);
    AddAttribute(L"processId", &processId, 0);
    AddAttribute(L"fileSize", &fileSize, 0LL);
    AddAttribute(L"lastModificationTime", &lastModificationTime, 0LL);
    AddAttribute(L"createdTime", &createdTime, 0LL);
    AddAttribute(L"isAuthorized", &isAuthorized, 0);
    AddAttribute(L"md5", &md5);
    AddAttribute(L"sha1", &sha1);
    AddAttribute(L"sha256", &sha256);
    AddAttribute(L"filePath", &filePath);
    AddAttribute(L"processName", &processName);
    AddAttribute(L"procUser", &procUser);
    AddAttribute(L"procGroup", &procGroup);
    AddAttribute(L"procUid", &procUid);
    AddAttribute(L"procGid", &procGid);
    AddAttribute(L"uid", &uid);
    AddAttribute(L"gid", &gid);
    AddAttribute(L"user", &user);
    AddAttribute(L"group", &group);
    AddAttribute(L"fileVersion", &fileVersion);
    AddAttribute(L"productName", &productName);
    AddAttribute(L"companyName", &companyName);
    AddAttribute(L"fileDescription", &fileDescription);
    AddAttribute(L"fileSignerInfo", &fileSignerInfo);
    AddAttribute(L"processSignerInfo", &processSignerInfo);
}
CSqlAcEvent::~CSqlAcEvent() = default;

// Registers five text attributes and nothing else. As with CSqlAcEvent, no setter here marks them
// set.
CSqlImEvent::CSqlImEvent() : CAmObject()
{
    AddAttribute(L"operationType", &operationType);
    AddAttribute(L"filePath", &filePath);
    AddAttribute(L"user", &user);
    AddAttribute(L"process", &process);
    AddAttribute(L"oldFilePath", &oldFilePath);
}
CSqlImEvent::~CSqlImEvent() = default;

// CSqlAdcEvent derives from this record, so every attribute registered here is also part of each
// ADC record. Renaming or removing one changes both records.
CSqlBrenkEvent::CSqlBrenkEvent() : CAmObject()
{
    AddAttribute(L"amConfigId", &amConfigId, 0);
    AddAttribute(L"malwareName", &malwareName);
    AddAttribute(L"infectedFilePath", &infectedFilePath);
    AddAttribute(L"scanType", &scanType, 0);
    AddAttribute(L"scanAction", &scanAction, 0);
    AddAttribute(L"scanResultAction", &scanResultAction, 0);
    AddAttribute(L"errorCode", &errorCode, 0);
    AddAttribute(L"engineType", &engineType, 0LL);
    AddAttribute(L"engineVersion", &engineVersion);
    AddAttribute(L"patternVersion", &patternVersion);
    AddAttribute(L"target", &target);
    AddAttribute(L"targetType", &targetType, 0);
    AddAttribute(L"sectionId", &sectionId);
    AddAttribute(L"policyId", &policyId);
    AddAttribute(L"userSid", &userSid);
    AddAttribute(L"fileSHA1", &fileSHA1);
    AddAttribute(L"fileMD5", &fileMD5);
    AddAttribute(L"fileSHA256", &fileSHA256);
    AddAttribute(L"processName", &processName);
    AddAttribute(L"commandLine", &commandLine);
    AddAttribute(L"userName", &userName);
    AddAttribute(L"groupName", &groupName);
    AddAttribute(L"groupId", &groupId);
    AddAttribute(L"cve", &cve);
    AddAttribute(L"mitre", &mitre);
    AddAttribute(L"processChainInfo", &processChainInfo);
    AddAttribute(L"targetFileBaseName", &targetFileBaseName);
    AddAttribute(L"targetFileSize", &targetFileSize, 0LL);
    AddAttribute(L"targetFileTrueType", &targetFileTrueType, -1);
    AddAttribute(L"targetFileSubTrueType", &targetFileSubTrueType, -1);
    AddAttribute(L"targetFileSignerInfoList", &targetFileSignerInfoList);
    AddAttribute(L"modificationTime", &modificationTime, 0LL);
    AddAttribute(L"objProcessPid", &objProcessPid, 0);
    AddAttribute(L"objCommandLine", &objCommandLine);
    AddAttribute(L"objProcessIntegrityLevel", &objProcessIntegrityLevel, -1);
    AddAttribute(L"objProcessUserName", &objProcessUserName);
    AddAttribute(L"objProcessUserDomain", &objProcessUserDomain);
    AddAttribute(L"objProcessLaunchTime", &objProcessLaunchTime, 0LL);
    AddAttribute(L"operation", &operation);
    AddAttribute(L"remoteAccess", &remoteAccess, false);
    AddAttribute(L"detectionTime", &detectionTime, 0LL);
    AddAttribute(L"targetSHA1", &targetSHA1);
    AddAttribute(L"targetMD5", &targetMD5);
    AddAttribute(L"targetSHA256", &targetSHA256);
    AddAttribute(L"virusMajorType", &virusMajorType, -1);
    AddAttribute(L"detectionAggressivenessLevel", &detectionAggressivenessLevel);
    AddAttribute(L"eventGuid", &eventGuid);
    AddAttribute(L"extraInfo", &extraInfo);
}
CSqlBrenkEvent::~CSqlBrenkEvent() = default;

// The same helper as CSqlAmEvent::SetText is used here. An empty decode still leaves the attribute
// marked set.
void CSqlBrenkEvent::SetText(wxString& member, const char* utf8)
{
    StoreText(*this, member, utf8);
}

// The setters below each pass one member to SetText. Some are spelled differently from their
// member: SetGroupID writes groupId, SetCVE writes cve and SetMITRE writes mitre.
void CSqlBrenkEvent::SetMalwareName(const char* utf8)
{
    SetText(malwareName, utf8);
}
void CSqlBrenkEvent::SetTarget(const char* utf8)
{
    SetText(target, utf8);
}
void CSqlBrenkEvent::SetFileSHA1(const char* utf8)
{
    SetText(fileSHA1, utf8);
}
void CSqlBrenkEvent::SetDetectionAggressivenessLevel(const char* utf8)
{
    SetText(detectionAggressivenessLevel, utf8);
}
void CSqlBrenkEvent::SetSectionId(const char* utf8)
{
    SetText(sectionId, utf8);
}
void CSqlBrenkEvent::SetPolicyId(const char* utf8)
{
    SetText(policyId, utf8);
}
void CSqlBrenkEvent::SetPatternVersion(const char* utf8)
{
    SetText(patternVersion, utf8);
}
void CSqlBrenkEvent::SetEngineVersion(const char* utf8)
{
    SetText(engineVersion, utf8);
}
void CSqlBrenkEvent::SetFileMD5(const char* utf8)
{
    SetText(fileMD5, utf8);
}
void CSqlBrenkEvent::SetFileSHA256(const char* utf8)
{
    SetText(fileSHA256, utf8);
}
void CSqlBrenkEvent::SetProcessName(const char* utf8)
{
    SetText(processName, utf8);
}
void CSqlBrenkEvent::SetInfectedFilePath(const char* utf8)
{
    SetText(infectedFilePath, utf8);
}
void CSqlBrenkEvent::SetCommandLine(const char* utf8)
{
    SetText(commandLine, utf8);
}
void CSqlBrenkEvent::SetTargetMD5(const char* utf8)
{
    SetText(targetMD5, utf8);
}
void CSqlBrenkEvent::SetTargetSHA256(const char* utf8)
{
    SetText(targetSHA256, utf8);
}
void CSqlBrenkEvent::SetTargetFileBaseName(const char* utf8)
{
    SetText(targetFileBaseName, utf8);
}
void CSqlBrenkEvent::SetObjCommandLine(const char* utf8)
{
    SetText(objCommandLine, utf8);
}
void CSqlBrenkEvent::SetObjProcessUserName(const char* utf8)
{
    SetText(objProcessUserName, utf8);
}
void CSqlBrenkEvent::SetCVE(const char* utf8)
{
    SetText(cve, utf8);
}
void CSqlBrenkEvent::SetMITRE(const char* utf8)
{
    SetText(mitre, utf8);
}
void CSqlBrenkEvent::SetUserSid(const char* utf8)
{
    SetText(userSid, utf8);
}
void CSqlBrenkEvent::SetTargetSHA1(const char* utf8)
{
    SetText(targetSHA1, utf8);
}
void CSqlBrenkEvent::SetGroupID(const char* utf8)
{
    SetText(groupId, utf8);
}
void CSqlBrenkEvent::SetUserName(const char* utf8)
{
    SetText(userName, utf8);
}
void CSqlBrenkEvent::SetGroupName(const char* utf8)
{
    SetText(groupName, utf8);
}
void CSqlBrenkEvent::SetProcessChainInfo(const char* utf8)
{
    SetText(processChainInfo, utf8);
}

// An item of an ADC record, built on QoaCore::XMLObject rather than CAmObject. Its eventId is not
// set by any setter of its own but by CSqlAdcEvent::UpdateItemsEventId.
CSqlAdcEventItem::CSqlAdcEventItem() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"itemId", &itemId, 0LL, true);
    AddAttribute(L"eventId", &eventId, 0LL);
    AddAttribute(L"attackingProgram", &attackingProgram);
    AddAttribute(L"target", &target);
    AddAttribute(L"restoreResult", &restoreResult, 0);
    AddAttribute(L"needRebootRestore", &needRebootRestore, 0);
    AddAttribute(L"fileSHA1", &fileSHA1);
    AddAttribute(L"fileMD5", &fileMD5);
    AddAttribute(L"fileSHA256", &fileSHA256);
}
CSqlAdcEventItem::~CSqlAdcEventItem() = default;

// The base constructor runs first, so all of CSqlBrenkEvent's attributes are registered before
// items is attached as a child. Items added to that list later travel with the record.
CSqlAdcEvent::CSqlAdcEvent() : CSqlBrenkEvent()
{
    AddChild(&items);
}
CSqlAdcEvent::~CSqlAdcEvent() = default;

// Every child of items is cast to CSqlAdcEventItem without a check, so only such items may be
// added to items. For example, with three items and id 42, each item's eventId becomes 42 and is
// marked set. With no items nothing changes, and a later call overwrites the ids set by an earlier
// one.
void CSqlAdcEvent::UpdateItemsEventId(long long id)
{
    for (QoaCore::XMLObject* child : items.Children()) {
        auto* item = static_cast<CSqlAdcEventItem*>(child);
        item->eventId = id;
        // Assigning eventId alone would leave its attribute mark as it was. Clearing the null mark
        // makes the copied id count as a set value, including an id of 0.
        item->SetAttributeNull(&item->eventId, false);
    }
}

}  // namespace QoaPluginAm
