// Module entry of the metadata inventory (id 0x419000).
#include <mutex>
#include <new>
#include <vector>

#include "metainv_module.h"
#include "metainv_core.h"
#include "tarn_event_dispatch.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"

namespace {

// Events this module subscribes to when it starts. The count passed at registration is computed
// from the array's size, so adding a row needs no other change.
const TARNDispatchEventEntry kSubscriptions[] = {
    {TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {TARN_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
    {TARN_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
};

// Contexts whose Stop gave up on running handlers: kept reachable (the list
// itself is never destroyed), never freed.
std::mutex g_abandoned_mu;
// Created on first use under g_abandoned_mu and never deleted, so every parked core stays
// reachable for the rest of the process. Null means no Stop has given up yet.
std::vector<MetaInvCore *> *g_abandoned = nullptr;

// A null context is only logged here and still returned, so each caller checks the result itself.
MetaInvCore *Core(void *ctx)
{
    if (!ctx)
        TARN_LOG(3, "[METAINV] Can not find module ctx");
    return static_cast<MetaInvCore *>(ctx);
}

} // namespace

extern "C" {

// Allocation does not throw. If allocation fails or Init rejects the arguments, the manager gets
// null, and any core that was built is deleted first.
void *metainv_init(const char *args)
{
    auto *core = new (std::nothrow) MetaInvCore;
    if (!core)
        return nullptr;
    if (core->Init(args) != 0) {
        delete core;
        return nullptr;
    }
    return core;
}

void metainv_destroy(void *ctx)
{
    auto *core = static_cast<MetaInvCore *>(ctx);
    if (!core)
        return;
    // Stop left handlers running on this core, and deleting it would free memory they still use.
    // The core is parked in the abandoned list instead, and destroy returns.
    if (core->Abandoned()) {
        TARN_LOG(3, "[METAINV] Module context left to its working threads");
        std::lock_guard<std::mutex> g(g_abandoned_mu);
        if (!g_abandoned)
            g_abandoned = new std::vector<MetaInvCore *>;
        g_abandoned->push_back(core);
        return;
    }
    delete core;
}

int metainv_start(void *ctx)
{
    MetaInvCore *core = Core(ctx);
    if (!core)
        return -1;
    // Subscriptions are registered whatever Start returned, and Start's code is what the manager
    // sees.
    int rc = core->Start();
    TARNDispatchEventRegister(TARN_MODULE_METAINV, sizeof kSubscriptions / sizeof kSubscriptions[0], kSubscriptions);
    return rc;
}

int metainv_stop(void *ctx)
{
    MetaInvCore *core = Core(ctx);
    if (!core)
        return -1;
    // Unsubscribing happens before Stop, so the dispatcher no longer hands events to a core that
    // is stopping.
    TARNDispatchEventUnregister(TARN_MODULE_METAINV, 0, nullptr);
    return core->Stop();
}

uint32_t metainv_interested_event(void)
{
    return TARN_MODULE_METAINV;
}

// result and result_size are never filled: the core's return code is the only answer to an event.
int metainv_receive_event(void *ctx, tarn_event_t *event, void **result, uint64_t *result_size)
{
    (void)result;
    (void)result_size;
    MetaInvCore *core = Core(ctx);
    if (!core)
        return -1;
    return core->ReceiveEvent(event);
}

uint32_t metainv_module_id(void)
{
    return TARN_MODULE_METAINV;
}

void metainv_crash(void *ctx)
{
    (void)ctx;
}

// Runs the whole Stop: the engine must be idle before any module stops.
int metainv_notify_stop(void *ctx)
{
    MetaInvCore *core = Core(ctx);
    if (!core)
        return -1;
    return core->Stop();
}

} // extern "C"

namespace {
// The operations table's notify-stop slot returns nothing, so this wrapper drops Stop's status.
void NotifyStopSlot(void *ctx)
{
    metainv_notify_stop(ctx);
}
} // namespace

extern "C" {
// Initialised by position, so the order must match the fields of tarn_module_operations. The last
// slot holds the void wrapper, not metainv_notify_stop.
tarn_module_operations metainv_module_ope = {metainv_init,          metainv_destroy,      metainv_start,
                                             metainv_stop,          metainv_interested_event, metainv_receive_event,
                                             metainv_module_id,     metainv_crash,        NotifyStopSlot};

// Returns the one static table; callers share it and must not free it.
tarn_module_operations *get_tarn_operations(void)
{
    return &metainv_module_ope;
}
}
