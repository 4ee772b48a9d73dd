// Module entry of the cloud module: operations table, subscriptions and the
// handlers of its events.
#include "tolvan_module.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tarn_am_config.h"
#include "tarn_event_dispatch.h"
#include "tarn_event_ids.h"
#include "tarn_log.h"
#include "tolvan_engine.h"

// The payload layout is fixed at 84 bytes, and handle_tolvan_rate_file rejects shorter payloads
// against the same size.
static_assert(sizeof(tolvan_rate_file_t) == 84, "rate payload is 84 bytes");

namespace {

// Set by start, stop, notify_stop and destroy.
struct tolvan_module_ctx {
    int32_t stopped;
    int32_t destroyed;
};

/* Destroyed is kept module-wide: after destroy the context is freed, and
 * later events must not read it. */
std::mutex g_moduleMutex;
// Reset by init, set by destroy and checked under g_moduleMutex by receive_event.
bool g_destroyed = false;

// Three entries, matching the count 3 passed to TARNDispatchEventRegister.
const TARNDispatchEventEntry kSubscriptions[] = {
    {TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {TARN_EVENT_DISPATCHER_TOLVAN_RESERVED_1, 2, 1, 0},
    {TARN_EVENT_DISPATCHER_TOLVAN_RESERVED_2, 2, 1, 0},
};

/* Hands a heap copy of text back as the event's result. */
int ReturnText(tarn_event_t *event, void **result, uint64_t *resultSize, const char *text, size_t len)
{
    // When both out pointers are given, the caller receives the copy. Otherwise it is attached to
    // the event with free as destructor, unless the event already has a result, in which case the
    // copy is dropped and -1 returned. The size counts the NUL, so "5.2.1" gives 6.
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy)
        return -1;
    memcpy(copy, text, len);
    copy[len] = '\0';
    if (result && resultSize) {
        *result = copy;
        *resultSize = len + 1;
    } else if (!event->result) {
        event->result = copy;
        event->result_size = len + 1;
        event->result_destructor = free;
    } else {
        free(copy);
        return -1;
    }
    return 0;
}

int handle_tolvan_get_version(tarn_event_t *event, void **result, uint64_t *resultSize)
{
    std::string v = TolvanEngine::GetInstance()->Version();
    return ReturnText(event, result, resultSize, v.c_str(), v.size());
}

int handle_tolvan_rate_file(tarn_event_t *event, void **result, uint64_t *resultSize)
{
    // Three checks in order: a payload exists, it is at least the struct size, and its GUID ends
    // within the field, so the string reads in GetFileRating stay inside it.
    if (!event->payload) {
        TARN_LOG(3, "[TOLVAN] NULL == file_rating");
        return -1;
    }
    if (event->payload_size < sizeof(tolvan_rate_file_t)) {
        TARN_LOG(3, "[TOLVAN] rate payload of %llu bytes is shorter than %zu",
                 static_cast<unsigned long long>(event->payload_size), sizeof(tolvan_rate_file_t));
        return -1;
    }
    const auto *req = static_cast<const tolvan_rate_file_t *>(event->payload);
    if (!memchr(req->guid, 0, sizeof(req->guid))) {
        TARN_LOG(3, "[TOLVAN] rate payload GUID is not terminated within %d bytes", TOLVAN_GUID_SIZE);
        return -1;
    }
    TolvanEngine *engine = TolvanEngine::GetInstance();
    // While the monitor reports fail-open, no rating is tried. The monitor is signalled and -1
    // returned.
    if (engine->Monitor().IsFailOpened()) {
        engine->Monitor().SendSignal();
        TARN_LOG(3, "[TOLVAN] fail opened");
        return -1;
    }
    tagKY_CS_RATE_DATA data;
    int rc = engine->GetFileRating(&data, req->guid, req->sha1, req->md5);
    if (rc != 1) {
        TARN_LOG(3, "[TOLVAN] GetFileRating() failed, rc=%d", rc);
        return -1;
    }
    // A rating that fills the whole buffer without a NUL is rejected rather than returned cut.
    size_t len = strnlen(data.rating, sizeof(data.rating));
    if (len == sizeof(data.rating)) {
        TARN_LOG(3, "[TOLVAN] rating text is not terminated within %zu bytes", sizeof(data.rating));
        return -1;
    }
    return ReturnText(event, result, resultSize, data.rating, len);
}

int handle_global_config(tarn_event_t *event)
{
    const auto *cfg = static_cast<const tarn_global_config *>(event->payload);
    if (!cfg) {
        TARN_LOG(3, "[TOLVAN] NULL == pglobal_config");
        return -1;
    }
    // The engine's bool becomes 0 or -1.
    return TolvanEngine::GetInstance()->UpdateEngineGlobalConfig(cfg) ? 0 : -1;
}

} // namespace

extern "C" {

void *tolvan_module_init(const char *)
{
    auto *ctx = static_cast<tolvan_module_ctx *>(calloc(1, sizeof(tolvan_module_ctx)));
    if (!ctx) {
        TARN_LOG(3, "[TOLVAN] tolvan_module_init(): allocate ctx failed");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_moduleMutex);
        // Cleared so a module initialised again after a destroy accepts events.
        g_destroyed = false;
    }
    TARN_LOG(4, "[TOLVAN] tolvan_module_init() done.");
    return ctx;
}

void tolvan_module_destroy(void *ctx)
{
    {
        std::lock_guard<std::mutex> g(g_moduleMutex);
        // Set under the mutex before the context is freed, together with the context's own flag.
        g_destroyed = true;
        if (ctx)
            static_cast<tolvan_module_ctx *>(ctx)->destroyed = 1;
    }
    free(ctx);
    TARN_LOG(4, "[TOLVAN] tolvan_module_destroy() done");
}

int tolvan_module_start(void *ctx)
{
    TARN_LOG(2, "[TOLVAN] tolvan_module_start() >>");
    if (!ctx) {
        TARN_LOG(2, "[TOLVAN] tolvan_module_start() failed: ctx == NULL\n");
        return -1;
    }
    auto *c = static_cast<tolvan_module_ctx *>(ctx);
    c->stopped = 0;
    // Subscriptions are registered only after the engine starts. On failure nothing is registered
    // and the context is marked stopped.
    if (TolvanEngine::GetInstance()->StartEngine()) {
        TARNDispatchEventRegister(TARN_MODULE_TOLVAN, 3, kSubscriptions);
        TARN_LOG(2, "[TOLVAN] tolvan_module_start() <<\n");
        return 0;
    }
    TARN_LOG(3, "[TOLVAN] tolvan_module_start(): Init Tolvan engine failed");
    TARN_LOG(3, "[TOLVAN] tolvan_module_start() encounter error, apply clean up.");
    c->stopped = 1;
    return -1;
}

int tolvan_module_stop(void *ctx)
{
    TARN_LOG(5, "[TOLVAN] tolvan_module_stop() >>");
    // Events are unsubscribed before the engine stops. The stop result is not passed on: this
    // always returns 0.
    TARNDispatchEventUnregister(TARN_MODULE_TOLVAN, 0, nullptr);
    if (ctx)
        static_cast<tolvan_module_ctx *>(ctx)->stopped = 1;
    TolvanEngine::GetInstance()->StopEngine();
    TARN_LOG(4, "[TOLVAN] tolvan_module_stop() <<");
    return 0;
}

uint32_t tolvan_module_interested_event(void)
{
    return TARN_MODULE_TOLVAN;
}

uint32_t tolvan_module_id(void)
{
    return TARN_MODULE_TOLVAN;
}

void tolvan_module_notify_stop(void *ctx)
{
    TARN_LOG(5, "[TOLVAN] tolvan_module_notify_stop() >>");
    if (ctx)
        static_cast<tolvan_module_ctx *>(ctx)->stopped = 1;
    TARN_LOG(5, "[TOLVAN] tolvan_module_notify_stop() <<");
}

int tolvan_module_receive_event(void *ctx, tarn_event_t *event, void **result, uint64_t *resultSize)
{
    if (!ctx) {
        TARN_LOG(3, "[TOLVAN] module not init!");
        // A null context and a null event both return TOLVAN_RC_NO_CONTEXT.
        return TOLVAN_RC_NO_CONTEXT;
    }
    if (!event) {
        TARN_LOG(3, "[TOLVAN] receive NULL event!");
        return TOLVAN_RC_NO_CONTEXT;
    }
    TARN_LOG(6, "[TOLVAN] tolvan_module_receive_event( %u ) >>", event->event_id);
    {
        std::lock_guard<std::mutex> g(g_moduleMutex);
        if (g_destroyed) {
            TARN_LOG(3, "[TOLVAN] Receive shutdown. TOLVAN object might be destroyed.");
            return TOLVAN_RC_DESTROYED;
        }
    }
    TARN_LOG(6, "[TOLVAN] >> TARN_EVENT %d <<", static_cast<int>(event->event_id));
    int rc;
    // Three event ids are handled; any other gives TOLVAN_RC_NOT_SUPPORTED.
    switch (event->event_id) {
    case TARN_EVENT_TOLVAN_GET_VERSION:
        rc = handle_tolvan_get_version(event, result, resultSize);
        break;
    case TARN_EVENT_TOLVAN_RATE_FILE:
        rc = handle_tolvan_rate_file(event, result, resultSize);
        break;
    case TARN_EVENT_DISPATCHER_GLOBAL_CONFIG:
        rc = handle_global_config(event);
        break;
    default:
        TARN_LOG(6, "[TOLVAN] The event type(%d) is not supported", static_cast<int>(event->event_id));
        rc = TOLVAN_RC_NOT_SUPPORTED;
        break;
    }
    TARN_LOG(6, "[TOLVAN] tolvan_module_receive_event(), rc=%d <<", rc);
    return rc;
}

int tarn_tolvan_so_loaded(void)
{
    TARN_LOG(4, "[TOLVAN] *** %s()***", __func__);
    return 0;
}

void tarn_tolvan_so_unloading(void)
{
    TARN_LOG(4, "[TOLVAN] *** %s() ***", __func__);
}

tarn_module_operations *get_tarn_operations(void)
{
    // Entries are positional in the operations struct and the eighth is left null. It is static,
    // so the returned pointer stays valid.
    static tarn_module_operations tolvan_module_ope = {
        tolvan_module_init,       tolvan_module_destroy,          tolvan_module_start,
        tolvan_module_stop,       tolvan_module_interested_event, tolvan_module_receive_event,
        tolvan_module_id,         nullptr,                        tolvan_module_notify_stop,
    };
    return &tolvan_module_ope;
}

} // extern "C"
