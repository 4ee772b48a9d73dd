// The synchronous-scan stand-in loaded with dlopen; a test router stands in
// for the scan control module and answers each file's 0x0FFFFC0D with a scan
// result chosen by the file's content.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_ids.h"
#include "tarn_module_mgr.h"
#include "tarn_thread_charge.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/terminal.h"
#include "tarn_test/unwritable.h"
#include "zenta.h"

namespace {

std::string ReadThroughPlugIn(XQIOPlugIn *io)
{
    std::string out;
    uint32_t pos = 0, got = 0;
    char buf[256];
    if (!io || io->cf_Seek(io->handle, 0, &pos, 0) != 0)
        return out;
    while (io->cf_Read(io->handle, buf, sizeof(buf), &got) == 0 && got > 0)
        out.append(buf, got);
    return out;
}

// What the stand-in for the scan control module was asked, a hook run
// before it answers each scan (it may refuse by returning false), and the
// actions it takes on a detection through the scan's plug-in.
std::vector<std::string> g_asked;
std::function<bool(size_t)> g_before;
std::function<void(XQIOPlugIn *, tarn_scan_result *)> g_act;

bool EndsWith(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Content "clean": scanned, clean. "broken": the engine was asked and failed
// (as on a read error). Ending with "virus": a detection.
int Router(tarn_event_t *ev, void **result, uint64_t *size)
{
    if (ev->dst_module_id != TARN_MODULE_SCANCTRL || ev->event_id != TARN_EVENT_COMMON_SCAN_SYNC_1)
        return 0;
    auto *req = static_cast<tarn_scan_request *>(ev->payload);
    g_asked.push_back(req->path ? req->path : "");
    if (g_before && !g_before(g_asked.size()))
        return 0;
    const std::string content = ReadThroughPlugIn(static_cast<XQIOPlugIn *>(req->ioplugin));
    tarn_scan_result *r = tarn_event_new_scan_result();
    r->scanned = 1;
    r->virus_found = content == "broken" ? 3 : EndsWith(content, "virus") ? 2 : 1;
    if (r->virus_found == 2 && g_act)
        g_act(static_cast<XQIOPlugIn *>(req->ioplugin), r);
    *result = r;
    *size = sizeof(*r);
    return 0;
}

class ScanSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, init_tarn_ctx());
        next_ = tarn_event_set_router(Router);
        lib_ = dlopen(TARN_SCANSYNC_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib_) << dlerror();
        auto get = reinterpret_cast<get_tarn_operations_fn>(dlsym(lib_, TARN_MODULE_OPERATIONS_SYMBOL));
        ASSERT_NE(nullptr, get);
        ops_ = get();
        ctx_ = ops_->init("");
        ASSERT_NE(nullptr, ctx_);
        ASSERT_EQ(0, ops_->start(ctx_));
        g_asked.clear();
        g_before = nullptr;
        g_act = nullptr;
    }
    void TearDown() override
    {
        g_before = nullptr;
        g_act = nullptr;
        if (ctx_)
            ops_->destroy(ctx_);
        tarn_event_set_router(next_);
        if (lib_)
            dlclose(lib_);
    }

    // Sends the list; the answer (owned by the caller) or null.
    tarn_convert_ods_sync_result *Send(const std::vector<std::string> &paths)
    {
        tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
        req->batch_id = strdup("b");
        req->count = uint32_t(paths.size());
        req->paths = static_cast<char **>(calloc(paths.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < paths.size(); ++i)
            req->paths[i] = strdup(paths[i].c_str());
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->dst_module_id = TARN_MODULE_SYNC_SCAN;
        ev->event_id = TARN_EVENT_SYNC_SCAN_REQUEST;
        ev->payload = req;
        ev->payload_size = sizeof(*req);
        ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_ods_sync_request);
        void *result = nullptr;
        uint64_t result_size = 0;
        EXPECT_EQ(0, ops_->receive_event(ctx_, ev, &result, &result_size));
        tarn_event_release(ev);
        return static_cast<tarn_convert_ods_sync_result *>(result);
    }

    tarn_event_router_fn next_ = nullptr;
    void *lib_ = nullptr;
    tarn_module_operations *ops_ = nullptr;
    void *ctx_ = nullptr;
    tarn_test::TempDir dir_;
};

TEST_F(ScanSync, OnlyFilesWithAnOutcomeCountAsScanned)
{
    const char *names[] = {"clean", "broken", "virus", "missing"};
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        if (i < 3)
            dir_.Write(names[i], names[i]);
        paths.push_back(dir_.str(names[i]));
    }
    tarn_convert_ods_sync_result *out = Send(paths);
    ASSERT_NE(nullptr, out);
    ASSERT_NE(nullptr, out->response);
    EXPECT_EQ(0, out->result);
    // The failed file and the one that cannot be opened were not scanned.
    EXPECT_EQ(2u, out->response->files_scanned);
    EXPECT_EQ(1u, out->response->files_infected);
    tarn_event_free_convert_ods_sync_result(out);
}

// A terminal, a FIFO, a device, a folder and a link (to a marked file) are
// not handed to the scan: only the regular file is. Run in a child that leads
// a session of its own and has no controlling terminal, as a daemon started
// by a service manager: opening the terminal would make it the child's.
TEST_F(ScanSync, OnlyTheListedRegularFileItselfIsScanned)
{
    tarn_test::PseudoTerminal tty;
    ASSERT_TRUE(tty.Ok());
    const std::string pts = tty.Path();
    const std::string fifo = dir_.str("fifo"), folder = dir_.str("folder"), link = dir_.str("link");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string marked = dir_.Write("elsewhere", "virus");
    ASSERT_EQ(0, symlink(marked.c_str(), link.c_str()));
    const std::string clean = dir_.Write("clean", "clean");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 10 + what went wrong, 0 when all is well.
        if (setsid() < 0)
            _exit(11);
        tarn_convert_ods_sync_result *out = Send({pts, fifo, "/dev/null", folder, link, clean});
        if (!out || !out->response)
            _exit(12);
        if (g_asked != std::vector<std::string>{clean})
            _exit(13);
        if (out->result != 0 || out->response->files_scanned != 1 || out->response->files_infected != 0)
            _exit(14);
        // No controlling terminal was taken.
        if (open("/dev/tty", O_RDWR | O_NOCTTY) >= 0)
            _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10 + the failed step";
    EXPECT_EQ("virus", tarn_test::ReadFile(marked)) << "the link's target is left alone";
}

// A long list ends at the module's stop (code 247) or at the first file the
// scan control module gives no result for (255), with the counts so far and
// one summary line at the default level, not a line per remaining path.
TEST_F(ScanSync, AStopOrARefusalEndsTheList)
{
    std::vector<std::string> paths(500, dir_.Write("clean", "clean"));
    struct Case {
        const char *name;
        bool stop;
        int32_t code;
    } cases[] = {{"module stops", true, 247}, {"scan refused", false, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_asked.clear();
        // The 10th scan is answered and the module told to stop meanwhile,
        // or that scan is refused.
        g_before = [&](size_t n) {
            if (n == 10 && c.stop)
                ops_->notify_stop(ctx_);
            return n < 10 || c.stop;
        };
        tarn_test::LogCapture log(0x1F);
        tarn_convert_ods_sync_result *out = Send(paths);
        ASSERT_NE(nullptr, out);
        ASSERT_NE(nullptr, out->response);
        EXPECT_EQ(c.code, out->result);
        EXPECT_EQ(10u, g_asked.size());
        EXPECT_EQ(c.stop ? 10u : 9u, out->response->files_scanned);
        EXPECT_LE(log.Count("[SCANSYNC]"), 2u) << log.All();
        EXPECT_EQ(1u, log.Count("batch [b]: 500 paths")) << log.All();
        tarn_event_free_convert_ods_sync_result(out);
        ASSERT_EQ(0, ops_->start(ctx_));
    }
}

// Each entry is charged to the sending thread as it is made. A marked file
// listed 50 times under a sender with room for 9 entries: the list ends at
// the 10th detection with code 255, and that entry is kept with the counts so
// far. Listed 10 times, the refused entry is the last path's: the list is
// whole (0). Without a charger (a sender that does not count) every listing
// is an entry.
TEST_F(ScanSync, AnEntryTheSenderHasNoRoomForEndsTheList)
{
    const std::string marked = dir_.Write("marked", "virus");
    struct Sender {
        int room;
        uint64_t charged = 0;
        int asked = 0;
    };
    auto charge = [](void *ctx, uint64_t bytes) {
        auto *s = static_cast<Sender *>(ctx);
        ++s->asked;
        if (s->room == 0)
            return -1;
        --s->room;
        s->charged += bytes;
        return 0;
    };
    struct Case {
        const char *name;
        size_t listings;
        int room; // -1: no charger
        int32_t code;
        uint32_t entries;
    } cases[] = {
        {"refused while paths remain", 50, 9, 255, 10},
        {"the last path's entry refused", 10, 9, 0, 10},
        {"no charger", 50, -1, 0, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_asked.clear();
        Sender sender{c.room};
        const tarn_thread_charger outer = tarn_thread_charger_set(
            c.room >= 0 ? tarn_thread_charger{charge, &sender} : tarn_thread_charger{nullptr, nullptr});
        tarn_convert_ods_sync_result *out = Send(std::vector<std::string>(c.listings, marked));
        tarn_thread_charger_set(outer);
        ASSERT_NE(nullptr, out);
        ASSERT_NE(nullptr, out->response);
        EXPECT_EQ(c.code, out->result);
        EXPECT_EQ(c.entries, g_asked.size()) << "no scan after the refusal";
        EXPECT_EQ(c.entries, out->response->files_scanned);
        EXPECT_EQ(c.entries, out->response->files_infected);
        uint64_t costs = 0;
        uint32_t entries = 0;
        for (const tarn_ods_sync_infected_file *f = out->response->infected_files; f; f = f->next, ++entries)
            if (entries < 9)
                costs += tarn_ods_sync_infected_file_cost(f);
        EXPECT_EQ(c.entries, entries);
        if (c.room >= 0) {
            EXPECT_EQ(10, sender.asked);
            EXPECT_EQ(costs, sender.charged) << "each entry at its cost";
        }
        tarn_event_free_convert_ods_sync_result(out);
    }
}

// A marked file that can be read but not opened for writing is scanned and
// reported all the same; its actions then succeed or fail on their own. The
// clean, which writes, fails on the read-only descriptor and leaves the bytes
// whole; the removal goes by the name: it goes through for a running program,
// which runs on, and fails on a read-only mount, whose entry says so.
class ScanSyncUnwritable : public ScanSync {
protected:
    void SetUp() override
    {
        ScanSync::SetUp();
        // A profile of clean, then delete, as the scan control module takes it.
        g_act = [](XQIOPlugIn *io, tarn_scan_result *r) {
            uint32_t pos = 0, wrote = 0;
            const bool written =
                io->cf_Seek(io->handle, 0, &pos, SEEK_SET) == 0 && io->cf_Write(io->handle, "cleaned", 7, &wrote) == 0;
            const bool sized = io->cf_SetSize(io->handle, 7) == 0;
            r->act_1st = XQ_ACT_CLEAN;
            r->act_1st_error_code = written && sized ? 0 : -81;
            r->act_2nd = XQ_ACT_DELETE;
            r->act_2nd_error_code = r->act_1st_error_code ? io->cf_Replace(io->handle, nullptr) : 0;
        };
    }
    // Lists the one path: true when it was scanned and reported as the one
    // detection, with the entry's action and error code.
    bool ScanOne(const std::string &path, int *action, int *error)
    {
        tarn_convert_ods_sync_result *out = Send({path});
        const tarn_ods_sync_response *resp = out ? out->response : nullptr;
        const tarn_ods_sync_infected_file *f = resp ? resp->infected_files : nullptr;
        const bool one = resp && out->result == 0 && resp->files_scanned == 1 && resp->files_infected == 1 && f &&
                         !f->next && f->path == path;
        if (one) {
            *action = f->action;
            *error = f->error_code;
        }
        tarn_event_free_convert_ods_sync_result(out);
        return one && g_asked == std::vector<std::string>{path};
    }
};

TEST_F(ScanSyncUnwritable, ARunningMarkedProgramIsScannedAndRemoved)
{
    const std::string busy = dir_.str("busy");
    tarn_test::RunningCopy program("/bin/sleep", busy, "virus", {"600"});
    ASSERT_EQ("", program.error());
    if (!program.busy())
        GTEST_SKIP() << "this kernel lets a running program be opened for writing";
    int action = -1, error = 1;
    ASSERT_TRUE(ScanOne(busy, &action, &error)) << "scanned and reported";
    EXPECT_EQ(XQ_ACT_DELETE, action) << "the clean failed";
    EXPECT_EQ(0, error) << "the name of a running program can be removed";
    EXPECT_FALSE(tarn_test::FileExists(busy));
    EXPECT_TRUE(program.Running());
}

TEST_F(ScanSyncUnwritable, AMarkedFileOnAReadOnlyMountIsScannedAndKept)
{
    const std::string folder = dir_.str("ro"), marked = folder + "/marked";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    tarn_test::WriteFile(marked, "virus");
    tarn_test::ReadOnlyFolder ro(folder);
    if (!ro.error().empty())
        GTEST_SKIP() << "no read-only mount: " << ro.error();
    int action = -1, error = 0;
    ASSERT_TRUE(ScanOne(marked, &action, &error)) << "scanned and reported";
    EXPECT_EQ(XQ_ACT_DELETE, action) << "the clean failed";
    EXPECT_NE(0, error) << "the removal failed";
    EXPECT_EQ("virus", tarn_test::ReadFile(marked)) << "neither cleaned nor removed";
}

} // namespace
