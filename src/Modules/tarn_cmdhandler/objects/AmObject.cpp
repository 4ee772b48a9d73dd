#include "QoaPluginAm/AmObject.h"

namespace QoaPluginAm {

CAmObject::CAmObject() : QoaCore::XMLObject(false, true)
{
    // The record's key: the only attribute bound as one.
    AddAttribute(L"eventId", &eventId, 0LL, true);
    AddAttribute(L"recordTime", &recordTime, 0LL);
}
CAmObject::~CAmObject() = default;

}  // namespace QoaPluginAm
