// Event dispatcher module (id 0x00119000): keeps the subscription table and
// passes each event on to every module subscribed to its id, inside its own
// receive_event, so a synchronous send returns after every subscriber ran.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "tarn_event_dispatch.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"

namespace {

/* A table longer than this is taken for a damaged payload. */
constexpr uint32_t kMaxTableEntries = 4096;

// One subscriber's entry under a single event id. Add updates an existing entry in place, so a
// module appears at most once per event id.
struct Subscription {
    uint32_t module_id;
    uint32_t priority;
    uint32_t mode;
    uint32_t flag;
    uint64_t order; /* registration order, for a stable delivery order */
};

// The subscription table, shared by every handler. The mutex guards table, next_order and
// hooks_disabled.
struct Dispatcher {
    std::mutex mu;
    std::map<uint32_t, std::vector<Subscription>> table; /* by event id */
    // Grows by one for each new subscription, across all event ids, so a module that subscribed
    // earlier wins ties on priority.
    uint64_t next_order = 0;
    bool hooks_disabled = false;

    // A module that subscribes again keeps its entry and its order value, and only its priority,
    // mode and flag change.
    void Add(uint32_t event_id, uint32_t module_id, uint32_t priority, uint32_t mode, uint32_t flag)
    {
        std::lock_guard<std::mutex> g(mu);
        // operator[] creates an empty list the first time an event id is seen.
        auto &subs = table[event_id];
        for (Subscription &s : subs) {
            if (s.module_id == module_id) {
                s.priority = priority;
                s.mode = mode;
                s.flag = flag;
                return;
            }
        }
        // Example: A (priority 2), B (priority 1) and C (priority 2), added in that order, get
        // order 0, 1 and 2 and are sorted to B, A, C.
        subs.push_back({module_id, priority, mode, flag, next_order++});
        /* Lower priority numbers first, then in registration order. */
        std::stable_sort(subs.begin(), subs.end(), [](const Subscription &a, const Subscription &b) {
            return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
        });
    }

    // Removes one module from one event id. An unknown event id or module leaves the table
    // unchanged.
    void Drop(uint32_t event_id, uint32_t module_id)
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = table.find(event_id);
        if (it == table.end())
            return;
        auto &subs = it->second;
        subs.erase(std::remove_if(subs.begin(), subs.end(),
                                  [module_id](const Subscription &s) { return s.module_id == module_id; }),
                   subs.end());
        // Erasing an emptied list keeps Dump's count to ids that still have subscribers.
        if (subs.empty())
            table.erase(it);
    }

    // Removes the module from every event id it subscribed to.
    void DropModule(uint32_t module_id)
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto it = table.begin(); it != table.end();) {
            auto &subs = it->second;
            subs.erase(std::remove_if(subs.begin(), subs.end(),
                                      [module_id](const Subscription &s) { return s.module_id == module_id; }),
                       subs.end());
            // erase returns the next iterator, because the erased one is no longer valid.
            it = subs.empty() ? table.erase(it) : std::next(it);
        }
    }

    // Returns a copy, or an empty list for an unknown id, so callers can walk it after the lock is
    // released.
    std::vector<Subscription> Subscribers(uint32_t event_id)
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = table.find(event_id);
        return it == table.end() ? std::vector<Subscription>() : it->second;
    }

    void Dump()
    {
        std::lock_guard<std::mutex> g(mu);
        TARN_LOG(5, "[DISPATCHER] %lu subscribed event id(s)", static_cast<unsigned long>(table.size()));
        for (const auto &e : table)
            for (const Subscription &s : e.second)
                TARN_LOG(5, "[DISPATCHER] Event 0x%08x -> module 0x%08x (priority=%u, mode=%u, flag=%u)", e.first,
                         s.module_id, s.priority, s.mode, s.flag);
    }
};

/* Passes the event to each subscriber in turn. The list is a copy taken
 * under the table lock, since a subscriber may subscribe or unsubscribe
 * while it handles the event. */
int Forward(Dispatcher *d, tarn_event_t *ev)
{
    for (const Subscription &s : d->Subscribers(ev->event_id)) {
        void *result = nullptr;
        uint64_t size = 0;
        // Delivery is synchronous, one subscriber at a time, in the sorted priority order.
        tarn_module_deliver_event(s.module_id, ev, &result, &size);
        // A subscriber that hands back no buffer is skipped.
        if (!result)
            continue;
        /* The first result handed back is kept, as the event workers do. */
        if (!ev->result) {
            ev->result = result;
            ev->result_size = size;
        } else if (result != ev->result) {
            // Later results are freed here, so the dispatcher owns every buffer a subscriber
            // returns. A pointer equal to the kept one is not freed twice.
            free(result);
        }
    }
    // Returns 0 whatever the subscribers did.
    return 0;
}

// Checks only that a payload exists and holds at least sizeof(T) bytes. On failure it logs at
// level 3 and returns nullptr.
template <typename T> const T *PayloadAs(const tarn_event_t *ev)
{
    if (!ev->payload || ev->payload_size < sizeof(T)) {
        TARN_LOG(3, "[DISPATCHER] Event 0x%08x from module 0x%08x has no valid payload (%lu bytes)", ev->event_id,
                 ev->src_module_id, static_cast<unsigned long>(ev->payload_size));
        return nullptr;
    }
    return static_cast<const T *>(ev->payload);
}

void *DispatcherInit(const char *)
{
    // nothrow new yields a null context when allocation fails. DispatcherReceiveEvent then answers
    // -1 to every event.
    return new (std::nothrow) Dispatcher;
}

void DispatcherDestroy(void *ctx)
{
    delete static_cast<Dispatcher *>(ctx);
}

// Start and Stop have nothing to do, because the table lives from Init to Destroy.
int DispatcherStart(void *)
{
    return 0;
}

int DispatcherStop(void *)
{
    return 0;
}

uint32_t DispatcherInterestedEvent(void)
{
    // The module's interested event is its own id, so events addressed to the dispatcher reach
    // DispatcherReceiveEvent.
    return TARN_MODULE_DISPATCHER;
}

uint32_t DispatcherId(void)
{
    return TARN_MODULE_DISPATCHER;
}

// Handles the dispatcher's own control events and forwards any other id to its subscribers. The
// result out-parameters are not used.
int DispatcherReceiveEvent(void *ctx, tarn_event_t *ev, void **, uint64_t *)
{
    auto *d = static_cast<Dispatcher *>(ctx);
    if (!d || !ev)
        return -1;
    switch (ev->event_id) {
    case TARN_EVENT_DISPATCHER_REGISTER: {
        const auto *info = PayloadAs<EventDispatchRegisterInfo>(ev);
        if (!info)
            return -1;
        // The subscriber is the payload's module_id, not the event's source module.
        d->Add(info->event_id, info->module_id, info->priority, info->mode, info->flag);
        return 0;
    }
    case TARN_EVENT_DISPATCHER_UNREGISTER: {
        const auto *module_id = PayloadAs<uint32_t>(ev);
        if (!module_id)
            return -1;
        // The payload is one module id, and all of that module's subscriptions are removed.
        d->DropModule(*module_id);
        return 0;
    }
    case TARN_EVENT_DISPATCHER_REGISTER_TABLE: {
        const auto *t = PayloadAs<TARNDispatchEventTable>(ev);
        if (!t)
            return -1;
        // An oversized table is rejected before any entry is added, so a rejected table changes
        // nothing.
        if (!t->entries || t->count == 0 || t->count > kMaxTableEntries) {
            TARN_LOG(3, "[DISPATCHER] Invalid subscription table of module 0x%08x: count=%u", t->module_id,
                     t->count);
            return -1;
        }
        for (uint32_t i = 0; i < t->count; ++i)
            d->Add(t->entries[i].event_id, t->module_id, t->entries[i].priority, t->entries[i].mode,
                   t->entries[i].flag);
        return 0;
    }
    case TARN_EVENT_DISPATCHER_UNREGISTER_TABLE: {
        const auto *t = PayloadAs<TARNDispatchEventTable>(ev);
        if (!t)
            return -1;
        // An empty or missing entry list means the module drops every subscription it holds.
        if (!t->entries || t->count == 0) {
            d->DropModule(t->module_id);
            return 0;
        }
        if (t->count > kMaxTableEntries) {
            TARN_LOG(3, "[DISPATCHER] Invalid subscription table of module 0x%08x: count=%u", t->module_id,
                     t->count);
            return -1;
        }
        for (uint32_t i = 0; i < t->count; ++i)
            d->Drop(t->entries[i].event_id, t->module_id);
        return 0;
    }
    case TARN_EVENT_DISPATCHER_DUMP:
        d->Dump();
        return 0;
    case TARN_EVENT_DISPATCHER_DISABLE_HOOK: {
        {
            std::lock_guard<std::mutex> g(d->mu);
            // The flag is set under the lock, and the event is still forwarded like any other.
            d->hooks_disabled = true;
        }
        TARN_LOG(5, "[DISPATCHER] Hooks disabled");
        return Forward(d, ev);
    }
    default:
        return Forward(d, ev);
    }
}

// The callbacks are listed in the order the operations struct declares them, and the last two are
// left null.
tarn_module_operations g_ops = {
    DispatcherInit,
    DispatcherDestroy,
    DispatcherStart,
    DispatcherStop,
    DispatcherInterestedEvent,
    DispatcherReceiveEvent,
    DispatcherId,
    nullptr,
    nullptr,
};

} // namespace

// The exported C entry point by which the module manager obtains this module's callbacks.
extern "C" tarn_module_operations *get_tarn_operations(void)
{
    return &g_ops;
}
