// The inventory module's context: state, in-flight handlers, the credential
// cache and the hash size limit, and the event handling around the engine.
#ifndef METAINV_CORE_H
#define METAINV_CORE_H

#include <stdint.h>

#include "metainv_credential_cache.h"
#include "tarn_am_config.h"
#include "tarn_common.h"
#include "tarn_event.h"

#define METAINV_DEFAULT_SIZE_LIMIT 134217728ull /* 128 MiB */
#define METAINV_ARGS_MAX 512
#define METAINV_PROCFS_PATH_MAX 1024

/* Module-wide options of the argument string. */
struct MetaInvArgs {
    uint32_t procinfo_table_enable = 1;
    uint32_t procinfo_table_capacity = 20000;
    char procfs_path[METAINV_PROCFS_PATH_MAX] = "/proc";
    uint32_t debug = 0;
};

/* Parses "key=value,..." into args (null leaves it); stops at the first
 * item without a key or a value. */
void MetaInvParseArgs(const char *text, MetaInvArgs &args);

/* The hash size limit a guest configuration gives, or `current` when the
 * record is null or the daemon runs on the appliance. */
uint64_t MetaInvSizeLimit(const tarn_vm_config *cfg, uint64_t current);

/* Engine log lines into the daemon's log. */
void MetaInvEngineLog(int level, unsigned line, const char *function, const char *file, const char *message);

class MetaInvCore {
public:
    MetaInvCore() = default;
    ~MetaInvCore() = default;
    MetaInvCore(const MetaInvCore &) = delete;
    MetaInvCore &operator=(const MetaInvCore &) = delete;

    int Init(const char *args);
    int Start() { return 0; }
    int NotifyStop() { return 0; }
    int Stop();
    int ReceiveEvent(tarn_event_t *event);

    /* True once a Stop gave up waiting for handlers: the context must then
     * outlive them. */
    bool Abandoned() const { return __atomic_load_n(&abandoned, __ATOMIC_ACQUIRE); }

    uint32_t state = 0;
    LockMutex core_lock;
    CredentialCache credential_cache;
    int32_t in_flight = 0;
    uint64_t hash_size_limit = METAINV_DEFAULT_SIZE_LIMIT;
    bool abandoned = false;

    /* Stop's wait for handlers: retries of 100 ms (only tests shorten the step). */
    static constexpr int kStopRetries = 10;
    uint32_t stop_step_ms = 100;

private:
    int HandleQuery(tarn_event_t *event);
    int HandleCredential(tarn_event_t *event);
    int HandleMetrics(tarn_event_t *event);
    void HandleVmConfig(tarn_event_t *event);
};

#endif
