/*
 * Maps numeric log levels to event severities and writes one agent event as a single self-closing
 * XML element. Each attribute is hidden until its member is marked present through
 * SetAttributeNull(member, false). ToXML then writes only the present attributes, in a fixed
 * order, with their values escaped for use inside double quotes.
 */
#include "QoaCore/AgentEvent.h"

namespace QoaCore {

// Level 0 or below is critical, 1 is error and 2 is warning. Levels 3 to 5 are info, for example 4
// gives SeverityInfo. Anything above 5 is debug.
int CAgentEvent::ToSeverity(int logLevel)
{
    if (logLevel <= 0)
        return SeverityCritical;
    if (logLevel == 1)
        return SeverityError;
    if (logLevel == 2)
        return SeverityWarning;
    if (logLevel <= 5)
        return SeverityInfo;
    return SeverityDebug;
}

void CAgentEvent::SetAttributeNull(const void* member, bool isNull)
{
    if (isNull)
        m_present.erase(member);
    else
        m_present.insert(member);
}

bool CAgentEvent::IsAttributeNull(const void* member) const { return m_present.count(member) == 0; }

// Works byte by byte, so the bytes of multi-byte UTF-8 characters (0x80 and up) pass through
// unchanged. Newline, carriage return and tab become character references, so an event always
// stays on one line.
static std::string Escape(const std::string& in)
{
    std::string out;
    for (unsigned char c : in) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default:
            // XML 1.0 cannot carry other control characters, not even as
            // references: they become U+FFFD so the line stays well-formed.
            if (c < 0x20)
                out += "\xEF\xBF\xBD";
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

std::string CAgentEvent::ToXML() const
{
    std::string xml = "<AgentEvent";
    // Appends name="value" only when the member is marked present; a hidden member leaves no trace
    // in the element.
    auto attr = [&](const void* member, const char* name, const std::string& value) {
        if (!IsAttributeNull(member))
            xml += std::string(" ") + name + "=\"" + Escape(value) + "\"";
    };
    attr(&m_eventNumber, "eventNumber", std::to_string(m_eventNumber));
    attr(&m_severity, "severity", std::to_string(m_severity));
    attr(&m_time, "time", std::to_string(m_time));
    attr(&m_timeMillis, "timeMillis", std::to_string(m_timeMillis));
    attr(&m_description, "description", std::string(m_description.utf8_str()));
    xml += "/>";
    return xml;
}

} // namespace QoaCore
