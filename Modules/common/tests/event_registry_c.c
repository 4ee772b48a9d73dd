/* The per-event destructor registry used the way a module written in C uses
 * it: the entry pointer from get_tarn_event_destructor, dereferenced, and kept
 * across clears made by other threads. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "tarn_event.h"

/* A module's own declarations of the interface. C refuses conflicting
 * declarations, so this file stops building if the header's ever change. */
int set_tarn_event_destructor(uint32_t event_id, tarn_event_destructor_fn payload_destructor,
                              tarn_event_destructor_fn result_destructor);
tarn_event_destructor_entry_t *get_tarn_event_destructor(uint32_t event_id);
int clear_tarn_event_destructor(uint32_t event_id);

const char *registry_c_sequence(void);
const char *registry_c_concurrent(void);

static void payload_free(void *data)
{
    (void)data;
}

static void result_free(void *data)
{
    (void)data;
}

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            return #cond;                                                                                              \
    } while (0)

/* set, get, clear, get on one thread; returns null or the failed check. */
const char *registry_c_sequence(void)
{
    const uint32_t id = 0x00ABC101, other = 0x00ABC102;
    CHECK(get_tarn_event_destructor(id) == NULL);
    CHECK(set_tarn_event_destructor(id, payload_free, NULL) == 0);
    tarn_event_destructor_entry_t *e = get_tarn_event_destructor(id);
    CHECK(e != NULL);
    CHECK(e->event_id == id);
    CHECK(e->payload_destructor == payload_free);
    CHECK(e->result_destructor == NULL);

    /* A null argument keeps what is stored; the entry is updated in place. */
    CHECK(set_tarn_event_destructor(id, NULL, result_free) == 0);
    CHECK(get_tarn_event_destructor(id) == e);
    CHECK(e->payload_destructor == payload_free);
    CHECK(e->result_destructor == result_free);

    CHECK(clear_tarn_event_destructor(id) == 0);
    CHECK(get_tarn_event_destructor(id) == NULL);
    CHECK(clear_tarn_event_destructor(id) == 0);
    /* The pointer taken before the clear still reads, emptied. */
    CHECK(e->event_id == id);
    CHECK(e->payload_destructor == NULL);
    CHECK(e->result_destructor == NULL);

    /* A new set fills the same entry with only what it gives. */
    CHECK(set_tarn_event_destructor(id, NULL, result_free) == 0);
    CHECK(get_tarn_event_destructor(id) == e);
    CHECK(e->payload_destructor == NULL);
    CHECK(e->result_destructor == result_free);

    CHECK(get_tarn_event_destructor(other) == NULL);
    CHECK(set_tarn_event_destructor(other, payload_free, payload_free) == 0);
    tarn_event_destructor_entry_t *o = get_tarn_event_destructor(other);
    CHECK(o != NULL && o != e);
    CHECK(o->event_id == other && o->result_destructor == payload_free);
    CHECK(e->result_destructor == result_free);

    clear_tarn_event_destructor(id);
    clear_tarn_event_destructor(other);
    return NULL;
}

enum { kReaders = 4, kMinCycles = 20000, kMinFound = 1000, kLimitSeconds = 60 };
static const uint32_t kConcurrentId = 0x00ABC201;
static const uint32_t kFillerBase = 0x00ABD000; /* ids set only to make the table grow */

static int g_done;
static int g_found;
static const char *g_failure;

static void fail(const char *what)
{
    const char *none = NULL;
    __atomic_compare_exchange_n(&g_failure, &none, what, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* Another thread sets and clears while this one reads, so each field is
 * loaded atomically; it holds the set value or null, never anything else. */
static void *reader(void *arg)
{
    (void)arg;
    tarn_event_destructor_entry_t *first = NULL;
    while (!__atomic_load_n(&g_done, __ATOMIC_ACQUIRE)) {
        tarn_event_destructor_entry_t *e = get_tarn_event_destructor(kConcurrentId);
        if (!e)
            continue;
        if (!first)
            first = e;
        if (e != first)
            fail("the entry moved");
        __atomic_add_fetch(&g_found, 1, __ATOMIC_RELAXED);
        /* Keep reading through the writer's next clears. */
        for (int i = 0; i < 8; ++i) {
            if (e->event_id != kConcurrentId)
                fail("event id changed");
            tarn_event_destructor_fn p = __atomic_load_n(&e->payload_destructor, __ATOMIC_ACQUIRE);
            tarn_event_destructor_fn r = __atomic_load_n(&e->result_destructor, __ATOMIC_ACQUIRE);
            if ((p && p != payload_free) || (r && r != result_free))
                fail("a destructor field held a value never set");
        }
    }
    return NULL;
}

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Readers in other threads while one thread keeps setting and clearing the
 * entry (and adding other ids, so the table grows under them). Runs until
 * the readers found the entry often enough, not for a fixed time. */
const char *registry_c_concurrent(void)
{
    pthread_t threads[kReaders];
    for (int i = 0; i < kReaders; ++i)
        if (pthread_create(&threads[i], NULL, reader, NULL) != 0)
            return "pthread_create failed";
    const double limit = now_seconds() + kLimitSeconds;
    int cycles = 0;
    while ((cycles < kMinCycles || __atomic_load_n(&g_found, __ATOMIC_RELAXED) < kMinFound) && now_seconds() < limit) {
        set_tarn_event_destructor(kConcurrentId, payload_free, result_free);
        clear_tarn_event_destructor(kConcurrentId);
        if (cycles < 2048)
            set_tarn_event_destructor(kFillerBase + (uint32_t)cycles, payload_free, NULL);
        ++cycles;
    }
    __atomic_store_n(&g_done, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < kReaders; ++i)
        pthread_join(threads[i], NULL);
    for (int i = 0; i < 2048; ++i)
        clear_tarn_event_destructor(kFillerBase + (uint32_t)i);
    if (__atomic_load_n(&g_found, __ATOMIC_RELAXED) < kMinFound)
        return "the readers found the entry too seldom within the time limit";
    return __atomic_load_n(&g_failure, __ATOMIC_ACQUIRE);
}
