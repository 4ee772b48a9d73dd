// Captures the daemon's log lines for the records tests.
#ifndef RECORDS_LOG_CAPTURE_H
#define RECORDS_LOG_CAPTURE_H

#include <glib.h>

#include <string>
#include <vector>

#include "tarn_log.h"

class LogCapture {
public:
    explicit LogCapture(int mask = 255) : saved_mask_(tarn_log_mask)
    {
        tarn_log_mask = mask;
        old_ = g_log_set_default_handler(&LogCapture::handler, this);
    }
    ~LogCapture()
    {
        g_log_set_default_handler(old_, nullptr);
        tarn_log_mask = saved_mask_;
    }
    const std::vector<std::string> &lines() const { return lines_; }
    bool contains(const std::string &needle) const
    {
        for (const auto &l : lines_)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }

private:
    static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
    {
        static_cast<LogCapture *>(data)->lines_.emplace_back(message);
    }
    int saved_mask_;
    GLogFunc old_;
    std::vector<std::string> lines_;
};

#endif
