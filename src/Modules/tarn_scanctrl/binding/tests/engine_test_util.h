// Helpers of the engine binding's tests: a scratch working directory with the
// pattern fixtures and profile builders.
#ifndef ENGINE_TEST_UTIL_H
#define ENGINE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "tarn_test/temp_dir.h"
#include "zenta.h"

namespace et {

namespace fs = std::filesystem;

// A scratch working directory (the pattern directory is ".") that takes the
// pattern fixtures by name.
class Scratch {
public:
    // Copies fixture pattern files by name.
    void patterns(std::initializer_list<const char *> names) const
    {
        for (const char *n : names)
            fs::copy_file(fs::path(ENGINE_FIXTURES) / n, cwd_.dir().path() / n);
    }
    std::string dir() const { return cwd_.dir().str(); }

private:
    tarn_test::InTempDir cwd_{"engine_test"};
};

struct ConfigDel {
    void operator()(tarn_am_config *c) const { tarn_event_free_am_config(c); }
};
using ConfigPtr = std::unique_ptr<tarn_am_config, ConfigDel>;

inline ConfigPtr default_profile()
{
    return ConfigPtr(tarn_event_new_am_config());
}

// Configuration info owning a copy of the profile.
struct InfoDel {
    void operator()(scanctrl_am_config_info *i) const { am_config_info_delete(i); }
};
using InfoPtr = std::unique_ptr<scanctrl_am_config_info, InfoDel>;

inline InfoPtr make_info(const tarn_am_config *profile)
{
    return InfoPtr(am_config_info_new(tarn_am_config_copy(profile)));
}

struct ManagerDel {
    void operator()(scanctrl_am_engine_manager_t *m) const { am_engine_manager_delete(m); }
};
using ManagerPtr = std::unique_ptr<scanctrl_am_engine_manager_t, ManagerDel>;

// Makes the engine factory hand out `manager` for every configuration.
inline void install_manager_factory(scanctrl_am_engine_manager_t *manager)
{
    static scanctrl_am_engine_manager_t *s_manager;
    s_manager = manager;
    am_engine_install_factory([](void *) { return s_manager; });
}

} // namespace et

#endif
