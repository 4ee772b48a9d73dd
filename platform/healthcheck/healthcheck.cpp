/*
 * Runs registered health-check services on a single probe thread and tracks per-service failures
 * to decide when to fail open. DoHealthCheck flags a request; the HCEngine singleton's thread then
 * runs one round, calling each service's should_run and check and sending each outcome
 * asynchronously to the command handler as an event. Services are hc_srv_data_t records shared by
 * pointer under m_mutex, and UnregisterSrv waits out a probe that is already running. Each
 * HCMonitorThread counts failures within a sliding window, switches to fail-open state at a
 * threshold, then probes through its callback until the callback succeeds. All monitors share the
 * window and period settings, which tests can override.
 */
#include "tarn_healthcheck.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_ids.h"
#include "tarn_log.h"

namespace {

std::atomic<int> g_checkCalls{0};

// Process-wide values read by every HCMonitorThread at each use, so SetTestPeriods takes effect on
// threads already running.
std::atomic<uint32_t> g_failWindowMs{HCMonitorThread::DefaultFailWindowMs};
std::atomic<uint32_t> g_retryPeriodMs{HCMonitorThread::DefaultRetryPeriodMs};
std::atomic<uint32_t> g_minProbeGapMs{HCMonitorThread::DefaultMinProbeGapMs};

/* Hands the outcome to the command channel; the event owns the record. */
void SendOutcome(hc_result_t &result)
{
    // The message is consumed on every path: freed if allocation fails, otherwise moved into the
    // record.
    auto *hc = static_cast<hc_cat_common *>(calloc(1, sizeof(hc_cat_common)));
    tarn_event_t *ev = hc ? tarn_event_alloc(0) : nullptr;
    if (!ev) {
        TARN_LOG(3, "[HealthCheck] Can not allocate the health-check event");
        free(hc);
        free(result.message);
        result.message = nullptr;
        return;
    }
    hc->status = result.status;
    hc->text = result.message;
    result.message = nullptr;
    ev->dst_module_id = TARN_MODULE_CMDHANDLER;
    ev->src_module_id = TARN_MODULE_DAEMON;
    ev->event_id = TARN_EVENT_CMDHANDLER_HEALTH_CHECK;
    ev->payload = hc;
    ev->payload_size = sizeof(*hc);
    ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_hc_cat_common);
    send_tarn_event_async(ev);
    tarn_event_release(ev);
}

} // namespace

HCEngine *HCEngine::GetInstance()
{
    /* Never destroyed: modules may unregister during process exit. */
    static HCEngine *engine = new HCEngine();
    return engine;
}

void HCEngine::InitHCSrvData(int32_t type, int32_t category, hc_srv_data_t *data, hc_check_fn check,
                             hc_should_run_fn should_run)
{
    // The whole record is reset first, so registered returns to 0 and any other fields to their
    // defaults.
    if (!data)
        return;
    *data = hc_srv_data_t{};
    data->type = type;
    data->category = category;
    data->check = check;
    data->should_run = should_run;
}

bool HCEngine::RegisterSrv(hc_srv_data_t *data)
{
    if (!data || !data->check)
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    // A pointer already in the list is not added twice, but registered is set to 1 again either
    // way.
    if (std::find(m_services.begin(), m_services.end(), data) == m_services.end())
        m_services.push_back(data);
    data->registered = 1;
    return true;
}

bool HCEngine::UnregisterSrv(hc_srv_data_t *data)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = std::find(m_services.begin(), m_services.end(), data);
    if (it == m_services.end())
        return false;
    m_services.erase(it);
    data->registered = 0;
    // Waits until the probe thread is no longer running this service, so on return its functions
    // will not be called again. This means it must not be called from that service's own check or
    // should_run, because the probe thread would then wait for itself.
    m_cv.wait(lock, [&] { return m_running != data; });
    return true;
}

int HCEngine::Start()
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Calling Start again while the thread exists does nothing and still reports success.
    if (m_thread.joinable())
        return 0;
    // m_stop is reset here so a Start after Stop gets a running thread again.
    m_stop = false;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        TARN_LOG(3, "[HealthCheck] Can not start the probe thread");
        return -1;
    }
    m_started.store(true);
    return 0;
}

void HCEngine::Stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
        m_started.store(false);
        // The thread is moved out under the lock and joined after releasing it, because Run needs
        // the lock to wake up and return.
        t = std::move(m_thread);
    }
    m_cv.notify_all();
    if (t.joinable())
        t.join();
}

void HCEngine::RequestCheck()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // Requests coalesce: several calls before the thread wakes produce a single round.
        m_requested = true;
    }
    m_cv.notify_all();
}

void HCEngine::Run()
{
    pthread_setname_np(pthread_self(), "HCEngine");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stop || m_requested; });
        if (m_stop)
            return;
        // The flag is cleared before the round, so a request that arrives during the round causes
        // one more round.
        m_requested = false;
        RunRound(lock);
        m_rounds.fetch_add(1);
    }
}

/* Called with the lock held; each probe runs without it. A service
 * unregistered meanwhile is skipped; UnregisterSrv waits for a probe that
 * already began. */
void HCEngine::RunRound(std::unique_lock<std::mutex> &lock)
{
    // The loop walks over a copy because the lock is dropped around each probe and the list may
    // change in the meantime.
    std::vector<hc_srv_data_t *> round = m_services;
    for (hc_srv_data_t *s : round) {
        // Stop is checked only between probes; a probe already started runs to completion.
        if (m_stop)
            break;
        if (std::find(m_services.begin(), m_services.end(), s) == m_services.end())
            continue;
        m_running = s;
        lock.unlock();
        // A service without should_run is always probed.
        if (!s->should_run || s->should_run()) {
            hc_result_t result{0, nullptr};
            s->check(&result);
            SendOutcome(result);
        }
        lock.lock();
        m_running = nullptr;
        // Wakes UnregisterSrv callers that are waiting for this probe to finish.
        m_cv.notify_all();
    }
}

HCMonitorThread::~HCMonitorThread()
{
    ThreadStop();
}

void HCMonitorThread::SetTestPeriods(uint32_t failWindowMs, uint32_t retryPeriodMs, uint32_t minProbeGapMs)
{
    // A zero argument restores the default rather than setting a zero period.
    g_failWindowMs.store(failWindowMs ? failWindowMs : DefaultFailWindowMs);
    g_retryPeriodMs.store(retryPeriodMs ? retryPeriodMs : DefaultRetryPeriodMs);
    g_minProbeGapMs.store(minProbeGapMs ? minProbeGapMs : DefaultMinProbeGapMs);
}

bool HCMonitorThread::ThreadStart()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_thread.joinable())
        return true;
    m_stop = false;
    m_signalled = false;
    m_failures.clear();
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        TARN_LOG(3, "[HealthCheck] Can not start the monitor thread %s", m_name.c_str());
        return false;
    }
    return true;
}

void HCMonitorThread::ThreadStop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
        t = std::move(m_thread);
    }
    m_cv.notify_all();
    if (t.joinable())
        t.join();
}

void HCMonitorThread::SendSignal()
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_signalled = true;
    }
    m_cv.notify_all();
}

void HCMonitorThread::IncreaseFailureCount()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (IsFailOpened())
        return;
    auto now = std::chrono::steady_clock::now();
    auto window = std::chrono::milliseconds(g_failWindowMs.load());
    // Sliding window. With a 1000 ms window and failures at 0, 400 and 1300 ms, the failure at 0
    // is dropped at 1300 because 1300 ms exceeds 1000 ms, leaving two failures in the window.
    while (!m_failures.empty() && now - m_failures.front() > window)
        m_failures.pop_front();
    m_failures.push_back(now);
    if (static_cast<int>(m_failures.size()) >= FailOpenThreshold) {
        m_failures.clear();
        m_state.store(1);
        TARN_LOG(3, "[HealthCheck] %s: %d failures within %u ms, fail open", m_name.c_str(), FailOpenThreshold,
                 g_failWindowMs.load());
        m_cv.notify_all();
    }
}

void HCMonitorThread::Run()
{
    // Linux limits thread names to 15 characters plus the terminating NUL.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(m_mutex);
    auto lastProbe = std::chrono::steady_clock::time_point{};
    while (!m_stop) {
        if (!IsFailOpened()) {
            /* Nothing to probe; IncreaseFailureCount switches state without
             * waking us, a signal or the retry period brings us back. */
            m_cv.wait_for(lock, std::chrono::milliseconds(g_retryPeriodMs.load()),
                          [this] { return m_stop || m_signalled; });
            // A signal received while not in fail-open state is discarded, so it cannot trigger an
            // immediate probe later.
            m_signalled = false;
            continue;
        }
        // lastProbe starts at the clock's epoch, so the first probe is not delayed by the gap. For
        // example, with a 1000 ms gap, a signal 200 ms after the last probe still waits until 1000
        // ms.
        auto gapEnd = lastProbe + std::chrono::milliseconds(g_minProbeGapMs.load());
        auto retryEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_retryPeriodMs.load());
        m_cv.wait_until(lock, retryEnd, [this] { return m_stop || m_signalled; });
        if (m_stop)
            break;
        // This wait watches only for stop, so a signal cannot shorten the minimum gap between
        // probes.
        m_cv.wait_until(lock, gapEnd, [this] { return m_stop; });
        if (m_stop)
            break;
        m_signalled = false;
        // The callback is copied under the lock and called without it, so it may take time or call
        // SendSignal or IncreaseFailureCount, both of which lock m_mutex.
        FailOpenCallback cb = m_callback;
        lock.unlock();
        bool up = cb && cb();
        lock.lock();
        lastProbe = std::chrono::steady_clock::now();
        // On a failed probe the state stays fail-open and the loop waits for the next signal or
        // retry period.
        if (up) {
            m_failures.clear();
            m_state.store(0);
            TARN_LOG(4, "[HealthCheck] %s: service answers again, fail open ended", m_name.c_str());
        }
    }
}

extern "C" int InitHCEngine(void)
{
    // Test hook: a non-zero value is returned without starting the engine, while "0" or
    // non-numeric text is ignored.
    if (const char *fail = std::getenv("TARN_HC_INIT_FAIL")) {
        int rc = std::atoi(fail);
        if (rc != 0)
            return rc;
    }
    return HCEngine::GetInstance()->Start();
}

extern "C" void FiniHCEngine(void)
{
    HCEngine::GetInstance()->Stop();
}

extern "C" int HCEngineIsStarted(void)
{
    return HCEngine::GetInstance()->IsStarted() ? 1 : 0;
}

extern "C" void DoHealthCheck(void)
{
    // Counted even if the engine is not started; the request flag is then only acted on once a
    // thread runs.
    g_checkCalls.fetch_add(1);
    HCEngine::GetInstance()->RequestCheck();
}

/* Test only. */
extern "C" int tarn_hc_test_health_check_calls(void)
{
    return g_checkCalls.load();
}
