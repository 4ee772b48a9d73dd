/*
 * Base objects that carry an id, a name and an items text as XML attributes; each setter stores
 * its value and marks the binding non-null, so it gets written. CScanStatus binds three scan
 * fields the same way.
 */
#include "QoaCore/IdObjects.h"
#include "QoaCore/ScanStatus.h"

namespace QoaCore {

CIdObject::CIdObject(bool replaceItemsOnParse) : XMLObject(replaceItemsOnParse, true), m_Id(0)
{
    // Bound before any derived class runs, so the id is binding 0 of every derived object.
    AddAttribute(L"id", &m_Id, 0);
}
CIdObject::~CIdObject() = default;

void CIdObject::SetId(int id)
{
    m_Id = id;
    SetAttributeNull(&m_Id, false);
}

CIdNameObject::CIdNameObject(bool replaceItemsOnParse) : CIdObject(replaceItemsOnParse)
{
    AddAttribute(L"name", &m_Name);
}
CIdNameObject::~CIdNameObject() = default;

void CIdNameObject::SetName(const wxString& name)
{
    m_Name = name;
    SetAttributeNull(&m_Name, false);
}

CIdNameItemsObject::CIdNameItemsObject() : CIdNameObject(true)
{
    AddAttribute(L"items", &m_Items);
}
CIdNameItemsObject::~CIdNameItemsObject() = default;

void CIdNameItemsObject::SetItems(const wxString& items)
{
    m_Items = items;
    SetAttributeNull(&m_Items, false);
}

CScanStatus::CScanStatus() : XMLObject(false, true), scanning(false), scanStatus(0), scanType(0)
{
    AddAttribute(L"scanning", &scanning, false);
    AddAttribute(L"scanStatus", &scanStatus, 0);
    AddAttribute(L"scanType", &scanType, 0);
}
CScanStatus::~CScanStatus() = default;

}  // namespace QoaCore
