// Agent-core elements that plug-in documents embed as they are: notification
// settings, proxy configurations, active features and weekly schedules.
// Element and attribute names of these classes are all listed here.
#pragma once

#include "QoaCore/IdObjects.h"
#include "QoaCore/XMLObjectList.h"

namespace QoaCore {

// <NotificationConfiguration enabled="" level=""/>
class CNotificationConfiguration : public XMLObject {
public:
    CNotificationConfiguration();
    ~CNotificationConfiguration() override;
    static const wchar_t* ElementName() { return L"NotificationConfiguration"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool enabled;  // "enabled"
    int level;     // "level"
};

// <ProxyConfiguration id="" name="" type="" host="" port="" user="" password=""/>
// `type` is the entry's second integer (after the identifier): the proxy kind.
class CProxyConfiguration : public CIdNameObject {
public:
    CProxyConfiguration();
    ~CProxyConfiguration() override;
    static const wchar_t* ElementName() { return L"ProxyConfiguration"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    int GetType() const { return type; }
    const wxString& GetHost() const { return host; }
    int GetPort() const { return port; }
    const wxString& GetUser() const { return user; }
    const wxString& GetPassword() const { return password; }
    // Assigns the password and makes the attribute appear.
    void SetPassword(const wxString& value);

    int type;           // "type"
    wxString host;      // "host"
    int port;           // "port"
    wxString user;      // "user"
    wxString password;  // "password" (secret)
};

// <ProxyConfigurations> of <ProxyConfiguration>
class CProxyConfigurations : public XMLObjectList {
public:
    CProxyConfigurations();
    ~CProxyConfigurations() override;
    static const wchar_t* ElementName() { return L"ProxyConfigurations"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CProxyConfiguration::ElementName(); }
    XMLObject* CreateListElement() const override { return new CProxyConfiguration(); }

    // First entry with that identifier, in document order; null when none.
    CProxyConfiguration* FindById(int id) const;
};

// <Feature name="" state=""/>; state 1 means active.
class CFeature : public XMLObject {
public:
    CFeature();
    ~CFeature() override;
    static const wchar_t* ElementName() { return L"Feature"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    const wxString& GetName() const { return name; }
    int GetState() const { return state; }

    wxString name;  // "name"
    int state;      // "state"
};

// <Features> of <Feature>
class CFeatures : public XMLObjectList {
public:
    CFeatures();
    ~CFeatures() override;
    static const wchar_t* ElementName() { return L"Features"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CFeature::ElementName(); }
    XMLObject* CreateListElement() const override { return new CFeature(); }
};

// <Schedule id="" name="" hourOfWeek=""/>: hourOfWeek holds one character per
// hour of the week (168), hour 0 first; '0' means the hour is not selected.
class CSchedule : public CIdNameObject {
public:
    static constexpr size_t kHoursPerWeek = 168;

    CSchedule();
    ~CSchedule() override;
    static const wchar_t* ElementName() { return L"Schedule"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    const wxString& GetHourOfWeek() const { return hourOfWeek; }
    // Whether the hour (0..167) is selected; hours past the text are not.
    bool IsHourSelected(size_t hour) const;

    wxString hourOfWeek;  // "hourOfWeek"
};

// <Schedules> of <Schedule>
class CSchedules : public XMLObjectList {
public:
    CSchedules();
    ~CSchedules() override;
    static const wchar_t* ElementName() { return L"Schedules"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return CSchedule::ElementName(); }
    XMLObject* CreateListElement() const override { return new CSchedule(); }

    CSchedule* FindById(int id) const;
};

}  // namespace QoaCore
