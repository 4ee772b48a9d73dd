/* The module manager.
 *
 * Design: one record per module the feature manager names, made by Init and
 * never freed while the manager lives (records that leave the map are kept
 * aside), so every pointer to a record stays valid. Loading, starting,
 * stopping and unloading run one at a time under the operation lock (a
 * recursive mutex, since a module may ask for its own reload from inside a
 * handler). Event delivery, the hot path, takes neither lock: it reads an
 * immutable route table (sorted id/record pairs) published atomically after
 * each change of the map, with old tables kept so a delivery still reading
 * one is safe. A delivery counts itself in the record's in-flight count
 * before it tests the started flag; an unload clears the flag first and then
 * waits (bounded) for the count to fall, so destroy and dlclose never run
 * under a handler. Trade-offs: retired records and tables are memory held
 * until exit (a handful per reload); an unload that gives up waiting leaves
 * the library loaded rather than pull code from under a handler; a handler
 * that unloads its own module is recognised through a per-thread list of the
 * modules it is inside, so it does not wait for itself. */
#include "tarn_module_mgr.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tarn_feature_mgr.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"

const char *ModuleMgr::ModuleDumpFile = "modules.dmp";

namespace {

constexpr size_t kArgsBufferSize = 512;

/* The state file is written under this name first. */
std::string DumpTempName()
{
    return std::string(ModuleMgr::ModuleDumpFile) + ".tmp";
}

/* The modules the current thread is delivering into, innermost last, so an
 * unload started from inside a handler does not wait for itself. */
constexpr int kMaxNesting = 64;
thread_local tarn_module_t *t_inside[kMaxNesting];
thread_local int t_depth = 0;

struct InsideMark {
    explicit InsideMark(tarn_module_t *m)
    {
        if (t_depth < kMaxNesting)
            t_inside[t_depth] = m;
        ++t_depth;
    }
    ~InsideMark() { --t_depth; }
};

int32_t InsideCount(const tarn_module_t *m)
{
    int32_t n = 0;
    for (int i = 0; i < t_depth && i < kMaxNesting; ++i)
        if (t_inside[i] == m)
            ++n;
    return n;
}

int RouteToModuleMgr(tarn_event_t *event, void **result, uint64_t *resultSize)
{
    return ModuleMgr::GetInstance()->HandleEvent(event, result, resultSize);
}

unsigned long long ElapsedNs(std::chrono::steady_clock::time_point since)
{
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

} // namespace

extern "C" int tarn_module_deliver_event(uint32_t module_id, tarn_event_t *event, void **result,
                                         uint64_t *result_size)
{
    return ModuleMgr::GetInstance()->DeliverEvent(module_id, event, result, result_size);
}

ModuleMgr *ModuleMgr::GetInstance()
{
    static ModuleMgr instance;
    return &instance;
}

ModuleMgr::~ModuleMgr()
{
    if (tarn_event_get_router() == &RouteToModuleMgr)
        tarn_event_set_router(nullptr);
    m_routes.store(nullptr);
    CleanUpModuleInstanceMap();
}

/* Called with m_lock held, whenever the record map changed. */
void ModuleMgr::PublishRoutes()
{
    auto table = std::make_unique<RouteTable>();
    table->entries.assign(m_moduleMap.begin(), m_moduleMap.end());
    m_routes.store(table.get(), std::memory_order_release);
    m_routeTables.push_back(std::move(table));
}

/* ---- settings of each module ---- */

void ModuleMgr::UpdateConfigIniMap(const std::string &modulePath, const std::string &key, const std::string &value)
{
    if (key.empty() || value.empty())
        return;
    m_configIniMap[modulePath][key] = value;
}

void ModuleMgr::ParseConfigIni(const std::string &modulePath, const std::string &args)
{
    if (modulePath.empty() || args.empty())
        return;
    char buffer[kArgsBufferSize];
    snprintf(buffer, sizeof(buffer), "%s", args.c_str());

    ScopeLock lock(&m_lock);
    char *save = nullptr;
    for (char *pair = strtok_r(buffer, ",", &save); pair; pair = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(pair, '=');
        /* A pair without a key or a value ends this module's string. */
        if (!eq || eq == pair || eq[1] == '\0')
            break;
        *eq = '\0';
        UpdateConfigIniMap(modulePath, pair, eq + 1);
    }
}

bool ModuleMgr::GetConfigIni(const std::string &modulePath, const std::string &key, std::string &value)
{
    ScopeLock lock(&m_lock);
    auto mod = m_configIniMap.find(modulePath);
    if (mod == m_configIniMap.end())
        return false;
    auto it = mod->second.find(key);
    if (it == mod->second.end())
        return false;
    value = it->second;
    return true;
}

/* ---- set-up ---- */

bool ModuleMgr::Init()
{
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    /* A state file write cut short by a crash leaves its temporary behind. */
    unlink(DumpTempName().c_str());
    std::vector<TARNModuleInfo_t> infos;
    FeatureMgr::GetInstance()->GetModuleInfoList(infos);
    for (const TARNModuleInfo_t &info : infos)
        ParseConfigIni(info.name, info.args);

    {
        ScopeLock lock(&m_lock);
        for (const TARNModuleInfo_t &info : infos) {
            tarn_module_t *&slot = m_moduleMap[info.id];
            if (!slot) {
                slot = new tarn_module_t;
                slot->id = info.id;
            }
            /* A record already loaded keeps running; its new path and
             * arguments take effect at its next load. */
            slot->path = info.name;
            slot->args = info.args;
        }
        PublishRoutes();
    }
    tarn_event_set_router(&RouteToModuleMgr);
    return true;
}

std::vector<uint32_t> ModuleMgr::EnabledIds(std::vector<std::string> features)
{
    std::vector<uint32_t> ids;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    return ids;
}

/* The records in id order (or reversed). The raw pointers stay valid after
 * the lock is dropped: records are never freed while the manager lives (a
 * record that leaves the map is retired, not deleted), and the callers hold
 * the operation lock, so no record changes its state under them. */
std::vector<tarn_module_t *> ModuleMgr::Records(bool descending)
{
    std::vector<tarn_module_t *> out;
    ScopeLock lock(&m_lock);
    for (auto &e : m_moduleMap)
        if (e.second)
            out.push_back(e.second);
    if (descending)
        std::reverse(out.begin(), out.end());
    return out;
}

/* ---- single-module steps ---- */

void ModuleMgr::SetLoaded(tarn_module_t *m, void *handle, tarn_module_operations *ops, void *context)
{
    m->handle = handle;
    m->ops.store(ops);
    m->context.store(context);
}

bool ModuleMgr::LoadModule(tarn_module_t *m)
{
    if (!m || m->handle || m->ops.load()) {
        TARN_LOG(7, "[MODULE] Invalid load module parameter");
        return false;
    }
    TARN_LOG(4, "[MODULE] Load module %s start", m->path.c_str());

    auto fail = [this, m](void *handle) {
        if (handle)
            dlclose(handle);
        SetLoaded(m, nullptr, nullptr, nullptr);
        return false;
    };

    /* Its code runs as the daemon: only a library no one else could have
     * put there or changed. (A missing one fails to open, below.) */
    bool missing = false;
    const std::string why = tarn_file_refusal(m->path, &missing);
    if (!why.empty() && !missing) {
        TARN_LOG(2, "[MODULE] Open shared object %s refused: %s", m->path.c_str(), why.c_str());
        return fail(nullptr);
    }
    dlerror();
    void *handle = dlopen(m->path.c_str(), RTLD_NOW);
    if (!handle) {
        const char *err = dlerror();
        TARN_LOG(2, "[MODULE] Open shared object %s failed: %s", m->path.c_str(), err ? err : "unknown error");
        return fail(nullptr);
    }
    dlerror();
    auto getOps = reinterpret_cast<get_tarn_operations_fn>(dlsym(handle, TARN_MODULE_OPERATIONS_SYMBOL));
    if (!getOps) {
        const char *err = dlerror();
        TARN_LOG(2, "[MODULE] Get module %s operations failed: %s", m->path.c_str(),
                 err ? err : "null symbol");
        return fail(handle);
    }
    tarn_module_operations *ops = getOps();
    if (!ops) {
        TARN_LOG(2, "[MODULE] Get module %s operations failed: %s", m->path.c_str(), "no operations table");
        return fail(handle);
    }
    uint32_t reported = ops->id ? ops->id() : 0;
    if (!ops->id || reported != m->id) {
        TARN_LOG(2, "[MODULE] Module ID of %s mismatched: 0x%08x, 0x%08x", m->path.c_str(), m->id, reported);
        return fail(handle);
    }
    /* Without these two the module could be neither set up nor reached. */
    void *ctx = (ops->init && ops->receive_event) ? ops->init(m->args.c_str()) : nullptr;
    if (!ctx) {
        TARN_LOG(2, "[MODULE] Load module %s failed", m->path.c_str());
        return fail(handle);
    }
    SetLoaded(m, handle, ops, ctx);
    TARN_LOG(4, "[MODULE] Load module %s successfully", m->path.c_str());
    return true;
}

bool ModuleMgr::StartModule(tarn_module_t *m)
{
    tarn_module_operations *ops = m ? m->ops.load() : nullptr;
    if (!m || !m->handle || !ops) {
        TARN_LOG(7, "[MODULE] Invalid start module parameter");
        return false;
    }
    if (m->started.load())
        return false;
    TARN_LOG(4, "[MODULE] Start module %s start", m->path.c_str());
    if (ops->start && ops->start(m->context.load()) != 0) {
        TARN_LOG(3, "[MODULE] Start module %s failed", m->path.c_str());
        return false;
    }
    m->started.store(1);
    TARN_LOG(4, "[MODULE] Start module %s successfully", m->path.c_str());
    return true;
}

void ModuleMgr::NotifyStopModule(tarn_module_t *m)
{
    tarn_module_operations *ops = m ? m->ops.load() : nullptr;
    if (!m || !m->handle || !ops || !m->started.load())
        return;
    auto t0 = std::chrono::steady_clock::now();
    if (ops->notify_stop)
        ops->notify_stop(m->context.load());
    TARN_LOG(4, "[MODULE] Notify stop module %s successfully (%llu ns)", m->path.c_str(), ElapsedNs(t0));
}

void ModuleMgr::StopModule(tarn_module_t *m)
{
    tarn_module_operations *ops = m ? m->ops.load() : nullptr;
    if (!m || !m->handle || !ops || !m->started.load())
        return;
    auto t0 = std::chrono::steady_clock::now();
    if (ops->stop)
        ops->stop(m->context.load());
    m->started.store(0);
    TARN_LOG(4, "[MODULE] Stop module %s successfully (%llu ns)", m->path.c_str(), ElapsedNs(t0));
}

/* Called once the record no longer counts as started, so no new delivery
 * enters the module. True when nothing else is inside it any more. */
bool ModuleMgr::WaitForEventsToLeave(tarn_module_t *m)
{
    const int32_t own = InsideCount(m);
    if (m->inflight.Load() <= own)
        return true;
    const uint32_t limitMs = m_unloadWaitMs.load();
    TARN_LOG(5, "[MODULE] Wait for %d event(s) to leave module %s", m->inflight.Load() - own, m->path.c_str());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (m->inflight.Load() > own) {
        if (std::chrono::steady_clock::now() >= deadline) {
            TARN_LOG(2, "[MODULE] %d event(s) still inside module %s after %u ms", m->inflight.Load() - own,
                     m->path.c_str(), limitMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void ModuleMgr::UnloadModule(tarn_module_t *m)
{
    if (!m || !m->handle)
        return;
    TARN_LOG(4, "[MODULE] Unload module %s start", m->path.c_str());
    NotifyStopModule(m);
    StopModule(m);

    bool drained = WaitForEventsToLeave(m);
    if (drained && InsideCount(m) > 0) {
        /* This very thread is still running the module's code further up
         * its stack. */
        TARN_LOG(2, "[MODULE] Module %s is unloaded from inside its own event", m->path.c_str());
        drained = false;
    }
    if (drained) {
        tarn_module_operations *ops = m->ops.load();
        if (ops && ops->destroy)
            ops->destroy(m->context.load());
        dlclose(m->handle);
    } else {
        /* Code that may still run stays mapped, and its context stays alive. */
        TARN_LOG(2, "[MODULE] Module %s left loaded in memory: not destroyed, not closed", m->path.c_str());
    }
    SetLoaded(m, nullptr, nullptr, nullptr);
    TARN_LOG(4, "[MODULE] Unload module %s successfully", m->path.c_str());
}

/* ---- all modules ---- */

bool ModuleMgr::InitAllModules()
{
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    m_stopping.store(false);
    std::vector<uint32_t> ids = EnabledIds({});
    for (uint32_t id : ids)
        TARN_LOG(7, "[MODULE] Active Module ID = 0x%.08x", id);
    bool ok = true;
    for (tarn_module_t *m : Records(false))
        if (std::binary_search(ids.begin(), ids.end(), m->id) && !LoadModule(m))
            ok = false;
    return ok;
}

bool ModuleMgr::StartAllModules()
{
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    m_stopping.store(false);
    std::vector<uint32_t> ids = EnabledIds({});
    for (uint32_t id : ids)
        TARN_LOG(7, "[MODULE] Active Module ID = 0x%.08x", id);
    bool ok = true;
    for (tarn_module_t *m : Records(false))
        if (std::binary_search(ids.begin(), ids.end(), m->id) && !StartModule(m))
            ok = false;
    WriteModuleDumpFile();
    return ok;
}

void ModuleMgr::StopAllModules()
{
    m_stopping.store(true);
    SendDisableHookEvent();
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<tarn_module_t *> records = Records(true);
    for (tarn_module_t *m : records)
        NotifyStopModule(m);
    for (tarn_module_t *m : records)
        StopModule(m);
    TARN_LOG(5, "[MODULE] Stop all modules done (%llu ns)", ElapsedNs(t0));
    WriteModuleDumpFile();
}

void ModuleMgr::ReleaseAllModules()
{
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    auto t0 = std::chrono::steady_clock::now();
    for (tarn_module_t *m : Records(true))
        UnloadModule(m);
    TARN_LOG(5, "[MODULE] Release all modules done (%llu ns)", ElapsedNs(t0));
}

void ModuleMgr::CleanUpModuleInstanceMap()
{
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    ReleaseAllModules();
    ScopeLock lock(&m_lock);
    for (auto &e : m_moduleMap)
        if (e.second)
            m_retiredRecords.emplace_back(e.second);
    m_moduleMap.clear();
    m_configIniMap.clear();
    PublishRoutes();
}

bool ModuleMgr::ReloadModule(uint32_t id)
{
    if (m_stopping.load()) {
        TARN_LOG(4, "[MODULE] Reload of module 0x%08x not done: the modules stop", id);
        return false;
    }
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    tarn_module_t *m = nullptr;
    {
        ScopeLock lock(&m_lock);
        auto it = m_moduleMap.find(id);
        if (it == m_moduleMap.end()) {
            TARN_LOG(3, "[MODULE] Invalid module ID (0x%08x) requested", id);
            return false;
        }
        m = it->second;
    }
    if (!m) {
        TARN_LOG(3, "[MODULE] Invalid module instance for module ID (0x%08x)", id);
        return false;
    }
    if (m_stopping.load()) {
        TARN_LOG(4, "[MODULE] Reload of module %s not done: the modules stop", m->path.c_str());
        return false;
    }
    TARN_LOG(4, "[MODULE] Reload module %s start", m->path.c_str());
    UnloadModule(m);
    bool ok = LoadModule(m) && StartModule(m);
    if (ok)
        TARN_LOG(4, "[MODULE] Reload module %s successfully", m->path.c_str());
    return ok;
}

bool ModuleMgr::ReactToActiveFeatures(std::vector<std::string> features)
{
    std::vector<uint32_t> ids;
    FeatureMgr::GetInstance()->GetModuleIDByActiveFeatures(features, ids);
    std::string names, enabled;
    for (const std::string &f : features)
        names += f + " ";
    for (uint32_t id : ids) {
        char buf[16];
        snprintf(buf, sizeof(buf), "0x%.08x ", id);
        enabled += buf;
    }
    TARN_LOG(7, "Active features: %s", names.c_str());
    TARN_LOG(7, "Enable modules: %s", enabled.c_str());

    /* A stopped module would otherwise read as one to start, and the stop
     * would find modules running again. Looked at before the lock too: the
     * release holds it while it waits for the events inside a module to
     * leave, and this may run inside one (a configuration applied). */
    auto stopping = [this] {
        if (!m_stopping.load())
            return false;
        TARN_LOG(4, "[MODULE] Active features not applied to the modules: the modules stop");
        return true;
    };
    if (stopping())
        return false;
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    if (stopping())
        return false;
    for (tarn_module_t *m : Records(true)) {
        if (m->handle && !std::binary_search(ids.begin(), ids.end(), m->id)) {
            TARN_LOG(5, "[MODULE] Unload module %s due to feature is off", m->path.c_str());
            UnloadModule(m);
        }
    }
    for (tarn_module_t *m : Records(false)) {
        if (std::binary_search(ids.begin(), ids.end(), m->id) && !m->started.load()) {
            TARN_LOG(5, "[MODULE] Load and start module %s due to feature is on", m->path.c_str());
            UnloadModule(m);
            if (LoadModule(m))
                StartModule(m);
        }
    }
    WriteModuleDumpFile();
    return true;
}

bool ModuleMgr::ActiveModulesReady()
{
    std::vector<uint32_t> ids = EnabledIds({});
    ScopeLock lock(&m_lock);
    bool ready = true;
    for (auto &e : m_moduleMap) {
        tarn_module_t *m = e.second;
        if (!std::binary_search(ids.begin(), ids.end(), e.first))
            continue;
        if (!m || !m->started.load()) {
            TARN_LOG(5, "[MODULE] module %s not ready", m ? m->path.c_str() : "(none)");
            ready = false;
        }
    }
    return ready;
}

bool ModuleMgr::IsModuleStarted(uint32_t id)
{
    ScopeLock lock(&m_lock);
    auto it = m_moduleMap.find(id);
    return it != m_moduleMap.end() && it->second && it->second->started.load();
}

/* ---- events ---- */

int ModuleMgr::HandleEvent(tarn_event_t *event, void **result, uint64_t *resultSize)
{
    if (!event) {
        TARN_LOG(4, "Event to module ID 0x%.08x is not found, skipped", 0u);
        return -1;
    }
    return DeliverEvent(event->dst_module_id, event, result, resultSize);
}

int ModuleMgr::DeliverEvent(uint32_t moduleId, tarn_event_t *event, void **result, uint64_t *resultSize)
{
    const RouteTable *routes = m_routes.load(std::memory_order_acquire);
    const std::pair<uint32_t, tarn_module_t *> *entry = nullptr;
    if (routes) {
        auto it = std::lower_bound(routes->entries.begin(), routes->entries.end(), moduleId,
                                   [](const auto &e, uint32_t id) { return e.first < id; });
        if (it != routes->entries.end() && it->first == moduleId)
            entry = &*it;
    }
    if (!entry) {
        TARN_LOG(4, "Event to module ID 0x%.08x is not found, skipped", moduleId);
        return -1;
    }
    tarn_module_t *m = entry->second;
    if (!m) {
        TARN_LOG(4, "Module instance of module ID  0x%.08x is invalid, skipped", moduleId);
        return -1;
    }
    /* Counted before the started test: an unload clears started first and
     * then waits for this count, so one of the two always sees the other. */
    m->inflight.Add(1);
    if (!m->started.load()) {
        m->inflight.Add(-1);
        return 0;
    }
    /* Stable while counted: nothing changes them before the count drops,
     * unless the unload gave up waiting (and then keeps both alive). */
    tarn_module_operations *ops = m->ops.load();
    void *context = m->context.load();
    int rc;
    {
        InsideMark mark(m);
        rc = ops->receive_event(context, event, result, resultSize);
    }
    m->inflight.Add(-1);
    return rc;
}

void ModuleMgr::SendDisableHookEvent()
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        TARN_LOG(3, "Send disable hook event failed: unable to allocate event");
        return;
    }
    ev->dst_module_id = TARN_MODULE_DISPATCHER;
    ev->src_module_id = TARN_MODULE_DAEMON;
    ev->event_id = TARN_EVENT_DISPATCHER_DISABLE_HOOK;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    TARN_LOG(5, "Send disable hook event successfully");
}

/* Written under a temporary name and renamed over the file only once it is
 * whole on disk, so a crash or a full disk leaves the last complete file.
 * Failures stay silent, as before; the temporary is removed. */
void ModuleMgr::WriteModuleDumpFile()
{
    ScopeLock lock(&m_lock);
    const std::string tmp = DumpTempName();
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(tmp.c_str());
        return;
    }
    bool ok = true;
    for (auto &e : m_moduleMap) {
        bool started = e.second && e.second->started.load();
        if (fprintf(fp, "[%s] MID=0x%.08x\n", started ? "STARTED" : "STOPPED", e.first) < 0)
            ok = false;
    }
    ok = fflush(fp) == 0 && ok;
    ok = fsync(fd) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(tmp.c_str(), ModuleDumpFile) != 0)
        unlink(tmp.c_str());
}

void *ModuleMgr::AsyncStartModule(void *record)
{
    auto *m = static_cast<tarn_module_t *>(record);
    tarn_module_operations *ops = m ? m->ops.load() : nullptr;
    if (!m || !m->handle || !ops) {
        TARN_LOG(7, "[MODULE] Invalid start module parameter");
        return nullptr;
    }
    TARN_LOG(4, "[MODULE] Async start module %s start", m->path.c_str());
    if (m->started.load())
        return nullptr;
    int rc = ops->start ? ops->start(m->context.load()) : 0;
    if (rc != 0) {
        TARN_LOG(3, "Async start module %s failed: rc=%d", m->path.c_str(), rc);
        return nullptr;
    }
    m->started.store(1);
    TARN_LOG(4, "[MODULE] Async start module %s successfully", m->path.c_str());
    return nullptr;
}
