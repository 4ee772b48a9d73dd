/* Helpers of the common-library foundation tests. */
#ifndef FOUNDATION_TEST_UTIL_H
#define FOUNDATION_TEST_UTIL_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>

#include "tarn_event.h"

namespace foundation_test {

/* A fresh folder under the system's temporary directory, removed at the end. */
class TempDir {
public:
    TempDir()
    {
        std::string base = std::filesystem::temp_directory_path() / "tarn-foundation-XXXXXX";
        std::string buf = base;
        char *p = mkdtemp(buf.data());
        if (p)
            path_ = p;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Runs the body with the current directory switched to dir. */
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string &dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

private:
    std::filesystem::path old_;
};

inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

inline int32_t pending_events()
{
    return __atomic_load_n(&get_tarn_ctx()->pending, __ATOMIC_ACQUIRE);
}

inline bool wait_idle(int timeout_ms = 30000)
{
    return wait_until([] { return pending_events() == 0; }, timeout_ms);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

} // namespace foundation_test

#endif
