// Lua set-up on the script thread and the application script's life cycle:
// require the application module, then init, main (or the unit tests) and
// shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include <lua.hpp>
#include <wx/log.h>

#include "AgentApp.h"
#include "AgentUtil.h"
#include "QoaCore/Dom.h"
#include "QoaCore/Log.h"
#include "QoaCore/LuaInterpreter.h"
#include "QoaCore/Runnable.h"

namespace {

// Holds the last signal taken; sig_atomic_t lets the handler write it.
volatile sig_atomic_t g_lastSignal = 0;

void OnSignal(int sig)
{
    g_lastSignal = sig;
    // SIGINT and SIGTERM end the process at once with _exit, which skips all clean-up; other
    // signals are only recorded.
    if (sig == SIGINT || sig == SIGTERM)
        ::_exit(0);
}

void Install(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    // No signals are blocked while the handler runs.
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
}

} // namespace

int SetupLuaCallback(lua_State* L)
{
    // The pointer comes from upvalue 1, which StartScripting pushes; the state must be the
    // interpreter's own.
    auto* app = static_cast<CAgentApp*>(lua_touserdata(L, lua_upvalueindex(1)));
    if (!(app && app->m_interpreter && L == app->m_interpreter->L()))
        return luaL_error(L, "assertion failed in SetupLua: pThis && (L == pThis->L())");
    // This runs inside lua_pcall, so a luaL_error in SetupLua comes back to StartScripting as a
    // return code.
    return app->SetupLua();
}

void CAgentApp::PushScriptArguments(lua_State* L)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(wxString(argv[i]).utf8_str());
    // The slots are hash slots, sized for argc + 1 keys, since negative keys do not go in the
    // array part.
    lua_createtable(L, 0, argc + 1);
    for (const auto& [index, text] : qoa::ScriptArguments(args, m_dom->Get("app.name"))) {
        lua_pushlstring(L, text.data(), text.size());
        // lua_rawseti pops the string and leaves the table on top for lua_setglobal.
        lua_rawseti(L, -2, index);
    }
}

int CAgentApp::SetupLua()
{
    lua_State* L = m_interpreter->L();
    // 1
    luaL_checkversion(L);
    // 502 is the version number of Lua 5.2.
    if (*lua_version(L) != 502)
        return luaL_error(L, "Lua version mismatch: %f instead of 502", *lua_version(L));
    // 2
    m_interpreter->SetPackagePaths(m_dom->GetWxString("app.path.bin"), m_dom->GetWxString("app.lua.path"),
                                   m_dom->GetWxString("app.lua.cpath"));
    // 3
    m_dom->PushLua(L);
    // One DOM value is bound to both dom0 and dom: the copy and the original are each popped by
    // one lua_setglobal.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "dom0");
    lua_setglobal(L, "dom");
    // 4
    m_dom->RegisterLoader(L);
    // 5 (checked before any C++ object exists: a Lua error unwinds with longjmp)
    luaL_checkstack(L, argc + 1, "too many arguments to script");
    PushScriptArguments(L);
    lua_setglobal(L, "arg");
    return 0;
}

int CAgentApp::StartScripting()
{
    // 1
    if (m_installPlugins) {
        // Old plug-ins are removed before new ones are installed.
        UninstallOldPlugins();
        InstallNewPlugins();
    }
    ExpandZippath();

    // 2
    Install(SIGINT, OnSignal, SA_RESTART);
    Install(SIGTERM, OnSignal, SA_RESTART);
    Install(SIGUSR1, OnSignal, SA_RESTART);
    Install(SIGUSR2, OnSignal, SA_RESTART);
    // The thread-delete signal has no SA_RESTART, so a blocking call it hits returns with EINTR.
    Install(QoaCore::CRunnable::SigThreadDelete(), OnSignal, 0);
    Install(SIGHUP, SIG_IGN, SA_RESTART);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    // SIGALRM only gets recorded; without SA_RESTART, a blocking call in progress returns with
    // EINTR.
    Install(SIGALRM, OnSignal, 0);
    Install(SIGPIPE, SIG_IGN, 0);

    // 3
    m_interpreter = new QoaCore::CLuaInterpreter(false, GetAppName() + ".lua", true);
    lua_State* L = m_interpreter->L();
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, SetupLuaCallback, 1);
    // Any error from SetupLua arrives as rc, with its message on top of the stack.
    const int rc = lua_pcall(L, 0, 0, 0);
    if (rc != 0) {
        const char* msg = lua_tostring(L, -1);
        std::fprintf(stderr, "Error setting up Lua:\n%s\n", msg ? msg : "(no message)");
        lua_pop(L, 1);
        return rc;
    }

    // 4: the name goes in as a Lua string, never pasted into the code.
    const std::string name(GetAppName().utf8_str());
    lua_pushlstring(L, name.data(), name.size());
    // "(...)" receives the pushed name as the chunk's argument, and the required module is kept in
    // the global qoaAppModule.
    const int req = RunScriptText("qoaAppModule = require((...));", 1);
    if (req != 0)
        return req;
    // init runs only when the require succeeds.
    return RunAppMethod("init");
}

int CAgentApp::RunChunk(std::istream& in, std::ostream& out, const wxString& chunkName, int nargs)
{
    QoaCore::LogTrace("Appl", "Running chunk '%s'", static_cast<const char*>(chunkName.utf8_str()));
    const int rc = m_interpreter->RunScript(in, nargs, 1, chunkName, &out);
    if (rc != 0)
        return rc;
    lua_State* L = m_interpreter->L();
    int result = 0;
    // A result that is not a number, such as nil, counts as 0.
    if (lua_type(L, -1) == LUA_TNUMBER)
        result = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    QoaCore::LogTrace("Appl", "Chunk produced a return value of %d", result);
    return result;
}

int CAgentApp::RunScriptText(const wxString& text, int nargs)
{
    std::istringstream in(std::string(text.utf8_str()));
    const int rc = RunChunk(in, std::cout, GetAppName(), nargs);
    std::cout.flush();
    if (rc != 0)
        std::cerr << m_interpreter->GetErrorInfo().utf8_str() << std::endl;
    return rc;
}

int CAgentApp::RunAppMethod(const wxString& name)
{
    QoaCore::LogTrace("Appl", "Running app's Lua method '%s'", static_cast<const char*>(name.utf8_str()));
    // A module without the named function gives 0, so each life-cycle method is optional.
    return RunScriptText(wxString::Format(
        "if type(qoaAppModule.%s) == 'function' then return qoaAppModule.%s(); else return 0; end;", name, name));
}

int CAgentApp::RunUnitTests()
{
    ::alarm(600);
    lua_State* L = m_interpreter->L();
    const std::string script(m_unitTestScript.utf8_str());
    lua_pushlstring(L, script.data(), script.size());
    // The script name or pattern is passed as the chunk's single argument.
    std::istringstream in("qoaunit = require('qoaunit'); return qoaunit((...));");
    const int rc = RunChunk(in, std::cout, "qoaunit", 1);
    std::cout.flush();
    if (rc != 0)
        std::cerr << m_interpreter->GetErrorInfo().utf8_str() << std::endl;
    return rc;
}

int CAgentApp::OnRunScript()
{
    int rc = StartScripting();
    if (rc != 0)
        return rc;
    if (!m_background) {
        // In the foreground, shutdown runs only when main or the unit tests return 0.
        rc = m_unitTestScript.empty() ? RunAppMethod("main") : RunUnitTests();
        if (rc != 0)
            return rc;
        return RunAppMethod("shutdown");
    }

    rc = RunAppMethod("main");
    if (rc != 0)
        return rc;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    // SIGTERM is taken here instead of running OnSignal, so the background path can run shutdown.
    const int err = ::sigwait(&term, &sig);
    if (err != 0) {
        wxLogSysError(err, "sigwait");
    } else {
        wxLogWarning("sigwait(): caught signal %d", sig);
    }
    // shutdown runs even when sigwait failed.
    rc = RunAppMethod("shutdown");
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    return rc;
}
