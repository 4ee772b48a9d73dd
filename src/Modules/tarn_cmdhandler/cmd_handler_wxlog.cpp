// The wx library's logging switch, off while a command or a reload runs.
#include <mutex>

#include <wx/log.h>
#include <wx/thread.h>

#include "cmdhandler/cmd_handler_wxlog.h"

namespace {

std::mutex g_wxlog_mu;
int g_wxlog_depth = 0;   /* threads running with the shared switch off */
bool g_wxlog_saved = true;

} // namespace

/* Until the wx library is initialised every thread counts as its main one
 * and the switch is one process-wide flag: overlapping users share it, the
 * first one saving it and the last one restoring it, so that they neither
 * race on it nor leave it off crosswise. On a thread wx does not know (the
 * connection threads once the library is initialised) any wx log call,
 * switching included, creates per-thread wx state that outlives the thread:
 * there the switch is left alone and the command path makes no wx log calls. */
WxLogOff::WxLogOff() : shared_(wxThread::IsMain())
{
    if (!shared_)
        return;
    std::lock_guard<std::mutex> g(g_wxlog_mu);
    if (g_wxlog_depth++ == 0)
        g_wxlog_saved = wxLog::EnableLogging(false);
}

WxLogOff::~WxLogOff()
{
    if (!shared_)
        return;
    std::lock_guard<std::mutex> g(g_wxlog_mu);
    if (--g_wxlog_depth == 0)
        wxLog::EnableLogging(g_wxlog_saved);
}
