/* The widget library inside the daemon: its start-up, and CTarnLog, the
 * log target that routes its messages into the daemon log. */
#include "tarn_widget_log.h"

#include <wx/init.h>

#include "tarn_log.h"

bool tarn_widget_init()
{
    /* Until the library is started every thread counts as its main thread,
     * so a wxLogNull in a module's thread switched the process-wide logging
     * flag under the main loop, and two at once could leave it off. */
    return wxInitialize();
}

void CTarnLog::DoLogText(const wxString &msg)
{
    wxScopedCharBuffer utf8 = msg.utf8_str();
    TARN_LOG(2, "%s", utf8.data() ? utf8.data() : "");
}
