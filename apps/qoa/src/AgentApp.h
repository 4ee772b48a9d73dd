// The agent application: a console program that runs the agent's Lua
// application script in the foreground or as a supervised background process.
#pragma once

#include <atomic>

#include <iosfwd>
#include <memory>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/datetime.h>
#include <wx/intl.h>

#include "QoaCore/Runnable.h"

class wxZipEntry;
struct lua_State;

namespace QoaCore {
class CDom;
class CLuaInterpreter;
} // namespace QoaCore

class CAgentAppTraits : public wxConsoleAppTraits {
public:
    wxLog* CreateLogTarget() override;
};

class CAgentApp;

class CScriptThread : public QoaCore::CRunnable {
public:
    explicit CScriptThread(CAgentApp* app) : QoaCore::CRunnable(false, -1, false), m_app(app) {}
    const char* GetClassName() const override { return "CScriptThread"; }

protected:
    int Work() override;

private:
    CAgentApp* m_app;
    // Set once this thread no longer touches the main loop.
    std::atomic<bool> m_wakeDone{false};
};

class CAgentApp : public wxAppConsole {
public:
    CAgentApp();
    ~CAgentApp() override;

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    void OnUnhandledException() override;

    QoaCore::CDom* Dom() const { return m_dom; }
    bool IsAgent() const { return m_isAgent; }
    bool IsBackground() const { return m_background; }

    // Process-wide OpenSSL start (first call only) and library shut-down
    // (first call only).
    static void InitOpenSSL();
    static void ShutdownLibraries();

    // Script life cycle (run on the script thread).
    int StartScripting();
    int RunChunk(std::istream& in, std::ostream& out, const wxString& chunkName, int nargs = 0);
    int RunScriptText(const wxString& text, int nargs = 0);
    int RunAppMethod(const wxString& name);
    int RunUnitTests();
    int OnRunScript();

    // Plug-in packages and the Lua archive path.
    void UninstallOldPlugins();
    void InstallNewPlugins();
    void ExpandZippath();
    static bool UninstallPluginZipCB(void* user, const wxZipEntry* entry, const wxString& target);
    static bool InstallPluginZipCB(void* user, const wxZipEntry* entry, const wxString& target);

protected:
    wxAppTraits* CreateTraits() override { return new CAgentAppTraits; }

private:
    friend int SetupLuaCallback(lua_State* L);
    int SetupLua();
    void PushScriptArguments(lua_State* L);
    // Loads the crypto configuration; false when the process must end with status 1.
    bool SetupCrypto();
    int RunWorker();
    int RunMonitor();
    void RemovePidFile();
    wxString PathSetting(const char* name, const char* dflt) const;

    bool m_installPlugins = false;
    bool m_isAgent = false;
    bool m_background = false;
    wxString m_extDir;
    wxLocale m_locale;
    QoaCore::CDom* m_dom = nullptr;
    QoaCore::CLuaInterpreter* m_interpreter = nullptr;
    wxDateTime m_startTime;
    wxString m_unitTestScript;
    wxString m_zipList;
    wxString m_pidFile;
};

