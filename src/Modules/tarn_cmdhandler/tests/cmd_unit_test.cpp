// Module options, pattern links, event routing without a daemon, the
// command-thread watchdog with register entries of chosen age, what a
// request's charge counts toward the return of memory to the system, and when
// that return runs (on a clock of the test's own).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include "cmd_handler_request_budget.h"
#include "cmd_test_util.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

namespace {

// Each case parses one argument string into a fresh options object and checks three fields. Values
// that are missing, empty, not a number or zero leave the defaults: timeout 0, body limit 64 MiB,
// stop wait 5000 ms. An empty key earlier in the string also leaves the timeout at 0, although a
// valid pair follows it.
TEST(CmdOptions, ParsesTheArgumentString)
{
    // The values expected after parsing `args`; a null `args` checks that parsing a null pointer
    // keeps every default.
    struct Case {
        const char *args;
        uint32_t timeout, max_body, stop_wait;
    } cases[] = {
        {"custom_ipc_conn_timeout=30", 30, 64u << 20, 5000},
        {"foo=1,custom_ipc_conn_timeout=45", 45, 64u << 20, 5000},
        {"custom_ipc_conn_timeout", 0, 64u << 20, 5000},
        {"custom_ipc_conn_timeout=", 0, 64u << 20, 5000},
        {"=5,custom_ipc_conn_timeout=45", 0, 64u << 20, 5000},
        {"custom_ipc_conn_timeout=abc", 0, 64u << 20, 5000},
        {"ipc_max_body=4096,ipc_stop_wait_ms=250", 0, 4096, 250},
        {"ipc_max_body=0", 0, 64u << 20, 5000},
        {"", 0, 64u << 20, 5000},
        {nullptr, 0, 64u << 20, 5000},
    };
    // The trace labels every failure with its argument string; a null pointer is shown as
    // "(null)".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args ? c.args : "(null)");
        // A new object for each case, so the defaults the checks expect come from its constructor
        // and not from an earlier case.
        cmd_handler_options o;
        cmd_handler_parse_options(c.args, o);
        EXPECT_EQ(c.timeout, o.custom_ipc_conn_timeout);
        EXPECT_EQ(c.max_body, o.max_body_bytes);
        EXPECT_EQ(c.stop_wait, o.stop_wait_ms);
    }
    // The keys for connection, notification, budget-wait and send limits are read the same way.
    cmd_handler_options lim;
    cmd_handler_parse_options("ipc_max_conns=4,notify_max_bytes=1000,notify_max_guests=2,ipc_budget_wait_ms=1500,"
                              "ipc_send_timeout_ms=700",
                              lim);
    EXPECT_EQ(4u, lim.max_conns);
    EXPECT_EQ(700u, lim.send_timeout_ms);
    EXPECT_EQ(1500u, lim.budget_wait_ms);
    EXPECT_EQ(1000u, lim.notify_max_bytes);
    EXPECT_EQ(2u, lim.notify_max_guests);
    // Parsing into the same object again yields the defaults even for keys this string leaves out.
    // The budget wait goes from 1500 back to 60000 and the send time-out from 700 back to 0, so
    // each parse resets every field before it reads any pair.
    cmd_handler_parse_options("ipc_max_conns=0,notify_max_bytes=x,notify_max_guests=-1", lim);
    EXPECT_EQ(256u, lim.max_conns);
    EXPECT_EQ(64u << 20, lim.notify_max_bytes);
    EXPECT_EQ(16384u, lim.notify_max_guests);
    EXPECT_EQ(60000u, lim.budget_wait_ms);
    EXPECT_EQ(0u, lim.send_timeout_ms) << "replies follow the connection time-out";
    // Only the first 512 characters are read.
    std::string longArgs = std::string(500, 'x') + "=1,custom_ipc_conn_timeout=77";
    // 500 characters plus "=1," make 503, so the 512-character cut leaves only "custom_ip" of the
    // key. The time-out is never seen and stays 0.
    cmd_handler_options o;
    cmd_handler_parse_options(longArgs.c_str(), o);
    EXPECT_EQ(0u, o.custom_ipc_conn_timeout);
}

TEST(CmdModule, InitSetsTheTimeoutsAndIgnoresUnknownEvents)
{
    tarn_test::LogCapture log;
    // Initialising with a time-out of 30 sets both globals, the custom value and the one the
    // watchdog compares against, and clears the stop flag.
    void *ctx = cmd_handler_module_init("custom_ipc_conn_timeout=30");
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(30u, custom_ipc_conn_timeout);
    EXPECT_EQ(30u, tarn_ipc_conn_timeout);
    EXPECT_EQ(0, am_cmd_handler_stop);
    EXPECT_EQ(CMD_HANDLER_MODULE_ID, cmd_handler_module_id());
    EXPECT_EQ(CMD_HANDLER_MODULE_ID, cmd_handler_module_interested_event());
    tarn_module_operations *ops = get_tarn_operations();
    // The module has no crash hook, and its stop hook is the function that sets the stop flag.
    EXPECT_EQ(nullptr, ops->crash);
    EXPECT_EQ(&cmd_handler_module_notify_stop, ops->notify_stop);

    tarn_event_t *ev = tarn_event_alloc(0);
    // Ids the module does not route are still answered with 0, not with an error.
    for (uint32_t id : {0x00132099u, 0x00119001u, 0x00132007u}) {
        ev->event_id = id;
        EXPECT_EQ(0, cmd_handler_module_receive_event(ctx, ev, nullptr, nullptr));
    }
    // The reload writes a line before and after its work; both are checked.
    ev->event_id = TARN_EVENT_CMDHANDLER_RELOAD_ALL_CONFIG;
    EXPECT_EQ(0, cmd_handler_module_receive_event(ctx, ev, nullptr, nullptr));
    EXPECT_TRUE(log.Contains("cmd_handler_module_receive_event() - reload all config: doing"));
    EXPECT_TRUE(log.Contains("cmd_handler_module_receive_event() - reload all config: done"));
    ev->event_id = TARN_EVENT_CMDHANDLER_SCAN_RESULT;
    EXPECT_EQ(0, cmd_handler_module_receive_event(ctx, ev, nullptr, nullptr));
    EXPECT_TRUE(log.Contains("[qo_am/6] | cmd_handler_module_receive_event() - scan vm result | "));
    tarn_event_release(ev);

    // Stopping sets the flag to 1; the next init clears it again.
    cmd_handler_module_notify_stop(ctx);
    EXPECT_EQ(1, am_cmd_handler_stop);
    cmd_handler_module_destroy(ctx);
    // With no time-out argument the custom value is 0 and the effective time-out falls back to
    // 600.
    ctx = cmd_handler_module_init("");
    EXPECT_EQ(600u, tarn_ipc_conn_timeout);
    EXPECT_EQ(0, am_cmd_handler_stop);
    cmd_handler_module_destroy(ctx);
}

/* Every event id the module routes, each with the line its handler writes
 * at level 6 (or the reload's two lines), written once, and its return
 * value. The events carry nothing, so each handler also meets an empty
 * event. */
TEST(CmdModule, EveryRoutedEventReachesItsHandler)
{
    // The test runs in a temporary current folder, so whatever the handlers do there stays out of
    // the working tree.
    tarn_test::InTempDir cwd;
    const struct {
        uint32_t id;
        const char *text; /* null: the configuration reload */
        int rc;
    } routes[] = {
        {0x0011900C, nullptr, 0},
        {0x0013200E, nullptr, 0},
        {0x0FFFFC07, nullptr, 0},
        {0x00132001, "scan vm started", 0},
        {0x00132002, "scan vm paused", 0},
        {0x00132003, "scan vm resumed", 0},
        {0x00132004, "scan vm stopped", 0},
        {0x00132005, "scan vm stalled", 0},
        {0x00132009, "scan direcotory depth exceeded", 0},
        {0x00132006, "scan vm result", 0},
        {0x0013200A, "scan quarantine full", 0},
        {0x0013200B, "health check category common event", 0},
        {0x0013200C, "pelk connection event", 0},
        {0x0013200D, "get notifications event", 0},
        {0x0013200F, "get ac notifications event", 0},
        {0x00132010, "get ac inv report event", 0},
        {0x00132011, "get rtim report event", 0},
        {0x00132012, "get bm report event", 0},
        {0x00132013, "get check cmd thread status event", 0},
        {0x00132014, "get ImBaselineScanCompleted event", 0},
        {0x00132015, "get ImScanForChangesComplete event", 0},
        {0x00132016, "get IMEventFQ event", 0},
        {0x00132017, "get ImPartialBaselineScanCompleted event", 0},
        {0x00132018, "get suspicious event", 0},
        {0x00132019, "get adc report event", 0},
    };
    // One module context serves every route in turn.
    void *ctx = cmd_handler_module_init("");
    ASSERT_NE(nullptr, ctx);
    for (const auto &r : routes) {
        SCOPED_TRACE(testing::Message() << std::hex << r.id);
        // A capture for each event, so the counts below see only the lines of that one event.
        tarn_test::LogCapture log;
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->event_id = r.id;
        ev->dst_module_id = CMD_HANDLER_MODULE_ID;
        // -7 is neither 0 nor 1, so the check below can tell whether the handler wrote the flag at
        // all.
        int32_t flag = -7; /* the watchdog writes its restart flag here */
        // Only the thread-status check gets a result buffer; every other event is sent as
        // allocated, which is the empty event the comment above means.
        if (r.id == 0x00132013) {
            ev->result = &flag;
            ev->result_size = sizeof(flag);
        }
        EXPECT_EQ(r.rc, cmd_handler_module_receive_event(ctx, ev, nullptr, nullptr));
        // The buffer is the test's own stack variable; it is detached before the event is
        // released.
        ev->result = nullptr;
        tarn_event_release(ev);
        // Handlers with text write their line once at level 6 and never the reload lines. The
        // reload routes (null text) write their two lines once each, at level 5.
        if (r.text) {
            std::string line = std::string("[qo_am/6] | cmd_handler_module_receive_event() - ") + r.text + " | ";
            EXPECT_EQ(1u, log.Count(line)) << log.All();
            EXPECT_EQ(0u, log.Count("reload all config")) << log.All();
        } else {
            EXPECT_EQ(1u, log.Count("[qo_am/5] | cmd_handler_module_receive_event() - reload all config: doing | "))
                << log.All();
            EXPECT_EQ(1u, log.Count("[qo_am/5] | cmd_handler_module_receive_event() - reload all config: done | "));
        }
        // With no command thread registered, nothing is over the time-out, so the flag is set to
        // 0.
        if (r.id == 0x00132013) {
            EXPECT_EQ(0, flag) << "no command thread runs: no restart";
        }
    }
    cmd_handler_module_destroy(ctx);
}

TEST(CmdModule, StateReadyWhileStoppingStartsNoServer)
{
    tarn_test::InTempDir cwd;
    tarn_test::LogCapture log;
    void *ctx = cmd_handler_module_init("");
    // The stop comes before the ready event, so the ready handler must see the stop flag already
    // set.
    cmd_handler_module_notify_stop(ctx);
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->event_id = TARN_EVENT_DISPATCHER_STATE_READY;
    EXPECT_EQ(0, cmd_handler_module_receive_event(ctx, ev, nullptr, nullptr));
    tarn_event_release(ev);
    // A zero thread handle shows that no server thread was created.
    EXPECT_EQ(0u, static_cast<uint64_t>(th_cmd_handler));
    EXPECT_TRUE(log.Contains("cmd_handler_main_thread not started: the module is stopping")) << log.All();
    // The pause gives a wrongly started server time to bind; the socket file still missing then
    // shows none ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(tarn_test::FileExists(QOAM_CMD_SOCKET_NAME));
    cmd_handler_module_destroy(ctx);
}

TEST(CmdModule, PatternLinksAreRebuilt)
{
    // The layout is am beside patterns and elsewhere, so links made from am read
    // "../patterns/<name>".
    tarn_test::TempDir root;
    std::filesystem::create_directories(root.path() / "am");
    std::filesystem::create_directories(root.path() / "patterns");
    std::filesystem::create_directories(root.path() / "elsewhere");
    tarn_test::WriteFile(root.str("patterns/p1.ptn"), "1");
    tarn_test::WriteFile(root.str("patterns/p2.ptn"), "2");
    tarn_test::WriteFile(root.str("am/regular.txt"), "r");
    auto am = root.path() / "am";
    // gone.ptn dangles into ../patterns, p1.ptn is valid, and "other" points outside ../patterns.
    std::filesystem::create_symlink("../patterns/gone.ptn", am / "gone.ptn");
    std::filesystem::create_symlink("../patterns/p1.ptn", am / "p1.ptn");
    std::filesystem::create_symlink("../elsewhere/x", am / "other");

    {
        // The function works relative to the current folder, so it runs from am.
        tarn_test::ScopedCwd cwd(am);
        EXPECT_EQ(0, build_pattern_softlinks());
    }

    // Links into ../patterns are rebuilt from what exists there. Those pointing elsewhere, and
    // regular files, are left as they were.
    EXPECT_FALSE(tarn_test::FileExists((am / "gone.ptn").string())) << "a link into ../patterns is removed";
    EXPECT_EQ("../patterns/p1.ptn", std::filesystem::read_symlink(am / "p1.ptn").string());
    EXPECT_EQ("../patterns/p2.ptn", std::filesystem::read_symlink(am / "p2.ptn").string());
    EXPECT_EQ("../elsewhere/x", std::filesystem::read_symlink(am / "other").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(am / "regular.txt"));

    // A regular file in the way: the failing link's code is returned, and
    // every other name is still linked, whatever the listing's order.
    std::filesystem::remove(am / "p1.ptn");
    // A regular file takes the name p1.ptn, so making that link fails.
    tarn_test::WriteFile((am / "p1.ptn").string(), "mine");
    // Thirty-seven more pattern files make it very likely the blocked name is neither first nor
    // last in the listing, so the loop must go on past a failure.
    for (int i = 3; i < 40; i++)
        tarn_test::WriteFile(root.str("patterns/p" + std::to_string(i) + ".ptn"), "n");
    tarn_test::LogCapture log;
    int rc = 0;
    {
        tarn_test::ScopedCwd cwd(am);
        rc = build_pattern_softlinks();
    }
    // The code of the failed link is returned, even though every other link was made.
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(log.Contains("symlink() failed, rc=-1")) << log.All();
    // The file in the way is neither replaced nor removed.
    EXPECT_EQ("mine", tarn_test::ReadFile((am / "p1.ptn").string()));
    for (int i = 2; i < 40; i++)
        EXPECT_TRUE(std::filesystem::is_symlink(am / ("p" + std::to_string(i) + ".ptn"))) << i;

    // A patterns folder others may write: what is there is not linked
    // (the engine loads its library from what is linked).
    std::filesystem::remove(am / "p1.ptn");
    // Others get write permission on the patterns folder.
    std::filesystem::permissions(root.path() / "patterns", std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    {
        tarn_test::LogCapture refused;
        tarn_test::ScopedCwd cwd(am);
        // A folder others may write is refused as a whole, and -1 is returned.
        EXPECT_EQ(-1, build_pattern_softlinks());
        EXPECT_TRUE(refused.Contains("pattern files not linked: the folder " + root.str("patterns") +
                                     " is writable by group or others"))
            << refused.All();
        // The line tells how such a folder is handled, and no chmod is attempted, so the folder's
        // mode is left as found.
        EXPECT_TRUE(refused.Contains("): it is one of the daemon's own folders, and is replaced, never closed in place"))
            << refused.All();
        EXPECT_FALSE(refused.Contains("chmod")) << refused.All();
    }
    // The old p2.ptn link is gone and nothing new is made: existing links into ../patterns are
    // removed even when linking is refused.
    EXPECT_FALSE(std::filesystem::exists(am / "p1.ptn"));
    EXPECT_FALSE(std::filesystem::is_symlink(am / "p2.ptn"));

    // No ../patterns: nothing to link.
    tarn_test::InTempDir bare;
    // The parent of a fresh temporary folder has no patterns folder; that counts as success, not
    // failure.
    EXPECT_EQ(0, build_pattern_softlinks());
}

// A pattern file in ../patterns that is not the daemon's own (another user's,
// left while the folder was open, or one others may write) is not linked,
// and a line names it; the daemon's own beside it are.
TEST(CmdModule, PatternFilesNotTheDaemonsOwnAreNotLinked)
{
    // Unlike a loose folder, single files that are not the daemon's own are skipped one by one.
    tarn_test::TempDir root;
    const auto am = root.path() / "am", patterns = root.path() / "patterns";
    std::filesystem::create_directories(am);
    std::filesystem::create_directories(patterns);
    tarn_test::WriteFile((patterns / "own.ptn").string(), "own");
    tarn_test::WriteFile((patterns / "loose.ptn").string(), "loose");
    // Mode 0666 makes this file writable by group and others.
    ASSERT_EQ(0, chmod((patterns / "loose.ptn").c_str(), 0666));
    std::vector<std::string> refused = {"loose.ptn is writable by group or others (mode 666)"};
    // Only root can give a file to another owner, so that case is checked only when the test runs
    // as root.
    if (geteuid() == 0) { /* laying another user's file needs root */
        tarn_test::WriteFile((patterns / "other.ptn").string(), "other");
        ASSERT_EQ(0, chown((patterns / "other.ptn").c_str(), tarn_test::kNobody, tarn_test::kNobody));
        refused.push_back("other.ptn is owned by another user (uid 65534)");
    }
    tarn_test::LogCapture log;
    {
        tarn_test::ScopedCwd cwd(am);
        // Refused files still return 0, unlike the refused folder above, which returns -1.
        EXPECT_EQ(0, build_pattern_softlinks());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(am / "own.ptn"));
    for (const char *name : {"loose.ptn", "other.ptn"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(am / name))) << name;
    for (const std::string &fault : refused) {
        // Each refused file must be named on exactly one line, with its reason.
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
                      return l.find("pattern file not linked: ") != std::string::npos &&
                             l.find(fault) != std::string::npos;
                  }))
            << fault << "\n" << log.All();
    }
}

// Wall-clock time in nanoseconds, against which the register entries are given their ages.
uint64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// An entry is over the time-out once its age passes it. A restart is asked only when an over-time
// entry has a code that calls for one: 5 and 7 do here, 18 and 30 do not. The summary's level
// follows: 2 with a restart, 4 when something is over without one, 5 when nothing is over.
TEST(CmdWatchdog, CountsThreadsOverTheTimeout)
{
    // One second in nanoseconds, to turn the ages into created times.
    const uint64_t s = 1000000000ull;
    struct Entry {
        int32_t code;
        uint64_t age_s;
    };
    struct Case {
        const char *what;
        uint32_t timeout;
        std::vector<Entry> entries;
        // For the timeout-30 case, ages 31 and 100 are over and 1 is not, so two are over. Code 7
        // among them asks for the restart.
        int64_t active, over;
        int restart;
        const char *line;
    } cases[] = {
        {"none", 600, {}, 0, 0, 0, nullptr},
        {"601 s with code 5 restarts", 600, {{5, 601}}, 1, 1, 1, "[qo_am/2] | [CmdHandler] IPC info summary: conn_timeout=600, numOfActiveCmdThreads=1, numOfActiveCmdThreadsOverTimeout=1, shouldRestart=1"},
        {"601 s with code 18 does not", 600, {{18, 601}}, 1, 1, 0, "[qo_am/4] | [CmdHandler] IPC info summary"},
        {"601 s with code 30 does not", 600, {{30, 601}}, 1, 1, 0, nullptr},
        {"young threads", 600, {{5, 10}, {7, 599}}, 2, 0, 0, "[qo_am/5] | [CmdHandler] IPC info summary"},
        {"seam: timeout 30", 30, {{7, 31}, {18, 100}, {3, 1}}, 3, 2, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tarn_test::LogCapture log;
        // The watchdog reads this global time-out, so each case sets its own.
        tarn_ipc_conn_timeout = c.timeout;
        // The register is handed the addresses of these entries, which stay alive until they are
        // unregistered at the end of the case.
        std::vector<cmd_thread_info> infos(c.entries.size());
        uint64_t now = NowNs();
        for (size_t i = 0; i < c.entries.size(); ++i) {
            infos[i].code = c.entries[i].code;
            infos[i].created_ns = now - c.entries[i].age_s * s;
            snprintf(infos[i].name, sizeof(infos[i].name), "CMDFD_%.05d", static_cast<int>(i));
            // Made-up thread ids, distinct per entry, serve as the register's keys; no such
            // threads exist.
            cmd_thread_register(static_cast<pthread_t>(0x7000 + i), &infos[i]);
        }
        cmd_handler_ipc_info_t info;
        EXPECT_EQ(0, get_tarn_ipc_cmd_thread_info(&info));
        EXPECT_EQ(c.active, info.numOfActiveCmdThreads);
        EXPECT_EQ(c.over, info.numOfActiveCmdThreadsOverTimeout);
        EXPECT_EQ(c.restart, info.shouldRestart);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.All();
        }

        // The event: the integer result buffer receives the restart flag.
        tarn_event_t *ev = tarn_event_alloc(0);
        // An event without a result buffer is refused with -1.
        EXPECT_EQ(-1, handle_check_cmd_thread_status(ev)) << "no result buffer";
        int32_t flag = -7;
        ev->result = &flag;
        ev->result_size = sizeof(flag);
        ev->event_id = TARN_EVENT_CMDHANDLER_CHECK_CMD_THREADS;
        // The routing does not need the module context for this event, so null is passed.
        EXPECT_EQ(0, cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr));
        EXPECT_EQ(c.restart, flag);
        // The forced-restart line is written only when the restart is asked.
        EXPECT_EQ(c.restart == 1, log.Contains("Forced to restart TARN since one of IPC thread is over timeout."));
        ev->result = nullptr;
        tarn_event_release(ev);
        // Unregistering leaves the register empty for the next case.
        for (size_t i = 0; i < c.entries.size(); ++i)
            cmd_thread_unregister(static_cast<pthread_t>(0x7000 + i));
    }
    EXPECT_EQ(-1, handle_check_cmd_thread_status(nullptr));
    // The default time-out is restored for the tests that follow.
    tarn_ipc_conn_timeout = 600;
}

// An entry created 5 s in the future makes the watchdog take the time again. After the warning,
// the entry still does not count as over the time-out.
TEST(CmdWatchdog, CreatedInTheFutureTakesAFreshClock)
{
    tarn_test::LogCapture log;
    cmd_thread_info info;
    info.code = 5;
    info.created_ns = NowNs() + 5000000000ull;
    cmd_thread_register(static_cast<pthread_t>(0x7100), &info);
    cmd_handler_ipc_info_t out;
    get_tarn_ipc_cmd_thread_info(&out);
    cmd_thread_unregister(static_cast<pthread_t>(0x7100));
    EXPECT_TRUE(log.Contains("Warning: Get a new currentTime.")) << log.All();
    EXPECT_EQ(0, out.numOfActiveCmdThreadsOverTimeout);
}

// What a request freed counts once toward the next return of memory to the
// system: a report its handler charged as it grew is not counted again as
// its reply; the part of a reply nobody charged is.
TEST(CmdRequestBudget, WhatARequestFreedCountsOnce)
{
    constexpr uint64_t kBudget = 1ull << 30; /* trims once 64 MiB are pending: none here */
    const struct {
        const char *what;
        uint64_t charged_as_it_ran, reply, counted;
    } cases[] = {
        {"a report charged as it grew", 4096, 4096, 1000 + 4096},
        {"a reply nobody charged", 0, 4096, 1000 + 4096},
        {"a reply larger than what was charged for it", 1024, 4096, 1000 + 4096},
        {"no reply", 0, 0, 1000},
    };
    // The count is 1000 for the request plus the larger of what was charged and the reply. For
    // example, 1024 charged and a 4096 reply add 1024 plus the uncharged 3072, giving 1000 + 4096.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The pending total is shared by the whole process, so only its growth during the case is
        // compared.
        const uint64_t before = cmd_ipc::MemoryFreedPending();
        {
            cmd_ipc::RequestCharge charge(kBudget);
            ASSERT_EQ(cmd_ipc::Admission::kGranted, charge.Acquire(1000, -1, 0, 1, 0));
            {
                // While this scope lasts, cmd_request_add_budget charges the request held by
                // `charge`.
                cmd_ipc::RequestCharge::WhileHandled handled(charge);
                ASSERT_TRUE(cmd_request_add_budget(c.charged_as_it_ran));
            }
            // The reply's size is given before the charge goes out of scope and is counted.
            charge.ReplyWritten(c.reply);
        }
        EXPECT_EQ(before + c.counted, cmd_ipc::MemoryFreedPending());
    }
}

// The return of freed memory on a clock and a trim of the test's own.
class MemoryReturnTest : public ::testing::Test {
protected:
    using Clock = cmd_ipc::MemoryReturn::Clock;
    static constexpr uint64_t kMiB = 1u << 20;
    static constexpr uint64_t kBudget = 256 * kMiB; /* margin 64 MiB */
    static constexpr std::chrono::milliseconds kIdle{500};

    // Static functions, so their addresses can be handed to MemoryReturn as plain function
    // pointers on the test's own clock.
    static Clock::time_point Now() { return now; }
    static void Trim() { ++trims; }
    void SetUp() override
    {
        now = Clock::time_point() + std::chrono::hours(1);
        trims = 0;
    }
    /* A first trim, so that the gap runs from here. */
    void TrimmedJustNow()
    {
        // Freeing the whole budget trims at once, as asserted, and that trim starts the gap.
        memory.Freed(kBudget, kBudget);
        ASSERT_EQ(1, trims);
        trims = 0;
    }
    static void Advance(std::chrono::milliseconds ms) { now += ms; }

    // Static members shared by every test; SetUp resets both.
    static inline Clock::time_point now;
    static inline int trims = 0;
    cmd_ipc::MemoryReturn memory{&Now, &Trim};
};

// A trim that falls due within the gap is not dropped: it runs once the gap
// has passed, though connections stay open and no further request comes,
// and the server loop is told when to look again.
TEST_F(MemoryReturnTest, ADueTrimRunsOnceItsGapHasPassed)
{
    // The gap here is 1000 ms. The trim is at t=0, the memory is freed at 100 ms, and the gap ends
    // 900 ms later, beyond the 500 ms wait. At 600 ms, 400 ms are left; at 1000 ms the trim runs.
    TrimmedJustNow();
    Advance(std::chrono::milliseconds(100));
    memory.Freed(100 * kMiB, kBudget);
    EXPECT_EQ(0, trims) << "within the gap";
    EXPECT_EQ(100 * kMiB, memory.Pending());
    // Tick returns how long the loop may wait: its usual wait, or less when the gap ends sooner.
    EXPECT_EQ(kIdle, memory.Tick(true, kIdle)) << "the gap's end is further than the loop's usual wait";
    Advance(std::chrono::milliseconds(500));
    EXPECT_EQ(std::chrono::milliseconds(400), memory.Tick(true, kIdle)) << "the loop wakes when the gap ends";
    EXPECT_EQ(0, trims);
    Advance(std::chrono::milliseconds(400));
    EXPECT_EQ(kIdle, memory.Tick(true, kIdle));
    EXPECT_EQ(1, trims) << "connections open, no request since";
    // A trim clears what was pending, so later ticks have nothing left to return.
    EXPECT_EQ(0u, memory.Pending());
    Advance(std::chrono::seconds(5));
    memory.Tick(true, kIdle);
    EXPECT_EQ(1, trims) << "once";
}

// What is pending under the margin stays while connections are open, and
// goes back once none is, after the gap.
TEST_F(MemoryReturnTest, WhatIsPendingUnderTheMarginGoesBackWhenNoConnectionIsOpen)
{
    // 8 MiB is under the 64 MiB margin, so open connections keep it pending even after the gap has
    // passed.
    TrimmedJustNow();
    memory.Freed(8 * kMiB, kBudget);
    Advance(std::chrono::seconds(2));
    EXPECT_EQ(kIdle, memory.Tick(true, kIdle));
    EXPECT_EQ(0, trims) << "under the margin, connections open";
    memory.Freed(8 * kMiB, kBudget);
    EXPECT_EQ(0, trims);
    // With no connection open, the 16 MiB pending go back at once, since the gap is long over.
    EXPECT_EQ(kIdle, memory.Tick(false, kIdle));
    EXPECT_EQ(1, trims);
    memory.Freed(8 * kMiB, kBudget);
    // That trim starts a new 1000 ms gap, shorter than the 5000 ms asked for, so the loop is told
    // to wake after 1000 ms.
    EXPECT_EQ(std::chrono::milliseconds(1000), memory.Tick(false, std::chrono::milliseconds(5000)))
        << "the gap holds for it too";
    EXPECT_EQ(1, trims);
}

// Within the gap, a request about to take memory has what is pending handed
// back first when, beside the charges, it would pass the budget and the
// margin; not otherwise, so that a steady load of small requests does not
// trim on each of them.
TEST_F(MemoryReturnTest, ARequestThatWouldPassTheBudgetAndTheMarginHasPendingMemoryReturnedFirst)
{
    // A trim happens only when something is pending and the memory in use plus the pending memory
    // exceeds budget plus margin, 256 + 64 = 320 MiB. For example, 250 + 250 = 500 trims; 64 + 256
    // = 320 does not; one byte more does.
    const struct {
        const char *what;
        uint64_t pending, in_use;
        int trims;
    } cases[] = {
        {"a large request after a large one", 250 * kMiB, 250 * kMiB, 1},
        {"the charges and what is pending at budget and margin", 64 * kMiB, 256 * kMiB, 0},
        {"a byte past them", 64 * kMiB, 256 * kMiB + 1, 1},
        {"small requests with much pending, the budget free", 300 * kMiB, 10 * kMiB, 0},
        {"nothing pending", 0, 256 * kMiB, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new MemoryReturn for each case, so no pending total or gap carries over from another
        // case.
        cmd_ipc::MemoryReturn fresh{&Now, &Trim};
        fresh.Freed(kBudget, kBudget);
        trims = 0;
        // 10 ms on, still within the gap, so freeing alone cannot trim.
        Advance(std::chrono::milliseconds(10));
        fresh.Freed(c.pending, kBudget);
        ASSERT_EQ(0, trims);
        fresh.MakeRoom(c.in_use, kBudget);
        EXPECT_EQ(c.trims, trims);
        // After a trim nothing is pending; otherwise the whole pending amount remains.
        EXPECT_EQ(c.trims ? 0 : c.pending, fresh.Pending());
    }
}

} // namespace
