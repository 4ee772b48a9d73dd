// Identified element bases: an integer identifier ("id"), then a name
// ("name"), then an items text ("items"), bound in that order.
#pragma once

#include "QoaCore/XMLObject.h"

namespace QoaCore {

class CIdObject : public XMLObject {
public:
    explicit CIdObject(bool replaceItemsOnParse = false);
    ~CIdObject() override;

    int GetId() const { return m_Id; }
    void SetId(int id);

    int m_Id;
};

class CIdNameObject : public CIdObject {
public:
    explicit CIdNameObject(bool replaceItemsOnParse = false);
    ~CIdNameObject() override;

    const wxString& GetName() const { return m_Name; }
    void SetName(const wxString& name);

    wxString m_Name;
};

class CIdNameItemsObject : public CIdNameObject {
public:
    CIdNameItemsObject();
    ~CIdNameItemsObject() override;

    const wxString& GetItems() const { return m_Items; }
    void SetItems(const wxString& items);

    wxString m_Items;
};

}  // namespace QoaCore
