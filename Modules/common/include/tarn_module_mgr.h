/* Daemon modules and the module manager.
 *
 * A daemon module is a shared object exporting the C function
 * "get_tarn_operations", which returns its table of nine operations. The
 * module manager loads the modules the feature manager names, starts and
 * stops them, reloads one on request, follows the set of active features,
 * and routes every delivered event to its destination module. */
#ifndef TARN_MODULE_MGR_H
#define TARN_MODULE_MGR_H

#include <stdint.h>

#include "tarn_event.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The nine operations, in this order. */
typedef struct _tarn_module_operations {
    /* Argument string ("key=value" pairs joined by ",") -> module context;
     * null is failure. Called while event delivery is paused: a module
     * subscribes and sends events from start, never from here. */
    void *(*init)(const char *args);
    void (*destroy)(void *ctx);
    /* 0 is success. */
    int (*start)(void *ctx);
    /* The result is ignored. */
    int (*stop)(void *ctx);
    /* Event group; this system's modules return their module id. */
    uint32_t (*interested_event)(void);
    /* Called concurrently from many threads. A heap result may be handed
     * back through *result / *result_size (see tarn_event_router_fn). */
    int (*receive_event)(void *ctx, tarn_event_t *event, void **result, uint64_t *result_size);
    /* The module's id; must equal the id the feature-set mapping gives. */
    uint32_t (*id)(void);
    /* Module-defined; may be null. */
    void (*crash)(void *ctx);
    /* Called on every module before the first stop; may be null. */
    void (*notify_stop)(void *ctx);
} tarn_module_operations;

#define TARN_MODULE_OPERATIONS_SYMBOL "get_tarn_operations"
typedef tarn_module_operations *(*get_tarn_operations_fn)(void);

/* Delivers an event to the module with the given id, whatever the event's
 * destination, with the same accounting as the manager's own routing (an
 * absent module gives -1, a module that is not started 0 without a call).
 * For modules that pass events on, such as the event dispatcher. */
int tarn_module_deliver_event(uint32_t module_id, tarn_event_t *event, void **result, uint64_t *result_size);

#ifdef __cplusplus
}

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "tarn_common.h"

/* One record per module the feature manager knows, owned by the manager. */
typedef struct _tarn_module {
    uint32_t id = 0;
    std::string path; /* library directory + file name */
    std::string args;
    /* Context and table are read by deliveries without a lock. */
    std::atomic<void *> context{nullptr};
    void *handle = nullptr;
    std::atomic<tarn_module_operations *> ops{nullptr};
    std::atomic<uint8_t> started{0};
    /* Deliveries inside the module (or about to enter it); unloading waits
     * for them before destroy and dlclose. Striped: every scan passes here. */
    StripedCount inflight;
} tarn_module_t;

class ModuleMgr {
public:
    static const char *ModuleDumpFile; /* "modules.dmp" */

    static ModuleMgr *GetInstance();
    virtual ~ModuleMgr();

    bool Init();
    bool InitAllModules();
    bool StartAllModules();
    void StopAllModules();
    void ReleaseAllModules();
    void CleanUpModuleInstanceMap();
    bool ReloadModule(uint32_t id);
    bool ReactToActiveFeatures(std::vector<std::string> features);
    bool ActiveModulesReady();
    bool IsModuleStarted(uint32_t id);

    /* Routes by the event's destination id. */
    int HandleEvent(tarn_event_t *event, void **result, uint64_t *resultSize);
    /* Delivers to the given module id (tarn_module_deliver_event). */
    int DeliverEvent(uint32_t moduleId, tarn_event_t *event, void **result, uint64_t *resultSize);

    void SendDisableHookEvent();
    void WriteModuleDumpFile();
    bool GetConfigIni(const std::string &modulePath, const std::string &key, std::string &value);
    /* Parses one module's argument string into the settings map. */
    void ParseConfigIni(const std::string &modulePath, const std::string &args);

    /* Thread body that starts one record (nothing in this system uses it). */
    static void *AsyncStartModule(void *record);

    /* How long unloading waits for events still inside a module. */
    void SetUnloadWaitTimeoutMs(uint32_t ms) { m_unloadWaitMs.store(ms); }

private:
    ModuleMgr() = default;
    ModuleMgr(const ModuleMgr &) = delete;
    ModuleMgr &operator=(const ModuleMgr &) = delete;

    void UpdateConfigIniMap(const std::string &modulePath, const std::string &key, const std::string &value);
    void SetLoaded(tarn_module_t *m, void *handle, tarn_module_operations *ops, void *context);
    bool LoadModule(tarn_module_t *m);
    bool StartModule(tarn_module_t *m);
    void NotifyStopModule(tarn_module_t *m);
    void StopModule(tarn_module_t *m);
    void UnloadModule(tarn_module_t *m);
    bool WaitForEventsToLeave(tarn_module_t *m);
    std::vector<uint32_t> EnabledIds(std::vector<std::string> features);
    std::vector<tarn_module_t *> Records(bool descending);

    std::map<uint32_t, tarn_module_t *> m_moduleMap;
    std::map<std::string, std::map<std::string, std::string>> m_configIniMap;
    /* Guards both maps (queries and changes). */
    LockMutex m_lock;
    /* Serialises the life-cycle operations (init, start, stop, reload,
     * feature changes, clean-up). Module handlers may query the manager
     * while one runs, since it holds only this lock while it calls into
     * modules or waits for their events. */
    std::recursive_mutex m_opLock;
    /* Set from the moment the modules stop until they are started again:
     * a configuration applied meanwhile (the reload a start asks for) then
     * loads and starts nothing behind the stop's back. */
    std::atomic<bool> m_stopping{false};
    /* What event routing reads without a lock: an id-sorted copy of the
     * record map, replaced whole when records are added or removed. Old
     * copies, and records taken out of the map, stay allocated until the
     * manager is destroyed, since a delivery may still hold them. */
    struct RouteTable {
        std::vector<std::pair<uint32_t, tarn_module_t *>> entries;
    };
    void PublishRoutes();
    std::atomic<const RouteTable *> m_routes{nullptr};
    std::vector<std::unique_ptr<RouteTable>> m_routeTables;
    std::vector<std::unique_ptr<tarn_module_t>> m_retiredRecords;
    std::atomic<uint32_t> m_unloadWaitMs{30000};
};
#endif

#endif
