// The module as the daemon loads it: libtarn_cmdhandler.so through the module
// manager, beside the event dispatcher stand-in.
#include <gtest/gtest.h>

#include "cmd_test_util.h"
#include "tarn_event_dispatch.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace {

modtest::ModuleRoot g_root({"libtarn_dispatcher.so", "libtarn_cmdhandler.so"});

constexpr uint32_t kDispatcher = 0x00119000, kCmd = 0x00132000;

void Send(uint32_t dst, uint32_t id, bool sync)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = dst;
    ev->src_module_id = 0x00100400;
    ev->event_id = id;
    if (sync)
        send_tarn_event_sync(ev);
    else
        send_tarn_event_async(ev);
    tarn_event_release(ev);
}

TEST(CmdModuleLifeCycle, SubscribesStartsTheServerOnStateReadyAndStopsInOrder)
{
    tarn_test::InTempDir cwd;
    ASSERT_NE(nullptr, init_tarn_ctx());
    tarn_test::LogCapture log;
    ASSERT_TRUE(cmdtest::LoadModules({{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
                                      {"CORE", "libtarn_cmdhandler.so", kCmd, "custom_ipc_conn_timeout=30"}}));
    // The dump is delivered on a pool thread, which writes one line after
    // another: it is whole once no event is pending.
    EventDispatchDump();
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    EXPECT_TRUE(log.Contains("[DISPATCHER] Event 0x0011900c -> module 0x00132000 (priority=2, mode=1, flag=0)"))
        << log.All();
    EXPECT_TRUE(log.Contains("[DISPATCHER] Event 0x00119016 -> module 0x00132000 (priority=1, mode=1, flag=0)"));

    // The reload the daemon sends at start.
    Send(kCmd, TARN_EVENT_CMDHANDLER_RELOAD_ALL_CONFIG, true);
    EXPECT_TRUE(log.Contains("reload all config: done"));

    // No server before "state ready".
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(tarn_test::FileExists(QOAM_CMD_SOCKET_NAME));
    Send(kDispatcher, TARN_EVENT_DISPATCHER_STATE_READY, false);
    ASSERT_TRUE(tarn_test::WaitFor([] { return tarn_test::FileExists(QOAM_CMD_SOCKET_NAME); }));
    EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains("Create cmd_handler_main_thread to accept IPC commands"); }));
    // A second "state ready" starts no second server.
    Send(kDispatcher, TARN_EVENT_DISPATCHER_STATE_READY, true);
    EXPECT_TRUE(log.Contains("cmd_handler_main_thread is already running"));

    std::string path = (std::filesystem::current_path() / QOAM_CMD_SOCKET_NAME).string();
    amcmd::Client c;
    /* The file appears at bind, a moment before listen. */
    ASSERT_TRUE(tarn_test::WaitFor([&] { return c.Connect(path); })) << c.Error();
    c.SetTimeoutMs(5000);
    amcmd::Reply r;
    ASSERT_TRUE(c.Request(QOAM_CMD_GET_QOVA_STATUS, "", "", r)) << c.Error();
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("<QovaStatus qoamModulesReady=\"true\"/>", r.body);
    ASSERT_TRUE(c.Request(99, "", "", r));
    EXPECT_EQ(-1, r.result);

    // The watchdog event through the module manager: one young connection.
    tarn_event_t *ev = tarn_event_alloc(0);
    int32_t restart = -1;
    ev->dst_module_id = kCmd;
    ev->event_id = TARN_EVENT_CMDHANDLER_CHECK_CMD_THREADS;
    ev->result = &restart;
    ev->result_size = sizeof(restart);
    void *res = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(0, ModuleMgr::GetInstance()->HandleEvent(ev, &res, &size));
    EXPECT_EQ(0, restart);
    EXPECT_TRUE(log.Contains("[CmdHandler] IPC info summary: conn_timeout=30, numOfActiveCmdThreads=1"))
        << log.All();
    ev->result = nullptr;
    tarn_event_release(ev);

    // Stop: the open connection is ended, the server thread joined, the
    // subscriptions withdrawn, all before the module is unloaded.
    ModuleMgr::GetInstance()->StopAllModules();
    // Ended by the stop: left to itself it would have ended by its 3 s idle
    // time-out, with this line.
    EXPECT_FALSE(log.Contains("no complete request header within")) << log.All();
    EXPECT_TRUE(c.WaitClosed(100));
    amcmd::Client late;
    EXPECT_FALSE(late.Connect(path));
    // Stopped before the dispatcher (higher id first), so the dispatcher
    // still took the withdrawal.
    EXPECT_TRUE(log.Contains("Send unregister event to Event Dispatcher successfully: moduleID=0x00132000"));
    cmdtest::UnloadModules();
}

// A store cut short (a crash between writing the temporary document and
// renaming it) leaves the temporary file: the next start removes it, and
// only it.
TEST(CmdModuleLifeCycle, StartSweepsWhatStoresCutShortLeft)
{
    tarn_test::InTempDir cwd;
    namespace fs = std::filesystem;
    fs::create_directories("am");
    fs::create_directories("guests/g1");
    fs::create_directories("guests/g2");
    tarn_test::WriteFile("am/amgblcfg.xml", "<AmGlobalConfig/>");
    tarn_test::WriteFile("am/amgblcfg.xml.tmp", "<AmGlobalCon");
    tarn_test::WriteFile("guests/g1/amvmcfg.xml", "<AmSecurityConfig/>");
    tarn_test::WriteFile("guests/g1/amvmcfg.xml.tmp", "<AmSecu");
    tarn_test::WriteFile("guests/g2/other.tmp", "not a store's");
    tarn_test::WriteFile("guests/a-file", "not a guest folder");
    tarn_test::WriteFile("am/BrambleListCDF.dat", "old list");
    tarn_test::WriteFile("am/BrambleListCDF.tmp", "cut");
    tarn_test::WriteFile("am/BrambleListUDF.tmp", "cut");
    fs::current_path("am");
    ASSERT_NE(nullptr, init_tarn_ctx());
    tarn_test::LogCapture log;
    ASSERT_TRUE(cmdtest::LoadModules({{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
                                      {"CORE", "libtarn_cmdhandler.so", kCmd, ""}}));
    fs::current_path("..");
    EXPECT_FALSE(fs::exists("am/amgblcfg.xml.tmp"));
    EXPECT_FALSE(fs::exists("guests/g1/amvmcfg.xml.tmp"));
    EXPECT_EQ("<AmGlobalConfig/>", tarn_test::ReadFile("am/amgblcfg.xml"));
    EXPECT_EQ("<AmSecurityConfig/>", tarn_test::ReadFile("guests/g1/amvmcfg.xml"));
    EXPECT_TRUE(fs::exists("guests/g2/other.tmp"));
    EXPECT_FALSE(fs::exists("am/BrambleListCDF.tmp"));
    EXPECT_FALSE(fs::exists("am/BrambleListUDF.tmp"));
    EXPECT_EQ("old list", tarn_test::ReadFile("am/BrambleListCDF.dat"));
    EXPECT_TRUE(log.Contains("removed BrambleListUDF.tmp, left by a store that was cut short"));
    EXPECT_TRUE(log.Contains("removed amgblcfg.xml.tmp, left by a store that was cut short")) << log.All();
    EXPECT_TRUE(log.Contains("removed ../guests/g1/amvmcfg.xml.tmp, left by a store that was cut short"));
    EXPECT_FALSE(log.Contains("could not remove")) << "a file beside the guest folders holds no leftover";
    ModuleMgr::GetInstance()->StopAllModules();
    cmdtest::UnloadModules();
}

} // namespace
