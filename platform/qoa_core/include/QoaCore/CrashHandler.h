// Crash handler: on a fatal signal, writes a short report, then lets the
// signal end the process as it would have.
#pragma once

#include <wx/string.h>

namespace QoaCore {

// dumpFile: report path (its folder is created when the crash happens);
// fullDump: also list the process's memory map.
bool InitCrashHandler(const wxString& dumpFile, const wxString& appName, bool fullDump);

} // namespace QoaCore
