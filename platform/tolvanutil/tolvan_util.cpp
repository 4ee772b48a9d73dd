// The rating engine's version as a test (or, later, the rating engine) sets it.
#include "tolvan_util.h"

#include <mutex>
#include <optional>

namespace {
std::mutex g_mutex;
std::optional<std::string> g_version;
} // namespace

TolvanUtil *TolvanUtil::GetInstance()
{
    static TolvanUtil instance;
    return &instance;
}

bool TolvanUtil::GetVersion(std::string &version)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_version)
        return false;
    version = *g_version;
    return true;
}

extern "C" void tolvan_util_test_set_version(const char *version)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (version)
        g_version = version;
    else
        g_version.reset();
}
