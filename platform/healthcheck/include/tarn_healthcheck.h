/* Health-check engine used by the daemon (stand-in of our own). */
#ifndef TARN_HEALTHCHECK_H
#define TARN_HEALTHCHECK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the engine; 0 on success. Setting the environment variable
 * TARN_HC_INIT_FAIL to a non-zero number makes it fail with that number, so
 * tests can drive the daemon's failure path. */
int InitHCEngine(void);

/* Stops the engine; safe to call when it never started. */
void FiniHCEngine(void);

/* 1 while the engine is started (for tests). */
int HCEngineIsStarted(void);

/* Checks the daemon's health after a configuration was applied. Returns at
 * once; the result is not used by callers. */
int DoHealthCheck(void);

/* Test only: how many times DoHealthCheck was called. */
int tarn_hc_test_health_check_calls(void);

#ifdef __cplusplus
}
#endif

#endif
