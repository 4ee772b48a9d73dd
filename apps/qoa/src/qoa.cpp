// Start-up of the agent application: command line, names, folders, settings
// and the domain variables every later step reads.
#include <cstdio>
#include <exception>
#include <typeinfo>

#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/crt.h>
#include <wx/utils.h>

#include "AgentApp.h"
#include "AgentUtil.h"
#include "QoaCore/CrashHandler.h"
#include "QoaCore/Dom.h"
#include "QoaCore/LuaInterpreter.h"
#include "QoaCore/Log.h"
#include "QoaCore/Misc.h"
#include "QoaCore/SqliteDatabase.h"

namespace {

const char* const kVersion = "1.2307.41ae0d6";
const char* const kVendor = "Brannoch";
// This is the default Trace setting of the agent when its settings file has none.
const char* const kDefaultAgentTrace = "Appl,Cmd,Srvc,qoa.Heartbeat,qoa.ListenThread,qoa.PluginUtils";

} // namespace

// Log lines go to disk; the file name is set in OnCmdLineParsed.
wxLog* CAgentAppTraits::CreateLogTarget() { return new QoaCore::CLog2Disk; }

CAgentApp::CAgentApp()
{
    // The time zone is loaded before the start time is taken and timestamps are formatted.
    tzset();
    m_startTime = wxDateTime::UNow();
    wxLog::SetVerbose(true);
    wxLog::SetLogLevel(wxLOG_Info);
    wxLog::SetTimestamp("%Y-%m-%d %H:%M:%S");
    // Translations are optional: a missing catalogue must not stop the agent.
    {
        wxLogNull quiet;
        m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT);
    }
    // OpenSSL is started before the DOM is created.
    InitOpenSSL();
    m_dom = QoaCore::CDom::New(nullptr, nullptr, nullptr, false);
    // The start time is stored as milliseconds since the epoch.
    m_dom->Set("app.startTime", static_cast<int64_t>(m_startTime.GetValue().GetValue()));
}

CAgentApp::~CAgentApp()
{
    // Clean-up runs in the reverse of set-up order: the interpreter, then the DOM, then the
    // libraries.
    delete m_interpreter;
    m_interpreter = nullptr;
    delete m_dom;
    m_dom = nullptr;
    ShutdownLibraries();
}

bool CAgentApp::OnInit()
{
    // A fallback name is used when there is no argv[0].
    wxString exe = argc > 0 ? wxString(argv[0]) : wxString("qo_agent");
    // A bare name was found through PATH.
    if (!exe.Contains("/")) {
        wxString found;
        wxPathList paths;
        paths.AddEnvList("PATH");
        // When PATH has no match, the bare name stays and Normalize then makes it relative to the
        // current folder.
        found = paths.FindAbsoluteValidPath(exe);
        if (!found.empty())
            exe = found;
    }
    wxFileName exePath(exe);
    exePath.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE);
    const wxString binDir = exePath.GetPath();
    wxFileName libDir = wxFileName::DirName(binDir);
    libDir.AppendDir("lib");

    m_dom->SetWx("app.path.bin", binDir);
    m_dom->SetWx("app.path.lib", libDir.GetPath());
    m_dom->SetWx("app.path.ky", qoa::VendorFolder(binDir, kVendor));
    m_dom->Set("app.version", kVersion);
    m_dom->SetWx("app.path.exe", exePath.GetFullPath());
    // The vendor name is set before the base OnInit, so the settings object made later gets it
    // from GetVendorName.
    SetVendorName(wxGetTranslation(kVendor));

    // The base OnInit parses the command line and calls OnCmdLineParsed, so app.name and
    // app.fulldump exist only after this call.
    if (!wxAppConsole::OnInit())
        return false;

    const wxString app = m_dom->GetWxString("app.name");
    // The crash dump is named after the application and lives in the diag plug-in work folder.
    const wxString dump = wxFileName(m_dom->GetPluginWorkdirWx("diag"), app + ".mdmp").GetFullPath();
    QoaCore::InitCrashHandler(dump, app, m_dom->GetBool("app.fulldump"));
    return true;
}

void CAgentApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxAppConsole::OnInitCmdLine(parser);
    parser.AddOption("a", "appname",
                     "the name of this application (default is based on the name of the executable file).");
    parser.AddSwitch("b", "background", "run as a Windows service or Unix daemon process.");
    parser.AddOption("c", "lua_cpath", "add the supplied value at the front of the search path for Lua C libraries.");
    // Repeatable, so that several variables can be given.
    parser.AddOption("d", "domain_var", "sets domain variable; name=value format.", wxCMD_LINE_VAL_STRING,
                     wxCMD_LINE_PARAM_MULTIPLE);
    parser.AddOption("e", "extdir", "extension folder. All *.qoe files from this folder are added to the Lua search path.");
    parser.AddSwitch("i", "install_plugins", "install all *.qop files found in the same folder as the executable.");
    parser.AddOption("l", "lua_path", "add the supplied value at the front of the search path for Lua libraries.");
    parser.AddOption("p", "plugins", "comma delimited list of plugins to enable.");
    parser.AddOption("t", "trace", "enable tracing for the specified set of module names, separated by commas.");
    parser.AddOption("w", "workdir", "working directory where this instance's data files are stored.");
    parser.AddOption("u", "unittest", "runs the Lua script (possibly wildcarded) under LuaUnit.");
    // This switch has no description; it sets unit-test mode without a script.
    parser.AddSwitch("U", "test", "");
    parser.AddOption("z", "zippath",
                     "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons.");
    // These are the words after "--", which ScriptArguments later places at Lua indexes 1, 2 and
    // so on.
    parser.AddParam("-- script-param [script-param ...]", wxCMD_LINE_VAL_STRING,
                    wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
}

bool CAgentApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    // 1, 2: names
    wxString appName;
    if (!parser.Found("appname", &appName))
        appName = GetAppName();
    const wxFileName exe(m_dom->GetWxString("app.path.exe"));
    const qoa::AppNames names = qoa::ChooseAppNames(exe.GetName(), appName);
    SetAppName(names.name);
    SetAppDisplayName(names.displayName);
    m_dom->SetWx("app.name.effective", names.effective);
    m_dom->SetWx("app.name.effective.short", names.effectiveShort);
    m_dom->SetWx("app.name", names.name);
    m_dom->SetWx("app.log.name", names.displayName);
    // The process counts as the agent only when the chosen name is exactly qo_agent.
    m_isAgent = names.name == "qo_agent";

    // 3
    if (parser.Found("background")) {
        m_dom->Set("app.background", true);
        m_background = true;
    }
    m_installPlugins = parser.Found("install_plugins");
    parser.Found("extdir", &m_extDir);
    wxString plugins;
    // When the option is absent, plugins stays empty, so ExpandPluginPaths returns each list
    // unchanged.
    const bool havePlugins = parser.Found("plugins", &plugins);
    if (havePlugins)
        m_dom->SetWx("app.plugins", plugins);

    // 4
    wxString value;
    if (parser.Found("lua_cpath", &value))
        m_dom->SetWx("app.lua.cpath", qoa::ExpandPluginPaths(value, plugins));
    if (parser.Found("lua_path", &value))
        m_dom->SetWx("app.lua.path", qoa::ExpandPluginPaths(value, plugins));
    wxString zip;
    parser.Found("zippath", &zip);
    // No zippath gives an empty list.
    m_zipList = qoa::ExpandPluginPaths(zip, plugins);

    // 5: working folder. Created 0700: a folder of mode 0600 cannot be entered.
    wxFileName work;
    if (parser.Found("workdir", &value)) {
        work = wxFileName::DirName(wxExpandEnvVars(value));
    } else {
        work = wxFileName::DirName(exe.GetPath());
        work.AppendDir("work");
    }
    work.MakeAbsolute();
    const wxString workDir = work.GetPath();
    if (!wxFileName::DirExists(workDir)) {
        // wxPATH_MKDIR_FULL also creates missing parents. A failure is only logged, and start-up
        // goes on with that path.
        if (!wxFileName::Mkdir(workDir, 0700, wxPATH_MKDIR_FULL))
            wxLogError("Unable to create working directory %s", workDir);
        // Permissions are tightened only on a folder that was just created, not on an existing
        // one.
        QoaCore::SecureFileOrDirectory(workDir, false);
    }
    m_dom->SetWx("app.path.work", workDir);
    // The settings file is <work>/<effective name>.ini, and the log file is named after the
    // display name.
    m_dom->SetWx("app.path.ini", wxFileName(workDir, names.effective, "ini").GetFullPath());
    m_dom->SetWx("app.path.ini.global", wxFileConfig::GetGlobalFileName(names.effective));
    QoaCore::CLog2Disk::SetLogFile(wxFileName(workDir, names.displayName, "log").GetFullPath());

    // 6
    if (parser.Found("trace", &value))
        m_dom->SetWx("app.trace", qoa::RemoveQuotes(value));

    // 7
    for (const wxCmdLineArg& arg : parser.GetArguments()) {
        // Every argument is walked because Found reports only one value of the repeatable
        // domain_var option.
        if (arg.GetKind() != wxCMD_LINE_OPTION || arg.GetLongName() != "domain_var")
            continue;
        const wxString spec = arg.GetStrVal();
        wxString name, val;
        if (qoa::ParseDomainVar(spec, name, val))
            m_dom->SetWx(std::string(name.utf8_str()), val);
        else
            wxFprintf(stderr,
                      "Ignoring invalid domain variable specification '%s': expected name=value format\n", spec);
    }

    // 8
    if (parser.Found("unittest", &value)) {
        // A wildcard pattern is taken without a check; otherwise the file must be readable, or
        // unit-test mode stays off.
        if (value.find_first_of("*?") != wxString::npos || wxFileName::IsFileReadable(value)) {
            m_unitTestScript = value;
            m_dom->Set("app.mode.unittest", true);
        } else {
            wxFprintf(stderr, "%s: not found\n", value);
        }
    }
    if (parser.Found("test"))
        m_dom->Set("app.mode.unittest", true);

    // 9: settings. The file paths are read back from the domain so that a
    // domain_var can point them elsewhere (tests never read /etc).
    auto* config = new wxFileConfig(names.name, GetVendorName(), m_dom->GetWxString("app.path.ini"),
                                    m_dom->GetWxString("app.path.ini.global"),
                                    wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
    // Set returns the previous settings object, which is deleted here; the new one stays installed
    // for the whole process.
    delete wxConfigBase::Set(config);

    // 10
    wxString trace;
    // The agent falls back to the default module list, while any other application reads
    // "<name>.Trace" with an empty default.
    if (m_isAgent)
        trace = config->Read("Trace", kDefaultAgentTrace);
    else
        trace = config->Read(names.name + ".Trace", wxString());
    if (config->Read("FIPSMode", &value))
        m_dom->SetWx("app.fipsmode", value);
    m_dom->SetWx("app.trace+", trace);
    const long dumpLevel = config->ReadLong("DumpLevel", 0);
    // Any nonzero DumpLevel enables full dumps; OnInit reads this value after this method returns.
    m_dom->Set("app.fulldump", dumpLevel != 0);
    // Modules named on the command line and in the settings are both enabled.
    QoaCore::EnableTraceModules(m_dom->GetWxString("app.trace"));
    QoaCore::EnableTraceModules(trace);

    // 11
    wxString entry;
    long cookie = 0;
    // Only entries of the current settings group are listed, and those whose names start with
    // sqlite.config are copied.
    for (bool more = config->GetFirstEntry(entry, cookie); more; more = config->GetNextEntry(entry, cookie)) {
        if (!entry.StartsWith("sqlite.config"))
            continue;
        long number = 0;
        // Values are trimmed on both sides; a value that is not an integer is skipped.
        if (config->Read(entry, &value) && value.Trim(true).Trim(false).ToLong(&number))
            m_dom->Set(std::string(entry.utf8_str()), static_cast<int64_t>(number));
    }

    // 12
    QoaCore::CSqliteDatabase::InitializeSQLite(m_dom);
    return wxAppConsole::OnCmdLineParsed(parser);
}

int CAgentApp::OnExit()
{
    // Run time is logged only by the agent, and only at info level with verbose logging on.
    if (m_isAgent && wxLog::GetLogLevel() >= wxLOG_Info && wxLog::GetVerbose()) {
        const wxTimeSpan runTime = wxDateTime::UNow() - m_startTime;
        wxLogInfo("Run time was %s", runTime.Format("%Dd %H:%M:%S.%l"));
    }
    return wxAppConsole::OnExit();
}

void CAgentApp::OnUnhandledException()
{
    QoaCore::LogTrace("Appl", "OnUnhandledException()");
    wxString what;
    try {
        // Rethrowing the current exception lets the catch list find its type. std::exception comes
        // after the plain types, and catch-all comes last.
        throw;
    } catch (unsigned long long v) {
        what.Printf("unsigned long long exception %llu", v);
    } catch (long long v) {
        what.Printf("long long exception %lld", v);
    } catch (unsigned long v) {
        what.Printf("unsigned long exception %lu", v);
    } catch (long v) {
        what.Printf("long exception %ld", v);
    } catch (const wchar_t* v) {
        what.Printf("wchar_t * exception '%s'", wxString(v ? v : L""));
    } catch (const char* v) {
        what.Printf("char * exception '%s'", wxString::FromUTF8(v ? v : ""));
    } catch (unsigned int v) {
        what.Printf("unsigned int exception %u", v);
    } catch (int v) {
        what.Printf("int exception %d", v);
    } catch (const std::exception& e) {
        what.Printf("std::exception of type \"%s\", what() = \"%s\"", typeid(e).name(), e.what());
    } catch (...) {
        what = "<unknown exception>";
    }
    // This method only logs what was thrown.
    QoaCore::LogTrace("Appl", "OnUnhandledException() - caught unhandled %s, terminating app.",
                      static_cast<const char*>(what.utf8_str()));
}
