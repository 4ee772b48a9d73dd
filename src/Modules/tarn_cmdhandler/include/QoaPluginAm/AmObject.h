// Base of the event records and of the application-control metrics node:
// the record's identifier and its time stamp.
#pragma once

#include "QoaCore/XMLObject.h"

namespace QoaPluginAm {

class CAmObject : public QoaCore::XMLObject {
public:
    CAmObject();
    ~CAmObject() override;
    static const wchar_t* ElementName() { return L"AmObject"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    long long eventId;
    long long recordTime;
};

}  // namespace QoaPluginAm
