/*
 * Keeps a set of module names whose trace messages are enabled and a log file path, each guarded
 * by its own mutex. LogTrace checks the set, formats the message and passes it to wxWidgets
 * logging at trace level. CLog2Disk appends each message as one line to the file, or to standard
 * error when no path is set or the file cannot be opened.
 */
#include "QoaCore/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

#include <wx/tokenzr.h>

namespace QoaCore {

namespace {

std::mutex g_traceMutex;
std::set<std::string> g_traceModules;

std::mutex g_fileMutex;
std::string g_logFile;

} // namespace

void EnableTraceModules(const wxString& list)
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    // Names are separated by commas and trimmed; empty pieces are skipped, and earlier names stay,
    // so calls add up until ClearTraceModules.
    wxStringTokenizer tok(list, ",", wxTOKEN_STRTOK);
    while (tok.HasMoreTokens()) {
        wxString name = tok.GetNextToken();
        name.Trim(true).Trim(false);
        if (!name.empty())
            g_traceModules.insert(std::string(name.utf8_str()));
    }
}

void ClearTraceModules()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_traceModules.clear();
}

bool LogTraceIsEnabled(const char* module)
{
    if (!module)
        return false;
    std::lock_guard<std::mutex> lock(g_traceMutex);
    // A "*" entry enables every module.
    return g_traceModules.count(module) > 0 || g_traceModules.count("*") > 0;
}

void LogTrace(const char* module, const char* format, ...)
{
    if (!LogTraceIsEnabled(module))
        return;
    va_list ap;
    va_start(ap, format);
    char stackBuf[1024];
    va_list copy;
    va_copy(copy, ap);
    int len = std::vsnprintf(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    std::string text;
    // vsnprintf returns the length it needed: a 1500-byte message does not fit the 1024-byte
    // buffer, so the string is sized 1501 for the terminator, formatted again from ap, which the
    // first pass left untouched because it used a copy, and then cut to 1500.
    if (len >= 0 && static_cast<size_t>(len) < sizeof stackBuf) {
        text.assign(stackBuf, static_cast<size_t>(len));
    } else if (len >= 0) {
        text.resize(static_cast<size_t>(len) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap);
        text.resize(static_cast<size_t>(len));
    }
    va_end(ap);
    wxLogGeneric(wxLOG_Trace, "[%s] %s", module, wxString::FromUTF8(text));
}

void CLog2Disk::SetLogFile(const wxString& path)
{
    std::lock_guard<std::mutex> lock(g_fileMutex);
    g_logFile = std::string(path.utf8_str());
}

wxString CLog2Disk::GetLogFile()
{
    std::lock_guard<std::mutex> lock(g_fileMutex);
    return wxString::FromUTF8(g_logFile);
}

void CLog2Disk::DoLogTextAtLevel(wxLogLevel, const wxString& msg)
{
    std::string line(msg.utf8_str());
    line += '\n';
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_fileMutex);
        path = g_logFile;
    }
    int fd = -1;
    if (!path.empty())
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int target = fd >= 0 ? fd : STDERR_FILENO;
    ssize_t ignored = ::write(target, line.data(), line.size());
    (void)ignored;
    if (fd >= 0)
        ::close(fd);
}

} // namespace QoaCore
