// Pure helpers of the agent application: text rules, the restart ring and
// the reading of a worker's exit status. Kept apart so they can be tested
// without starting the application.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <wx/string.h>

namespace qoa {

// Copies every ";"-separated entry once per ","-separated plug-in name with
// each "@" replaced by that name; an empty plug-in list leaves `list` as is.
wxString ExpandPluginPaths(const wxString& list, const wxString& plugins);

// Feature name of a package name: the part between the first and second "-".
wxString ExtractFeatureName(const wxString& packageName);

// "name=value" split at the first "="; false when there is no "=" or it comes first.
bool ParseDomainVar(const wxString& spec, wxString& name, wxString& value);

// The text without any single or double quote.
wxString RemoveQuotes(const wxString& text);

// Application, display and effective names chosen from the executable's
// file name and the appname value.
struct AppNames {
    wxString name;
    wxString displayName;
    wxString effective;
    wxString effectiveShort;
};
AppNames ChooseAppNames(const wxString& exeBaseName, const wxString& appName);

// Vendor folder for an executable folder: its parent when that contains
// `vendor`, else the folder itself.
wxString VendorFolder(const wxString& exeDir, const wxString& vendor);

// Lua `arg` entries (index, text): the words after "--" at 1, 2 ...; the
// application name at 0; earlier arguments at negative indexes.
std::vector<std::pair<int, std::string>> ScriptArguments(const std::vector<std::string>& argv,
                                                          const std::string& appName);

// Start times of the last eight workers and the back-off derived from them.
class CRestartRing {
public:
    static constexpr int kSize = 8;
    static constexpr int64_t kWindowSeconds = 512;

    // Workers started within the window before `now` (64-bit times).
    int RecentStarts(int64_t now) const;
    void Record(int64_t now);
    // Delay before the next start when `recent` starts are in the window:
    // 0 for none, then 1, 2, 4 ... 64 units.
    static int64_t DelayMs(int recent, int64_t unitMs);
    bool TooMany(int64_t now) const { return RecentStarts(now) > kSize - 1; }

private:
    std::array<int64_t, kSize> m_times{};
    int m_index = 0;
};

// What the monitor makes of a worker's wait status.
struct WorkerExit {
    enum Kind { Exited, Crashed, Signalled, Other } kind = Other;
    int exitCode = 0;      // for Exited
    int signal = 0;        // for Crashed and Signalled
    int logLevel = 5;      // framework log level of the message
    std::string message;   // the log line
    bool endsByTerm = false; // killed by SIGTERM: supervision ends
};
WorkerExit ClassifyWorkerExit(int status);

// The status the process ends with for a script result: the system keeps only
// its low 8 bits, so a failure such as 256 would end as success; it ends as
// 255 instead.
int ProcessExitStatus(int status);

} // namespace qoa
