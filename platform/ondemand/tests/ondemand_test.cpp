// The on-demand scan stand-in loaded with dlopen and driven through its
// operations; a test router stands in for the scan control module (it reads
// each file through the request's plug-in, answers marked files as
// detections and reports them as the real module does) and for the command
// channel (it keeps the state records in arrival order).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules_test_util.h"
#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_dispatch.h"
#include "tarn_event_ids.h"
#include "tarn_module_mgr.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/unwritable.h"
#include "zenta.h"

namespace {

const char kMarker[] = "MARKED";
const char kActive[] = "ACTIVE";   // answered as active content (12)
const char kBroken[] = "BROKEN";   // the engine was asked and failed (3, no verdict)
const char kHost[] = "0000-0000-0000";

struct Scan {
    uint32_t src, dst, sync, flags;
    std::string vm, path, content;
    uint16_t profile_type, scan_type;
    bool dispatch_result;
    uint32_t option;
};

struct ToChannel {
    uint32_t event_id, src, sync, flags;
    tarn_scan_vm_state state;
};

struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Scan> scans;
    std::vector<ToChannel> channel;
    bool block_first = false; // the first scan waits for `release`
    bool entered = false;
    bool release = false;
    bool no_verdict = false;  // scans leave the dispatch result untouched
    bool act = false;         // a detection is cleaned, else removed, through the plug-in
    std::vector<int> removals; // what each came to: 1 cleaned, else the removal's result
    int gate = 0;             // scans wait until this many run at once (or 30 s)
    bool hold = false;        // every scan waits for `release`
    int in_flight = 0;
    int max_in_flight = 0;
    std::vector<std::string> started; // paths in the order their scans began
    bool no_engine = false;   // profile queries get no answer, as from a module without a scan engine
    int32_t profile = 7;      // the answer to a profile query (-2: the guest has none)
    std::vector<std::pair<std::string, int32_t>> queries; // guest and profile type asked for
} g;

std::string ReadThroughPlugIn(XQIOPlugIn *io)
{
    std::string out;
    uint32_t pos = 0;
    if (!io || io->cf_Seek(io->handle, 0, &pos, 0) != 0)
        return "(no plug-in)";
    char buf[256];
    uint32_t got = 0;
    while (io->cf_Read(io->handle, buf, sizeof(buf), &got) == 0 && got > 0)
        out.append(buf, got);
    return out;
}

// What the scan control module does with a 0x47D00C: verdict into the
// type-1 result, a detection reported to the command channel on the serial pool.
void AnswerScan(tarn_event_t *ev)
{
    auto *req = static_cast<tarn_scan_request *>(ev->payload);
    auto *dr = static_cast<EventDispatchResult *>(ev->result);
    Scan s{ev->src_module_id, ev->dst_module_id, ev->sync, ev->flags, req->vm_id,
           req->path ? req->path : "", ReadThroughPlugIn(static_cast<XQIOPlugIn *>(req->ioplugin)),
           req->profile_type, req->scan_type, IsValidEventDispatchResult(dr, TARN_DISPATCH_RESULT_TYPE_1) != 0,
           req->option};
    bool marked = s.content.find(kMarker) != std::string::npos;
    const bool active = s.content.find(kActive) != std::string::npos;
    const bool broken = s.content.find(kBroken) != std::string::npos;
    bool act;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        act = g.act && marked;
    }
    if (act) {
        // A clean writes; when it fails, the file's name is removed.
        auto *io = static_cast<XQIOPlugIn *>(req->ioplugin);
        uint32_t pos = 0, wrote = 0;
        const bool cleaned = io->cf_Seek(io->handle, 0, &pos, SEEK_SET) == 0 &&
                             io->cf_Write(io->handle, "cleaned", 7, &wrote) == 0 && io->cf_SetSize(io->handle, 7) == 0;
        const int removed = cleaned ? 0 : io->cf_Replace(io->handle, nullptr);
        std::lock_guard<std::mutex> lk(g.mu);
        g.removals.push_back(cleaned ? 1 : removed);
    }
    {
        std::unique_lock<std::mutex> lk(g.mu);
        g.started.push_back(s.path);
        g.max_in_flight = std::max(g.max_in_flight, ++g.in_flight);
        g.cv.notify_all();
        if (g.gate && !g.cv.wait_for(lk, std::chrono::seconds(30), [] { return g.max_in_flight >= g.gate; }))
            g.gate = 0;
        if (g.hold)
            g.cv.wait_for(lk, std::chrono::seconds(30), [] { return g.release; });
        --g.in_flight;
        g.scans.push_back(s);
        if (g.block_first && g.scans.size() == 1) {
            g.entered = true;
            g.cv.notify_all();
            g.cv.wait_for(lk, std::chrono::seconds(30), [] { return g.release; });
        }
        if (g.no_verdict)
            return;
    }
    if (s.dispatch_result) {
        // Active content is allowed and not reported, as the real module does.
        uint32_t words[3] = {marked ? 2u : active ? 12u : broken ? 3u : 1u, 0u, 1u};
        memcpy(dr->data, words, sizeof(words));
        dr->result = marked ? 3 : broken ? 2 : 1;
    }
    if (marked) {
        tarn_event_t *rep = tarn_event_alloc(0);
        rep->dst_module_id = TARN_MODULE_CMDHANDLER;
        rep->src_module_id = TARN_MODULE_ODS;
        rep->event_id = TARN_EVENT_CMDHANDLER_SCAN_RESULT;
        rep->flags = TARN_EVENT_FLAG_DROPPABLE | TARN_EVENT_FLAG_SERIAL;
        send_tarn_event_async(rep);
        tarn_event_release(rep);
    }
}

int Router(tarn_event_t *ev, void **result, uint64_t *size)
{
    if (ev->dst_module_id == TARN_MODULE_SCANCTRL && ev->event_id == TARN_EVENT_SCANENGINE_SCAN_SYNC_1) {
        AnswerScan(ev);
    } else if (ev->dst_module_id == TARN_MODULE_SCANCTRL && ev->event_id == TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG) {
        std::lock_guard<std::mutex> lk(g.mu);
        int32_t type = 0;
        if (ev->payload && ev->payload_size >= TARN_VM_ID_LEN + 4)
            memcpy(&type, static_cast<const char *>(ev->payload) + TARN_VM_ID_LEN, 4);
        g.queries.emplace_back(ev->payload ? std::string(static_cast<const char *>(ev->payload),
                                                         strnlen(static_cast<const char *>(ev->payload), TARN_VM_ID_LEN))
                                           : std::string(),
                               type);
        if (!g.no_engine) {
            auto *answer = static_cast<int32_t *>(malloc(sizeof(int32_t)));
            *answer = g.profile;
            *result = answer;
            *size = sizeof(int32_t);
        }
    } else if (ev->dst_module_id == TARN_MODULE_CMDHANDLER) {
        ToChannel c{ev->event_id, ev->src_module_id, ev->sync, ev->flags, {}};
        if (ev->payload && ev->payload_size == sizeof(tarn_scan_vm_state))
            memcpy(&c.state, ev->payload, sizeof(c.state));
        // Scan-state events first wait a little: on a pool of their own they
        // would be overtaken by the report sent after them.
        if (ev->event_id != TARN_EVENT_CMDHANDLER_SCAN_RESULT)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lk(g.mu);
        g.channel.push_back(c);
        g.cv.notify_all();
    }
    return 0;
}

class OnDemand : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, init_tarn_ctx());
        {
            std::lock_guard<std::mutex> lk(g.mu);
            g.scans.clear();
            g.channel.clear();
            g.block_first = g.entered = g.release = g.no_verdict = g.act = false;
            g.removals.clear();
            g.gate = g.in_flight = g.max_in_flight = 0;
            g.hold = false;
            g.started.clear();
            g.no_engine = false;
            g.profile = 7;
            g.queries.clear();
        }
        next_ = tarn_event_set_router(Router);
        lib_ = dlopen(TARN_ONDEMAND_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib_) << dlerror();
        auto get = reinterpret_cast<get_tarn_operations_fn>(dlsym(lib_, TARN_MODULE_OPERATIONS_SYMBOL));
        ASSERT_NE(nullptr, get);
        ops_ = get();
        ASSERT_EQ(TARN_MODULE_ODS, ops_->id());
        folder_ = dir_.str("scan");
        std::filesystem::create_directories(folder_ + "/sub");
        tarn_test::WriteFile(dir_.str("plain"), "not a folder");
    }
    void TearDown() override
    {
        if (ctx_) {
            ops_->notify_stop(ctx_);
            ops_->stop(ctx_);
            ops_->destroy(ctx_);
        }
        tarn_test::WaitForNoPendingEvents();
        tarn_event_set_router(next_);
        if (lib_)
            dlclose(lib_);
    }
    void Load(const std::string &args)
    {
        ctx_ = ops_->init(args.c_str());
        ASSERT_NE(nullptr, ctx_);
        ASSERT_EQ(0, ops_->start(ctx_));
    }
    // The module's int answer to a scan request (-100 when none came).
    int Request(uint64_t size = 64, uint32_t profile_type = 2, uint32_t scan_type = 2)
    {
        tarn_event_t *ev = tarn_event_alloc(size);
        if (size >= 56) {
            strcpy(static_cast<char *>(ev->payload), kHost);
            memcpy(static_cast<char *>(ev->payload) + 48, &profile_type, 4);
            memcpy(static_cast<char *>(ev->payload) + 52, &scan_type, 4);
        }
        ev->dst_module_id = TARN_MODULE_ODS;
        ev->src_module_id = TARN_MODULE_CMDHANDLER;
        ev->event_id = TARN_EVENT_ODS_SCAN_REQUEST;
        void *res = nullptr;
        uint64_t res_size = 0;
        EXPECT_EQ(0, ops_->receive_event(ctx_, ev, &res, &res_size));
        int answer = -100;
        if (res && res_size == 4)
            memcpy(&answer, res, 4);
        free(res);
        tarn_event_release(ev);
        return answer;
    }
    // The scan-state events once the stopped one came (or after 30 s).
    std::vector<ToChannel> WaitStopped()
    {
        std::unique_lock<std::mutex> lk(g.mu);
        g.cv.wait_for(lk, std::chrono::seconds(30), [] {
            for (const ToChannel &c : g.channel)
                if (c.event_id == TARN_EVENT_CMDHANDLER_SCAN_STOPPED)
                    return true;
            return false;
        });
        return g.channel;
    }
    // Scans the folder, in which one of two files is marked and acted on, and
    // checks the counts and the removal's result.
    void ExpectOneOfTwoFoundAndRemovedWith(int removal)
    {
        g.act = true;
        Load("folder=" + folder_);
        EXPECT_EQ(0, Request());
        std::vector<ToChannel> ch = WaitStopped();
        ASSERT_EQ(3u, ch.size()) << "started, the detection, stopped";
        // Scanned 2, 1 with a detection, none unscanned, 1 denied, 2 found.
        const std::vector<uint32_t> counts(ch.back().state.counter, ch.back().state.counter + 5);
        EXPECT_EQ(std::vector<uint32_t>({2, 1, 0, 1, 2}), counts);
        std::lock_guard<std::mutex> lk(g.mu);
        EXPECT_EQ(std::vector<int>{removal}, g.removals) << "never cleaned";
    }
    void SetWorkers(uint32_t n)
    {
        tarn_event_t *ev = tarn_event_alloc(sizeof(n));
        memcpy(ev->payload, &n, sizeof(n));
        ev->event_id = 0x00232005u;
        void *res = nullptr;
        uint64_t res_size = 0;
        EXPECT_EQ(0, ops_->receive_event(ctx_, ev, &res, &res_size));
        tarn_event_release(ev);
    }
    void Write(const std::string &name, const std::string &content)
    {
        tarn_test::WriteFile(folder_ + "/" + name, content);
    }

    tarn_test::TempDir dir_;
    std::string folder_;
    void *lib_ = nullptr;
    tarn_module_operations *ops_ = nullptr;
    void *ctx_ = nullptr;
    tarn_event_router_fn next_ = nullptr;
};

TEST_F(OnDemand, ScansEveryFileOfTheFolderAndReportsTheStatesInOrder)
{
    Write("c-clean", "plain text");
    Write("a-clean", "nothing here");
    Write("b-marked", std::string("xx") + kMarker + "yy");
    Write("d-marked", kMarker);
    symlink((folder_ + "/a-clean").c_str(), (folder_ + "/e-link").c_str());
    Load("other=1,folder=" + folder_);

    EXPECT_EQ(0, Request());
    std::vector<ToChannel> ch = WaitStopped();
    tarn_test::WaitForNoPendingEvents();

    std::lock_guard<std::mutex> lk(g.mu);
    // Regular files only, in name order, each one synchronous request.
    ASSERT_EQ(4u, g.scans.size());
    const char *names[] = {"a-clean", "b-marked", "c-clean", "d-marked"};
    for (size_t i = 0; i < 4; ++i) {
        const Scan &s = g.scans[i];
        EXPECT_EQ(folder_ + "/" + names[i], s.path);
        EXPECT_EQ(tarn_test::ReadFile(s.path), s.content) << "the plug-in reads the file itself";
        EXPECT_EQ(TARN_MODULE_ODS, s.src);
        EXPECT_EQ(1u, s.sync);
        EXPECT_EQ(kHost, s.vm);
        EXPECT_EQ(2, s.profile_type);
        EXPECT_TRUE(s.dispatch_result) << "a type-1 dispatcher result for the verdict";
    }
    // Started, the two detections, stopped: the state records share the
    // serial pool with the reports.
    ASSERT_EQ(4u, ch.size());
    EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STARTED, ch[0].event_id);
    EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_RESULT, ch[1].event_id);
    EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_RESULT, ch[2].event_id);
    EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, ch[3].event_id);
    for (size_t i : {0u, 3u}) {
        EXPECT_EQ(TARN_EVENT_FLAG_SERIAL, ch[i].flags);
        EXPECT_EQ(0u, ch[i].sync);
        EXPECT_EQ(TARN_MODULE_ODS, ch[i].src);
        EXPECT_STREQ(kHost, ch[i].state.vm_id);
        EXPECT_EQ(2u, ch[i].state.profile_type);
        EXPECT_EQ(2u, ch[i].state.scan_type);
        EXPECT_EQ(TARN_SCAN_VM_RC_COMPLETED, ch[i].state.reason);
        EXPECT_EQ(nullptr, ch[i].state.directory);
    }
    const uint32_t zero[5] = {0, 0, 0, 0, 0}, done[5] = {4, 2, 0, 2, 4};
    EXPECT_EQ(0, memcmp(zero, ch[0].state.counter, sizeof(zero)));
    EXPECT_EQ(0, memcmp(done, ch[3].state.counter, sizeof(done)))
        << ch[3].state.counter[0] << " " << ch[3].state.counter[1] << " " << ch[3].state.counter[2] << " "
        << ch[3].state.counter[3] << " " << ch[3].state.counter[4];
}

// A scan that cannot run for the guest (the scan control module has no scan
// engine yet, or no profile for the guest) scans nothing and ends in the
// stopped state of a scan that did not start, with the reason's code, never
// as a completed scan; the log says why.
TEST_F(OnDemand, AScanWithNoEngineOrNoProfileForTheGuestEndsAsNotStarted)
{
    struct Case {
        const char *name;
        bool no_engine;
        int32_t profile;
        int32_t rc;
        const char *line;
    } cases[] = {
        {"no engine", true, 7, 3, "[ODS] scan of [0000-0000-0000] not started: the scan control module has no scan engine"},
        {"no profile", false, -2, -2,
         "[ODS] scan of [0000-0000-0000] not started: no configuration document applied for the guest"},
    };
    Write("marked", kMarker);
    Load("folder=" + folder_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tarn_test::LogCapture log;
        {
            std::lock_guard<std::mutex> lk(g.mu);
            g.channel.clear();
            g.queries.clear();
            g.no_engine = c.no_engine;
            g.profile = c.profile;
        }
        EXPECT_EQ(0, Request(64, 3)) << "the request itself is taken";
        std::vector<ToChannel> ch = WaitStopped();
        ASSERT_EQ(1u, ch.size()) << "no started state";
        EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, ch[0].event_id);
        EXPECT_EQ(TARN_SCAN_VM_RC_START_FAILED, ch[0].state.reason);
        EXPECT_EQ(c.rc, ch[0].state.rc);
        EXPECT_EQ(3u, ch[0].state.profile_type);
        EXPECT_TRUE(log.Contains(c.line)) << log.All();
        std::lock_guard<std::mutex> lk(g.mu);
        EXPECT_TRUE(g.scans.empty());
        ASSERT_EQ(1u, g.queries.size());
        EXPECT_EQ(kHost, g.queries[0].first);
        EXPECT_EQ(TARN_PROFILE_TYPE_SCHEDULED, g.queries[0].second);
    }
}

// The option word comes from the argument and rides on every request;
// active content counts as a detection, logged at level 2.
TEST_F(OnDemand, OptionWordAndActiveContent)
{
    Write("a-page", std::string("<p>") + kActive + "</p>");
    Write("b-marked", kMarker);
    Write("c-clean", "plain");
    tarn_test::LogCapture log;
    struct Case {
        std::string args;
        uint32_t option;
    } cases[] = {
        {"options=0x85,folder=" + folder_, 0x85},
        {"folder=" + folder_ + ",options=133", 133},
        {"folder=" + folder_, 0},
        {"options=0x1zz,folder=" + folder_, 0},
        {"options=0x100000000,folder=" + folder_, 0},
        {"options=-1,folder=" + folder_, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Load(c.args);
        EXPECT_EQ(0, Request());
        std::vector<ToChannel> ch = WaitStopped();
        ops_->stop(ctx_);
        ops_->destroy(ctx_);
        ctx_ = nullptr;
        tarn_test::WaitForNoPendingEvents();
        std::lock_guard<std::mutex> lk(g.mu);
        ASSERT_EQ(3u, g.scans.size());
        for (const Scan &s : g.scans)
            EXPECT_EQ(c.option, s.option) << s.path;
        ASSERT_FALSE(ch.empty());
        // Scanned 3, detections 2 (the virus and the active content), denied 1.
        const uint32_t counts[5] = {3, 2, 0, 1, 3};
        EXPECT_EQ(0, memcmp(counts, ch.back().state.counter, sizeof(counts)));
        g.scans.clear();
        g.channel.clear();
    }
    EXPECT_TRUE(log.Contains("[qo_am/2] | [ODS] active content found in [" + folder_ + "/a-page] | "));
    EXPECT_EQ(6u, log.Count("[ODS] active content found in"));
    EXPECT_TRUE(log.Contains("[ODS] init: options=[0x1zz] is not a 32-bit number; scans use 0"));
    EXPECT_TRUE(log.Contains("[ODS] init: options=[-1] is not a 32-bit number"));
}

TEST_F(OnDemand, ScheduledScansUseTheScheduledProfileAndVerdictlessFilesCountAsUnscanned)
{
    Write("one", "a");
    Write("two", kMarker);
    Load("folder=" + folder_);
    g.no_verdict = true;
    EXPECT_EQ(0, Request(64, 3, 2));
    std::vector<ToChannel> ch = WaitStopped();
    std::lock_guard<std::mutex> lk(g.mu);
    ASSERT_EQ(2u, g.scans.size());
    EXPECT_EQ(3, g.scans[0].profile_type);
    ASSERT_EQ(2u, ch.size());
    EXPECT_EQ(3u, ch[1].state.profile_type);
    const uint32_t counts[5] = {0, 0, 2, 0, 2};
    EXPECT_EQ(0, memcmp(counts, ch[1].state.counter, sizeof(counts)));
}

// A file the engine was asked about but failed on (unreadable, or gone in
// the middle) was not scanned: it must not swell the scanned count.
TEST_F(OnDemand, AFailedScanCountsAsUnscanned)
{
    Write("one", "a");
    Write("two", kBroken);
    Load("folder=" + folder_);
    EXPECT_EQ(0, Request());
    std::vector<ToChannel> ch = WaitStopped();
    ASSERT_EQ(2u, ch.size());
    const uint32_t counts[5] = {1, 0, 1, 0, 2};
    EXPECT_EQ(0, memcmp(counts, ch[1].state.counter, sizeof(counts)))
        << ch[1].state.counter[0] << " " << ch[1].state.counter[2];
}

// A file of the listed folder swapped for a link (or a FIFO) before its
// turn: the scan neither follows the link out of the folder nor waits.
TEST_F(OnDemand, AFileSwappedAfterTheListingIsNotFollowed)
{
    Write("a", "a");
    Write("b", "b");
    Write("c", "c");
    const std::string outside = dir_.Write("outside", kMarker);
    Load("folder=" + folder_);
    g.block_first = true;
    EXPECT_EQ(0, Request());
    {
        std::unique_lock<std::mutex> lk(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lk, std::chrono::seconds(10), [] { return g.entered; }));
    }
    ASSERT_EQ(0, unlink((folder_ + "/b").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (folder_ + "/b").c_str()));
    ASSERT_EQ(0, unlink((folder_ + "/c").c_str()));
    ASSERT_EQ(0, mkfifo((folder_ + "/c").c_str(), 0600));
    {
        std::lock_guard<std::mutex> lk(g.mu);
        g.release = true;
        g.cv.notify_all();
    }
    std::vector<ToChannel> ch = WaitStopped();
    std::lock_guard<std::mutex> lk(g.mu);
    ASSERT_EQ(1u, g.scans.size());
    EXPECT_EQ(folder_ + "/a", g.scans[0].path);
    ASSERT_EQ(2u, ch.size());
    const uint32_t counts[5] = {1, 0, 2, 0, 3};
    EXPECT_EQ(0, memcmp(counts, ch[1].state.counter, sizeof(counts)))
        << ch[1].state.counter[0] << " " << ch[1].state.counter[1] << " " << ch[1].state.counter[2];
}

TEST_F(OnDemand, BadRequestsAndFolders)
{
    struct Case {
        const char *name;
        std::string args;
        uint64_t size;
        int answer;
        int32_t rc; // of the failed start; 0: no state event expected
    } cases[] = {
        {"short record", "folder=" + folder_, 40, -1, 0},
        {"no folder argument", "", 64, 0, -ENOENT},
        {"missing folder", "folder=" + folder_ + "/absent", 64, 0, -ENOENT},
        {"folder is a file", "folder=" + dir_.str("plain"), 64, 0, -ENOTDIR},
    };
    tarn_test::LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.args);
        EXPECT_EQ(c.answer, Request(c.size));
        std::vector<ToChannel> ch = c.rc ? WaitStopped() : std::vector<ToChannel>();
        ops_->stop(ctx_);
        ops_->destroy(ctx_);
        ctx_ = nullptr;
        tarn_test::WaitForNoPendingEvents();
        std::lock_guard<std::mutex> lk(g.mu);
        EXPECT_TRUE(g.scans.empty());
        if (c.rc) {
            ASSERT_EQ(1u, ch.size()) << "no started state, one failed start";
            EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, ch[0].event_id);
            EXPECT_EQ(TARN_SCAN_VM_RC_START_FAILED, ch[0].state.reason);
            EXPECT_EQ(c.rc, ch[0].state.rc);
        } else {
            EXPECT_TRUE(g.channel.empty());
        }
        g.channel.clear();
    }
    EXPECT_TRUE(log.Contains("[ODS] scan request without its record (size 40)"));
    EXPECT_TRUE(log.Contains("[ODS] cannot read the scan folder"));
}

TEST_F(OnDemand, AStopEndsTheScanBetweenFilesAndAStartServesAgain)
{
    for (const char *n : {"f1", "f2", "f3"})
        Write(n, n);
    Load("folder=" + folder_);
    g.block_first = true;
    EXPECT_EQ(0, Request());
    {
        std::unique_lock<std::mutex> lk(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lk, std::chrono::seconds(30), [] { return g.entered; }));
    }
    ops_->notify_stop(ctx_);
    EXPECT_EQ(-1, Request()) << "no new scan once stopping";
    {
        std::lock_guard<std::mutex> lk(g.mu);
        g.release = true;
        g.cv.notify_all();
    }
    ops_->stop(ctx_); // joins the scan thread
    tarn_test::WaitForNoPendingEvents();
    {
        std::lock_guard<std::mutex> lk(g.mu);
        EXPECT_EQ(1u, g.scans.size()) << "no file after the stop";
        ASSERT_EQ(1u, g.channel.size());
        EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STARTED, g.channel[0].event_id);
        g.scans.clear();
        g.channel.clear();
        g.block_first = false;
    }

    ASSERT_EQ(0, ops_->start(ctx_));
    EXPECT_EQ(0, Request());
    std::vector<ToChannel> ch = WaitStopped();
    std::lock_guard<std::mutex> lk(g.mu);
    EXPECT_EQ(3u, g.scans.size());
    ASSERT_EQ(2u, ch.size());
    EXPECT_EQ(3u, ch[1].state.counter[0]);
}

// The worker count of the configuration: that many scans run at once, each
// file once, and the counters add up.
TEST_F(OnDemand, ScansWithTheConfiguredWorkers)
{
    constexpr int kFiles = 40, kWorkers = 4;
    for (int i = 0; i < kFiles; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%02d", i);
        Write(name, i % 5 == 0 ? std::string(kMarker) : std::string(name));
    }
    Load("folder=" + folder_);
    SetWorkers(kWorkers);
    g.gate = kWorkers;
    EXPECT_EQ(0, Request());
    std::vector<ToChannel> ch = WaitStopped();
    tarn_test::WaitForNoPendingEvents();
    std::lock_guard<std::mutex> lk(g.mu);
    EXPECT_EQ(kWorkers, g.max_in_flight);
    ASSERT_EQ(static_cast<size_t>(kFiles), g.started.size());
    std::vector<std::string> sorted = g.started;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "each file once";
    ASSERT_EQ(2u + kFiles / 5, ch.size());
    EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STARTED, ch.front().event_id);
    EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, ch.back().event_id);
    const uint32_t done[5] = {kFiles, kFiles / 5, 0, kFiles / 5, kFiles};
    EXPECT_EQ(0, memcmp(done, ch.back().state.counter, sizeof(done)));
}

// A stop notice with several workers busy: none takes another file, and no
// stopped state follows. The files in flight show the hand-out by name.
TEST_F(OnDemand, AStopEndsAScanOfSeveralWorkersBetweenFiles)
{
    for (int i = 0; i < 20; ++i)
        Write("f" + std::to_string(100 + i), "x");
    Load("folder=" + folder_);
    SetWorkers(3);
    g.hold = true;
    EXPECT_EQ(0, Request());
    {
        std::unique_lock<std::mutex> lk(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lk, std::chrono::seconds(30), [] { return g.in_flight == 3; }));
    }
    ops_->notify_stop(ctx_);
    {
        std::lock_guard<std::mutex> lk(g.mu);
        g.release = true;
        g.cv.notify_all();
    }
    ops_->stop(ctx_);
    tarn_test::WaitForNoPendingEvents();
    std::lock_guard<std::mutex> lk(g.mu);
    // The first files by name, one per worker, and none after the stop.
    std::vector<std::string> started = g.started;
    std::sort(started.begin(), started.end());
    EXPECT_EQ((std::vector<std::string>{folder_ + "/f100", folder_ + "/f101", folder_ + "/f102"}), started);
    ASSERT_EQ(1u, g.channel.size());
    EXPECT_EQ(TARN_EVENT_CMDHANDLER_SCAN_STARTED, g.channel[0].event_id);
}

TEST_F(OnDemand, KeepsTheWorkerCount)
{
    tarn_test::LogCapture log;
    Load("folder=" + folder_);
    for (uint64_t size : {4u, 2u}) {
        tarn_event_t *ev = tarn_event_alloc(size);
        uint32_t n = 6;
        memcpy(ev->payload, &n, size < 4 ? size : 4);
        ev->event_id = 0x00232005u;
        void *res = nullptr;
        uint64_t res_size = 0;
        EXPECT_EQ(0, ops_->receive_event(ctx_, ev, &res, &res_size));
        EXPECT_EQ(nullptr, res);
        tarn_event_release(ev);
    }
    EXPECT_TRUE(log.Contains("[ODS] scan workers: 6"));
    EXPECT_TRUE(log.Contains("[ODS] worker count without its value"));
}

// A marked file that can be read but not opened for writing is scanned and
// counted as scanned and found; its action then succeeds or fails on its
// own. The clean, which writes, fails on the read-only descriptor; the
// removal goes by the name: it goes through for a running program, which
// runs on, and fails on a read-only mount, where the bytes stay whole.
TEST_F(OnDemand, ARunningMarkedProgramIsScannedAndRemoved)
{
    Write("b-clean", "plain");
    const std::string busy = folder_ + "/a-busy";
    tarn_test::RunningCopy program("/bin/sleep", busy, kMarker, {"600"});
    ASSERT_EQ("", program.error());
    if (!program.busy())
        GTEST_SKIP() << "this kernel lets a running program be opened for writing";
    ASSERT_NO_FATAL_FAILURE(ExpectOneOfTwoFoundAndRemovedWith(0));
    EXPECT_FALSE(tarn_test::FileExists(busy));
    EXPECT_TRUE(program.Running());
}

TEST_F(OnDemand, AMarkedFileOnAReadOnlyMountIsScannedAndKept)
{
    Write("a-marked", kMarker);
    Write("b-clean", "plain");
    // Before the request: the scan thread it starts sees the folder so.
    tarn_test::ReadOnlyFolder ro(folder_);
    if (!ro.error().empty())
        GTEST_SKIP() << "no read-only mount: " << ro.error();
    ASSERT_NO_FATAL_FAILURE(ExpectOneOfTwoFoundAndRemovedWith(-1));
    EXPECT_EQ(kMarker, tarn_test::ReadFile(folder_ + "/a-marked"));
}

} // namespace
