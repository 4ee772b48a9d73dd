// Reloading a module while events run into it: no delivery may run in code
// or a context that the unload has freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "modules_test_util.h"
#include "tarn_event.h"
#include "tarn_event_dispatch.h"
#include "tarn_feature_mgr.h"
#include "tarn_module_mgr.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace {

modtest::ModuleRoot g_root;

constexpr uint32_t kA = 0x00A01000;
constexpr uint32_t kDispatcher = 0x00119000;
constexpr uint32_t kSubscribed = 0x00A0F002;

class ModuleReloadTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override
    {
        EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
        ModuleMgr::GetInstance()->SetUnloadWaitTimeoutMs(30000);
        Reset();
    }
    static void Reset()
    {
        ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
        FeatureMgr::GetInstance()->ClearFeatureSetMap();
        FeatureMgr::GetInstance()->ClearModuleInfoMap();
        FeatureMgr::GetInstance()->Init(0, false);
    }
    void Start(const std::string &probeArgs)
    {
        std::string xml = "<M><P><F name=\"CORE\">"
                          "<X name=\"libtarn_dispatcher.so\" id=\"119000\"/>"
                          "<X name=\"libtarn_probe_a.so\" id=\"A01000\" args=\"" +
                          probeArgs + "\"/></F></P></M>";
        ASSERT_TRUE(modtest::WriteMapping(xml));
        ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
        ASSERT_TRUE(mm->Init());
        ASSERT_TRUE(mm->InitAllModules());
        ASSERT_TRUE(mm->StartAllModules());
    }
    static void Send(uint32_t dst, uint32_t id, bool sync)
    {
        tarn_event_t *ev = tarn_event_alloc(0);
        ASSERT_NE(nullptr, ev);
        ev->dst_module_id = dst;
        ev->src_module_id = 0x0000BEEF;
        ev->event_id = id;
        if (sync)
            send_tarn_event_sync(ev);
        else
            send_tarn_event_async(ev);
        tarn_event_release(ev);
    }

    // True once the probe recorded the event as come in.
    bool EventInside(const std::string &line) const
    {
        return tarn_test::WaitFor([&] {
            for (const std::string &l : tarn_test::ReadLines(cwd.dir().str("calls.log")))
                if (l.find(line) != std::string::npos)
                    return true;
            return false;
        });
    }

    ModuleMgr *mm = ModuleMgr::GetInstance();
    tarn_test::InTempDir cwd;
};

TEST_F(ModuleReloadTest, EightSendersWhileTheModuleIsReloaded)
{
    Start("event_sleep_us=50,answer=1,subscribe=0x00A0F002");
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            for (long i = 0; !stop.load(); ++i) {
                switch ((i + t) % 3) {
                case 0:
                    Send(kA, 0x00A01001, true);
                    break;
                case 1:
                    Send(kDispatcher, kSubscribed, true);
                    break;
                default:
                    Send(kA, 0x00A01002, false);
                    break;
                }
                sent.fetch_add(1);
            }
        });
    }
    // Reloads go on until the senders had their share too, however the
    // machine hands out its processors.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int reloads = 0;
    for (; (reloads < 40 || sent.load() <= 40) && std::chrono::steady_clock::now() < limit; ++reloads) {
        ASSERT_TRUE(mm->ReloadModule(kA));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    for (auto &th : senders)
        th.join();
    EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
    EXPECT_TRUE(mm->IsModuleStarted(kA));
    EXPECT_GT(sent.load(), 40);
}

TEST_F(ModuleReloadTest, AnEventThatOutlivesTheWaitKeepsTheModuleMapped)
{
    // The event stays inside until the test lets it go, after the reload.
    const std::string release = cwd.dir().str("release");
    Start("event_hold=" + release + ",record=" + cwd.dir().str("calls.log"));
    mm->SetUnloadWaitTimeoutMs(50);
    std::thread sender([] { Send(kA, 0x00A01003, true); });
    EXPECT_TRUE(EventInside("event id=0x00a01003"));
    tarn_test::LogCapture log;
    EXPECT_TRUE(mm->ReloadModule(kA));
    tarn_test::WriteFile(release, "");
    sender.join();
    const std::string path = g_root.Lib("libtarn_probe_a.so");
    EXPECT_TRUE(log.Contains("[MODULE] Wait for 1 event(s) to leave module " + path)) << log.All();
    EXPECT_TRUE(log.Contains("[MODULE] 1 event(s) still inside module " + path + " after 50 ms")) << log.All();
    EXPECT_TRUE(log.Contains("[MODULE] Module " + path + " left loaded in memory: not destroyed, not closed"))
        << log.All();
    EXPECT_TRUE(mm->IsModuleStarted(kA));
    // The reloaded instance works.
    Send(kA, 0x00A01004, true);
}

TEST_F(ModuleReloadTest, UnloadWaitsForAnEventInside)
{
    // The handler queries the manager while the unload waits for it: the
    // wait must not hold the lock those queries take.
    // The event is let go only once the unload waits for it, so the reload
    // finds it inside however slow the machine.
    const std::string release = cwd.dir().str("release");
    Start("event_hold=" + release + ",query_mgr=1,record=" + cwd.dir().str("calls.log"));
    mm->SetUnloadWaitTimeoutMs(30000);
    std::thread sender([] { Send(kA, 0x00A01005, true); });
    EXPECT_TRUE(EventInside("event id=0x00a01005"));
    tarn_test::LogCapture log;
    std::thread releaser([&] {
        EXPECT_TRUE(tarn_test::WaitFor([&] { return log.Contains("to leave module"); }));
        tarn_test::WriteFile(release, "");
    });
    EXPECT_TRUE(mm->ReloadModule(kA));
    releaser.join();
    sender.join();
    EXPECT_TRUE(log.Contains("to leave module")) << log.All();
    EXPECT_FALSE(log.Contains("still inside")) << log.All();
    // The event finished before the module was destroyed.
    std::vector<std::string> calls = tarn_test::ReadLines(cwd.dir().str("calls.log"));
    auto at = [&](const std::string &what) {
        return std::find(calls.begin(), calls.end(), "0x00a01000 " + what) - calls.begin();
    };
    ASSERT_LT(at("done id=0x00a01005"), static_cast<long>(calls.size()));
    // Stopped by then: the unload clears the flag before it waits.
    EXPECT_LT(at("query started=0 ready=0"), at("destroy"));
    EXPECT_LT(at("done id=0x00a01005"), at("destroy"));
}

} // namespace
