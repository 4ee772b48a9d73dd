// Commands 1 and 2 and the reload against the dispatcher stand-in and the
// recorders of the outside modules, loaded through the module manager. A
// test router copies what the records carry while their events pass (their
// pointers are valid only during the send).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <tinyxml2.h>

#include "QoaCore/Crypt.h"
#include "cmd_test_util.h"
#include "cmdhandler/cmd_handler_config.h"
#include "fsync_fault.h"
#include "recorder_control.h"
#include "tarn_agent_version.h"
#include "tarn_bramble_list.h"
#include "tarn_daemon_files.h"
#include "tarn_healthcheck.h"
#include "tarn_prefix.h"
#include "tarn_records_alloc.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace {

constexpr uint32_t kOds = 0x00232000, kRts = 0x00319000, kSap = 0x00564000, kRecommend = 0x0054B000;
// kProbe is loaded under the "SAP" name; ActiveFeaturesLoadAndUnloadModules checks that it starts
// and stops as that feature's state is switched.
constexpr uint32_t kProbe = 0x00A01000;
// CopyingRouter drops any watched event whose source is this module id, so only events other
// modules send are recorded.
constexpr uint32_t kDispatcher = 0x00119000;

// Each entry gives a recorder's library suffix and its module id. LibFiles, Modules::SetUp and
// StoreTest::SetUp all walk this one list, so adding a recorder here lays out its library, loads
// it and resets it.
const std::vector<std::pair<std::string, uint32_t>> kRecorders = {
    {"ods", kOds}, {"rtscan", kRts}, {"sap", kSap}, {"recommend", kRecommend}};

// Lists every shared library the module root lays out. The names have to match the ones
// Modules::SetUp hands to LoadModules, or a load finds no file.
std::vector<std::string> LibFiles()
{
    // The dispatcher and the probe come first; the recorders follow in kRecorders order.
    std::vector<std::string> files = {"libtarn_dispatcher.so", "libtarn_probe_a.so"};
    for (const auto &r : kRecorders)
        files.push_back("libtarn_recorder_" + r.first + ".so");
    return files;
}

// Built at namespace scope, before main runs. Modules::SetUp changes into its Work() folder, so
// every relative path in the tests, such as "amgblcfg.xml" and "../guests", resolves against it.
modtest::ModuleRoot g_root(LibFiles());

// What passed through the router, in order.
struct Seen {
    // The tests compare only event_id and the fields filled from the payload; dst is copied for
    // completeness.
    uint32_t event_id = 0, dst = 0;
    std::string payload;                 /* payload bytes (records: none) */
    std::string text;                    /* 0x564003: the text at byte 16 */
    std::string vm_id;                   /* 0x11900E */
    // Keeps -1 unless a VM configuration with a payload passed, so a filled count can be told
    // apart from an unset one.
    int n_profiles = -1;                 /* 0x11900E */
    std::map<std::string, std::string> g; /* 0x11900D: secrets and a few fields */
    std::set<std::string> links;          /* 0x11900D: the pattern links standing while it passes */
};

/* Names in the working folder that link into "../patterns": what an engine
 * the global configuration makes would find. */
std::set<std::string> PatternLinks()
{
    // Returns the names in the current folder whose link target starts with "../patterns". The
    // rfind(..., 0) == 0 test is a prefix check.
    std::set<std::string> out;
    std::error_code ec;
    // The error_code overloads keep this from throwing. If the folder cannot be opened, ec is set
    // and the loop yields nothing, so the set comes back empty.
    for (const auto &e : std::filesystem::directory_iterator(".", ec)) {
        // A rebuild on another thread may remove a link between the listing and read_symlink. With
        // lec, that read returns an empty path, the prefix test fails and the entry is skipped
        // instead of throwing.
        std::error_code lec;
        if (e.is_symlink(lec) && std::filesystem::read_symlink(e.path(), lec).string().rfind("../patterns", 0) == 0)
            out.insert(e.path().filename().string());
    }
    return out;
}

// The router runs on whichever thread sends the event: a reload, a command worker or the channel's
// threads. Every touch of g_seen takes this mutex.
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
// Holds the router that was installed before CopyingRouter. Every event is forwarded to it so
// delivery carries on, and Modules::TearDown puts it back.
tarn_event_router_fn g_next_router = nullptr;

// Turns a null C string into "(null)". This keeps std::string from being built from a null pointer
// and lets a test tell a null field from an empty one.
std::string S(const char *p)
{
    return p ? p : "(null)";
}

// Sits in front of event delivery. Watched events are copied first, then every event goes on to
// g_next_router with result and result_size untouched. With no earlier router it returns 0.
int CopyingRouter(tarn_event_t *ev, void **result, uint64_t *result_size)
{
    // Three dispatcher event ids plus three raw ids whose payloads the tests inspect byte by byte.
    static const uint32_t kWatched[] = {TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, TARN_EVENT_DISPATCHER_VM_CONFIG,
                                        TARN_EVENT_DISPATCHER_PATTERN_UPDATE, 0x00232005, 0x00319005, 0x00564003};
    // Both conditions must hold: the id is in kWatched, and the source is not kDispatcher.
    if (std::find(std::begin(kWatched), std::end(kWatched), ev->event_id) != std::end(kWatched) &&
        ev->src_module_id != kDispatcher) {
        Seen s;
        s.event_id = ev->event_id;
        s.dst = ev->dst_module_id;
        // The payload's char* fields are copied now through S, because the record is not readable
        // after the send returns.
        if (ev->event_id == TARN_EVENT_DISPATCHER_GLOBAL_CONFIG && ev->payload) {
            auto *r = static_cast<tarn_global_config *>(ev->payload);
            s.g = {{"psw", S(r->proxy_auth_pass)},
                   {"dbKey", S(r->database_key)},
                   {"pmqHardcodeDeviceKey", S(r->pmq_hardcode_device_key)},
                   {"pmqDeviceKey", S(r->pmq_device_key)},
                   {"pmqServerKey", S(r->pmq_server_key)},
                   {"agentHardenPassword", S(r->agent_harden_password)},
                   {"agentVersion", S(r->agent_version)}};
            // Takes a snapshot of the pattern links as the global configuration passes.
            // AReloadLoadsOnlyOnLinksNoRebuildIsMaking compares it with the full set to prove no
            // rebuild was halfway when the configuration reached its receiver.
            s.links = PatternLinks();
        } else if (ev->event_id == TARN_EVENT_DISPATCHER_VM_CONFIG && ev->payload) {
            // Only the guest id and the profile count are kept from the VM record.
            auto *r = static_cast<tarn_vm_config *>(ev->payload);
            s.vm_id = r->vm_id;
            s.n_profiles = r->n_am_config;
        } else if (ev->payload) {
            // Every other watched event keeps its raw payload_size bytes, embedded NULs included.
            // That lets GuestConfiguration and OneGlobalApplicationInOrder compare exact bytes.
            s.payload.assign(static_cast<const char *>(ev->payload), ev->payload_size);
            // A 24-byte payload of this id has a char pointer at offset 16. On a 64-bit build the
            // last sizeof(char*) bytes are 16..23.
            if (ev->event_id == 0x00564003 && ev->payload_size == 24) {
                const char *text;
                // memcpy copies the pointer out without an unaligned read. S then copies the
                // string it points at while the sender still owns it.
                memcpy(&text, static_cast<const char *>(ev->payload) + 16, sizeof text);
                s.text = S(text);
            }
        }
        // The lock covers only the push, so the copying above runs outside it.
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_seen.push_back(std::move(s));
    }
    // Forwarding happens after the copy, so the copy sees the record exactly as the sender built
    // it.
    return g_next_router ? g_next_router(ev, result, result_size) : 0;
}

// Hands back everything recorded since the last call and leaves the store empty. Tests call it to
// throw away earlier events before the step they check.
std::vector<Seen> TakeSeen()
{
    std::lock_guard<std::mutex> g(g_seen_mu);
    std::vector<Seen> out;
    // The swap under the lock means an event recorded during the call lands either in this batch
    // or in the next one, never in both.
    out.swap(g_seen);
    return out;
}

// Returns the recorded ids in arrival order, so an ordering can be compared as one vector.
std::vector<uint32_t> Ids(const std::vector<Seen> &seen)
{
    std::vector<uint32_t> ids;
    for (const Seen &s : seen)
        ids.push_back(s.event_id);
    return ids;
}

// A gtest environment that runs once for the whole binary, before any test. Every test shares its
// loaded modules and the installed router.
class Modules : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The folder change has to come before anything else, so the context and all relative
        // stores live in the module root's work folder.
        std::filesystem::current_path(g_root.Work());
        ASSERT_NE(nullptr, init_tarn_ctx());
        // The dispatcher and the probe, then one entry per recorder. The id in each entry is the
        // one the recorder helpers and the router compare against.
        std::vector<cmdtest::Mod> mods = {{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
                                          {"SAP", "libtarn_probe_a.so", kProbe, ""}};
        for (const auto &r : kRecorders)
            mods.push_back({"CORE", "libtarn_recorder_" + r.first + ".so", r.second, ""});
        ASSERT_TRUE(cmdtest::LoadModules(mods));
        // The router goes in after the modules are loaded, so events sent while loading are not
        // recorded. The returned router is kept for forwarding.
        g_next_router = tarn_event_set_router(&CopyingRouter);
    }
    void TearDown() override
    {
        // The earlier router is put back before the modules unload, so no event from the unloading
        // reaches CopyingRouter.
        tarn_event_set_router(g_next_router);
        cmdtest::UnloadModules();
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Modules);

using cmdtest::Out;
using cmdtest::RunCmd;

using tarn_test::ReadFile;
using tarn_test::WriteFile;

// Reads a sample document from the build's samples folder, such as amgblcfg.xml or
// amvmcfg_host.xml.
std::string Sample(const std::string &name)
{
    return ReadFile(std::string(TARN_CMD_SAMPLES_DIR) + "/" + name);
}

// The guest folder is a sibling of the work folder. Guest documents go to Guests()/<vm
// id>/amvmcfg.xml.
std::string Guests()
{
    return "../guests";
}

// Each test starts with no stored documents and a fresh key folder. It also starts with thread
// pool mode 1, empty recorders, no recorded events and an empty main queue.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the stop flag so the handler runs commands.
        cmd_handler_set_stop(0);
        // keys_ is a member, so its folder exists before SetUp runs. Each test therefore gets a
        // new key file path and lays its own key on first use.
        QoaCore::Crypt_SetKeyFilePath(wxString::FromUTF8((std::filesystem::path(keys_.path()) / "key").string()));
        // Guest folders left by an earlier test would otherwise be applied by a reload.
        std::filesystem::remove_all(Guests());
        // The host guest's folder is made here because the store refuses to write into a guest
        // folder that is missing (see GuestConfiguration).
        std::filesystem::create_directories(Guests() + "/" + QOAM_HOST_VMID);
        // remove on a missing file only returns false, so a clean folder is fine.
        for (const char *f : {"amgblcfg.xml", TARN_BRAMBLE_CDF_FILE, TARN_BRAMBLE_UDF_FILE})
            std::filesystem::remove(f);
        // With no version file, UpdateComponentText's first step expects "UpdateComponent".
        std::filesystem::remove(TARNPrefix::GetInstance()->GetAgentVersionFilePath());
        // The thread-pool tests expect the change to read "from 1 to 2", so the running mode is
        // set to 1 before each test.
        tarn_thread_pool_mode = 1;
        tarn_thread_pool_mode_ini = 0;
        // Drops records an earlier test's commands left in the recorders.
        for (const auto &r : kRecorders)
            recorder::Reset(r.second);
        // Empties g_seen. The result is discarded on purpose.
        TakeSeen();
        // Called with wait 0, so it returns as soon as the queue is empty.
        DrainMainQueue();
    }
    void TearDown() override
    {
        // Clears the key path so no later test inherits this test's key folder, which keys_
        // removes.
        QoaCore::Crypt_SetKeyFilePath(wxString());
        // Waits until no events are pending, so none from this test is recorded in the next one.
        // The main queue is drained after that.
        EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
        DrainMainQueue();
    }
    // Pops and releases events from the main queue and returns their ids. Only the first pop
    // waits, passing wait_ms * 1000 as its timeout; later pops use 0. For example,
    // DrainMainQueue(2000) waits for one event, then takes whatever else is already queued.
    static std::vector<uint32_t> DrainMainQueue(int wait_ms = 0)
    {
        std::vector<uint32_t> ids;
        // A popped event is released right away, so only its id survives.
        while (tarn_event_t *ev = tarn_event_main_queue_pop(get_tarn_ctx(), ids.empty() ? wait_ms * 1000ull : 0)) {
            ids.push_back(ev->event_id);
            tarn_event_release(ev);
        }
        return ids;
    }
    static std::string Global(const std::string &attrs, const std::string &inner = "")
    {
        // The default version is what UpdateComponentText and
        // VersionFileModeIsKeptWhateverTheUmask read back from the version file.
        std::string version = attrs.find("agentVersion=") == std::string::npos ? "agentVersion=\"1.0.0.1\" " : "";
        return "<AmGlobalConfig " + version + attrs + ">" + inner + "</AmGlobalConfig>";
    }
    // Gives each test its own key folder.
    tarn_test::TempDir keys_;
    // The log text the tests search with Contains and Count. Clear starts a fresh span for a
    // round.
    tarn_test::LogCapture log;
};

// Returns the first record with that id, or nullptr. The pointer points into seen, so callers keep
// seen alive while they use it.
const Seen *Find(const std::vector<Seen> &seen, uint32_t id)
{
    for (const Seen &s : seen)
        if (s.event_id == id)
            return &s;
    return nullptr;
}

// Every secret is stored as "$crypto$" plus hex, except that psw and agentHardenPassword keep an
// empty value empty. The router copy always carries the plain text, both after the command and
// after a reload.
TEST_F(StoreTest, SecretsAreStoredEncryptedAndAppliedPlain)
{
    // Pairs the router copy's key with the stored attribute for one secret.
    struct Secret {
        const char *key;   /* in the router's copy */
        const char *attr;  /* stored attribute (proxy: the password) */
        bool keep_empty;
    };
    // keep_empty is true only for psw and agentHardenPassword. The other four are enciphered even
    // when empty.
    const Secret secrets[] = {{"psw", "password", true},
                              {"dbKey", "databaseKey", false},
                              {"pmqHardcodeDeviceKey", "pmqHardcodeDeviceKey", false},
                              {"pmqDeviceKey", "pmqDeviceKey", false},
                              {"pmqServerKey", "pmqServerKey", false},
                              {"agentHardenPassword", "agentHardenPassword", true}};
    // The first pass uses non-empty values, the second empty ones.
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty" : "not empty");
        // For example, v("dbKey") is "dbKey-plain" in the first pass and "" in the second.
        auto v = [&](const char *s) { return empty ? std::string() : std::string(s) + "-plain"; };
        std::string doc = Global(
            "threadPoolMode=\"1\" databaseKey=\"" + v("dbKey") + "\" pmqHardcodeDeviceKey=\"" +
                v("pmqHardcodeDeviceKey") + "\" pmqDeviceKey=\"" + v("pmqDeviceKey") + "\" pmqServerKey=\"" +
                v("pmqServerKey") + "\" agentHardenPassword=\"" + v("agentHardenPassword") + "\"",
            "<PelkSetting nimbleScanProxyIDForGlobal=\"1\"/><ProxyConfigurations><ProxyConfiguration id=\"1\" "
            "name=\"p\" host=\"h\" port=\"1\" user=\"u\" password=\"" +
                v("psw") + "\"/></ProxyConfigurations>");
        // Command 1 stores and applies the global document. A result of 0 is success.
        ASSERT_EQ(0, RunCmd(1, "", doc).result);

        struct stat st;
        ASSERT_EQ(0, stat("amgblcfg.xml", &st));
        // The stored global document may be read and written only by its owner.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        // The thread pool mode is read from the stored file, so a 1 here shows the file was
        // written with the sent threadPoolMode.
        EXPECT_EQ(1, tarn_thread_pool_mode_get_from_config()) << "the common library reads the stored document";
        tinyxml2::XMLDocument stored;
        ASSERT_EQ(tinyxml2::XML_SUCCESS, stored.LoadFile("amgblcfg.xml"));
        const tinyxml2::XMLElement *root = stored.FirstChildElement("AmGlobalConfig");
        ASSERT_NE(nullptr, root);
        const tinyxml2::XMLElement *proxy =
            root->FirstChildElement("ProxyConfigurations")->FirstChildElement("ProxyConfiguration");
        std::vector<Seen> seen = TakeSeen();
        const Seen *applied = Find(seen, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
        ASSERT_NE(nullptr, applied);
        for (const Secret &s : secrets) {
            SCOPED_TRACE(s.key);
            // The proxy password lives on the ProxyConfiguration element. Every other secret is an
            // attribute of the root.
            const char *text = (std::string(s.key) == "psw" ? proxy : root)->Attribute(s.attr);
            ASSERT_NE(nullptr, text);
            std::string t = text;
            // An empty psw or agentHardenPassword stays an empty attribute.
            if (empty && s.keep_empty) {
                EXPECT_EQ("", t);
            } else {
                // The prefix must start the value. rfind(..., 0) returns 0 only for a prefix.
                ASSERT_EQ(0u, t.rfind("$crypto$", 0)) << t;
                // Skips the 8-character "$crypto$" prefix.
                std::string hex = t.substr(8);
                EXPECT_FALSE(hex.empty());
                EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdefABCDEF")) << t;
            }
            // at throws if the router copy lacks the key, and that fails the test.
            EXPECT_EQ(v(s.key), applied->g.at(s.key)) << "the module gets the plain text";
        }

        // After a reload the plain texts are applied again.
        ASSERT_EQ(0, qoam_reload());
        // The reload reads the stored, enciphered document and deciphers it again before applying.
        seen = TakeSeen();
        applied = Find(seen, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
        ASSERT_NE(nullptr, applied);
        for (const Secret &s : secrets)
            EXPECT_EQ(v(s.key), applied->g.at(s.key)) << s.key;
    }
}

// A stored secret that no longer deciphers is applied as its stored text, and a line is logged. A
// key file that cannot be made leaves the secrets plain in the store.
TEST_F(StoreTest, TamperedSecretAndMissingKeyFile)
{
    // Global adds the default agentVersion here.
    std::string doc = Global("databaseKey=\"db\" pmqServerKey=\"sk\"");
    ASSERT_EQ(0, RunCmd(1, "", doc).result);
    std::string stored = ReadFile("amgblcfg.xml");
    // Finds the enciphered database key in the stored text.
    size_t at = stored.find("databaseKey=\"$crypto$");
    ASSERT_NE(std::string::npos, at);
    size_t hex = at + strlen("databaseKey=\"$crypto$");
    // Changes one hex digit, 30 digits into the cipher text, to 'a' or to 'b', whichever differs,
    // so deciphering fails.
    stored[hex + 30] = stored[hex + 30] == 'a' ? 'b' : 'a';
    // The offset 13 is the length of databaseKey=" (11 letters, '=' and the quote). tampered is
    // therefore the whole attribute value up to the closing quote, prefix included.
    std::string tampered = stored.substr(at + 13, stored.find('"', at + 13) - (at + 13));
    WriteFile("amgblcfg.xml", stored);
    TakeSeen();
    // The reload fails only on dbKey; pmqServerKey still deciphers.
    ASSERT_EQ(0, qoam_reload());
    EXPECT_TRUE(log.Contains("[AMCMDIPC] could not decrypt dbKey"));
    std::vector<Seen> seen = TakeSeen();
    const Seen *applied = Find(seen, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
    ASSERT_NE(nullptr, applied);
    // The undecipherable value reaches the module unchanged instead of being dropped.
    EXPECT_EQ(tampered, applied->g.at("dbKey")) << "the stored text stays";
    EXPECT_EQ("sk", applied->g.at("pmqServerKey"));

    // A key file that cannot be created: the secrets are stored plain.
    QoaCore::Crypt_SetKeyFilePath(wxString::FromUTF8((std::filesystem::path(keys_.path()) / "no/such/key").string()));
    // The key path now lies under folders that do not exist, so no key can be laid. Each secret
    // logs its failure and is written plain.
    ASSERT_EQ(0, RunCmd(1, "", doc).result);
    EXPECT_TRUE(log.Contains("[AMCMDIPC] encrypting dbKey failed"));
    EXPECT_TRUE(log.Contains("[AMCMDIPC] encrypting pmqServerKey failed"));
    // The plain value "db" is in the stored file.
    EXPECT_NE(std::string::npos, ReadFile("amgblcfg.xml").find("databaseKey=\"db\""));
}

// One global command sends its events in a fixed order and runs the health check once. The skip
// list is sent NUL-terminated, with ":" and "" both giving a single NUL.
TEST_F(StoreTest, OneGlobalApplicationInOrder)
{
    // The same suspicious-object list is sent in every command here. Only the first sending brings
    // a pattern update.
    const std::string so = "<SuspiciousObjects><SuspiciousObject id=\"1\" name=\"n\" ruleName=\"R\" filterCRC=\"1\" "
                           "sha1=\"00\" detectedAction=\"1\" sourceType=\"0\"/></SuspiciousObjects>";
    // Taken before the command, so the check below counts exactly one health check.
    int checks = tarn_hc_test_health_check_calls();
    ASSERT_EQ(0, RunCmd(1, "", Global("agentVersion=\"7.8.9.10\"",
                                      "<ScanCacheSettings maxConcurrentScans=\"3\"/>"
                                      "<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"nfs:tmpfs\"/>" +
                                          so))
                     .result);
    std::vector<Seen> seen = TakeSeen();
    // The pattern update comes first, then 0x00232005, then the global configuration, and
    // 0x00319005 last.
    const std::vector<uint32_t> order = {TARN_EVENT_DISPATCHER_PATTERN_UPDATE, 0x00232005,
                                         TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, 0x00319005};
    EXPECT_EQ(order, Ids(seen));
    // The payload of 0x00232005 is maxConcurrentScans as a little-endian 32-bit value: 3 gives
    // bytes 03 00 00 00.
    EXPECT_EQ(cmdtest::Le<uint32_t>(3), Find(seen, 0x00232005)->payload);
    // Nine characters plus a terminating NUL make 10 bytes.
    EXPECT_EQ(std::string("nfs:tmpfs", 10), Find(seen, 0x00319005)->payload);
    // One command brings one health check.
    EXPECT_EQ(checks + 1, tarn_hc_test_health_check_calls());
    std::string version;
    AgentVersion::GetInstance()->GetAgentFullVersionString(version);
    EXPECT_EQ("7.8.9.10", version);

    // The same list again: no pattern update; no worker count; ":" is empty.
    struct Case {
        const char *skip;
        std::string payload;
    };
    // ":", ":nfs" and "" each give a lone NUL. Leaving out the attribute gives an empty payload
    // and the "No SkipODSFileSystemType attribute" line.
    const Case cases[] = {{"skipFileSystemTypeListForOnDemandScan=\":\"", std::string(1, '\0')},
                          {"skipFileSystemTypeListForOnDemandScan=\":nfs\"", std::string(1, '\0')},
                          {"skipFileSystemTypeListForOnDemandScan=\"\"", std::string(1, '\0')},
                          {"", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.skip);
        // No ScanCacheSettings is sent here, so 0x00232005 no longer appears, and the worker-count
        // line is logged instead.
        ASSERT_EQ(0, RunCmd(1, "", Global("", std::string("<ScanOptionSetting ") + c.skip + "/>" + so)).result);
        seen = TakeSeen();
        EXPECT_EQ((std::vector<uint32_t>{TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, 0x00319005}), Ids(seen));
        EXPECT_EQ(c.payload, Find(seen, 0x00319005)->payload);
    }
    // Comes from the case with no attribute.
    EXPECT_TRUE(log.Contains("No SkipODSFileSystemType attribute"));
    EXPECT_TRUE(log.Contains("cmd_handler - notify_num_workers() num_worker is zero. SKIP!"));
}

// A feature's state in the global document starts or stops its module through the module manager.
// The dispatcher is left running either way.
TEST_F(StoreTest, ActiveFeaturesLoadAndUnloadModules)
{
    ModuleMgr *mgr = ModuleMgr::GetInstance();
    // State 1 for SAP must leave kProbe started.
    ASSERT_EQ(0, RunCmd(1, "", Global("", "<Features><Feature name=\"SAP\" state=\"1\"/></Features>")).result);
    EXPECT_TRUE(mgr->IsModuleStarted(kProbe));
    ASSERT_EQ(0, RunCmd(1, "", Global("", "<Features><Feature name=\"SAP\" state=\"0\"/></Features>")).result);
    // State 0 stops it again.
    EXPECT_FALSE(mgr->IsModuleStarted(kProbe));
    EXPECT_TRUE(mgr->IsModuleStarted(kDispatcher)) << "the always-on modules stay";
}

// A command that changes only threadPoolMode answers with empty text and posts the pool-mode event
// to the main queue. Nothing goes to the modules, and commands keep running.
TEST_F(StoreTest, ThreadPoolModeChangeOnlyRestartsTheWorker)
{
    // The command changes the mode from 1, which SetUp set, to 2.
    Out o = RunCmd(1, "", Global("threadPoolMode=\"2\""));
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("", o.text);
    // Waits up to 2000 for the first event. The pool-mode event is the only one expected.
    EXPECT_EQ(std::vector<uint32_t>{TARN_EVENT_DAEMON_POOL_MODE_CHANGED}, DrainMainQueue(2000));
    EXPECT_TRUE(TakeSeen().empty()) << "nothing else is applied";
    EXPECT_TRUE(log.Contains("cmd_handler - Thread pool mode changed from 1 to 2"));
    // Command 10 with an empty body.
    EXPECT_EQ(0, RunCmd(10, "", "").result) << "the next command still runs";
    // Sending mode 1 applies the document normally again, and the global configuration passes the
    // router.
    EXPECT_EQ(0, RunCmd(1, "", Global("threadPoolMode=\"1\"")).result);
    EXPECT_NE(nullptr, Find(TakeSeen(), TARN_EVENT_DISPATCHER_GLOBAL_CONFIG));
}

// The restarted worker applies the stored document: when the new one cannot
// be stored, a restart would bring back the old one, so the new one is
// applied at once in the running mode.
TEST_F(StoreTest, ThreadPoolModeChangeThatCannotBeStoredIsAppliedAtOnce)
{
    // Stores a first document whose hostName the next one changes.
    ASSERT_EQ(0, RunCmd(1, "", Global("hostName=\"before\"")).result);
    const std::string stored = ReadFile("amgblcfg.xml");
    TakeSeen();
    {
        // While disk is alive, stores cannot be made durable. Leaving the block ends the failure.
        fsync_fault::Failing disk(ENOSPC);
        EXPECT_EQ(0, RunCmd(1, "", Global("threadPoolMode=\"2\" hostName=\"after\"")).result);
    }
    // The refused store leaves the earlier document byte for byte.
    EXPECT_EQ(stored, ReadFile("amgblcfg.xml"));
    // No pool-mode event arrives within 300, because the worker was not restarted.
    EXPECT_TRUE(DrainMainQueue(300).empty()) << "no restart";
    EXPECT_NE(nullptr, Find(TakeSeen(), TARN_EVENT_DISPATCHER_GLOBAL_CONFIG));
    EXPECT_TRUE(log.Contains("cmd_handler - Thread pool mode change from 1 to 2 waits: the document could not be stored"));

    /* Once it can be stored, the change restarts the worker as before. */
    EXPECT_EQ(0, RunCmd(1, "", Global("threadPoolMode=\"2\" hostName=\"after\"")).result);
    // The retry is stored, so this time the worker restart is posted.
    EXPECT_EQ(std::vector<uint32_t>{TARN_EVENT_DAEMON_POOL_MODE_CHANGED}, DrainMainQueue(2000));
    EXPECT_EQ(2, tarn_thread_pool_mode_get_from_config());
    TakeSeen();
}

// The reply text is "UpdateComponent" when there is no version file or when the document differs
// from the stored one, and empty when the same document is sent again. The version file ends up
// holding the last agentVersion.
TEST_F(StoreTest, UpdateComponentText)
{
    const std::string path = TARNPrefix::GetInstance()->GetAgentVersionFilePath();
    struct Step {
        std::string doc;
        const char *text;
    };
    // Each step's expected text depends on the step before, so the steps run in order.
    const Step steps[] = {
        {Global(""), "UpdateComponent"},     /* no version file yet */
        {Global(""), ""},                    /* the same document */
        {Global("", "<PelkSetting nimbleScanEnabled=\"true\"/>"), "UpdateComponent"},
        {Global("", "<PelkSetting nimbleScanEnabled=\"true\"/>"), ""},
        {Global("agentVersion=\"1.0.0.2\"", "<PelkSetting nimbleScanEnabled=\"true\"/>"), "UpdateComponent"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.doc);
        Out o = RunCmd(1, "", s.doc);
        EXPECT_EQ(0, o.result);
        EXPECT_EQ(s.text, o.text);
    }
    // The version file holds the seven characters and a trailing NUL, 8 bytes in all.
    EXPECT_EQ(std::string("1.0.0.2", 8), ReadFile(path));
}

/* The version file is read back: under umask 000 it is still written 0644,
 * and one an earlier run left writable by others is made so too. */
TEST_F(StoreTest, VersionFileModeIsKeptWhateverTheUmask)
{
    // The same version file path the store writes to.
    const std::string path = TARNPrefix::GetInstance()->GetAgentVersionFilePath();
    // Sets umask 0 for the whole test and puts the old mask back on scope exit, even when an
    // ASSERT returns early.
    struct ZeroUmask {
        mode_t was = umask(0);
        ~ZeroUmask() { umask(was); }
    } zero;
    for (const bool loose_before : {false, true}) {
        SCOPED_TRACE(loose_before ? "a file of mode 0666 there" : "no file");
        std::filesystem::remove(path);
        if (loose_before) {
            WriteFile(path, "0.0.0.0");
            ASSERT_EQ(0, chmod(path.c_str(), 0666));
        }
        // The second pass sends a new version so the file left at 0666 is written over.
        EXPECT_EQ(0, RunCmd(1, "", Global(loose_before ? "agentVersion=\"1.0.0.3\"" : "")).result);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // 07777 also takes in the setuid, setgid and sticky bits, so only a plain 0644 passes.
        EXPECT_EQ(0644u, st.st_mode & 07777);
        // Each value is followed by its NUL: 7 characters make 8 bytes.
        EXPECT_EQ(loose_before ? std::string("1.0.0.3", 8) : std::string("1.0.0.1", 8), ReadFile(path));
    }
}

// No value or 0 gives 570 for the scan request timeout and 600 for the connection timeout. Values
// that are sent are taken as they are, and command 18 carries the scan timeout in its record.
TEST_F(StoreTest, Timeouts)
{
    struct Case {
        const char *attrs;
        int32_t epsec;
        uint32_t conn;
    };
    // Each case lists the attributes, then the expected timeoutEpsecScanRequest and
    // tarn_ipc_conn_timeout.
    const Case cases[] = {{"", 570, 600},
                          {"timeoutEpsecScanRequest=\"0\" timeoutQoamCommandChannel=\"0\"", 570, 600},
                          {"timeoutEpsecScanRequest=\"300\" timeoutQoamCommandChannel=\"900\"", 300, 900}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        ASSERT_EQ(0, RunCmd(1, "", Global(c.attrs)).result);
        EXPECT_EQ(c.epsec, timeoutEpsecScanRequest);
        EXPECT_EQ(c.conn, tarn_ipc_conn_timeout);
        recorder::Reset(kRecommend);
        // Command 18 for guest vm-1 sends one record to the recommend recorder.
        ASSERT_EQ(0, RunCmd(18, "vm-1", "scan").result);
        std::vector<recorder::Record> recs = recorder::Take(kRecommend);
        ASSERT_EQ(1u, recs.size());
        ASSERT_GE(recs[0].payload.size(), 52u);
        int32_t carried;
        // Bytes 48..51 of that record hold the scan timeout as a 32-bit integer. The size check
        // above makes sure there are at least 52 bytes.
        memcpy(&carried, recs[0].payload.data() + 48, 4);
        EXPECT_EQ(c.epsec, carried) << "code 18 carries it";
    }
    // Puts the global back, since the last case left it at 900.
    tarn_ipc_conn_timeout = 600;
}

// Command 2 stores a guest document in that guest's folder and applies it. With an empty vm id the
// host folder is used. A guest without a folder is still applied, but not stored.
TEST_F(StoreTest, GuestConfiguration)
{
    const std::string body = Sample("amvmcfg_host.xml");
    // The body is stored verbatim under the host guest's folder.
    ASSERT_EQ(0, RunCmd(2, "", body).result) << "an empty vm_id is the host";
    EXPECT_EQ(body, ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml"));
    std::vector<Seen> seen = TakeSeen();
    EXPECT_EQ((std::vector<uint32_t>{0x00564003, TARN_EVENT_DISPATCHER_VM_CONFIG}), Ids(seen));
    const Seen *sap = Find(seen, 0x00564003);
    // Layout of the 24 bytes: byte 0 holds flags, bytes 1..3 are zero, bytes 4..7 and 8..11 are
    // 32-bit integers, bytes 12..15 are zero, and bytes 16..23 hold the text pointer.
    ASSERT_EQ(24u, sap->payload.size());
    EXPECT_EQ(0x90, static_cast<uint8_t>(sap->payload[0])) << "hash on, SHA-256 on";
    EXPECT_EQ(std::string(3, '\0'), sap->payload.substr(1, 3));
    // With the host sample, bytes 4..7 hold 128 and bytes 8..11 hold 0.
    EXPECT_EQ(cmdtest::Le<int32_t>(128), sap->payload.substr(4, 4));
    EXPECT_EQ(cmdtest::Le<int32_t>(0), sap->payload.substr(8, 4));
    EXPECT_EQ(std::string(4, '\0'), sap->payload.substr(12, 4));
    EXPECT_EQ("", sap->text);
    const Seen *vm = Find(seen, TARN_EVENT_DISPATCHER_VM_CONFIG);
    EXPECT_EQ("0000-0000-0000", vm->vm_id);
    EXPECT_EQ(1, vm->n_profiles);

    const std::string rules = "<AmSecurityConfig><MiroRuleSetting ruleExclusionEnabled=\"true\" "
                              "ruleExclusion=\"R-1;R-2\"/><FileHashSetting fileHashTypeMD5Enabled=\"true\" "
                              "fileHashTypeSHA1Enabled=\"true\"/></AmSecurityConfig>";
    // The guest has no folder under ../guests, so the document cannot be stored but is still
    // applied.
    ASSERT_EQ(0, RunCmd(2, "vm-without-folder", rules).result) << "still applied";
    /* The agent makes a guest's folder; the store does not, and says so. */
    EXPECT_TRUE(log.Contains("[AMCMDIPC] write am vm cfg (vm-without-folder) refused: the folder /")) << log.All();
    EXPECT_TRUE(log.Contains("/guests/vm-without-folder is missing")) << log.All();
    seen = TakeSeen();
    sap = Find(seen, 0x00564003);
    ASSERT_NE(nullptr, sap);
    // This document's settings give flags 0x60 and a 1 in bytes 8..11.
    EXPECT_EQ(0x60, static_cast<uint8_t>(sap->payload[0]));
    EXPECT_EQ(cmdtest::Le<int32_t>(1), sap->payload.substr(8, 4));
    // The text at byte 16 is the ruleExclusion attribute as sent.
    EXPECT_EQ("R-1;R-2", sap->text);
    EXPECT_EQ("vm-without-folder", Find(seen, TARN_EVENT_DISPATCHER_VM_CONFIG)->vm_id);
}

// Whatever sits at a temporary name (a link planted there) is replaced, not
// written through, and the stored documents stay regular files.
TEST_F(StoreTest, StoresDoNotFollowALinkAtTheTemporaryName)
{
    namespace fs = std::filesystem;
    // The link target is an absolute path outside the stores, which must keep its content.
    const std::string outside = fs::absolute("outside").string();
    WriteFile(outside, "not ours");
    const std::string guest_dir = Guests() + "/0000-0000-0000";
    // Plants links at both temporary names before either store runs.
    ASSERT_EQ(0, symlink(outside.c_str(), "amgblcfg.xml.tmp"));
    ASSERT_EQ(0, symlink(outside.c_str(), (guest_dir + "/amvmcfg.xml.tmp").c_str()));
    const std::string body = Sample("amvmcfg_host.xml");
    // Command 1 with the global sample, then command 2 with the host sample.
    ASSERT_EQ(0, RunCmd(1, "", Sample("amgblcfg.xml")).result);
    ASSERT_EQ(0, RunCmd(2, "", body).result);
    // Nothing was written through the links.
    EXPECT_EQ("not ours", ReadFile(outside));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("amgblcfg.xml")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(guest_dir + "/amvmcfg.xml")));
    QoaPluginAm::CAmGlobalConfig g;
    EXPECT_EQ(0, g.FromXMLText(ReadFile("amgblcfg.xml")));
    EXPECT_EQ(body, ReadFile(guest_dir + "/amvmcfg.xml"));
    // The global store's temporary name is gone after its rename.
    EXPECT_FALSE(fs::exists(fs::symlink_status("amgblcfg.xml.tmp")));
    TakeSeen();
}

// A document whose bytes cannot be made durable leaves the stored one as it
// was and no partial temporary file; it is still applied.
TEST_F(StoreTest, StoreThatCannotBeSyncedKeepsTheStoredDocument)
{
    namespace fs = std::filesystem;
    // Stores both documents first, so there is something to keep.
    ASSERT_EQ(0, RunCmd(1, "", Sample("amgblcfg.xml")).result);
    ASSERT_EQ(0, RunCmd(2, "", Sample("amvmcfg_host.xml")).result);
    const std::string guest_dir = Guests() + "/0000-0000-0000";
    const std::string global = ReadFile("amgblcfg.xml"), guest = ReadFile(guest_dir + "/amvmcfg.xml");
    TakeSeen();
    {
        // Inside this block stores fail with EIO when made durable.
        fsync_fault::Failing disk(EIO);
        EXPECT_EQ(0, RunCmd(1, "", Global("hostName=\"other\"")).result);
        EXPECT_EQ(0, RunCmd(2, "", "<AmSecurityConfig/>").result);
    }
    // Both stored documents are unchanged byte for byte.
    EXPECT_EQ(global, ReadFile("amgblcfg.xml"));
    EXPECT_EQ(guest, ReadFile(guest_dir + "/amvmcfg.xml"));
    // The failed stores leave no temporary file behind.
    EXPECT_FALSE(fs::exists("amgblcfg.xml.tmp"));
    EXPECT_FALSE(fs::exists(guest_dir + "/amvmcfg.xml.tmp"));
    EXPECT_TRUE(log.Contains("[AMCMDIPC] write am global cfg (amgblcfg.xml.tmp) failed"));
    EXPECT_TRUE(log.Contains("[AMCMDIPC] write am vm cfg (../guests/0000-0000-0000/amvmcfg.xml.tmp) failed"));
    std::vector<uint32_t> ids = Ids(TakeSeen());
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), TARN_EVENT_DISPATCHER_GLOBAL_CONFIG));
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), TARN_EVENT_DISPATCHER_VM_CONFIG));
}

// A body that does not parse as its own document type, for either command, returns -1. Nothing is
// stored or sent.
TEST_F(StoreTest, BodiesThatDoNotParseChangeNothing)
{
    ASSERT_EQ(0, RunCmd(1, "", Sample("amgblcfg.xml")).result);
    ASSERT_EQ(0, RunCmd(2, "", Sample("amvmcfg_host.xml")).result);
    const std::string global = ReadFile("amgblcfg.xml"), guest = ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml");
    TakeSeen();
    // Command 1 rejects a truncated root, non-XML, the guest root and an empty body.
    for (const char *bad : {"<AmGlobalConfig", "not xml", "<AmSecurityConfig/>", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, RunCmd(1, "", bad).result);
    }
    // Command 2 rejects a truncated root, the global root and an empty body.
    for (const char *bad : {"<AmSecurityConfig", "<AmGlobalConfig/>", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, RunCmd(2, "", bad).result);
    }
    EXPECT_EQ(global, ReadFile("amgblcfg.xml"));
    EXPECT_EQ(guest, ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml"));
    // Nothing reached the modules for any of the bad bodies.
    EXPECT_TRUE(TakeSeen().empty());
}

// Documents that parse but fail a later check return -1, as do documents cut or extended at their
// end. The stored and the applied configurations stay as they were, and a reload applies the
// earlier ones.
TEST_F(StoreTest, RefusedDocumentsKeepTheStoredOneAndTheRunningOne)
{
    ASSERT_EQ(0, RunCmd(1, "", Sample("amgblcfg.xml")).result);
    ASSERT_EQ(0, RunCmd(2, "", Sample("amvmcfg_host.xml")).result);
    const std::string global = ReadFile("amgblcfg.xml"), guest = ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml");
    TakeSeen();
    // Guest documents that parse but name a profile or a schedule that is not there.
    const std::string profile = "<AntiMalwares><AntiMalware id=\"1\" name=\"p\"/></AntiMalwares>";
    // The first assignment names profile 9, which is not defined. The second names schedule 4, and
    // no schedule is defined.
    for (const std::string &assignment :
         {std::string("<AntiMalwareAssignment antiMalwareId=\"9\" antiMalwareType=\"1\"/>"),
          std::string("<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"0\" "
                      "antiMalwareRealTimeScheduleId=\"4\"/>")}) {
        SCOPED_TRACE(assignment);
        EXPECT_EQ(-1, RunCmd(2, "", "<AmSecurityConfig>" + profile + "<AntiMalwareAssignments>" + assignment +
                                        "</AntiMalwareAssignments></AmSecurityConfig>")
                          .result);
    }
    // A global document whose conversion fails.
    tarn_records_fail_alloc_after(0);
    // Failing allocations are switched on just around this command, so only its conversion fails.
    int rc = RunCmd(1, "", Global("agentVersion=\"9.9.9.9\"")).result;
    // -1 switches the allocation failures off again before any assertion.
    tarn_records_fail_alloc_after(-1);
    // The result is checked only after allocation has been restored.
    EXPECT_EQ(-1, rc);
    // Documents read well up to a fault at their very end: whatever was read
    // before it is dropped.
    const std::string host = Sample("amvmcfg_host.xml");
    // The host sample is cut before its closing tag, and three different endings are added.
    const size_t guestEnd = host.rfind("</AmSecurityConfig>");
    ASSERT_NE(std::string::npos, guestEnd);
    // The three endings are a wrong closing tag, a second element after the root, and an undefined
    // entity.
    for (const std::string &tail : {std::string("</AmSecurityConfigs>"), std::string("</AmSecurityConfig><x/>"),
                                    std::string("<AntiMalware id=\"&bad;\"/></AmSecurityConfig>")}) {
        SCOPED_TRACE(tail);
        // The leading comment makes the body differ from the stored one.
        EXPECT_EQ(-1, RunCmd(2, "", "<!-- changed -->" + host.substr(0, guestEnd) + tail).result);
    }
    const std::string gbl = Global("agentVersion=\"9.9.9.9\"");
    // Leaves off the final '>'.
    EXPECT_EQ(-1, RunCmd(1, "", gbl.substr(0, gbl.size() - 1)).result);
    // Adds a second root after a complete document.
    EXPECT_EQ(-1, RunCmd(1, "", gbl + "<AmGlobalConfig/>").result);
    // Neither the global nor the guest store changed.
    EXPECT_EQ(global, ReadFile("amgblcfg.xml"));
    EXPECT_EQ(guest, ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml"));
    EXPECT_TRUE(TakeSeen().empty());

    // The next start applies what was applied before.
    ASSERT_EQ(0, qoam_reload());
    std::vector<Seen> seen = TakeSeen();
    const Seen *g = Find(seen, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
    ASSERT_NE(nullptr, g);
    // The agentVersion of the global sample, applied again from the store.
    EXPECT_EQ("20.0.1.2345", g->g.at("agentVersion"));
    const Seen *vm = Find(seen, TARN_EVENT_DISPATCHER_VM_CONFIG);
    ASSERT_NE(nullptr, vm);
    // The host sample's profile count.
    EXPECT_EQ(1, vm->n_profiles);
}

// A guest takes at most 128 scan profiles, and what a document's objects
// take is bounded by its size: a document past either is refused by its parse
// (-1, as for more profiles before, nothing stored or applied) with the
// reason in the log. A list replaced by a later element of it counts as
// before; the sample documents stay far below the bound.
TEST_F(StoreTest, GuestDocumentsPastTheProfileCapOrTheObjectBound)
{
    // Builds n profiles with ids 1..n. For example, profiles(2) is <AntiMalwares><AntiMalware
    // id="1" name="p"/><AntiMalware id="2" name="p"/></AntiMalwares>.
    auto profiles = [](int n) {
        std::string s = "<AntiMalwares>";
        for (int id = 1; id <= n; ++id)
            s += "<AntiMalware id=\"" + std::to_string(id) + "\" name=\"p\"/>";
        return s + "</AntiMalwares>";
    };
    // Wraps the profiles with a tenantId and an assignment of profile 1, so the document would
    // otherwise be accepted.
    auto doc = [](const std::string &inner) {
        return "<AmSecurityConfig tenantId=\"3\">" + inner +
               "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"1\"/>"
               "</AntiMalwareAssignments></AmSecurityConfig>";
    };
    // The host guest's stored document.
    const std::string stored = Guests() + "/0000-0000-0000/amvmcfg.xml";
    // Both sample documents must be accepted, which shows they stay under the limits.
    for (const char *sample : {"amvmcfg_host.xml", "e2e_amvmcfg_host.xml"})
        EXPECT_EQ(0, RunCmd(2, "", Sample(sample)).result) << sample;
    // 128 profiles is the cap itself, so it is accepted and stored verbatim.
    ASSERT_EQ(0, RunCmd(2, "", doc(profiles(128))).result);
    EXPECT_EQ(doc(profiles(128)), ReadFile(stored));
    TakeSeen();

    // Grows the list to at least 2u << 20, that is 2097152 bytes. Each "<Schedule/>" adds 11
    // bytes, so the loop appends 190651 of them.
    std::string schedules = "<Schedules>";
    // The length is tested before each append, so the list ends just past the bound.
    while (schedules.size() < (2u << 20))
        schedules += "<Schedule/>";
    schedules += "</Schedules>";
    // The common start of both refusal lines, naming the host guest id.
    const std::string prefix = "[AMCMDIPC] am_cmd_set_vm_config('0000-0000-0000'): the guest configuration does not "
                               "parse: ";
    // Pairs each refused body with the exact log line it must produce once.
    const struct {
        std::string body;
        std::string line;
    } refused[] = {
        {doc(profiles(129)), prefix + "it holds more than 128 scan profiles"},
        {doc(schedules), prefix + "its objects would take more than " +
                             std::to_string(QoaCore::XMLObject::DensityBound(doc(schedules).size())) + " bytes"},
    };
    // Each body returns -1 and logs its line exactly once.
    for (const auto &r : refused) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(-1, RunCmd(2, "", r.body).result);
        // Count, not Contains, so a line logged twice fails.
        EXPECT_EQ(1u, log.Count(r.line)) << log.All();
    }
    // The conversion never logged, so both documents were refused before it.
    EXPECT_FALSE(log.Contains("convert_vm_config()")) << "refused before the conversion";
    EXPECT_EQ(doc(profiles(128)), ReadFile(stored));
    EXPECT_TRUE(TakeSeen().empty());

    // Only the last element of the list counts.
    const std::string replaced = doc(profiles(300) + profiles(2));
    // A list of 300 profiles followed by a list of 2 is accepted, since only the last list is
    // counted against the cap.
    ASSERT_EQ(0, RunCmd(2, "", replaced).result);
    EXPECT_EQ(replaced, ReadFile(stored));
    std::vector<Seen> seen = TakeSeen();
    const Seen *vm = Find(seen, TARN_EVENT_DISPATCHER_VM_CONFIG);
    ASSERT_NE(nullptr, vm);
    // The count the router copied from the applied record.
    EXPECT_EQ(1, vm->n_profiles);
}

// One NUL at the very end is accepted and left out of the stored file. A NUL anywhere else returns
// -1 and logs the offset.
TEST_F(StoreTest, BodiesWithANul)
{
    // Both sample documents are read once and reused for every body below.
    const std::string global = Sample("amgblcfg.xml"), guest = Sample("amvmcfg_host.xml");
    // One trailing NUL ends the sender's string: accepted, not stored.
    ASSERT_EQ(0, RunCmd(1, "", global + std::string(1, '\0')).result);
    ASSERT_EQ(0, RunCmd(2, "", guest + std::string(1, '\0')).result);
    // The guest is stored without its trailing NUL.
    EXPECT_EQ(guest, ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml"));
    const std::string stored = ReadFile("amgblcfg.xml");
    // The stored global document holds no NUL either.
    EXPECT_EQ(std::string::npos, stored.find('\0'));
    TakeSeen();
    // A NUL anywhere else hides bytes from the parser: refused.
    const std::string nul(1, '\0');
    // The global bodies: NUL then an element, two NULs, and a NUL at byte 40 in the middle of the
    // text.
    for (const std::string &bad : {global + nul + "<garbage/>", global + nul + nul, global.substr(0, 40) + nul +
                                                                                      global.substr(40)}) {
        EXPECT_EQ(-1, RunCmd(1, "", bad).result);
    }
    // The guest bodies: NUL then an element, and a leading NUL.
    for (const std::string &bad : {guest + nul + "<garbage/>", nul + guest}) {
        EXPECT_EQ(-1, RunCmd(2, "", bad).result);
    }
    EXPECT_EQ(stored, ReadFile("amgblcfg.xml"));
    EXPECT_EQ(guest, ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml"));
    EXPECT_TRUE(TakeSeen().empty());
    // The refusal line for a NUL, checked once for all the bodies.
    EXPECT_TRUE(log.Contains("the body holds a NUL at byte"));
}

// A reload applies only folders under ../guests that hold amvmcfg.xml. Hidden folders and plain
// files are passed over, and a folder without a document logs one line. A stored global
// configuration is applied before any guest.
TEST_F(StoreTest, ReloadAppliesOnlyGuestFoldersWithADocument)
{
    const std::string body = Sample("amvmcfg_host.xml");
    // A document in a hidden folder must not be applied.
    std::filesystem::create_directories(Guests() + "/.hidden");
    WriteFile(Guests() + "/.hidden/amvmcfg.xml", body);
    // A plain file in the guests folder is not a guest.
    WriteFile(Guests() + "/a-file", body);
    // A guest folder with no document logs one "could not load" line.
    std::filesystem::create_directories(Guests() + "/empty-guest");
    std::filesystem::create_directories(Guests() + "/good-guest");
    WriteFile(Guests() + "/good-guest/amvmcfg.xml", body);
    // Removes the host guest, so good-guest is the only one left to apply.
    std::filesystem::remove_all(Guests() + "/0000-0000-0000");

    // SetUp removed the global document, yet the reload still returns 0.
    ASSERT_EQ(0, qoam_reload()) << "no global document";
    EXPECT_TRUE(log.Contains("[AMCMDIPC] could not load global config"));
    std::vector<Seen> seen = TakeSeen();
    std::vector<std::string> applied;
    for (const Seen &s : seen)
        if (s.event_id == TARN_EVENT_DISPATCHER_VM_CONFIG)
            applied.push_back(s.vm_id);
    EXPECT_EQ(std::vector<std::string>{"good-guest"}, applied);
    // Only empty-guest logs a load failure. The hidden folder and the plain file log nothing.
    EXPECT_EQ(1u, log.Count("could not load vm config from"));
    EXPECT_TRUE(log.Contains("[AMCMDIPC] could not load vm config from ../guests/empty-guest/amvmcfg.xml"));

    // With a global document it is applied first.
    ASSERT_EQ(0, RunCmd(1, "", Sample("amgblcfg.xml")).result);
    TakeSeen();
    ASSERT_EQ(0, qoam_reload());
    // The ids are in arrival order, so comparing iterators compares order.
    std::vector<uint32_t> ids = Ids(TakeSeen());
    auto g = std::find(ids.begin(), ids.end(), TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
    auto v = std::find(ids.begin(), ids.end(), TARN_EVENT_DISPATCHER_VM_CONFIG);
    ASSERT_NE(ids.end(), g);
    ASSERT_NE(ids.end(), v);
    // The global configuration came before the first guest.
    EXPECT_LT(g, v);
}

// A FIFO in place of a stored document is refused like any file that is not
// regular, by the reload and by the start-up's read of the thread-pool mode;
// neither waits for a writer.
TEST_F(StoreTest, ReloadAndStartUpDoNotWaitOnAFifo)
{
    // A guest whose document is a FIFO, next to the host guest's regular one.
    const std::string fifo_guest = Guests() + "/fifo-guest";
    std::filesystem::create_directories(fifo_guest);
    // A FIFO at the global name and one at fifo-guest's document.
    const std::vector<std::string> fifos = {"amgblcfg.xml", fifo_guest + "/amvmcfg.xml"};
    for (const std::string &f : fifos)
        ASSERT_EQ(0, mkfifo(f.c_str(), 0600));
    WriteFile(Guests() + "/0000-0000-0000/amvmcfg.xml", Sample("amvmcfg_host.xml"));
    // Both run on their own threads, so an open that blocks on a FIFO cannot hang the test thread.
    auto reload = std::async(std::launch::async, [] { return qoam_reload(); });
    auto mode = std::async(std::launch::async, [] { return tarn_thread_pool_mode_get_from_config(); });
    // Each future gets up to 10 seconds. Because of &&, the second wait happens only if the first
    // one finished.
    const bool done = reload.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                      mode.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Opening a FIFO with O_WRONLY | O_NONBLOCK succeeds only while a reader has it open, and it
    // releases a reader blocked in open. The twenty rounds over both FIFOs free readers that
    // arrive late.
    if (!done) /* a writer lets a blocked open go on, so the test can end */
        for (int i = 0; i < 20; ++i)
            for (const std::string &f : fifos)
                if (int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    close(fd);
    // Checked after the unblocking above, so a failure still ends the threads.
    ASSERT_TRUE(done) << "an open waited on a FIFO";
    EXPECT_EQ(0, reload.get());
    EXPECT_EQ(0, mode.get());
    EXPECT_TRUE(log.Contains("[AMCMDIPC] could not load global config"));
    EXPECT_TRUE(log.Contains("[AMCMDIPC] could not load vm config from ../guests/fifo-guest/amvmcfg.xml"));
    // Logged by the thread-pool mode read, whose result is 0 here.
    EXPECT_TRUE(log.Contains("Failed to load ./amgblcfg.xml"));
    std::vector<std::string> applied;
    for (const Seen &s : TakeSeen())
        if (s.event_id == TARN_EVENT_DISPATCHER_VM_CONFIG)
            applied.push_back(s.vm_id);
    // Only the host guest, whose document is a regular file, is applied.
    EXPECT_EQ(std::vector<std::string>{"0000-0000-0000"}, applied) << "the other guests are still applied";
    for (const std::string &f : fifos)
        unlink(f.c_str());
}

// Each of the two event ids, handed straight to the handler's receive function, makes it reload
// and apply the global configuration again.
TEST_F(StoreTest, ReloadEventsReachTheReload)
{
    ASSERT_EQ(0, RunCmd(1, "", Sample("amgblcfg.xml")).result);
    TakeSeen();
    // The reload event and the scan control module's loaded event.
    for (uint32_t id : {TARN_EVENT_CMDHANDLER_RELOAD_ALL_CONFIG, TARN_EVENT_DISPATCHER_SCANCTRL_LOADED}) {
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->event_id = id;
        void *result = nullptr;
        uint64_t size = 0;
        // The handler is called directly with a null module argument. Any result it allocates is
        // freed after the call.
        EXPECT_EQ(0, cmd_handler_module_receive_event(nullptr, ev, &result, &size));
        free(result);
        tarn_event_release(ev);
        // TakeSeen returns a temporary that lives to the end of this statement, so Find's pointer
        // is only compared, never kept.
        EXPECT_NE(nullptr, Find(TakeSeen(), TARN_EVENT_DISPATCHER_GLOBAL_CONFIG)) << std::hex << id;
    }
}

/* The process's peak resident size, KiB. */
long PeakKb()
{
    // Zero-filled, so ru_maxrss reads 0 if getrusage fails.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is a peak, so it never falls, and the growth across a step is always zero or more.
    return ru.ru_maxrss;
}

/* The guest ids the last reloads applied, in order. */
std::vector<std::string> AppliedGuests()
{
    // Also empties the recorded events, like TakeSeen.
    std::vector<std::string> applied;
    for (const Seen &s : TakeSeen())
        if (s.event_id == TARN_EVENT_DISPATCHER_VM_CONFIG)
            applied.push_back(s.vm_id);
    return applied;
}

// A stored document that is not the daemon's own (another user's, left while
// the folder was open, or one others may write) is skipped with a line
// naming it, at each reload; the other documents are still applied.
TEST_F(StoreTest, DocumentsNotTheDaemonsOwnAreSkipped)
{
    // The host guest's document, which the guest cases make foreign.
    const std::string guest = Guests() + "/0000-0000-0000/amvmcfg.xml";
    const std::string other = Guests() + "/other-guest";
    std::filesystem::create_directories(other);
    // Guest ids sorted, to compare with the sorted list from each reload.
    const std::vector<std::string> both = {"0000-0000-0000", "other-guest"}, other_only = {"other-guest"};
    // One case per kind of foreign document: owned by another user, or mode 0666, at the global
    // name or at the host guest's.
    struct Case {
        const char *what;
        std::string file;  /* the document that is not the daemon's own */
        bool chown;        /* else made writable by others */
        std::string line;  /* in the log, naming it */
        bool global_applied;
        std::vector<std::string> guests_applied;
    } const cases[] = {
        {"another user's global document", "amgblcfg.xml", true,
         "[AMCMDIPC] could not load global config: ", false, both},
        {"a global document others may write", "amgblcfg.xml", false,
         "[AMCMDIPC] could not load global config: ", false, both},
        {"another user's guest document", guest, true, "[AMCMDIPC] could not load vm config from " + guest + ": ",
         true, other_only},
        {"a guest document others may write", guest, false,
         "[AMCMDIPC] could not load vm config from " + guest + ": ", true, other_only},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The chown cases are skipped when not running as root.
        if (c.chown && geteuid() != 0)
            continue; /* laying another user's file needs root */
        // Each case lays all three documents again, so only c.file is foreign in that case.
        WriteFile("amgblcfg.xml", Sample("amgblcfg.xml"));
        WriteFile(guest, Sample("amvmcfg_host.xml"));
        WriteFile(other + "/amvmcfg.xml", Sample("amvmcfg_host.xml"));
        // kNobody is the owner the log line names as uid 65534.
        if (c.chown)
            ASSERT_EQ(0, chown(c.file.c_str(), tarn_test::kNobody, tarn_test::kNobody));
        else
            ASSERT_EQ(0, chmod(c.file.c_str(), 0666));
        // The log names the file, and then says what is wrong with it.
        const std::string name = std::filesystem::path(c.file).filename().string();
        // The mode case writes the permission bits in octal, so 0666 shows as "mode 666".
        const std::string fault = name + (c.chown ? " is owned by another user (uid 65534)"
                                                  : " is writable by group or others (mode 666)");
        TakeSeen();
        // Two reloads, to show the file is refused each time and not just once.
        for (int round = 0; round < 2; ++round) { /* at each reload, not only the first */
            SCOPED_TRACE(round);
            // Clearing the log before each reload makes the counts below belong to this round
            // only.
            log.Clear();
            ASSERT_EQ(0, qoam_reload());
            std::vector<std::string> applied;
            bool global = false;
            for (const Seen &s : TakeSeen()) {
                global = global || s.event_id == TARN_EVENT_DISPATCHER_GLOBAL_CONFIG;
                if (s.event_id == TARN_EVENT_DISPATCHER_VM_CONFIG)
                    applied.push_back(s.vm_id);
            }
            // Guests are not applied in a fixed order, so the list is sorted before comparing.
            std::sort(applied.begin(), applied.end());
            EXPECT_EQ(c.global_applied, global);
            EXPECT_EQ(c.guests_applied, applied);
            EXPECT_EQ(1u, log.Count(c.line)) << log.All();
            // Exactly one line per reload names what is wrong with the file.
            EXPECT_EQ(1u, log.Count(fault)) << log.All();
        }
        // Removes the foreign file, whose owner or mode would otherwise be carried into the next
        // case's rewrite.
        std::filesystem::remove(c.file);
    }
    std::filesystem::remove_all(other);
}

// A stored document over its bound (root's own sparse file of gigabytes, or
// of a terabyte) is refused with a line naming it and the bound, never read,
// by the reload and by the read of the thread pool mode each worker starts
// with: the process's peak does not grow by it, and the other documents are
// applied.
TEST_F(StoreTest, DocumentsOverTheirBoundAreNotRead)
{
    // Same layout as the ownership test: the host guest's document and one other guest.
    const std::string guest = Guests() + "/0000-0000-0000/amvmcfg.xml";
    const std::string other = Guests() + "/other-guest";
    std::filesystem::create_directories(other);
    WriteFile(other + "/amvmcfg.xml", Sample("amvmcfg_host.xml"));
    // 1 << 30 bytes. Three of them make 3 GiB, and 1024 of them make 1 TiB.
    const off_t kGiB = off_t(1) << 30;
    // Each case gives the file, its row in the daemon file table for the bound, the sparse size,
    // the expected line and the guests still applied.
    struct Case {
        const char *what;
        std::string file;
        tarn_file_id id;
        off_t size;
        std::string line;
        std::vector<std::string> guests_applied;
    } const cases[] = {
        {"global, 3 GiB", "amgblcfg.xml", tarn_file_id::global_config, 3 * kGiB,
         "[AMCMDIPC] could not load global config: ", {"0000-0000-0000", "other-guest"}},
        {"global, 1 TiB", "amgblcfg.xml", tarn_file_id::global_config, 1024 * kGiB,
         "[AMCMDIPC] could not load global config: ", {"0000-0000-0000", "other-guest"}},
        {"guest, 3 GiB", guest, tarn_file_id::guest_config, 3 * kGiB,
         "[AMCMDIPC] could not load vm config from " + guest + ": ", {"other-guest"}},
        {"guest, 1 TiB", guest, tarn_file_id::guest_config, 1024 * kGiB,
         "[AMCMDIPC] could not load vm config from " + guest + ": ", {"other-guest"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("amgblcfg.xml", Sample("amgblcfg.xml"));
        WriteFile(guest, Sample("amvmcfg_host.xml"));
        // The per-file size bound from the daemon file table. It is named in the log line.
        const size_t bound = tarn_daemon_file_row(c.id).bound;
        // A case whose size does not pass the bound would prove nothing.
        ASSERT_GT(off_t(c.size), off_t(bound));
        // truncate makes the file sparse, so the test takes almost no disk space.
        ASSERT_EQ(0, truncate(c.file.c_str(), c.size));
        TakeSeen();
        log.Clear();
        // Taken before the reload, so the difference below is what the reload and the mode read
        // added.
        const long before = PeakKb();
        ASSERT_EQ(0, qoam_reload());
        /* What each worker reads first as it starts, the thread pool mode. */
        EXPECT_EQ(0, tarn_thread_pool_mode_get_from_config());
        // Growth must stay under a sixteenth of the file's size. For 3 GiB that is 3 * 2^30 / 1024
        // / 16 = 196608 KiB. For 1 TiB it is 67108864 KiB. Reading the whole file would pass
        // either limit.
        EXPECT_LT(PeakKb() - before, long(c.size / 1024 / 16)) << "KiB the peak grew by";
        if (c.id == tarn_file_id::global_config) {
            EXPECT_TRUE(log.Contains("Failed to load ./amgblcfg.xml: ")) << log.All();
        }
        EXPECT_TRUE(log.Contains(c.line)) << log.All();
        // The line names the bound in bytes, taken from the same table row.
        EXPECT_TRUE(log.Contains(" is larger than " + std::to_string(bound) + " bytes")) << log.All();
        std::vector<std::string> applied = AppliedGuests();
        std::sort(applied.begin(), applied.end());
        EXPECT_EQ(c.guests_applied, applied);
        std::filesystem::remove(c.file);
    }
    std::filesystem::remove_all(other);
}

// Another user's key (left while the folder was open) is never used: the
// secrets are neither enciphered with it nor deciphered by it, as when the
// key is unusable, and a line names it. Nor is a FIFO at its name waited on,
// nor a key over its bound taken.
TEST_F(StoreTest, AKeyNotTheDaemonsOwnIsNeverUsed)
{
    // The key file in this test's own key folder, set by SetUp.
    const std::string key = (std::filesystem::path(keys_.path()) / "key").string();
    const std::string doc = Global("databaseKey=\"db\"");
    // The first store lays the daemon's own key and enciphers dbKey with it.
    ASSERT_EQ(0, RunCmd(1, "", doc).result) << "the daemon's own key is laid and used";
    const std::string enciphered = ReadFile("amgblcfg.xml");
    ASSERT_NE(std::string::npos, enciphered.find("databaseKey=\"$crypto$"));
    // Kept so the end of the test can lay the same key again.
    const std::string own_key = ReadFile(key);
    // Each case lays one unusable key and gives the text the log must carry about it.
    struct Case {
        const char *what;
        bool root_only;
        std::function<void()> lay;
        std::string fault;
    } const cases[] = {
        {"another user's key", true,
         [&] {
             // A 32-byte key that is then handed to kNobody.
             WriteFile(key, std::string(32, 'k'));
             ASSERT_EQ(0, chown(key.c_str(), tarn_test::kNobody, tarn_test::kNobody));
         },
         key + " is owned by another user (uid 65534)"},
        {"a key others may write", false,
         [&] {
             // The daemon's own user owns it, but others may write it.
             WriteFile(key, std::string(32, 'k'));
             ASSERT_EQ(0, chmod(key.c_str(), 0666));
         },
         key + " is writable by group or others (mode 666)"},
        {"a FIFO", false, [&] { ASSERT_EQ(0, mkfifo(key.c_str(), 0600)); }, key + " is not a regular file (a FIFO)"},
        {"root's own sparse file over the bound", false,
         [&] {
             WriteFile(key, own_key);
             ASSERT_EQ(0, chmod(key.c_str(), 0600));
             ASSERT_EQ(0, truncate(key.c_str(), off_t(3) << 30));
         },
         key + " is larger than " + std::to_string(tarn_daemon_file_row(tarn_file_id::key).bound) + " bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && geteuid() != 0)
            continue; /* another user's file needs root to lay */
        // Each case starts from no key at the path.
        std::filesystem::remove(key);
        /* The core keeps a key it read: a fresh path makes it look again. */
        QoaCore::Crypt_SetKeyFilePath(wxString::FromUTF8(key));
        c.lay();
        log.Clear();
        // Runs the store on another thread, so an open that blocks on the FIFO case cannot hang
        // the test thread.
        auto store = std::async(std::launch::async, [&] { return RunCmd(1, "", doc).result; });
        // Waits up to 60 seconds for the store.
        const bool done = store.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Gives a blocked reader of the FIFO a writer, so the store thread can finish.
        if (!done) /* a writer lets a blocked open go on, so the test can end */
            if (int fd = open(key.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                close(fd);
        ASSERT_TRUE(done) << "the key's open waited on a FIFO";
        EXPECT_EQ(0, store.get());
        EXPECT_TRUE(log.Contains("[AMCMDIPC] encrypting dbKey failed")) << log.All();
        EXPECT_TRUE(log.Contains("[AMCMDIPC] the key file " + c.fault)) << log.All();
        // With the key refused, dbKey is written in plain text.
        EXPECT_NE(std::string::npos, ReadFile("amgblcfg.xml").find("databaseKey=\"db\"")) << "kept plain";

        /* A document enciphered with the daemon's own key is not deciphered
         * with the other one. */
        WriteFile("amgblcfg.xml", enciphered);
        // Drops events from the store, so the reload's events are looked at alone.
        TakeSeen();
        log.Clear();
        // The reload has to decipher the enciphered document with the refused key.
        ASSERT_EQ(0, qoam_reload());
        EXPECT_TRUE(log.Contains("[AMCMDIPC] could not decrypt dbKey")) << log.All();
        EXPECT_TRUE(log.Contains("[AMCMDIPC] the key file " + c.fault)) << log.All();
        const std::vector<Seen> seen = TakeSeen();
        const Seen *applied = Find(seen, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
        ASSERT_NE(nullptr, applied);
        // The stored "$crypto$" text is applied as it is.
        EXPECT_EQ(0u, applied->g.at("dbKey").rfind("$crypto$", 0)) << "the stored text stays";
        struct stat st;
        // lstat looks at the path itself. The FIFO must still be there, and no other case leaves a
        // FIFO.
        EXPECT_EQ(0, lstat(key.c_str(), &st));
        EXPECT_EQ(c.fault.find("FIFO") != std::string::npos, S_ISFIFO(st.st_mode)) << "left where it is";
    }
    /* The daemon's own key back: used again. */
    std::filesystem::remove(key);
    // Lays the saved key again with the owner-only mode the checks above need.
    WriteFile(key, own_key);
    // 0600 keeps others from writing it, so it passes the mode check.
    ASSERT_EQ(0, chmod(key.c_str(), 0600));
    // A fresh path setting makes the core read this key.
    QoaCore::Crypt_SetKeyFilePath(wxString::FromUTF8(key));
    WriteFile("amgblcfg.xml", enciphered);
    TakeSeen();
    ASSERT_EQ(0, qoam_reload());
    const std::vector<Seen> seen = TakeSeen();
    const Seen *applied = Find(seen, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
    ASSERT_NE(nullptr, applied);
    // The daemon's own key deciphers the stored value back to "db".
    EXPECT_EQ("db", applied->g.at("dbKey"));
}

// Two connections send commands 1 and 2 in a loop while reloads run: every
// stored document parses and each list file is one of the inputs whole.
TEST_F(StoreTest, CommandsDuringReloads)
{
    // A command server for the two clients below. Ready must be true before they connect.
    cmdtest::Server server;
    ASSERT_TRUE(server.Ready());
    // Builds n suspicious objects with the given rule name and filterCRC values 0..n-1.
    auto list = [](const char *rule, int n) {
        std::string s = "<SuspiciousObjects>";
        for (int i = 0; i < n; ++i)
            s += "<SuspiciousObject id=\"1\" name=\"n\" ruleName=\"" + std::string(rule) + "\" filterCRC=\"" +
                 std::to_string(i) + "\" sha1=\"00\" detectedAction=\"1\" sourceType=\"0\"/>";
        return s + "</SuspiciousObjects>";
    };
    // Two documents that differ only in their lists, with 3 objects and 40 objects.
    const std::string docs[2] = {Global("", list("A", 3)), Global("", list("B", 40))};
    std::string files[2];
    // Each document is stored once, so the list file it produces can be recorded for comparison.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, RunCmd(1, "", docs[i]).result);
        files[i] = ReadFile(TARN_BRAMBLE_CDF_FILE);
    }
    // Different list files let the check tell which document produced what it reads.
    ASSERT_NE(files[0], files[1]);
    const std::string guest = Sample("amvmcfg_host.xml");
    ASSERT_EQ(0, RunCmd(2, "", guest).result);
    // Lowers the log mask for the loop. The capture puts the old mask back.
    tarn_log_mask = 0x0F; /* the loop would log a lot; the capture restores it */

    // stop ends the reload thread, and it also lets the clients leave early.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Each client sends 15 pairs of command 1 and command 2. Client k starts at docs[k], so the
    // two clients send different documents at the same step.
    auto client = [&](int k) {
        amcmd::Client c;
        if (!c.Connect(server.Path())) {
            ++failures;
            return;
        }
        // Each failed request or nonzero result adds to failures instead of asserting off the main
        // thread.
        for (int i = 0; i < 15 && !stop; ++i) {
            amcmd::Reply r;
            // Both commands reuse the same Reply object.
            if (!c.Request(1, "", docs[(i + k) % 2], r) || r.result != 0)
                ++failures;
            if (!c.Request(2, "", guest, r) || r.result != 0)
                ++failures;
        }
    };
    // Two clients on separate connections, each with its own document order.
    std::thread t1(client, 0), t2(client, 1);
    // Sends reload events back to back, in a loop, until stop is set.
    std::thread reloads([&] {
        while (!stop) {
            tarn_event_t *ev = tarn_event_alloc(0);
            ev->event_id = TARN_EVENT_CMDHANDLER_RELOAD_ALL_CONFIG;
            void *result = nullptr;
            uint64_t size = 0;
            // Its result is ignored, since only the stored files are checked.
            cmd_handler_module_receive_event(nullptr, ev, &result, &size);
            free(result);
            tarn_event_release(ev);
        }
    });
    int checks = 0;
    // Each stored file must parse, and the list file must equal one of the two recorded versions.
    // A file half written by a concurrent store would fail this.
    auto check = [&] {
        QoaPluginAm::CAmGlobalConfig g;
        EXPECT_EQ(0, g.FromXMLText(ReadFile("amgblcfg.xml")));
        QoaPluginAm::CAmVmConfig vm;
        EXPECT_EQ(0, vm.FromXMLText(ReadFile(Guests() + "/0000-0000-0000/amvmcfg.xml")));
        std::string f = ReadFile(TARN_BRAMBLE_CDF_FILE);
        // On failure, the size of the file read is printed.
        EXPECT_TRUE(f == files[0] || f == files[1]) << f.size();
        ++checks;
    };
    // Runs up to 200 checks while the clients and reloads work. It stops early at the first
    // failure.
    while (checks < 200 && !HasFailure()) {
        check();
        std::this_thread::yield();
    }
    // The clients end after their 15 rounds. The reloads keep going until stop is set just below.
    t1.join();
    t2.join();
    // Set after both clients are joined, so the reloads overlap every command.
    stop = true;
    reloads.join();
    // One more check once all writers have stopped.
    check();
    EXPECT_EQ(0, failures.load());
    TakeSeen();
}

} // namespace

namespace {

// The start's reloads, a code 9 and the command channel's thread rebuild the
// pattern links while a reload may run on another thread: a global
// configuration reaches the scan control module (which loads its engine from
// the links) only while no rebuild is under way, so it finds every pattern,
// the newest and the secondary ones. A reload in a folder with no links
// makes them first.
TEST_F(StoreTest, AReloadLoadsOnlyOnLinksNoRebuildIsMaking)
{
    // The pattern folder sits next to the work folder, where the links point.
    const std::string patterns = "../patterns";
    // The set of pattern files. Every global configuration's link snapshot must equal it.
    const std::set<std::string> all = {"mrv$ulk.100", "mrv$ulk.123", "kyblack.001", "kywhite.001", "vorkptn.001"};
    std::filesystem::create_directories(patterns);
    for (const std::string &name : all)
        WriteFile(patterns + "/" + name, "pattern " + name + "\n");
    // On scope exit, removes the pattern folder and rebuilds the links, so no links into the
    // removed folder remain for later tests.
    struct Cleanup {
        std::string folder;
        ~Cleanup()
        {
            std::filesystem::remove_all(folder);
            build_pattern_softlinks(); /* the links into it go */
        }
    } cleanup{patterns};
    // A stored global document, so each reload has a global configuration to send.
    ASSERT_EQ(0, RunCmd(1, "", Global("")).result);
    // Builds the links once, then removes them. The start below finds a working folder with no
    // links.
    build_pattern_softlinks();
    // Removes each link by its name in the working folder.
    for (const std::string &name : all)
        std::filesystem::remove(name);
    cmd_handler_module_destroy(cmd_handler_module_init("")); /* a start: no links built yet */
    TakeSeen();

    // The first reload after the start must build the links before it applies the global
    // configuration.
    ASSERT_EQ(0, qoam_reload());
    std::vector<Seen> seen = TakeSeen();
    const Seen *first = Find(seen, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG);
    ASSERT_NE(nullptr, first);
    // The router took its snapshot while the configuration passed.
    EXPECT_EQ(all, first->links) << "the start's reload links the patterns before it applies";

    std::atomic<bool> done{false};
    std::atomic<int> rebuilds{0};
    // Rebuilds the links over and over until done, counting each rebuild.
    std::thread rebuilder([&] {
        while (!done.load()) {
            build_pattern_softlinks();
            rebuilds.fetch_add(1);
        }
    });
    /* The rebuilds run before, through and after the reloads. */
    ASSERT_TRUE(tarn_test::WaitFor([&] { return rebuilds.load() >= 2; }));
    // Enough reloads to make it likely that some overlap a rebuild.
    constexpr int kReloads = 200;
    for (int i = 0; i < kReloads; ++i)
        qoam_reload();
    // The count when the reloads end. One more rebuild must follow it.
    const int at_end = rebuilds.load();
    // Ensures a rebuild ran after the last reload, so the rebuilds overlap the whole span.
    ASSERT_TRUE(tarn_test::WaitFor([&] { return rebuilds.load() > at_end; }));
    done = true;
    // Joined before the events are read, so no rebuild runs during the checks.
    rebuilder.join();
    int applied = 0;
    for (const Seen &s : TakeSeen()) {
        if (s.event_id != TARN_EVENT_DISPATCHER_GLOBAL_CONFIG)
            continue;
        ++applied;
        // Every global configuration must have seen the full set of links, never a set a rebuild
        // had only partly made.
        ASSERT_EQ(all, s.links) << "global configuration " << applied << " passed while the links were rebuilt";
    }
    // Each reload applied the global configuration exactly once.
    EXPECT_EQ(kReloads, applied);
}

} // namespace
