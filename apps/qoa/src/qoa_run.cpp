// Run modes: crypto set-up, foreground worker, or a daemon whose monitor
// restarts the worker with back-off.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "AgentApp.h"
#include "AgentUtil.h"
#include "QoaCore/Dom.h"
#include "QoaCore/Execute.h"
#include "QoaCore/Log.h"
#include "QoaCore/Misc.h"
#include "QoaCore/PidFile.h"
#include "QoaCore/SqliteDatabase.h"

namespace {

// Each flag makes its function run once per process, even when called from two threads, because
// exchange returns the previous value.
std::atomic<bool> g_sslInitialised{false};
std::atomic<bool> g_librariesShutDown{false};

// Read by the monitor's signal handler: plain scalars and a fixed buffer.
char g_pidFilePath[PATH_MAX];
// The monitor's own pid, used to tell its own group-wide SIGTERM apart from one sent from outside.
volatile sig_atomic_t g_monitorPid = 0;
volatile sig_atomic_t g_termCount = 0;

// RunMonitor copies the path into g_pidFilePath. If the path didn't fit, the buffer stays empty
// and nothing is unlinked.
void RemovePidFileNow()
{
    if (g_pidFilePath[0])
        ::unlink(g_pidFilePath);
}

// The first outside SIGTERM removes the pid file and passes SIGTERM to the whole process group,
// workers included. A second one passes it on again and ends the monitor at once with _exit,
// which, unlike exit, may be called from a handler.
void OnMonitorTerm(int, siginfo_t* info, void*)
{
    // Our own group-wide SIGTERM comes back to us: nothing to do.
    if (info && info->si_pid == g_monitorPid)
        return;
    g_termCount = g_termCount + 1;
    if (g_termCount == 1) {
        RemovePidFileNow();
        ::kill(0, SIGTERM);
    } else {
        ::kill(0, SIGTERM);
        ::_exit(0);
    }
}

// Sleeps up to `ms`, cut short once a stop was requested.
void InterruptibleDelay(int64_t ms)
{
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // nanosleep stores the time left in left, so a sleep cut short by a signal resumes with only
    // the rest. For example, 1500 ms becomes 1 s and 500000000 ns. The loop ends on a stop
    // request, a finished sleep, or an error other than EINTR.
    while (g_termCount == 0 && ::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

void CAgentApp::InitOpenSSL()
{
    if (g_sslInitialised.exchange(true))
        return;
    // No configuration file is loaded here, because SetupCrypto loads the chosen one itself.
    // ATFORK lets OpenSSL handle fork, which the daemon mode uses.
    OPENSSL_init_ssl(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG |
                         OPENSSL_INIT_ATFORK,
                     nullptr);
    QoaCore::OpenSSLThreadSetup();
    // RAND_poll is repeated up to 100 times until RAND_status reports a seeded generator; after
    // that it goes on regardless.
    for (int i = 0; i < 100; ++i) {
        RAND_poll();
        if (RAND_status() == 1)
            break;
    }
}

void CAgentApp::ShutdownLibraries()
{
    if (g_librariesShutDown.exchange(true))
        return;
    // Per-thread OpenSSL state is dropped before OPENSSL_cleanup, after which OpenSSL can't be
    // used again in this process. SQLite is shut down last.
    QoaCore::OpenSSLThreadShutdown();
    CONF_modules_unload(1);
    OPENSSL_cleanup();
    QoaCore::CSqliteDatabase::ShutdownSQLite();
}

wxString CAgentApp::PathSetting(const char* name, const char* dflt) const
{
    // An empty setting, stored or not, falls back to dflt; an empty "app.path.run" gives
    // "/var/run".
    const wxString v = m_dom->GetWxString(name);
    return v.empty() ? wxString(dflt) : v;
}

void CAgentApp::RemovePidFile()
{
    if (!m_pidFile.empty() && wxFileName::FileExists(m_pidFile))
        wxRemoveFile(m_pidFile);
}

bool CAgentApp::SetupCrypto()
{
    const wxString lib = m_dom->GetWxString("app.path.lib");
    // The provider search path is set before any configuration is loaded, since loading one can
    // load providers from that path.
    OSSL_PROVIDER_set_default_search_path(nullptr, lib.utf8_str());
    const wxString fips = m_dom->GetWxString("app.fipsmode");
    // An unset fipsmode or "0" selects the default providers. A missing default configuration is
    // allowed, and a failed load only warns.
    if (fips.empty() || fips.IsSameAs("0", false)) {
        const wxString cnf = wxFileName(lib, "openssl-default.cnf").GetFullPath();
        if (wxFileName::FileExists(cnf) && !OSSL_LIB_CTX_load_config(nullptr, cnf.utf8_str()))
            wxLogWarning("Unable to load %s", cnf);
        QoaCore::LogTrace("Appl", "FIPS provider is not loaded");
        return true;
    }
    // FIPS mode needs both fips.so and openssl-fips.cnf in app.path.lib. Lacking either, OnRun
    // ends with 1.
    if (!wxFileName::FileExists(wxFileName(lib, "fips.so").GetFullPath())) {
        wxLogError("FIPS library doesn't exist");
        return false;
    }
    const wxString cnf = wxFileName(lib, "openssl-fips.cnf").GetFullPath();
    if (!wxFileName::FileExists(cnf)) {
        wxLogError("FIPS configuration file doesn't exist");
        return false;
    }
    // A FIPS run that could not load its provider must not go on as if it had.
    if (!OSSL_LIB_CTX_load_config(nullptr, cnf.utf8_str()) || !EVP_default_properties_enable_fips(nullptr, 1)) {
        wxLogError("Unable to load the FIPS configuration %s", cnf);
        return false;
    }
    QoaCore::LogTrace("Appl", "FIPS provider is loaded");
    return true;
}

int CAgentApp::OnRun()
{
    if (!SetupCrypto())
        return 1;

    // In the foreground the worker runs in this process, with no pid file or monitor.
    if (!m_background) {
        wxLog::SetLogLevel(10000);
        return RunWorker();
    }

    m_pidFile = wxFileName(PathSetting("app.path.run", "/var/run"), GetAppDisplayName() + ".pid").GetFullPath();
    const pid_t old = QoaCore::ReadPidFile(m_pidFile);
    if (old != 0) {
        // kill with signal 0 only probes. Success, or a failure other than ESRCH such as EPERM,
        // means the old process may still be alive.
        if (::kill(old, 0) == 0 || errno != ESRCH) {
            wxLogError("%.128s present, exiting", static_cast<const char*>(m_pidFile.utf8_str()));
            return 1;
        }
        wxLogInfo("%.128s present (pid=%d), but doesn't seem to be running.",
                  static_cast<const char*>(m_pidFile.utf8_str()), static_cast<int>(old));
    }

    // The double fork works like this: the first child starts a new session with setsid, and the
    // second child is not a session leader, so it can't take a controlling terminal again. Each
    // parent ends with _exit.
    pid_t pid = ::fork();
    if (pid < 0) {
        wxLogSysError("Unable to fork");
        return -1;
    }
    if (pid > 0)
        ::_exit(0);
    ::setsid();
    if (::chdir(m_dom->Get("app.path.work").c_str()) != 0)
        wxLogSysError("Unable to change to %s", m_dom->GetWxString("app.path.work"));
    pid = ::fork();
    if (pid < 0) {
        wxLogSysError("Unable to do 2nd fork");
        return -1;
    }
    if (pid > 0)
        ::_exit(0);

    // Standard input, output and error point to /dev/null, so nothing is written to the terminal
    // that started the daemon.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    if (in >= 0) {
        ::dup2(in, STDIN_FILENO);
        ::close(in);
    }
    if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::close(out);
    }
    // The grandchild writes this file, so it holds the monitor's pid. A failure is logged and the
    // daemon carries on.
    if (!QoaCore::WritePidFile(m_pidFile))
        wxLogSysError("Unable to write %s", m_pidFile);
    return RunMonitor();
}

int CAgentApp::RunMonitor()
{
    const std::string pidPath(m_pidFile.utf8_str());
    // A path too long for the buffer leaves it empty, so the handler then skips the unlink.
    if (pidPath.size() < sizeof g_pidFilePath)
        std::memcpy(g_pidFilePath, pidPath.c_str(), pidPath.size() + 1);
    g_monitorPid = ::getpid();

    // Installed before the first fork so that no stop request is lost
    // between two workers; each worker puts the default back at once.
    struct sigaction sa {};
    sa.sa_sigaction = OnMonitorTerm;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    // SIGCHLD stays blocked in the monitor; waitpid still reaps the worker, because a blocked
    // signal does not stop that.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);

    const int64_t unit = m_dom->GetInt64("app.restart.delayUnit", 1000);
    qoa::CRestartRing ring;
    while (true) {
        if (g_termCount > 0) {
            RemovePidFile();
            return 0;
        }
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        // RecentStarts counts the recorded starts inside the ring's time window. The tests show a
        // delay of unit * 2^(n-1) for n starts, so three starts mean 4000 ms with the default
        // unit. The monitor gives up once n reaches kSize.
        const int n = ring.RecentStarts(now);
        if (n > qoa::CRestartRing::kSize - 1) {
            wxLogError("Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", n,
                       static_cast<int>(qoa::CRestartRing::kWindowSeconds));
            RemovePidFile();
            return -1;
        }
        if (n > 0) {
            const int64_t delay = qoa::CRestartRing::DelayMs(n, unit);
            wxLogInfo("Delaying %dms before restart %d", static_cast<int>(delay), n);
            InterruptibleDelay(delay);
            if (g_termCount > 0) {
                RemovePidFile();
                return 0;
            }
        }
        // The start is recorded before fork, so a worker that ends at once still counts toward the
        // back-off.
        ring.Record(now);
        const pid_t child = ::fork();
        if (child < 0) {
            wxLogSysError("Unable to fork child");
            RemovePidFile();
            return -1;
        }
        if (child == 0) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGTERM, &dfl, nullptr);
            ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
            // The worker returns through RunMonitor and OnRun with its own result and never
            // re-enters this loop.
            return RunWorker();
        }

        int status = 0;
        // EINTR means a signal, such as SIGTERM, interrupted the wait; the same worker is then
        // waited for again.
        while (::waitpid(child, &status, 0) < 0) {
            if (errno == EINTR) {
                wxLogWarning("Waiting for child process interrupted - Try again");
                continue;
            }
            wxLogSysError("Error waiting for child process");
            RemovePidFile();
            return -1;
        }

        const qoa::WorkerExit w = qoa::ClassifyWorkerExit(status);
        wxLogGeneric(static_cast<wxLogLevel>(w.logLevel), "%s", w.message);
        if (w.endsByTerm) {
            RemovePidFile();
            return (status >> 8) & 0xff;
        }
        // A worker told to stop ends normally after its shutdown method, so
        // after a stop request any end of the worker ends supervision.
        if (g_termCount > 0) {
            RemovePidFile();
            return w.kind == qoa::WorkerExit::Exited ? w.exitCode : 0;
        }
        // Exit code 3 runs the init script with "stopmod" when the short effective name is "qoa"
        // and the script is executable. The loop then starts a new worker after the back-off.
        if (w.kind == qoa::WorkerExit::Exited && w.exitCode == 3) {
            const wxString script = PathSetting("app.path.initScript", "/opt/qo_agent/SunOS.init");
            if (m_dom->Get("app.name.effective.short") == "qoa" && wxFileName::IsFileExecutable(script)) {
                wxString output, error;
                int code = 0;
                if (QoaCore::Execute(script, {wxString("stopmod")}, output, code, error))
                    wxLogMessage("Driver stopped using %s", script);
                else
                    wxLogError("Error stopping driver: %s", error);
            }
        }
    }
}

int CAgentApp::RunWorker()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

    CScriptThread thread(this);
    thread.SetDom(m_dom);
    if (!thread.start(50, true, 0)) {
        wxLogError("Unable to start the script thread");
        ShutdownLibraries();
        return -1;
    }
    // The script thread is asked to exit and joined only after the main loop ends. The libraries
    // go down last, once no thread uses them.
    const int rc = MainLoop();
    thread.requestExit();
    thread.join();
    ShutdownLibraries();
    return rc;
}

int CScriptThread::Work()
{
    // ProcessExitStatus keeps a failure from ending as 0 once _exit drops all but the low 8 bits;
    // for example, 256 becomes 255.
    const int status = qoa::ProcessExitStatus(m_app->OnRunScript());
    // Outside agent and background mode, the process ends here with the script's status. stdio is
    // flushed first because _exit does not flush it.
    if (!m_app->IsAgent() && !m_app->IsBackground()) {
        CAgentApp::ShutdownLibraries();
        std::fflush(nullptr);
        ::_exit(status);
    }
    // Wake the main loop and end it with the script's status. The loop is
    // destroyed as soon as it ends, while this thread may still be inside
    // its wake-up (CallAfter wakes it too): it ends only once this thread
    // is done with it.
    m_app->CallAfter([this, status] {
        m_wakeDone.wait(false);
        if (wxEventLoopBase* loop = wxTheApp->GetMainLoop())
            loop->ScheduleExit(status);
        else
            wxTheApp->ExitMainLoop();
    });
    wxWakeUpIdle();
    // The flag is set, and waiters woken, only after wxWakeUpIdle returns; this lets the queued
    // lambda go on and end the loop.
    m_wakeDone.store(true);
    m_wakeDone.notify_all();
    return status;
}
