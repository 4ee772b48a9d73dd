// The health-check engine's probe thread and the fail-open monitor, driven
// by probe callbacks of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_healthcheck.h"
#include "tarn_test/wait.h"

namespace {

using tarn_test::WaitFor;

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<int> g_statuses;  // outcomes that reached the router
bool g_shouldRun = true;
bool g_block = false;         // the probe waits while set
std::atomic<int> g_probes{0};
std::atomic<bool> g_inProbe{false};

int Router(tarn_event_t *ev, void **, uint64_t *)
{
    if (ev->event_id == TARN_EVENT_CMDHANDLER_HEALTH_CHECK && ev->dst_module_id == TARN_MODULE_CMDHANDLER) {
        std::lock_guard<std::mutex> g(g_mu);
        g_statuses.push_back(static_cast<hc_cat_common *>(ev->payload)->status);
    }
    return 0;
}

bool ShouldRun()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_shouldRun;
}

void *Probe(hc_result_t *r)
{
    g_inProbe = true;
    g_probes.fetch_add(1);
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return !g_block; });
    r->status = 1;
    g_inProbe = false;
    return nullptr;
}

size_t Outcomes()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_statuses.size();
}

TEST(HealthCheckEngine, ProbesRegisteredServicesOnRequest)
{
    ASSERT_NE(nullptr, init_tarn_ctx());
    tarn_event_router_fn saved = tarn_event_set_router(Router);
    HCEngine *hc = HCEngine::GetInstance();
    hc_srv_data_t srv;
    hc->InitHCSrvData(0, 0, &srv, Probe, ShouldRun);
    EXPECT_FALSE(hc->RegisterSrv(nullptr));
    ASSERT_TRUE(hc->RegisterSrv(&srv));

    // Asked before the engine runs: the round comes once it starts.
    DoHealthCheck();
    EXPECT_EQ(0, g_probes.load());
    ASSERT_EQ(0, InitHCEngine());
    EXPECT_EQ(1, HCEngineIsStarted());
    ASSERT_TRUE(WaitFor([] { return Outcomes() == 1; }));
    EXPECT_EQ(1, g_probes.load());
    // The outcome is in before its round is counted.
    ASSERT_TRUE(WaitFor([&] { return hc->RoundCount() == 1; }));

    // A service that declines is skipped: no probe, no outcome.
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_shouldRun = false;
    }
    uint64_t rounds = hc->RoundCount();
    DoHealthCheck();
    ASSERT_TRUE(WaitFor([&] { return hc->RoundCount() == rounds + 1; }));
    EXPECT_EQ(1, g_probes.load());
    EXPECT_EQ(1u, Outcomes());
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_shouldRun = true;
        g_block = true;
    }

    // Unregistering waits for the probe that runs.
    DoHealthCheck();
    ASSERT_TRUE(WaitFor([] { return g_inProbe.load(); }));
    std::atomic<bool> unregistered{false};
    std::thread t([&] {
        EXPECT_TRUE(hc->UnregisterSrv(&srv));
        unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unregistered.load());
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_block = false;
    }
    g_cv.notify_all();
    t.join();
    EXPECT_FALSE(g_inProbe.load());
    EXPECT_FALSE(hc->UnregisterSrv(&srv));

    FiniHCEngine();
    EXPECT_EQ(0, HCEngineIsStarted());
    WaitFor([] { return Outcomes() == 2; });
    tarn_event_set_router(saved);
}

std::atomic<bool> g_serviceUp{false};
std::atomic<int> g_failOpenProbes{0};

bool FailOpenProbe()
{
    g_failOpenProbes.fetch_add(1);
    return g_serviceUp.load();
}

TEST(HealthCheckMonitor, FailsOpenOnRepeatedFailuresAndEndsWhenTheServiceAnswers)
{
    // A window long enough that three failures in a row always fall in it,
    // however the machine schedules this thread.
    HCMonitorThread::SetTestPeriods(2000, 20, 5);
    HCMonitorThread m;
    m.SetThreadName("TestMonitorMT");
    m.SetFailOpenCallback(FailOpenProbe);
    ASSERT_TRUE(m.ThreadStart());

    // Two failures, then the window passes: the count starts again.
    m.IncreaseFailureCount();
    m.IncreaseFailureCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    m.IncreaseFailureCount();
    EXPECT_FALSE(m.IsFailOpened());
    m.IncreaseFailureCount();
    m.IncreaseFailureCount();
    EXPECT_TRUE(m.IsFailOpened());
    EXPECT_EQ(1u, m.State());

    // While the service is down the monitor keeps asking; failures add nothing.
    ASSERT_TRUE(WaitFor([] { return g_failOpenProbes.load() >= 2; }));
    m.IncreaseFailureCount();
    EXPECT_TRUE(m.IsFailOpened());
    g_serviceUp = true;
    m.SendSignal();
    ASSERT_TRUE(WaitFor([&] { return !m.IsFailOpened(); }));
    EXPECT_EQ(0u, m.State());

    m.ThreadStop();
    EXPECT_FALSE(m.IsRunning());
    HCMonitorThread::SetTestPeriods(0, 0, 0);
}

} // namespace
