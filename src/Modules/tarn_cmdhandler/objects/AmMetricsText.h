// Text setters of the metrics nodes share one rule: valid UTF-8 is stored
// decoded, anything else (null included) as an empty value; either way the
// attribute is shown.
#pragma once

#include "QoaCore/XMLObject.h"

namespace QoaPluginAm {

inline void SetShownUtf8(QoaCore::XMLObject& node, wxString& member, const char* utf8)
{
    member = QoaCore::FromUtf8OrEmpty(utf8);
    node.SetAttributeNull(&member, false);
}

}  // namespace QoaPluginAm
