// Setters of the metrics nodes: each stores its value and shows the
// attribute. Texts are valid UTF-8 stored decoded, anything else (null
// included) an empty value.
#pragma once

#include "QoaCore/XMLObject.h"

namespace QoaPluginAm {

inline void SetShownUtf8(QoaCore::XMLObject& node, wxString& member, const char* utf8)
{
    member = QoaCore::FromUtf8OrEmpty(utf8);
    node.SetAttributeNull(&member, false);
}

inline void SetShown(QoaCore::XMLObject& node, long long& member, long long value)
{
    member = value;
    node.SetAttributeNull(&member, false);
}

}  // namespace QoaPluginAm
