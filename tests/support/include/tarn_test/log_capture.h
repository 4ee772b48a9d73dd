// Captures the daemon's log lines. Header-only: it needs the common library,
// which only the tests of the daemon's side link.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

#include "tarn_log.h"
#include "tarn_tsan.h"

namespace tarn_test {

// Collects every line logged while alive, with the given level mask (all
// levels by default); the handler and the mask are restored at scope end.
// Lines may come from any thread.
class LogCapture {
public:
    // The mask is read by module threads already running: atomic, as the
    // daemon's own change of level.
    explicit LogCapture(int mask = 0xFF) : savedMask_(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED))
    {
        __atomic_store_n(&tarn_log_mask, mask, __ATOMIC_RELAXED);
        /* GLib hands the handler to logging threads under a lock
         * ThreadSanitizer does not see. */
        TARN_HANDOVER_RELEASE(this);
        savedHandler_ = g_log_set_default_handler(&LogCapture::Handler, this);
    }
    ~LogCapture()
    {
        g_log_set_default_handler(savedHandler_, nullptr);
        __atomic_store_n(&tarn_log_mask, savedMask_, __ATOMIC_RELAXED);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool Contains(const std::string &text) const { return Count(text) > 0; }
    // Number of lines holding text.
    size_t Count(const std::string &text) const
    {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos)
                ++n;
        return n;
    }
    // Every line, each ended by a newline (for failure messages).
    std::string All() const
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
        TARN_HANDOVER_ACQUIRE(c);
        std::lock_guard<std::mutex> g(c->mu_);
        c->lines_.emplace_back(message ? message : "");
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    GLogFunc savedHandler_ = nullptr;
    int savedMask_ = 0;
};

} // namespace tarn_test
