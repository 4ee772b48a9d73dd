// Whole documents: defaults of absent elements, full round trips of the global
// and per-guest configurations, setters, status and request documents, and the
// copy-then-hide use of a scan profile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <tinyxml2.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>

#include "QoaCore/Crypt.h"
#include "QoaCore/FileUtil.h"
#include "QoaCore/Hex.h"
#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmStatus.h"
#include "QoaPluginAm/AmVmConfig.h"
#include "tarn_test/temp_dir.h"

using namespace QoaCore;
using namespace QoaPluginAm;

namespace {

// Sets every attribute of the tree to a distinct non-default value and gives
// every list `items` filled items.
void FillAll(XMLObject& o, int& n, size_t items)
{
    // Walks the attributes by index and writes a value of the attribute's own type. The counter n
    // is shared by the whole recursion, so no two numeric or text attributes in the tree get the
    // same value. For example, the first Int32 becomes "1" and a following Int64 becomes
    // 4000000002.
    for (size_t i = 0; i < o.GetAttributeCount(); ++i) {
        XMLAttributeInfo info = o.GetAttributeInfo(i);
        wxString v;
        switch (info.type) {
        case XMLAttrType::Int32: v = wxString::Format("%d", ++n); break;
        // Int64 values start at four billion, above the signed 32-bit range, so a field that kept
        // only 32 bits could not survive the round trip.
        case XMLAttrType::Int64: v = wxString::Format("%lld", 4000000000LL + ++n); break;
        // A Bool gets the opposite of its default, so every bool differs from what a fresh object
        // holds.
        case XMLAttrType::Bool: v = info.defaultValue ? "false" : "true"; break;
        // Text carries &, < and double quotes, so the writer has to escape them and the reader has
        // to restore them for the round trip to match.
        case XMLAttrType::Text: v = wxString::Format("text %d & <\"x\">", ++n); break;
        }
        // ASSERT_TRUE inside a void helper returns only from this FillAll call, so a refused
        // attribute leaves the rest of that subtree unfilled and fails the test.
        ASSERT_TRUE(o.SetAttribute(info.name, v));
    }
    // Lists are found by dynamic_cast. Each new item is filled recursively with the same items
    // count, so lists nested inside items also get `items` entries.
    if (auto* list = dynamic_cast<XMLObjectList*>(&o)) {
        for (size_t k = 0; k < items; ++k) {
            XMLObject* item = list->CreateListElement();
            FillAll(*item, n, items);
            // The item is attached only after it is filled, so the list holds finished items.
            list->AddChild(item);
        }
    }
    // Attached children come after the list items and share the same counter.
    for (size_t c = 0; c < o.GetAttachedChildCount(); ++c)
        FillAll(*o.GetAttachedChild(c), n, items);
}

// Produces a secret in its stored form: the UTF-8 bytes encrypted with AES-256-GCM through the
// Crypt module, hex encoded, and prefixed with "$crypto$". Crypt_SetKeyFilePath has to be set
// first so a key file is available.
std::string EncryptToStored(const wxString& plain)
{
    std::string utf8(plain.utf8_str());
    wxMemoryOutputStream m;
    EXPECT_TRUE(Crypt_SymmKeyOp_and_Cleanse(utf8.data(), utf8.size(), m, true, false, kCryptAes256Gcm));
    std::vector<unsigned char> bytes(m.GetSize());
    m.CopyTo(bytes.data(), bytes.size());
    // The prefix is ASCII, so the result is plain text that can sit in an XML attribute.
    return "$crypto$" + std::string(toHexString(bytes.data(), bytes.size()).utf8_str());
}

// Reverses EncryptToStored. It uses EXPECT rather than ASSERT because it returns a value, so a
// failure still returns whatever text was decrypted.
wxString DecryptStored(const wxString& stored)
{
    EXPECT_TRUE(stored.StartsWith("$crypto$"));
    wxMemoryBuffer raw;
    // Mid(8) skips the eight characters of "$crypto$" before the hex is decoded.
    EXPECT_TRUE(fromHexString(stored.Mid(8), raw));
    wxMemoryOutputStream m;
    EXPECT_TRUE(Crypt_SymmKeyOp(raw.GetData(), raw.GetDataLen(), m, false, false, kCryptAes256Gcm));
    // The buffer is sized from the stream, so the plaintext may hold any bytes, NUL included,
    // before it is read back as UTF-8.
    std::string plain(m.GetSize(), '\0');
    m.CopyTo(plain.data(), plain.size());
    return wxString::FromUTF8(plain);
}

// A global environment whose SetUp turns wx logging off once before any test runs, so parse and
// file messages do not reach the output.
class Quiet : public ::testing::Environment {
public:
    void SetUp() override { wxLog::EnableLogging(false); }
};
// Registering during static initialisation puts the environment in place before RUN_ALL_TESTS.
// gtest takes ownership of the object.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

}  // namespace

TEST(GlobalConfig, AbsentElementsAndAttributesKeepTheirDefaults)
{
    // An empty root element has to leave every field at its constructor value.
    CAmGlobalConfig cfg;
    ASSERT_EQ(cfg.FromXMLText("<AmGlobalConfig/>"), XML_PARSE_OK);
    EXPECT_EQ(cfg.threadPoolMode, 0);
    // AttributeWasParsed tells an absent attribute apart from one that was read with its default
    // value.
    EXPECT_FALSE(cfg.AttributeWasParsed(&cfg.threadPoolMode));
    EXPECT_EQ(cfg.blpSetting.autoResetSecond, 1200);
    EXPECT_EQ(cfg.pelkSetting.nimbleScanServerCheckTimes, 1);
    EXPECT_TRUE(cfg.pelkSetting.nimbleScanServers.empty());
    EXPECT_TRUE(cfg.scanOptionSetting.enableDeleteActionBackup);
    EXPECT_FALSE(cfg.scanOptionSetting.AttributeWasParsed(&cfg.scanOptionSetting.skipFileSystemTypeListForOnDemandScan));
    // Comparing with a freshly built object checks the whole tree at once, not just the fields
    // named above.
    EXPECT_EQ(cfg.toString(), CAmGlobalConfig().toString());

    ASSERT_EQ(cfg.FromXMLText("<AmGlobalConfig cpuUsage=\"EL\" threadPoolMode=\"2\">"
                              "<BSODLoopPreventionSetting enabled=\"true\"><Drivers>"
                              "<Driver name=\"a\"/><Driver name=\"b\" threshold=\"5\" autoResetSecond=\"7\"/>"
                              "</Drivers></BSODLoopPreventionSetting></AmGlobalConfig>"),
              XML_PARSE_OK);
    EXPECT_EQ(cfg.cpuUsage, "EL");  // a label, not a number
    EXPECT_EQ(cfg.threadPoolMode, 2);
    EXPECT_EQ(cfg.blpSetting.autoResetSecond, 1200);
    ASSERT_EQ(cfg.blpSetting.drivers.Count(), 2u);
    const auto* a = cfg.blpSetting.drivers.ItemAs<CAmBlpDriver>(0);
    const auto* b = cfg.blpSetting.drivers.ItemAs<CAmBlpDriver>(1);
    // Driver "a" gives neither threshold nor autoResetSecond and gets 100 and 1200. Driver "b"
    // overrides both with 5 and 7.
    EXPECT_EQ(a->threshold, 100);
    EXPECT_EQ(a->autoResetSecond, 1200);
    EXPECT_EQ(b->threshold, 5);
    EXPECT_EQ(b->autoResetSecond, 7);

    // The common library reads threadPoolMode from the stored text directly.
    tinyxml2::XMLDocument doc;
    const std::string text = cfg.ToUtf8Xml(2, true);
    ASSERT_EQ(doc.Parse(text.data(), text.size()), tinyxml2::XML_SUCCESS);
    // The fallback -1 makes a missing or non-integer threadPoolMode fail, since only the literal 2
    // passes.
    EXPECT_EQ(doc.RootElement()->IntAttribute("threadPoolMode", -1), 2);
}

TEST(GlobalConfig, FullDocumentWithSecretsRoundTripsThroughTheStoredFile)
{
    // The key file lives in the temporary directory, and the path is cleared at the end so later
    // tests do not use it.
    tarn_test::TempDir dir;
    Crypt_SetKeyFilePath(wxString::FromUTF8(dir.str("key")));
    CAmGlobalConfig cfg;
    int n = 0;
    FillAll(cfg, n, 3);

    // Secrets in their stored form, as the configuration store writes them.
    const wxString plainPassword = wxString::FromUTF8("pr\xC3\xB6xy&pw");
    // Item 1 gets a stored secret with non-ASCII bytes and an ampersand. Item 2 gets an empty
    // password, which has to come back empty rather than as a prefix-only string.
    auto* proxy = cfg.proxyConfigurations.ItemAs<CProxyConfiguration>(1);
    proxy->SetPassword(EncryptToStored(plainPassword));
    cfg.proxyConfigurations.ItemAs<CProxyConfiguration>(2)->SetPassword(wxString());
    cfg.SetDatabaseKey(EncryptToStored("db-key"));
    cfg.SetPMQHardcodeDeviceKey(EncryptToStored("hard"));
    cfg.SetPMQDeviceKey(EncryptToStored("device"));
    cfg.SetPMQServerKey(EncryptToStored("server"));
    cfg.SetAgentHardenPassword(EncryptToStored("harden"));

    const std::string path = dir.str("amgblcfg.xml");
    {
        // The text is written with qoFopen and fwrite and read back with a wx file stream, so the
        // round trip goes through a real file on disk.
        FILE* f = qoFopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string text = cfg.ToUtf8Xml();
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
    }
    CAmGlobalConfig back;
    {
        wxFileInputStream in(wxString::FromUTF8(path));
        ASSERT_TRUE(in.IsOk());
        ASSERT_EQ(back.FromXML(in), XML_PARSE_OK);
    }
    // Equal toString output means every attribute and list item survived the write and the read.
    EXPECT_EQ(back.toString(), cfg.toString());
    ASSERT_EQ(back.proxyConfigurations.Count(), 3u);
    ASSERT_EQ(back.suspiciousObjects.Count(), 3u);
    ASSERT_EQ(back.features.Count(), 3u);
    // Decrypting after the read shows the hex ciphertext was neither escaped nor changed on the
    // way.
    EXPECT_EQ(DecryptStored(back.proxyConfigurations.ItemAs<CProxyConfiguration>(1)->GetPassword()), plainPassword);
    EXPECT_TRUE(back.proxyConfigurations.ItemAs<CProxyConfiguration>(2)->GetPassword().empty());
    EXPECT_EQ(DecryptStored(back.databaseKey), "db-key");
    EXPECT_EQ(DecryptStored(back.pmqHardcodeDeviceKey), "hard");
    EXPECT_EQ(DecryptStored(back.pmqDeviceKey), "device");
    EXPECT_EQ(DecryptStored(back.pmqServerKey), "server");
    EXPECT_EQ(DecryptStored(back.agentHardenPassword), "harden");
    // This runs only if no ASSERT above has ended the test early.
    Crypt_SetKeyFilePath(wxString());
}

TEST(GlobalConfig, SettersFollowTheUtf8RuleAndMakeTheAttributeAppear)
{
    struct Case {
        const char* in;
        const char* stored;
    };
    // nullptr and "" both store an empty value, input that is not valid UTF-8 also stores an empty
    // value, and other input is kept byte for byte, a lone ":" included.
    const Case cases[] = {
        {nullptr, ""}, {"", ""}, {"ext4:zfs", "ext4:zfs"}, {":", ":"}, {"nfs\xFF" "cifs", ""}, {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        CAmGlobalConfig cfg;
        // ScanOptionSetting is present but lacks the skip attribute, so the setter has to make the
        // attribute appear.
        ASSERT_EQ(cfg.FromXMLText("<AmGlobalConfig><ScanOptionSetting enableWriteDeferredScan=\"true\"/></AmGlobalConfig>"),
                  XML_PARSE_OK);
        CAmScanOptionSetting& opt = cfg.scanOptionSetting;
        opt.SetSkipODSFileSystemType(c.in);
        EXPECT_EQ(std::string(opt.skipFileSystemTypeListForOnDemandScan.utf8_str()), c.stored);
        // Even an empty stored value marks the attribute non-null, so it is written as name=""
        // instead of being left out.
        EXPECT_FALSE(opt.IsAttributeNull(&opt.skipFileSystemTypeListForOnDemandScan));
        EXPECT_NE(opt.ToUtf8Xml().find(std::string("skipFileSystemTypeListForOnDemandScan=\"") + c.stored + "\""),
                  std::string::npos);

        // The same input goes through SetDatabaseKey, which follows the same UTF-8 rule.
        cfg.SetDatabaseKey(c.in);
        EXPECT_EQ(std::string(cfg.databaseKey.utf8_str()), c.stored);
        EXPECT_NE(cfg.ToUtf8Xml().find(std::string("databaseKey=\"") + c.stored + "\""), std::string::npos);
    }
    // Each secret setter shows its attribute even when the document lacked it.
    CAmGlobalConfig cfg;
    cfg.SetAgentHardenPassword(wxString("a"));
    cfg.SetPMQHardcodeDeviceKey(wxString("b"));
    cfg.SetPMQDeviceKey(wxString("c"));
    cfg.SetPMQServerKey(wxString("d"));
    const std::string text = cfg.ToUtf8Xml();
    // Everything up to the first '>' is the root's start tag. Comparing it whole checks that
    // exactly these four attributes appear, and in this order.
    EXPECT_EQ(text.substr(0, text.find('>') + 1),
              "<AmGlobalConfig agentHardenPassword=\"a\" pmqHardcodeDeviceKey=\"b\" pmqDeviceKey=\"c\" "
              "pmqServerKey=\"d\">");
}

TEST(VmConfig, ManyProfilesRoundTripInDocumentOrder)
{
    CAmVmConfig cfg;
    int n = 0;
    // FillAll with 2 puts two profiles and two schedules in place before the extra ones.
    FillAll(cfg, n, 2);
    // As many profiles as a guest takes (a document with more is refused).
    const int kMore = static_cast<int>(CAmConfigs::kMaxProfiles) - 2;
    for (int p = 0; p < kMore; ++p) {
        auto* profile = new CAmConfig;
        profile->SetId(1000 + p);
        profile->SetName(wxString::Format("profile %d", p));
        // filesToScan cycles through 0 to 3. SetAttributeNull(false) is what makes the value
        // written at all.
        profile->filesToScan = p % 4;
        profile->SetAttributeNull(&profile->filesToScan, false);
        cfg.antiMalwares.AddChild(profile);
    }
    auto* sched = new CSchedule;
    sched->SetId(9);
    // 84 ones followed by 84 zeros make 168 characters, one for each hour of a week.
    sched->hourOfWeek = wxString(std::string(84, '1') + std::string(84, '0'));
    sched->SetAttributeNull(&sched->hourOfWeek, false);
    cfg.schedules.AddChild(sched);

    const std::string text = cfg.ToUtf8Xml();
    CAmVmConfig back;
    ASSERT_EQ(back.FromXMLText(text), XML_PARSE_OK);
    // A byte-identical rewrite shows that nothing was reordered or dropped.
    EXPECT_EQ(back.ToUtf8Xml(), text);
    ASSERT_EQ(back.antiMalwares.Count(), CAmConfigs::kMaxProfiles);
    for (int p = 0; p < kMore; ++p) {
        // FillAll's two profiles come first, so added profile p sits at index 2 + p in document
        // order.
        const auto* profile = back.antiMalwares.ItemAs<CAmConfig>(2 + p);
        ASSERT_EQ(profile->GetId(), 1000 + p);
        EXPECT_EQ(profile->filesToScan, p % 4);
        // Attributes the document does not carry hold their defaults.
        EXPECT_EQ(profile->detectionLevel, -1);
        EXPECT_EQ(profile->pmsPreventionLevel, -1);
        EXPECT_TRUE(profile->processMemoryScan);
        EXPECT_EQ(profile->scanCustomActionForAmsiScriptScan, 1);
        EXPECT_FALSE(profile->AttributeWasParsed(&profile->detectionLevel));
    }
    // Two schedules come from FillAll and one is added, giving 3.
    ASSERT_EQ(back.schedules.Count(), 3u);
    EXPECT_EQ(back.schedules.FindById(9)->GetHourOfWeek().length(), 168u);
}

TEST(VmConfig, ProfileLevelsListsAndEmptyDocument)
{
    CAmVmConfig empty;
    ASSERT_EQ(empty.FromXMLText("<AmSecurityConfig/>"), XML_PARSE_OK);
    EXPECT_EQ(empty.toString(), CAmVmConfig().toString());

    CAmVmConfig cfg;
    // The stray <Other/> inside AntiMalwares is skipped, so only the two AntiMalware elements
    // count. The empty <ScanFileLists/> yields no items.
    ASSERT_EQ(cfg.FromXMLText(
                  "<AmSecurityConfig tenantId=\"7\">"
                  "<AntiMalwares><AntiMalware id=\"1\" name=\"rt\"/><Other/><AntiMalware id=\"2\" detectionLevel=\"3\" "
                  "preventionLevel=\"4\" processMemoryScan=\"false\"/></AntiMalwares>"
                  "<ScanDirectoryLists><ScanDirectoryList id=\"5\" name=\"d\" items=\"/a;/b\"/></ScanDirectoryLists>"
                  "<ScanFileLists/>"
                  "<ProcessMemoryScanSetting manualProcessMemoryScanEnabled=\"true\"/>"
                  "<HyperSensitiveModeSetting suspiciousTriggerType=\"2\"/>"
                  "</AmSecurityConfig>"),
              XML_PARSE_OK);
    EXPECT_EQ(cfg.tenantId, 7);
    ASSERT_EQ(cfg.antiMalwares.Count(), 2u);
    const auto* rt = cfg.antiMalwares.ItemAs<CAmConfig>(0);
    // The first profile gives only id and name, so all ten detection and prevention levels keep
    // their default of -1.
    for (int level : {rt->detectionLevel, rt->preventionLevel, rt->mlDetectionLevel, rt->mlPreventionLevel,
                      rt->bmDetectionLevel, rt->bmPreventionLevel, rt->amsiDetectionLevel, rt->amsiPreventionLevel,
                      rt->pmsDetectionLevel, rt->pmsPreventionLevel})
        EXPECT_EQ(level, -1);
    const auto* second = cfg.antiMalwares.ItemAs<CAmConfig>(1);
    EXPECT_EQ(second->detectionLevel, 3);
    EXPECT_EQ(second->preventionLevel, 4);
    EXPECT_FALSE(second->processMemoryScan);
    EXPECT_EQ(cfg.scanFileLists.Count(), 0u);
    ASSERT_EQ(cfg.scanDirectoryLists.Count(), 1u);
    const auto* dirs = cfg.scanDirectoryLists.ItemAs<CAmScanDirectoryList>(0);
    EXPECT_EQ(dirs->GetItems(), "/a;/b");  // the base's items text
    EXPECT_EQ(dirs->items, "/a;/b");       // and the list's own binding
    // The items text is written back as read, in the same element form.
    EXPECT_NE(cfg.ToUtf8Xml().find("<ScanDirectoryList id=\"5\" name=\"d\" items=\"/a;/b\"/>"), std::string::npos);
    EXPECT_TRUE(cfg.processMemoryScanSetting.manualProcessMemoryScanEnabled);
    // processMemoryScanQueueSize is absent from its element and stays -1.
    EXPECT_EQ(cfg.processMemoryScanSetting.processMemoryScanQueueSize, -1);
    EXPECT_EQ(cfg.hyperSensitiveModeSetting.suspiciousTriggerType, 2);
}

TEST(VmConfig, CopiedProfileWithHiddenAttributesComparesByTheRest)
{
    // The hidden set: what a profile's cache key must not depend on.
    auto normal = [](const CAmConfig& profile) {
        CAmConfig copy;
        copy.CopyFrom(profile);
        // SetAttributeNull takes a member's address, and the members are of different types, so
        // each address is cast to const void* to fit one initializer list.
        for (const void* m : {(const void*)&copy.m_Id, (const void*)&copy.m_Name, (const void*)&copy.scanFileExtList,
                              (const void*)&copy.scanDirList, (const void*)&copy.scanAction,
                              (const void*)&copy.cpuUsage})
            copy.SetAttributeNull(m, true);
        return copy.toString();
    };
    CAmConfigs profiles;
    ASSERT_EQ(profiles.FromXMLText("<AntiMalwares>"
                                   "<AntiMalware id=\"1\" name=\"a\" scanFileExtList=\"3\" scanCompressed=\"true\" cpuUsage=\"1\"/>"
                                   "<AntiMalware id=\"2\" name=\"b\" scanFileExtList=\"4\" scanCompressed=\"true\" scanAction=\"2\"/>"
                                   "<AntiMalware id=\"3\" name=\"c\" scanCompressed=\"false\"/>"
                                   "</AntiMalwares>"),
              XML_PARSE_OK);
    const auto& p1 = *profiles.ItemAs<CAmConfig>(0);
    const auto& p2 = *profiles.ItemAs<CAmConfig>(1);
    const auto& p3 = *profiles.ItemAs<CAmConfig>(2);
    // p1 and p2 differ only in id, name, scanFileExtList, cpuUsage and scanAction, all of which
    // are hidden, so their normal forms are equal.
    EXPECT_EQ(normal(p1), normal(p2));
    // scanCompressed is the only attribute left in the normal form.
    EXPECT_EQ(normal(p1), "<AntiMalware scanCompressed=\"true\"/>");
    // p3 differs in scanCompressed, which is not hidden.
    EXPECT_NE(normal(p1), normal(p3));
    // The originals are untouched by the copies.
    EXPECT_NE(p1.toString(), p2.toString());
    EXPECT_TRUE(p1.AttributeWasParsed(&p1.m_Id));
}

TEST(Status, UnfilledAndPartlyFilledDocuments)
{
    CAmStatus status;
    // A fresh status writes no attributes, because each starts out null.
    EXPECT_EQ(status.ToUtf8Xml(), "<AmStatus/>");
    status.scanStatus = 4;
    status.SetAttributeNull(&status.scanStatus, false);
    status.scanning = true;
    status.SetAttributeNull(&status.scanning, false);
    status.driverOfflineReason = 7;
    status.SetAttributeNull(&status.driverOfflineReason, false);
    // The value 0 is written once its attribute is marked non-null, so a zero stays distinct from
    // an absent value.
    status.rcScanStatus = 0;
    status.SetAttributeNull(&status.rcScanStatus, false);
    EXPECT_EQ(status.ToUtf8Xml(),
              "<AmStatus scanning=\"true\" scanStatus=\"4\" rcScanStatus=\"0\" driverOfflineReason=\"7\"/>");

    CQovaStatus qova;
    EXPECT_EQ(qova.ToUtf8Xml(), "<QovaStatus/>");
    qova.qoamModulesReady = true;
    qova.SetAttributeNull(&qova.qoamModulesReady, false);
    // The same rule holds for the second status type.
    EXPECT_EQ(qova.ToUtf8Xml(), "<QovaStatus qoamModulesReady=\"true\"/>");
}

TEST(Request, TargetsAndProcessScan)
{
    CAmRequest bare;
    ASSERT_EQ(bare.FromXMLText("<Request cmd=\"scan\"/>"), XML_PARSE_OK);
    EXPECT_EQ(bare.cmd, "scan");
    // A bare request leaves every target field at its default: an empty path list and all flags
    // false.
    EXPECT_TRUE(bare.targets.pathlist.empty());
    EXPECT_FALSE(bare.targets.is_shell_scan);
    EXPECT_FALSE(bare.targets.include_system_scan);
    EXPECT_FALSE(bare.processMemoryScan.scanAll);

    CAmRequest full;
    // "1" and "TRUE" are both read as true, and &amp; is decoded to a plain ampersand in pathlist.
    ASSERT_EQ(full.FromXMLText("<Request cmd=\"scan\"><ProcessMemoryScan scanAll=\"1\"/>"
                               "<Targets pathlist=\"/tmp/a b;/opt/&amp;x\" is_shell_scan=\"TRUE\"/></Request>"),
              XML_PARSE_OK);
    EXPECT_EQ(full.targets.pathlist, "/tmp/a b;/opt/&x");
    EXPECT_TRUE(full.targets.is_shell_scan);
    EXPECT_FALSE(full.targets.include_system_scan);
    EXPECT_TRUE(full.processMemoryScan.scanAll);
    // Children are written in attachment order whatever the input order.
    EXPECT_EQ(full.ToUtf8Xml(), "<Request cmd=\"scan\"><Targets pathlist=\"/tmp/a b;/opt/&amp;x\" is_shell_scan=\"true\"/>"
                                "<ProcessMemoryScan scanAll=\"true\"/></Request>");
    // A document with another root element is refused with XML_PARSE_WRONG_ROOT.
    EXPECT_EQ(CAmRequest().FromXMLText("<AmStatus/>"), XML_PARSE_WRONG_ROOT);
}
