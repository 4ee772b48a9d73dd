// The metrics report tree: what a fresh report writes (order of nodes, the
// platform's name, run-time names of counters) and the text setters' rule.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "QoaPluginAm/AmMetrics.h"

using namespace QoaPluginAm;

namespace {

// Converts the wide-character names the objects return into UTF-8 bytes so they can be compared
// with the narrow literals in the expectations.
std::string Utf8(const wchar_t* w)
{
    return std::string(wxString(w).utf8_str());
}

// Returns the names of the direct child elements only, in document order; a leaf gives an empty
// vector, and the element passed in must not be null.
std::vector<std::string> ChildNames(const tinyxml2::XMLElement* e)
{
    std::vector<std::string> out;
    for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        out.push_back(c->Name());
    return out;
}

// Counts the element itself plus every descendant by recursion, so a leaf counts 1 and a node with
// two leaf children counts 3.
size_t CountElements(const tinyxml2::XMLElement* e)
{
    size_t n = 1;
    for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        n += CountElements(c);
    return n;
}

// Holds one parsed report; a parse failure is recorded as a test failure but does not stop the
// test.
struct Doc {
    explicit Doc(const std::string& xml)
    {
        // Streams the input text into the failure message so a malformed report can be seen as
        // written.
        EXPECT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(xml.data(), xml.size())) << xml;
    }
    const tinyxml2::XMLElement* Root() const { return doc.RootElement(); }
    tinyxml2::XMLDocument doc;
};

// The eight per-module counters expected, in this order, under every event element of the event
// provider.
const std::vector<std::string> kModules = {"Am", "Ac", "Im", "Sensor", "BmEngine", "MetaInv", "Tolvan", "Quenk"};

}  // namespace

// Checks the shape of a default-constructed report; the child lists are compared as whole vectors,
// so a reordered or extra node fails even when every expected name is present.
TEST(MetricsTree, FreshReportWritesEveryNodeInOrder)
{
    auto report = std::make_unique<CMetricsEvent>();
    Doc d(report->ToUtf8Xml());
    const tinyxml2::XMLElement* root = d.Root();
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("MetricsEvent", root->Name());
    EXPECT_EQ((std::vector<std::string>{"IM", "Sensor", "AC", "AM", "Platform", "MetaInv"}), ChildNames(root));
    // A fresh root carries no attributes because none has been set and unset attributes are not
    // written.
    EXPECT_EQ(nullptr, root->FirstAttribute()) << "nothing set, nothing shown";

    const tinyxml2::XMLElement* platform = root->FirstChildElement("Platform");
    // The platform name is written on a fresh report, unlike the other attributes, which stay
    // unwritten until set.
    EXPECT_STREQ("Solaris", platform->Attribute("name"));
    EXPECT_EQ((std::vector<std::string>{"AM", "Telemetry", "EventProvider", "ProcessStatus", "ThreadPoolEvent",
                                        "IPCStatus", "RealTimeHook", "Bm", "Config"}),
              ChildNames(platform));
    EXPECT_EQ((std::vector<std::string>{"syncThreadPool", "asyncThreadPool", "singleThreadPool",
                                        "syncProcessThreadPool", "syncFileThreadPool", "asyncCommonThreadPool"}),
              ChildNames(platform->FirstChildElement("ThreadPoolEvent")));
    const tinyxml2::XMLElement* am = root->FirstChildElement("AM");
    EXPECT_EQ((std::vector<std::string>{"scanConfiguration", "zenta"}), ChildNames(am));
    EXPECT_EQ((std::vector<std::string>{"realtimeScan", "patternVersion"}),
              ChildNames(am->FirstChildElement("scanConfiguration")));
    EXPECT_EQ((std::vector<std::string>{"behaviorMonitor", "machineLearning"}),
              ChildNames(am->FirstChildElement("scanConfiguration")->FirstChildElement("realtimeScan")));

    // Event provider: Sync then Async, each with 12, 13 and 4 event counters
    // of eight module counters "Am" to "Quenk".
    const tinyxml2::XMLElement* provider = platform->FirstChildElement("EventProvider");
    EXPECT_EQ((std::vector<std::string>{"Sync", "Async"}), ChildNames(provider));
    // Each delivery gives 1 + 3 + 29 × 9 = 265 elements: 12 + 13 + 4 = 29 events, each counted
    // once for itself and once for each of its eight module counters. The two deliveries make 530,
    // and the provider itself brings it to 531, which is part of the final total of 562.
    for (const char* delivery : {"Sync", "Async"}) {
        const tinyxml2::XMLElement* del = provider->FirstChildElement(delivery);
        EXPECT_EQ((std::vector<std::string>{"FileEvents", "ProcessEvents", "NetworkEvents"}), ChildNames(del));
        const std::pair<const char*, std::vector<std::string>> kinds[] = {
            {"FileEvents",
             {"fileCreated", "fileTryOpen", "fileOpened", "fileModified", "fileTryDelete", "fileDeleted",
              "fileTryChmod", "fileChmoded", "fileTryChown", "fileChowned", "fileTryRename", "fileRenamed"}},
            {"ProcessEvents",
             {"procCommon", "procCreatePre", "procCreatePost", "procClonePre", "procClonePost", "procTerminatePre",
              "procTerminatePost", "procMmapPre", "procMmapPost", "procModifyPre", "procModifyMemPre",
              "procModifyRegsPre", "procModifyProcPre"}},
            {"NetworkEvents", {"netDnsQueryPre", "netConnectPre", "netListenPost", "netAcceptPost"}}};
        for (const auto& k : kinds) {
            // Labels any failure inside the loop with its path, for example "Async/NetworkEvents".
            SCOPED_TRACE(std::string(delivery) + "/" + k.first);
            const tinyxml2::XMLElement* kind = del->FirstChildElement(k.first);
            EXPECT_EQ(k.second, ChildNames(kind));
            for (const tinyxml2::XMLElement* ev = kind->FirstChildElement(); ev; ev = ev->NextSiblingElement())
                EXPECT_EQ(kModules, ChildNames(ev)) << ev->Name();
        }
    }

    // 1 root, IM, Sensor, AC, MetaInv; 8 under AM; Platform: itself, AM and
    // OdsScan, Telemetry, EventProvider (1 + 2 x (1 + 3 + 29 x 9)),
    // ProcessStatus, ThreadPoolEvent with 6 pools, IPCStatus, RealTimeHook, Bm,
    // Config with 2.
    EXPECT_EQ(5u + 8u + (1u + 2u + 1u + 531u + 1u + 7u + 1u + 1u + 1u + 3u), CountElements(root));
}

// SetToDefaults must clear the ordinary counters back to zero and null while the platform name
// stays set and still reads "Solaris".
TEST(MetricsTree, PlatformKeepsItsNameThroughSetToDefaults)
{
    auto report = std::make_unique<CMetricsEvent>();
    report->platform.processStatus.pid = 42;
    // Marks pid non-null so that SetToDefaults has a set value to undo, which the next two checks
    // then observe.
    report->platform.processStatus.SetAttributeNull(&report->platform.processStatus.pid, false);
    report->SetToDefaults();
    EXPECT_EQ(0, report->platform.processStatus.pid);
    EXPECT_TRUE(report->platform.processStatus.IsAttributeNull(&report->platform.processStatus.pid));
    EXPECT_FALSE(report->platform.IsAttributeNull(&report->platform.name));
    Doc d(report->ToUtf8Xml());
    EXPECT_STREQ("Solaris", d.Root()->FirstChildElement("Platform")->Attribute("name"));

    // A standalone platform object gets its name back from SetToDefaults even after the name has
    // been overwritten.
    CPlatformSpecifiedMetricsEvent platform;
    platform.name = "other";
    platform.SetToDefaults();
    EXPECT_EQ("Solaris", platform.name);
}

// Counter classes take their element name at run time, so one class can appear under several tags.
TEST(MetricsTree, RunTimeNamedCounters)
{
    CMetricsLinuxItemPerf am;
    // The name given here becomes the element's tag in the written XML.
    am.initElementName("Am");
    am.SetMetrics(3, 120);
    // The otherNs attributes are written after the count attributes and only when
    // SetOtherNsMetrics has been called; ac below, which never calls it, writes only two
    // attributes.
    am.SetOtherNsMetrics(1, 40);
    EXPECT_EQ("<Am count=\"3\" totalTimeInUs=\"120\" otherNsCount=\"1\" otherNsTotalTimeInUs=\"40\"/>",
              am.ToUtf8Xml());

    // Two counters of one class under different names are two elements.
    CMetricsLinuxItemPerf ac;
    ac.initElementName("Ac");
    ac.SetMetrics(5, 6);
    EXPECT_EQ("<Ac count=\"5\" totalTimeInUs=\"6\"/>", ac.ToUtf8Xml());
    // Naming ac did not rename am, so element names are kept per instance.
    EXPECT_EQ("Am", Utf8(am.GetElementName()));

    // A null name empties it; an unnamed element is not written.
    am.initElementName(nullptr);
    // A null name leaves an empty name rather than the old one.
    EXPECT_EQ("", Utf8(am.ElementName()));
    // An object without a name writes nothing at all, not an empty element.
    EXPECT_EQ("", am.ToUtf8Xml());

    CMetricsCacheItemPerf cache;
    cache.initElementName("Cache");
    // The six arguments land in order on the six attributes shown, from count to cacheHitRate.
    cache.SetMetrics(1, 2, 3, 4, 5, 6);
    EXPECT_EQ("<Cache count=\"1\" totalSizeInBytes=\"2\" numOfCacheHit=\"3\" numOfCacheCheck=\"4\" "
              "numOfCacheDroppedItem=\"5\" cacheHitRate=\"6\"/>",
              cache.ToUtf8Xml());
    CMetricsFilteringItemPerf filtering;
    filtering.initElementName("F");
    // Of the nine arguments, the first becomes activeFilteringCount and the ninth
    // userAccountActTotalFilteredCount.
    filtering.SetMetrics(1, 2, 3, 4, 5, 6, 7, 8, 9);
    Doc f(filtering.ToUtf8Xml());
    EXPECT_EQ(9, f.Root()->IntAttribute("userAccountActTotalFilteredCount"));
    EXPECT_EQ(1, f.Root()->IntAttribute("activeFilteringCount"));
    CScanCommonMetrics scan;
    scan.initElementName("Scan");
    scan.SetMetrics(7, 8);
    EXPECT_EQ("<Scan totalFileScanCount=\"7\" totalFileScanTimeInUs=\"8\"/>", scan.ToUtf8Xml());

    // This provider node has a fixed element name, so it needs no initElementName call.
    CProviderLinuxFileMetricsEvent files;
    files.SetMetrics(10, 11);
    files.SetOtherNsMetrics(12, 13);
    Doc p(files.ToUtf8Xml());
    // The second argument of SetOtherNsMetrics, 13, becomes otherNsTotalTimeInUs, and the first
    // argument of SetMetrics, 10, becomes totalCount.
    EXPECT_EQ(13, p.Root()->IntAttribute("otherNsTotalTimeInUs"));
    EXPECT_EQ(10, p.Root()->IntAttribute("totalCount"));
}

// Every text setter: valid UTF-8 decoded, null and invalid text empty, and
// the attribute shown either way.
TEST(MetricsTree, TextSettersTakeUtf8OrEmpty)
{
    auto report = std::make_unique<CMetricsEvent>();
    CMetricsEvent& r = *report;
    // Bundles each attribute's name, the node that owns its null flag, the member and a setter
    // call, so one loop checks all thirteen text setters alike.
    struct Setter {
        const char* attr;
        // The null flag is asked of the owning node, not the root, because each object tracks only
        // its own members.
        QoaCore::XMLObject* node;
        wxString* member;
        // The lambdas capture r and the sub-object references by reference; this is valid because
        // the array lives within this test.
        std::function<void(const char*)> set;
    };
    CRTScanConfigurationMetrics& rts = r.am.scanConfiguration.realtimeScan;
    CPatternVersionMetrics& pv = r.am.scanConfiguration.patternVersion;
    CZentaEngineMetrics& z = r.am.zenta.zentaEngine;
    CTelemetryMetricsEvent& t = r.platform.telemetry;
    const Setter setters[] = {
        {"imengine", &r.im, &r.im.imengine, [&](const char* s) { r.im.SetIMEngine(s); }},
        {"engineVersion", &r.metaInv, &r.metaInv.engineVersion, [&](const char* s) { r.metaInv.SetEngineVersion(s); }},
        {"processTableVersion", &r.metaInv, &r.metaInv.processTableVersion,
         [&](const char* s) { r.metaInv.SetProcessTableVersion(s); }},
        {"scanSchedule", &rts, &rts.scanSchedule, [&](const char* s) { rts.SetScanSchedule(s); }},
        {"metrics", &z, &z.metrics, [&](const char* s) { z.SetMetrics(s); }},
        {"telemetry", &z, &z.telemetry, [&](const char* s) { z.SetTelemetry(s); }},
        {"kycprVer", &pv, &pv.kycprVer, [&](const char* s) { pv.SetKycprVer(s); }},
        {"kybmfLocalVer", &pv, &pv.kybmfLocalVer, [&](const char* s) { pv.SetKybmfLocalVer(s); }},
        {"acengine", &r.ac, &r.ac.acengine, [&](const char* s) { r.ac.SetACEngine(s); }},
        {"topNScannedFiles", &t, &t.topNScannedFiles, [&](const char* s) { t.SetTopNScannedFiles(s); }},
        {"topNBusyProcess", &t, &t.topNBusyProcess, [&](const char* s) { t.SetTopNBusyProcess(s); }},
        {"topNDirPath", &t, &t.topNDirPath, [&](const char* s) { t.SetTopNDirPath(s); }},
        {"metricsReport", &r.sensor, &r.sensor.metricsReport, [&](const char* s) { r.sensor.SetMetricsReport(s); }},
    };
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.attr);
        // Before any call, every text member is null, so it is not written.
        EXPECT_TRUE(s.node->IsAttributeNull(s.member));
        s.set("caf\xC3\xA9 <1>");
        // Valid UTF-8 with a non-ASCII character and XML-special characters is stored as given and
        // re-encodes to the same bytes.
        EXPECT_EQ("caf\xC3\xA9 <1>", std::string(s.member->utf8_str()));
        EXPECT_FALSE(s.node->IsAttributeNull(s.member));
        // The byte \xFF never occurs in valid UTF-8, so the whole value becomes empty, yet it
        // still counts as set.
        s.set("ok\xFFok");
        EXPECT_TRUE(s.member->empty());
        EXPECT_FALSE(s.node->IsAttributeNull(s.member));
        // Setting "x" first makes the empty result after nullptr prove that the value was cleared,
        // not left over from the previous step.
        s.set("x");
        s.set(nullptr);
        EXPECT_TRUE(s.member->empty());
        EXPECT_FALSE(s.node->IsAttributeNull(s.member));
    }
    Doc d(r.ToUtf8Xml());
    // Set-but-empty members are written as empty attributes, so Attribute returns "" rather than
    // null.
    EXPECT_STREQ("", d.Root()->FirstChildElement("IM")->Attribute("imengine"));
    EXPECT_STREQ("", d.Root()
                         ->FirstChildElement("Platform")
                         ->FirstChildElement("Telemetry")
                         ->Attribute("topNDirPath"));
}

TEST(MetricsTree, ApplicationControlNodeDefaultsAndRecordKey)
{
    CAcMetricsEvent ac;
    // Only binding 0 carries the key flag, as the streamed messages state.
    EXPECT_TRUE(ac.GetAttributeInfo(0).key) << "eventId is the record's key";
    EXPECT_FALSE(ac.GetAttributeInfo(1).key);
    // The loop below covers each of the 100 bindings.
    EXPECT_EQ(100u, ac.GetAttributeCount());
    for (size_t i = 0; i < ac.GetAttributeCount(); ++i) {
        const QoaCore::XMLAttributeInfo info = ac.GetAttributeInfo(i);
        SCOPED_TRACE(Utf8(info.name));
        const wxString v = ac.GetAttributeValue(i);
        // Defaults follow the type: text is empty, bool reads "false", and every other type reads
        // "0".
        if (info.type == QoaCore::XMLAttrType::Text)
            EXPECT_TRUE(v.empty());
        else if (info.type == QoaCore::XMLAttrType::Bool)
            EXPECT_EQ("false", v);
        else
            EXPECT_EQ("0", v);
    }
    // Shown in binding order: evtPreCreateProcessEx between its neighbours.
    for (long long* m : {&ac.evtPreCreateProcessHandled, &ac.evtPreCreateProcess, &ac.evtPreCreateProcessEx}) {
        *m = 1;
        // Clearing the null flag makes each of the three counters written.
        ac.SetAttributeNull(m, false);
    }
    // Attributes are written in binding order, not the order they were set: Handled was set first
    // but comes last.
    EXPECT_EQ("<AC evtPreCreateProcess=\"1\" evtPreCreateProcessEx=\"1\" evtPreCreateProcessHandled=\"1\"/>",
              ac.ToUtf8Xml());
}
