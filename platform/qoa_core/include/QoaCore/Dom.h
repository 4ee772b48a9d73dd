// Domain variables: the process-wide store of named values that the agent
// application and its Lua scripts share.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <wx/string.h>

struct lua_State;

namespace QoaCore {

class CAgentEvent;

class CDom {
public:
    using Value = std::variant<std::string, bool, int64_t>;

    // name: optional label of the store; parent: store consulted for names
    // this one lacks; created: set to true when a store was made.
    static CDom* New(const char* name = nullptr, CDom* parent = nullptr, bool* created = nullptr,
                     bool shared = false);
    virtual ~CDom();

    CDom(const CDom&) = delete;
    CDom& operator=(const CDom&) = delete;

    // Text of a value (bools as "true"/"false", numbers in decimal); empty when unset.
    std::string Get(const std::string& name) const;
    std::optional<Value> GetValue(const std::string& name) const;
    bool Exists(const std::string& name) const;
    bool GetBool(const std::string& name, bool dflt = false) const;
    int64_t GetInt64(const std::string& name, int64_t dflt = 0) const;

    void Set(const std::string& name, const std::string& value);
    void Set(const std::string& name, const char* value);
    void Set(const std::string& name, bool value);
    void Set(const std::string& name, int64_t value);
    void Set(const std::string& name, int value) { Set(name, static_cast<int64_t>(value)); }
    bool Remove(const std::string& name);
    void SetWx(const std::string& name, const wxString& value);
    wxString GetWxString(const std::string& name) const;
    std::vector<std::string> Names() const;

    // Folder of a plug-in's data below the working directory, and a file in it.
    wxString GetPluginWorkdirWx(const wxString& plugin) const;
    wxString GetPluginFile(const wxString& plugin, const wxString& file) const;

    // Agent setting kept in the agent database ("qo_agent.db" of "qoa_core",
    // table settings(name, value)). False when the database or the key is missing.
    bool SettingRetrieve(const wxString& name, wxString& value) const;

    // Appends the event, one XML line, to AgentEventFile() and keeps it in memory.
    bool AgentEventWrite(const CAgentEvent& event);
    wxString AgentEventFile() const;
    std::vector<std::string> AgentEventsWritten() const;

    // Adds a package searcher that finds Lua modules inside the ZIP archives
    // listed (";"-separated) in app.lua.zippath, and binds the store for Lua.
    void RegisterLoader(lua_State* L);

    // Pushes this store as a Lua value of class "SLB.Dom" (methods Get, Set,
    // Exists, Remove). The store must outlive the Lua state's use of it.
    void PushLua(lua_State* L);

private:
    CDom(std::string name, CDom* parent);
    std::optional<Value> Lookup(const std::string& name) const;

    std::string m_name;
    CDom* m_parent;
    mutable std::mutex m_mutex;
    std::map<std::string, Value> m_values;
    std::vector<std::string> m_events;
};

} // namespace QoaCore
