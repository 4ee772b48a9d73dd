/*
 * Implements a layered name/value store. Each CDom holds string, bool or 64-bit integer values
 * under its own mutex and falls back to its parent for names it lacks. Typed getters convert
 * between the stored kinds. Plugin folders and files are derived from "app.path.work". Settings
 * are read from the agent SQLite database opened read-only. Agent events are kept in memory and
 * also appended as lines to a file.
 */
#include "QoaCore/Dom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include "QoaCore/AgentEvent.h"

namespace QoaCore {

CDom::CDom(std::string name, CDom* parent) : m_name(std::move(name)), m_parent(parent) {}

CDom::~CDom() = default;

// Always allocates a new object, so *created is always set to true. A null name becomes empty, and
// the shared flag is ignored.
CDom* CDom::New(const char* name, CDom* parent, bool* created, bool /*shared*/)
{
    auto* dom = new CDom(name ? name : "", parent);
    if (created)
        *created = true;
    return dom;
}

// The lock is released before asking the parent, so at most one level's mutex is held at a time. A
// name set on this level shadows the same name on its parents.
std::optional<CDom::Value> CDom::Lookup(const std::string& name) const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_values.find(name);
        if (it != m_values.end())
            return it->second;
    }
    if (m_parent)
        return m_parent->Lookup(name);
    return std::nullopt;
}

std::optional<CDom::Value> CDom::GetValue(const std::string& name) const { return Lookup(name); }

bool CDom::Exists(const std::string& name) const { return Lookup(name).has_value(); }

std::string CDom::Get(const std::string& name) const
{
    auto v = Lookup(name);
    if (!v)
        return {};
    if (auto* s = std::get_if<std::string>(&*v))
        return *s;
    if (auto* b = std::get_if<bool>(&*v))
        return *b ? "true" : "false";
    // Integers are given as decimal text, for example -3 as "-3".
    return std::to_string(std::get<int64_t>(*v));
}

bool CDom::GetBool(const std::string& name, bool dflt) const
{
    auto v = Lookup(name);
    if (!v)
        return dflt;
    if (auto* b = std::get_if<bool>(&*v))
        return *b;
    if (auto* n = std::get_if<int64_t>(&*v))
        return *n != 0;
    // Only "true", "1", "false" and "0" are recognised; any other text, such as "yes", gives dflt.
    const std::string& s = std::get<std::string>(*v);
    if (s == "true" || s == "1")
        return true;
    if (s == "false" || s == "0")
        return false;
    return dflt;
}

int64_t CDom::GetInt64(const std::string& name, int64_t dflt) const
{
    auto v = Lookup(name);
    if (!v)
        return dflt;
    if (auto* n = std::get_if<int64_t>(&*v))
        return *n;
    if (auto* b = std::get_if<bool>(&*v))
        return *b ? 1 : 0;
    const std::string& s = std::get<std::string>(*v);
    // Base 0 follows the prefix: "0x10" gives 16 and "010" gives 8. Trailing characters, as in
    // "12abc", give dflt. Text that is not a number, or is out of range, throws and also gives
    // dflt.
    try {
        size_t used = 0;
        long long n = std::stoll(s, &used, 0);
        return used == s.size() ? n : dflt;
    } catch (...) {
        return dflt;
    }
}

// Every Set overload replaces whatever kind of value was stored under the name before.
void CDom::Set(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[name] = value;
}

// A null pointer is stored as an empty string.
void CDom::Set(const std::string& name, const char* value) { Set(name, std::string(value ? value : "")); }

void CDom::Set(const std::string& name, bool value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[name] = value;
}

void CDom::Set(const std::string& name, int64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[name] = value;
}

// Removes the name only from this level; a parent's value under the same name becomes visible
// again through Lookup.
bool CDom::Remove(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values.erase(name) > 0;
}

void CDom::SetWx(const std::string& name, const wxString& value) { Set(name, std::string(value.utf8_str())); }

wxString CDom::GetWxString(const std::string& name) const { return wxString::FromUTF8(Get(name)); }

// Lists only this level's names, not those inherited from parents.
std::vector<std::string> CDom::Names() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& [k, v] : m_values)
        names.push_back(k);
    return names;
}

wxString CDom::GetPluginWorkdirWx(const wxString& plugin) const
{
    wxFileName dir = wxFileName::DirName(GetWxString("app.path.work"));
    dir.AppendDir(plugin);
    return dir.GetPath();
}

wxString CDom::GetPluginFile(const wxString& plugin, const wxString& file) const
{
    return wxFileName(GetPluginWorkdirWx(plugin), file).GetFullPath();
}

// Returns false, leaving value untouched, when the database file or its settings table is missing,
// when no row matches, or when SQLite throws (which is logged). Opening read-only means a missing
// database is never created. The name is passed as a bound parameter, not spliced into the SQL.
bool CDom::SettingRetrieve(const wxString& name, wxString& value) const
{
    const wxString db = GetPluginFile("qoa_core", "qo_agent.db");
    if (!wxFileName::FileExists(db))
        return false;
    try {
        wxSQLite3Database database;
        database.Open(db, wxEmptyString, WXSQLITE_OPEN_READONLY);
        if (!database.TableExists("settings"))
            return false;
        wxSQLite3Statement stmt = database.PrepareStatement("SELECT value FROM settings WHERE name = ?");
        stmt.Bind(1, name);
        wxSQLite3ResultSet rows = stmt.ExecuteQuery();
        if (!rows.NextRow())
            return false;
        value = rows.GetAsString(0);
        return true;
    } catch (const wxSQLite3Exception& e) {
        wxLogWarning("Agent database %s: %s", db, e.GetMessage());
        return false;
    }
}

wxString CDom::AgentEventFile() const { return GetPluginFile("qoa_core", "agent_events.xml"); }

// The event is kept in memory first, so AgentEventsWritten lists it even when no work folder is
// set (which returns true without touching the disk) or when the file write fails.
bool CDom::AgentEventWrite(const CAgentEvent& event)
{
    const std::string line = event.ToXML();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(line);
    }
    if (GetWxString("app.path.work").empty())
        return true;
    const wxString dir = GetPluginWorkdirWx("qoa_core");
    if (!wxFileName::DirExists(dir) && !wxFileName::Mkdir(dir, 0700, wxPATH_MKDIR_FULL)) {
        wxLogError("Unable to create %s", dir);
        return false;
    }
    const std::string path(AgentEventFile().utf8_str());
    // O_APPEND makes each write go to the current end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        wxLogSysError("Unable to open %s", path);
        return false;
    }
    const std::string text = line + "\n";
    // A line the disk took only in part is cut off again, so that the file
    // holds whole lines and the next event starts a line of its own.
    struct stat st;
    // The size before writing is the point to cut back to; if fstat fails it is -1 and no cut is
    // tried.
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. A zero-byte or failed write ends the loop and the event
        // counts as not written.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size();
    if (!ok) {
        wxLogSysError("Unable to write %s", path);
        if (before >= 0 && ::ftruncate(fd, before) != 0)
            wxLogSysError("Unable to cut %s back to its last whole line", path);
    }
    ::close(fd);
    return ok;
}

// Returns a copy taken under the lock, so the caller can use it while other threads keep adding
// events.
std::vector<std::string> CDom::AgentEventsWritten() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

} // namespace QoaCore
