/* The widget library inside the daemon: its start-up, and CTarnLog, the
 * log target that routes its messages into the daemon log. */
#include "tarn_widget_log.h"

#include <wx/debug.h>
#include <wx/init.h>

#include "tarn_log.h"

bool tarn_widget_init()
{
    /* Until the library is started every thread counts as its main thread,
     * so a wxLogNull in a module's thread switched the process-wide logging
     * flag under the main loop, and two at once could leave it off. */
    return wxInitialize();
}

void tarn_widget_log_setup()
{
    delete wxLog::SetActiveTarget(new CTarnLog());
    wxLog::SetVerbose(true);
    /* For a thread other than the library's main one this enables that
     * thread's logging. */
    wxLog::EnableLogging(true);
    wxLog::SetLogLevel(wxLOG_Info);
    /* The library makes the locks of its per-thread records and of the
     * messages other threads queue lazily, at first use, and looks at them
     * unsynchronised afterwards: made here, before any other thread. */
    {
        /* The library asserts that this call is meant for other threads; on
         * this one it only makes the record, which is all that is wanted, so
         * the assertion (a call stack on the terminal at every start) is
         * kept quiet for the call. */
        wxAssertHandler_t asserts = wxSetAssertHandler(nullptr);
        wxLog::SetThreadActiveTarget(nullptr); /* this thread's record */
        wxSetAssertHandler(asserts);
    }
    wxLog::FlushActive(); /* the queue's lock */
}

void CTarnLog::DoLogText(const wxString &msg)
{
    wxScopedCharBuffer utf8 = msg.utf8_str();
    TARN_LOG(2, "%s", utf8.data() ? utf8.data() : "");
}
