// Cloud-rating module stand-in: counts the calls of each slot, keeps the
// purge callback, and fails where a test asks it to.
#include "tarn_pelk.h"

#include <atomic>
#include <mutex>

namespace {

// One call counter per slot of the operations table, indexed by slot number; they are atomic, so
// calls from several threads count without taking g_mutex.
std::atomic<unsigned> g_calls[PELK_SLOTS];
std::atomic<int> g_fail_init{0};
std::atomic<int> g_config_rc{0};
std::mutex g_mutex;
// Purge callback from the last successful init, read and written only under g_mutex; release and
// reset both clear it.
int (*g_purge)(void) = nullptr;

struct Handle {
    int32_t try_update = 0, ipresolve_mode = 0;
    bool checking = false;
};
// Only its address matters: new_object_handle returns it for any non-null handle.
char g_object_token;

void *p_init(const pelk_init_args *args)
{
    ++g_calls[0];
    // The call is counted before this check, so a failed init still shows in pelk_test_calls(0).
    if (g_fail_init || !args)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_purge = args->purge_cache;
    return new Handle{args->try_update, args->ipresolve_mode, false};
}

void p_release(void *h)
{
    ++g_calls[1];
    delete static_cast<Handle *>(h);
    std::lock_guard<std::mutex> lock(g_mutex);
    // The callback is cleared whatever handle was passed, null included.
    g_purge = nullptr;
}

int p_start(void *h)
{
    ++g_calls[2];
    if (!h)
        return -1;
    static_cast<Handle *>(h)->checking = true;
    return 0;
}

int p_stop(void *h)
{
    ++g_calls[3];
    if (!h)
        return -1;
    static_cast<Handle *>(h)->checking = false;
    return 0;
}

XQ_PELK_HANDLE p_new_object(void *h, int)
{
    ++g_calls[4];
    return h ? &g_object_token : nullptr;
}

int p_apply(void *h, const tarn_global_config *config)
{
    ++g_calls[5];
    if (!h || !config)
        return -1;
    // Answers whatever code pelk_test_fail_config last set, which is 0 until a test sets another.
    return g_config_rc.load();
}

int p_report(void *h, int)
{
    ++g_calls[6];
    return h ? 0 : -1;
}

pelk_operations g_ops = {p_init, p_release, p_start, p_stop, p_new_object, p_apply, p_report};

} // namespace

extern "C" {

pelk_operations *get_pelk_operations(void)
{
    return &g_ops;
}

unsigned pelk_test_calls(int slot)
{
    // A slot outside 0..PELK_SLOTS-1 answers 0 instead of reading past the array.
    return slot >= 0 && slot < PELK_SLOTS ? g_calls[slot].load() : 0;
}

void pelk_test_fail_init(int on)
{
    g_fail_init = on;
}

void pelk_test_fail_config(int code)
{
    g_config_rc = code;
}

int pelk_test_call_purge(void)
{
    int (*cb)(void);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The callback is copied under the lock but called after it is released, so a callback
        // that calls init or release does not block on g_mutex.
        cb = g_purge;
    }
    return cb ? cb() : -1;
}

void pelk_test_reset(void)
{
    for (auto &c : g_calls)
        c = 0;
    g_fail_init = 0;
    g_config_rc = 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_purge = nullptr;
}

} // extern "C"
