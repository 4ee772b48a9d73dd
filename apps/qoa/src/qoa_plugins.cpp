// Plug-in packages beside the executable (".qou" removes files, ".qop"
// unpacks files) and the list of ZIP archives of Lua code.
#include <algorithm>

#include <wx/confbase.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>
#include <wx/zipstrm.h>

#include "AgentApp.h"
#include "AgentUtil.h"
#include "QoaCore/AgentEvent.h"
#include "QoaCore/Dom.h"
#include "QoaCore/Log.h"
#include "QoaCore/Misc.h"
#include "QoaCore/Unzip.h"

// UTF-8 text of a wxString, valid to the end of the full expression.
#define Utf8(s) static_cast<const char*>((s).utf8_str())

namespace {

// Files directly in `dir` matching `spec`, sorted so runs are repeatable.
wxArrayString FilesIn(const wxString& dir, const wxString& spec)
{
    // found stays empty when the folder is missing or can't be opened, so callers just loop zero
    // times.
    wxArrayString found;
    wxDir d;
    {
        // wxLogNull mutes wx log messages only inside this block, so a missing or unreadable
        // folder produces no warning.
        wxLogNull quiet;
        if (!wxDir::Exists(dir) || !d.Open(dir))
            return found;
    }
    wxString name;
    // wxDIR_FILES with wxDIR_HIDDEN lists plain and hidden files but no subfolders. Each name is
    // joined back to dir to give a full path.
    for (bool more = d.GetFirst(&name, spec, wxDIR_FILES | wxDIR_HIDDEN); more; more = d.GetNext(&name))
        found.Add(wxFileName(dir, name).GetFullPath());
    // Sorting by full path fixes the order in which packages are handled, so "a.qop" always comes
    // before "b.qop".
    found.Sort();
    return found;
}

// Sets the description as "feature|name|path" and the time in both milliseconds and whole seconds.
// For example, 1700000000123 ms gives m_time 1700000000. Each field is followed by a
// SetAttributeNull(..., false) call on it.
void FillEvent(QoaCore::CAgentEvent& event, const wxString& feature, const wxString& name, const wxString& path)
{
    event.m_description = wxString::Format("%s|%s|%s", feature, name, path);
    event.SetAttributeNull(&event.m_description, false);
    event.m_timeMillis = QoaCore::TimeNowMillis();
    event.SetAttributeNull(&event.m_timeMillis, false);
    event.m_time = static_cast<int32_t>(event.m_timeMillis / 1000);
    event.SetAttributeNull(&event.m_time, false);
}

// Sets the event number and severity for one outcome, then writes the event. Callers here pass
// 5105 or 5101 with level 5 on success, and 5106 or 5102 with level 2 on failure.
void WriteEvent(QoaCore::CDom* dom, QoaCore::CAgentEvent& event, int number, int level)
{
    event.m_eventNumber = number;
    event.SetAttributeNull(&event.m_eventNumber, false);
    event.m_severity = QoaCore::CAgentEvent::ToSeverity(level);
    event.SetAttributeNull(&event.m_severity, false);
    dom->AgentEventWrite(event);
}

} // namespace

// Passed to QoaCore::Unzip when uninstalling. It deletes the existing file at target itself and
// answers false for each non-null entry, true for a null entry, and false whenever user is null.
// Folder entries are left alone.
bool CAgentApp::UninstallPluginZipCB(void* user, const wxZipEntry* entry, const wxString& target)
{
    if (!user)
        return false;
    if (!entry)
        return true;
    QoaCore::LogTrace("Appl", "  removing: %s (%lu bytes)", Utf8(entry->GetName()),
                      static_cast<unsigned long>(entry->GetSize()));
    if (!entry->IsDir() && wxFileName::FileExists(target))
        wxRemoveFile(target);
    return false;
}

// The install counterpart only logs each entry and answers true whenever user is non-null; it
// never touches target.
bool CAgentApp::InstallPluginZipCB(void* user, const wxZipEntry* entry, const wxString& /*target*/)
{
    if (!user)
        return false;
    if (entry)
        QoaCore::LogTrace("Appl", "  extracting: %s (%lu bytes)", Utf8(entry->GetName()),
                          static_cast<unsigned long>(entry->GetSize()));
    return true;
}

void CAgentApp::UninstallOldPlugins()
{
    const wxString bin = m_dom->GetWxString("app.path.bin");
    const wxArrayString packages = FilesIn(bin, "*.qou");
    if (packages.empty())
        return;
    // One event object serves every package, and FillEvent and WriteEvent overwrite the fields
    // they set on each pass.
    QoaCore::CAgentEvent event;
    for (const wxString& path : packages) {
        const wxFileName fn(path);
        const wxString name = fn.GetName();
        FillEvent(event, qoa::ExtractFeatureName(name), name, path);
        // An unreadable or failing package is reported and kept in place, so the next call tries
        // it again. Only a package whose files were removed is itself deleted.
        if (!wxFileName::IsFileReadable(path)) {
            wxLogWarning("Plugin file '%s' isn't readable", path);
            WriteEvent(m_dom, event, 5106, 2);
            continue;
        }
        QoaCore::LogTrace("Appl", "Removing files from %s", Utf8(path));
        if (!QoaCore::Unzip(path, bin, UninstallPluginZipCB, this)) {
            WriteEvent(m_dom, event, 5106, 2);
            continue;
        }
        QoaCore::LogTrace("Appl", "Successfully removed files for plugin '%s'. Deleting '%s'", Utf8(name), Utf8(path));
        if (!wxRemoveFile(path))
            wxLogSysError("Unable to delete %s", path);
        WriteEvent(m_dom, event, 5105, 5);
    }
    // Set once any package was found, whether or not each removal succeeded.
    m_dom->Set("qoa.HeartbeatNow", true);
}

void CAgentApp::InstallNewPlugins()
{
    // Everything below works in bin. The steps first delete every file matching "Agent-*Core*",
    // then settle the relay packages, then unpack what is left.
    const wxString bin = m_dom->GetWxString("app.path.bin");
    // 1
    for (const wxString& path : FilesIn(bin, "Agent-*Core*"))
        wxRemoveFile(path);

    // 2
    wxString relay, edgeRelay;
    // Relay packages are chosen by feature name alone, compared in lower case, so "Relay" also
    // matches. With two packages of one kind, the later one in sorted order is kept.
    for (const wxString& path : FilesIn(bin, "*.qop")) {
        const wxString feature = qoa::ExtractFeatureName(wxFileName(path).GetName()).Lower();
        if (feature == "relay")
            relay = path;
        else if (feature == "edgerelay")
            edgeRelay = path;
    }
    // 3
    if (!relay.empty() && !edgeRelay.empty()) {
        // When both relay kinds are present, both packages are deleted. Their paths stay in relay
        // and edgeRelay, so steps 4 and 5 still treat them as seen.
        wxLogWarning("Deleting %s and %s", edgeRelay, relay);
        wxRemoveFile(edgeRelay);
        wxRemoveFile(relay);
    }
    // 4
    const wxString db = m_dom->GetPluginFile("qoa_core", "qo_agent.db");
    wxString newVersion;
    // With the core database present and a "qoa_version_new" setting stored, relay packages are
    // dropped too. The FileExists checks cover packages already deleted in step 3.
    if (wxFileName::FileExists(db) && m_dom->SettingRetrieve("qoa_version_new", newVersion)) {
        if (!relay.empty() && wxFileName::FileExists(relay))
            wxRemoveFile(relay);
        if (!edgeRelay.empty() && wxFileName::FileExists(edgeRelay))
            wxRemoveFile(edgeRelay);
    }
    // 5
    if (!m_extDir.empty()) {
        // An extension archive whose name starts with "relay" or "erelay" is deleted only when a
        // package of the matching kind was seen in step 2.
        for (const wxString& path : FilesIn(m_extDir, "*relay.qoe*")) {
            const wxString name = wxFileName(path).GetName();
            if ((name.StartsWith("relay") && !relay.empty()) || (name.StartsWith("erelay") && !edgeRelay.empty())) {
                wxLogWarning("Deleting %s", path);
                wxRemoveFile(path);
            }
        }
    }

    // 6
    const wxString marker = PathSetting("app.path.applianceMarker", "/etc/qova-bld");
    QoaCore::CAgentEvent event;
    bool processed = false;
    // The folder is listed again, so packages deleted above are not seen here.
    for (const wxString& path : FilesIn(bin, "*.qop")) {
        const wxFileName fn(path);
        const wxString name = fn.GetName();
        const wxString feature = qoa::ExtractFeatureName(name);
        const wxString done = path + ".done";
        // VMWARE is compared with exact case, unlike the relay names. Without the marker path,
        // such a package is deleted with no event and does not count as processed.
        if (feature == "VMWARE" && !wxFileName::Exists(marker)) {
            wxLogInfo("Skip to install vmware plugin in agent mode.");
            wxRemoveFile(path);
            continue;
        }
        FillEvent(event, feature, name, path);
        if (!wxFileName::IsFileReadable(path)) {
            wxLogWarning("Plugin file '%s' isn't readable", path);
            WriteEvent(m_dom, event, 5102, 2);
        } else {
            QoaCore::LogTrace("Appl", "Extracting files from %s", Utf8(path));
            if (!QoaCore::Unzip(path, bin, InstallPluginZipCB, this)) {
                WriteEvent(m_dom, event, 5102, 2);
            } else {
                QoaCore::LogTrace("Appl", "Successfully extracted files for plugin '%s'. Deleting '%s'", Utf8(name),
                                  Utf8(path));
                // Renaming to path + ".done", replacing any older one, takes the package out of
                // the "*.qop" listing so it is not unpacked again. A failed package keeps its name
                // and is retried on the next call.
                if (!wxRenameFile(path, done, true))
                    wxLogSysError("Unable to delete %s", path);
                WriteEvent(m_dom, event, 5101, 5);
            }
        }
        // Any package that reaches this point asks for a heartbeat, readable or not, successful or
        // not.
        processed = true;
    }
    // 7
    if (processed)
        m_dom->Set("qoa.HeartbeatNow", true);
}

void CAgentApp::ExpandZippath()
{
    const wxString bin = m_dom->GetWxString("app.path.bin");
    const wxString app = GetAppName();
    wxArrayString result;

    // 1
    wxFileName own(bin, app, "qoe");
    // For app "qo_relay" this is bin/qoa_core/qo_relay.qoe, followed by bin/qoa_core/qoa.qoe. The
    // app's own archive always comes first in the path.
    own.AppendDir("qoa_core");
    if (own.FileExists())
        result.Add(own.GetFullPath());
    if (app != "qoa") {
        wxFileName core(bin, "qoa", "qoe");
        core.AppendDir("qoa_core");
        if (core.FileExists())
            result.Add(core.GetFullPath());
    }

    // 2
    if (!m_extDir.empty()) {
        for (const wxString& folder : {m_extDir, m_extDir + "p"}) {
            wxFileName pattern(wxFileName::DirName(folder).GetPath(), "*.qoe");
            pattern.MakeAbsolute(bin);
            if (wxFileName::DirExists(pattern.GetPath())) {
                if (!m_zipList.empty())
                    m_zipList += ";";
                m_zipList += pattern.GetFullPath();
            }
        }
    }

    // 3
    if (!m_zipList.empty()) {
        // wxTOKEN_STRTOK skips empty fields, so "a;;b" yields only a and b. m_zipList is emptied
        // here and is not refilled.
        wxStringTokenizer entries(m_zipList, ";", wxTOKEN_STRTOK);
        m_zipList.clear();
        while (entries.HasMoreTokens()) {
            const wxString spec = entries.GetNextToken();
            QoaCore::LogTrace("Appl", "zipFilespec: %s", Utf8(spec));
            wxFileName fn(wxExpandEnvVars(spec));
            fn.MakeAbsolute(bin);
            const wxString folder = fn.GetPath();
            const wxString filePart = fn.GetFullName();
            const bool wild = filePart.find_first_of("*?") != wxString::npos;
            wxArrayString matches;
            // A readable folder is listed with the file part as pattern, which also finds a plain
            // name. An unreadable folder only allows a literal name that exists as a file.
            if (wxFileName::IsDirReadable(folder)) {
                matches = FilesIn(folder, filePart);
            } else if (!wild && wxFileName::FileExists(fn.GetFullPath())) {
                matches.Add(fn.GetFullPath());
            }
            if (matches.empty()) {
                wxLogWarning("%s: no matches", fn.GetFullPath());
                continue;
            }
            for (const wxString& match : matches) {
                if (wxFileName::IsFileReadable(match)) {
                    QoaCore::LogTrace("Appl", "Adding extension file '%s' to the search path.", Utf8(match));
                    result.Add(match);
                } else {
                    wxLogWarning("Extension file '%s' isn't readable", match);
                }
            }
        }
    }

    // 4
    if (!result.empty()) {
        // Using '\0' as the escape character joins without escaping, for example
        // ".../qoa_core/qoa.qoe;/opt/x/bin/ext/a.qoe". When nothing is found, the setting keeps
        // whatever value it had.
        const wxString joined = wxJoin(result, ';', '\0');
        m_dom->SetWx("app.lua.zippath", joined);
        QoaCore::LogTrace("Appl", "app.lua.zippath '%s' ", Utf8(joined));
    } else {
        QoaCore::LogTrace("Appl", "app.lua.zippath empty ");
    }
}
