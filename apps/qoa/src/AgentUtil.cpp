/*
 * Holds text and exit-status helpers for the agent's start-up and monitor, with no application
 * state. The string helpers work on plug-in lists, package names, domain variables, names, folders
 * and the Lua arg table. CRestartRing keeps the start times of the last eight workers in a fixed
 * ring, counts those inside a 512-second window and turns that count into a doubling back-off.
 * ClassifyWorkerExit and ProcessExitStatus read the bits of a wait status.
 */
#include "AgentUtil.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include <wx/tokenzr.h>

namespace qoa {

wxString ExpandPluginPaths(const wxString& list, const wxString& plugins)
{
    if (plugins.empty())
        return list;
    wxString result;
    // wxTOKEN_STRTOK drops empty tokens, so ";;" adds nothing. For example, list "a/@;b" with
    // plugins "x,y" gives "a/x;a/y;b;b", because an entry without "@" is still copied once per
    // name.
    wxStringTokenizer entries(list, ";", wxTOKEN_STRTOK);
    while (entries.HasMoreTokens()) {
        const wxString entry = entries.GetNextToken();
        // A new tokenizer is made for each entry because the previous one has been used up.
        wxStringTokenizer names(plugins, ",", wxTOKEN_STRTOK);
        while (names.HasMoreTokens()) {
            wxString copy = entry;
            copy.Replace("@", names.GetNextToken());
            if (!result.empty())
                result += ";";
            result += copy;
        }
    }
    return result;
}

wxString ExtractFeatureName(const wxString& packageName)
{
    // "qo-net-1.2" gives "net", "qo-net" gives "net", and a name with no "-" is returned whole.
    const int first = packageName.Find('-');
    if (first == wxNOT_FOUND)
        return packageName;
    const wxString rest = packageName.Mid(first + 1);
    const int second = rest.Find('-');
    return second == wxNOT_FOUND ? rest : rest.Left(second);
}

bool ParseDomainVar(const wxString& spec, wxString& name, wxString& value)
{
    const int eq = spec.Find('=');
    // A leading "=" would give an empty name. "a=" gives an empty value, and "a=b=c" gives the
    // value "b=c".
    if (eq == wxNOT_FOUND || eq == 0)
        return false;
    name = spec.Left(eq);
    value = spec.Mid(eq + 1);
    return true;
}

wxString RemoveQuotes(const wxString& text)
{
    wxString out = text;
    out.Replace("'", "");
    out.Replace("\"", "");
    return out;
}

AppNames ChooseAppNames(const wxString& exeBaseName, const wxString& appName)
{
    AppNames n;
    n.name = appName;
    n.displayName = appName;
    // Names are mapped only under a "zub" executable: appname "zubX" gives name "qoX", and "qoX"
    // gives display name "zubX"; other names stay as they are.
    if (exeBaseName.StartsWith("zub")) {
        wxString rest;
        if (appName.StartsWith("zub", &rest))
            n.name = "qo" + rest;
        else if (appName.StartsWith("qo", &rest))
            n.displayName = "zub" + rest;
        n.effective = "zub_agent";
        n.effectiveShort = "zuba";
    } else {
        n.effective = "qo_agent";
        n.effectiveShort = "qoa";
    }
    return n;
}

wxString VendorFolder(const wxString& exeDir, const wxString& vendor)
{
    wxString dir = exeDir;
    // Trailing slashes are removed, but a lone "/" is kept.
    while (dir.size() > 1 && dir.EndsWith("/"))
        dir.RemoveLast();
    const int slash = dir.Find('/', true);
    // More than one component: "/a/b" has a parent "/a"; "/a" has none.
    if (slash == wxNOT_FOUND || slash == 0)
        return exeDir;
    const wxString parent = dir.Left(slash);
    // Contains is a substring test, so any parent whose path includes the vendor text matches.
    return parent.Contains(vendor) ? parent : exeDir;
}

std::vector<std::pair<int, std::string>> ScriptArguments(const std::vector<std::string>& argv,
                                                          const std::string& appName)
{
    const int argc = static_cast<int>(argv.size());
    // e is the index of the first "--", or argc when there is none.
    int e = argc;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == "--") {
            e = i;
            break;
        }
    }
    std::vector<std::pair<int, std::string>> out;
    for (int i = 0; i < argc; ++i)
        out.emplace_back(i - e, i == e ? appName : argv[i]);
    if (e == argc)
        out.emplace_back(0, appName);
    return out;
}

int CRestartRing::RecentStarts(int64_t now) const
{
    int n = 0;
    // Unused slots hold 0, so they count only while now is below 512.
    for (int64_t t : m_times)
        if (t > now - kWindowSeconds)
            ++n;
    return n;
}

void CRestartRing::Record(int64_t now)
{
    m_times[static_cast<size_t>(m_index)] = now;
    // After eight records, each new one overwrites the oldest start.
    m_index = (m_index + 1) % kSize;
}

int64_t CRestartRing::DelayMs(int recent, int64_t unitMs)
{
    if (recent <= 0)
        return 0;
    if (recent > kSize - 1)
        recent = kSize - 1;
    // recent is clamped to 7, which gives at most 1 << 6 = 64 units; for example, 3 recent starts
    // wait 4 units.
    return (int64_t{1} << (recent - 1)) * unitMs;
}

static std::string SignalText(int sig)
{
    const char* d = ::strsignal(sig);
    return d ? d : "Unknown Signal";
}

WorkerExit ClassifyWorkerExit(int status)
{
    WorkerExit w;
    char buf[512];
    // A low byte of 0 means a normal exit, with the exit code in the next byte.
    if ((status & 0xff) == 0) {
        w.kind = WorkerExit::Exited;
        w.exitCode = (status >> 8) & 0xff;
        std::snprintf(buf, sizeof buf, "Child process exited with status %d (exit %d)", status, w.exitCode);
        w.logLevel = 5;
    } else if (((status >> 8) & 0xff) == 0) {
        w.signal = status & 0x7f;
        const bool crash = w.signal == SIGILL || w.signal == SIGTRAP || w.signal == SIGABRT || w.signal == SIGSEGV;
        w.kind = crash ? WorkerExit::Crashed : WorkerExit::Signalled;
        std::snprintf(buf, sizeof buf, "Child process %s with status %d (signal %d: %s)",
                      crash ? "crashed" : "exited", status, w.signal, SignalText(w.signal).c_str());
        w.logLevel = crash ? 1 : 5;
    } else {
        w.kind = WorkerExit::Other;
        std::snprintf(buf, sizeof buf, "Child process exited with status %d", status);
        w.logLevel = 5;
    }
    w.message = buf;
    // Masking 0x80 makes a core-dumping SIGTERM count too, so both 15 and 15 | 0x80 end
    // supervision.
    w.endsByTerm = (status & ~0x80) == SIGTERM;
    return w;
}

int ProcessExitStatus(int status)
{
    // A nonzero status with a zero low byte, for example 256, becomes 255; every other value is
    // returned unchanged.
    return status != 0 && (status & 0xff) == 0 ? 255 : status;
}

} // namespace qoa
