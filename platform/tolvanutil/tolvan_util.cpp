// The rating engine's version: the one a test set, else the cloud module's
// answer to its version event.
#include "tolvan_util.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "tarn_event.h"
#include "tarn_event_ids.h"

namespace {
std::mutex g_mutex;
std::optional<std::string> g_version;

/* Asks the cloud module (synchronously) for the version its engine reported
 * when it started. Not loaded, not started or no version read: false. */
bool AskCloudModule(std::string &version)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev)
        return false;
    ev->dst_module_id = TARN_MODULE_TOLVAN;
    ev->src_module_id = TARN_MODULE_DAEMON;
    ev->event_id = TARN_EVENT_TOLVAN_GET_VERSION;
    send_tarn_event_sync(ev);
    const char *text = static_cast<const char *>(ev->result);
    const bool known = text && ev->result_size > 1 && memchr(text, '\0', ev->result_size) && text[0] != '\0';
    if (known)
        version = text;
    tarn_event_release(ev);
    return known;
}
} // namespace

TolvanUtil *TolvanUtil::GetInstance()
{
    static TolvanUtil instance;
    return &instance;
}

bool TolvanUtil::GetVersion(std::string &version)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_version) {
            version = *g_version;
            return true;
        }
    }
    return AskCloudModule(version);
}

extern "C" void tolvan_util_test_set_version(const char *version)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (version)
        g_version = version;
    else
        g_version.reset();
}
