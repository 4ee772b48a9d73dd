/* Scan engine binding: engine manager and engine objects, engine settings of
 * a scan profile, version records, time info and telemetry.
 *
 * One engine manager per scan object owns the master context holding the
 * patterns and custom lists; one engine object per scan configuration owns a
 * context sharing them and carrying the profile's settings and callbacks.
 *
 * Engine objects are counted: the manager's list holds one reference
 * (am_engine_delete drops it), every scan and clone request takes one while
 * it uses the object's context; the last release quits the context and frees
 * the object. A restart may replace a configuration's engine pointer while
 * scans still read the old object. */
#ifndef SCANCTRL_AM_ENGINE_H
#define SCANCTRL_AM_ENGINE_H

#include <glib.h>
#include <pthread.h>
#include <stdint.h>

#include "scanctrl_am_config.h"
#include "tarn_am_config.h"
#include "tarn_event.h"
#include "tarn_event_am.h"
#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const char SCANCTRL_AM_ENGINE_MANAGER_TAG[]; /* "scanctrl_am_engine_manager_t" */
extern const char SCANCTRL_AM_ENGINE_TAG[];         /* "scanctrl_am_engine_t" */

/* Nanoseconds spent waiting for am_engine_mutex since start. */
uint64_t am_engine_mutex_wait_ns(void);
/* Locks am_engine_mutex, counting the wait. */
void am_engine_mutex_lock_slow(void);

/* Module options read by the binding; -1 (0 for the trigger type) means
 * "not given". Filled by the module from its options. */
typedef struct scanctrl_am_engine_options {
    int32_t extract_file_count;
    int32_t extract_file_ratio;
    int32_t extract_file_size;
    int32_t zentax_enable;
    int32_t hypersensitive_mode_enabled;
    uint32_t suspicious_trigger_type;
    int32_t miro_paging_enable;     /* default 1 */
    int32_t filetype_cache_enable;  /* default 0 */
    int32_t object_info_count;      /* default INT32_MAX */
    int32_t virus_info_count;
    int32_t error_info_count;
    int32_t debug_kydt;             /* default 0 */
} scanctrl_am_engine_options;

/* The process-wide options (never null). */
scanctrl_am_engine_options *am_engine_options(void);
/* Test only: back to the defaults. */
void am_engine_options_reset(void);

typedef struct scanctrl_am_engine_manager_t {
    const char *type;          /* SCANCTRL_AM_ENGINE_MANAGER_TAG */
    XQC master;                /* master context: patterns and custom lists */
    uint32_t pattern_word;     /* filled by XQReadVirusPattern */
    GList *engines;            /* scanctrl_am_engine_t *, newest first */
    XQ_PELK_HANDLE pelk;       /* cloud-rating handle, or none */
    int cloud;                 /* cloud mode */
} scanctrl_am_engine_manager_t;

typedef struct scanctrl_am_engine_t {
    const char *type;                  /* SCANCTRL_AM_ENGINE_TAG */
    scanctrl_am_config_info *info;     /* holds an engine reference on it */
    XQC ctx;
    int32_t scan_mode;
    struct scanctrl_am_engine_manager_t *manager; /* whose list holds it */
    /* Every scan takes and drops a reference and reads the fields above:
     * the count stays off the cache lines of those fields, and of whatever
     * the allocator puts after the record. */
    char count_apart[64];
    int32_t ref;                       /* atomic */
    char count_apart_after[64];
} scanctrl_am_engine_t;

/* ---- manager and engine objects ---------------------------------------- */
scanctrl_am_engine_manager_t *am_engine_manager_new(int cloud, XQ_PELK_HANDLE pelk);
const char *am_engine_manager_check(const scanctrl_am_engine_manager_t *manager);
void am_engine_manager_delete(scanctrl_am_engine_manager_t *manager);

scanctrl_am_engine_t *am_engine_new(scanctrl_am_engine_manager_t *manager, scanctrl_am_config_info *info);
const char *am_engine_check(const scanctrl_am_engine_t *engine);
/* Unlinks the object from its manager's list (when given) and drops the
 * list's reference. */
void am_engine_delete(scanctrl_am_engine_t *engine);
/* Takes a reference (null for an invalid object); releases one, the last
 * quits the context and frees the object. */
scanctrl_am_engine_t *am_engine_ref(scanctrl_am_engine_t *engine);
void am_engine_unref(scanctrl_am_engine_t *engine);

int am_vm_engine_manager_start(scanctrl_am_config_manager *config_manager, scanctrl_am_engine_manager_t *manager);
/* 0 with a new context in *out (the caller quits it), or 14 with *out 0. */
int am_engine_clone_xqc(uint64_t *out, scanctrl_am_engine_t *engine);

/* Installs the engine callbacks on ctx; 0, or the first failure. */
int am_engine_install_callbacks(XQC ctx);

/* Installs the configuration factory: new configuration records get an
 * engine object from the manager that resolve() finds for the module
 * manager (none: no object). Null uninstalls. */
void am_engine_install_factory(scanctrl_am_engine_manager_t *(*resolve)(void *sctrl_manager));

/* "%u.%.3u.%u", the minor number times 10 while it lies in 1..99. */
void am_engine_format_version(uint32_t major, uint32_t minor, uint32_t build, char *buf, size_t len);

/* Loads one custom list file into ctx (source type 1 CDF, 2 UDF); 0 for a
 * missing file, minus errno, -1, or the engine's result. */
int am_engine_load_bramble_list(XQC ctx, const char *path, int source_type);

/* ---- settings of a scan profile --------------------------------------- */
void am_engine_set_config(scanctrl_am_config_info *info, scanctrl_am_engine_t *engine);
int on_zentax_config_change(const tarn_global_config *config);
int on_suspicious_event_config_change(const tarn_global_config *config);
/* Module-wide results of the two functions above. */
int am_engine_zentax_mode(void);
int am_engine_white_parent_process(void);
int am_engine_hypersensitive_mode(void);
uint32_t am_engine_suspicious_trigger_type(void);
/* Test only: back to the start values. */
void am_engine_global_reset(void);

/* ---- versions, time info, telemetry ------------------------------------- */
int sctrl_get_engine_version(tarn_event_t *event);
int sctrl_get_patterns_version(scanctrl_am_engine_manager_t *manager, tarn_event_t *event);

typedef struct am_time_info {
    GTimer *timer;
    double total_time;
    double scan_time;
    double action_time;
} am_time_info;
am_time_info *am_time_info_new(void);
void am_time_info_delete(am_time_info *info);
void am_time_info_show(int id, const am_time_info *info, const char *text);

int am_engine_start_telemetry_service(int workers, int enable);
int am_engine_stop_telemetry_service(int timeout);
uint32_t am_engine_get_telemetry(int *mode, uint32_t *word, int *enabled, char **metrics, char **telemetry);

#ifdef __cplusplus
}

#include <atomic>

/* The lock of am_engine_mutex. It has a cache line of its own, away from
 * what scans read. A waiter waits awake first (tarn_spin_then_yield) and
 * sleeps only when the wait lasts; a release enters the kernel only when
 * somebody sleeps. (A plain mutex, once contended, makes every release a
 * wake-up system call and every hand-over a sleep, which costs far more than
 * the section it guards.) */
class alignas(64) AmEngineMutex {
public:
    bool try_lock()
    {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock()
    {
        if (!try_lock())
            lock_contended();
    }
    void unlock()
    {
        state_.store(0, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0)
            wake_one();
    }

    /* Time spent waiting for the lock, all threads together. */
    uint64_t wait_ns() const { return wait_ns_.load(std::memory_order_relaxed); }
    void add_wait_ns(uint64_t ns) { wait_ns_.fetch_add(ns, std::memory_order_relaxed); }

private:
    void lock_contended();
    void wait_while_held();
    void wake_one();

    std::atomic<uint32_t> state_{0};   // 1 while held
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<uint64_t> wait_ns_{0};   // added to by the holder, on the line it holds already
};

/* Serialises the creation, pattern sharing and quit of engine-object
 * contexts. Clones and per-scan contexts are made, given their patterns and
 * quit without it: the engine does that safely from many threads at once,
 * from a parent that may even change meanwhile, and the engine object's
 * context they come from stays unchanged and alive while its reference is
 * held. */
extern AmEngineMutex am_engine_mutex;

/* Holds am_engine_mutex for a scope; time spent waiting for it is added to
 * the counter am_engine_mutex_wait_ns reads. */
struct AmEngineLock {
    AmEngineLock()
    {
        if (!am_engine_mutex.try_lock())
            am_engine_mutex_lock_slow();
    }
    ~AmEngineLock() { am_engine_mutex.unlock(); }
    AmEngineLock(const AmEngineLock &) = delete;
    AmEngineLock &operator=(const AmEngineLock &) = delete;
};
#endif

#endif
