#include "tarn_healthcheck.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> g_started{0};
std::atomic<int> g_health_checks{0};
}

extern "C" int InitHCEngine(void)
{
    if (const char *fail = std::getenv("TARN_HC_INIT_FAIL")) {
        int rc = std::atoi(fail);
        if (rc != 0)
            return rc;
    }
    g_started.store(1);
    return 0;
}

extern "C" void FiniHCEngine(void)
{
    g_started.store(0);
}

extern "C" int HCEngineIsStarted(void)
{
    return g_started.load();
}

extern "C" int DoHealthCheck(void)
{
    g_health_checks.fetch_add(1);
    return 0;
}

/* Test only. */
extern "C" int tarn_hc_test_health_check_calls(void)
{
    return g_health_checks.load();
}
