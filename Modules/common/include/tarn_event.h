/* Daemon events and their delivery.
 *
 * Every part of the daemon talks to every other part through daemon events:
 * a reference-counted record that names a destination module, a source module
 * and an event id, carries a payload and comes back with a result.
 *
 * Ownership: the sender allocates the event (tarn_event_alloc), fills ids,
 * flags and payload, sends it and releases its own reference. Whoever drops the
 * last reference frees payload and result with their destructors (free when
 * none is set). A sender that puts pointers to its own storage into the payload
 * or result clears them before its release.
 *
 * Routing: every delivered event is handed to the router installed with
 * tarn_event_set_router (the module manager installs its HandleEvent there;
 * tests install their own). See tarn_event_router_fn below.
 */
#ifndef TARN_EVENT_H
#define TARN_EVENT_H

#include <glib.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "tarn_event_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tarn_event_destructor_fn)(void *data);

/* Event flags (set by the sender after allocation; 0 is the common case). */
#define TARN_EVENT_FLAG_DROPPABLE 0x02u /* an asynchronous send may discard it under overload */
#define TARN_EVENT_FLAG_SERIAL 0x04u    /* mode 1: the one-thread serial pool */
#define TARN_EVENT_FLAG_SECOND 0x08u    /* mode 1: second pool; mode 2 (alone): common pool */
#define TARN_EVENT_FLAG_PROCESS 0x10u   /* mode 2: process pool (flags & 0x3C == 0x10) */
#define TARN_EVENT_FLAG_FILE 0x20u      /* mode 2: file pool (flags & 0x3C == 0x20) */
#define TARN_EVENT_FLAG_POOL_MASK 0x3Cu

/* Value of the unnamed word set by tarn_event_alloc; nothing reads it. */
#define TARN_EVENT_RESERVED_WORD 100u

typedef struct _tarn_event {
    uint32_t dst_module_id; /* receiver; TARN_MODULE_DAEMON is the daemon core */
    uint32_t src_module_id; /* sender (informational) */
    uint32_t event_id;
    tarn_event_destructor_fn payload_destructor; /* null: free */
    void *payload;                               /* owned by the event */
    uint64_t payload_size;
    tarn_event_destructor_fn result_destructor; /* null: free */
    void *result;                               /* owned by the event */
    uint64_t result_size;
    uint16_t seq;       /* stamped at send time, wraps */
    int32_t ref_count;  /* changed only atomically */
    uint32_t sync;      /* 1 sent synchronously, 0 asynchronously */
    uint32_t reserved;  /* TARN_EVENT_RESERVED_WORD */
    uint32_t flags;     /* TARN_EVENT_FLAG_* */
    uint64_t enqueue_time_ns; /* real-time clock, stamped when sent */
    uint64_t start_time_ns;   /* stamped when a worker begins handling it */
} tarn_event_t;

/* Latency of one pool: events dequeued and the sum of their queue waits. */
typedef struct tarn_latency {
    uint64_t count;
    uint64_t sum_us;
} tarn_latency_t;

/* Index of each pool's latency pair in _tarn_ctx.latency. */
enum tarn_pool_index {
    TARN_POOL_SECOND = 0,  /* mode 1, grows to 32 */
    TARN_POOL_FIRST = 1,   /* mode 1, grows to 64 */
    TARN_POOL_SERIAL = 2,  /* both modes, one thread */
    TARN_POOL_COMMON = 3,  /* mode 2 */
    TARN_POOL_PROCESS = 4, /* mode 2 */
    TARN_POOL_FILE = 5,    /* mode 2 */
    TARN_POOL_COUNT = 6
};

/* Pool sizes of mode 1 and the bounds applied to the mode-2 counts. */
#define TARN_POOL_INITIAL_THREADS 8
#define TARN_POOL_STEP 8
#define TARN_POOL_FIRST_MAX 64
#define TARN_POOL_SECOND_MAX 32
#define TARN_POOL_COUNT_LIMIT 256
/* After a growth, a pool is not shrunk for this long (threads are costly to
 * start and end; see tarn_thread_pool_adjust). */
#define TARN_POOL_SHRINK_HOLD_NS 1000000000ull

/* The process-wide daemon context: one per process, never freed. */
typedef struct _tarn_ctx {
    uint32_t running; /* 1 deliver, 0 delivery paused (written under pause_mutex; read atomically) */
    pthread_mutex_t pause_mutex;
    pthread_cond_t pause_cond;
    GThreadPool *first_pool;  /* mode 1 */
    GThreadPool *second_pool; /* mode 1 */
    GThreadPool *serial_pool; /* both modes */
    GAsyncQueue *main_queue;  /* events for the daemon core; see tarn_event_main_queue_pop */
    uint16_t seq;
    pthread_mutex_t send_mutex; /* guards seq, and orders pending with it on send */
    GHashTable *destructors;
    pthread_mutex_t destructor_mutex;
    int32_t pending; /* events sent and not finished; changed atomically (read with __atomic_load_n) */
    int32_t dropped; /* events discarded by the drop rule (atomic) */
    tarn_latency_t latency[TARN_POOL_COUNT]; /* atomic; indexed by enum tarn_pool_index */
    GThreadPool *process_pool; /* mode 2 */
    GThreadPool *file_pool;    /* mode 2 */
    GThreadPool *common_pool;  /* mode 2 */
} tarn_ctx_t;

/* What the metrics report shows of one pool (tarn_event_get_pool_stats). */
typedef struct tarn_pool_stats {
    int present;          /* 0: the pool does not exist in the mode in force */
    int min_threads;      /* 8/64 and 8/32 in mode 1, the configured count twice in mode 2, 1/1 serial */
    int max_threads;
    int current_threads;  /* the pool's current maximum thread setting */
    int unprocessed;      /* tasks waiting */
    uint64_t dequeue_count;   /* latency pair */
    uint64_t dequeue_time_us;
    uint64_t grow_steps;      /* growable pools: times the maximum was raised */
    uint64_t shrink_steps;    /* and lowered */
} tarn_pool_stats_t;

/* Destructor-table entry (set_tarn_event_destructor). */
typedef struct tarn_event_destructor_entry {
    uint32_t event_id;
    tarn_event_destructor_fn payload_destructor;
    tarn_event_destructor_fn result_destructor;
} tarn_event_destructor_entry_t;

/* Process-wide settings; the daemon sets them before the context exists. */
extern int tarn_max_event;            /* 5000; 0 disables dropping */
extern int tarn_thread_pool_mode;     /* 1 two growable pools; other: three fixed pools */
extern int tarn_thread_pool_mode_ini; /* mode given at start-up; 0 none */
extern int tarn_sync_process_tp_cnt;  /* 8 */
extern int tarn_sync_file_tp_cnt;     /* 8 */
extern int tarn_async_common_tp_cnt;  /* 16 */

/* ---- routing hook ----
 * The router receives every delivered event, in the delivering thread (the
 * caller's for a synchronous send, a pool thread otherwise), concurrently from
 * many threads, with no lock of the event system held. It may store a heap
 * result in *result / *result_size; that result becomes the event's result
 * when the event has none yet (freed with the event's result destructor, free
 * by default), and is freed with free otherwise. Its return value is not used.
 * With no router installed, delivery completes with an empty result. */
typedef int (*tarn_event_router_fn)(tarn_event_t *event, void **result, uint64_t *result_size);

/* Installs the router (null removes it); returns the previous one. */
tarn_event_router_fn tarn_event_set_router(tarn_event_router_fn router);
tarn_event_router_fn tarn_event_get_router(void);

/* ---- context ---- */
/* Creates the context once (later calls return it); null when a pool, the
 * queue or a lock cannot be made (a later call tries again). */
tarn_ctx_t *init_tarn_ctx(void);
/* The context, created on first use; null when it cannot be made. */
tarn_ctx_t *get_tarn_ctx(void);

/* ---- events ---- */
tarn_event_t *tarn_event_alloc(uint64_t size);
void tarn_event_retain(tarn_event_t *event);
/* 1 when references remain, 0 when this call freed the event. */
int tarn_event_release(tarn_event_t *event);
/* Delivers in the caller's thread; the result is in the event on return. 0. */
int send_tarn_event_sync(tarn_event_t *event);
/* Queues (or drops, see TARN_EVENT_FLAG_DROPPABLE) the event. 0. */
int send_tarn_event_async(tarn_event_t *event);
/* Worker of every pool; called directly for synchronous sends. */
void tarn_event_handler(gpointer event, gpointer unused);

/* Pause and resume delivery (workers wait while paused). Both return 0. */
int tarn_event_thread_stop(void);
int tarn_event_thread_resume(void);

/* Pops the next daemon-core event from the main-loop queue, waiting at most
 * timeout_us; null when none came. The caller releases the event. */
tarn_event_t *tarn_event_main_queue_pop(tarn_ctx_t *ctx, uint64_t timeout_us);

/* Fills out for one pool of ctx (atomic reads of the counters); 0, or -1
 * for a null argument or an unknown index. */
int tarn_event_get_pool_stats(tarn_ctx_t *ctx, int pool_index, tarn_pool_stats_t *out);

/* ---- per-event destructor registry (offered to modules) ---- */
int set_tarn_event_destructor(uint32_t event_id, tarn_event_destructor_fn payload_destructor,
                              tarn_event_destructor_fn result_destructor);
/* The entry of event_id, or null when the id has none. The pointer stays
 * valid for the life of the process: a clear empties the entry in place (both
 * destructors null) and a later set for the same id fills the same entry
 * again. A set or clear in another thread changes each destructor field with
 * one atomic store; a reader racing with them loads the fields atomically and
 * sees the old or the new value of each. */
tarn_event_destructor_entry_t *get_tarn_event_destructor(uint32_t event_id);
/* Copies the entry of event_id into *out under the table mutex, so both
 * destructors come from the same moment: 0, or -1 when the id has none (or
 * out is null). */
int copy_tarn_event_destructor(uint32_t event_id, tarn_event_destructor_entry_t *out);
/* Removes the entry of event_id (see get_tarn_event_destructor). 0. */
int clear_tarn_event_destructor(uint32_t event_id);

/* ---- pools ----
 * 0 unchanged, 1 grown, 2 shrunk, 3 already at max with work waiting. */
int tarn_thread_pool_adjust(GThreadPool *pool, int min, int max);

bool tarn_thread_pool_mode_valid(int mode);
bool tarn_thread_pool_mode_set(int mode);
bool tarn_event_source_mode_valid(int mode);
bool tarn_thread_pool_mode_changed(int mode);
/* The mode configured in "./amgblcfg.xml" (0 when none). */
int tarn_thread_pool_mode_get_from_config(void);
/* Chooses tarn_thread_pool_mode before the context exists. */
void tarn_thread_pool_mode_set_default(void);

#ifdef __cplusplus
}
#endif

#endif
