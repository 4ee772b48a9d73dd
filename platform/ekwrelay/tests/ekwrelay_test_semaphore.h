/*
 * Test support: a name of its own for the relay's semaphore in each test run.
 *
 * The library's semaphore "/ekwrelay" (its file "/dev/shm/sem.ekwrelay", which
 * the Lua module `update` unlinks after each context) has one name for the
 * whole machine, which the test runs of every checkout on it would share. A
 * process that loads libekwrelay_test_semaphore.so (linked in, or through
 * LD_PRELOAD) sees exactly those names under this run's own: its wrappers of
 * sem_open, sem_unlink and unlink map "/ekwrelay" and "/dev/shm/sem.ekwrelay"
 * and nothing else, so a library or module that used another name would still
 * be caught. Neither the library nor the module changes.
 *
 * The name is "/ekwrelay-test<pid>" of the first process of a run that loads
 * this; it is put in the environment as EKWRELAY_TEST_SEMAPHORE (for scripts),
 * and child processes that load it too take the name from there, so one test
 * run shares one name. The process that made the name removes its semaphore
 * when it exits.
 */
#ifndef EKWRELAY_TEST_SEMAPHORE_H
#define EKWRELAY_TEST_SEMAPHORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* This run's name for "/ekwrelay", for sem_open. */
const char* ekwrelay_test_semaphore_name(void);

#ifdef __cplusplus
}
#endif

#endif
