// Module manager with real shared objects: the dispatcher stand-in and the
// probe modules of this build, reached through QOA_ROOT.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "modules_test_util.h"
#include "tarn_event.h"
#include "tarn_event_dispatch.h"
#include "tarn_feature_mgr.h"
#include "tarn_module_mgr.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

namespace {

// Drives the module manager and feature manager singletons against real shared objects. Each
// fixture test runs in its own temporary directory and writes a feature mapping there. It loads
// the mapping, then inits, starts, stops and releases the modules, checking the order of module
// calls, the manager's log lines and its state dump file. The probe modules append one line per
// call to the calls log named by their record= argument, and the fixture reads that log back and
// filters it. Both singletons are reset before and after every fixture test, so no test sees
// modules or features left by another.
modtest::ModuleRoot g_root;

// Ids the probe libraries report for themselves; a mapping that gives a library another id is
// rejected, as the first load-failure case shows for probe b and 0x00A05000.
constexpr uint32_t kA = 0x00A01000, kB = 0x00A02000, kC = 0x00A03000;
constexpr uint32_t kDispatcher = 0x00119000;
// kTestEvent is the event both probes subscribe to in the dispatcher test; kSender is set as the
// source of every event NewEvent builds, so it shows up as src=0x0000beef in the probes' event
// lines.
constexpr uint32_t kTestEvent = 0x00A0F001;
constexpr uint32_t kSender = 0x0000BEEF;

// Formats as 0x plus eight lowercase hex digits, e.g. 0x00A01000 gives "0x00a01000", the form the
// manager uses in its log and dump file; the 16-byte buffer holds those 10 characters and the
// terminator.
std::string Hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

class ModuleMgrTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override
    {
        // Fails the test if events are still queued, then resets, so a late event cannot reach
        // modules of the next test.
        EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
        Reset();
    }

    // Drops the module instances before the feature and module-info maps they were built from,
    // then re-runs the feature manager's Init so the next Load starts from empty maps.
    static void Reset()
    {
        ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
        FeatureMgr::GetInstance()->ClearFeatureSetMap();
        FeatureMgr::GetInstance()->ClearModuleInfoMap();
        FeatureMgr::GetInstance()->Init(0, false);
    }

    // Each module: {feature, file, id, args}; "record=<calls>" is added.
    struct Mod {
        std::string feature, file;
        uint32_t id;
        std::string args;
    };
    // Writes a mapping with one Feature element per module, all under platform 0, then loads it
    // into the feature manager and inits the module manager. An ASSERT failure here returns only
    // from Load, so the calling test goes on and fails at its later expectations. Example:
    // {"CORE", "libtarn_probe_a.so", kA, "rc=5"} becomes a Module element with id="0x00a01000" and
    // args="record=<calls path>,rc=5".
    void Load(const std::vector<Mod> &mods)
    {
        std::string xml = "<Mapping><Platform platform=\"0\">";
        for (const Mod &m : mods) {
            // record= always comes first so every probe writes to this test's calls log; the
            // case's own arguments follow after a comma, or nothing when they are empty.
            std::string args = "record=" + calls + (m.args.empty() ? "" : "," + m.args);
            xml += "<Feature name=\"" + m.feature + "\"><Module name=\"" + m.file + "\" id=\"" + Hex(m.id) +
                   "\" args=\"" + args + "\"/></Feature>";
        }
        xml += "</Platform></Mapping>";
        ASSERT_TRUE(modtest::WriteMapping(xml));
        ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
        ASSERT_TRUE(ModuleMgr::GetInstance()->Init());
    }
    // Each line a probe writes starts with its module id in Hex form and a space, then the kind of
    // call and its details.
    std::vector<std::string> Calls() { return tarn_test::ReadLines(calls); }
    // Calls of the given kinds only ("start", "stop", ...), in order.
    std::vector<std::string> CallsOf(std::initializer_list<const char *> kinds)
    {
        std::vector<std::string> out;
        for (const std::string &l : Calls())
            for (const char *k : kinds)
                if (l.size() >= 11 + strlen(k) && l.compare(11, strlen(k), k) == 0 &&
                    (l.size() == 11 + strlen(k) || l[11 + strlen(k)] == ' '))
                    out.push_back(l);
        return out;
    }
    // Counts lines that equal the given text exactly, so details after the kind must match as
    // well.
    long CountCalls(const std::string &line)
    {
        std::vector<std::string> all = Calls();
        return std::count(all.begin(), all.end(), line);
    }
    static std::string Line(uint32_t id, const std::string &what) { return Hex(id) + " " + what; }

    // The caller owns the event and must hand it to tarn_event_release.
    static tarn_event_t *NewEvent(uint32_t dst, uint32_t id)
    {
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->dst_module_id = dst;
        ev->src_module_id = kSender;
        ev->event_id = id;
        return ev;
    }

    ModuleMgr *mm = ModuleMgr::GetInstance();
    // Declared before calls because member initialisation follows declaration order and calls
    // takes its path from this directory.
    tarn_test::InTempDir cwd;
    const std::string calls = cwd.dir().str("calls.log");
};

// For each bad module, loaded next to the good module A, the failure must be logged with the
// expected message while A keeps running and still takes events.
TEST_F(ModuleMgrTest, LoadFailuresLeaveTheOtherModulesRunning)
{
    struct Case {
        Mod bad;
        bool initFails, startFails;
        std::string line;
    } cases[] = {
        {{"TEST", "libtarn_probe_b.so", 0x00A05000, ""}, true, false,
         "[MODULE] Module ID of " + g_root.Lib("libtarn_probe_b.so") + " mismatched: 0x00a05000, 0x00a02000"},
        {{"TEST", "libtarn_nosuch.so", kB, ""}, true, false,
         "[MODULE] Open shared object " + g_root.Lib("libtarn_nosuch.so") + " failed: "},
        {{"TEST", "libtarn_probe_noentry.so", 0x00A0E000, ""}, true, false,
         "[MODULE] Get module " + g_root.Lib("libtarn_probe_noentry.so") + " operations failed: "},
        {{"TEST", "libtarn_probe_b.so", kB, "fail_init=1"}, true, false,
         "[MODULE] Load module " + g_root.Lib("libtarn_probe_b.so") + " failed"},
        {{"TEST", "libtarn_probe_b.so", kB, "fail_start=1"}, false, true,
         "[MODULE] Start module " + g_root.Lib("libtarn_probe_b.so") + " failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each case starts from empty managers and an empty calls log, so the count of A's event
        // lines below starts at zero.
        Reset();
        std::filesystem::remove(calls);
        tarn_test::LogCapture log;
        Load({{"CORE", "libtarn_probe_a.so", kA, ""}, c.bad});
        // The first four cases fail at init, which also makes StartAllModules report false; with
        // fail_start=1 init succeeds and only the start fails.
        EXPECT_EQ(!c.initFails, mm->InitAllModules());
        EXPECT_EQ(!c.initFails && !c.startFails, mm->StartAllModules());
        EXPECT_TRUE(log.Contains(c.line)) << log.All();
        EXPECT_TRUE(mm->IsModuleStarted(kA));
        EXPECT_FALSE(mm->IsModuleStarted(c.bad.id));
        // The bad module belongs to the active features, so the set of active modules is never
        // fully ready.
        EXPECT_FALSE(mm->ActiveModulesReady());

        tarn_event_t *ev = NewEvent(kA, 0x00A01001);
        send_tarn_event_sync(ev);
        tarn_event_release(ev);
        // Exactly one line: the synchronous send reached A once, despite the failed neighbour.
        EXPECT_EQ(1, CountCalls(Line(kA, "event id=0x00a01001 src=0x0000beef sync=1")));
    }
}

TEST_F(ModuleMgrTest, StartAndStopOrderAndStateFile)
{
    // The mapping lists B first, yet the modules start as A, B, C; the noentry module's AM feature
    // is not active, so it is neither started nor counted against readiness.
    Load({{"CORE", "libtarn_probe_b.so", kB, ""},
          {"TEST", "libtarn_probe_c.so", kC, ""},
          {"CORE", "libtarn_probe_a.so", kA, ""},
          {"AM", "libtarn_probe_noentry.so", 0x00A0E000, ""}});
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    EXPECT_TRUE(mm->ActiveModulesReady());
    EXPECT_EQ((std::vector<std::string>{Line(kA, "start"), Line(kB, "start"), Line(kC, "start")}),
              CallsOf({"start"}));
    // The dump has one line per mapped module in id order, including the module that was never
    // started.
    EXPECT_EQ("[STARTED] MID=0x00a01000\n[STARTED] MID=0x00a02000\n[STARTED] MID=0x00a03000\n"
              "[STOPPED] MID=0x00a0e000\n",
              tarn_test::ReadFile(ModuleMgr::ModuleDumpFile));

    tarn_test::LogCapture log;
    mm->StopAllModules();
    // Stopping goes in reverse start order, and every module is notified before any module is
    // stopped.
    EXPECT_EQ((std::vector<std::string>{Line(kC, "notify_stop"), Line(kB, "notify_stop"), Line(kA, "notify_stop"),
                                        Line(kC, "stop"), Line(kB, "stop"), Line(kA, "stop")}),
              CallsOf({"notify_stop", "stop"}));
    EXPECT_TRUE(log.Contains("[MODULE] Stop all modules done ("));
    // No dispatcher is loaded here: the disable-hooks event finds nobody.
    EXPECT_TRUE(log.Contains("Event to module ID 0x00119000 is not found, skipped"));
    EXPECT_TRUE(log.Contains("Send disable hook event successfully"));
    EXPECT_EQ("[STOPPED] MID=0x00a01000\n[STOPPED] MID=0x00a02000\n[STOPPED] MID=0x00a03000\n"
              "[STOPPED] MID=0x00a0e000\n",
              tarn_test::ReadFile(ModuleMgr::ModuleDumpFile));

    mm->ReleaseAllModules();
    // Release destroys in reverse order as well, and only modules that were initialised are
    // destroyed.
    EXPECT_EQ((std::vector<std::string>{Line(kC, "destroy"), Line(kB, "destroy"), Line(kA, "destroy")}),
              CallsOf({"destroy"}));
    EXPECT_TRUE(log.Contains("[MODULE] Release all modules done ("));
    // A stopped module is not stopped twice by its unload.
    EXPECT_EQ(3u, CallsOf({"stop"}).size());
}

// The state file is replaced whole or not at all: a write cut short (here by
// the file-size limit, as a full disk would) leaves the last whole file, and a
// temporary left by a crash is swept when the manager starts.
TEST_F(ModuleMgrTest, StateFileIsReplacedWholeOrNotAtAll)
{
    // A stale temporary is planted before Load; the manager's Init must remove it, which is
    // checked right after Load.
    const std::string tmp = std::string(ModuleMgr::ModuleDumpFile) + ".tmp";
    tarn_test::WriteFile(tmp, "left by a crash");
    Load({{"CORE", "libtarn_probe_a.so", kA, ""},
          {"CORE", "libtarn_probe_b.so", kB, ""},
          {"TEST", "libtarn_probe_c.so", kC, ""}});
    EXPECT_FALSE(tarn_test::FileExists(tmp));
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    const std::string whole = tarn_test::ReadFile(ModuleMgr::ModuleDumpFile);
    // Each dump line such as "[STARTED] MID=0x00a01000\n" is 25 bytes, so the whole file is 75
    // bytes, more than the 40-byte limit set in the child.
    ASSERT_EQ(3 * strlen("[STARTED] MID=0x00a01000\n"), whole.size());

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child ignores SIGXFSZ so an over-limit write fails with an error instead of killing it;
    // _exit leaves without running the singletons' static destructors in the forked copy.
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {40, 40};
        setrlimit(RLIMIT_FSIZE, &rl);
        mm->WriteModuleDumpFile();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // The parent still sees the 75-byte file from before, and no temporary is left behind by the
    // failed write.
    EXPECT_EQ(whole, tarn_test::ReadFile(ModuleMgr::ModuleDumpFile));
    EXPECT_FALSE(tarn_test::FileExists(tmp));

    mm->StopAllModules();
    EXPECT_EQ("[STOPPED] MID=0x00a01000\n[STOPPED] MID=0x00a02000\n[STOPPED] MID=0x00a03000\n",
              tarn_test::ReadFile(ModuleMgr::ModuleDumpFile));
    EXPECT_FALSE(tarn_test::FileExists(tmp));
}

TEST_F(ModuleMgrTest, HandleEventByModuleState)
{
    // rc=5 makes the probe return 5 from its event handler and answer=9 makes it hand back a
    // four-byte result holding 9.
    Load({{"CORE", "libtarn_probe_a.so", kA, "rc=5,answer=9"}});
    struct Step {
        const char *what;
        uint32_t dst;
        int rc;
        bool delivered;
        const char *line;
    };
    // Each step sends event 0x00A01002 to dst and checks the return code, whether the probe logged
    // one more event line, and the result. A delivered result is allocated for the caller, who
    // frees it with free. When nothing is delivered, result and size keep their initial null and
    // zero.
    auto run = [&](const Step &s) {
        SCOPED_TRACE(s.what);
        tarn_test::LogCapture log;
        size_t before = CallsOf({"event"}).size();
        tarn_event_t *ev = NewEvent(s.dst, 0x00A01002);
        void *result = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(s.rc, mm->HandleEvent(ev, &result, &size));
        EXPECT_EQ(s.delivered, CallsOf({"event"}).size() == before + 1);
        if (s.delivered) {
            ASSERT_NE(nullptr, result);
            EXPECT_EQ(9u, *static_cast<uint32_t *>(result));
            EXPECT_EQ(sizeof(uint32_t), size);
            free(result);
        } else {
            EXPECT_EQ(nullptr, result);
            EXPECT_EQ(0u, size);
        }
        if (s.line) {
            EXPECT_TRUE(log.Contains(s.line)) << log.All();
        }
        tarn_event_release(ev);
    };

    // Only an id absent from the mapping returns -1 and is logged; a mapped module that is not
    // loaded or not started returns 0 and receives nothing.
    run({"unknown id", 0x00ABC000, -1, false, "Event to module ID 0x00abc000 is not found, skipped"});
    run({"known, not loaded", kA, 0, false, nullptr});
    ASSERT_TRUE(mm->InitAllModules());
    run({"loaded, not started", kA, 0, false, nullptr});
    EXPECT_FALSE(mm->IsModuleStarted(kA));
    {
        // A loaded but unstarted module makes ActiveModulesReady false and is named, by its full
        // library path, in the log.
        tarn_test::LogCapture log;
        EXPECT_FALSE(mm->ActiveModulesReady());
        EXPECT_TRUE(log.Contains("[MODULE] module " + g_root.Lib("libtarn_probe_a.so") + " not ready"));
    }
    ASSERT_TRUE(mm->StartAllModules());
    // Once started, HandleEvent returns the module's own code, 5 here, and passes its result back.
    run({"started", kA, 5, true, nullptr});
    EXPECT_TRUE(mm->IsModuleStarted(kA));
    EXPECT_FALSE(mm->IsModuleStarted(0x00ABC000));

    // Through a synchronous send the module's result lands in the event, and
    // the send returns 0 whatever the module answered.
    tarn_event_t *ev = NewEvent(kA, 0x00A01003);
    EXPECT_EQ(0, send_tarn_event_sync(ev));
    ASSERT_NE(nullptr, ev->result);
    EXPECT_EQ(9u, *static_cast<uint32_t *>(ev->result));
    tarn_event_release(ev);
}

// Each case parses an argument string under its own module path and checks which keys are found
// and with what values. The cases show that empty entries are skipped, while an entry with no '=',
// an empty key or an empty value ends the parse, dropping every entry after it. A repeated key
// keeps its last value, a value keeps everything after the first '=', and a 600-character value is
// cut to 509 characters.
TEST_F(ModuleMgrTest, ArgumentStringsBecomeSettings)
{
    struct Case {
        std::string args;
        std::vector<std::pair<std::string, std::string>> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"a=1,b,c=3", {{"a", "1"}}, {"b", "c"}},
        {"a=1,,c=3", {{"a", "1"}, {"c", "3"}}, {}},
        {",,a=1", {{"a", "1"}}, {}},
        {"=x,a=1", {}, {"a", ""}},
        {"a=,b=2", {}, {"a", "b"}},
        {"a=1,a=2", {{"a", "2"}}, {}},
        {"url=http://h/?q=1", {{"url", "http://h/?q=1"}}, {}},
        {"k=" + std::string(600, 'v'), {{"k", std::string(509, 'v')}}, {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.substr(0, 40));
        // A new path per case keeps the settings of one case from showing up in another.
        const std::string path = "/mods/m" + std::to_string(n++) + ".so";
        mm->ParseConfigIni(path, c.args);
        for (const auto &kv : c.present) {
            std::string v;
            EXPECT_TRUE(mm->GetConfigIni(path, kv.first, v)) << kv.first;
            EXPECT_EQ(kv.second, v);
        }
        for (const std::string &k : c.absent) {
            std::string v;
            EXPECT_FALSE(mm->GetConfigIni(path, k, v)) << k;
        }
    }
    std::string v;
    // A path that was never parsed has no settings at all.
    EXPECT_FALSE(mm->GetConfigIni("/mods/none.so", "a", v));
}

TEST_F(ModuleMgrTest, MappingAndArgumentFileMergeIntoSettings)
{
    // A's mapping arguments and B's empty ones; Reset then drops everything before the same
    // mapping is loaded the second way.
    Load({{"CORE", "libtarn_probe_a.so", kA, "x=1,y=2"}, {"CORE", "libtarn_probe_b.so", kB, ""}});
    Reset();
    // Again, now with the daemon's settings file read after the mapping.
    std::string xml = "<M><P><F name=\"CORE\"><X name=\"libtarn_probe_a.so\" id=\"A01000\" args=\"x=1,y=2\"/>"
                      "<X name=\"libtarn_probe_b.so\" id=\"A02000\"/></F></P></M>";
    ASSERT_TRUE(modtest::WriteMapping(xml));
    ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
    // Each line of the argument file is a full library path, '=', and that module's arguments.
    tarn_test::WriteFile("qo_am.ini", g_root.Lib("libtarn_probe_a.so") + "=x=7,z=3\n" +
                                        g_root.Lib("libtarn_probe_b.so") + "=only=b\n");
    ASSERT_TRUE(FeatureMgr::GetInstance()->ParseArgumentFile("qo_am.ini"));
    ASSERT_TRUE(mm->Init());

    struct Want {
        std::string file, key, value;
    } want[] = {
        {"libtarn_probe_a.so", "x", "7"},
        {"libtarn_probe_a.so", "y", "2"},
        {"libtarn_probe_a.so", "z", "3"},
        {"libtarn_probe_b.so", "only", "b"},
    };
    for (const Want &w : want) {
        std::string v;
        // The file's arguments come after the mapping's, so x=7 overrides x=1 under the last-value
        // rule, while y from the mapping and z from the file both remain.
        EXPECT_TRUE(mm->GetConfigIni(g_root.Lib(w.file), w.key, v)) << w.file << " " << w.key;
        EXPECT_EQ(w.value, v);
    }
    // The module itself receives the merged string.
    ASSERT_TRUE(mm->InitAllModules());
    TARNModuleInfo_t info;
    ASSERT_TRUE(FeatureMgr::GetInstance()->GetModuleInfoByModuleID(kA, info));
    EXPECT_EQ("x=1,y=2,x=7,z=3", info.args);
}

TEST_F(ModuleMgrTest, ReactToActiveFeaturesUnloadsAndLoads)
{
    // A's CORE feature is always on; B and C belong to features that are off at first, so only A
    // is started and only A is initialised.
    Load({{"CORE", "libtarn_probe_a.so", kA, ""},
          {"AM", "libtarn_probe_b.so", kB, ""},
          {"NET", "libtarn_probe_c.so", kC, ""}});
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    EXPECT_EQ("[STARTED] MID=0x00a01000\n[STOPPED] MID=0x00a02000\n[STOPPED] MID=0x00a03000\n",
              tarn_test::ReadFile(ModuleMgr::ModuleDumpFile));

    struct Step {
        std::vector<std::string> features;
        std::vector<uint32_t> started;
        std::vector<std::string> lines;
        const char *dump;
    } steps[] = {
        {{"AM"}, {kA, kB}, {"Active features: AM CORE TEST ", "Enable modules: 0x00a01000 0x00a02000 ",
                             "[MODULE] Load and start module " + g_root.Lib("libtarn_probe_b.so") + " due to feature is on"},
         "[STARTED] MID=0x00a01000\n[STARTED] MID=0x00a02000\n[STOPPED] MID=0x00a03000\n"},
        {{"NET"}, {kA, kC}, {"[MODULE] Unload module " + g_root.Lib("libtarn_probe_b.so") + " due to feature is off",
                              "[MODULE] Load and start module " + g_root.Lib("libtarn_probe_c.so") + " due to feature is on"},
         "[STARTED] MID=0x00a01000\n[STOPPED] MID=0x00a02000\n[STARTED] MID=0x00a03000\n"},
        {{}, {kA}, {"[MODULE] Unload module " + g_root.Lib("libtarn_probe_c.so") + " due to feature is off"},
         "[STARTED] MID=0x00a01000\n[STOPPED] MID=0x00a02000\n[STOPPED] MID=0x00a03000\n"},
    };
    for (const Step &s : steps) {
        tarn_test::LogCapture log;
        EXPECT_TRUE(mm->ReactToActiveFeatures(s.features));
        for (uint32_t id : {kA, kB, kC})
            EXPECT_EQ(std::find(s.started.begin(), s.started.end(), id) != s.started.end(), mm->IsModuleStarted(id))
                << Hex(id);
        for (const std::string &l : s.lines)
            EXPECT_TRUE(log.Contains(l)) << l << "\n" << log.All();
        EXPECT_EQ(s.dump, tarn_test::ReadFile(ModuleMgr::ModuleDumpFile));
    }
    // The always-on module was never touched; the others were set up and
    // torn down whole.
    std::vector<std::string> inits = CallsOf({"init"});
    // Three init lines: A once at InitAllModules, B once at the first step, and C once at the
    // second.
    EXPECT_EQ(3u, inits.size());
    EXPECT_EQ(1, std::count_if(inits.begin(), inits.end(),
                               [&](const std::string &l) { return l.rfind(Line(kA, "init"), 0) == 0; }));
    EXPECT_EQ((std::vector<std::string>{Line(kB, "destroy"), Line(kC, "destroy")}), CallsOf({"destroy"}));
}

// A configuration applied while the daemon stops (the reload a start asks
// for, racing a stop) finds every module stopped: it must start none of them
// again behind the stop's back, nor wait for the stop's lock.
TEST_F(ModuleMgrTest, OnceTheModulesStopNoFeatureChangeOrReloadStartsOne)
{
    // B is started through its feature before the stop, so both modules have run and both are
    // stopped by StopAllModules.
    Load({{"CORE", "libtarn_probe_a.so", kA, ""}, {"AM", "libtarn_probe_b.so", kB, ""}});
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    ASSERT_TRUE(mm->ReactToActiveFeatures({"AM"}));
    ASSERT_TRUE(mm->IsModuleStarted(kB));
    mm->StopAllModules();
    const long starts = static_cast<long>(CallsOf({"start"}).size());
    {
        tarn_test::LogCapture log;
        // After the stop, a feature change and a reload are both refused, and the refusal is
        // logged.
        EXPECT_FALSE(mm->ReactToActiveFeatures({"AM"}));
        EXPECT_FALSE(mm->ReloadModule(kA));
        EXPECT_TRUE(log.Contains("[MODULE] Active features not applied to the modules: the modules stop")) << log.All();
    }
    EXPECT_FALSE(mm->IsModuleStarted(kA));
    EXPECT_FALSE(mm->IsModuleStarted(kB));
    EXPECT_EQ(starts, static_cast<long>(CallsOf({"start"}).size()));
    // Only after release and a fresh init and start do feature changes take effect again.
    mm->ReleaseAllModules();
    // Started again, the modules take feature changes again.
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    EXPECT_TRUE(mm->ReactToActiveFeatures({"AM"}));
    EXPECT_TRUE(mm->IsModuleStarted(kB));
}

TEST_F(ModuleMgrTest, ReloadModule)
{
    Load({{"CORE", "libtarn_probe_a.so", kA, ""}});
    {
        tarn_test::LogCapture log;
        // An id not in the mapping is refused and logged before anything is loaded.
        EXPECT_FALSE(mm->ReloadModule(0x00ABCDEF));
        EXPECT_TRUE(log.Contains("[MODULE] Invalid module ID (0x00abcdef) requested"));
    }
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    // The log is cleared so the five lines below are exactly the reload's calls.
    std::filesystem::remove(calls);
    tarn_test::LogCapture log;
    EXPECT_TRUE(mm->ReloadModule(kA));
    EXPECT_TRUE(mm->IsModuleStarted(kA));
    std::vector<std::string> got = Calls();
    // A reload runs the whole cycle on the one module: notify, stop, destroy, then init with its
    // arguments again and start.
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(Line(kA, "notify_stop"), got[0]);
    EXPECT_EQ(Line(kA, "stop"), got[1]);
    EXPECT_EQ(Line(kA, "destroy"), got[2]);
    EXPECT_EQ(0u, got[3].find(Line(kA, "init args=record=")));
    EXPECT_EQ(Line(kA, "start"), got[4]);
    EXPECT_TRUE(log.Contains("[MODULE] Reload module " + g_root.Lib("libtarn_probe_a.so") + " start"));
    EXPECT_TRUE(log.Contains("[MODULE] Reload module " + g_root.Lib("libtarn_probe_a.so") + " successfully"));
}

TEST_F(ModuleMgrTest, ReloadFromInsideTheModulesOwnEventKeepsItsCode)
{
    // reload_on makes the probe ask for its own reload while it handles event 0x00A01007.
    Load({{"CORE", "libtarn_probe_a.so", kA, "reload_on=0x00A01007"}});
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    tarn_test::LogCapture log;
    tarn_event_t *ev = NewEvent(kA, 0x00A01007);
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    // The manager logs the reload from inside the module's own event; no destroy call follows, and
    // the module stays started.
    EXPECT_TRUE(log.Contains("[MODULE] Module " + g_root.Lib("libtarn_probe_a.so") +
                             " is unloaded from inside its own event"))
        << log.All();
    EXPECT_TRUE(mm->IsModuleStarted(kA));
    EXPECT_TRUE(CallsOf({"destroy"}).empty());
}

TEST_F(ModuleMgrTest, DispatcherForwardsToSubscribersAndTheyLeaveAtStop)
{
    // The dispatcher and probe A are on from the start; B's AM feature is turned on below, and B
    // subscribes to two ids separated by ';'.
    Load({{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
          {"TEST", "libtarn_probe_a.so", kA, "answer=3,subscribe=0x00A0F001"},
          {"AM", "libtarn_probe_b.so", kB, "answer=4,subscribe=0x00A0F001;0x00119013"}});
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    ASSERT_TRUE(mm->ReactToActiveFeatures({"AM"}));

    // Sends kTestEvent to the dispatcher with a dispatch result attached, which the event's
    // destructor frees on release. The returned vector holds r->result, the last subscriber's
    // answer, then the subscriber count and the sum of answers from the result's data.
    auto sendQuery = [&]() {
        tarn_event_t *ev = NewEvent(kDispatcher, kTestEvent);
        EventDispatchResult *r = EventDispatchResultCreate(1);
        ev->result = r;
        ev->result_size = sizeof(*r);
        ev->result_destructor = EventDispatchResultFree;
        EXPECT_EQ(0, send_tarn_event_sync(ev));
        EXPECT_TRUE(IsValidEventDispatchResult(r, 1));
        const uint32_t *words = static_cast<uint32_t *>(r->data);
        std::vector<uint32_t> out{r->result, words[0], words[1]};
        tarn_event_release(ev);
        return out;
    };
    auto dump = [&]() {
        tarn_test::LogCapture log;
        tarn_event_t *ev = NewEvent(kDispatcher, TARN_EVENT_DISPATCHER_DUMP);
        send_tarn_event_sync(ev);
        tarn_event_release(ev);
        return log.All();
    };

    // Both subscribers ran before the send returned: the count, the sum of
    // their answers and the last answer (same priority: in order of
    // subscription).
    EXPECT_EQ((std::vector<uint32_t>{4, 2, 7}), sendQuery());
    EXPECT_EQ(1, CountCalls(Line(kA, "event id=0x00a0f001 src=0x0000beef sync=1")));
    EXPECT_EQ(1, CountCalls(Line(kB, "event id=0x00a0f001 src=0x0000beef sync=1")));
    std::string d = dump();
    EXPECT_NE(std::string::npos, d.find("Event 0x00a0f001 -> module 0x00a02000 (priority=2, mode=0, flag=0)")) << d;

    // The feature is switched off: its module's stop unsubscribes it.
    ASSERT_TRUE(mm->ReactToActiveFeatures({}));
    // With B stopped only A answers: last answer 3, count 1, sum 3.
    EXPECT_EQ((std::vector<uint32_t>{3, 1, 3}), sendQuery());
    d = dump();
    EXPECT_EQ(std::string::npos, d.find("module 0x00a02000")) << d;
    EXPECT_NE(std::string::npos, d.find("Event 0x00a0f001 -> module 0x00a01000")) << d;

    // Single subscriptions and removal of everything of a module.
    EXPECT_EQ(0, EventDispatchRegister(kC, 0x00A0F00A, 1, 0, 0));
    EXPECT_EQ(0, EventDispatchRegister(kC, 0x00A0F00B, 1, 0, 0));
    d = dump();
    EXPECT_NE(std::string::npos, d.find("Event 0x00a0f00a -> module 0x00a03000 (priority=1")) << d;
    EXPECT_EQ(0, EventDispatchUnregister(kC));
    // Removing A's subscriptions as well empties the dispatcher's table.
    EXPECT_EQ(0, TARNDispatchEventUnregister(kA, 0, nullptr));
    d = dump();
    EXPECT_NE(std::string::npos, d.find("[DISPATCHER] 0 subscribed event id(s)")) << d;
}

TEST_F(ModuleMgrTest, StopSendsDisableHooksThroughTheDispatcherFirst)
{
    // A subscribes to the event the stop sends through the dispatcher.
    Load({{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
          {"TEST", "libtarn_probe_a.so", kA, "subscribe=0x00119013"}});
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    mm->StopAllModules();
    std::vector<std::string> got = CallsOf({"event", "notify_stop"});
    ASSERT_EQ(2u, got.size());
    // That event reaches A synchronously, before A's notify_stop.
    EXPECT_EQ(Line(kA, "event id=0x00119013 src=0x00100400 sync=1"), got[0]);
    EXPECT_EQ(Line(kA, "notify_stop"), got[1]);
}

TEST_F(ModuleMgrTest, ModuleSendsDaemonCoreEventAfterStart)
{
    // send_core makes the probe post an event with the given id, with its own id as a four-byte
    // payload, to the daemon's main queue after it starts.
    Load({{"CORE", "libtarn_probe_a.so", kA, "send_core=0x00100402:0x00A01000"}});
    ASSERT_TRUE(mm->InitAllModules());
    ASSERT_TRUE(mm->StartAllModules());
    // Waits for the posted event on the main queue; a null event means nothing arrived before the
    // timeout.
    tarn_event_t *ev = tarn_event_main_queue_pop(get_tarn_ctx(), 5 * 1000 * 1000);
    ASSERT_NE(nullptr, ev);
    EXPECT_EQ(0x00100402u, ev->event_id);
    EXPECT_EQ(kA, ev->src_module_id);
    ASSERT_EQ(sizeof(uint32_t), ev->payload_size);
    EXPECT_EQ(kA, *static_cast<uint32_t *>(ev->payload));
    tarn_event_release(ev);
}

// Copies each mapping made by the build over the manager's mapping file and checks that every
// active module starts and the listed ones are running.
TEST_F(ModuleMgrTest, BuildMadeMappingsStartTheirModules)
{
    struct Case {
        std::string cfg;
        std::vector<uint32_t> started;
    } cases[] = {
        {std::string(TARN_BUILD_LIB_DIR) + "/feature_set_mapping.cfg", {kDispatcher}},
        {std::string(TARN_BUILD_LIB_DIR) + "/test/feature_set_mapping.cfg", {kDispatcher, kA, kB}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg);
        Reset();
        std::filesystem::copy_file(c.cfg, FeatureMgr::FeatureCfg, std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
        /* The product modules' libraries (the agent core and the widget
         * libraries under the command channel) keep heap data from their
         * static initialisers; once unloaded, LeakSanitizer no longer sees
         * those roots and reports the data as lost. Kept mapped here. */
        std::vector<TARNModuleInfo_t> infos;
        FeatureMgr::GetInstance()->GetModuleInfoList(infos);
        for (const TARNModuleInfo_t &info : infos)
            dlopen(info.name.c_str(), RTLD_NOW | RTLD_NODELETE);
        ASSERT_TRUE(mm->Init());
        EXPECT_TRUE(mm->InitAllModules());
        EXPECT_TRUE(mm->StartAllModules());
        EXPECT_TRUE(mm->ActiveModulesReady());
        for (uint32_t id : c.started)
            EXPECT_TRUE(mm->IsModuleStarted(id)) << Hex(id);
    }
}

/* The death expected is the SIGSEGV the probe raises in its start, after the
 * manager began that start; a sanitizer reports it (and exits) in place of
 * the signal, naming the probe's start. The child sends that report to its
 * standard error, where the death test reads it, even when the sanitizer's
 * options send reports to a log file. */
TEST(ModuleMgrDeathTest, CrashInStartKillsTheProcess)
{
    // The threadsafe style runs the child as a fresh run of the test binary, so the singletons in
    // the child start empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer the child exits with a nonzero status and its report must name the probe's
    // start; without one, the child must die from SIGSEGV after the manager logged the start.
    const auto died = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; };
    const char *report = "Start module [^ ]*libtarn_probe_a\\.so start.*SEGV.*ProbeStart";
#else
    const auto died = testing::KilledBySignal(SIGSEGV);
    const char *report = "Start module [^ ]*libtarn_probe_a\\.so start";
#endif
    // The child's return values are not checked: only the manner of its death and its standard
    // error count.
    EXPECT_EXIT(
        {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            __sanitizer_set_report_path("stderr");
#endif
            tarn_test::InTempDir cwd;
            std::string xml = "<M><P><F name=\"CORE\"><X name=\"libtarn_probe_a.so\" id=\"A01000\" "
                              "args=\"crash_start=1\"/></F></P></M>";
            modtest::WriteMapping(xml);
            FeatureMgr::GetInstance()->ClearFeatureSetMap();
            FeatureMgr::GetInstance()->ClearModuleInfoMap();
            FeatureMgr::GetInstance()->LoadFeatureSetMappingFile();
            ModuleMgr::GetInstance()->Init();
            ModuleMgr::GetInstance()->InitAllModules();
            ModuleMgr::GetInstance()->StartAllModules();
        },
        died, report);
}

} // namespace
