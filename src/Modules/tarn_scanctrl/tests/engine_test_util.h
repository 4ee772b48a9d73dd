// Helpers of the engine binding's tests: a scratch working directory with the
// pattern fixtures, a log recorder and profile builders.
#ifndef ENGINE_TEST_UTIL_H
#define ENGINE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "tarn_log.h"
#include "zenta.h"

namespace et {

namespace fs = std::filesystem;

// Records every log line while alive.
class LogRecorder {
public:
    // Raises tarn_log_mask and routes GLib's default log handler into this recorder, and the
    // destructor puts both back. Nested recorders therefore have to be destroyed in reverse order
    // of creation.
    LogRecorder()
    {
        old_mask_ = tarn_log_mask;
        tarn_log_mask = 0xff;
        old_ = g_log_set_default_handler(&LogRecorder::handler, this);
    }
    ~LogRecorder()
    {
        g_log_set_default_handler(old_, nullptr);
        tarn_log_mask = old_mask_;
    }
    // Substring search over all recorded lines, under the same lock that the handler takes.
    bool has(const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    // Installed as GLib's default handler, with the recorder as user data. A null message is
    // stored as an empty line.
    static void handler(const gchar *, GLogLevelFlags, const gchar *text, gpointer self)
    {
        auto *r = static_cast<LogRecorder *>(self);
        std::lock_guard<std::mutex> lock(r->mutex_);
        r->lines_.emplace_back(text ? text : "");
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    GLogFunc old_ = nullptr;
    int old_mask_ = 0;
};

// A scratch working directory (the pattern directory is ".").
class Scratch {
public:
    // Creates a unique directory under the system temp directory and makes it the working
    // directory. mkdtemp fills in the XXXXXX part of tmpl in place, and a failure leaves dir_
    // empty, which fails the test.
    Scratch()
    {
        old_ = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "engine_test.XXXXXX").string();
        dir_ = mkdtemp(tmpl.data()) ? tmpl : "";
        EXPECT_FALSE(dir_.empty());
        fs::current_path(dir_);
    }
    ~Scratch()
    {
        // The old working directory comes back before the tree is removed. Removal errors go to
        // ec, so the destructor never throws.
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Copies fixture pattern files by name.
    void patterns(std::initializer_list<const char *> names) const
    {
        // std::filesystem::copy_file fails by default when the target exists, so each name can be
        // copied only once per Scratch.
        for (const char *n : names)
            fs::copy_file(fs::path(ENGINE_FIXTURES) / n, fs::path(dir_) / n);
    }
    static void write(const std::string &name, const std::string &content)
    {
        // write and read use paths relative to the working directory, which is the scratch
        // directory while a Scratch is alive. read returns an empty string for a missing file.
        std::ofstream(name, std::ios::binary) << content;
    }
    static std::string read(const std::string &name)
    {
        std::ifstream in(name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    const std::string &dir() const { return dir_; }

private:
    fs::path old_;
    std::string dir_;
};

struct ConfigDel {
    void operator()(tarn_am_config *c) const { tarn_event_free_am_config(c); }
};
using ConfigPtr = std::unique_ptr<tarn_am_config, ConfigDel>;

// A profile as tarn_event_new_am_config makes it, owned by the returned pointer.
inline ConfigPtr default_profile()
{
    return ConfigPtr(tarn_event_new_am_config());
}

// Configuration info owning a copy of the profile.
struct InfoDel {
    void operator()(scanctrl_am_config_info *i) const { am_config_info_delete(i); }
};
using InfoPtr = std::unique_ptr<scanctrl_am_config_info, InfoDel>;

// profile stays with the caller, and the returned InfoPtr hands the info to am_config_info_delete.
inline InfoPtr make_info(const tarn_am_config *profile)
{
    return InfoPtr(am_config_info_new(tarn_am_config_copy(profile)));
}

// Deleter that hands an engine manager to am_engine_manager_delete.
struct ManagerDel {
    void operator()(scanctrl_am_engine_manager_t *m) const { am_engine_manager_delete(m); }
};
using ManagerPtr = std::unique_ptr<scanctrl_am_engine_manager_t, ManagerDel>;

} // namespace et

#endif
