// The XML object base: binding, null marks, lists, escaping and refusal of bad
// documents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/txtstrm.h>

#include "QoaCore/AgentCoreChildren.h"
#include "QoaCore/IdObjects.h"
#include "QoaCore/ScanStatus.h"
#include "QoaCore/XMLObject.h"
#include "QoaCore/XMLObjectList.h"

using namespace QoaCore;

namespace {

// Smallest bound object: one int attribute v, default 0. The Wide test shows AddAttribute also
// gives the member its default as its starting value.
class Leaf : public XMLObject {
public:
    Leaf() : XMLObject(false, true) { AddAttribute(L"v", &v, 0); }
    static const wchar_t* ElementName() { return L"Leaf"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    int v;
};

// Binds one attribute of each type, in the order i, l, t, b, nb, then a Leaf child.
// GetAttributeInfo indexes follow this order: i is 0 and nb is 4.
class Sample : public XMLObject {
public:
    Sample() : XMLObject(false, true)
    {
        AddAttribute(L"i", &i, 7);
        // The trailing true marks l as a key. AbsentAttributesKeepDefaultsAndStayHidden reads it
        // back as GetAttributeInfo(1).key.
        AddAttribute(L"l", &l, -5LL, true);
        // t and nb get no default. nb's hasDefault reads false, and after SetToDefaults t is
        // empty.
        AddAttribute(L"t", &t);
        AddAttribute(L"b", &b, true);
        AddAttribute(L"nb", &nb);
        // The child is registered by address and lives inside Sample, so it is written as a nested
        // Leaf element.
        AddChild(&leaf);
    }
    static const wchar_t* ElementName() { return L"Sample"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    int i;
    long long l;
    wxString t;
    bool b;
    bool nb;
    Leaf leaf;
};

// List of Leaf items. With replace true, each parse drops the items held before; with false, it
// appends.
class LeafList : public XMLObjectList {
public:
    explicit LeafList(bool replace = true) : XMLObjectList(replace, false) {}
    static const wchar_t* ElementName() { return L"Leaves"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    // Only children with this element name become items. Others, and anything nested inside an
    // item, are skipped.
    const wchar_t* ChildElementName() const override { return Leaf::ElementName(); }
    // Called once per matching child. The list keeps the new object as its item.
    XMLObject* CreateListElement() const override { return new Leaf(); }
};

// Binds "items" again, a name the base class already binds to m_Items. The test shows a parse
// fills both members and the name is written once.
class Twice : public CIdNameItemsObject {
public:
    Twice() { AddAttribute(L"items", &own); }
    const wchar_t* GetElementName() const override { return L"Twice"; }
    wxString own;
};

// Refusals are logged through wx; the tests count the lines instead of
// printing them.
class CountingLog : public wxLog {
public:
    // Incremented for every line logged, so a test can count refusals by comparing the value
    // before and after a parse.
    int count = 0;
    // Text of the most recent line, which the tests search for the expected message.
    wxString last;

protected:
    // Replaces wx's output, so nothing is printed. Each line is only counted and kept.
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override
    {
        ++count;
        last = msg;
    }
};
// Set in LogEnvironment::SetUp, before any test runs, and cleared in TearDown.
CountingLog* g_log = nullptr;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_log = new CountingLog;
        // SetActiveTarget returns the previous target, which is deleted because this one replaces
        // it.
        delete wxLog::SetActiveTarget(g_log);
    }
    void TearDown() override
    {
        // The target is detached before it is deleted, so wx never logs through a freed object.
        wxLog::SetActiveTarget(nullptr);
        delete g_log;
        g_log = nullptr;
    }
};
// Registered during static initialisation. gtest owns the environment and calls SetUp before the
// first test.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// A check by a separate parser that the writer's output is well-formed XML.
bool WellFormed(const std::string& text)
{
    tinyxml2::XMLDocument doc;
    return doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS;
}

}  // namespace

TEST(XMLObject, RoundTripsEveryTypeInBindingOrder)
{
    Sample s;
    // The extreme values of each integer width, so formatting and parsing cover the full range.
    s.i = INT32_MIN;
    s.l = INT64_MAX;
    s.t = wxString::FromUTF8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    s.b = false;
    s.nb = true;
    s.leaf.v = 42;
    for (const void* m : {(const void*)&s.i, (const void*)&s.l, (const void*)&s.t, (const void*)&s.b,
                          (const void*)&s.nb})
        ASSERT_TRUE(s.SetAttributeNull(m, false));
    // A set value stays hidden until its null mark is cleared. Without these calls the document
    // would be only "<Sample><Leaf/></Sample>".
    s.leaf.SetAttributeNull(&s.leaf.v, false);

    const std::string xml = s.ToUtf8Xml();
    // Attributes come out in binding order, not alphabetically. Booleans are written as true or
    // false, and non-ASCII text stays raw UTF-8 with no character references.
    EXPECT_EQ(xml, "<Sample i=\"-2147483648\" l=\"9223372036854775807\" t=\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\" "
                   "b=\"false\" nb=\"true\"><Leaf v=\"42\"/></Sample>");

    Sample r;
    ASSERT_EQ(r.FromXMLText(xml), XML_PARSE_OK);
    // Each value, including both integer extremes and the four-byte character in t, survives the
    // round trip.
    EXPECT_EQ(r.i, INT32_MIN);
    EXPECT_EQ(r.l, INT64_MAX);
    EXPECT_EQ(r.t, s.t);
    EXPECT_FALSE(r.b);
    EXPECT_TRUE(r.nb);
    EXPECT_EQ(r.leaf.v, 42);
    for (const void* m : {(const void*)&r.i, (const void*)&r.l, (const void*)&r.t, (const void*)&r.b,
                          (const void*)&r.nb})
        EXPECT_TRUE(r.AttributeWasParsed(m));
    // Writing the parsed copy must give back the same bytes.
    EXPECT_EQ(r.ToUtf8Xml(), xml);

    // The byte stream, text stream and toString forms carry the same document.
    wxMemoryOutputStream mem;
    // ToXML into a byte stream must write exactly the same bytes as ToUtf8Xml.
    ASSERT_TRUE(s.ToXML(mem));
    std::string bytes(mem.GetSize(), '\0');
    mem.CopyTo(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, xml);
    wxString viaText;
    {
        wxStringOutputStream sos(&viaText);
        wxTextOutputStream tos(sos);
        ASSERT_TRUE(s.ToXML(tos));
    }
    EXPECT_EQ(viaText, wxString::FromUTF8(xml));
    EXPECT_EQ(s.toString(), wxString::FromUTF8(xml));
    // With true, the declaration is put directly before the root with no separator.
    EXPECT_EQ(s.toString(true), wxString::FromUTF8("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xml));

    wxMemoryInputStream in(bytes.data(), bytes.size());
    Sample fromStream;
    ASSERT_EQ(fromStream.FromXML(in), XML_PARSE_OK);
    EXPECT_EQ(fromStream.ToUtf8Xml(), xml);

    // Indented output parses back to the same object.
    Sample pretty;
    // ToUtf8Xml(2, true) writes with two-space indentation. The whitespace it adds must not change
    // what is parsed.
    ASSERT_EQ(pretty.FromXMLText(s.ToUtf8Xml(2, true)), XML_PARSE_OK);
    EXPECT_EQ(pretty.ToUtf8Xml(), xml);
}

// A stream that refuses every byte, as a full disk does.
class RefusingStream : public wxOutputStream {
protected:
    // Accepts no bytes and sets the write error, so every ToXML form has to notice that nothing
    // was written.
    size_t OnSysWrite(const void*, size_t) override
    {
        m_lasterror = wxSTREAM_WRITE_ERROR;
        return 0;
    }
};

TEST(XMLObject, WriteFailureIsReportedByEveryStreamForm)
{
    Leaf leaf;
    leaf.SetAttribute(L"v", wxS("7"));
    RefusingStream bytes;
    EXPECT_FALSE(leaf.ToXML(bytes));
    RefusingStream underText;
    // The text stream wraps a refusing byte stream, so the failure has to pass through the wrapper
    // into ToXML's result.
    wxTextOutputStream text(underText);
    EXPECT_FALSE(leaf.ToXML(text));
}

TEST(XMLObject, AbsentAttributesKeepDefaultsAndStayHidden)
{
    Sample s;
    // A new object writes none of its attributes. Only the child element appears.
    EXPECT_EQ(s.ToUtf8Xml(), "<Sample><Leaf/></Sample>");
    ASSERT_EQ(s.FromXMLText("<Sample t=\"x\"><Leaf/></Sample>"), XML_PARSE_OK);
    EXPECT_EQ(s.i, 7);
    EXPECT_EQ(s.l, -5);
    EXPECT_TRUE(s.b);
    EXPECT_FALSE(s.nb);
    // A value that kept its default was not parsed; only t came from the document.
    EXPECT_FALSE(s.AttributeWasParsed(&s.i));
    EXPECT_TRUE(s.AttributeWasParsed(&s.t));
    // Only parsed attributes are written back, so the output matches the input.
    EXPECT_EQ(s.ToUtf8Xml(), "<Sample t=\"x\"><Leaf/></Sample>");

    // Shown and hidden on request: a default can be shown, a parsed value hidden.
    EXPECT_TRUE(s.SetAttributeNull(&s.i, false));
    // Showing i writes its default 7. Hiding t drops a value that was parsed.
    EXPECT_TRUE(s.SetAttributeNull(&s.t, true));
    EXPECT_EQ(s.ToUtf8Xml(), "<Sample i=\"7\"><Leaf/></Sample>");
    int unbound = 0;
    // A pointer that is not a bound member is rejected and changes nothing.
    EXPECT_FALSE(s.SetAttributeNull(&unbound, false));
    EXPECT_FALSE(s.AttributeWasParsed(&unbound));

    // The trailing flag is kept as a key flag and changes nothing in the XML.
    EXPECT_FALSE(s.GetAttributeInfo(0).key);
    // Only l, index 1, was bound with the key flag.
    EXPECT_TRUE(s.GetAttributeInfo(1).key);
    EXPECT_FALSE(s.GetAttributeInfo(4).hasDefault);

    // Sets each value back to its default and hides every attribute. It also clears the parse
    // marks, as the check on t below shows.
    s.SetToDefaults();
    EXPECT_EQ(s.ToUtf8Xml(), "<Sample><Leaf/></Sample>");
    EXPECT_TRUE(s.t.empty());
    EXPECT_FALSE(s.AttributeWasParsed(&s.t));
}

TEST(XMLObject, AttributeValuesAcceptedAndRefused)
{
    struct Case {
        const char* attr;
        const char* text;
        bool accepted;
        // This is the value as GetAttributeValue gives it back. A refused value leaves the default
        // in place.
        const char* value;  // as written after the parse (default when refused)
    };
    // Integers take optional surrounding blanks and a sign. They refuse hex, exponents, fractions,
    // a double sign, empty text and anything past the type's range. Booleans take true or false in
    // any case, and 1 or 0.
    const Case cases[] = {
        {"b", "TRUE", true, "true"},       {"b", "False", true, "false"},   {"b", "1", true, "true"},
        {"b", "0", true, "false"},         {"b", " true ", true, "true"},   {"b", "yes", false, "true"},
        {"b", "2", false, "true"},         {"b", "", false, "true"},        {"nb", "tRuE", true, "true"},
        {"i", "12", true, "12"},           {"i", "+12", true, "12"},        {"i", " -3 ", true, "-3"},
        {"i", "2147483647", true, "2147483647"},                            {"i", "2147483648", false, "7"},
        {"i", "-2147483649", false, "7"},  {"i", "12x", false, "7"},        {"i", "", false, "7"},
        {"i", "0x10", false, "7"},         {"i", "1e3", false, "7"},        {"i", "+-1", false, "7"},
        {"i", "1.5", false, "7"},          {"l", "-9223372036854775808", true, "-9223372036854775808"},
        {"l", "9223372036854775808", false, "-5"},                          {"t", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + "=" + c.text);
        Sample s;
        // Each case is a one-attribute document with no Leaf child. A refused value still leaves
        // the parse itself OK.
        const std::string doc = std::string("<Sample ") + c.attr + "=\"" + c.text + "\"/>";
        const int logged = g_log->count;
        ASSERT_EQ(s.FromXMLText(doc), XML_PARSE_OK);
        // Each refused value adds exactly one log line; an accepted one adds none.
        EXPECT_EQ(g_log->count, logged + (c.accepted ? 0 : 1));
        // The index is the attribute's position in the spaced list halved. For example "l" is
        // found at 2, giving index 1, and "nb" at 8, giving index 4.
        size_t idx = std::string("i l t b nb").find(c.attr) / 2;
        const void* member = s.GetAttributeInfo(idx).member;
        EXPECT_EQ(s.AttributeWasParsed(member), c.accepted);
        // A refused value stays hidden at its default, as if the attribute were absent.
        EXPECT_EQ(s.IsAttributeNull(member), !c.accepted);
        EXPECT_EQ(std::string(s.GetAttributeValue(idx).utf8_str()), c.value);
    }
}

TEST(XMLObject, ListsCreateItemsOnlyForTheirChildName)
{
    LeafList list;
    // <Other> is skipped, and the Leaf nested inside the second item does not become an item, so
    // two items remain.
    ASSERT_EQ(list.FromXMLText("<Leaves><Leaf v=\"1\"/><Other v=\"9\"/><Leaf v=\"2\"><Leaf v=\"3\"/></Leaf></Leaves>"),
              XML_PARSE_OK);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.ItemAs<Leaf>(0)->v, 1);
    EXPECT_EQ(list.ItemAs<Leaf>(1)->v, 2);
    EXPECT_EQ(list.ToUtf8Xml(), "<Leaves><Leaf v=\"1\"/><Leaf v=\"2\"/></Leaves>");

    // A replacing list drops its earlier items even when the new document has none.
    ASSERT_EQ(list.FromXMLText("<Leaves/>"), XML_PARSE_OK);  // replaces: now empty
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.ToUtf8Xml(), "<Leaves/>");

    // An appending list keeps items across parses: one from each document gives two.
    LeafList appending(false);
    ASSERT_EQ(appending.FromXMLText("<Leaves><Leaf v=\"1\"/></Leaves>"), XML_PARSE_OK);
    ASSERT_EQ(appending.FromXMLText("<Leaves><Leaf v=\"2\"/></Leaves>"), XML_PARSE_OK);
    EXPECT_EQ(appending.Count(), 2u);

    // Items appended in code are owned and written in order.
    auto item = std::make_unique<Leaf>();
    item->v = 5;
    item->SetAttributeNull(&item->v, false);
    // Items added in code go after the parsed ones. The last one writes as <Leaf/> because its v
    // was never shown.
    appending.Append(std::move(item));
    appending.AddChild(new Leaf());
    EXPECT_EQ(appending.ToUtf8Xml(), "<Leaves><Leaf v=\"1\"/><Leaf v=\"2\"/><Leaf v=\"5\"/><Leaf/></Leaves>");
}

TEST(XMLObject, CopyFromCarriesValuesMarksAndItems)
{
    Sample a;
    ASSERT_EQ(a.FromXMLText("<Sample i=\"3\" t=\"x\"><Leaf v=\"4\"/></Sample>"), XML_PARSE_OK);
    // Shows b without parsing it, so the copy must keep a shown but unparsed mark.
    a.SetAttributeNull(&a.b, false);
    Sample b;
    // Values, parse marks and null marks are all copied, as the three checks after this show.
    b.CopyFrom(a);
    EXPECT_EQ(b.ToUtf8Xml(), a.ToUtf8Xml());
    EXPECT_TRUE(b.AttributeWasParsed(&b.i));
    EXPECT_FALSE(b.AttributeWasParsed(&b.b));
    EXPECT_FALSE(b.IsAttributeNull(&b.b));
    // Hiding t in the copy changes only the copy, so the two outputs now differ.
    b.SetAttributeNull(&b.t, true);  // hiding in the copy leaves the original alone
    EXPECT_NE(b.ToUtf8Xml(), a.ToUtf8Xml());

    LeafList src;
    ASSERT_EQ(src.FromXMLText("<Leaves><Leaf v=\"1\"/><Leaf v=\"2\"/></Leaves>"), XML_PARSE_OK);
    LeafList dst;
    // dst starts with one item of its own. After the copy it holds two, so CopyFrom replaced its
    // items rather than appending.
    dst.AddChild(new Leaf());
    dst.CopyFrom(src);
    ASSERT_EQ(dst.Count(), 2u);
    // The copied items are new objects, not pointers shared with src.
    EXPECT_NE(dst.Item(0), src.Item(0));
    EXPECT_EQ(dst.ToUtf8Xml(), src.ToUtf8Xml());
}

TEST(XMLObject, NameBoundTwiceIsFilledTwiceAndWrittenOnce)
{
    Twice t;
    // id and name are bound by the base class, items by both the base class and Twice.
    ASSERT_EQ(t.FromXMLText("<Twice id=\"4\" name=\"n\" items=\"/a;/b\"/>"), XML_PARSE_OK);
    EXPECT_EQ(t.GetId(), 4);
    EXPECT_EQ(t.GetItems(), "/a;/b");
    EXPECT_EQ(t.own, "/a;/b");
    EXPECT_EQ(t.ToUtf8Xml(), "<Twice id=\"4\" name=\"n\" items=\"/a;/b\"/>");
    // Hiding the base class's member leaves the output unchanged, with items still written once
    // with its value.
    t.SetAttributeNull(&t.m_Items, true);
    EXPECT_EQ(t.ToUtf8Xml(), "<Twice id=\"4\" name=\"n\" items=\"/a;/b\"/>");
}

TEST(XMLObject, HostileTextIsEscapedAndReadBack)
{
    // File paths, command lines and malware names come from scanned files.
    std::wstring hostile = L"a&b<c>d\"e'f\tg\nh\ri]]>j";
    // 0x01 and 0x00 are outside XML's allowed characters, and so are 0xFFFE, a lone surrogate and
    // a value past U+10FFFF. 0x7F and 0x85 are allowed.
    hostile += wchar_t(0x01);
    hostile += wchar_t(0x00);
    hostile += wchar_t(0x7F);
    hostile += wchar_t(0x85);
    hostile += wchar_t(0xFFFE);
    hostile += wchar_t(0xD800);
    hostile += wchar_t(0x110000);
    hostile += L"\u00e9\U0001F600&amp;";
    Sample s;
    s.t = wxString(hostile.data(), hostile.size());
    s.SetAttributeNull(&s.t, false);
    const std::string xml = s.ToUtf8Xml();
    // Whatever t holds, the written document must parse, and two writes of the same object must be
    // identical.
    EXPECT_TRUE(WellFormed(xml)) << xml;
    EXPECT_EQ(xml, s.ToUtf8Xml());  // deterministic

    Sample r;
    ASSERT_EQ(r.FromXMLText(xml), XML_PARSE_OK);
    // Tab, LF and CR come back unchanged. Each disallowed code unit becomes one U+FFFD: two after
    // j, then three after 0x85.
    std::wstring expected = L"a&b<c>d\"e'f\tg\nh\ri]]>j";
    expected += L"\uFFFD\uFFFD";
    expected += wchar_t(0x7F);
    expected += wchar_t(0x85);
    expected += L"\uFFFD\uFFFD\uFFFD\u00e9\U0001F600&amp;";
    EXPECT_EQ(std::wstring(r.t.wc_str()), expected);
    // Invalid UTF-8 inside a parsed attribute is replaced, not dropped.
    Sample bad;
    // A byte that is not valid UTF-8 is replaced by U+FFFD, and its neighbours are kept.
    ASSERT_EQ(bad.FromXMLText("<Sample t=\"x\xFFy\"/>"), XML_PARSE_OK);
    EXPECT_EQ(std::wstring(bad.t.wc_str()), L"x\uFFFDy");
}

TEST(XMLObject, BadDocumentsAreRefused)
{
    // 5000 nested Leaf elements, far past the nesting the parser accepts.
    const std::string deep = [] {
        std::string d = "<Sample>";
        for (int i = 0; i < 5000; ++i)
            d += "<Leaf>";
        for (int i = 0; i < 5000; ++i)
            d += "</Leaf>";
        return d + "</Sample>";
    }();
    struct Case {
        const char* what;
        std::string doc;
        int rc;
    };
    // Blank or comment-only input counts as empty. A wrong root is matched case-sensitively. Any
    // DOCTYPE is refused, even one that declares nothing.
    const Case cases[] = {
        {"empty", "", XML_PARSE_EMPTY},
        {"blank", " \n\t ", XML_PARSE_EMPTY},
        {"comment only", "<!-- x -->", XML_PARSE_EMPTY},
        {"truncated", "<Sample i=\"1\"", XML_PARSE_MALFORMED},
        {"unclosed", "<Sample><Leaf></Sample>", XML_PARSE_MALFORMED},
        {"duplicate attribute", "<Sample i=\"1\" i=\"2\"/>", XML_PARSE_MALFORMED},
        {"two roots", "<Sample/><Sample/>", XML_PARSE_MALFORMED},
        {"text outside root", "junk<Sample/>", XML_PARSE_MALFORMED},
        {"wrong root", "<Leaf v=\"1\"/>", XML_PARSE_WRONG_ROOT},
        {"wrong case root", "<sample/>", XML_PARSE_WRONG_ROOT},
        {"dtd", "<!DOCTYPE Sample [<!ENTITY x \"boom\">]><Sample t=\"&x;\"/>", XML_PARSE_DTD},
        {"plain dtd", "<!DOCTYPE Sample><Sample/>", XML_PARSE_DTD},
        {"deep", deep, XML_PARSE_TOO_DEEP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        const int logged = g_log->count;
        EXPECT_EQ(s.FromXMLText(c.doc), c.rc);
        // Each refusal writes exactly one log line, whatever its cause.
        EXPECT_EQ(g_log->count, logged + 1) << "one log line per refusal";
        wxMemoryInputStream in(c.doc.data(), c.doc.size());
        Sample viaStream;
        // A parse from a byte stream must give the same code as a parse from text.
        EXPECT_EQ(viaStream.FromXML(in), c.rc);
    }
    // An undeclared entity is not expanded: it stays text or is refused.
    Sample s;
    // Either outcome passes this check. If the parse succeeds, the reference must be kept as
    // literal text.
    int rc = s.FromXMLText("<Sample t=\"&x;\"/>");
    if (rc == XML_PARSE_OK) {
        EXPECT_EQ(s.t, "&x;");
    }
    // Named root: a list parses under an explicit element name.
    LeafList list;
    // The second argument names the root to expect in place of GetElementName().
    EXPECT_EQ(list.FromXMLText("<Other><Leaf/></Other>", L"Other"), XML_PARSE_OK);
    EXPECT_EQ(list.Count(), 1u);
}

TEST(XMLObject, Utf8SetterRule)
{
    struct Case {
        const char* in;
        const wchar_t* out;
    };
    // Any invalid sequence, whether a stray byte, an overlong form, a surrogate, a value past
    // U+10FFFF or a cut-off tail, makes the whole result empty. A null pointer gives empty too.
    const Case cases[] = {
        {nullptr, L""},
        {"", L""},
        {"ext4:zfs", L"ext4:zfs"},
        {"caf\xC3\xA9", L"caf\u00e9"},
        {"ab\xFF" "cd", L""},          // lone 0xFF: nothing, not a part
        {"\xC0\xAF", L""},             // overlong
        {"\xED\xA0\x80", L""},         // encoded surrogate
        {"\xF4\x90\x80\x80", L""},     // above U+10FFFF
        {"abc\xE2\x82", L""},          // truncated sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        EXPECT_EQ(std::wstring(FromUtf8OrEmpty(c.in).wc_str()), std::wstring(c.out));
    }
}

namespace {

// More attributes than the inline marks hold; objects of it share one table.
class Wide : public XMLObject {
public:
    // 100 attributes named a0 to a99, each defaulting to its own index.
    static constexpr int kN = 100;
    Wide()
    {
        for (int k = 0; k < kN; ++k)
            AddAttribute(Names()[k], &v[k], k);
    }
    const wchar_t* GetElementName() const override { return L"Wide"; }
    // Built on the first call and kept for the process, so every Wide object binds the same name
    // pointers.
    static const wchar_t* const* Names()
    {
        static std::vector<std::wstring> text;
        static std::vector<const wchar_t*> names;
        // All strings are pushed before any c_str() is taken. A push that grows text could
        // otherwise move strings whose pointers were already stored.
        if (names.empty()) {
            for (int k = 0; k < kN; ++k)
                text.push_back(L"a" + std::to_wstring(k));
            for (const std::wstring& t : text)
                names.push_back(t.c_str());
        }
        return names.data();
    }
    int v[kN];
};

}  // namespace

TEST(XMLObject, ManyAttributesKeepTheirOwnMarksPerObject)
{
    Wide a, b;
    ASSERT_EQ(a.GetAttributeCount(), size_t(Wide::kN));
    EXPECT_EQ(a.ToUtf8Xml(), "<Wide/>");
    // Covers the first and last attributes and the adjacent pair 63 and 64.
    ASSERT_EQ(a.FromXMLText("<Wide a0=\"7\" a63=\"8\" a64=\"9\" a99=\"10\"/>"), XML_PARSE_OK);
    EXPECT_EQ(a.ToUtf8Xml(), "<Wide a0=\"7\" a63=\"8\" a64=\"9\" a99=\"10\"/>");
    EXPECT_TRUE(a.AttributeWasParsed(&a.v[64]));
    EXPECT_FALSE(a.AttributeWasParsed(&a.v[65]));
    // Parsing a must not mark anything in b, even though both objects bind the same names.
    EXPECT_EQ(b.ToUtf8Xml(), "<Wide/>") << "another object's marks are its own";
    EXPECT_EQ(b.v[99], 99);
    // The assignment alone would stay hidden; the output shows it only once the mark is cleared.
    b.v[70] = -1;
    b.SetAttributeNull(&b.v[70], false);
    EXPECT_EQ(b.ToUtf8Xml(), "<Wide a70=\"-1\"/>");
    Wide c;
    // Copying must carry the marks of all 100 attributes, including the last one.
    c.CopyFrom(a);
    EXPECT_EQ(c.ToUtf8Xml(), a.ToUtf8Xml());
    EXPECT_TRUE(c.AttributeWasParsed(&c.v[99]));
    c.SetToDefaults();
    EXPECT_EQ(c.ToUtf8Xml(), "<Wide/>");
    EXPECT_EQ(c.v[64], 64);
}

TEST(AgentCoreChildren, ProxyFeatureScheduleAndScanStatus)
{
    CProxyConfigurations proxies;
    ASSERT_EQ(proxies.FromXMLText("<ProxyConfigurations>"
                                  "<ProxyConfiguration id=\"3\" name=\"p\" type=\"1\" host=\"h\" port=\"8080\" user=\"u\" password=\"pw\"/>"
                                  "<ProxyConfiguration id=\"3\" host=\"second\"/>"
                                  "</ProxyConfigurations>"),
              XML_PARSE_OK);
    // Both items share id 3. FindById returns the first, whose host is h.
    ASSERT_EQ(proxies.Count(), 2u);
    CProxyConfiguration* p = proxies.FindById(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetHost(), "h");
    EXPECT_EQ(p->GetType(), 1);
    EXPECT_EQ(p->GetPort(), 8080);
    EXPECT_EQ(p->GetUser(), "u");
    EXPECT_EQ(p->GetPassword(), "pw");
    EXPECT_EQ(proxies.FindById(4), nullptr);
    CProxyConfiguration* second = proxies.ItemAs<CProxyConfiguration>(1);
    // The password is written out as it was set, with no change by the object.
    second->SetPassword("$crypto$00");
    EXPECT_NE(second->toString().Find("password=\"$crypto$00\""), wxNOT_FOUND);

    CFeatures features;
    ASSERT_EQ(features.FromXMLText("<Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"FW\"/></Features>"),
              XML_PARSE_OK);
    ASSERT_EQ(features.Count(), 2u);
    EXPECT_EQ(features.ItemAs<CFeature>(0)->GetState(), 1);
    EXPECT_EQ(features.ItemAs<CFeature>(1)->GetState(), 0);

    CSchedules schedules;
    // 168 characters, one per hour of the week (7 times 24). Only hours 0 and 167 are set.
    std::string hours(168, '0');
    hours[0] = '1';
    hours[167] = '1';
    ASSERT_EQ(schedules.FromXMLText("<Schedules><Schedule id=\"2\" hourOfWeek=\"" + hours +
                                    "\"/><Schedule id=\"5\" hourOfWeek=\"11\"/></Schedules>"),
              XML_PARSE_OK);
    CSchedule* s = schedules.FindById(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetHourOfWeek().length(), 168u);
    EXPECT_TRUE(s->IsHourSelected(0));
    EXPECT_FALSE(s->IsHourSelected(1));
    EXPECT_TRUE(s->IsHourSelected(167));
    // An index past the end of the text reads as not selected.
    EXPECT_FALSE(s->IsHourSelected(168));
    // The text "11" is two characters long, so hour 2 lies past it and reads as not selected.
    EXPECT_FALSE(schedules.FindById(5)->IsHourSelected(2));  // past the text

    CScanStatus st;
    // A new ScanStatus writes no attributes until its members are shown.
    EXPECT_EQ(st.ToUtf8Xml(), "<ScanStatus/>");
    st.scanning = true;
    st.SetAttributeNull(&st.scanning, false);
    st.scanType = 2;
    st.SetAttributeNull(&st.scanType, false);
    EXPECT_EQ(st.ToUtf8Xml(), "<ScanStatus scanning=\"true\" scanType=\"2\"/>");
}

namespace {

// The text with every code point outside printable ASCII as \u{hex}.
std::string Visible(const wxString& text)
{
    std::string out;
    for (wxUniChar c : text) {
        const auto cp = static_cast<uint32_t>(c.GetValue());
        // The backslash is escaped as well, so a literal backslash cannot be confused with an
        // escape.
        if (cp >= 0x20 && cp < 0x7F && cp != '\\') {
            out.push_back(static_cast<char>(cp));
        } else {
            char buf[16];
            snprintf(buf, sizeof buf, "\\u{%x}", cp);
            out += buf;
        }
    }
    return out;
}

}  // namespace

// Unusual and malformed input. `was` is what the former parser gave (run on
// it and kept here); `now` is what this one gives. Rows that differ are the
// deliberate changes: malformed XML is refused plainly, and attribute values
// are normalised as XML says (the writer escapes tab, LF and CR).
TEST(XMLObject, UnusualInputAgainstTheFormerParser)
{
    struct Result {
        int rc;
        // i, leaf.v and t rendered through Visible, for example "i=7 v=0 t=a b".
        const char* state;  // i, leaf.v and t (code points) when parsed
    };
    // Short names, so each table row fits on one or two lines.
    constexpr int kOk = XML_PARSE_OK, kBad = XML_PARSE_MALFORMED, kRoot = XML_PARSE_WRONG_ROOT, kDtd = XML_PARSE_DTD;
    struct Case {
        const char* what;
        std::string doc;
        Result was;
        Result now;
    };
    using namespace std::string_literals;
    // In the now results, undefined entities, a bare & or <, text after a NUL, and references to
    // NUL, to controls or to surrogates are refused. Invalid UTF-8 becomes one U+FFFD per byte,
    // and a Latin-1 declaration is ignored. Tab, LF, CR and CR-LF in attributes become single
    // spaces.
    const Case cases[] = {
        {"undefined entity in attribute", "<Sample t=\"&foo;\"/>",
            {kOk, "i=7 v=0 t=&foo;"}, {kBad, ""}},
        {"undefined entity in text", "<Sample>&foo;<Leaf v=\"1\"/></Sample>",
            {kOk, "i=7 v=1 t="}, {kBad, ""}},
        {"bare ampersand", "<Sample t=\"a & b\"/>",
            {kOk, "i=7 v=0 t=a & b"}, {kBad, ""}},
        {"less-than in attribute", "<Sample t=\"a<b\"/>",
            {kOk, "i=7 v=0 t=a<b"}, {kBad, ""}},
        {"greater-than and ]]> in text", "<Sample>a > b ]]> c<Leaf v=\"1\"/></Sample>",
            {kOk, "i=7 v=1 t="}, {kBad, ""}},
        {"invalid UTF-8 in attribute", "<Sample t=\"x\xFFy\xC3\"/>",
            {kOk, "i=7 v=0 t=x\\u{fffd}y\\u{fffd}"}, {kOk, "i=7 v=0 t=x\\u{fffd}y\\u{fffd}"}},
        {"invalid UTF-8 in text", "<Sample>\xC3<Leaf v=\"1\"/>\xFF</Sample>",
            {kOk, "i=7 v=1 t="}, {kOk, "i=7 v=1 t="}},
        {"surrogate and overlong in attribute", "<Sample t=\"\xED\xA0\x80|\xC0\xAF\"/>",
            {kOk, "i=7 v=0 t=\\u{fffd}\\u{fffd}\\u{fffd}|\\u{fffd}\\u{fffd}"}, {kOk, "i=7 v=0 t=\\u{fffd}\\u{fffd}\\u{fffd}|\\u{fffd}\\u{fffd}"}},
        {"non-character in attribute", "<Sample t=\"\xEF\xBF\xBE\"/>",
            {kOk, "i=7 v=0 t=\\u{fffe}"}, {kOk, "i=7 v=0 t=\\u{fffd}"}},
        {"control characters in attribute", "<Sample t=\"a\x01" "b\x1F" "c\x7F\"/>",
            {kOk, "i=7 v=0 t=a\\u{1}b\\u{1f}c\\u{7f}"}, {kOk, "i=7 v=0 t=a\\u{fffd}b\\u{fffd}c\\u{7f}"}},
        {"control character in text", "<Sample>\x01<Leaf v=\"1\"/></Sample>",
            {kOk, "i=7 v=1 t="}, {kOk, "i=7 v=1 t="}},
        {"NUL after the root", "<Sample i=\"1\"/>\0junk"s,
            {kOk, "i=1 v=0 t="}, {kBad, ""}},
        {"tab, LF, CR and CR-LF in attribute", "<Sample t=\"a\tb\nc\rd\r\ne\"/>",
            {kOk, "i=7 v=0 t=a\\u{9}b\\u{a}c\\u{a}d\\u{a}e"}, {kOk, "i=7 v=0 t=a b c d e"}},
        {"character references in attribute", "<Sample t=\"&#9;&#10;&#13;&#x41;&#233;&#x1F600;\"/>",
            {kOk, "i=7 v=0 t=\\u{9}\\u{a}\\u{d}A\\u{e9}\\u{1f600}"}, {kOk, "i=7 v=0 t=\\u{9}\\u{a}\\u{d}A\\u{e9}\\u{1f600}"}},
        {"reference to NUL", "<Sample t=\"a&#0;b\"/>",
            {kOk, "i=7 v=0 t=a"}, {kBad, ""}},
        {"reference to a control character", "<Sample t=\"a&#1;b\"/>",
            {kOk, "i=7 v=0 t=a\\u{1}b"}, {kBad, ""}},
        {"reference to a surrogate", "<Sample t=\"a&#xD800;b\"/>",
            {kOk, "i=7 v=0 t=a\\u{fffd}\\u{fffd}\\u{fffd}b"}, {kBad, ""}},
        {"predefined entities", "<Sample t=\"&lt;&amp;&gt;&quot;&apos;\"/>",
            {kOk, "i=7 v=0 t=<&>\"'"}, {kOk, "i=7 v=0 t=<&>\"'"}},
        {"CR-LF between elements", "<Sample i=\"2\">\r\n<Leaf v=\"1\"/>\r\n</Sample>\r\n",
            {kOk, "i=2 v=1 t="}, {kOk, "i=2 v=1 t="}},
        {"CDATA", "<Sample><![CDATA[<Leaf v=\"2\"/>]]><Leaf v=\"3\"/></Sample>",
            {kOk, "i=7 v=3 t="}, {kOk, "i=7 v=3 t="}},
        {"comments and PIs", "<!--a--><?pi x?><Sample i=\"2\"><!-- <Leaf v=\"9\"/> --><?p?></Sample><!--z--><?q?>",
            {kBad, ""}, {kOk, "i=2 v=0 t="}},
        {"BOM", "\xEF\xBB\xBF<Sample i=\"3\"/>",
            {kOk, "i=3 v=0 t="}, {kOk, "i=3 v=0 t="}},
        {"whitespace-only text", "<Sample>  \n\t <Leaf v=\"4\"/> </Sample>",
            {kOk, "i=7 v=4 t="}, {kOk, "i=7 v=4 t="}},
        {"declaration of Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Sample t=\"\xE9\xC3\xA9\"/>",
            {kOk, "i=7 v=0 t=\\u{fffd}\\u{e9}"}, {kOk, "i=7 v=0 t=\\u{fffd}\\u{e9}"}},
        {"declaration of UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Sample i=\"4\"/>",
            {kOk, "i=4 v=0 t="}, {kOk, "i=4 v=0 t="}},
        {"white space before the declaration", "\n <?xml version=\"1.0\"?><Sample i=\"5\"/>",
            {kOk, "i=5 v=0 t="}, {kOk, "i=5 v=0 t="}},
        {"declaration after the root", "<Sample/><?xml version=\"1.0\"?>",
            {kBad, ""}, {kBad, ""}},
        {"non-ASCII element name", "<Sample><L\xC3\xAB" "af/><Leaf v=\"6\"/></Sample>",
            {kOk, "i=7 v=6 t="}, {kOk, "i=7 v=6 t="}},
        {"namespace prefix", "<Sample xmlns:x=\"u\" x:i=\"1\" i=\"7\"/>",
            {kOk, "i=7 v=0 t="}, {kOk, "i=7 v=0 t="}},
        {"spaces around =, single quotes", "<Sample i = '8' t='\"' ></Sample >",
            {kOk, "i=8 v=0 t=\""}, {kOk, "i=8 v=0 t=\""}},
        {"DTD after the root", "<Sample/><!DOCTYPE Sample>",
            {kDtd, ""}, {kDtd, ""}},
        {"text after the root", "<Sample/>\n x",
            {kBad, ""}, {kBad, ""}},
        {"second root after a comment", "<Sample/><!-- c --><Leaf/>",
            {kBad, ""}, {kBad, ""}},
        {"text and an unclosed root", "junk<Sample>",
            {kBad, ""}, {kBad, ""}},
        {"wrong root, malformed later", "<Leaf><Sample></Leaf>",
            {kBad, ""}, {kRoot, ""}},
        {"DTD, malformed later", "<!DOCTYPE Sample><Sample>",
            {kBad, ""}, {kDtd, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        const int logged = g_log->count;
        // Each case is parsed once from text. The result is compared only with the now column.
        const int rc = s.FromXMLText(c.doc);
        EXPECT_EQ(rc, c.now.rc);
        if (rc == XML_PARSE_OK) {
            // Renders what was parsed: for example, the predefined-entities row gives "i=7 v=0
            // t=<&>\"'".
            const std::string state = "i=" + std::to_string(s.i) + " v=" + std::to_string(s.leaf.v) + " t=" + Visible(s.t);
            EXPECT_EQ(state, c.now.state);
        } else {
            // A refused document adds exactly one log line.
            EXPECT_EQ(g_log->count, logged + 1) << "one log line per refusal";
        }
    }
}

namespace {

// A stream that hands out its bytes a few at a time, so that characters,
// names and values are cut between reads.
class TrickleStream : public wxInputStream {
public:
    TrickleStream(std::string data, size_t step) : m_data(std::move(data)), m_step(step) {}

protected:
    size_t OnSysRead(void* buffer, size_t size) override
    {
        // Hands out at most step bytes. For example, a 4096-byte request with step 7 and 3 bytes
        // left returns 3.
        const size_t n = std::min({size, m_step, m_data.size() - m_at});
        // Once the data is used up, the stream reports EOF with no bytes so the reader stops.
        if (n == 0) {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        memcpy(buffer, m_data.data() + m_at, n);
        m_at += n;
        return n;
    }

private:
    std::string m_data;
    size_t m_step;
    // Position of the next byte to hand out; it only moves forward.
    size_t m_at = 0;
};

std::string Leaves(int n)
{
    std::string d = "<Leaves>";
    for (int k = 0; k < n; ++k)
        d += "<Leaf v=\"" + std::to_string(k) + "\"/>\n";
    return d;
}

}  // namespace

TEST(XMLObject, StreamsAreReadPieceByPiece)
{
    // Non-ASCII, invalid UTF-8 and a long value, cut at every place.
    const std::string doc = "\n <?xml version=\"1.0\"?><Sample t=\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82|" +
                            std::string(200000, 'x') + "\xF0\x9F\x98\" i=\"12\"><Leaf v=\"3\"/><!-- \xE2\x82\xAC -->"
                            "<Unknown><Leaf v=\"4\"/></Unknown></Sample>\n";
    // In t, a valid é and emoji are followed by a cut three-byte sequence, and the long value ends
    // in a cut four-byte one. The Leaf inside Unknown is skipped.
    Sample whole;
    const int rc = whole.FromXMLText(doc);
    ASSERT_EQ(rc, XML_PARSE_OK);
    // Steps 1, 2, 3 and 7 cut multi-byte characters, names and values at every position. The
    // larger steps read the document in a few pieces.
    for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), size_t(1) << 20}) {
        SCOPED_TRACE(step);
        TrickleStream in(doc, step);
        Sample s;
        EXPECT_EQ(s.FromXML(in), rc);
        // Every step size must give the same result as parsing the whole text at once.
        EXPECT_EQ(s.ToUtf8Xml(), whole.ToUtf8Xml());
    }
    // é and the emoji, then one U+FFFD for each of the two bytes of the cut sequence.
    EXPECT_EQ(Visible(whole.t.Left(4)), "\\u{e9}\\u{1f600}\\u{fffd}\\u{fffd}");
    // The last x, then three U+FFFD for the three bytes of the cut four-byte sequence.
    EXPECT_EQ(Visible(whole.t.Right(4)), "x\\u{fffd}\\u{fffd}\\u{fffd}");  // one per byte of the cut sequence
    EXPECT_EQ(whole.i, 12);
    EXPECT_EQ(whole.leaf.v, 3);
}

// A document refused midway, by either entry: the code and one log line,
// whatever was filled before.
TEST(XMLObject, DocumentsRefusedMidway)
{
    // 20000 items, with the list left open, so each fault below comes only after much has been
    // filled.
    const std::string many = Leaves(20000);
    // substr(8) drops the leading "<Leaves>", so the result is one list of 100 items followed by
    // 120 unclosed Leaf elements.
    std::string deep = "<Leaves>" + Leaves(100).substr(8);
    for (int k = 0; k < 120; ++k)
        deep += "<Leaf>";
    // Elements are counted from the root: one at the 99th level may only be
    // empty, as the former parser had it.
    std::string edge = "<Leaves>", edgeOpen = "<Leaves>";
    // x elements at levels 2 to 98 below the root at level 1. The element appended next sits at
    // level 99.
    for (int k = 2; k < 99; ++k) {
        edge += "<x>";
        edgeOpen += "<x>";
    }
    // At level 99 the empty form is accepted, while edgeOpen's <x></x> is refused as too deep.
    edge += "<x/>";
    edgeOpen += "<x></x>";
    for (int k = 2; k < 99; ++k) {
        edge += "</x>";
        edgeOpen += "</x>";
    }
    edge += "</Leaves>";
    edgeOpen += "</Leaves>";
    // Any DOCTYPE is refused, so the declared entities are never expanded.
    std::string laughs = "<!DOCTYPE Leaves [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'k'; ++c)
        laughs += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&') + "\">";
    laughs += "]><Leaves><Leaf v=\"&k;\"/></Leaves>";
    struct Case {
        const char* what;
        std::string doc;
        int rc;
        const char* line;  // in the log line
    };
    const Case cases[] = {
        {"malformed after many elements", many + "<Leaf v=\"1\"></Leaves>", XML_PARSE_MALFORMED,
         "XML: <Leaves> document refused: mismatched tag at line 20001"},
        {"cut short", many, XML_PARSE_MALFORMED, "XML: <Leaves> document refused: "},
        {"mismatched tag deep inside", many + "<Leaf><a><b><c></b></c></a></Leaf></Leaves>", XML_PARSE_MALFORMED,
         "XML: <Leaves> document refused: mismatched tag"},
        {"too deep after many elements", many + deep, XML_PARSE_TOO_DEEP,
         "XML: <Leaves> document refused: element nesting is too deep"},
        {"open element at the last level", edgeOpen, XML_PARSE_TOO_DEEP, "XML: <Leaves> document refused: "},
        {"second root after many elements", many + "</Leaves><Leaves/>", XML_PARSE_MALFORMED,
         "XML: <Leaves> document has more than one root element"},
        {"text after the root", many + "</Leaves>x", XML_PARSE_MALFORMED,
         "XML: <Leaves> document has text outside its root"},
        {"entity expansion", laughs, XML_PARSE_DTD, "XML: <Leaves> document with a DTD refused"},
        {"external entity", "<!DOCTYPE Leaves SYSTEM \"/etc/passwd\"><Leaves/>", XML_PARSE_DTD,
         "XML: <Leaves> document with a DTD refused"},
        {"DTD after a comment", "<!-- x --><!DOCTYPE Leaves><Leaves/>", XML_PARSE_DTD,
         "XML: <Leaves> document with a DTD refused"},
        {"undefined entity late", many + "<Leaf v=\"&foo;\"/></Leaves>", XML_PARSE_MALFORMED,
         "XML: <Leaves> document refused: undefined entity"},
        {"the last level", edge, XML_PARSE_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each document is parsed both from text and from a stream in 1000-byte pieces. Both must
        // give the same code and log line.
        for (int viaStream = 0; viaStream < 2; ++viaStream) {
            LeafList list;
            const int logged = g_log->count;
            int rc;
            if (viaStream) {
                TrickleStream in(c.doc, 1000);
                rc = list.FromXML(in);
            } else {
                rc = list.FromXMLText(c.doc);
            }
            EXPECT_EQ(rc, c.rc);
            // Only a refused parse adds a log line to check.
            if (rc == XML_PARSE_OK)
                continue;
            EXPECT_EQ(g_log->count, logged + 1);
            // The check needs only part of the message. Several cases expect just the common
            // prefix.
            EXPECT_NE(g_log->last.Find(c.line), wxNOT_FOUND) << g_log->last;
        }
    }
}

// Children of objects deeper than the binding limit are skipped, not
// reported; the document itself is fine.
namespace {
// Each item is itself a list of the same name, so every nested element becomes the only item of
// the level above.
class Nest : public XMLObjectList {
public:
    Nest() : XMLObjectList(true, false) {}
    const wchar_t* GetElementName() const override { return L"n"; }
    const wchar_t* ChildElementName() const override { return L"n"; }
    XMLObject* CreateListElement() const override { return new Nest(); }
};
}  // namespace

TEST(XMLObject, BindingDepthLimitSkipsDeeperChildren)
{
    std::string doc;
    // 80 levels of nesting, within what the parser accepts.
    for (int k = 0; k < 80; ++k)
        doc += "<n>";
    for (int k = 0; k < 80; ++k)
        doc += "</n>";
    Nest n;
    ASSERT_EQ(n.FromXMLText(doc), XML_PARSE_OK);
    int levels = 1;
    // Follows the first item down until a level has no items, counting the objects that were
    // bound.
    for (const XMLObjectList* at = &n; at->Count() > 0; at = static_cast<const XMLObjectList*>(at->Item(0)))
        ++levels;
    // The root plus 64 nested levels. The 15 deeper levels are skipped without a refusal.
    EXPECT_EQ(levels, 65);
}

namespace {

class CappedLeaves : public LeafList {
public:
    explicit CappedLeaves(bool replace = true) : LeafList(replace) {}
    // The lowest limit that the five-item cases can pass.
    size_t MaxItems() const override { return 3; }
};

// Holds the capped list as a child, so the item count is checked beneath another root.
class CappedHolder : public XMLObject {
public:
    explicit CappedHolder(bool replace) : leaves(replace) { AddChild(&leaves); }
    const wchar_t* GetElementName() const override { return L"Holder"; }
    CappedLeaves leaves;
};

// Items with values 0 to n-1 and no wrapping element.
std::string LeafItems(int n)
{
    std::string d;
    for (int k = 0; k < n; ++k)
        d += "<Leaf v=\"" + std::to_string(k) + "\"/>";
    return d;
}

// Parses by either entry; the code, and one log line holding `line` when
// the document is refused.
template <class T>
void ExpectParse(T& o, const std::string& doc, bool viaStream, int rc, const char* line)
{
    // Parses from text, or from a stream in 4096-byte pieces. A refusal must add exactly one log
    // line containing `line`.
    const int logged = g_log->count;
    int got;
    if (viaStream) {
        TrickleStream in(doc, 4096);
        got = o.FromXML(in);
    } else {
        got = o.FromXMLText(doc);
    }
    EXPECT_EQ(got, rc);
    if (rc == XML_PARSE_OK)
        return;
    EXPECT_EQ(g_log->count, logged + 1);
    EXPECT_NE(g_log->last.Find(line), wxNOT_FOUND) << g_log->last;
}

}  // namespace

// A list makes no item past its maximum, and a document whose list still
// holds more at its end is refused; a later element of a replacing list
// drops what the earlier one held, as it always did.
TEST(XMLObjectList, ItemsPastTheMaximumRefuseTheDocumentAtItsEnd)
{
    // The count in the message is the number of items offered. In the appending case that is 2
    // plus 3, making 5.
    const char* over = "XML: <Holder> document refused: <Leaves> holds 5 <Leaf> items, at most 3 are accepted";
    struct Case {
        const char* what;
        bool replace;
        std::string inner;
        int rc;
        size_t items;  // held afterwards
    };
    // The check happens at the end of the document. A list that went past its limit and was then
    // replaced by two items is accepted. A list that ends past its limit keeps the first three
    // items.
    const Case cases[] = {
        {"at the maximum", true, "<Leaves>" + LeafItems(3) + "</Leaves>", XML_PARSE_OK, 3},
        {"past it", true, "<Leaves>" + LeafItems(5) + "</Leaves>", XML_PARSE_TOO_MANY_ITEMS, 3},
        {"past it, then replaced", true, "<Leaves>" + LeafItems(9) + "</Leaves><Leaves>" + LeafItems(2) + "</Leaves>",
         XML_PARSE_OK, 2},
        {"replaced by one past it", true, "<Leaves/><Leaves>" + LeafItems(5) + "</Leaves>", XML_PARSE_TOO_MANY_ITEMS,
         3},
        {"appended past it", false, "<Leaves>" + LeafItems(2) + "</Leaves><Leaves>" + LeafItems(3) + "</Leaves>",
         XML_PARSE_TOO_MANY_ITEMS, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool viaStream : {false, true}) {
            CappedHolder h(c.replace);
            ExpectParse(h, "<Holder>" + c.inner + "</Holder>", viaStream, c.rc, over);
            EXPECT_EQ(h.leaves.Count(), c.items);
            // In the replacing cases the items held are the first ones, with values 0, 1 and 2.
            for (size_t k = 0; c.replace && k < h.leaves.Count(); ++k)
                EXPECT_EQ(h.leaves.ItemAs<Leaf>(k)->v, static_cast<int>(k)) << "the first items are kept";
        }
    }
    // The document's own fault is the one reported.
    CappedHolder h(true);
    // The Holder is never closed, so the document is malformed. That fault is the one reported,
    // not the item count.
    ExpectParse(h, "<Holder><Leaves>" + LeafItems(5) + "</Leaves>", false, XML_PARSE_MALFORMED, "refused");
    // The list itself as the root.
    CappedLeaves root;
    // Four items in the root list give the same refusal, with the count 4.
    ExpectParse(root, "<Leaves>" + LeafItems(4) + "</Leaves>", false, XML_PARSE_TOO_MANY_ITEMS,
                "XML: <Leaves> document refused: <Leaves> holds 4 <Leaf> items, at most 3 are accepted");
    // Emptied, the list takes its maximum again.
    root.Clear();
    // Clear also resets the count of items past the limit, so the next parse starts from zero.
    EXPECT_EQ(root.ItemsPastMax(), 0u);
    ExpectParse(root, "<Leaves>" + LeafItems(3) + "</Leaves>", false, XML_PARSE_OK, "");
}

// What a parse makes its objects take (their blocks and the list's slots) is
// bounded by the document's size times kMaxObjectBytesPerByte, and by
// kMinObjectBytesBound for small documents.
TEST(XMLObject, ObjectsPastTheDensityBoundRefuseTheDocument)
{
    // Part of the message that every density refusal shares.
    const char* dense = "document refused: its objects would take more than";
    // A <Leaf/> takes about 72 bytes: 200,000 of them stay under the floor,
    // 250,000 pass it, and take less than 5 bytes a byte when each element
    // is 31 bytes long.
    auto leaves = [](size_t n, const std::string& leaf) {
        std::string d = "<Leaves>";
        d.reserve(8 + n * leaf.size() + 9);
        for (size_t k = 0; k < n; ++k)
            d += leaf;
        return d + "</Leaves>";
    };
    // At about 72 bytes per Leaf, 200000 items take about 14.4 MB and 250000 take about 18 MB, so
    // the floor lies between them. Spread over 31-byte elements, 18 MB is about 2.3 bytes of
    // objects per document byte.
    const std::string underFloor = leaves(200000, "<Leaf/>"), overFloor = leaves(250000, "<Leaf/>"),
                      spread = leaves(250000, "<Leaf v=\"1\"                  />");
    // 3 MiB of text, about 25 MB of characters at 8 bytes each. That would pass the floor if text
    // were counted.
    const std::string text(3u << 20, 'x');
    for (bool viaStream : {false, true}) {
        SCOPED_TRACE(viaStream);
        LeafList small, many, wide;
        ExpectParse(small, underFloor, viaStream, XML_PARSE_OK, "");
        EXPECT_EQ(small.Count(), 200000u);
        ExpectParse(many, overFloor, viaStream, XML_PARSE_TOO_DENSE, dense);
        // The refusal comes while items are still being made, so the list holds fewer than the
        // document offers.
        EXPECT_LT(many.Count(), 250000u) << "refused as the objects were made";
        ExpectParse(wide, spread, viaStream, XML_PARSE_OK, "");
        EXPECT_EQ(wide.Count(), 250000u);

        // Texts are not counted: a long one loads, also under a name bound
        // twice (8 bytes a character, past the floor).
        Sample once;
        ExpectParse(once, "<Sample t=\"" + text + "\"/>", viaStream, XML_PARSE_OK, "");
        Twice twice;
        // The doubled binding fills two members with the long text and is still accepted.
        ExpectParse(twice, "<Twice items=\"" + text + "\"/>", viaStream, XML_PARSE_OK, "");
    }
}
