/* Health-check engine used by the daemon and its modules (stand-in of our own).
 *
 * Two pieces:
 * - HCEngine, one per process: services register a record with a probe
 *   callback; DoHealthCheck asks for a round of probes, which the engine's
 *   probe thread runs, sending each outcome to the command channel as
 *   TARN_EVENT_CMDHANDLER_HEALTH_CHECK (payload hc_cat_common).
 * - HCMonitorThread, one per client: counts failures and switches the client
 *   to fail-open after FailOpenThreshold failures within the failure window;
 *   while failed open its thread asks the client's fail-open callback, on
 *   SendSignal or every retry period, whether the service answers again. */
#ifndef TARN_HEALTHCHECK_H
#define TARN_HEALTHCHECK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Outcome of one probe: status 1 up, 0 down; message heap text (or null),
 * taken over by the engine. */
typedef struct hc_result {
    int32_t status;
    char *message;
} hc_result_t;

/* Probe of a service; fills the result. The return value is not used. */
typedef void *(*hc_check_fn)(hc_result_t *result);
/* Asked before each probe; false skips the service for that round. */
typedef bool (*hc_should_run_fn)(void);

/* A service record (40 bytes), owned by the service and filled by
 * HCEngine::InitHCSrvData. */
typedef struct hc_srv_data {
    int32_t type;
    int32_t category;
    hc_check_fn check;
    hc_should_run_fn should_run;
    int32_t registered; /* 1 while registered (read by the engine only) */
    int32_t reserved;
    void *reserved_ptr;
} hc_srv_data_t;

/* Starts the engine and its probe thread; 0 on success. Setting the
 * environment variable TARN_HC_INIT_FAIL to a non-zero number makes it fail
 * with that number, so tests can drive the daemon's failure path. */
int InitHCEngine(void);

/* Stops the engine (waits for a probe in progress); safe to call when it
 * never started. Registered services stay registered. */
void FiniHCEngine(void);

/* 1 while the engine is started (for tests). */
int HCEngineIsStarted(void);

/* Asks for a round of probes and returns at once: the probe thread runs it
 * (when the engine is started, or as soon as it starts). Requests made while
 * a round runs fold into one more round. */
void DoHealthCheck(void);

/* Test only: how many times DoHealthCheck was called. */
int tarn_hc_test_health_check_calls(void);

#ifdef __cplusplus
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HCEngine {
public:
    /* Probes a service makes before it reports the service down. */
    static constexpr int MaxRetryCount = 3;

    static HCEngine *GetInstance();

    void InitHCSrvData(int32_t type, int32_t category, hc_srv_data_t *data, hc_check_fn check,
                       hc_should_run_fn should_run);
    /* False for a null or incomplete record. Registering twice is harmless. */
    bool RegisterSrv(hc_srv_data_t *data);
    /* Waits while the record's probe runs, so its callbacks are not running
     * once this returns. False when it was not registered. */
    bool UnregisterSrv(hc_srv_data_t *data);

    int Start();
    void Stop();
    bool IsStarted() const { return m_started.load(); }
    void RequestCheck();

    /* Rounds run so far (for tests). */
    uint64_t RoundCount() const { return m_rounds.load(); }

private:
    HCEngine() = default;
    void Run();
    void RunRound(std::unique_lock<std::mutex> &lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<hc_srv_data_t *> m_services;
    hc_srv_data_t *m_running = nullptr;
    bool m_requested = false;
    bool m_stop = false;
    std::thread m_thread;
    std::atomic<bool> m_started{false};
    std::atomic<uint64_t> m_rounds{0};
};

class HCMonitorThread {
public:
    typedef bool (*FailOpenCallback)(void);

    /* Failures within the failure window that switch to fail-open. */
    static constexpr int FailOpenThreshold = 3;
    static constexpr uint32_t DefaultFailWindowMs = 60000;
    static constexpr uint32_t DefaultRetryPeriodMs = 30000;
    /* Shortest pause between two fail-open probes, however often the
     * monitor is signalled (refused ratings signal it each time). */
    static constexpr uint32_t DefaultMinProbeGapMs = 1000;

    HCMonitorThread() = default;
    ~HCMonitorThread();
    HCMonitorThread(const HCMonitorThread &) = delete;
    HCMonitorThread &operator=(const HCMonitorThread &) = delete;

    void SetThreadName(const std::string &name) { m_name = name; }
    const std::string &ThreadName() const { return m_name; }
    /* State word: 0 normal, 1 failed open. */
    void SetState(uint32_t state) { m_state.store(state); }
    uint32_t State() const { return m_state.load(); }
    void SetFailOpenCallback(FailOpenCallback cb) { m_callback = cb; }

    bool ThreadStart();
    void ThreadStop();
    bool IsRunning() const { return m_thread.joinable(); }

    bool IsFailOpened() const { return m_state.load() == 1; }
    void SendSignal();
    void IncreaseFailureCount();

    /* Test seam: the periods every monitor uses (0 restores a default). */
    static void SetTestPeriods(uint32_t failWindowMs, uint32_t retryPeriodMs, uint32_t minProbeGapMs);

private:
    void Run();

    std::string m_name = "HCMonitor";
    std::atomic<uint32_t> m_state{0};
    FailOpenCallback m_callback = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::chrono::steady_clock::time_point> m_failures;
    bool m_signalled = false;
    bool m_stop = false;
    std::thread m_thread;
};
#endif

#endif
