/*
 * Configuration elements whose constructors bind their members to attribute names with defaults,
 * so that XMLObject can parse and write them. The list classes add FindById, a linear scan
 * returning the first child with that id, or null.
 */
#include "QoaCore/AgentCoreChildren.h"

namespace QoaCore {

CNotificationConfiguration::CNotificationConfiguration() : XMLObject(false, true), enabled(false), level(0)
{
    AddAttribute(L"enabled", &enabled, false);
    AddAttribute(L"level", &level, 0);
}
CNotificationConfiguration::~CNotificationConfiguration() = default;

CProxyConfiguration::CProxyConfiguration() : CIdNameObject(true), type(0), port(0)
{
    AddAttribute(L"type", &type, 0);
    AddAttribute(L"host", &host);
    AddAttribute(L"port", &port, 0);
    AddAttribute(L"user", &user);
    AddAttribute(L"password", &password);
}
CProxyConfiguration::~CProxyConfiguration() = default;

// Marks the binding non-null, so the password is written out even when it is empty.
void CProxyConfiguration::SetPassword(const wxString& value)
{
    password = value;
    SetAttributeNull(&password, false);
}

CProxyConfigurations::CProxyConfigurations() : XMLObjectList(true, false) {}
CProxyConfigurations::~CProxyConfigurations() = default;

CProxyConfiguration* CProxyConfigurations::FindById(int id) const
{
    for (XMLObject* o : Children()) {
        // The cast assumes every child of this list is a CProxyConfiguration.
        auto* p = static_cast<CProxyConfiguration*>(o);
        if (p->GetId() == id)
            return p;
    }
    return nullptr;
}

CFeature::CFeature() : XMLObject(false, true), state(0)
{
    AddAttribute(L"name", &name);
    AddAttribute(L"state", &state, 0);
}
CFeature::~CFeature() = default;

CFeatures::CFeatures() : XMLObjectList(true, false) {}
CFeatures::~CFeatures() = default;

CSchedule::CSchedule() : CIdNameObject(true)
{
    AddAttribute(L"hourOfWeek", &hourOfWeek);
}
CSchedule::~CSchedule() = default;

bool CSchedule::IsHourSelected(size_t hour) const
{
    // Any character other than '0' selects the hour; an index past kHoursPerWeek or past the
    // string's end counts as not selected. Example: with "0100", only hour 1 is selected.
    return hour < kHoursPerWeek && hour < hourOfWeek.length() && hourOfWeek[hour] != wxUniChar('0');
}

CSchedules::CSchedules() : XMLObjectList(true, false) {}
CSchedules::~CSchedules() = default;

CSchedule* CSchedules::FindById(int id) const
{
    for (XMLObject* o : Children()) {
        auto* s = static_cast<CSchedule*>(o);
        if (s->GetId() == id)
            return s;
    }
    return nullptr;
}

}  // namespace QoaCore
