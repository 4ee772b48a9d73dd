#include "QoaPluginAm/AmObject.h"

namespace QoaPluginAm {

CAmObject::CAmObject() : QoaCore::XMLObject(false, true)
{
    // The identifier is the record's key.
    AddAttribute(L"eventId", &eventId, 0LL, true);
    AddAttribute(L"recordTime", &recordTime, 0LL);
}
CAmObject::~CAmObject() = default;

}  // namespace QoaPluginAm
