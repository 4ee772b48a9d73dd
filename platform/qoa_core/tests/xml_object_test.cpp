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

class Leaf : public XMLObject {
public:
    Leaf() : XMLObject(false, true) { AddAttribute(L"v", &v, 0); }
    static const wchar_t* ElementName() { return L"Leaf"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    int v;
};

class Sample : public XMLObject {
public:
    Sample() : XMLObject(false, true)
    {
        AddAttribute(L"i", &i, 7);
        AddAttribute(L"l", &l, -5LL, true);
        AddAttribute(L"t", &t);
        AddAttribute(L"b", &b, true);
        AddAttribute(L"nb", &nb);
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

class LeafList : public XMLObjectList {
public:
    explicit LeafList(bool replace = true) : XMLObjectList(replace, false) {}
    static const wchar_t* ElementName() { return L"Leaves"; }
    const wchar_t* GetElementName() const override { return ElementName(); }
    const wchar_t* ChildElementName() const override { return Leaf::ElementName(); }
    XMLObject* CreateListElement() const override { return new Leaf(); }
};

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
    int count = 0;
    wxString last;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override
    {
        ++count;
        last = msg;
    }
};
CountingLog* g_log = nullptr;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_log = new CountingLog;
        delete wxLog::SetActiveTarget(g_log);
    }
    void TearDown() override
    {
        wxLog::SetActiveTarget(nullptr);
        delete g_log;
        g_log = nullptr;
    }
};
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

bool WellFormed(const std::string& text)
{
    tinyxml2::XMLDocument doc;
    return doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS;
}

}  // namespace

TEST(XMLObject, RoundTripsEveryTypeInBindingOrder)
{
    Sample s;
    s.i = INT32_MIN;
    s.l = INT64_MAX;
    s.t = wxString::FromUTF8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    s.b = false;
    s.nb = true;
    s.leaf.v = 42;
    for (const void* m : {(const void*)&s.i, (const void*)&s.l, (const void*)&s.t, (const void*)&s.b,
                          (const void*)&s.nb})
        ASSERT_TRUE(s.SetAttributeNull(m, false));
    s.leaf.SetAttributeNull(&s.leaf.v, false);

    const std::string xml = s.ToUtf8Xml();
    EXPECT_EQ(xml, "<Sample i=\"-2147483648\" l=\"9223372036854775807\" t=\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\" "
                   "b=\"false\" nb=\"true\"><Leaf v=\"42\"/></Sample>");

    Sample r;
    ASSERT_EQ(r.FromXMLText(xml), XML_PARSE_OK);
    EXPECT_EQ(r.i, INT32_MIN);
    EXPECT_EQ(r.l, INT64_MAX);
    EXPECT_EQ(r.t, s.t);
    EXPECT_FALSE(r.b);
    EXPECT_TRUE(r.nb);
    EXPECT_EQ(r.leaf.v, 42);
    for (const void* m : {(const void*)&r.i, (const void*)&r.l, (const void*)&r.t, (const void*)&r.b,
                          (const void*)&r.nb})
        EXPECT_TRUE(r.AttributeWasParsed(m));
    EXPECT_EQ(r.ToUtf8Xml(), xml);

    // The byte stream, text stream and toString forms carry the same document.
    wxMemoryOutputStream mem;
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
    EXPECT_EQ(s.toString(true), wxString::FromUTF8("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xml));

    wxMemoryInputStream in(bytes.data(), bytes.size());
    Sample fromStream;
    ASSERT_EQ(fromStream.FromXML(in), XML_PARSE_OK);
    EXPECT_EQ(fromStream.ToUtf8Xml(), xml);

    // Indented output parses back to the same object.
    Sample pretty;
    ASSERT_EQ(pretty.FromXMLText(s.ToUtf8Xml(2, true)), XML_PARSE_OK);
    EXPECT_EQ(pretty.ToUtf8Xml(), xml);
}

// A stream that refuses every byte, as a full disk does.
class RefusingStream : public wxOutputStream {
protected:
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
    wxTextOutputStream text(underText);
    EXPECT_FALSE(leaf.ToXML(text));
}

TEST(XMLObject, AbsentAttributesKeepDefaultsAndStayHidden)
{
    Sample s;
    EXPECT_EQ(s.ToUtf8Xml(), "<Sample><Leaf/></Sample>");
    ASSERT_EQ(s.FromXMLText("<Sample t=\"x\"><Leaf/></Sample>"), XML_PARSE_OK);
    EXPECT_EQ(s.i, 7);
    EXPECT_EQ(s.l, -5);
    EXPECT_TRUE(s.b);
    EXPECT_FALSE(s.nb);
    EXPECT_FALSE(s.AttributeWasParsed(&s.i));
    EXPECT_TRUE(s.AttributeWasParsed(&s.t));
    EXPECT_EQ(s.ToUtf8Xml(), "<Sample t=\"x\"><Leaf/></Sample>");

    // Shown and hidden on request: a default can be shown, a parsed value hidden.
    EXPECT_TRUE(s.SetAttributeNull(&s.i, false));
    EXPECT_TRUE(s.SetAttributeNull(&s.t, true));
    EXPECT_EQ(s.ToUtf8Xml(), "<Sample i=\"7\"><Leaf/></Sample>");
    int unbound = 0;
    EXPECT_FALSE(s.SetAttributeNull(&unbound, false));
    EXPECT_FALSE(s.AttributeWasParsed(&unbound));

    // The trailing flag is kept as a key flag and changes nothing in the XML.
    EXPECT_FALSE(s.GetAttributeInfo(0).key);
    EXPECT_TRUE(s.GetAttributeInfo(1).key);
    EXPECT_FALSE(s.GetAttributeInfo(4).hasDefault);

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
        const char* value;  // as written after the parse (default when refused)
    };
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
        const std::string doc = std::string("<Sample ") + c.attr + "=\"" + c.text + "\"/>";
        const int logged = g_log->count;
        ASSERT_EQ(s.FromXMLText(doc), XML_PARSE_OK);
        EXPECT_EQ(g_log->count, logged + (c.accepted ? 0 : 1));
        size_t idx = std::string("i l t b nb").find(c.attr) / 2;
        const void* member = s.GetAttributeInfo(idx).member;
        EXPECT_EQ(s.AttributeWasParsed(member), c.accepted);
        EXPECT_EQ(s.IsAttributeNull(member), !c.accepted);
        EXPECT_EQ(std::string(s.GetAttributeValue(idx).utf8_str()), c.value);
    }
}

TEST(XMLObject, ListsCreateItemsOnlyForTheirChildName)
{
    LeafList list;
    ASSERT_EQ(list.FromXMLText("<Leaves><Leaf v=\"1\"/><Other v=\"9\"/><Leaf v=\"2\"><Leaf v=\"3\"/></Leaf></Leaves>"),
              XML_PARSE_OK);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.ItemAs<Leaf>(0)->v, 1);
    EXPECT_EQ(list.ItemAs<Leaf>(1)->v, 2);
    EXPECT_EQ(list.ToUtf8Xml(), "<Leaves><Leaf v=\"1\"/><Leaf v=\"2\"/></Leaves>");

    ASSERT_EQ(list.FromXMLText("<Leaves/>"), XML_PARSE_OK);  // replaces: now empty
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.ToUtf8Xml(), "<Leaves/>");

    LeafList appending(false);
    ASSERT_EQ(appending.FromXMLText("<Leaves><Leaf v=\"1\"/></Leaves>"), XML_PARSE_OK);
    ASSERT_EQ(appending.FromXMLText("<Leaves><Leaf v=\"2\"/></Leaves>"), XML_PARSE_OK);
    EXPECT_EQ(appending.Count(), 2u);

    // Items appended in code are owned and written in order.
    auto item = std::make_unique<Leaf>();
    item->v = 5;
    item->SetAttributeNull(&item->v, false);
    appending.Append(std::move(item));
    appending.AddChild(new Leaf());
    EXPECT_EQ(appending.ToUtf8Xml(), "<Leaves><Leaf v=\"1\"/><Leaf v=\"2\"/><Leaf v=\"5\"/><Leaf/></Leaves>");
}

TEST(XMLObject, CopyFromCarriesValuesMarksAndItems)
{
    Sample a;
    ASSERT_EQ(a.FromXMLText("<Sample i=\"3\" t=\"x\"><Leaf v=\"4\"/></Sample>"), XML_PARSE_OK);
    a.SetAttributeNull(&a.b, false);
    Sample b;
    b.CopyFrom(a);
    EXPECT_EQ(b.ToUtf8Xml(), a.ToUtf8Xml());
    EXPECT_TRUE(b.AttributeWasParsed(&b.i));
    EXPECT_FALSE(b.AttributeWasParsed(&b.b));
    EXPECT_FALSE(b.IsAttributeNull(&b.b));
    b.SetAttributeNull(&b.t, true);  // hiding in the copy leaves the original alone
    EXPECT_NE(b.ToUtf8Xml(), a.ToUtf8Xml());

    LeafList src;
    ASSERT_EQ(src.FromXMLText("<Leaves><Leaf v=\"1\"/><Leaf v=\"2\"/></Leaves>"), XML_PARSE_OK);
    LeafList dst;
    dst.AddChild(new Leaf());
    dst.CopyFrom(src);
    ASSERT_EQ(dst.Count(), 2u);
    EXPECT_NE(dst.Item(0), src.Item(0));
    EXPECT_EQ(dst.ToUtf8Xml(), src.ToUtf8Xml());
}

TEST(XMLObject, NameBoundTwiceIsFilledTwiceAndWrittenOnce)
{
    Twice t;
    ASSERT_EQ(t.FromXMLText("<Twice id=\"4\" name=\"n\" items=\"/a;/b\"/>"), XML_PARSE_OK);
    EXPECT_EQ(t.GetId(), 4);
    EXPECT_EQ(t.GetItems(), "/a;/b");
    EXPECT_EQ(t.own, "/a;/b");
    EXPECT_EQ(t.ToUtf8Xml(), "<Twice id=\"4\" name=\"n\" items=\"/a;/b\"/>");
    t.SetAttributeNull(&t.m_Items, true);
    EXPECT_EQ(t.ToUtf8Xml(), "<Twice id=\"4\" name=\"n\" items=\"/a;/b\"/>");
}

TEST(XMLObject, HostileTextIsEscapedAndReadBack)
{
    // File paths, command lines and malware names come from scanned files.
    std::wstring hostile = L"a&b<c>d\"e'f\tg\nh\ri]]>j";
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
    EXPECT_TRUE(WellFormed(xml)) << xml;
    EXPECT_EQ(xml, s.ToUtf8Xml());  // deterministic

    Sample r;
    ASSERT_EQ(r.FromXMLText(xml), XML_PARSE_OK);
    std::wstring expected = L"a&b<c>d\"e'f\tg\nh\ri]]>j";
    expected += L"\uFFFD\uFFFD";
    expected += wchar_t(0x7F);
    expected += wchar_t(0x85);
    expected += L"\uFFFD\uFFFD\uFFFD\u00e9\U0001F600&amp;";
    EXPECT_EQ(std::wstring(r.t.wc_str()), expected);
    // Invalid UTF-8 inside a parsed attribute is replaced, not dropped.
    Sample bad;
    ASSERT_EQ(bad.FromXMLText("<Sample t=\"x\xFFy\"/>"), XML_PARSE_OK);
    EXPECT_EQ(std::wstring(bad.t.wc_str()), L"x\uFFFDy");
}

TEST(XMLObject, BadDocumentsAreRefused)
{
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
        EXPECT_EQ(g_log->count, logged + 1) << "one log line per refusal";
        wxMemoryInputStream in(c.doc.data(), c.doc.size());
        Sample viaStream;
        EXPECT_EQ(viaStream.FromXML(in), c.rc);
    }
    // An undeclared entity is not expanded: it stays text or is refused.
    Sample s;
    int rc = s.FromXMLText("<Sample t=\"&x;\"/>");
    if (rc == XML_PARSE_OK) {
        EXPECT_EQ(s.t, "&x;");
    }
    // Named root: a list parses under an explicit element name.
    LeafList list;
    EXPECT_EQ(list.FromXMLText("<Other><Leaf/></Other>", L"Other"), XML_PARSE_OK);
    EXPECT_EQ(list.Count(), 1u);
}

TEST(XMLObject, Utf8SetterRule)
{
    struct Case {
        const char* in;
        const wchar_t* out;
    };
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
    static constexpr int kN = 100;
    Wide()
    {
        for (int k = 0; k < kN; ++k)
            AddAttribute(Names()[k], &v[k], k);
    }
    const wchar_t* GetElementName() const override { return L"Wide"; }
    static const wchar_t* const* Names()
    {
        static std::vector<std::wstring> text;
        static std::vector<const wchar_t*> names;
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
    ASSERT_EQ(a.FromXMLText("<Wide a0=\"7\" a63=\"8\" a64=\"9\" a99=\"10\"/>"), XML_PARSE_OK);
    EXPECT_EQ(a.ToUtf8Xml(), "<Wide a0=\"7\" a63=\"8\" a64=\"9\" a99=\"10\"/>");
    EXPECT_TRUE(a.AttributeWasParsed(&a.v[64]));
    EXPECT_FALSE(a.AttributeWasParsed(&a.v[65]));
    EXPECT_EQ(b.ToUtf8Xml(), "<Wide/>") << "another object's marks are its own";
    EXPECT_EQ(b.v[99], 99);
    b.v[70] = -1;
    b.SetAttributeNull(&b.v[70], false);
    EXPECT_EQ(b.ToUtf8Xml(), "<Wide a70=\"-1\"/>");
    Wide c;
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
    second->SetPassword("$crypto$00");
    EXPECT_NE(second->toString().Find("password=\"$crypto$00\""), wxNOT_FOUND);

    CFeatures features;
    ASSERT_EQ(features.FromXMLText("<Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"FW\"/></Features>"),
              XML_PARSE_OK);
    ASSERT_EQ(features.Count(), 2u);
    EXPECT_EQ(features.ItemAs<CFeature>(0)->GetState(), 1);
    EXPECT_EQ(features.ItemAs<CFeature>(1)->GetState(), 0);

    CSchedules schedules;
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
    EXPECT_FALSE(s->IsHourSelected(168));
    EXPECT_FALSE(schedules.FindById(5)->IsHourSelected(2));  // past the text

    CScanStatus st;
    EXPECT_EQ(st.ToUtf8Xml(), "<ScanStatus/>");
    st.scanning = true;
    st.SetAttributeNull(&st.scanning, false);
    st.scanType = 2;
    st.SetAttributeNull(&st.scanType, false);
    EXPECT_EQ(st.ToUtf8Xml(), "<ScanStatus scanning=\"true\" scanType=\"2\"/>");
}
