// The rating engine's version, asked of the rating engine each time (a test
// may set the answer instead).
#include "tolvan_util.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "qubleng.h"

namespace {
std::mutex g_mutex;
bool g_override = false;
std::optional<std::string> g_version;

/* The engine's own count of initialisations keeps this from disturbing the
 * cloud module, which holds the engine open at the same time. */
bool AskEngine(std::string &version)
{
    bool ok = false;
    if (KY_UF_initEng("hovarqen.tolvan", "Korvane", nullptr) == KY_RC_OK) {
        int major = 0, minor = 0, build = 0;
        if (KY_UF_getEngineVersion(&major, &minor, &build) == KY_RC_OK) {
            char text[48];
            snprintf(text, sizeof(text), "%d.%d.%d", major, minor, build);
            version = text;
            ok = true;
        }
        KY_UF_uninitEng();
    }
    return ok;
}
} // namespace

TolvanUtil *TolvanUtil::GetInstance()
{
    static TolvanUtil instance;
    return &instance;
}

bool TolvanUtil::GetVersion(std::string &version)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_override)
        return AskEngine(version);
    if (!g_version)
        return false;
    version = *g_version;
    return true;
}

extern "C" void tolvan_util_test_set_version(const char *version)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = true;
    if (version)
        g_version = version;
    else
        g_version.reset();
}

extern "C" void tolvan_util_test_reset(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_override = false;
    g_version.reset();
}
