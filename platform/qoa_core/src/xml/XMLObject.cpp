/*
 * Maps C++ objects to XML elements: each object binds its members to attribute names while it is
 * constructed, and the same bindings drive both reading and writing. The bindings live in shared
 * tables that are never freed and form a tree; each object holds only a pointer to its table and
 * two marks per binding, null and parsed. XmlReader feeds the document to expat in pieces, keeping
 * a stack of the objects being filled. Each start tag asks the parent for the matching child, and
 * unknown subtrees are skipped. It refuses documents that are too deep, carry a DTD, have the
 * wrong root, or would make objects larger than a bound tied to the document's size.
 */
#include "QoaCore/XMLObject.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <random>
#include <typeinfo>

#include <expat.h>
#include <malloc.h>
#include <wx/log.h>

#include "QoaCore/XMLObjectList.h"
#include "XmlText.h"

// Text is copied directly between wxString storage and wchar_t buffers, which requires both to
// have the same character width.
static_assert(sizeof(wxStringCharType) == sizeof(wchar_t), "wide wxString expected");

namespace QoaCore {

namespace {

// Children of an object this deep in the document are skipped.
constexpr int kMaxBindingDepth = 64;
// Bytes read or parsed at a time.
constexpr size_t kReadBytes = 64 * 1024;

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Narrows [b, e) past XML white space at both ends; an all-space range ends up empty.
void Trim(const char*& b, const char*& e)
{
    while (b < e && IsXmlSpace(*b))
        ++b;
    while (e > b && IsXmlSpace(e[-1]))
        --e;
}

// Parses a base-10 integer in [lo, hi] after trimming white space. from_chars refuses a leading
// '+', so one '+' is stripped here, and "+-5" or "++5" are refused. All of the trimmed text must
// be used: " 42 " gives 42, while "12x" fails.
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
    // Overflow and an out-of-range value both fail; "2147483648" fails for Int32, for example.
    if (ec != std::errc() || p != e || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// ASCII case-insensitive comparison of [b, e) with word, which must be lower case.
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

// Accepts true, false, 1 and 0 in any letter case, with surrounding white space; anything else
// fails, including an empty value.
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
    // 24 characters hold any long long, which needs at most 19 digits and a sign.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, p);
}

const wxStringCharType* Chars(const wxString& s) { return s.wx_str(); }

// What the allocator keeps for a block of `n` bytes: its size word, rounded
// up to 16, 32 at least (glibc's chunks); 0 for none.
size_t SpanBytes(size_t n)
{
    // Example with an 8-byte size_t: n = 20 gives (20 + 8 + 15) & ~15 = 32, n = 40 gives 48, and n
    // = 1 gives 16, which the minimum raises to 32.
    return n ? std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t(15)) : 0;
}

// The same for a block the allocator gave out.
size_t AllocationBytes(const void* p)
{
    // malloc_usable_size leaves out the size word, so it is added back to match SpanBytes.
    return p ? malloc_usable_size(const_cast<void*>(p)) + sizeof(size_t) : 0;
}

// Lets log messages print even when the element has no name.
wxString NameForLog(const wchar_t* w) { return w ? wxString(w) : wxString(wxS("(unnamed)")); }

}  // namespace

// Strict decoding: invalid UTF-8 returns false with out cleared. The thread_local buffer keeps its
// capacity across calls on the same thread.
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

// Gives an empty string for null and for text that is not valid UTF-8.
wxString FromUtf8OrEmpty(const char* utf8)
{
    wxString s;
    if (utf8)
        DecodeUtf8Strict(utf8, std::strlen(utf8), s);
    return s;
}

// Lenient decoding reports no failure; XmlText::DecodeLenient decides how invalid bytes come out.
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
    // Reserves one byte per character, which is the minimum; non-ASCII characters grow the string
    // further.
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

// Guards the table store and every table's next list; lastNext is read without it.
std::mutex g_tablesMu;

}  // namespace

// Root of the table tree: it has no bindings and is shared by every object until that object's
// first Bind.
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

// Words past the inline array come from m_moreMarks, which Bind allocates as bindings are added.
bool XMLObject::MarkBit(size_t bit) const
{
    const uint64_t w = bit < 64 * kInlineMarkWords ? m_marks[bit / 64] : m_moreMarks[bit / 64 - kInlineMarkWords];
    return (w >> (bit % 64)) & 1u;
}

void XMLObject::SetMarkBit(size_t bit, bool v)
{
    uint64_t& w = bit < 64 * kInlineMarkWords ? m_marks[bit / 64] : m_moreMarks[bit / 64 - kInlineMarkWords];
    const uint64_t m = uint64_t(1) << (bit % 64);
    if (v)
        w |= m;
    else
        w &= ~m;
}

// Appends one binding to this object: it moves to the child of the current table that has this
// binding added, and then makes room for its marks. The lock-free path trusts lastNext, the child
// taken most recently, which is the right one when objects of one class are built in a row.
// Otherwise, under the lock, every child is searched and a new table is made only when none
// matches. A deque keeps the tables' addresses fixed as more are added.
void XMLObject::Bind(const wchar_t* name, void* member, XMLAttrType type, long long def, bool hasDefault, bool key)
{
    // Members are recorded as offsets from this, so one table serves every object of a class.
    const std::ptrdiff_t offset = reinterpret_cast<char*>(member) - reinterpret_cast<char*>(this);
    const BindingTable* cur = m_table;
    const size_t n = cur->bindings.size();
    const BindingTable* nx = cur->lastNext.load(std::memory_order_acquire);
    if (!nx || !nx->Same(n, name, offset, type, def, hasDefault, key)) {
        static std::deque<BindingTable> tables;
        std::lock_guard<std::mutex> g(g_tablesMu);
        nx = nullptr;
        // Searched again under the lock, since another thread may have added the matching table
        // after the lock-free check.
        for (const BindingTable* t : cur->next)
            if (t->Same(n, name, offset, type, def, hasDefault, key))
                nx = t;
        if (!nx) {
            const uint32_t hash = XmlText::HashWide(name);
            BindingTable& t = tables.emplace_back();
            t.bindings = cur->bindings;
            Binding b{name, offset, def, hash, type, hasDefault, key, false, std::string()};
            XmlText::AppendWide(b.utf8Name, name);
            // A name that is already bound marks both bindings sharedName: parsing then assigns
            // every binding of that name, and writing emits it only once.
            for (Binding& o : t.bindings) {
                if (o.hash == hash && std::wcscmp(o.name, name) == 0) {
                    o.sharedName = true;
                    b.sharedName = true;
                }
            }
            t.bindings.push_back(b);
            t.byOffset = cur->byOffset;
            const std::pair<std::ptrdiff_t, uint32_t> entry(offset, static_cast<uint32_t>(n));
            // byOffset stays sorted by (offset, index); upper_bound puts a second binding of the
            // same member after the first one.
            t.byOffset.insert(std::upper_bound(t.byOffset.begin(), t.byOffset.end(), entry), entry);
            cur->next.push_back(&t);
            nx = &t;
        }
        // The release store pairs with the acquire load above, so a thread that sees this pointer
        // also sees the table's contents.
        cur->lastNext.store(nx, std::memory_order_release);
    }
    m_table = nx;
    // Two marks per binding; past the inline words they grow a word (32 bindings) at a time.
    const size_t words = (2 * (n + 1) + 63) / 64;
    // A new word is needed exactly when n is a multiple of 32: n = 31 needs (64 + 63) / 64 = 1
    // word and n = 32 needs 2. The old extra words are copied over, and the new word starts
    // zeroed.
    if (words > kInlineMarkWords && (n % 32) == 0) {
        std::unique_ptr<uint64_t[]> more(new uint64_t[words - kInlineMarkWords]());
        if (m_moreMarks)
            std::memcpy(more.get(), m_moreMarks.get(), (words - kInlineMarkWords - 1) * sizeof(uint64_t));
        m_moreMarks = std::move(more);
    }
    // A new binding starts null and unparsed, so it is not written until it is set or parsed.
    SetNull(n, true);
    SetParsed(n, false);
}

// The member receives its default now, and the binding keeps the default for later resets.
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

// A bool bound with no default: the member starts false, and hasDefault is false in its binding.
void XMLObject::AddAttribute(const wchar_t* name, bool* member)
{
    *member = false;
    Bind(name, member, XMLAttrType::Bool, 0, false, false);
}

// Registers a sub-object as a child element without taking ownership; null and self are ignored,
// duplicates are not checked.
void XMLObject::AddChild(XMLObject* child)
{
    if (!child || child == this)
        return;
    // The vector is created on first use, so an object without children costs only a null pointer.
    if (!m_children)
        m_children = std::make_unique<std::vector<XMLObject*>>();
    m_children->push_back(child);
}

const std::vector<XMLObject*>& XMLObject::AttachedChildren() const
{
    static const std::vector<XMLObject*> none;
    return m_children ? *m_children : none;
}

// Index of the first binding of member, or -1 when member is not bound on this object.
long XMLObject::FindByMember(const void* member) const
{
    const std::ptrdiff_t offset = reinterpret_cast<const char*>(member) - reinterpret_cast<const char*>(this);
    const auto& index = m_table->byOffset;
    // The first binding of the member: equal offsets sort by index.
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(offset, uint32_t(0)));
    return it != index.end() && it->first == offset ? static_cast<long>(it->second) : -1;
}

// For an unbound member, returns false and changes nothing.
bool XMLObject::SetAttributeNull(const void* member, bool isNull)
{
    const long i = FindByMember(member);
    if (i < 0)
        return false;
    SetNull(static_cast<size_t>(i), isNull);
    return true;
}

// An unbound member reads as null.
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

// Converts the UTF-8 value to the binding's type and stores it. For numbers and bools a failure
// leaves the member untouched; text never fails.
bool XMLObject::Assign(const Binding& b, const char* utf8, size_t len)
{
    switch (b.type) {
    case XMLAttrType::Int32: {
        long long v;
        // Limits Int32 to the range -2147483648 to 2147483647; a larger value is refused, not
        // wrapped.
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
        // thread_local keeps the decode buffer's capacity across attributes on one thread.
        thread_local std::wstring buf;
        XmlText::DecodeLenient(utf8, len, buf);
        static_cast<wxString*>(Member(b))->assign(buf.data(), buf.size());
        return true;
    }
    }
    return false;
}

// dynamic_cast to const void* gives the start of the most-derived object, which is where its
// allocation begins.
size_t XMLObject::HeapBytes() const
{
    return AllocationBytes(dynamic_cast<const void*>(this)) + MemberHeapBytes();
}

// Blocks owned beyond the object itself: the extra mark words, and the children vector with its
// storage, plus whatever each attached child owns.
size_t XMLObject::MemberHeapBytes() const
{
    size_t n = 0;
    if (m_moreMarks)
        n += AllocationBytes(m_moreMarks.get());
    if (m_children) {
        n += AllocationBytes(m_children.get()) + SpanBytes(m_children->capacity() * sizeof(XMLObject*));
        // Attached children are members of this object.
        for (const XMLObject* c : *m_children)
            n += c->MemberHeapBytes();
    }
    return n;
}

// Text resets to empty; hasDefault plays no part in a reset.
static void ResetToDefault(void* member, XMLAttrType type, long long def)
{
    switch (type) {
    case XMLAttrType::Int32: *static_cast<int*>(member) = static_cast<int>(def); break;
    case XMLAttrType::Int64: *static_cast<long long*>(member) = def; break;
    case XMLAttrType::Bool: *static_cast<bool*>(member) = def != 0; break;
    case XMLAttrType::Text: static_cast<wxString*>(member)->clear(); break;
    }
}

// Assigns value to every binding with this name, and hands a name that matches none to
// OnUnhandledAttribute. A value that fails to convert resets the member to its default and marks
// it null and unparsed, with a warning.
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
        // Example: with n = 3 and hint 2, the order is 2, 0, 1. The hint is one past the last
        // match and may equal n, which the modulo wraps to 0.
        size_t idx = (start + k) % n;
        const Binding& b = BindingAt(idx);
        // The hash is compared first, so most mismatches cost no string comparison.
        if (b.hash != h || !XmlText::NameEquals(b.name, name))
            continue;
        found = true;
        m_attrHint = static_cast<uint16_t>(idx + 1);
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
        // A unique name stops at its first match; a shared one goes on to assign its other
        // bindings too.
        if (!b.sharedName)
            break;
    }
    if (!found)
        OnUnhandledAttribute(name, value);
}

// By default, unknown attributes and child elements are ignored.
void XMLObject::OnUnhandledAttribute(const char*, const char*) {}
void XMLObject::OnUnhandledChildElement(const char*) {}

// An object with no element name never matches, so it can never be found as a child.
bool XMLObject::ElementNameMatches(const char* utf8Name) const
{
    const wchar_t* mine = GetElementName();
    return mine && *mine && XmlText::NameEquals(mine, utf8Name);
}

// Searches attached children round-robin from just past the last match. When two children have the
// same name, repeated elements fill them in turn: the first goes to A, the second to B, and a
// third goes back to A.
XMLObject* XMLObject::FindChildElement(const char* utf8Name) const
{
    const std::vector<XMLObject*>& children = AttachedChildren();
    const size_t n = children.size();
    const size_t start = m_childHint;
    for (size_t k = 0; k < n; ++k) {
        size_t idx = (start + k) % n;
        if (children[idx]->ElementNameMatches(utf8Name)) {
            m_childHint = static_cast<uint16_t>(idx + 1);
            return children[idx];
        }
    }
    return nullptr;
}

// Returns the child to fill, or null after OnUnhandledChildElement; the reader then skips that
// element and everything inside it.
XMLObject* XMLObject::ParseChildElement(const char* utf8Name)
{
    if (XMLObject* child = FindChildElement(utf8Name))
        return child;
    OnUnhandledChildElement(utf8Name);
    return nullptr;
}

// BeforeParse runs before any attribute is assigned; the attributes arrive as name/value pairs,
// ended by a null name.
void XMLObject::ParseElement(const char* const* attributes)
{
    BeforeParse();
    for (const char* const* a = attributes; a && a[0]; a += 2)
        ParseAttribute(a[0], a[1]);
}

// Reads a document with expat as its bytes arrive and fills the objects
// element by element: a stack of the objects being filled, and a count of
// the levels of an element no object takes (skipped with all it holds). No
// tree of the document is built. What the objects it creates cost (not
// their texts) is counted as they are made.
class XmlReader {
public:
    // `documentBytes`: the document's size when it is known beforehand;
    // otherwise the bytes read so far stand for it.
    XmlReader(XMLObject& root, const wchar_t* expected, size_t documentBytes = 0)
        : m_root(root), m_expected(expected), m_what(NameForLog(expected)), m_parser(XML_ParserCreate("UTF-8")),
          m_documentBytes(documentBytes)
    {
        // The encoding is fixed to UTF-8 (a declaration of another one is
        // not followed, as before); a DTD is refused at its start, so no
        // entity is ever declared, and none outside the document is read.
        if (!m_parser) {
            wxLogWarning(wxS("XML: <%s> document refused: no memory for the parser"), m_what);
            // A reader without a parser starts out failed, so Feed returns false and Finish
            // returns this result at once.
            m_result = XML_PARSE_MALFORMED;
            return;
        }
        // A salt is supplied so that expat does not draw its own; see Salt.
        XML_SetHashSalt(m_parser, Salt());
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &XmlReader::OnStart, &XmlReader::OnEnd);
        XML_SetStartDoctypeDeclHandler(m_parser, &XmlReader::OnDoctype);
        // Parameter entities are never parsed, so no external DTD subset is read.
        XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~XmlReader() { XML_ParserFree(m_parser); }
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    const wxString& What() const { return m_what; }
    int Result() const { return m_result; }
    bool Failed() const { return m_result != XML_PARSE_OK; }

    // Feeds the next bytes of the document; false once it is refused.
    bool Feed(const char* s, size_t n)
    {
        if (Failed())
            return false;
        // Counted before leading white space is stripped, so the density bound sees every byte
        // that was read.
        m_readBytes += n;
        if (m_leading) {
            // White space before the declaration was accepted before.
            while (n > 0 && IsXmlSpace(*s)) {
                // Stripped newlines are added back to expat's line numbers in messages.
                m_skippedLines += *s == '\n';
                ++s;
                --n;
            }
            if (n == 0)
                return true;
            m_leading = false;
        }
        // Every Feed and Finish is one step; the repair buffers and FedAt both rely on the step
        // count.
        ++m_step;
        if (!m_cut.empty()) {
            // A sequence cut by the previous bytes: repair both together.
            std::string joined;
            joined.swap(m_cut);
            joined.append(s, n);
            return Repaired(joined.data(), joined.size(), false);
        }
        // Bytes up to clean go straight to expat, and the rest is rewritten by RepairForXml. A
        // sequence cut at the end of the piece is kept in m_cut and joined to the next piece.
        const size_t clean = XmlText::XmlCleanPrefix(s, n);
        if (clean > 0 && !Parse(s, clean, false))
            return false;
        return clean == n || Repaired(s + clean, n - clean, false);
    }

    // Ends the document: its result.
    int Finish()
    {
        if (Failed())
            return m_result;
        // Only white space was fed, or nothing at all.
        if (m_leading) {
            wxLogWarning(wxS("XML: empty <%s> document"), m_what);
            return m_result = XML_PARSE_EMPTY;
        }
        ++m_step;
        std::string cut;
        cut.swap(m_cut);
        if (!cut.empty() && !Repaired(cut.data(), cut.size(), true))
            return m_result;
        // The final empty call lets expat report an unclosed or missing root.
        Parse("", 0, true);
        // Overfull lists are checked only after the whole document has parsed without error.
        if (!Failed() && m_pastMax)
            RefuseOverfullList(m_root);
        return m_result;
    }

private:
    // Elements are counted from the root (1). As before, an element at this
    // level may not hold anything, and none may be deeper.
    static constexpr int kMaxDocumentDepth = 99;

    // A salt drawn once a thread: expat would otherwise draw one from the
    // system's random source for every document, which costs more than
    // reading a small one.
    static unsigned long Salt()
    {
        // The low bit keeps the salt nonzero.
        thread_local const unsigned long salt = std::random_device()() | 1u;
        return salt;
    }

    // One piece handed to expat: its offset in the whole fed stream, its bytes, its length, and
    // the step it came from.
    struct Fed {
        uint64_t at = 0;
        const char* p = nullptr;
        size_t n = 0;
        uint64_t step = 0;
    };

    // `last`: no bytes follow, a cut sequence at the end is repaired too.
    bool Repaired(const char* s, size_t n, bool last)
    {
        // The buffer is picked by step parity, so the piece fed in the previous step stays intact
        // while this one is built.
        std::string& out = m_repaired[m_step % 2];
        out.clear();
        XmlText::RepairForXml(s, n, out, m_cut, last);
        return Parse(out.data(), out.size(), false);
    }

    // Feeds expat in pieces of at most kPiece bytes after scanning the prolog, and records the
    // piece so messages can show the bytes at an offset. final goes only with the last piece, and
    // a zero-length input still makes one call.
    bool Parse(const char* s, size_t n, bool final)
    {
        if (!m_prologDone && !ScanProlog(s, n))
            return false;
        // The piece is recorded before parsing, so FedAt can find it when expat stops inside it.
        m_fed[m_fedNext] = Fed{m_fedBytes, s, n, m_step};
        m_fedNext = (m_fedNext + 1) % kFedKept;
        m_fedBytes += n;
        // Large pieces would be copied whole into expat's buffer.
        for (size_t off = 0;;) {
            // Example: 600 KiB goes in calls of 256, 256 and 88 KiB; the int cast holds because
            // take never exceeds kPiece.
            const size_t take = std::min(n - off, kPiece);
            const bool last = off + take == n;
            if (XML_Parse(m_parser, s + off, static_cast<int>(take), final && last) != XML_STATUS_OK) {
                Refused();
                return false;
            }
            off += take;
            if (last)
                return true;
        }
    }

    // Before the root: white space, comments and processing instructions
    // only. Text there is refused as before, with its own line.
    bool ScanProlog(const char* s, size_t n)
    {
        // A byte-by-byte state machine that runs until the root tag or a DTD begins; m_prolog and
        // m_prologAt carry its state across pieces.
        for (size_t i = 0; i < n && !m_prologDone; ++i, ++m_prologAt) {
            const char c = s[i];
            switch (m_prolog) {
            case Prolog::Text:
                // A byte order mark counts only as the document's first three bytes; m_bomAt ==
                // m_prologAt requires every earlier byte to have matched it.
                if (m_prologAt < 3 && static_cast<unsigned char>(c) == static_cast<unsigned char>("\xEF\xBB\xBF"[m_prologAt]) &&
                    m_bomAt == m_prologAt) {
                    ++m_bomAt;  // a byte order mark
                } else if (c == '<') {
                    m_prolog = Prolog::Open;
                } else if (!IsXmlSpace(c)) {
                    wxLogWarning(wxS("XML: <%s> document has text outside its root"), m_what);
                    m_result = XML_PARSE_MALFORMED;
                    return false;
                }
                break;
            case Prolog::Open:
                // After '<', a '?' starts a processing instruction or declaration, a '!' a comment
                // or DTD, and anything else the root.
                m_prolog = c == '?' ? Prolog::Pi : c == '!' ? Prolog::Bang : Prolog::Text;
                m_prologDone = m_prolog == Prolog::Text;  // the root, or what expat refuses
                break;
            case Prolog::Pi:
                if (c == '?')
                    m_prolog = Prolog::PiEnd;
                break;
            case Prolog::PiEnd:
                m_prolog = c == '>' ? Prolog::Text : c == '?' ? Prolog::PiEnd : Prolog::Pi;
                break;
            case Prolog::Bang:
            case Prolog::BangDash:
                // "<!--" starts a comment; any other byte after "<!" or "<!-" ends the scan and
                // leaves the decision to expat and OnDoctype.
                m_prologDone = c != '-';  // a DTD, or what expat refuses
                m_prolog = m_prolog == Prolog::Bang ? Prolog::BangDash : Prolog::Comment;
                break;
            case Prolog::Comment:
                if (c == '-')
                    m_prolog = Prolog::Dash;
                break;
            case Prolog::Dash:
                m_prolog = c == '-' ? Prolog::Dashes : Prolog::Comment;
                break;
            case Prolog::Dashes:
                // Extra dashes before '>' are accepted; only a dash run ending in '>' returns to
                // the text state.
                m_prolog = c == '>' ? Prolog::Text : c == '-' ? Prolog::Dashes : Prolog::Comment;
                break;
            }
        }
        return true;
    }

    // Records the reader's own refusal and stops expat; Refused then keeps this result instead of
    // expat's error.
    void Fail(int rc) { m_result = rc; XML_StopParser(m_parser, XML_FALSE); }

    // Adds what the parse made objects take; past the document's bound the
    // document is refused.
    void Charge(size_t bytes)
    {
        m_objectBytes += bytes;
        // The bound follows the larger of the announced size and the bytes read so far, so a
        // stream of unknown size is judged by what has arrived.
        const size_t bound = XMLObject::DensityBound(std::max(m_documentBytes, m_readBytes));
        if (m_objectBytes <= bound)
            return;
        wxLogWarning(wxS("XML: <%s> document refused: its objects would take more than %zu bytes (%zu per byte of ")
                         wxS("its %zu, at least %zu)"),
                     m_what, bound, XMLObject::kMaxObjectBytesPerByte, std::max(m_documentBytes, m_readBytes),
                     XMLObject::kMinObjectBytesBound);
        Fail(XML_PARSE_TOO_DENSE);
    }

    // A list still holding more items than it takes at the document's end
    // refuses the document (a later element of a replacing list may have
    // dropped those it met). True when one was found.
    bool RefuseOverfullList(XMLObject& o)
    {
        // Depth-first over child objects; once an overfull list is found, the remaining children
        // are not examined.
        auto* list = o.IsCollection() ? dynamic_cast<XMLObjectList*>(&o) : nullptr;
        if (list && list->ItemsPastMax() > 0) {
            wxLogWarning(wxS("XML: <%s> document refused: <%s> holds %zu <%s> items, at most %zu are accepted"),
                         m_what, NameForLog(list->GetElementName()), list->Count() + list->ItemsPastMax(),
                         NameForLog(list->ChildElementName()), list->MaxItems());
            m_result = XML_PARSE_TOO_MANY_ITEMS;
            return true;
        }
        bool found = false;
        o.EnumChildObjects([&](XMLObject& c) { found = found || RefuseOverfullList(c); });
        return found;
    }

    // Expat stopped on an error of the document (not one of ours).
    void Refused()
    {
        if (Failed())
            return;
        const XML_Error code = XML_GetErrorCode(m_parser);
        // A document with no root element is reported as EMPTY rather than MALFORMED.
        if (!m_rootSeen && code == XML_ERROR_NO_ELEMENTS) {
            wxLogWarning(wxS("XML: <%s> document has no root element"), m_what);
            m_result = XML_PARSE_EMPTY;
            return;
        }
        if (code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT) {
            // Looks at the bytes where expat stopped to tell a late DOCTYPE, a second root and
            // stray text apart; when those bytes are no longer held, the stray-text message is
            // used.
            const std::string_view junk = FedAt(static_cast<uint64_t>(XML_GetCurrentByteIndex(m_parser)));
            if (junk.substr(0, 9) == "<!DOCTYPE") {
                wxLogWarning(wxS("XML: <%s> document with a DTD refused"), m_what);
                m_result = XML_PARSE_DTD;
            } else if (junk.size() > 1 && junk[0] == '<' && junk[1] != '!' && junk[1] != '?') {
                wxLogWarning(wxS("XML: <%s> document has more than one root element"), m_what);
                m_result = XML_PARSE_MALFORMED;
            } else {
                wxLogWarning(wxS("XML: <%s> document has text outside its root"), m_what);
                m_result = XML_PARSE_MALFORMED;
            }
            return;
        }
        RefuseWith(XML_PARSE_MALFORMED, XML_ErrorString(code));
    }

    void RefuseWith(int rc, const char* why)
    {
        // Adds the lines that Feed skipped; expat's column is 0-based, hence the + 1.
        const unsigned long line = XML_GetCurrentLineNumber(m_parser) + m_skippedLines;
        const unsigned long column = XML_GetCurrentColumnNumber(m_parser) + 1;
        wxLogWarning(wxS("XML: <%s> document refused: %s at line %lu, column %lu"), m_what, wxString::FromUTF8(why),
                     line, column);
        m_result = rc;
    }

    // The fed bytes from absolute offset `at` to the end of their piece, when
    // they are still held (the pieces of this and the previous step).
    std::string_view FedAt(uint64_t at) const
    {
        // Only pieces from this step or the previous one are used, since older buffers may have
        // been overwritten.
        for (const Fed& f : m_fed)
            if (f.p && f.step + 1 >= m_step && at >= f.at && at < f.at + f.n)
                return std::string_view(f.p + (at - f.at), f.n - (at - f.at));
        return {};
    }

    // Whether the start tag being reported ends with "/>".
    bool EmptyElementTag() const
    {
        int offset = 0, size = 0;
        // When expat keeps no input context, buf is null and the tag counts as not empty.
        const char* buf = XML_GetInputContext(m_parser, &offset, &size);
        const int count = XML_GetCurrentByteCount(m_parser);
        return buf && count >= 2 && offset + count <= size && buf[offset + count - 2] == '/' &&
               buf[offset + count - 1] == '>';
    }

    static void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** atts)
    {
        auto& r = *static_cast<XmlReader*>(user);
        if (r.Failed())
            return;
        ++r.m_level;
        // Example: at depth 99 only a tag like <a/> is allowed; <a></a> there, or any element at
        // depth 100, refuses the document.
        if (r.m_level > kMaxDocumentDepth || (r.m_level == kMaxDocumentDepth && !r.EmptyElementTag())) {
            r.RefuseWith(XML_PARSE_TOO_DEEP, "element nesting is too deep");
            r.Fail(XML_PARSE_TOO_DEEP);
            return;
        }
        if (!r.m_rootSeen) {
            r.m_rootSeen = true;
            // The root must have the expected name; with no expected name, every document is
            // refused.
            if (!r.m_expected || !*r.m_expected || !XmlText::NameEquals(r.m_expected, name)) {
                wxLogWarning(wxS("XML: expected root <%s>, found <%s>"), r.m_what, wxString::FromUTF8(name));
                r.Fail(XML_PARSE_WRONG_ROOT);
                return;
            }
            r.m_stack.push_back(&r.m_root);
            r.m_root.ParseElement(atts);
            return;
        }
        // Inside a skipped element, each nested start only deepens the skip count.
        if (r.m_skip > 0) {
            ++r.m_skip;
            return;
        }
        XMLObject* child = nullptr;
        // Bound children form a fixed class tree; this only guards against a
        // list whose items are themselves lists of unbounded depth.
        if (r.m_stack.size() <= static_cast<size_t>(kMaxBindingDepth)) {
            XMLObject* parent = r.m_stack.back();
            auto* list = parent->IsCollection() ? dynamic_cast<XMLObjectList*>(parent) : nullptr;
            // The list's size and slot capacity are taken before ParseChildElement, so the growth
            // it causes can be charged.
            const size_t items = list ? list->Count() : 0;
            const size_t slots = list ? list->Children().capacity() : 0;
            child = parent->ParseChildElement(name);
            if (list && list->Count() > items) {
                // A new item, and the list's slots when they grew.
                const size_t now = list->Children().capacity();
                // Charges the new item's heap bytes plus the growth of the list's pointer storage.
                // Example: with 8-byte pointers, capacity growing from 4 to 8 adds SpanBytes(64) -
                // SpanBytes(32) = 80 - 48 = 32.
                r.Charge(child->HeapBytes() + SpanBytes(now * sizeof(XMLObject*)) -
                         SpanBytes(slots * sizeof(XMLObject*)));
            } else if (list && !child && list->ItemsPastMax() > 0) {
                r.m_pastMax = true;
            }
        }
        // A child whose charge broke the bound is skipped as well, so the stack holds only objects
        // that are being filled.
        if (!child || r.Failed()) {
            r.m_skip = 1;
            return;
        }
        r.m_stack.push_back(child);
        child->ParseElement(atts);
    }

    static void XMLCALL OnEnd(void* user, const XML_Char*)
    {
        auto& r = *static_cast<XmlReader*>(user);
        if (r.Failed())
            return;
        --r.m_level;
        // Each end matches one start: skipped levels unwind first, then the object stack.
        if (r.m_skip > 0)
            --r.m_skip;
        else if (!r.m_stack.empty())
            r.m_stack.pop_back();
    }

    static void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        // Entity declarations are never expanded; a document that carries a
        // DTD is refused rather than half-understood.
        auto& r = *static_cast<XmlReader*>(user);
        wxLogWarning(wxS("XML: <%s> document with a DTD refused"), r.m_what);
        r.Fail(XML_PARSE_DTD);
    }

    enum class Prolog : uint8_t { Text, Open, Pi, PiEnd, Bang, BangDash, Comment, Dash, Dashes };
    static constexpr size_t kPiece = 256 * 1024;
    static constexpr size_t kFedKept = 4;

    XMLObject& m_root;
    const wchar_t* m_expected;
    wxString m_what;
    XML_Parser m_parser;
    int m_result = XML_PARSE_OK;
    bool m_leading = true;
    unsigned long m_skippedLines = 0;
    bool m_rootSeen = false;
    int m_level = 0;
    std::vector<XMLObject*> m_stack;
    // Depth inside an element being skipped; 0 while objects are being filled.
    size_t m_skip = 0;
    // Trailing bytes of a cut sequence, waiting to be joined to the next piece.
    std::string m_cut;
    std::string m_repaired[2];
    uint64_t m_step = 0;
    Fed m_fed[kFedKept];
    size_t m_fedNext = 0;
    uint64_t m_fedBytes = 0;
    bool m_prologDone = false;
    Prolog m_prolog = Prolog::Text;
    uint64_t m_prologAt = 0;
    uint64_t m_bomAt = 0;
    // The document's size when known in advance, otherwise 0.
    size_t m_documentBytes;
    size_t m_readBytes = 0;
    size_t m_objectBytes = 0;
    bool m_pastMax = false;
};

// Reads the stream kReadBytes at a time and feeds each read to the reader; once more than
// kMaxDocumentBytes have arrived, the document is refused without finishing. A known length is
// capped at kMaxDocumentBytes for the density bound.
int XMLObject::FromXML(wxInputStream& in, const wchar_t* elementName)
{
    const wxFileOffset length = in.GetLength();
    XmlReader reader(*this, elementName ? elementName : GetElementName(),
                     length > 0 ? static_cast<size_t>(std::min<wxFileOffset>(length, kMaxDocumentBytes)) : 0);
    // Two buffers: the bytes of the previous read stay readable for the
    // reader's messages.
    std::unique_ptr<char[]> bufs[2] = {std::make_unique<char[]>(kReadBytes), std::make_unique<char[]>(kReadBytes)};
    size_t total = 0;
    for (unsigned k = 0;; ++k) {
        char* buf = bufs[k % 2].get();
        in.Read(buf, kReadBytes);
        const size_t n = in.LastRead();
        // A read of zero bytes ends the loop; the stream's last error then tells end of file from
        // a failure.
        if (n == 0)
            break;
        total += n;
        if (total > kMaxDocumentBytes) {
            wxLogWarning(wxS("XML: <%s> document larger than %zu bytes refused"), reader.What(), kMaxDocumentBytes);
            return XML_PARSE_TOO_LARGE;
        }
        if (!reader.Feed(buf, n))
            return reader.Result();
    }
    wxStreamError err = in.GetLastError();
    if (err != wxSTREAM_NO_ERROR && err != wxSTREAM_EOF) {
        wxLogWarning(wxS("XML: reading <%s> failed (stream error %d)"), reader.What(), static_cast<int>(err));
        return XML_PARSE_READ_ERROR;
    }
    return reader.Finish();
}

// Parses a UTF-8 string. A string over kMaxDocumentBytes is refused unless it is all white space,
// in which case Finish reports an empty document.
int XMLObject::FromXMLText(std::string_view utf8, const wchar_t* elementName)
{
    XmlReader reader(*this, elementName ? elementName : GetElementName(), utf8.size());
    size_t first = 0;
    while (first < utf8.size() && IsXmlSpace(utf8[first]))
        ++first;
    if (first < utf8.size() && utf8.size() > kMaxDocumentBytes) {
        wxLogWarning(wxS("XML: <%s> document larger than %zu bytes refused"), reader.What(), kMaxDocumentBytes);
        return XML_PARSE_TOO_LARGE;
    }
    // In pieces that end on a character's first byte, so that none is cut.
    for (size_t at = 0; at < utf8.size();) {
        size_t end = std::min(utf8.size(), at + kReadBytes);
        // Moves the cut back over continuation bytes (10xxxxxx), so each piece ends just before a
        // character's first byte. end > at + 4 keeps every piece longer than four bytes, so the
        // loop always advances.
        while (end < utf8.size() && end > at + 4 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
            --end;
        if (!reader.Feed(utf8.data() + at, end - at))
            return reader.Result();
        at = end;
    }
    return reader.Finish();
}

// Writes name="value" for each non-null binding in binding order: numbers in base 10, bools as
// true or false, and text escaped for XML.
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
            // Example: bindings 0 and 2 share a name; if 0 is null, 2 is written, otherwise only 0
            // is.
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
    for (const XMLObject* c : AttachedChildren())
        c->AppendXml(out, indent, level);
}

// Writes the element and its attributes, self-closed when it has no child elements; indentation
// and newlines appear only when indent > 0.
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
        // The declaration names UTF-8, the encoding AppendXml writes.
        out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        if (indent > 0)
            out.push_back('\n');
    }
    AppendXml(out, indent, 0);
    return out;
}

bool XMLObject::ToXML(wxOutputStream& out, int indent, bool declaration) const
{
    // The whole document is built in memory and written with one Write; true only when every byte
    // was taken.
    const std::string s = ToUtf8Xml(indent, declaration);
    out.Write(s.data(), s.size());
    return out.LastWrite() == s.size() && out.IsOk();
}

bool XMLObject::ToXML(wxTextOutputStream& out, int indent, bool declaration) const
{
    // Decoded to wxString, then encoded again by the text stream in its own encoding; the result
    // reflects only the underlying stream's state.
    out.WriteString(wxString::FromUTF8(ToUtf8Xml(indent, declaration)));
    return out.GetOutputStream().IsOk();
}

wxString XMLObject::toString(bool declaration) const
{
    const std::string s = ToUtf8Xml(0, declaration);
    return wxString::FromUTF8(s.data(), s.size());
}

// Copies one value between bindings, together with its null and parsed marks; the caller makes
// sure the types match.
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

// Copies attribute values by position when both objects have the same class and the same number of
// bindings; otherwise it matches each binding by name and type, and the first match wins. Bindings
// with no counterpart keep their values, and children are copied afterwards.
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
    const std::vector<XMLObject*>& mine = AttachedChildren();
    const std::vector<XMLObject*>& theirs = other.AttachedChildren();
    // Pairs children by position and copies only where the element names agree; extra children on
    // either side are left as they are.
    const size_t n = std::min(mine.size(), theirs.size());
    for (size_t i = 0; i < n; ++i) {
        const wchar_t* a = mine[i]->GetElementName();
        const wchar_t* b = theirs[i]->GetElementName();
        if (a && b && std::wcscmp(a, b) == 0)
            mine[i]->CopyFrom(*theirs[i]);
    }
}

// Every binding returns to its default and becomes null and unparsed, recursively through all
// attached children.
void XMLObject::SetToDefaults()
{
    for (size_t i = 0; i < BindingCount(); ++i) {
        const Binding& b = BindingAt(i);
        ResetToDefault(Member(b), b.type, b.def);
        SetNull(i, true);
        SetParsed(i, false);
    }
    for (XMLObject* c : AttachedChildren())
        c->SetToDefaults();
}

// Assigns the text to every binding with that name, converted as the parser would convert it, and
// returns true when any binding took it. Parsed marks are left unchanged, and a binding whose
// conversion fails keeps both its value and its null mark.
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
    // at throws std::out_of_range for an index past the last binding.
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

// Visits the attached children in order; RefuseOverfullList walks the object tree through this.
void XMLObject::EnumChildObjects(const std::function<void(XMLObject&)>& fn)
{
    for (XMLObject* c : AttachedChildren())
        fn(*c);
}

}  // namespace QoaCore
