// Event records beyond their vocabulary: the setters' UTF-8 rule and the
// ADC record's items.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <tinyxml2.h>

#include "QoaPluginAm/AmEvent.h"

using namespace QoaPluginAm;

namespace {

// Pairs a narrow-text setter with its getter and its member's address, so the same inputs run over
// fields of both records. brenk selects which record owns the member for the null and XML checks.
struct SetterCase {
    const char* name;
    std::function<void(CSqlAmEvent&, CSqlBrenkEvent&, const char*)> set;
    std::function<const wxString&(CSqlAmEvent&, CSqlBrenkEvent&)> get;
    std::function<const void*(CSqlAmEvent&, CSqlBrenkEvent&)> member;
    bool brenk;
};

const SetterCase kSetters[] = {
    {"am malwareName", [](CSqlAmEvent& a, CSqlBrenkEvent&, const char* v) { a.SetMalwareName(v); },
     [](CSqlAmEvent& a, CSqlBrenkEvent&) -> const wxString& { return a.malwareName; },
     [](CSqlAmEvent& a, CSqlBrenkEvent&) -> const void* { return &a.malwareName; }, false},
    {"am quarantineFileId", [](CSqlAmEvent& a, CSqlBrenkEvent&, const char* v) { a.SetQuarantineFileId(v); },
     [](CSqlAmEvent& a, CSqlBrenkEvent&) -> const wxString& { return a.quarantineFileId; },
     [](CSqlAmEvent& a, CSqlBrenkEvent&) -> const void* { return &a.quarantineFileId; }, false},
    {"am processImagePath", [](CSqlAmEvent& a, CSqlBrenkEvent&, const char* v) { a.SetProcessImagePath(v); },
     [](CSqlAmEvent& a, CSqlBrenkEvent&) -> const wxString& { return a.processImagePath; },
     [](CSqlAmEvent& a, CSqlBrenkEvent&) -> const void* { return &a.processImagePath; }, false},
    {"brenk groupId", [](CSqlAmEvent&, CSqlBrenkEvent& b, const char* v) { b.SetGroupID(v); },
     [](CSqlAmEvent&, CSqlBrenkEvent& b) -> const wxString& { return b.groupId; },
     [](CSqlAmEvent&, CSqlBrenkEvent& b) -> const void* { return &b.groupId; }, true},
    {"brenk targetFileBaseName", [](CSqlAmEvent&, CSqlBrenkEvent& b, const char* v) { b.SetTargetFileBaseName(v); },
     [](CSqlAmEvent&, CSqlBrenkEvent& b) -> const wxString& { return b.targetFileBaseName; },
     [](CSqlAmEvent&, CSqlBrenkEvent& b) -> const void* { return &b.targetFileBaseName; }, true},
    {"brenk cve", [](CSqlAmEvent&, CSqlBrenkEvent& b, const char* v) { b.SetCVE(v); },
     [](CSqlAmEvent&, CSqlBrenkEvent& b) -> const wxString& { return b.cve; },
     [](CSqlAmEvent&, CSqlBrenkEvent& b) -> const void* { return &b.cve; }, true},
};

}  // namespace

// Every setter is run on null, invalid UTF-8, valid UTF-8 and empty text. Each must store the
// expected value and mark the attribute present even when it stores nothing.
TEST(EventRecordSetters, NullAndInvalidUtf8StoreEmptyAndStillMarkPresent)
{
    struct Input {
        const char* text;
        const char* expect;  // UTF-8 of the stored value
    };
    const Input inputs[] = {
        {nullptr, ""},
        {"ab\xFF" "cd", ""},            // a lone bad byte spoils the whole text
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // valid text is stored decoded
        {"", ""},
    };
    for (const SetterCase& c : kSetters) {
        for (const Input& in : inputs) {
            SCOPED_TRACE(std::string(c.name) + " / " + (in.text ? in.text : "(null)"));
            CSqlAmEvent am;
            CSqlBrenkEvent br;
            c.set(am, br, in.text);
            // utf8_str re-encodes the stored wide text, so valid input comes back byte for byte.
            EXPECT_EQ(std::string(c.get(am, br).utf8_str()), in.expect);
            // The cast gives both branches of the conditional the same type.
            QoaCore::XMLObject& obj = c.brenk ? static_cast<QoaCore::XMLObject&>(br) : am;
            EXPECT_FALSE(obj.IsAttributeNull(c.member(am, br)));
            // Present means written, even when empty.
            EXPECT_EQ(obj.ToUtf8Xml().find("=\""), obj.ToUtf8Xml().find("=\"" + std::string(in.expect) + "\""));
        }
    }
}

// Wide setters store the text unchanged. U+FFFD is written as its three UTF-8 bytes, and an empty
// string is still written as `detectedSHA1=""`.
TEST(EventRecordSetters, WideSettersTakeTheTextAsGiven)
{
    CSqlAmEvent am;
    am.SetInfectedFilePath(wxString(L"/tmp/a\uFFFDb"));
    am.SetDetectedSHA1(wxString());
    EXPECT_EQ(am.ToUtf8Xml(),
              "<AntiMalwareEvent infectedFilePath=\"/tmp/a\xEF\xBF\xBD" "b\" detectedSHA1=\"\"/>");
}

// UpdateItemsEventId is a no-op on an empty list. After all attributes are marked present and
// three items added, the XML is the record's attributes, then one items element holding every
// item, each stamped with the record's event id.
TEST(AdcEventRecord, WritesItsAttributesThenTheItemsAndUpdatesTheirEventId)
{
    CSqlAdcEvent ev;
    ev.UpdateItemsEventId(7);  // nothing to do on an empty list
    EXPECT_EQ(ev.items.Count(), 0u);

    // Every one of the record's attributes present, then three items.
    for (size_t i = 0; i < ev.GetAttributeCount(); ++i)
        ev.SetAttributeNull(ev.GetAttributeInfo(i).member, false);
    // Each item marks only its target present, so target is written and itemId is not.
    for (int i = 0; i < 3; ++i) {
        auto* item = new CSqlAdcEventItem;
        item->target = wxString::Format("t%d", i);
        item->SetAttributeNull(&item->target, false);
        ev.items.AddChild(item);
    }
    // The id lies beyond the 32-bit range, so any narrowing on the way would change the written
    // text.
    ev.UpdateItemsEventId(1700000000123LL);

    const std::string xml = ev.ToUtf8Xml();
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* root = doc.RootElement();
    EXPECT_STREQ(root->Name(), "AntiMalwareAdcEvent");
    int n = 0;
    for (const tinyxml2::XMLAttribute* a = root->FirstAttribute(); a; a = a->Next())
        ++n;
    EXPECT_EQ(n, 50);  // eventId, recordTime and the 48 behaviour-monitoring attributes
    const tinyxml2::XMLElement* list = root->FirstChildElement();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->Name(), "AntiMalwareAdcEventItems");
    // The items list is the record's only child element.
    EXPECT_EQ(list->NextSiblingElement(), nullptr);
    int k = 0;
    for (const tinyxml2::XMLElement* it = list->FirstChildElement(); it; it = it->NextSiblingElement(), ++k) {
        EXPECT_STREQ(it->Name(), "AntiMalwareAdcEventItem");
        EXPECT_STREQ(it->Attribute("eventId"), "1700000000123");
        EXPECT_EQ(it->Attribute("target"), "t" + std::to_string(k));
        EXPECT_EQ(it->Attribute("itemId"), nullptr);  // never set, never written
    }
    EXPECT_EQ(k, 3);
}
