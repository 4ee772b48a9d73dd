// An event the agent reports upward (package installed, removed, failed).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <wx/string.h>

namespace QoaCore {

class CAgentEvent {
public:
    enum Severity { SeverityDebug = 0, SeverityInfo = 1, SeverityWarning = 2, SeverityError = 3, SeverityCritical = 4 };

    CAgentEvent() = default;
    virtual ~CAgentEvent() = default;

    // Maps a log level (0 emergency ... 7 debug) to an event severity.
    static int ToSeverity(int logLevel);

    // Marks a field present (false) or absent (true); only present fields are written.
    void SetAttributeNull(const void* member, bool isNull);
    bool IsAttributeNull(const void* member) const;

    // One-line XML form of the present fields, attribute values escaped.
    std::string ToXML() const;

    wxString m_description;
    int64_t m_timeMillis = 0;
    int32_t m_time = 0;
    int32_t m_eventNumber = 0;
    int32_t m_severity = 0;

private:
    std::set<const void*> m_present;
};

} // namespace QoaCore
