// Every document class against its vocabulary: element name, attributes
// (names, types, defaults, order), children and list items, and a full round
// trip of non-default values through the written XML.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>
#include <wx/log.h>

#include "QoaCore/XMLObjectList.h"
#include "QoaPluginAm/AmEvent.h"
#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmMetrics.h"
#include "QoaPluginAm/AmObject.h"
#include "QoaPluginAm/AmSetting.h"
#include "QoaPluginAm/AmStatus.h"
#include "QoaPluginAm/AmVmConfig.h"

using namespace QoaCore;
using namespace QoaPluginAm;

namespace {

// Short aliases keep the rows of vocabulary_table.inc compact.
constexpr XMLAttrType I32 = XMLAttrType::Int32;
constexpr XMLAttrType I64 = XMLAttrType::Int64;
constexpr XMLAttrType B = XMLAttrType::Bool;
constexpr XMLAttrType T = XMLAttrType::Text;

// One expected attribute of a class; def is the text GetAttributeValue must return on a fresh
// object.
struct AttrRow {
    const char* name;
    XMLAttrType type;
    const char* def;
    bool noDefault;  // bool bound without a default argument
    bool key = false;  // bound with the trailing key flag
};

// One expected class; make builds a fresh instance for each test so the tests share no state.
struct ClassRow {
    const char* cls;
    std::function<std::unique_ptr<XMLObject>()> make;
    const char* element;
    size_t inherited;  // attributes bound by the bases, before the own ones
    // Checked from index inherited onward; the attributes bound by the bases are counted but not
    // checked here.
    std::vector<AttrRow> attrs;
    std::vector<const char*> children;
    // Null for classes that are not lists; otherwise the element name each list item must have.
    const char* item;
};

#include "vocabulary_table.inc"

std::string Utf8(const wchar_t* w) { return std::string(wxString(w).utf8_str()); }

// A value different from the default, distinct per attribute.
wxString NonDefault(const XMLAttributeInfo& info, size_t i)
{
    // Example values: Int32 at i = 3 gives "-1003" and at i = 4 gives "1004"; Int64 at i = 2 gives
    // "5000000002", beyond the 32-bit range; Bool flips the default; Text joins the index with
    // XML-special characters and non-ASCII text, so escaping and UTF-8 are both exercised.
    switch (info.type) {
    case XMLAttrType::Int32: return wxString::Format("%d", static_cast<int>(1000 + i) * (i % 2 ? -1 : 1));
    case XMLAttrType::Int64: return wxString::Format("%lld", 5000000000LL + static_cast<long long>(i));
    case XMLAttrType::Bool: return info.defaultValue ? "false" : "true";
    case XMLAttrType::Text:
        return wxString::FromUTF8("v") + wxString::Format("%zu", i) + wxString::FromUTF8(" <&>\"' caf\xC3\xA9");
    }
    // Reached only for a type outside the four cases above.
    return wxString();
}

class Quiet : public ::testing::Environment {
public:
    void SetUp() override { wxLog::EnableLogging(false); }
};
// Registering at namespace scope turns wx logging off once before any test runs; gtest takes
// ownership of the environment.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

}  // namespace

class Vocabulary : public ::testing::TestWithParam<ClassRow> {};

TEST_P(Vocabulary, MatchesItsTable)
{
    {
        const ClassRow& row = GetParam();
        std::unique_ptr<XMLObject> obj = row.make();
        EXPECT_EQ(Utf8(obj->GetElementName()), row.element);

        // This is an ASSERT because the loop below indexes bindings from row.inherited.
        ASSERT_EQ(obj->GetAttributeCount(), row.inherited + row.attrs.size());
        for (size_t k = 0; k < row.attrs.size(); ++k) {
            const AttrRow& a = row.attrs[k];
            SCOPED_TRACE(a.name);
            const size_t i = row.inherited + k;
            XMLAttributeInfo info = obj->GetAttributeInfo(i);
            EXPECT_EQ(Utf8(info.name), a.name);
            EXPECT_EQ(info.type, a.type);
            EXPECT_EQ(info.hasDefault, !a.noDefault);
            EXPECT_EQ(info.key, a.key);
            // Every own attribute of a fresh object starts null and unparsed.
            EXPECT_TRUE(info.isNull);
            EXPECT_FALSE(info.parsed);
            // The member holds the default from construction on.
            EXPECT_EQ(std::string(obj->GetAttributeValue(i).utf8_str()), a.def);
        }

        ASSERT_EQ(obj->GetAttachedChildCount(), row.children.size());
        for (size_t k = 0; k < row.children.size(); ++k)
            EXPECT_EQ(Utf8(obj->GetAttachedChild(k)->GetElementName()), row.children[k]);

        // A class counts as a list exactly when the row names an item element.
        auto* list = dynamic_cast<XMLObjectList*>(obj.get());
        EXPECT_EQ(list != nullptr, row.item != nullptr);
        if (list) {
            EXPECT_TRUE(list->IsCollection());
            EXPECT_EQ(Utf8(list->ChildElementName()), row.item);
            std::unique_ptr<XMLObject> item(list->CreateListElement());
            EXPECT_EQ(Utf8(item->GetElementName()), row.item);
        }

        // A default object shows no attribute anywhere in its tree.
        const std::string defaults = obj->ToUtf8Xml();
        // No '=' anywhere in the output means no attribute at any depth of the default tree.
        EXPECT_EQ(defaults.find('='), std::string::npos) << defaults;
    }
}

TEST_P(Vocabulary, NonDefaultValuesRoundTripInBindingOrder)
{
    {
        const ClassRow& row = GetParam();
        std::unique_ptr<XMLObject> obj = row.make();
        std::vector<std::string> order;
        for (size_t i = 0; i < obj->GetAttributeCount(); ++i) {
            XMLAttributeInfo info = obj->GetAttributeInfo(i);
            const std::string name = Utf8(info.name);
            bool seen = false;
            for (const std::string& o : order)
                seen = seen || o == name;
            if (seen)
                continue;  // a name bound twice is written once
            order.push_back(name);
            // Duplicate names are set only at their first binding index, with the value for that
            // index.
            ASSERT_TRUE(obj->SetAttribute(info.name, NonDefault(info, i))) << name;
        }
        if (auto* list = dynamic_cast<XMLObjectList*>(obj.get())) {
            // Two items give the written list children, so reading the items back is exercised
            // too.
            list->AddChild(list->CreateListElement());
            list->AddChild(list->CreateListElement());
        }
        const std::string xml = obj->ToUtf8Xml();

        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
        std::vector<std::string> written;
        for (const tinyxml2::XMLAttribute* a = doc.RootElement()->FirstAttribute(); a; a = a->Next())
            written.push_back(a->Name());
        // Attributes must be written in first-binding order, with no duplicates.
        EXPECT_EQ(written, order);

        std::unique_ptr<XMLObject> back = row.make();
        ASSERT_EQ(back->FromXMLText(xml), XML_PARSE_OK);
        for (size_t i = 0; i < obj->GetAttributeCount(); ++i) {
            SCOPED_TRACE(Utf8(obj->GetAttributeInfo(i).name));
            EXPECT_EQ(back->GetAttributeValue(i), obj->GetAttributeValue(i));
            // Every binding, inherited ones included, must be marked as parsed after reading.
            EXPECT_TRUE(back->AttributeWasParsed(back->GetAttributeInfo(i).member));
        }
        // Writing the parsed object must reproduce the text exactly, so a write-read-write cycle
        // is stable.
        EXPECT_EQ(back->ToUtf8Xml(), xml);
    }
}

// Each test is named after its row's cls, so every cls in the table must be unique and usable as a
// test name.
INSTANTIATE_TEST_SUITE_P(Documents, Vocabulary, ::testing::ValuesIn(kVocabulary),
                         [](const ::testing::TestParamInfo<ClassRow>& info) { return std::string(info.param.cls); });
