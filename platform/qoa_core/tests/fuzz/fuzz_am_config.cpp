// libFuzzer: the global and per-guest configuration documents. A document
// that parses is written back and parsed again; the second writing must equal
// the first (what the object model writes, it reads back unchanged).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <wx/log.h>

#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmVmConfig.h"

namespace {
template <class Doc>
void RoundTrip(std::string_view text)
{
    Doc a;
    if (a.FromXMLText(text) != QoaCore::XML_PARSE_OK)
        return;
    for (int indent : {0, 2}) {
        const std::string first = a.ToUtf8Xml(indent, indent != 0);
        Doc b;
        if (b.FromXMLText(first) != QoaCore::XML_PARSE_OK)
            std::abort();
        if (b.ToUtf8Xml(indent, indent != 0) != first)
            std::abort();
        Doc c;
        c.CopyFrom(b);
        if (c.ToUtf8Xml(indent, indent != 0) != first)
            std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static wxLogNull quiet;
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        RoundTrip<QoaPluginAm::CAmVmConfig>(text);
    else
        RoundTrip<QoaPluginAm::CAmGlobalConfig>(text);
    return 0;
}
