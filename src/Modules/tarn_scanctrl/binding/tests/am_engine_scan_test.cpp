// Scanning files through the engine stand-in, and the actions on detections.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

#include "engine_test_util.h"
#include "quarantine.h"
#include "scanctrl_am_engine_callbacks.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_am_sap.h"
#include "tarn_event.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "zenta_test_util.h"
#include "zenta_testio.h"

namespace {

using namespace et;

// Pattern text that SetUp writes as mrv$ulk.001 before the engine is made; each sig line ties a
// marker string to a name, type and act pair, and the tests choose outcomes by putting a marker in
// the content (for example, DENY-ME-PLEASE must give act_1st 0 and act_2nd 25, matching Deny_Sig's
// act=0/25).
const char kPatterns[] = "zenta-pattern 1\n"
                         "sig Deny_Sig type=Trojan act=0/25 str:DENY-ME-PLEASE\n"
                         "sig Clean_Sig type=Virus act=3/2 str:CLEAN-ME-PLEASE\n"
                         "sig Stuck_Sig type=Virus act=3/2 clean=no str:STUCK-ME-PLEASE\n"
                         "sig Del_Sig type=Virus act=4/0 str:DELETE-ME-PLEASE\n"
                         "sig Pass_Sig type=Virus act=25/25 str:PASS-ME-PLEASE\n"
                         "sig PACP_Packed type=Packer act=25/25 str:PACKED-ONLY\n"
                         "sig Locked status=-91 str:LOCKED-CONTENT\n"
                         "end\n";

// Deleter so that ResultPtr releases a scan result through tarn_event_free_scan_result rather than
// delete.
struct ResultDel {
    void operator()(tarn_scan_result *r) const { tarn_event_free_scan_result(r); }
};
using ResultPtr = std::unique_ptr<tarn_scan_result, ResultDel>;

// Holds an in-memory plug-in for one scope; data() reads back what the plug-in holds at that
// moment, so a test can see what a clean or a copy wrote into it.
struct MemIo {
    XQIOPlugIn *io;
    explicit MemIo(const std::string &data) : io(zenta_testio_mem_new(data.data(), data.size())) {}
    ~MemIo() { zenta_testio_mem_free(io); }
    std::string data() const
    {
        size_t n = 0;
        // n starts at 0 and is filled by the call; the string is built from exactly n bytes, so
        // embedded zero bytes are kept.
        const uint8_t *p = zenta_testio_mem_data(io, &n);
        return std::string(reinterpret_cast<const char *>(p), n);
    }
};

class Scan : public ::testing::Test {
protected:
    // One tarn context for the whole suite; if it cannot be made, every test in the suite fails
    // here.
    static void SetUpTestSuite() { ASSERT_NE(nullptr, init_tarn_ctx()); }
    void SetUp() override
    {
        zenta_test_reset();
        am_engine_options_reset();
        fs::create_directories("work");
        fs::create_directories("guests");
        fs::current_path("work");
        tarn_test::WriteFile("mrv$ulk.001", kPatterns);
        tarn_global_config g {};
        // 1 << 20 is 1048576 bytes, the largest file the quarantine accepts here; both space
        // limits are 10 MB.
        g.max_quarantined_file_size_b = 1 << 20;
        g.max_quarantined_space_mb = 10;
        g.max_guest_quarantined_space_mb = 10;
        quarantine_set_config(&g);
        quarantine_reset_status();
        // The manager comes before the engine because am_engine_new takes it; ASSERT_TRUE stops
        // SetUp early if it is null.
        manager_.reset(am_engine_manager_new(0, nullptr));
        ASSERT_TRUE(manager_);
        profile_ = default_profile();
        info_ = make_info(profile_.get());
        engine_ = am_engine_new(manager_.get(), info_.get());
        ASSERT_NE(nullptr, engine_);
        // A snapshot taken after the engine exists: TearDown expects the same count, so a test
        // that leaks a context fails, and a test that frees the engine's own context must lower
        // live_ itself.
        live_ = zenta_test_live_contexts();
    }
    // The comparison runs before the manager is released, so it counts only contexts left by the
    // test body.
    void TearDown() override
    {
        EXPECT_EQ(live_, zenta_test_live_contexts());
        manager_.reset();
        info_.reset();
        zenta_test_reset();
        am_engine_options_reset();
    }
    // Builds a result that looks like a file from guest vm-1: act pair 3/2, action_other 0, every
    // byte of the per-type and per-level tables set to 255, and a zeroed 20-byte hash whose first
    // byte is 7.
    ResultPtr result(const char *target = "/g/file.bin")
    {
        ResultPtr r(tarn_event_new_scan_result());
        snprintf(r->vm_id, sizeof r->vm_id, "%s", "vm-1");
        r->target = strdup(target);
        r->option = 1;
        r->active_action_enable = 1;
        r->act_1st = 3;
        r->act_2nd = 2;
        r->action_other = 0;
        memset(r->action_by_type, 255, sizeof r->action_by_type);
        memset(r->level_actions, 255, sizeof r->level_actions);
        r->rule_detection_level = -100;
        r->rule_level = 2;
        r->prevention_level = 1;
        r->file_sha1 = static_cast<uint8_t *>(calloc(1, 20));
        r->file_path_sha1 = static_cast<uint8_t *>(calloc(1, 20));
        r->file_sha1[0] = 7;
        return r;
    }
    Scratch scratch_;
    tarn_test::LogCapture log_;
    ManagerPtr manager_;
    ConfigPtr profile_;
    InfoPtr info_;
    scanctrl_am_engine_t *engine_ = nullptr;
    int live_ = 0;
};

TEST_F(Scan, OutcomesThroughTheStandIn)
{
    // "MZ" plus 200 'x' is a 202-byte executable-looking file; with the MIME check it reports
    // application/octet-stream and conflicts with "txt" but not with "exe".
    const std::string exe = "MZ" + std::string(200, 'x');
    struct Case {
        const char *what;
        std::string content;
        const char *extension;
        uint32_t option;
        int rc;
        int virus_found;
        int act1, act2;
        int act1_error;
        uint32_t nr_virus;
    } cases[] = {
        {"clean", "nothing here", "", 0, 0, TARN_SCAN_CLEAN, 3, 2, 0, 0},
        {"detection, deny", "xx DENY-ME-PLEASE xx", "", 0, 0, TARN_SCAN_VIRUS, 0, 25, 0, 1},
        {"pass on a normal detection", "PASS-ME-PLEASE", "", 0, 0, TARN_SCAN_VIRUS, 25, 25, 0, 1},
        {"unscannable takes action_other", "LOCKED-CONTENT", "", 0, 0, TARN_SCAN_UNSCANNABLE, 0, 25, 0, 0},
        {"PACP only", "PACKED-ONLY", "", 0, 14, TARN_SCAN_SKIPPED, 25, 255, 0, 0},
        {"mismatch blocked", exe, "txt", TARN_SCAN_OPT_MIME_CHECK | TARN_SCAN_OPT_BLOCK_UNSUITABLE, 14,
         TARN_SCAN_UNSUITABLE_EXT, 3, 2, 0, 0},
        {"mismatch not blocked", exe, "txt", TARN_SCAN_OPT_MIME_CHECK, 0, TARN_SCAN_CLEAN, 3, 2, 0, 0},
        {"suitable extension", exe, "exe", TARN_SCAN_OPT_MIME_CHECK | TARN_SCAN_OPT_BLOCK_UNSUITABLE, 0,
         TARN_SCAN_CLEAN, 3, 2, 0, 0},
    };
    for (const auto &c : cases) {
        MemIo m(c.content);
        auto r = result();
        // The case's option bits are OR'd onto the 1 that result() sets, so bit 0 stays on.
        r->option |= c.option;
        snprintf(r->extension, sizeof r->extension, "%s", c.extension);
        if (c.virus_found == TARN_SCAN_UNSCANNABLE)
            r->action_other = 0;
        // The name passed here does not show up in any checked field; the target comes from
        // result().
        const int rc = am_engine_scanfile_local(m.io, engine_, "ignored", r.get());
        EXPECT_EQ(c.rc, rc) << c.what;
        EXPECT_EQ(c.virus_found, r->virus_found) << c.what;
        EXPECT_EQ(c.act1, r->act_1st) << c.what;
        EXPECT_EQ(c.act2, r->act_2nd) << c.what;
        EXPECT_EQ(c.act1_error, r->act_1st_error_code) << c.what;
        EXPECT_EQ(c.nr_virus, r->nr_virus) << c.what;
        EXPECT_EQ(1, r->scanned) << c.what;
        // A packer-only finding returns 14 with no virus entry, and act_2nd becomes 255.
        if (c.virus_found == TARN_SCAN_SKIPPED) {
            EXPECT_EQ(nullptr, r->virus_head) << c.what;
        }
        // A blocked extension mismatch is reported as one virus entry with a fixed name rather
        // than as an engine finding.
        if (c.virus_found == TARN_SCAN_UNSUITABLE_EXT) {
            ASSERT_NE(nullptr, r->virus_head);
            EXPECT_STREQ("KY_BLOCK_UNSUITABLE_EXTENSION", r->virus_head->name);
        }
        if (c.option & TARN_SCAN_OPT_MIME_CHECK) {
            EXPECT_STREQ("application/octet-stream", r->mime_type) << c.what;
        }
    }
}

// Failures in the order the scan meets them: context creation, then opening the resource.
TEST_F(Scan, FailuresBeforeAndDuringTheScan)
{
    // The context cannot be made: 14, the result untouched.
    MemIo m("DENY-ME-PLEASE");
    auto r = result();
    zenta_test_fail_next("XQInit", XQ_RC_FAILED);
    EXPECT_EQ(14, am_engine_scanfile_local(m.io, engine_, nullptr, r.get()));
    EXPECT_EQ(0, r->virus_found);
    EXPECT_EQ(0, r->scanned);
    EXPECT_EQ(14, am_engine_scanfile_local(m.io, nullptr, nullptr, r.get()));
    // The resource cannot be opened: 3 with the open's code.
    zenta_test_fail_next("XQOpenResource", XQ_RC_IO);
    EXPECT_EQ(XQ_RC_IO, am_engine_scanfile_local(m.io, engine_, nullptr, r.get()));
    EXPECT_EQ(TARN_SCAN_FAILED, r->virus_found);
    EXPECT_EQ(XQ_RC_IO, r->error_code);
    ASSERT_NE(nullptr, r->virus_head);
    EXPECT_EQ(3, r->virus_head->type);
    EXPECT_EQ(25, r->act_1st);
}

// With text/plain on the process-block list, the content is blocked by its MIME type before any
// pattern match: 14, MIME_BLOCKED and no virus, even though the deny marker is present.
TEST_F(Scan, MimeBlockedSkipsTheEngine)
{
    scanctrl_am_config_info *info = info_.get();
    // The old list is saved and put back at the end, so later tests in the suite see the profile's
    // own list.
    char **old = info->mime_typelist_ProcessBlock;
    am_config_strsplit("text/plain", 0, &info->mime_typelist_ProcessBlock);
    MemIo m("DENY-ME-PLEASE");
    auto r = result();
    r->option |= TARN_SCAN_OPT_MIME_CHECK;
    r->config_info = info;
    EXPECT_EQ(14, am_engine_scanfile_local(m.io, engine_, nullptr, r.get()));
    EXPECT_EQ(TARN_SCAN_MIME_BLOCKED, r->virus_found);
    EXPECT_EQ(0u, r->nr_virus);
    // The result stops pointing at the shared info before the list is freed and the old one
    // restored.
    r->config_info = nullptr;
    am_config_strfreev(info->mime_typelist_ProcessBlock);
    info->mime_typelist_ProcessBlock = old;
}

// A script in a file is no reason to leave it unscanned: a virus in it is
// handled as a virus; anything else keeps the active-content finding alone.
TEST_F(Scan, ActiveContentDoesNotHideAVirus)
{
    // The SAP setup is made before the scans and undone after the loop.
    am_engine_sap_init();
    const std::string html = "<html><script>var a = 1;</script>";
    const uint32_t options = TARN_SCAN_OPT_ACTIVE_CONTENT | TARN_SCAN_OPT_RECLASSIFY;
    struct Case {
        const char *what;
        std::string content;
        const char *extension;
        int rc;
        int virus_found;
        const char *first_entry;
        int act1;
        uint32_t nr_virus;
    } cases[] = {
        {"script only", html, "htm", 14, TARN_SCAN_ACTIVE_CONTENT, "KY_ACTIVE_CONTENT_JAVASCRIPT_HTML", 3, 0},
        {"script and a virus", html + " DENY-ME-PLEASE", "htm", 0, TARN_SCAN_VIRUS, "Deny_Sig", 0, 1},
        {"JavaScript file with a virus", "var a = 'DELETE-ME-PLEASE';", "js", 0, TARN_SCAN_VIRUS, "Del_Sig", 4, 1},
        {"JavaScript file", "var a = 1;", "js", 14, TARN_SCAN_ACTIVE_CONTENT, "KY_ACTIVE_CONTENT_JAVASCRIPT_FILE", 3,
         0},
        {"script and a packer only", html + " PACKED-ONLY", "htm", 14, TARN_SCAN_ACTIVE_CONTENT,
         "KY_ACTIVE_CONTENT_JAVASCRIPT_HTML", 25, 0},
        {"script and unscannable content", html + " LOCKED-CONTENT", "htm", 14, TARN_SCAN_ACTIVE_CONTENT,
         "KY_ACTIVE_CONTENT_JAVASCRIPT_HTML", 3, 0},
    };
    for (const auto &c : cases) {
        MemIo m(c.content);
        auto r = result("/g/page");
        r->option |= options;
        snprintf(r->extension, sizeof r->extension, "%s", c.extension);
        EXPECT_EQ(c.rc, am_engine_scanfile_local(m.io, engine_, nullptr, r.get())) << c.what;
        EXPECT_EQ(c.virus_found, r->virus_found) << c.what;
        EXPECT_EQ(c.nr_virus, r->nr_virus) << c.what;
        EXPECT_EQ(c.act1, r->act_1st) << c.what;
        EXPECT_EQ(0, r->error_code) << c.what;
        ASSERT_NE(nullptr, r->virus_head) << c.what;
        EXPECT_STREQ(c.first_entry, r->virus_head->name) << c.what;
        // One entry: the finding, or the virus without the finding.
        EXPECT_EQ(r->virus_head, r->virus_tail) << c.what;
    }
    am_engine_sap_fini();
}

// Three archives: one whose infected member is cleaned inside it, one whose member cannot be
// cleaned, and one whose members' data types are recorded.
TEST_F(Scan, ArchiveMembers)
{
    // Every member cleaned inside the archive: act 3, no action on it.
    std::string tar = zt::make_tar({{"a.txt", "hello"}, {"b.bin", "xx CLEAN-ME-PLEASE xx"}});
    MemIo m(tar);
    auto r = result("/g/a.tar");
    // "hello" is clean and the second member is cleaned in place; the archive reports act 3 with
    // one virus handled, the marker is gone from the bytes and the log shows that the action step
    // was skipped.
    EXPECT_EQ(0, am_engine_scanfile_local(m.io, engine_, nullptr, r.get()));
    EXPECT_EQ(TARN_SCAN_VIRUS, r->virus_found);
    EXPECT_EQ(3, r->act_1st);
    EXPECT_EQ(0, r->act_1st_error_code);
    EXPECT_EQ(1u, r->nr_virus_handled);
    EXPECT_EQ(std::string::npos, m.data().find("CLEAN-ME-PLEASE"));
    EXPECT_TRUE(log_.Contains("SKIP sctrl_engine_take_action_local"));

    // A member that cannot be cleaned ends the scan; the archive is quarantined.
    std::string bad = zt::make_tar({{"c.bin", "STUCK-ME-PLEASE"}});
    MemIo q(bad);
    r = result("/g/b.tar");
    EXPECT_EQ(0, am_engine_scanfile_local(q.io, engine_, nullptr, r.get()));
    EXPECT_EQ(TARN_SCAN_VIRUS, r->virus_found);
    EXPECT_EQ(2, r->act_1st);
    EXPECT_EQ(0, r->act_2nd);
    EXPECT_EQ(0, r->act_1st_error_code);
    ASSERT_NE(nullptr, r->quarantine_info);
    EXPECT_EQ(0, r->quarantine_type);
    EXPECT_GT(r->quarantine_size, 0);
    EXPECT_TRUE(zenta_testio_mem_removed(q.io));

    // Member data types recorded with option bit 0.
    MemIo d(zt::make_tar({{"x.com", "MZ" + std::string(100, 'a')}, {"y.txt", "plain"}}));
    r = result("/g/c.tar");
    r->option |= TARN_SCAN_OPT_DTYPE_MEMBERS;
    EXPECT_EQ(0, am_engine_scanfile_local(d.io, engine_, nullptr, r.get()));
    // At least three entries: the archive, then one per member.
    ASSERT_GE(r->nr_object_info, 3u);
    const tarn_scan_object_info *o = r->object_info_head;
    // The first entry is the archive itself, with no name and the tar type; members follow with
    // their names in parentheses and their extensions.
    EXPECT_EQ(nullptr, o->name);
    EXPECT_EQ(XQDT_TAR, o->type);
    o = o->next;
    EXPECT_STREQ("(x.com)", o->name);
    EXPECT_STREQ("com", o->extension);
}

// Sixteen threads scan with their own references while the main thread drops the list's reference;
// the engine must survive until the last thread lets go.
TEST_F(Scan, SixteenThreadsWhileTheListDropsTheObject)
{
    const int start = zenta_test_live_contexts();
    scanctrl_am_engine_t *e = engine_;
    std::atomic<int> ready {0}, wrong {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // Each scan holds its own reference, as a scan with its configuration does.
        ASSERT_EQ(e, am_engine_ref(e));
        threads.emplace_back([&, t] {
            // Each thread counts itself in and spins until the count reaches 17; the main thread
            // adds the 17th only after all 16 have started, so all of them begin together.
            ready++;
            while (ready.load() < 17)
                std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                // One scan in three is infected: for t = 1, i = 2 gives 3 % 3 == 0, so that scan
                // must see TARN_SCAN_VIRUS and every other one TARN_SCAN_CLEAN.
                const bool infected = (i + t) % 3 == 0;
                MemIo m(infected ? "xx DENY-ME-PLEASE xx" : "nothing at all");
                auto r = result();
                am_engine_scanfile_local(m.io, e, nullptr, r.get());
                if (r->virus_found != (infected ? TARN_SCAN_VIRUS : TARN_SCAN_CLEAN))
                    wrong++;
            }
            am_engine_unref(e);
        });
    }
    while (ready.load() < 16)
        std::this_thread::yield();
    ready++;
    // Deleting while the scans still hold references must not free the engine; engine_ is cleared
    // because the object belongs to the threads from now on.
    am_engine_delete(e); // the list's reference
    engine_ = nullptr;
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, wrong.load());
    // The last unref frees the engine and its context, so the live count drops by one; live_
    // follows it so that TearDown's check holds.
    EXPECT_EQ(0, info_->engine_ref) << "freed at the last release";
    EXPECT_EQ(start - 1, zenta_test_live_contexts());
    live_ = start - 1;
}

// A scan, and a clone for the metadata inventory, make and quit their
// contexts without the engine lock: while something holds it (an engine
// object being made or deleted), scans go on.
TEST_F(Scan, ScansAndClonesDoNotWaitForTheEngineLock)
{
    // The test thread holds the engine lock for the whole wait, so a scan or clone that took it
    // would hang until the 30 s limit.
    am_engine_mutex.lock();
    auto scanned = std::async(std::launch::async, [this] {
        MemIo m("xx DENY-ME-PLEASE xx");
        auto r = result();
        am_engine_scanfile_local(m.io, engine_, nullptr, r.get());
        uint64_t clone = 0;
        const int rc = am_engine_clone_xqc(&clone, engine_);
        if (clone)
            XQQuit(clone);
        // -1 marks a failed clone; otherwise the verdict of the scan is returned, and the clone's
        // context is quit whenever one was made.
        return rc == 0 ? r->virus_found : -1;
    });
    const bool done = scanned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The lock is released before get(), so a scan that did block can still finish instead of
    // hanging the test.
    am_engine_mutex.unlock();
    EXPECT_TRUE(done) << "the scan waited for the engine lock";
    EXPECT_EQ(TARN_SCAN_VIRUS, scanned.get());
}

// ---- actions -----------------------------------------------------------------

TEST_F(Scan, ActionsTable)
{
    // Calls the action step alone on content carrying the stuck marker; each case sets the act
    // pair, may inject a plug-in fault, may pass no plug-in, and checks both error codes, removal
    // and quarantine.
    struct Case {
        const char *what;
        int act1, act2;
        int io_fault_op, io_fault;
        bool with_io;
        int e1, e2;
        bool removed;
        bool quarantined;
    } cases[] = {
        {"deny", 0, 2, -1, 0, true, 0, 0, false, false},
        {"delete", 4, 0, -1, 0, true, 0, 0, true, false},
        {"quarantine", 2, 0, -1, 0, true, 0, 0, true, true},
        {"clean fails, quarantine", 3, 2, -1, 0, true, -81, 0, true, true},
        // Quarantine without a plug-in succeeds in doing nothing: a pass
        // second action must not turn the verdict into allow.
        {"no plug-in: quarantine, not delete", 2, 4, -1, 0, false, 0, 0, false, false},
        {"no plug-in: quarantine, not pass", 2, 25, -1, 0, false, 0, 0, false, false},
        {"no plug-in: delete, then clean", 4, 3, -1, 0, false, -22, -22, false, false},
        {"pass", 25, 25, -1, 0, true, 0, 0, false, false},
        {"other code does nothing", 7, 2, -1, 0, true, 0, 0, false, false},
        {"delete refused", 4, 0, ZENTA_IO_REPLACE, -300, true, -1, 0, false, false},
    };
    for (const auto &c : cases) {
        MemIo m("xx STUCK-ME-PLEASE xx");
        // A negative op means no fault is injected for that case.
        if (c.io_fault_op >= 0)
            zenta_testio_mem_fail(m.io, c.io_fault_op, c.io_fault, 0);
        auto r = result();
        // Act codes are stored as bytes; every value in the table fits.
        r->act_1st = uint8_t(c.act1);
        r->act_2nd = uint8_t(c.act2);
        EXPECT_EQ(0, sctrl_engine_take_action_local(engine_->ctx, r.get(), c.with_io ? m.io : nullptr)) << c.what;
        EXPECT_EQ(c.e1, r->act_1st_error_code) << c.what;
        EXPECT_EQ(c.e2, r->act_2nd_error_code) << c.what;
        EXPECT_EQ(c.removed, zenta_testio_mem_removed(m.io) != 0) << c.what;
        EXPECT_EQ(c.quarantined, r->quarantine_info != nullptr) << c.what;
    }
}

// A file plug-in opened through a link: no action empties, rewrites or
// removes the link's target, and none reports success (a quarantine whose
// original stays is not a quarantine).
TEST_F(Scan, ActionsThroughALinkLeaveItsTargetAndFail)
{
    // Each case rewrites the target, makes a fresh absolute symlink to it and opens the plug-in
    // through the link; "clean, local" differs from "clean" only in local_scan being 1.
    struct Case {
        const char *what;
        int act1, act2;
    } cases[] = {{"quarantine", 2, 4}, {"clean", 3, 4}, {"clean, local", 3, 4}, {"delete", 4, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = "xx CLEAN-ME-PLEASE xx";
        tarn_test::WriteFile("target.bin", bytes);
        fs::remove("link.bin");
        fs::create_symlink(fs::absolute("target.bin"), "link.bin");
        XQIOPlugIn *io = zenta_testio_file_open("link.bin", 1);
        ASSERT_NE(nullptr, io);
        auto r = result(fs::absolute("link.bin").c_str());
        r->local_scan = std::string(c.what) == "clean, local" ? 1 : 0;
        r->act_1st = uint8_t(c.act1);
        r->act_2nd = uint8_t(c.act2);
        // The call itself returns 0; the failure must show in both error codes, with the target's
        // bytes unchanged and the link still a link.
        EXPECT_EQ(0, sctrl_engine_take_action_local(engine_->ctx, r.get(), io));
        zenta_testio_file_close(io);
        EXPECT_NE(0, r->act_1st_error_code);
        EXPECT_NE(0, r->act_2nd_error_code);
        EXPECT_EQ(bytes, tarn_test::ReadFile("target.bin"));
        EXPECT_TRUE(fs::is_symlink("link.bin"));
    }
}

TEST_F(Scan, CleanWritesBackOrReplaces)
{
    // Cleaning with and without local_scan: the marker goes, "head " stays at offset 0, nothing is
    // quarantined, and zenta/tmp is left empty with mode 0700.
    for (int local : {0, 1}) {
        MemIo m("head CLEAN-ME-PLEASE tail");
        auto r = result();
        r->local_scan = int16_t(local);
        r->act_1st = 3;
        r->act_2nd = 2;
        sctrl_engine_take_action_local(engine_->ctx, r.get(), m.io);
        EXPECT_EQ(0, r->act_1st_error_code) << local;
        const std::string after = m.data();
        EXPECT_EQ(std::string::npos, after.find("CLEAN-ME-PLEASE")) << local;
        EXPECT_EQ(0u, after.find("head ")) << local;
        EXPECT_EQ(nullptr, r->quarantine_info);
        EXPECT_TRUE(fs::is_empty("zenta/tmp")) << local;
        EXPECT_EQ(0700u, unsigned(fs::status("zenta/tmp").permissions()) & 0777u);
    }
    // A plug-in that takes a few bytes per write still gets the whole
    // cleaned file, over several blocks.
    const std::string big = std::string(3000, 'a') + " CLEAN-ME-PLEASE " + std::string(3000, 'z');
    for (uint32_t max_write : {0u, 7u, 1000u}) {
        MemIo m(big);
        zenta_testio_mem_set_max_write(m.io, max_write);
        EXPECT_EQ(0, am_engine_clean_virus(engine_->ctx, m.io)) << max_write;
        const std::string after = m.data();
        // The size stays the same and both 3000-byte ends match, so the clean changes only the
        // marker's bytes.
        EXPECT_EQ(big.size(), after.size()) << max_write;
        EXPECT_EQ(std::string::npos, after.find("CLEAN-ME-PLEASE")) << max_write;
        EXPECT_EQ(big.substr(0, 3000), after.substr(0, 3000)) << max_write;
        EXPECT_EQ(big.substr(big.size() - 3000), after.substr(after.size() - 3000)) << max_write;
    }
    // Plug-in faults during the copy.
    struct {
        int op, code;
        unsigned after;
        int want;
    } faults[] = {
        {ZENTA_IO_SEEK, -6, 0, -6},
        {ZENTA_IO_READ, -6, 0, -6},
        {ZENTA_IO_SETSIZE, -6, 0, -6},
        {ZENTA_IO_SEEK, -5, 1, -5}, // the seek before the copy back
    };
    for (const auto &f : faults) {
        MemIo m("CLEAN-ME-PLEASE");
        zenta_testio_mem_fail(m.io, f.op, f.code, f.after);
        EXPECT_EQ(f.want, am_engine_clean_virus(engine_->ctx, m.io)) << f.op;
        // Even after a fault the temporary copy is gone from zenta/tmp.
        EXPECT_TRUE(fs::is_empty("zenta/tmp")) << f.op;
    }
}

// The action step alone; the scan path copies the switch from the profile
// (the module's tests scan a suspicious file end to end).
TEST_F(Scan, PassWithSubmissionBacksUp)
{
    // Pass with submission on and level 2 makes a backup: quarantine type 1, while the plug-in's
    // file is not removed.
    MemIo m("PASS-ME-PLEASE");
    auto r = result();
    r->act_1st = 25;
    r->soSubmissionEnabled = 1;
    r->miro_detection_level = 2;
    sctrl_scan_add_virus_info(r.get(), "Pass_Sig", "", 2, 2);
    r->nr_virus = 1;
    sctrl_engine_take_action_local(engine_->ctx, r.get(), m.io);
    EXPECT_EQ(0, r->act_1st_error_code);
    ASSERT_NE(nullptr, r->quarantine_info);
    EXPECT_EQ(1, r->quarantine_type);
    EXPECT_FALSE(zenta_testio_mem_removed(m.io)) << "a backup keeps the file";
    // Level 1: nothing backed up.
    auto r2 = result();
    r2->act_1st = 25;
    r2->soSubmissionEnabled = 1;
    r2->miro_detection_level = 1;
    sctrl_engine_take_action_local(engine_->ctx, r2.get(), m.io);
    EXPECT_EQ(nullptr, r2->quarantine_info);
}

// The target names end in XXXXXX and are filled in per copy; the loop then finds the file under
// its generated name.
TEST(FileCopies, BackupAndSave)
{
    Scratch s;
    tarn_test::WriteFile("src.bin", std::string(3000, 'q'));
    EXPECT_EQ(0, backup_file("src.bin", (s.dir() + "/bk.XXXXXX").c_str()));
    // A missing source returns -1, and the loop below proves its bk2. temporary was not left
    // behind.
    EXPECT_EQ(-1, backup_file("missing.bin", (s.dir() + "/bk2.XXXXXX").c_str()));
    EXPECT_EQ(0, save_file("abc", 3, (s.dir() + "/sv.XXXXXX").c_str()));
    // A target in a directory that does not exist also returns -1.
    EXPECT_EQ(-1, save_file("abc", 3, "/nonexistent-dir/sv.XXXXXX"));
    int copies = 0;
    for (const auto &e : fs::directory_iterator(s.dir())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("bk.", 0) == 0) {
            EXPECT_EQ(std::string(3000, 'q'), tarn_test::ReadFile(e.path().string()));
            ++copies;
        }
        EXPECT_NE(0u, n.rfind("bk2.", 0)) << "removed when the source is missing";
    }
    // Exactly one copy: the successful backup, holding the 3000 bytes of the source.
    EXPECT_EQ(1, copies);
}

// backup_file opens its source as nothing put at the path can take advantage
// of: a link (to a file its maker may not read), a FIFO (whose open would
// wait for a writer) or a device is refused at once, its temporary file gone.
TEST(FileCopies, BackupRefusesLinksFifosAndDevices)
{
    // Sources are a symlink to a 0600 file, a FIFO and /dev/null; each copy runs in its own thread
    // with a 10 s limit, so a copy that blocks fails the test instead of hanging it.
    Scratch s;
    fs::create_directories("copies");
    tarn_test::WriteFile("secret.bin", "secret");
    ASSERT_EQ(0, chmod("secret.bin", 0600));
    ASSERT_EQ(0, symlink("secret.bin", "link.bin"));
    ASSERT_EQ(0, mkfifo("fifo", 0600));
    for (const char *src : {"link.bin", "fifo", "/dev/null"}) {
        auto done = std::async(std::launch::async, [src] { return backup_file(src, "copies/bk.XXXXXX"); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << src << ": the copy waited on its source";
            // A non-blocking open of the FIFO's write end succeeds while a reader is waiting, and
            // closing it gives that reader end of file, so the copy can return.
            close(open("fifo", O_WRONLY | O_NONBLOCK)); // lets it end
        }
        EXPECT_EQ(-1, done.get()) << src;
    }
    // No temporary copy remains for any of the three refused sources.
    EXPECT_TRUE(fs::is_empty("copies"));
}

// ---- data types --------------------------------------------------------------

TEST(DataTypes, TableOverrideDumpAndReset)
{
    Scratch s;
    int count = 0;
    // After a reset the built-in table has 220 rows.
    ResetDataTypeTable();
    sctrl_dt_rows(&count);
    EXPECT_EQ(220, count);
    std::string overlong(5000, 'z');
    // The file mixes: a row before any section, a CRLF header in lower case, an override of 4002,
    // a new type 9999, a 5000-character line, another section, and a short row followed by a full
    // one.
    tarn_test::WriteFile("dt.ini", "7\t-1\tignored/before-section\t*\t*\n"
                             "[datatypetable]\r\n"
                             "4002\t-1\timage/x-jpeg-test\t;JPG;\t;JPG;\r\n"
                             "9999\t3\tapplication/x-new\t;NEW;\t*\n" +
                                 overlong + "\t1\tx\ty\tz\n" +
                             "[XqaObjectTypeTable]\n"
                             "1\t2\n"
                             "[DataTypeTable]\n"
                             "8\t-1\tbroken\n"
                             "9\t-1\tnever/read\t*\t*\n");
    tarn_test::LogCapture log;
    InitDataTypeTable("dt.ini");
    const sctrl_dt_row *rows = sctrl_dt_rows(&count);
    // Only 9999 adds a row, so the count goes from 220 to 221; 4002 replaces an existing row's
    // MIME type and the overlong line adds nothing.
    ASSERT_EQ(221, count);
    // An empty start makes STREQ fail cleanly if no row 4002 exists.
    const char *jpeg = "";
    for (int i = 0; i < count; ++i)
        if (rows[i].type == 4002) {
            jpeg = rows[i].mime;
            break;
        }
    EXPECT_STREQ("image/x-jpeg-test", jpeg);
    EXPECT_EQ(9999, rows[220].type);
    // The new row is appended last, at index 220, with its list stored in lower case.
    EXPECT_STREQ(";new;", rows[220].list_a);
    // The short row is logged with its five fields, the missing ones shown as ''; the row after it
    // never enters the table.
    EXPECT_TRUE(log.Contains("Invalid line: '8','-1','broken','',''"));
    for (int i = 0; i < count; ++i)
        EXPECT_STRNE("never/read", rows[i].mime);

    // A dump reads back identical.
    DumpDataTypeTable("dt_kydt.dbg");
    std::vector<std::string> before;
    for (int i = 0; i < count; ++i)
        before.push_back(std::to_string(rows[i].type) + rows[i].mime + rows[i].list_a + rows[i].list_b);
    InitDataTypeTable("dt_kydt.dbg");
    rows = sctrl_dt_rows(&count);
    ASSERT_EQ(int(before.size()), count);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(before[size_t(i)], std::to_string(rows[i].type) + rows[i].mime + rows[i].list_a + rows[i].list_b);
    // A null path returns 0; after a reset, loading a missing file leaves the 220 built-in rows.
    EXPECT_EQ(0, DumpDataTypeTable(nullptr));
    ResetDataTypeTable();
    sctrl_dt_rows(&count);
    EXPECT_EQ(220, count);
    InitDataTypeTable("missing.ini");
    sctrl_dt_rows(&count);
    EXPECT_EQ(220, count);
}

// sctrl_add_object_info sets the mismatch flag to 1, 0 or -1 (undecided) and fills in the entry's
// MIME type from the type table.
TEST(DataTypes, MismatchAndMime)
{
    ResetDataTypeTable();
    struct {
        int type, sub;
        const char *ext;
        int mismatch; // -1: undecided
        const char *mime;
    } cases[] = {
        {7, 0, "txt", 1, "application/octet-stream"},
        {7, 0, "exe", 0, "application/octet-stream"},
        {7, 0, "EXE", 0, "application/octet-stream"},
        {4002, 0, "jpg", 0, "image/jpeg"},
        {4002, 0, "png", 1, "image/jpeg"},
        {7, 0, "qqq", -1, "application/octet-stream"},
        {12345, 0, "exe", -1, "unknown/unknown"},
        {28, 1, "html", 0, "text/html"},
    };
    for (const auto &c : cases) {
        ResultPtr r(tarn_event_new_scan_result());
        int mismatch = -1;
        tarn_scan_object_info *o = sctrl_add_object_info(r.get(), nullptr, c.ext, c.type, c.sub, &mismatch);
        ASSERT_NE(nullptr, o);
        EXPECT_EQ(c.mismatch, mismatch) << c.type << "." << c.ext;
        EXPECT_STREQ(c.mime, o->mime_type) << c.type;
    }
    // With the object-info limit at 1, the first add returns an entry and the second returns null;
    // the options are reset so that later tests see the default limit.
    am_engine_options()->object_info_count = 1;
    ResultPtr r(tarn_event_new_scan_result());
    EXPECT_NE(nullptr, sctrl_add_object_info(r.get(), "m", "", 7, 0, nullptr));
    EXPECT_EQ(nullptr, sctrl_add_object_info(r.get(), "n", "", 7, 0, nullptr));
    am_engine_options_reset();
}

} // namespace
