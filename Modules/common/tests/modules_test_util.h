// Helpers shared by the module-loading tests: log capture and temporary folders.
#ifndef MODULES_TEST_UTIL_H
#define MODULES_TEST_UTIL_H

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tarn_content_mgr.h"
#include "tarn_event.h"
#include "tarn_log.h"

namespace modtest {

// Collects every line the library logs while alive, with all levels enabled.
class LogCapture {
public:
    LogCapture()
    {
        savedMask_ = tarn_log_mask;
        tarn_log_mask = 0xFF;
        savedHandler_ = g_log_set_default_handler(&LogCapture::Handler, this);
    }
    ~LogCapture()
    {
        g_log_set_default_handler(savedHandler_, nullptr);
        tarn_log_mask = savedMask_;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool Contains(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t Count(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string s;
        for (const auto &l : lines_)
            s += l + "\n";
        return s;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

private:
    static void Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
    {
        auto *c = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> g(c->mu_);
        c->lines_.emplace_back(message ? message : "");
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
    GLogFunc savedHandler_ = nullptr;
    int savedMask_ = 0;
};

// A fresh folder under the system temporary folder, removed at scope end.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-mod-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            std::abort();
        path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::string str(const std::string &name = "") const { return name.empty() ? path_.string() : (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Enciphers `xml` into "feature_set_mapping.cfg" of the current folder, as
// the build does for the shipped mapping.
inline bool WriteMapping(const std::string &xml)
{
    std::vector<unsigned char> out(xml.size() + 32);
    int outLen = 0;
    if (!ContentMgr::GetInstance()->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>(xml.data()),
                                                            static_cast<int>(xml.size()), out.data(), outLen))
        return false;
    WriteFile("feature_set_mapping.cfg", std::string(out.begin(), out.begin() + outLen));
    return true;
}

// Runs the test body in a fresh folder, since the mapping and the module
// state file live in the current folder.
class InTempDir {
public:
    InTempDir() : saved_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~InTempDir()
    {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    std::filesystem::path saved_;
};

#ifdef TARN_BUILD_LIB_DIR
// A root folder for QOA_ROOT whose library folder holds the modules of this
// build. It must exist before anything asks for a path, so test programs
// make it in a global object.
class ModuleRoot {
public:
    ModuleRoot()
    {
        lib_ = root_.path() / "opt/qo_agent/lib";
        std::filesystem::create_directories(lib_);
        std::filesystem::create_directories(root_.path() / "var/opt/qo_agent/am");
        for (const char *file : {"libtarn_dispatcher.so", "libtarn_cmdhandler.so", "libtarn_probe_a.so",
                                 "libtarn_probe_b.so", "libtarn_probe_c.so", "libtarn_probe_noentry.so"})
            std::filesystem::create_symlink(std::filesystem::path(TARN_BUILD_LIB_DIR) / file, lib_ / file);
        setenv("QOA_ROOT", root_.str().c_str(), 1);
    }
    std::string Lib(const std::string &file) const { return (lib_ / file).string(); }

private:
    TempDir root_;
    std::filesystem::path lib_;
};
#endif

// Waits until every event sent so far has been delivered, so nothing of a
// test case still runs when the next one clears the managers.
inline bool WaitForNoPendingEvents()
{
    tarn_ctx_t *ctx = get_tarn_ctx();
    for (int i = 0; i < 6000; ++i) {
        // Workers lower the count with an atomic add outside the send mutex.
        int32_t n = __atomic_load_n(&ctx->pending, __ATOMIC_ACQUIRE);
        if (n <= 0)
            return true;
        usleep(5000);
    }
    return false;
}

inline std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        out.push_back(line);
    return out;
}

} // namespace modtest

#endif
