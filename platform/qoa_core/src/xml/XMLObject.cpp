#include "QoaCore/XMLObject.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <typeinfo>

#include <tinyxml2.h>
#include <wx/log.h>

#include "XmlText.h"

static_assert(sizeof(wxStringCharType) == sizeof(wchar_t), "wide wxString expected");

namespace QoaCore {

namespace {

// Bound children form a fixed class tree; this only guards against a list
// whose items are themselves lists of unbounded depth.
constexpr int kMaxBindingDepth = 64;

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Trim(const char*& b, const char*& e)
{
    while (b < e && IsXmlSpace(*b))
        ++b;
    while (e > b && IsXmlSpace(e[-1]))
        --e;
}

bool ParseInteger(const char* s, size_t len, long long lo, long long hi, long long& out)
{
    const char* b = s;
    const char* e = s + len;
    Trim(b, e);
    if (b < e && *b == '+') {
        ++b;
        if (b < e && (*b == '-' || *b == '+'))
            return false;
    }
    if (b == e)
        return false;
    long long v = 0;
    auto [p, ec] = std::from_chars(b, e, v, 10);
    if (ec != std::errc() || p != e || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool EqualsNoCase(const char* b, const char* e, const char* word)
{
    size_t n = static_cast<size_t>(e - b);
    if (n != std::strlen(word))
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = b[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

bool ParseBool(const char* s, size_t len, bool& out)
{
    const char* b = s;
    const char* e = s + len;
    Trim(b, e);
    if (EqualsNoCase(b, e, "true") || EqualsNoCase(b, e, "1")) {
        out = true;
        return true;
    }
    if (EqualsNoCase(b, e, "false") || EqualsNoCase(b, e, "0")) {
        out = false;
        return true;
    }
    return false;
}

void AppendNumber(std::string& out, long long v)
{
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, p);
}

const wxStringCharType* Chars(const wxString& s) { return s.wx_str(); }

wxString NameForLog(const wchar_t* w) { return w ? wxString(w) : wxString(wxS("(unnamed)")); }

}  // namespace

bool DecodeUtf8Strict(const char* utf8, size_t len, wxString& out)
{
    out.clear();
    if (!utf8)
        return false;
    thread_local std::wstring buf;
    if (!XmlText::DecodeStrict(utf8, len, buf))
        return false;
    out.assign(buf.data(), buf.size());
    return true;
}

wxString FromUtf8OrEmpty(const char* utf8)
{
    wxString s;
    if (utf8)
        DecodeUtf8Strict(utf8, std::strlen(utf8), s);
    return s;
}

wxString FromUtf8Lenient(const char* utf8, size_t len)
{
    if (!utf8)
        return wxString();
    std::wstring buf;
    XmlText::DecodeLenient(utf8, len, buf);
    return wxString(buf.data(), buf.size());
}

std::string ToUtf8(const wxString& text)
{
    std::string out;
    out.reserve(text.length());
    XmlText::AppendWide(out, Chars(text), text.length());
    return out;
}

// Binding tables form a tree: a table with one binding more is reached from
// the table before it, so objects of one class, binding the same attributes
// in the same order, end at the same table. A document of many small
// elements then costs each element its values and marks, not a copy of the
// bindings. Names are constants, so the same name is the same pointer.
namespace {

std::mutex g_tablesMu;

}  // namespace

const XMLObject::BindingTable* XMLObject::EmptyTable()
{
    static const BindingTable empty;
    return &empty;
}


XMLObject::XMLObject(bool replaceItemsOnParse, bool ownAttributes)
    : m_replaceItemsOnParse(replaceItemsOnParse), m_ownAttributes(ownAttributes), m_table(EmptyTable())
{
}

XMLObject::~XMLObject() = default;

bool XMLObject::MarkBit(size_t bit) const
{
    const uint64_t w = bit < 128 ? m_marks[bit / 64] : m_moreMarks[bit / 64 - 2];
    return (w >> (bit % 64)) & 1u;
}

void XMLObject::SetMarkBit(size_t bit, bool v)
{
    uint64_t& w = bit < 128 ? m_marks[bit / 64] : m_moreMarks[bit / 64 - 2];
    const uint64_t m = uint64_t(1) << (bit % 64);
    if (v)
        w |= m;
    else
        w &= ~m;
}

void XMLObject::Bind(const wchar_t* name, void* member, XMLAttrType type, long long def, bool hasDefault, bool key)
{
    const std::ptrdiff_t offset = reinterpret_cast<char*>(member) - reinterpret_cast<char*>(this);
    const BindingTable* cur = m_table;
    const size_t n = cur->bindings.size();
    const BindingTable* nx = cur->lastNext.load(std::memory_order_acquire);
    if (!nx || !nx->Same(n, name, offset, type, def, hasDefault, key)) {
        static std::deque<BindingTable> tables;
        std::lock_guard<std::mutex> g(g_tablesMu);
        nx = nullptr;
        for (const BindingTable* t : cur->next)
            if (t->Same(n, name, offset, type, def, hasDefault, key))
                nx = t;
        if (!nx) {
            const uint32_t hash = XmlText::HashWide(name);
            BindingTable& t = tables.emplace_back();
            t.bindings = cur->bindings;
            Binding b{name, offset, def, hash, type, hasDefault, key, false, std::string()};
            XmlText::AppendWide(b.utf8Name, name);
            for (Binding& o : t.bindings) {
                if (o.hash == hash && std::wcscmp(o.name, name) == 0) {
                    o.sharedName = true;
                    b.sharedName = true;
                }
            }
            t.bindings.push_back(b);
            t.byOffset = cur->byOffset;
            const std::pair<std::ptrdiff_t, uint32_t> entry(offset, static_cast<uint32_t>(n));
            t.byOffset.insert(std::upper_bound(t.byOffset.begin(), t.byOffset.end(), entry), entry);
            cur->next.push_back(&t);
            nx = &t;
        }
        cur->lastNext.store(nx, std::memory_order_release);
    }
    m_table = nx;
    // Two marks per binding; past the inline words they grow in steps of 64 bindings.
    const size_t words = (2 * (n + 1) + 63) / 64;
    if (words > 2 && (n % 32) == 0) {
        std::unique_ptr<uint64_t[]> more(new uint64_t[words - 2]());
        if (m_moreMarks)
            std::memcpy(more.get(), m_moreMarks.get(), (words - 3) * sizeof(uint64_t));
        m_moreMarks = std::move(more);
    }
    SetNull(n, true);
    SetParsed(n, false);
}

void XMLObject::AddAttribute(const wchar_t* name, int* member, int defaultValue, bool key)
{
    *member = defaultValue;
    Bind(name, member, XMLAttrType::Int32, defaultValue, true, key);
}

void XMLObject::AddAttribute(const wchar_t* name, long long* member, long long defaultValue, bool key)
{
    *member = defaultValue;
    Bind(name, member, XMLAttrType::Int64, defaultValue, true, key);
}

void XMLObject::AddAttribute(const wchar_t* name, wxString* member, bool key)
{
    member->clear();
    Bind(name, member, XMLAttrType::Text, 0, true, key);
}

void XMLObject::AddAttribute(const wchar_t* name, bool* member, bool defaultValue)
{
    *member = defaultValue;
    Bind(name, member, XMLAttrType::Bool, defaultValue ? 1 : 0, true, false);
}

void XMLObject::AddAttribute(const wchar_t* name, bool* member)
{
    *member = false;
    Bind(name, member, XMLAttrType::Bool, 0, false, false);
}

void XMLObject::AddChild(XMLObject* child)
{
    if (child && child != this)
        m_children.push_back(child);
}

long XMLObject::FindByMember(const void* member) const
{
    const std::ptrdiff_t offset = reinterpret_cast<const char*>(member) - reinterpret_cast<const char*>(this);
    const auto& index = m_table->byOffset;
    // The first binding of the member: equal offsets sort by index.
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(offset, uint32_t(0)));
    return it != index.end() && it->first == offset ? static_cast<long>(it->second) : -1;
}

bool XMLObject::SetAttributeNull(const void* member, bool isNull)
{
    const long i = FindByMember(member);
    if (i < 0)
        return false;
    SetNull(static_cast<size_t>(i), isNull);
    return true;
}

bool XMLObject::IsAttributeNull(const void* member) const
{
    const long i = FindByMember(member);
    return i < 0 || IsNull(static_cast<size_t>(i));
}

bool XMLObject::AttributeWasParsed(const void* member) const
{
    const long i = FindByMember(member);
    return i >= 0 && Parsed(static_cast<size_t>(i));
}

bool XMLObject::Assign(const Binding& b, const char* utf8, size_t len)
{
    switch (b.type) {
    case XMLAttrType::Int32: {
        long long v;
        if (!ParseInteger(utf8, len, INT32_MIN, INT32_MAX, v))
            return false;
        *static_cast<int*>(Member(b)) = static_cast<int>(v);
        return true;
    }
    case XMLAttrType::Int64: {
        long long v;
        if (!ParseInteger(utf8, len, INT64_MIN, INT64_MAX, v))
            return false;
        *static_cast<long long*>(Member(b)) = v;
        return true;
    }
    case XMLAttrType::Bool: {
        bool v;
        if (!ParseBool(utf8, len, v))
            return false;
        *static_cast<bool*>(Member(b)) = v;
        return true;
    }
    case XMLAttrType::Text: {
        thread_local std::wstring buf;
        XmlText::DecodeLenient(utf8, len, buf);
        static_cast<wxString*>(Member(b))->assign(buf.data(), buf.size());
        return true;
    }
    }
    return false;
}

static void ResetToDefault(void* member, XMLAttrType type, long long def)
{
    switch (type) {
    case XMLAttrType::Int32: *static_cast<int*>(member) = static_cast<int>(def); break;
    case XMLAttrType::Int64: *static_cast<long long*>(member) = def; break;
    case XMLAttrType::Bool: *static_cast<bool*>(member) = def != 0; break;
    case XMLAttrType::Text: static_cast<wxString*>(member)->clear(); break;
    }
}

void XMLObject::ParseAttribute(const char* name, const char* value)
{
    const size_t n = BindingCount();
    if (n == 0) {
        OnUnhandledAttribute(name, value);
        return;
    }
    const uint32_t h = XmlText::HashUtf8(name);
    const size_t len = std::strlen(value);
    bool found = false;
    // Documents normally list attributes in binding order, so the search
    // starts after the previous match.
    const size_t start = m_attrHint;
    for (size_t k = 0; k < n; ++k) {
        size_t idx = (start + k) % n;
        const Binding& b = BindingAt(idx);
        if (b.hash != h || !XmlText::NameEquals(b.name, name))
            continue;
        found = true;
        m_attrHint = static_cast<uint32_t>(idx + 1);
        if (Assign(b, value, len)) {
            SetParsed(idx, true);
            SetNull(idx, false);
        } else {
            ResetToDefault(Member(b), b.type, b.def);
            SetParsed(idx, false);
            SetNull(idx, true);
            wxLogWarning(wxS("XML: attribute '%s' of <%s> has an invalid value, default kept"),
                         wxString::FromUTF8(name), NameForLog(GetElementName()));
        }
        if (!b.sharedName)
            break;
    }
    if (!found)
        OnUnhandledAttribute(name, value);
}

void XMLObject::OnUnhandledAttribute(const char*, const char*) {}
void XMLObject::OnUnhandledChildElement(const char*) {}

bool XMLObject::ElementNameMatches(const char* utf8Name) const
{
    const wchar_t* mine = GetElementName();
    return mine && *mine && XmlText::NameEquals(mine, utf8Name);
}

XMLObject* XMLObject::FindChildElement(const char* utf8Name) const
{
    const size_t n = m_children.size();
    const size_t start = m_childHint;
    for (size_t k = 0; k < n; ++k) {
        size_t idx = (start + k) % n;
        if (m_children[idx]->ElementNameMatches(utf8Name)) {
            m_childHint = static_cast<uint32_t>(idx + 1);
            return m_children[idx];
        }
    }
    return nullptr;
}

void XMLObject::ParseChildElement(const tinyxml2::XMLElement& e, int depth)
{
    if (XMLObject* child = FindChildElement(e.Name()))
        child->ParseElement(e, depth);
    else
        OnUnhandledChildElement(e.Name());
}

void XMLObject::ParseElement(const tinyxml2::XMLElement& e, int depth)
{
    BeforeParse();
    for (const tinyxml2::XMLAttribute* a = e.FirstAttribute(); a; a = a->Next())
        ParseAttribute(a->Name(), a->Value());
    if (depth >= kMaxBindingDepth)
        return;
    for (const tinyxml2::XMLElement* c = e.FirstChildElement(); c; c = c->NextSiblingElement())
        ParseChildElement(*c, depth + 1);
}

int XMLObject::FromXML(wxInputStream& in, const wchar_t* elementName)
{
    std::string data;
    char buf[65536];
    for (;;) {
        in.Read(buf, sizeof buf);
        size_t n = in.LastRead();
        if (n == 0)
            break;
        data.append(buf, n);
        if (data.size() > kMaxDocumentBytes) {
            wxLogWarning(wxS("XML: <%s> document larger than %zu bytes refused"),
                         NameForLog(elementName ? elementName : GetElementName()), kMaxDocumentBytes);
            return XML_PARSE_TOO_LARGE;
        }
    }
    wxStreamError err = in.GetLastError();
    if (err != wxSTREAM_NO_ERROR && err != wxSTREAM_EOF) {
        wxLogWarning(wxS("XML: reading <%s> failed (stream error %d)"),
                     NameForLog(elementName ? elementName : GetElementName()), static_cast<int>(err));
        return XML_PARSE_READ_ERROR;
    }
    return FromXMLText(data, elementName);
}

int XMLObject::FromXMLText(std::string_view utf8, const wchar_t* elementName)
{
    const wchar_t* expected = elementName ? elementName : GetElementName();
    const wxString what = NameForLog(expected);
    size_t first = 0;
    while (first < utf8.size() && IsXmlSpace(utf8[first]))
        ++first;
    if (first == utf8.size()) {
        wxLogWarning(wxS("XML: empty <%s> document"), what);
        return XML_PARSE_EMPTY;
    }
    if (utf8.size() > kMaxDocumentBytes) {
        wxLogWarning(wxS("XML: <%s> document larger than %zu bytes refused"), what, kMaxDocumentBytes);
        return XML_PARSE_TOO_LARGE;
    }

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.Parse(utf8.data(), utf8.size());
    if (rc != tinyxml2::XML_SUCCESS) {
        wxLogWarning(wxS("XML: <%s> document refused: %s"), what, wxString::FromUTF8(doc.ErrorStr()));
        if (rc == tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED)
            return XML_PARSE_TOO_DEEP;
        if (rc == tinyxml2::XML_ERROR_EMPTY_DOCUMENT)
            return XML_PARSE_EMPTY;
        return XML_PARSE_MALFORMED;
    }

    const tinyxml2::XMLElement* root = nullptr;
    for (const tinyxml2::XMLNode* node = doc.FirstChild(); node; node = node->NextSibling()) {
        if (const tinyxml2::XMLUnknown* u = node->ToUnknown()) {
            // Entity declarations are never expanded; a document that
            // carries a DTD is refused rather than half-understood.
            if (std::strncmp(u->Value(), "DOCTYPE", 7) == 0) {
                wxLogWarning(wxS("XML: <%s> document with a DTD refused"), what);
                return XML_PARSE_DTD;
            }
            continue;
        }
        if (const tinyxml2::XMLText* t = node->ToText()) {
            for (const char* p = t->Value(); *p; ++p) {
                if (!IsXmlSpace(*p)) {
                    wxLogWarning(wxS("XML: <%s> document has text outside its root"), what);
                    return XML_PARSE_MALFORMED;
                }
            }
            continue;
        }
        if (const tinyxml2::XMLElement* el = node->ToElement()) {
            if (root) {
                wxLogWarning(wxS("XML: <%s> document has more than one root element"), what);
                return XML_PARSE_MALFORMED;
            }
            root = el;
        }
    }
    if (!root) {
        wxLogWarning(wxS("XML: <%s> document has no root element"), what);
        return XML_PARSE_EMPTY;
    }
    if (!expected || !*expected || !XmlText::NameEquals(expected, root->Name())) {
        wxLogWarning(wxS("XML: expected root <%s>, found <%s>"), what, wxString::FromUTF8(root->Name()));
        return XML_PARSE_WRONG_ROOT;
    }
    ParseElement(*root, 0);
    return XML_PARSE_OK;
}

void XMLObject::AppendAttributes(std::string& out) const
{
    const size_t n = BindingCount();
    for (size_t i = 0; i < n; ++i) {
        const Binding& b = BindingAt(i);
        if (IsNull(i))
            continue;
        if (b.sharedName) {
            // A name bound twice is written once, from its first shown binding.
            bool earlier = false;
            for (size_t j = 0; j < i && !earlier; ++j)
                earlier = !IsNull(j) && BindingAt(j).hash == b.hash && std::wcscmp(BindingAt(j).name, b.name) == 0;
            if (earlier)
                continue;
        }
        out.push_back(' ');
        out.append(b.utf8Name);
        out.append("=\"");
        switch (b.type) {
        case XMLAttrType::Int32: AppendNumber(out, *static_cast<const int*>(Member(b))); break;
        case XMLAttrType::Int64: AppendNumber(out, *static_cast<const long long*>(Member(b))); break;
        case XMLAttrType::Bool: out.append(*static_cast<const bool*>(Member(b)) ? "true" : "false"); break;
        case XMLAttrType::Text: {
            const wxString& s = *static_cast<const wxString*>(Member(b));
            XmlText::AppendEscaped(out, Chars(s), s.length());
            break;
        }
        }
        out.push_back('"');
    }
}

void XMLObject::AppendChildElements(std::string& out, int indent, int level) const
{
    for (const XMLObject* c : m_children)
        c->AppendXml(out, indent, level);
}

void XMLObject::AppendXml(std::string& out, int indent, int level) const
{
    const wchar_t* name = GetElementName();
    if (!name || !*name)
        return;  // an unnamed element cannot be written as XML
    if (indent > 0)
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
    out.push_back('<');
    XmlText::AppendWide(out, name);
    AppendAttributes(out);
    if (!HasChildElements()) {
        out.append("/>");
        if (indent > 0)
            out.push_back('\n');
        return;
    }
    out.push_back('>');
    if (indent > 0)
        out.push_back('\n');
    AppendChildElements(out, indent, level + 1);
    if (indent > 0)
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
    out.append("</");
    XmlText::AppendWide(out, name);
    out.push_back('>');
    if (indent > 0)
        out.push_back('\n');
}

std::string XMLObject::ToUtf8Xml(int indent, bool declaration) const
{
    std::string out;
    out.reserve(256);
    if (declaration) {
        out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        if (indent > 0)
            out.push_back('\n');
    }
    AppendXml(out, indent, 0);
    return out;
}

bool XMLObject::ToXML(wxOutputStream& out, int indent, bool declaration) const
{
    const std::string s = ToUtf8Xml(indent, declaration);
    out.Write(s.data(), s.size());
    return out.LastWrite() == s.size() && out.IsOk();
}

bool XMLObject::ToXML(wxTextOutputStream& out, int indent, bool declaration) const
{
    out.WriteString(wxString::FromUTF8(ToUtf8Xml(indent, declaration)));
    return out.GetOutputStream().IsOk();
}

wxString XMLObject::toString(bool declaration) const
{
    const std::string s = ToUtf8Xml(0, declaration);
    return wxString::FromUTF8(s.data(), s.size());
}

void XMLObject::CopyValue(size_t di, const XMLObject& srcObj, size_t si)
{
    const Binding& dst = BindingAt(di);
    const Binding& src = srcObj.BindingAt(si);
    void* d = Member(dst);
    const void* v = srcObj.Member(src);
    switch (dst.type) {
    case XMLAttrType::Int32: *static_cast<int*>(d) = *static_cast<const int*>(v); break;
    case XMLAttrType::Int64: *static_cast<long long*>(d) = *static_cast<const long long*>(v); break;
    case XMLAttrType::Bool: *static_cast<bool*>(d) = *static_cast<const bool*>(v); break;
    case XMLAttrType::Text: *static_cast<wxString*>(d) = *static_cast<const wxString*>(v); break;
    }
    SetNull(di, srcObj.IsNull(si));
    SetParsed(di, srcObj.Parsed(si));
}

void XMLObject::CopyFrom(const XMLObject& other)
{
    if (&other == this)
        return;
    const size_t n = BindingCount(), m = other.BindingCount();
    const bool sameLayout = typeid(*this) == typeid(other) && n == m;
    if (sameLayout) {
        for (size_t i = 0; i < n; ++i)
            if (BindingAt(i).type == other.BindingAt(i).type)
                CopyValue(i, other, i);
    } else {
        for (size_t i = 0; i < n; ++i) {
            const Binding& d = BindingAt(i);
            for (size_t j = 0; j < m; ++j) {
                const Binding& s = other.BindingAt(j);
                if (s.type == d.type && s.hash == d.hash && std::wcscmp(s.name, d.name) == 0) {
                    CopyValue(i, other, j);
                    break;
                }
            }
        }
    }
    CopyChildrenFrom(other);
}

void XMLObject::CopyChildrenFrom(const XMLObject& other)
{
    const size_t n = std::min(m_children.size(), other.m_children.size());
    for (size_t i = 0; i < n; ++i) {
        const wchar_t* a = m_children[i]->GetElementName();
        const wchar_t* b = other.m_children[i]->GetElementName();
        if (a && b && std::wcscmp(a, b) == 0)
            m_children[i]->CopyFrom(*other.m_children[i]);
    }
}

void XMLObject::SetToDefaults()
{
    for (size_t i = 0; i < BindingCount(); ++i) {
        const Binding& b = BindingAt(i);
        ResetToDefault(Member(b), b.type, b.def);
        SetNull(i, true);
        SetParsed(i, false);
    }
    for (XMLObject* c : m_children)
        c->SetToDefaults();
}

bool XMLObject::SetAttribute(const wchar_t* name, const wxString& value)
{
    if (!name)
        return false;
    const std::string utf8 = ToUtf8(value);
    bool ok = false;
    for (size_t i = 0; i < BindingCount(); ++i) {
        const Binding& b = BindingAt(i);
        if (std::wcscmp(b.name, name) != 0)
            continue;
        if (Assign(b, utf8.c_str(), utf8.size())) {
            SetNull(i, false);
            ok = true;
        }
    }
    return ok;
}

XMLAttributeInfo XMLObject::GetAttributeInfo(size_t index) const
{
    const Binding& b = m_table->bindings.at(index);
    XMLAttributeInfo info;
    info.name = b.name;
    info.type = b.type;
    info.defaultValue = b.def;
    info.hasDefault = b.hasDefault;
    info.isNull = IsNull(index);
    info.parsed = Parsed(index);
    info.key = b.key;
    info.member = Member(b);
    return info;
}

wxString XMLObject::GetAttributeValue(size_t index) const
{
    const Binding& b = m_table->bindings.at(index);
    switch (b.type) {
    case XMLAttrType::Int32: return wxString::Format(wxS("%d"), *static_cast<const int*>(Member(b)));
    case XMLAttrType::Int64: return wxString::Format(wxS("%lld"), *static_cast<const long long*>(Member(b)));
    case XMLAttrType::Bool: return *static_cast<const bool*>(Member(b)) ? wxS("true") : wxS("false");
    case XMLAttrType::Text: return *static_cast<const wxString*>(Member(b));
    }
    return wxString();
}

void XMLObject::EnumAttributes(const std::function<void(const XMLAttributeInfo&)>& fn) const
{
    for (size_t i = 0; i < BindingCount(); ++i)
        fn(GetAttributeInfo(i));
}

void XMLObject::EnumChildObjects(const std::function<void(XMLObject&)>& fn)
{
    for (XMLObject* c : m_children)
        fn(*c);
}

}  // namespace QoaCore
