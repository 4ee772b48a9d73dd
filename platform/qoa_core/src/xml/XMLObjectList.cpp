/*
 * A list-valued XML object that owns heap-allocated items in m_items, next to whatever children
 * the base XMLObject keeps. When parsing, BeforeParse may empty the list first. ParseChildElement
 * then creates and appends one item for each child element whose name matches ChildElementName;
 * elements beyond MaxItems are only counted in m_pastMax. Enumeration, serialization and copying
 * each handle the base class first and then the items in list order. Clear deletes the items, and
 * both the destructor and SetToDefaults call it.
 */
#include "QoaCore/XMLObjectList.h"

#include <cwchar>
#include <typeinfo>

#include "XmlText.h"

namespace QoaCore {

XMLObjectList::XMLObjectList(bool replaceItemsOnParse, bool ownAttributes)
    : XMLObject(replaceItemsOnParse, ownAttributes)
{
}

XMLObjectList::~XMLObjectList()
{
    Clear();
}

// Takes ownership: a null item returns nullptr and adds nothing. The pointer is stored before
// release, so from then on Clear is what deletes it.
XMLObject* XMLObjectList::Append(std::unique_ptr<XMLObject> item)
{
    if (!item)
        return nullptr;
    m_items.push_back(item.get());
    return item.release();
}

// The raw pointer is adopted, so the list will delete it and the caller must not.
void XMLObjectList::AddChild(XMLObject* item)
{
    Append(std::unique_ptr<XMLObject>(item));
}

void XMLObjectList::Clear()
{
    for (XMLObject* item : m_items)
        delete item;
    m_items.clear();
    m_pastMax = 0;
}

bool XMLObjectList::HasChildElements() const
{
    return !m_items.empty() || XMLObject::HasChildElements();
}

void XMLObjectList::SetToDefaults()
{
    Clear();
    XMLObject::SetToDefaults();
}

void XMLObjectList::EnumChildObjects(const std::function<void(XMLObject&)>& fn)
{
    XMLObject::EnumChildObjects(fn);
    for (XMLObject* item : m_items)
        fn(*item);
}

void XMLObjectList::BeforeParse()
{
    if (m_replaceItemsOnParse)
        Clear();
}

XMLObject* XMLObjectList::ParseChildElement(const char* utf8Name)
{
    const wchar_t* itemName = ChildElementName();
    if (itemName && *itemName && XmlText::NameEquals(itemName, utf8Name)) {
        // An element past the limit creates no item and returns nullptr; only the overflow count
        // grows.
        if (m_items.size() >= MaxItems()) {
            ++m_pastMax;
            return nullptr;
        }
        // Held by the list from its start tag on: it is filled as its
        // element arrives.
        return Append(std::unique_ptr<XMLObject>(CreateListElement()));
    }
    // Element names that do not match the item name go to the base class.
    return XMLObject::ParseChildElement(utf8Name);
}

void XMLObjectList::AppendChildElements(std::string& out, int indent, int level) const
{
    XMLObject::AppendChildElements(out, indent, level);
    for (const XMLObject* item : m_items)
        item->AppendXml(out, indent, level);
}

void XMLObjectList::CopyChildrenFrom(const XMLObject& other)
{
    XMLObject::CopyChildrenFrom(other);
    const auto* list = dynamic_cast<const XMLObjectList*>(&other);
    if (!list)
        return;
    // Items are replaced only when the source is also a list. A null CreateListElement stops the
    // copy and leaves only the items copied so far.
    Clear();
    for (const XMLObject* src : list->m_items) {
        std::unique_ptr<XMLObject> copy(CreateListElement());
        if (!copy)
            break;
        copy->CopyFrom(*src);
        Append(std::move(copy));
    }
}

}  // namespace QoaCore
