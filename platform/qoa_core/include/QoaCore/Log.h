// Tracing by module name, and the log target that writes to a file.
#pragma once

#include <string>

#include <wx/log.h>
#include <wx/string.h>

namespace QoaCore {

// Enables tracing for the comma-separated module names (spaces ignored);
// adds to what was enabled before.
void EnableTraceModules(const wxString& list);
void ClearTraceModules();
bool LogTraceIsEnabled(const char* module);
// Writes a trace message at the framework's trace level when the module is enabled.
void LogTrace(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Log target writing each message as one line to a file (opened, appended
// and closed per message so that forks and threads need no shared state);
// to standard error until a file is set.
class CLog2Disk : public wxLog {
public:
    CLog2Disk() = default;
    static void SetLogFile(const wxString& path);
    static wxString GetLogFile();

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
};

} // namespace QoaCore
