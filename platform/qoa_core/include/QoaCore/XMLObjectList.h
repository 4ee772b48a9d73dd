// A collection element: an ordered list of owned items, one per child element
// named ChildElementName(), created through CreateListElement() on parse.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "QoaCore/XMLObject.h"

namespace QoaCore {

class XMLObjectList : public XMLObject {
public:
    explicit XMLObjectList(bool replaceItemsOnParse = false, bool ownAttributes = false);
    ~XMLObjectList() override;

    virtual const wchar_t* ChildElementName() const = 0;
    // The most items a parse fills in; items past it are not created, and
    // the document is refused at its end (XML_PARSE_TOO_MANY_ITEMS) unless a
    // later element of this list replaces them.
    virtual size_t MaxItems() const { return SIZE_MAX; }
    // Items the parse met past MaxItems() since the list was last emptied.
    size_t ItemsPastMax() const { return m_pastMax; }
    // A new default-constructed item; the caller (the list) owns it.
    virtual XMLObject* CreateListElement() const = 0;

    // Items in document order; the list owns them.
    const std::vector<XMLObject*>& Children() const { return m_items; }
    size_t Count() const { return m_items.size(); }
    XMLObject* Item(size_t index) const { return m_items.at(index); }
    template <class T>
    T* ItemAs(size_t index) const { return dynamic_cast<T*>(m_items.at(index)); }

    // Appends an item and takes ownership of it; returns it.
    XMLObject* Append(std::unique_ptr<XMLObject> item);
    // On a list, AddChild appends an owned item (the pointer must come from new).
    void AddChild(XMLObject* item) override;
    void Clear();

    bool IsCollection() const override { return true; }
    bool HasChildElements() const override;
    void SetToDefaults() override;
    void EnumChildObjects(const std::function<void(XMLObject&)>& fn) override;

protected:
    XMLObject* ParseChildElement(const char* utf8Name) override;
    void BeforeParse() override;
    void AppendChildElements(std::string& out, int indent, int level) const override;
    void CopyChildrenFrom(const XMLObject& other) override;

private:
    std::vector<XMLObject*> m_items;
    size_t m_pastMax = 0;
};

}  // namespace QoaCore
