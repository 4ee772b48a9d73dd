// XML object base of the agent core: a C++ object whose scalar members are
// bound to the attributes of one XML element and whose member objects are its
// child elements. Binding order is output order, so documents are written
// deterministically.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wx/stream.h>
#include <wx/string.h>
#include <wx/txtstrm.h>

namespace QoaCore {

class XmlReader;

// Results of FromXML; 0 is success, every failure is non-zero.
enum XMLParseResult : int {
    XML_PARSE_OK = 0,
    XML_PARSE_EMPTY = 1,        // no bytes, or only white space
    XML_PARSE_READ_ERROR = 2,   // the stream failed before its end
    XML_PARSE_MALFORMED = 3,    // not well-formed XML
    XML_PARSE_WRONG_ROOT = 4,   // root element is not the expected one
    XML_PARSE_DTD = 5,          // a document type declaration was present
    XML_PARSE_TOO_DEEP = 6,     // nesting deeper than the parser allows
    XML_PARSE_TOO_LARGE = 7,    // more than kMaxDocumentBytes
    XML_PARSE_TOO_MANY_ITEMS = 8,  // a list holds more items than its MaxItems()
    XML_PARSE_TOO_DENSE = 9,    // its objects would take more than DensityBound()
};

enum class XMLAttrType : uint8_t { Int32, Int64, Text, Bool };

// A read-only view of one attribute binding.
struct XMLAttributeInfo {
    const wchar_t* name = nullptr;
    XMLAttrType type = XMLAttrType::Int32;
    long long defaultValue = 0;  // numbers and booleans (0/1); texts default empty
    bool hasDefault = false;     // false only for the bool overload without default
    bool isNull = true;          // hidden from output
    bool parsed = false;         // present in the last parsed document
    bool key = false;            // trailing flag of AddAttribute
    const void* member = nullptr;
};

// Text helpers shared by the object model's setters.
// Strict UTF-8: a null pointer, or bytes that are not valid UTF-8 as a whole,
// give false and an empty `out`.
bool DecodeUtf8Strict(const char* utf8, size_t len, wxString& out);
// The setter rule: valid UTF-8 is decoded, anything else becomes empty.
wxString FromUtf8OrEmpty(const char* utf8);
// Lenient form for texts that must keep what they can (file paths): each byte
// that is not part of valid UTF-8 becomes U+FFFD. Null gives empty.
wxString FromUtf8Lenient(const char* utf8, size_t len);
// wxString to UTF-8; characters that UTF-8 cannot carry become U+FFFD.
std::string ToUtf8(const wxString& text);

class XMLObject {
public:
    static constexpr size_t kMaxDocumentBytes = 256u * 1024u * 1024u;
    // What the objects a parse makes may take (their blocks and the lists'
    // slots) per byte of the document, and at least: a document of many
    // small elements would take up to 26 times its size. With the document
    // itself that keeps a parse's peak under 6 times the document, and the
    // floor lets through every document of a guest's size. Texts are not
    // counted: what they take follows from the document's own bytes (4 a
    // character, 8 in a name bound twice), and long lists of paths are
    // configurations that must load.
    static constexpr size_t kMaxObjectBytesPerByte = 5;
    static constexpr size_t kMinObjectBytesBound = 16u * 1024u * 1024u;
    static constexpr size_t DensityBound(size_t documentBytes)
    {
        return documentBytes > kMinObjectBytesBound / kMaxObjectBytesPerByte
                   ? documentBytes * kMaxObjectBytesPerByte
                   : kMinObjectBytesBound;
    }

    // `replaceItemsOnParse`: a list drops the items it holds before it is
    // filled from a document (configuration lists); false appends.
    // `ownAttributes`: informational, whether the element binds attributes.
    explicit XMLObject(bool replaceItemsOnParse = false, bool ownAttributes = true);
    virtual ~XMLObject();

    XMLObject(const XMLObject&) = delete;
    XMLObject& operator=(const XMLObject&) = delete;

    // Binding. `name` must outlive the object (a literal or a static
    // constant). Every attribute starts hidden and its member is set to the
    // default.
    void AddAttribute(const wchar_t* name, int* member, int defaultValue, bool key = false);
    void AddAttribute(const wchar_t* name, long long* member, long long defaultValue, bool key = false);
    void AddAttribute(const wchar_t* name, wxString* member, bool key = false);
    void AddAttribute(const wchar_t* name, bool* member, bool defaultValue);
    void AddAttribute(const wchar_t* name, bool* member);

    // Attaches a member object as a child element, written in call order.
    // The child is not owned (lists override this to take ownership).
    virtual void AddChild(XMLObject* child);

    // Null marks. Return false when `member` is not bound here.
    bool SetAttributeNull(const void* member, bool isNull);
    bool IsAttributeNull(const void* member) const;
    bool AttributeWasParsed(const void* member) const;

    // Sets a bound attribute by name from text, as parsing does; true when
    // the name is bound and the value was accepted (it is then shown).
    virtual bool SetAttribute(const wchar_t* name, const wxString& value);

    // Parsing. `elementName` null means GetElementName(). Returns an
    // XMLParseResult. The document is read as it arrives, without a tree:
    // on failure the object may be partly filled.
    int FromXML(wxInputStream& in, const wchar_t* elementName = nullptr);
    int FromXMLText(std::string_view utf8, const wchar_t* elementName = nullptr);

    // Writing. `indent` > 0 puts each element on its own line indented by
    // that many spaces per level; 0 writes one line. `declaration` writes the
    // XML declaration first. Returns false when the stream failed.
    virtual bool ToXML(wxOutputStream& out, int indent = 0, bool declaration = false) const;
    virtual bool ToXML(wxTextOutputStream& out, int indent = 0, bool declaration = false) const;
    wxString toString(bool declaration = false) const;
    // UTF-8 form, the same bytes the byte-stream ToXML writes.
    std::string ToUtf8Xml(int indent = 0, bool declaration = false) const;
    void AppendXml(std::string& out, int indent = 0, int level = 0) const;

    // Copies every attribute's value, null mark and parsed mark, and the
    // children recursively (list items are re-created). Objects of the same
    // class copy by position; otherwise attributes are matched by name.
    virtual void CopyFrom(const XMLObject& other);

    // Every member back to its default, every attribute hidden and not
    // parsed, children likewise, list items dropped.
    virtual void SetToDefaults();

    virtual const wchar_t* GetElementName() const = 0;
    virtual bool IsCollection() const { return false; }
    virtual bool HasChildElements() const { return m_children && !m_children->empty(); }

    // Introspection.
    size_t GetAttributeCount() const { return BindingCount(); }
    XMLAttributeInfo GetAttributeInfo(size_t index) const;
    // The value as it is written ("true", "12", the text).
    wxString GetAttributeValue(size_t index) const;
    virtual void EnumAttributes(const std::function<void(const XMLAttributeInfo&)>& fn) const;
    virtual void EnumChildObjects(const std::function<void(XMLObject&)>& fn);
    size_t GetAttachedChildCount() const { return AttachedChildren().size(); }
    XMLObject* GetAttachedChild(size_t index) const { return AttachedChildren().at(index); }

    // Whether this element has the given UTF-8 name.
    virtual bool ElementNameMatches(const char* utf8Name) const;

protected:
    // Parsing hooks, called as the parser meets the elements. The object that
    // takes the child element `utf8Name` of this one, or null (the element
    // and all it holds are then skipped).
    virtual XMLObject* ParseChildElement(const char* utf8Name);
    virtual void OnUnhandledAttribute(const char* name, const char* value);
    virtual void OnUnhandledChildElement(const char* name);
    virtual void BeforeParse() {}
    virtual void AppendChildElements(std::string& out, int indent, int level) const;
    virtual void CopyChildrenFrom(const XMLObject& other);

    // Starts filling this object from its element: BeforeParse, then the
    // attributes (name and value pairs, null-terminated).
    void ParseElement(const char* const* attributes);
    XMLObject* FindChildElement(const char* utf8Name) const;

    bool m_replaceItemsOnParse;
    bool m_ownAttributes;

private:
    // Where the next search for an attribute or a child starts (beside the
    // flags above, in the same word).
    mutable uint16_t m_attrHint = 0;
    mutable uint16_t m_childHint = 0;

    // One attribute binding. The member is kept as its offset from the
    // object, so that every object of a class shares one table of bindings.
    struct Binding {
        const wchar_t* name;
        std::ptrdiff_t offset;
        long long def;
        uint32_t hash;
        XMLAttrType type;
        bool hasDefault;
        bool key;
        bool sharedName;  // another binding has the same name
        std::string utf8Name;
    };
    // Bindings in binding order, shared by every object that bound the same
    // attributes in the same order (see Bind); never freed.
    struct BindingTable {
        std::vector<Binding> bindings;
        // Binding indexes ordered by member offset, for FindByMember.
        std::vector<std::pair<std::ptrdiff_t, uint32_t>> byOffset;
        // The table reached last from this one (almost always the next
        // binding of the same class), and every table reached from it.
        mutable std::atomic<const BindingTable*> lastNext{nullptr};
        mutable std::vector<const BindingTable*> next;

        bool Same(size_t at, const wchar_t* name, std::ptrdiff_t offset, XMLAttrType type, long long def,
                  bool hasDefault, bool key) const
        {
            const Binding& b = bindings[at];
            return b.name == name && b.offset == offset && b.type == type && b.def == def &&
                   b.hasDefault == hasDefault && b.key == key;
        }
    };
    static const BindingTable* EmptyTable();

    void Bind(const wchar_t* name, void* member, XMLAttrType type, long long def, bool hasDefault, bool key);
    size_t BindingCount() const { return m_table->bindings.size(); }
    const Binding& BindingAt(size_t i) const { return m_table->bindings[i]; }
    void* Member(const Binding& b) const { return const_cast<char*>(reinterpret_cast<const char*>(this)) + b.offset; }
    long FindByMember(const void* member) const;
    bool IsNull(size_t i) const { return MarkBit(2 * i); }
    bool Parsed(size_t i) const { return MarkBit(2 * i + 1); }
    void SetNull(size_t i, bool v) { SetMarkBit(2 * i, v); }
    void SetParsed(size_t i, bool v) { SetMarkBit(2 * i + 1, v); }
    bool MarkBit(size_t bit) const;
    void SetMarkBit(size_t bit, bool v);
    bool Assign(const Binding& b, const char* utf8, size_t len);
    void ParseAttribute(const char* name, const char* value);
    // What this object, created alone with new, takes on the heap: its own
    // block, and what its marks and attached children hold there (texts are
    // not counted).
    size_t HeapBytes() const;
    size_t MemberHeapBytes() const;
    void AppendAttributes(std::string& out) const;
    void CopyValue(size_t dst, const XMLObject& srcObj, size_t src);

    // The class's bindings in binding order (shared, never freed), and two
    // marks per binding (hidden, parsed): inline for the first 32 bindings,
    // which almost every class fits in (the scan profile, with 78, is capped
    // at a few per document).
    static constexpr size_t kInlineMarkWords = 1;
    const BindingTable* m_table;
    uint64_t m_marks[kInlineMarkWords] = {0};
    std::unique_ptr<uint64_t[]> m_moreMarks;
    // Attached member objects; most elements have none, so they cost no
    // vector until the first.
    std::unique_ptr<std::vector<XMLObject*>> m_children;
    const std::vector<XMLObject*>& AttachedChildren() const;

    friend class XMLObjectList;
    friend class XmlReader;
};

}  // namespace QoaCore
