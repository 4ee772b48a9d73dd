// The scan control module from outside, in one process: loaded by the module
// manager beside the event dispatcher, the fake inventory module and the
// real-time scan recorder, configured through the dispatcher, scanning for a
// requester, and answering the agent's commands through the command server.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd_test_util.h"
#include "quarantine.h"
#include "recorder_control.h"
#include "scanctrl_module_test_util.h"
#include "tarn_event_dispatch.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/wait.h"
#include "zenta_testio.h"

namespace {

using namespace sctest;
namespace fs = std::filesystem;

constexpr char kHost[] = "0000-0000-0000";

modtest::ModuleRoot g_root({"libtarn_dispatcher.so", "libtarn_scanctrl.so", "libtarn_fakeinv.so",
                            "libtarn_recorder_rtscan.so", "libtarn_pelk.so"});

struct Report {
    int virus_found;
    std::string qid, target;
};
std::mutex g_mu;
std::vector<Report> g_reports;
tarn_event_router_fn g_next = nullptr;

// Records the scan results meant for the command channel (not loaded here)
// and answers the process-exclusion check; everything else goes on.
int Wrap(tarn_event_t *ev, void **result, uint64_t *size)
{
    if (ev->event_id == TARN_EVENT_CMDHANDLER_SCAN_RESULT) {
        auto *r = static_cast<tarn_scan_result *>(ev->payload);
        std::lock_guard<std::mutex> g(g_mu);
        g_reports.push_back({r->virus_found, r->quarantine_info ? r->quarantine_info : "", r->target ? r->target : ""});
        return 0;
    }
    if (ev->event_id == TARN_EVENT_CMDHANDLER_QUARANTINE_FULL)
        return 0;
    if (ev->event_id == TARN_EVENT_PROCEXCL_CHECK) {
        auto *word = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
        *result = word;
        *size = sizeof(int32_t);
        return 0;
    }
    return g_next ? g_next(ev, result, size) : 0;
}

std::vector<Report> Reports()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_reports;
}

void Drain()
{
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
}

std::string g_root_lib();

// A symbol of the loaded module (it is opened locally by the manager).
template <typename T> T *Sym(const char *name)
{
    void *h = dlopen(g_root_lib().c_str(), RTLD_NOW | RTLD_NOLOAD);
    T *p = h ? reinterpret_cast<T *>(dlsym(h, name)) : nullptr;
    if (h)
        dlclose(h);
    return p;
}

class E2E : public ::testing::Environment {
public:
    void SetUp() override
    {
        work_ = g_root.Work();
        if (getenv("SCTRL_E2E_DEBUG"))
            tarn_log_mask = 0xff;
        // A stop that waits on a held scan gives up after 60 scaled seconds.
        setenv("TARN_TEST_BACKOFF_SCALE", "0.005", 1);
        fs::create_directories(fs::path(work_).parent_path() / "guests");
        fs::current_path(work_);
        std::ofstream("mrv$ulk.001") << kPatterns;
        ASSERT_NE(nullptr, init_tarn_ctx());
        ASSERT_TRUE(cmdtest::LoadModules({{"CORE", "libtarn_dispatcher.so", TARN_MODULE_DISPATCHER, ""},
                                          {"TEST", "libtarn_scanctrl.so", TARN_MODULE_SCANCTRL, ""},
                                          {"TEST", "libtarn_fakeinv.so", TARN_MODULE_METAINV, ""},
                                          {"TEST", "libtarn_recorder_rtscan.so", TARN_MODULE_RTSCAN, ""}}));
        g_next = tarn_event_set_router(Wrap);
        server_ = std::make_unique<cmdtest::Server>();
        ASSERT_TRUE(server_->Ready());
    }
    void TearDown() override
    {
        server_.reset();
        Drain();
        tarn_test::LogCapture log;
        cmdtest::UnloadModules();
        Drain(); // the stop's own notice to the real-time module
        EXPECT_TRUE(log.Contains("SCTRL module has stopped."));
        EXPECT_TRUE(log.Contains("SCTRL module has destroyed."));
    }
    static std::string work_;
    std::unique_ptr<cmdtest::Server> server_;
};
std::string E2E::work_;
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new E2E);

std::string g_root_lib()
{
    return (fs::path(E2E::work_) / "../../../../opt/qo_agent/lib/libtarn_scanctrl.so").lexically_normal().string();
}

void Dispatch(uint32_t id, void *payload, tarn_event_destructor_fn d)
{
    tarn_event_t *ev = Event(id, payload, d, TARN_MODULE_DISPATCHER);
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
}

void Configure()
{
    Dispatch(TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, Global(0, 1), FreeGlobal);
    tarn_vm_config *v = Guest(kHost);
    const std::string excluded = fs::absolute("excluded").string();
    v->am_config[0]->exception_dir_list = strdup(excluded.c_str());
    Dispatch(TARN_EVENT_DISPATCHER_VM_CONFIG, v, FreeGuest);
}

// Writes the file below the current folder, making its folders; its
// absolute path, as the scans report it.
std::string Write(const std::string &name, const std::string &content)
{
    fs::path p = fs::absolute(name);
    fs::create_directories(p.parent_path());
    tarn_test::WriteFile(p.string(), content);
    return p.string();
}

Verdict ScanFile(const std::string &path, uint32_t option = 0, uint16_t profile = TARN_PROFILE_TYPE_MANUAL,
                 XQIOPlugIn *io = nullptr)
{
    tarn_scan_request *req = Request(kHost, path, profile);
    req->option = option;
    XQIOPlugIn *own = io ? nullptr : zenta_testio_file_open(path.c_str(), 1);
    req->ioplugin = io ? io : own;
    tarn_event_t *ev = ScanEvent(req);
    send_tarn_event_sync(ev);
    Verdict v = Read(ev);
    tarn_event_release(ev);
    if (own)
        zenta_testio_file_close(own);
    return v;
}

amcmd::Reply Command(int32_t code, const std::string &body, const std::string &vm = "")
{
    amcmd::Client c;
    amcmd::Reply r;
    r.result = 99999;
    if (!c.Connect((fs::path(E2E::work_) / QOAM_CMD_SOCKET_NAME).string()))
        return r;
    c.SetTimeoutMs(10000);
    c.Request(code, vm, body, r);
    return r;
}

/* Reloads the scan module with a short unload wait, which a delivery still
 * inside the old instance outlasts: that instance stays loaded. */
void ReloadPastTheUnloadWait(tarn_test::LogCapture &log)
{
    ModuleMgr *mm = ModuleMgr::GetInstance();
    mm->SetUnloadWaitTimeoutMs(50);
    EXPECT_TRUE(mm->ReloadModule(TARN_MODULE_SCANCTRL));
    mm->SetUnloadWaitTimeoutMs(30000);
    EXPECT_TRUE(log.Contains("left loaded in memory: not destroyed, not closed"));
}

TEST(ScanControlE2E, ConfigureScanReportAndCommands)
{
    Configure();
    const std::string clean = Write("files/clean.txt", "nothing to see");
    const std::string bad = Write("files/bad.txt", "aa QUARANTINE-ME bb");
    const std::string skipped = Write("excluded/bad.txt", "aa QUARANTINE-ME bb");
    const std::string big = Write("files/big.bin", std::string(1048577, 'z'));

    struct Case {
        std::string path;
        int action, virus_found;
    } cases[] = {{clean, 1, 1}, {bad, 3, 2}, {skipped, 1, 6}, {big, 1, 8}};
    for (const Case &c : cases) {
        Verdict v = ScanFile(c.path);
        EXPECT_EQ(c.action, v.action) << c.path;
        EXPECT_EQ(c.virus_found, v.virus_found) << c.path;
    }
    Drain();
    auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(2, reports[0].virus_found);
    const std::string qid = reports[0].qid;
    ASSERT_FALSE(qid.empty());
    EXPECT_FALSE(fs::exists(bad)) << "quarantined away";

    // Active content, asked for by the request's option.
    const std::string html = Write("files/page.html", "<html><body><script>alert(1)</script></body></html>");
    EXPECT_EQ(TARN_SCAN_ACTIVE_CONTENT, ScanFile(html, TARN_SCAN_OPT_ACTIVE_CONTENT).virus_found);

    // Restore brings the bytes back once.
    EXPECT_EQ(0, Command(17, qid).result);
    EXPECT_EQ("aa QUARANTINE-ME bb", tarn_test::ReadFile(bad));
    EXPECT_EQ(404, Command(17, qid).result);
    EXPECT_EQ(-1, Command(17, "../x").result);

    // Another quarantined file, deleted by command 49.
    Drain();
    const size_t before = Reports().size();
    const std::string bad2 = Write("files/bad2.txt", "cc QUARANTINE-ME dd");
    EXPECT_EQ(3, ScanFile(bad2).action);
    Drain();
    reports = Reports();
    ASSERT_EQ(before + 1, reports.size());
    const std::string qid2 = reports.back().qid;
    const fs::path store = fs::path(E2E::work_).parent_path() / "guests" / kHost / "quarantined";
    EXPECT_TRUE(fs::exists(store / (qid2 + ".qtn")));
    EXPECT_EQ(0, Command(49, qid2).result);
    EXPECT_FALSE(fs::exists(store / (qid2 + ".qtn")));

    // Real-time scans fill the top-N list that command 36 writes.
    for (int i = 0; i < 3; ++i)
        ScanFile(clean, 0, TARN_PROFILE_TYPE_REALTIME);
    const std::string topn = fs::absolute("topn.txt").string();
    EXPECT_EQ(0, Command(36, topn).result);
    const std::string text = tarn_test::ReadFile(topn);
    EXPECT_NE(std::string::npos, text.find("Top 10 Scanned File [1]:\n Name                 = " + clean)) << text;

    // Command 9: one new scan object, and one purge once it is the only one.
    recorder::Reset(TARN_MODULE_RTSCAN);
    EXPECT_EQ(0, Command(9, "").result);
    Drain();
    EXPECT_EQ(1, ScanFile(clean).virus_found);
    EXPECT_EQ(1, ScanFile(clean).virus_found);
    size_t purges = 0;
    for (const recorder::Record &r : recorder::Take(TARN_MODULE_RTSCAN))
        purges += r.event_id == TARN_EVENT_RTSCAN_PURGE_CACHES;
    EXPECT_EQ(1u, purges);

    // Command 11 drops the guest: no profile, no verdict.
    EXPECT_EQ(0, Command(11, "", kHost).result);
    Drain();
    Verdict none = ScanFile(clean);
    EXPECT_EQ(2, none.action);
    EXPECT_EQ(0, none.virus_found);
}

TEST(ScanControlE2E, EightThreadsAcrossTwoRestarts)
{
    Configure();
    const std::string clean = Write("mt/clean.txt", "quiet");
    std::atomic<int> bad_verdicts {0}, done {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                Verdict v = ScanFile(clean);
                if (v.virus_found != 1 || v.action != 1)
                    ++bad_verdicts;
            }
            ++done;
        });
    }
    for (int r = 0; r < 2; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Dispatch(TARN_EVENT_DISPATCHER_PATTERN_UPDATE, nullptr, nullptr);
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, bad_verdicts.load());
    EXPECT_EQ(8, done.load());
}

TEST(ScanControlE2E, ReloadWhileAScanIsHeld)
{
    Configure();
    const std::string held_file = Write("held/bad.txt", "zz DENY-ME-PLEASE zz");
    HeldIo held(held_file);
    Verdict v;
    std::thread scan([&] { v = ScanFile(held_file, 0, TARN_PROFILE_TYPE_MANUAL, held.io()); });
    ASSERT_TRUE(held.WaitEntered());
    // What a restore or a guest copy of the old instance may have in the
    // store at this moment: its staging file and temporary copy.
    const std::string store = std::string("../guests/") + kHost + "/quarantined";
    const std::vector<std::string> staged = {Write(store + "/Hd1234.copy.part", "a"),
                                             Write(store + "/Hd1234.rst.part", "b")};

    tarn_test::LogCapture log;
    ReloadPastTheUnloadWait(log);
    EXPECT_FALSE(log.Contains("SCTRL module has destroyed."));
    EXPECT_TRUE(log.Contains("still inside, tables kept"));
    for (const std::string &f : staged)
        EXPECT_TRUE(fs::exists(f)) << f << ": the store is not swept under a scan of the old instance";
    EXPECT_FALSE(log.Contains("quarantine sweep: removed"));
    for (const std::string &f : staged)
        fs::remove(f);
    // The new instance starts from the defaults.
    auto size = Sym<uint32_t(void)>("sctrl_get_max_file_scan_size");
    ASSERT_NE(nullptr, size);
    EXPECT_EQ(0u, size());
    EXPECT_EQ(128u, *Sym<uint32_t>("final_process_chain_info_size_threshold_kb"));
    EXPECT_EQ(0, *Sym<int32_t>("sctrl_sap_enable"));
    EXPECT_EQ(0, *Sym<int32_t>("sctrl_is_going_to_stop"));

    held.Release();
    scan.join();
    EXPECT_EQ(2, v.virus_found) << "the held scan ends on its own instance";
    Drain();
    // Nothing is served until the next configuration, then scans work.
    const std::string clean = Write("held/clean.txt", "fine");
    EXPECT_EQ(0, ScanFile(clean).action) << "refused: no verdict written";
    Configure();
    EXPECT_EQ(1, ScanFile(clean).virus_found);
    // Once nothing of the old instance is inside, a start sweeps: the
    // temporary copy goes (by its name, whatever its mode).
    const std::string left = Write(store + "/Hd5678.copy.part", "a");
    fs::permissions(left, fs::perms(0644));
    EXPECT_TRUE(ModuleMgr::GetInstance()->ReloadModule(TARN_MODULE_SCANCTRL));
    EXPECT_FALSE(fs::exists(left));
    Configure();
}

// A restore of the old instance that outlasts the unload wait (a large file
// the engine still decodes) holds the new instance's sweep as a scan does:
// its decoded file stays and the restore ends whole.
TEST(ScanControlE2E, ReloadWhileARestoreIsHeld)
{
    Configure();
    const std::string bad = Write("held/restored.txt", "aa QUARANTINE-ME bb");
    Drain();
    const size_t before = Reports().size();
    ASSERT_EQ(3, ScanFile(bad).action);
    Drain();
    ASSERT_EQ(before + 1, Reports().size());
    const std::string qid = Reports().back().qid;
    ASSERT_FALSE(fs::exists(bad));

    const fs::path store = fs::path(E2E::work_).parent_path() / "guests" / kHost / "quarantined";
    auto decoding = [&] {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(store))
            if (e.path().filename().string().rfind(qid + ".rst.part", 0) == 0)
                out.push_back(e.path());
        return out;
    };
    zenta_test_stall_restore(1);
    amcmd::Reply restored;
    std::thread restore([&] { restored = Command(17, qid); });
    ASSERT_TRUE(tarn_test::WaitFor([] { return zenta_test_stalled_restores() == 1; }));
    ASSERT_EQ(1u, decoding().size());

    tarn_test::LogCapture log;
    ReloadPastTheUnloadWait(log);
    EXPECT_TRUE(log.Contains("quarantine sweep held back"));
    EXPECT_FALSE(log.Contains("quarantine sweep: removed"));
    EXPECT_EQ(1u, decoding().size()) << "the restore's decoded file is not swept";

    zenta_test_stall_restore(0);
    restore.join();
    EXPECT_EQ(0, restored.result);
    EXPECT_EQ("aa QUARANTINE-ME bb", tarn_test::ReadFile(bad));
    EXPECT_TRUE(decoding().empty());
    EXPECT_FALSE(fs::exists(store / (qid + ".qtn")));
    Drain();
    Configure();
}

} // namespace
