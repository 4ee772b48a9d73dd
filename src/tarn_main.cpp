/* Body of the daemon program: start-up, main loop and shut-down. */
#include "tarn_main.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "scancache/cache.h"
#include "tarn_agent_version.h"
#include "tarn_common.h"
#include "tarn_crypto.h"
#include "tarn_event.h"
#include "tarn_event_dispatch.h"
#include "tarn_feature_mgr.h"
#include "tarn_folder_rule.h"
#include "tarn_healthcheck.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"
#include "tarn_monitor.h"
#include "tarn_options.h"
#include "tarn_prefix.h"
#include "tarn_restart.h"
#include "tarn_start_servers.h"
#include "tarn_start_enter.h"
#include "tarn_start_judge.h"
#include "tarn_states.h"
#include "tarn_widget_log.h"
#include "tarn_work_lock.h"
#include "tarn_worker_signals.h"

namespace {

const char *kTarnVersion = "1.1.0.1849";

/* The daemon context, kept for the main loop. */
tarn_ctx_t *g_ctx = nullptr;

/* The start is told to the caller once every server of the modules
 * listens; a server that can not listen ends it. */
bool g_word_pending = true;
bool g_start_failed = false;

/* Guards the countdown's steps against being disarmed half-way. */
std::mutex g_countdown_mu;
bool g_countdown_disarmed = false;

} // namespace

void *main_exit(void *)
{
    int t = tarn_settings.exit_timeout;
    std::unique_lock<std::mutex> lock(g_countdown_mu);
    if (g_countdown_disarmed)
        return nullptr;
    TARN_LOG(2, "[MainExit] >> %s Countdown %d", "main_exit", t);
    for (int n = t; n >= 1; n--) {
        TARN_LOG(2, "[MainExit] Countdown %d/%d seconds ...", n, t);
        lock.unlock();
        sleep(1);
        lock.lock();
        if (g_countdown_disarmed)
            return nullptr;
    }
    TARN_LOG(2, "[MainExit] << %s", "main_exit");
    /* The last lines still reach the log file; the wait ends as soon as the
     * writer caught up, so a time-out of 0 ends the process at once. Then
     * end without exit handlers, as a hung module may hold any lock. */
    tarn_log_drain(200);
    _exit(1);
    return nullptr;
}

void main_exit_disarm(void)
{
    std::lock_guard<std::mutex> lock(g_countdown_mu);
    g_countdown_disarmed = true;
}

namespace {

/* The folders the daemon writes (its working folder, the path table's
 * folder with the state file, the pid file and the monitor's log, the log
 * folder given, and the modules' folders beside them) and the paths to them
 * must be ones no user but root or the daemon's own can change: anyone
 * else could plant names there for it to lock, read, or write through.
 * Then the files it uses there by name must be its own. Says everything
 * that is not, and what to do, on standard error; at a restart in place
 * also in the log, where nothing else would tell why the daemon ended.
 * `given`: the working folder as the command line named it. */
bool tarn_daemon_folders_safe(const std::string &given)
{
    const tarn_start_refusal refusal = tarn_start_refusal_of(given, tarn_ini_file ? tarn_ini_file : "");
    if (refusal.empty()) {
        for (const std::string &line : tarn_start_lay_made_files())
            fprintf(stderr, "tarn: %s.\n", line.c_str());
        const std::string note = tarn_start_pattern_note();
        if (!note.empty())
            fprintf(stderr, "tarn: %s.\n", note.c_str());
        return true;
    }
    const std::vector<std::string> lines = refusal.lines();
    for (const std::string &line : lines)
        fprintf(stderr, "tarn: %s\n", line.c_str());
    if (tarn_restarted_in_place()) {
        char where[256];
        snprintf(where, sizeof where, "%s:%d:%s", __FILE__, __LINE__, __func__);
        const std::string log = TARNPrefix::GetInstance()->GetLogFile(tarn_log_path ? tarn_log_path : ".");
        for (const std::string &line : lines) {
            const std::string done = "; not starting.";
            const bool last = line.size() >= done.size() && line.compare(line.size() - done.size(), done.size(), done) == 0;
            tarn_log_refusal(log, "qo_am", last ? line.substr(0, line.size() - 1) : line, where);
        }
    }
    return false;
}

/* The path table's working folder missing: no root was laid, or it was
 * removed. The root laid, the start works, so that is the one step; a -d
 * working folder elsewhere (`work`, as resolved) then needs its mapping,
 * and is reached by amcmd through its own socket. */
std::string tarn_missing_root_advice(const std::string &work)
{
    const std::string table = tarn_without_trailing_slashes(TARNPrefix::GetInstance()->GetWorkDir());
    if (tarn_root_folder() == "/") {
        /* No root given: the installation's is missing. A root of one's
         * own is laid, not one over the system's folders. */
        const std::string own = tarn_checkout_root();
        const std::string head = "tarn: the working folder " + tarn_shown_name(table) +
                                 " is missing: no root is given (QOA_ROOT) and the daemon is not installed; not "
                                 "starting. ";
        if (own.empty())
            return head + "Install it, or lay a root of your own with scripts/run-daemon.sh BUILD ROOT in a "
                          "checkout and start with QOA_ROOT=ROOT.\n";
        return head + "Lay a root of your own with " + tarn_lay_root_command(own) +
               ", which starts the daemon on it in the foreground (Ctrl-C stops it once it serves); then start "
               "with QOA_ROOT=" + tarn_shell_word(own) + ".\n";
    }
    const std::string line = "tarn: the working folder " + tarn_shown_name(table) +
                             " is missing: the root is not laid; not starting. Lay it with " +
                             tarn_lay_root_command(tarn_root_folder()) +
                             ", which starts the daemon on it in the foreground (Ctrl-C stops it once it serves).";
    if (work.empty() || tarn_resolved_name(work) == tarn_resolved_name(table))
        return line + " Then this start works too.\n";
    std::string then = " Then ";
    if (access((work + "/feature_set_mapping.cfg").c_str(), F_OK) != 0)
        then += "put the mapping in " + tarn_shown_name(work) + " (" + tarn_put_mapping_step(work) + ") and ";
    return line + then + "start again; " + tarn_reach_with_amcmd(work) + ".\n";
}

/* A working folder without the mapping: no worker can start there. What to
 * put in, before the start forks, and how amcmd reaches a folder other
 * than the path table's. */
bool tarn_mapping_present(const std::string &work)
{
    struct stat st;
    if (lstat("feature_set_mapping.cfg", &st) == 0 || errno != ENOENT)
        return true;
    const std::string table = tarn_without_trailing_slashes(TARNPrefix::GetInstance()->GetWorkDir());
    const std::string step = tarn_put_mapping_step(work);
    std::string line = "tarn: the working folder " + tarn_shown_name(work) +
                       " holds no mapping (feature_set_mapping.cfg), which names the modules to load; not starting. ";
    if (tarn_resolved_name(work) == tarn_resolved_name(table))
        line += "Put the installation's back, or lay the root again with " + tarn_lay_root_command(tarn_root_folder()) +
                ", which lays the build's and starts the daemon on it in the foreground.\n";
    else
        line += (step.empty() ? std::string("Put one in (the installation's, or a build's lib/feature_set_mapping.cfg)")
                              : "Put one in (" + step + ")") +
                " and start again; " + tarn_reach_with_amcmd(work) + ".\n";
    fputs(line.c_str(), stderr);
    return false;
}

/* Descriptors 0, 1 and 2 open before anything else: a daemon started with
 * one closed (tarn <&-, a supervisor that closes them) would otherwise have
 * its lock file, its state file or a socket there, and the standard streams
 * of the detached processes, reopened on /dev/null, would close it or be
 * written into it. False when /dev/null can not be opened. */
bool tarn_open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0)
            return false;
        if (got != fd) {
            /* Only when a lower one was closed meanwhile: not in this process. */
            close(got);
            return false;
        }
    }
    return true;
}

/* The start ends without serving: the log, and the caller (in daemon mode
 * over the word's socket, in the foreground on standard error), say why. */
void tell_start_ended(const char *why)
{
    TARN_LOG(2, "[MAIN] %s; the start ends", why);
    if (tarn_is_daemon)
        tarn_report_start_failed(why);
    else
        fprintf(stderr, "tarn: %s; the daemon ends.\n", why);
}

/* Whether someone waits for this start's outcome: in daemon mode the
 * caller, while it still waits for the word; in the foreground the first
 * start, not a restart in place. */
bool tarn_start_is_awaited()
{
    return tarn_is_daemon ? tarn_start_awaited() : !tarn_restarted_in_place();
}

/* While the start's word is pending: true to go on (told, or still
 * waiting), false when a server can not listen and the start must end.
 * A start no one waits for (a worker restarted after a crash) runs on
 * without the server, as the daemon did before it waited for servers:
 * scanning with its stored settings beats no daemon at all. */
bool tarn_check_start_servers(unsigned wait_ms)
{
    char why[1024] = "";
    int r = tarn_start_servers_wait(wait_ms, why, sizeof why);
    if (r == 0)
        return true;
    /* A stop taken meanwhile: no word. The caller hears the end, or the
     * word of the worker that a restart brings. */
    if (r > 0 && __atomic_load_n(&tarn_running, __ATOMIC_ACQUIRE) == 0)
        return true;
    g_word_pending = false;
    tarn_start_servers_close();
    const bool monitor_gone = tarn_is_daemon == 1 && getppid() != tarn_monitor_pid;
    if (r > 0 && monitor_gone) {
        /* The monitor was killed during the start: this worker ends at
         * once, and a 0 now would tell of a daemon that is gone. */
        r = -1;
        snprintf(why, sizeof why, "its monitor ended before the daemon served");
    }
    if (r > 0) {
        /* What a module's start left idle (the engine's main pattern that
         * would not load) goes with the word: it serves, but the caller's
         * 0 alone would hide it. */
        char note[1024];
        tarn_start_note_get(note, sizeof note);
        tarn_report_ready(note);
        if (!tarn_is_daemon && note[0])
            fprintf(stderr, "tarn: %s.\n", note);
        TARN_LOG(2, "[MAIN] Every server listens: ready to serve%s%s", note[0] ? "; " : "", note);
        return true;
    }
    if (!monitor_gone && !tarn_start_is_awaited()) {
        TARN_LOG(2, "[MAIN] %s; running on without it", why);
        tarn_report_release();
        return true;
    }
    tell_start_ended(why);
    g_start_failed = true;
    return false;
}

/* A step of the start failed (its lines are in the log): the caller hears
 * why, whichever mode. */
int tarn_main_fail(const char *why)
{
    tell_start_ended(why);
    wxUninitialize();
    /* Lines logged so far still reach the file. */
    tarn_log_fini();
    return 1;
}

/* restart: set when a foreground daemon is to run again in place. */
int tarn_main_shutdown(bool foreground, bool &restart)
{
    pthread_t th;
    int rc = pthread_create(&th, nullptr, main_exit, nullptr);
    if (rc != 0) {
        TARN_LOG(3, "pthread_create main_exit failed: %s(%d)", strerror(rc), rc);
    } else {
        pthread_detach(th);
        TARN_LOG(2, "Create main_exit thread successfully");
    }
    TARN_LOG(6, "wait child threads");
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    FiniHCEngine();
    scancache_flush_all();
    /* In the background the monitor reads the reason once this worker ended. */
    const int delay_ms =
        foreground ? tarn_restart_in_place_plan(TARNStates::GetInstance()->GetAndClearRestartReason()) : -1;
    TARNStates::GetInstance()->DeinitStates();
    crypto_term();
    wxUninitialize();
    if (delay_ms >= 0) {
        /* The countdown bounds the stop, which is done: the back-off grows
         * to 64 s and would otherwise be cut off from the 4th restart on. */
        main_exit_disarm();
        restart = tarn_restart_in_place_wait(delay_ms);
    }
    TARN_LOG(6, "end");
    tarn_log_fini();
    return 0;
}

} // namespace

int tarn_main_send_event(uint32_t event_id, uint32_t dst, bool sync)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev)
        return -1;
    ev->dst_module_id = dst;
    ev->src_module_id = TARN_MODULE_DAEMON;
    ev->event_id = event_id;
    ev->payload_destructor = nullptr;
    ev->result_destructor = nullptr;
    int rc = sync ? send_tarn_event_sync(ev) : send_tarn_event_async(ev);
    tarn_event_release(ev);
    if (rc != 0) {
        TARN_LOG(2, "[MAIN] send event 0x%.08x to 0x%.08x failed: %d", event_id, dst, rc);
        return rc;
    }
    TARN_LOG(5, "[MAIN] send event 0x%.08x to 0x%.08x ok", event_id, dst);
    return 0;
}

int main_runloop(tarn_ctx_t *ctx)
{
    /* The log target was set up before the first thread started. */
    wxLogMessage("wxLogging has been initialized entering main loop");
    wxLog::FlushActive();

    for (;;) {
        if (__atomic_load_n(&tarn_running, __ATOMIC_ACQUIRE) == 0)
            return 0;
        if (tarn_is_daemon == 1 && getppid() != tarn_monitor_pid) {
            TARN_LOG(3, "ppid %X != %X exit, and pid %X break mainloop", static_cast<unsigned>(getppid()),
                     static_cast<unsigned>(tarn_monitor_pid), static_cast<unsigned>(getpid()));
            if (g_word_pending) {
                g_word_pending = false;
                tarn_start_servers_close();
                tarn_report_start_failed("its monitor ended before the daemon served");
                g_start_failed = true;
            }
            tarn_running = 0;
            return 0;
        }
        if (g_word_pending && !tarn_check_start_servers(50)) {
            tarn_running = 0;
            return 0;
        }
        tarn_event_t *ev = tarn_event_main_queue_pop(ctx, g_word_pending ? 1000ULL : 10ULL * 1000 * 1000);
        if (ev) {
            if (ev->event_id == TARN_EVENT_DAEMON_RELOAD_MODULE) {
                TARN_LOG(5, "event is received. reload module\n");
                uint32_t id = 0;
                if (ev->payload && ev->payload_size >= sizeof(uint32_t))
                    memcpy(&id, ev->payload, sizeof(id));
                ModuleMgr::GetInstance()->ReloadModule(id);
            } else if (ev->event_id == TARN_EVENT_DAEMON_POOL_MODE_CHANGED) {
                tarn_running = 0;
                if (!TARNStates::GetInstance()->SetRestartReason(TARN_RESTART_REASON_CHANGE_TP))
                    TARN_LOG(2, "Set restart reason %d failed", 3);
                else
                    TARN_LOG(2, "Change thread pool mode, exit application");
            } else if (ev->event_id == TARN_EVENT_DAEMON_EXIT) {
                tarn_running = 0;
                TARN_LOG(2, "event is received. exit application");
            }
            tarn_event_release(ev);
        }
        wxLog::FlushActive();
    }
}

namespace {

/* Before anything else: the standard descriptors, a restart in place's
 * hand-over, and what every later step reads (the path table, the locale).
 * Returns the folder the start was made in ("" when it can not be named). */
bool prepare_process(std::string *start_dir)
{
    /* Lines before the logger starts go to the log, not the terminal. */
    tarn_log_hold_early();
    if (!tarn_open_standard_descriptors())
        return false;
    tarn_restart_in_place_resume();
    /* A caller whose output is a closed pipe (tarn | true) must not be
     * ended by the lines it prints before the daemon is detached; the
     * worker ignores the signal too, and the monitor gives the cleanup
     * script the default back. */
    signal(SIGPIPE, SIG_IGN);
    tarn_started_time_us = TARNTimeNsToUs(TARNTimeGetTimeStampNS());
    /* A restart in place starts from here again. */
    char cwd[PATH_MAX];
    *start_dir = getcwd(cwd, sizeof(cwd)) ? cwd : "";
    setlocale(LC_CTYPE, "");
    TARNPrefix::GetInstance()->Init();
    tarn_running = 1;
    return true;
}

/* What a user who is not root can do on a folder of another user's (root's
 * ./run, an installed daemon's): run it as that user, or lay a root of
 * their own. */
void say_whose_folder(const std::string &folder)
{
    struct stat st;
    if (geteuid() == 0 || stat(folder.c_str(), &st) != 0 || st.st_uid == geteuid())
        return;
    const std::string owner = st.st_uid == 0 ? "root" : "uid " + std::to_string(st.st_uid);
    fprintf(stderr,
            "tarn: %s is %s's and this start runs as uid %lu: run it as %s, or lay a root of your own "
            "(scripts/run-daemon.sh BUILD ROOT, or ./run.sh in a checkout of your own) and start on that "
            "(QOA_ROOT=ROOT).\n",
            tarn_shown_name(tarn_without_trailing_slashes(folder)).c_str(), owner.c_str(),
            static_cast<unsigned long>(geteuid()), owner.c_str());
}

/* Into the working folder, so that nothing may be written into the
 * caller's folder instead. *given: the folder as the command line named it,
 * links and all (the folder it resolved to says nothing of who could have
 * chosen it); opts.work_dir becomes the folder resolved, once: every later
 * step (the locks, the forks' changes of folder, the state file's folder)
 * means this folder, whatever a relative name would reach from there. */
bool enter_working_folder(tarn_options &opts, const std::string &start_dir, std::string *given)
{
    /* What the chdir would only fail on (a FIFO at the name), or what must
     * be mended before the working folder is laid (its fixed parent found
     * open): the judgement, not the chdir's error. */
    if (const std::vector<std::string> lines = tarn_start_before_entering(opts.work_dir, tarn_ini_file ? tarn_ini_file : "");
        !lines.empty()) {
        for (const std::string &line : lines)
            fprintf(stderr, "tarn: %s\n", line.c_str());
        return false;
    }
    if (chdir(opts.work_dir.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT && opts.work_dir == TARNPrefix::GetInstance()->GetWorkDir())
            fprintf(stderr, "%s", tarn_missing_root_advice("").c_str());
        else if (err == ENOENT)
            fprintf(stderr, "tarn: the working folder %s is missing; not starting.\n",
                    tarn_shown_name(opts.work_dir).c_str());
        else
            fprintf(stderr, "tarn: can not enter the working folder %s: %s; not starting.\n",
                    tarn_shown_name(opts.work_dir).c_str(), strerror(err));
        if (err == EACCES)
            say_whose_folder(tarn_folder_of(tarn_without_trailing_slashes(opts.work_dir)));
        return false;
    }
    const bool relative = opts.work_dir.empty() || opts.work_dir[0] != '/';
    *given = relative && !start_dir.empty() ? start_dir + "/" + opts.work_dir : opts.work_dir;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)))
        opts.work_dir = cwd;
    /* A working folder given with -d on a root not laid: the state file's
     * folder and the modules are the root's. */
    struct stat st;
    const std::string table = tarn_without_trailing_slashes(TARNPrefix::GetInstance()->GetWorkDir());
    if (lstat(table.c_str(), &st) != 0 && errno == ENOENT) {
        /* Its fixed parent found open is mended first there too. */
        const std::vector<std::string> lines = tarn_start_before_entering(table, tarn_ini_file ? tarn_ini_file : "");
        for (const std::string &line : lines)
            fprintf(stderr, "tarn: %s\n", line.c_str());
        if (lines.empty())
            fprintf(stderr, "%s", tarn_missing_root_advice(opts.work_dir).c_str());
        return false;
    }
    return true;
}

/* One daemon per folder: in the foreground the lock is taken here, before
 * anything of the folder is touched (its log, socket, store and the shared
 * state file may be another daemon's); in daemon mode do_daemon takes it
 * itself, once it closed what the caller left open, and forks. Returns
 * false when the start ends here. */
bool take_the_folders(const tarn_options &opts, std::optional<tarn_accounts_snapshot> *accounts,
                      const std::string &given)
{
    if (!opts.no_daemon) {
        if (do_daemon(opts.work_dir.c_str(), accounts, given) == 0)
            return true;
        TARN_LOG(2, "daemon error. exit");
        say_whose_folder(opts.work_dir);
        return false;
    }
    const tarn_lock_result lock = tarn_lock_work_folders();
    if (lock.outcome != tarn_lock_outcome::taken) {
        /* The log file the logger would write, which is the running one's. */
        const std::string log = TARNPrefix::GetInstance()->GetLogFile(tarn_log_path ? tarn_log_path : ".");
        tarn_report_not_locked(lock, log.c_str(), "qo_am");
        say_whose_folder(opts.work_dir);
        return false;
    }
    tarn_say_unwritable_logs(opts.work_dir.c_str());
    return true;
}

/* The worker's process: the widget library and its log, signals, the
 * thread pool's mode, the log level and the logger. */
void set_up_worker(void)
{
    if (!tarn_widget_init())
        TARN_LOG(2, "widget library start-up failed");
    /* Pool and module threads read these settings as they log. */
    tarn_widget_log_setup();
    tarn_install_worker_signals();
    tarn_block_start_signals();
    tarn_thread_pool_mode_set_default();
    apply_debug_level(tarn_settings.debug_level);
    tarn_log_init();
}

/* -R: the installation's init script, "stopAll", run as root: only a
 * script no one else could have put there or changed, by its whole path;
 * once a refusal can be logged. */
void run_init_script(void)
{
    if (!tarn_rthook_support)
        return;
    const std::string init = TARNPrefix::GetInstance()->GetInitFile();
    const std::string why = tarn_file_refusal(init);
    if (why.empty()) {
        int rc = system((tarn_shell_quoted(init) + " stopAll").c_str());
        (void)rc;
    } else {
        TARN_LOG(2, "Not running %s: %s", init.c_str(), why.c_str());
    }
}

void log_start_settings(const tarn_options &opts)
{
    TARN_LOG(6, "Log setting: %dMB*%d, queue size =%d", tarn_log_file_MB, tarn_log_file_count, tarn_log_queue_size);
    TARN_LOG(2, "Pid (%u/%u) using parameter dir = %s", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(getppid()), opts.work_dir.c_str());
    TARN_LOG(2, "tarn_version=%s, tarn_running_platform=%d, tarn_rthook_support=%d, tarn_thread_pool_mode=%d",
             kTarnVersion, tarn_running_platform, tarn_rthook_support, tarn_thread_pool_mode);
    TARN_LOG(2, "tarn_sync_process_tp_cnt=%d, tarn_sync_file_tp_cnt=%d, tarn_async_common_tp_cnt=%d",
             tarn_sync_process_tp_cnt, tarn_sync_file_tp_cnt, tarn_async_common_tp_cnt);
}

/* The state file, the agent's version, the mapping and the modules it
 * names, loaded, started and configured. Null when done; else why the
 * start ends (its lines are in the log). */
const char *start_modules(const tarn_options &opts)
{
    TARNStates *states = TARNStates::GetInstance();
    states->SetProcessType(TARNStates::PROCESS_TYPE_WORKER);
    states->SetWorkingFolder(opts.work_dir.c_str());
    if (!states->InitStates())
        return "the state file can not be set up";
    AgentVersion::GetInstance()->ReadAgentVersionFromFile();

    FeatureMgr *fm = FeatureMgr::GetInstance();
    fm->Init(tarn_running_platform, tarn_rthook_support != 0);
    if (!fm->LoadFeatureSetMappingFile())
        return "the feature set mapping can not be read";
    fm->ParseArgumentFile(tarn_ini_file);
    fm->Dump();
    if (!ModuleMgr::GetInstance()->Init())
        return "the modules of the feature set mapping can not be loaded";

    g_ctx = init_tarn_ctx();
    if (!g_ctx) {
        TARN_LOG(2, "memory allocation error, exit");
        return "out of memory";
    }
    tarn_event_thread_stop();
    if (!ModuleMgr::GetInstance()->InitAllModules()) {
        TARN_LOG(2, "Init plugins failed, abort");
        tarn_event_thread_resume();
        return "a module can not be initialised";
    }
    tarn_event_thread_resume();
    if (!ModuleMgr::GetInstance()->StartAllModules()) {
        TARN_LOG(2, "Start plugins failed, abort");
        return "a module can not be started";
    }
    EventDispatchDump();

    if (tarn_main_send_event(TARN_EVENT_CMDHANDLER_RELOAD_ALL_CONFIG, TARN_MODULE_CMDHANDLER, true) != 0) {
        TARN_LOG(2, "Reload all config failed");
        return "the settings can not be loaded";
    }
    TARN_LOG(2, "Reload all config done");
    if (tarn_main_send_event(TARN_EVENT_DISPATCHER_STATE_READY, TARN_MODULE_DISPATCHER, false) != 0) {
        TARN_LOG(2, "Notify state ready failed");
        return "the modules can not be told the state is ready";
    }
    if (InitHCEngine() != 0) {
        TARN_LOG(3, "Init HC engine failed");
        return "the health check engine can not be set up";
    }
    TARN_LOG(2, "Change TARN state ready done");
    return nullptr;
}

/* Termination and debug-level signals stay blocked in every thread and are
 * taken by a thread of their own from here on. Null when it runs. */
const char *start_signal_thread(void)
{
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
    if (!tarn_start_signal_thread()) {
        /* Without it the control signals stay blocked in every thread and
         * no signal could stop the worker. */
        TARN_LOG(2, "Can not create the signal thread");
        return "the signal thread can not be made";
    }
    srand(static_cast<unsigned>(time(nullptr)));
    TARN_LOG(5, "Random number generator initialized successfully.");
    return nullptr;
}

} // namespace

int tarn_main(int argc, char **argv)
{
    std::string start_dir;
    if (!prepare_process(&start_dir))
        return 1;
    tarn_options opts;
    switch (parse_tarn_options(argc, argv, opts)) {
    case tarn_options_outcome::exit_ok:
        return 0;
    case tarn_options_outcome::exit_failure:
        return 1;
    case tarn_options_outcome::run:
        break;
    }
    tarn_log_key_init();
    std::string given;
    if (!enter_working_folder(opts, start_dir, &given))
        return 1;
    /* One reading of the account databases for the whole start: the
     * judgement of its folders and files, the monitor's first look at its
     * cleanup script and the worker's start (what it runs, loads and opens
     * as its modules start), let go once the modules are started; a worker
     * the monitor starts again reads them anew for its own start. */
    std::optional<tarn_accounts_snapshot> accounts;
    accounts.emplace();
    if (!tarn_daemon_folders_safe(given) || !tarn_mapping_present(opts.work_dir))
        return 1;
    read_settings_file(tarn_ini_file);
    if (!take_the_folders(opts, &accounts, given))
        return 1;
    if (!accounts)
        accounts.emplace();

    set_up_worker();
    run_init_script();
    crypto_init(opts.fips);
    log_start_settings(opts);
    const char *failed = start_modules(opts);
    accounts.reset();
    if (failed)
        return tarn_main_fail(failed);
    if (const char *why = start_signal_thread())
        return tarn_main_fail(why);

    main_runloop(g_ctx);
    bool restart = false;
    int rc = tarn_main_shutdown(opts.no_daemon, restart);
    if (g_start_failed)
        return 1;
    if (restart) {
        tarn_restart_in_place(argv, start_dir.empty() ? nullptr : start_dir.c_str());
        return 1;
    }
    return rc;
}
