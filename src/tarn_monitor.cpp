/* The monitor process of the daemon.
 *
 * Flow: do_daemon closes the inherited descriptors, takes the folder locks
 * (refusing the start when another daemon holds them) and forks twice; the
 * first parent, the caller's own process, waits for the word that a worker
 * is ready and exits with the start's outcome; the middle process makes a
 * new session and zero-fills the shared state file, and its child becomes
 * the monitor. The
 * monitor installs its signal handlers, writes the pid file and runs the
 * restart loop: fork a worker (which returns from do_daemon and goes on with
 * start-up in tarn_main), wait for it, and start another only when the
 * worker recorded a restart reason in the state file or died of a signal
 * other than SIGKILL. Restarts are spaced by a doubling back-off, and more
 * than seven within 512 seconds end the monitor. Any other worker end, or a
 * SIGTERM from outside, ends the monitor: it removes its pid file and exits.
 *
 * The monitor keeps SIGTERM, SIGUSR1, SIGUSR2 and SIGCHLD blocked and takes
 * them where it waits (sigtimedwait): in the back-off, while a worker or the
 * cleanup script runs. It forwards SIGTERM, SIGUSR1 and SIGUSR2 to the
 * process group and takes its own copy of each forward at once, so that none
 * swallows a signal that arrives next. Taken this way a stop can neither
 * slip in between a look at the running flag and the sleep that follows, nor
 * be lost to a handler that a runtime defers (ThreadSanitizer's dropped one
 * now and then); and the lines about it are written as it is taken, not
 * from a handler. */
#include "tarn_monitor.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <climits>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarn_common.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_options.h"
#include "tarn_prefix.h"
#include "tarn_start_advice.h"
#include "tarn_start_judge.h"
#include "tarn_states.h"
#include "tarn_work_lock.h"

volatile sig_atomic_t tarn_running = 1;
pid_t tarn_monitor_pid = 0;

namespace {

/* Termination signals that reached the monitor from another process. */
int g_term_count = 0;

/* The monitor's log as it was last opened by its name, held so that its
 * lines go on into it once the name can not be opened again: a folder
 * that fails the rule by then (made open to others while the daemon runs)
 * gets nothing laid in it, and the line that says why a worker is not
 * started again must still reach the operator. */
int g_held_log = -1;

/* Whether the held log may still take `more` bytes: the daemon's own
 * regular file of one name, that no one else may write (never a second
 * name), below a log's bound (tarn_log_size_bound) with them. */
bool held_log_usable(size_t more)
{
    struct stat st;
    return g_held_log >= 0 && fstat(g_held_log, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0 &&
           (uint64_t)st.st_size + more <= tarn_log_size_bound();
}

/* A held log that may take no more is let go: a deleted one's space comes
 * back. */
void release_held_log(size_t more)
{
    if (g_held_log >= 0 && !held_log_usable(more)) {
        close(g_held_log);
        g_held_log = -1;
    }
}

void write_log_line(int fd, const char *text)
{
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        close(fd);
        return;
    }
    if (tarn_log_message_t *msg = tarn_log_message_new(5, "log", text)) {
        tarn_log_format_log(fp, msg, 0, nullptr);
        tarn_log_message_free(msg);
    }
    fclose(fp);
}

/* Monitor line to the watchdog log: opened per line, so the worker's logger
 * and the monitor can share one file (never through a link, as every log
 * file). Only there: before the first fork standard output is the caller's,
 * and a start that comes up prints nothing on it. */
void mon_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void mon_log(int level, const char *fmt, ...)
{
    if (!tarn_watchdog_log_path || !(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << level)))
        return;
    /* Whole: a refusal's line carries its commands, which may be long. */
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    /* Laid, where it must be, only in a folder that passes as it is laid;
     * where not, the line goes on into the log held, else nowhere. Why is
     * said once: the first refusal the start already said
     * (tarn_say_unwritable_logs), a new reason on standard error, and in
     * the log held. */
    static bool refused = false;
    static std::string last_refusal;
    char why[1024] = "";
    const int fd = tarn_log_open_file_why(tarn_watchdog_log_path, why, sizeof why);
    if (fd < 0) {
        /* Room for this line and the one that says why, stamped. */
        release_held_log(2 * (TARN_LOG_TEXT_MAX + 512));
        const bool held = g_held_log >= 0;
        if (last_refusal != why) {
            if (held) {
                /* Of a folder that fails, what is to be done is the start's
                 * refusal, which the monitor gives before a worker starts. */
                const std::string rule = "its folder fails the rule";
                const std::string what = std::string(why).compare(0, rule.size(), rule) == 0 ? rule : why;
                const std::string said = "[qo_am-M/2] | [DAEMON] " + std::string(tarn_watchdog_log_path) +
                                         " can not be opened again: " + what +
                                         "; the monitor's lines go on into the file it holds";
                write_log_line(fcntl(g_held_log, F_DUPFD_CLOEXEC, 3), said.c_str());
            } else if (refused) {
                fprintf(stderr, "tarn: the monitor's lines are not written to %s: %s\n", tarn_watchdog_log_path,
                        why);
            }
            refused = true;
            last_refusal = why;
        }
        if (held)
            write_log_line(fcntl(g_held_log, F_DUPFD_CLOEXEC, 3), text.c_str());
        return;
    }
    last_refusal.clear();
    if (g_held_log >= 0)
        close(g_held_log);
    g_held_log = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    write_log_line(fd, text.c_str());
}

#define MLOG(level, fmt, ...) \
    mon_log((level), "[qo_am-M/%d] | " fmt " | %s:%d:%s", (level), ##__VA_ARGS__, __FILE__, __LINE__, __func__)

/* The signals the monitor forwards; with SIGCHLD, those its waits take. */
sigset_t forwarded_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

sigset_t waited_signals()
{
    sigset_t set = forwarded_signals();
    sigaddset(&set, SIGCHLD);
    return set;
}

/* Both return true when they sent the signal on to the process group. */
bool pass_term_signal(int sig, const siginfo_t &info)
{
    pid_t me = getpid();
    if (info.si_pid == me)
        return false; /* our own forward coming back */
    g_term_count++;
    tarn_running = 0;
    MLOG(2, "[DAEMON] signal:%d doing %X/%X/%X time:%d is_running:%d", sig, static_cast<unsigned>(me),
         static_cast<unsigned>(tarn_monitor_pid), static_cast<unsigned>(info.si_pid), g_term_count,
         static_cast<int>(tarn_running));
    kill(0, SIGTERM);
    return true;
}

bool pass_signal(int sig, const siginfo_t &info)
{
    pid_t me = getpid();
    MLOG(4, "[DAEMON] pass_signal:%d doing %X/%X/%X is_running:%d", sig, static_cast<unsigned>(me),
         static_cast<unsigned>(tarn_monitor_pid), static_cast<unsigned>(info.si_pid), static_cast<int>(tarn_running));
    if (info.si_pid == me)
        return false;
    MLOG(4, "[DAEMON] pass_signal: %d to child", sig);
    kill(0, sig);
    return true;
}

/* Passes on a signal taken from the monitor's waits, as its kind asks.
 * The group a signal is forwarded to holds the monitor too, and its own
 * copy, blocked here, would stay pending until the next wait: a signal of
 * the same number that came from outside meanwhile would merge with it and
 * be dropped as the monitor's own. So the own copy is taken at once after
 * each forward. What that take finds may instead be an outside signal that
 * came just before the forward (the own copy merged into it): that one is
 * passed on in turn. */
void forward_signal(int sig, siginfo_t info)
{
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    const struct timespec no_wait = {0, 0};
    for (;;) {
        const bool forwarded = sig == SIGTERM ? pass_term_signal(sig, info) : pass_signal(sig, info);
        if (!forwarded || sigtimedwait(&just_this, &info, &no_wait) != sig)
            return;
    }
}

/* Waits up to ms milliseconds (0: only what is pending) for a signal of
 * `set`, forwards it to the process group when it is one the monitor
 * forwards, and returns it; 0 when none came. */
int take_and_forward_signal(const sigset_t &set, long ms)
{
    struct timespec wait;
    wait.tv_sec = ms / 1000;
    wait.tv_nsec = (ms % 1000) * 1000000L;
    siginfo_t info;
    int sig = sigtimedwait(&set, &info, &wait);
    if (sig == SIGTERM || sig == SIGUSR1 || sig == SIGUSR2)
        forward_signal(sig, info);
    return sig > 0 ? sig : 0;
}

/* Takes and forwards every forwarded signal already pending. */
void take_and_forward_pending_signals()
{
    const sigset_t set = forwarded_signals();
    while (take_and_forward_signal(set, 0) != 0) {
    }
}

/* Test only (under a temporary root, QOA_ROOT, with
 * TARN_TEST_MONITOR_PAUSE_MS set): the monitor dawdles that many
 * milliseconds (at most 10 s) after each signal it took while waiting for a
 * worker, as one that the system is slow to run again would. A signal that
 * arrives meanwhile must still be taken as one of its own. */
void test_pause()
{
    static const long ms = [] {
        const char *v = getenv("TARN_TEST_MONITOR_PAUSE_MS");
        if (!getenv("QOA_ROOT") || !v)
            return 0L;
        const long n = strtol(v, nullptr, 10);
        return n > 0 && n <= 10000 ? n : 0L;
    }();
    if (ms <= 0)
        return;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* Waits for the child to end, taking the monitor's signals meanwhile.
 * Returns 1 with its status, 0 when `give_up` said to stop waiting, -1 on
 * a wait error (errno set). */
int wait_child(pid_t child, int *status, bool (*give_up)())
{
    const sigset_t set = waited_signals();
    for (;;) {
        if (give_up && give_up())
            return 0;
        pid_t w = waitpid(child, status, WNOHANG);
        if (w == child)
            return 1;
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        /* The child is looked at again after every signal taken (and at
         * least each second), so a SIGCHLD merged with an earlier one
         * delays nothing. */
        int sig = take_and_forward_signal(set, 1000);
        release_held_log(0);
        if (sig != 0 && sig != SIGCHLD) {
            MLOG(4, "[DAEMON] Waiting for child process interrupted - Try again");
            test_pause();
        }
    }
}

/* The pid file's folder, held by the monitor from the file's laying to its
 * removal: the file is laid, read and removed by its name in that folder,
 * wherever the folder's path leads by then (-1 until it is laid). */
int g_pid_folder = -1;

/* Where the pid file's name is taken from: its folder held, else its
 * path from the current folder. */
struct PidName {
    int at;
    std::string name;
};
PidName pid_name(const std::string &pidfile)
{
    if (g_pid_folder < 0)
        return {AT_FDCWD, pidfile};
    return {g_pid_folder, pidfile.substr(pidfile.rfind('/') + 1)};
}

/* Reads the pid file without blocking and without following a link: 1 with
 * *pid, 0 when something stands at the name but no pid can be read from it
 * (anything but a regular file counts so: a FIFO there must not hold up a
 * start or an end), -1 when nothing does. */
int read_pidfile(const std::string &path, unsigned *pid)
{
    const PidName at = pid_name(path);
    struct stat st;
    if (fstatat(at.at, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? -1 : 0;
    if (!S_ISREG(st.st_mode))
        return 0;
    const int fd = openat(at.at, at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? -1 : 0;
    char text[32] = {0};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    return n > 0 && sscanf(text, "%u", pid) == 1 ? 1 : 0;
}

/* Whether a process runs with the pid (one of another user's counts; one
 * that ended and waits for its parent to reap it does not). */
bool pid_alive(unsigned pid)
{
    if (pid == 0 || pid > static_cast<unsigned>(INT_MAX))
        return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    /* "pid (comm) S ...": the state follows the last ')', as comm may
     * hold any character. */
    char path[32];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE *f = fopen(path, "re");
    if (!f)
        return true;
    char text[512];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char *close_paren = strrchr(text, ')');
    return !(close_paren && close_paren[1] == ' ' && (close_paren[2] == 'Z' || close_paren[2] == 'X'));
}

/* What stands at the pid file's name that the monitor can not replace (a
 * folder that holds something): empty when nothing does. */
std::string pidfile_blocked(const std::string &pidfile)
{
    struct stat st;
    if (lstat(pidfile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "";
    DIR *d = opendir(pidfile.c_str());
    if (!d)
        return "a folder";
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(d);
    return empty ? "" : "a folder that holds files";
}

/* What the pid file says, with the verdict of its folder's lock, which this
 * start took (`held` false) or another holds: while the lock is free no
 * daemon of the folder runs, whatever process has the pid the file names
 * (a process anyone could start under any name). Returns 1 when another
 * daemon runs. */
int check_pidfile(bool held)
{
    std::string pidfile = TARNPrefix::GetInstance()->GetPidFile();
    std::string name = TARNPrefix::GetInstance()->GetProcessName();
    g_set_prgname(name.c_str());
    unsigned pid = 0;
    const int read = read_pidfile(pidfile, &pid);
    if (read < 0) {
        MLOG(2, "No pidfile found");
    } else {
        MLOG(2, "Error: %.128s present, %s is probably already running.", pidfile.c_str(), name.c_str());
        if (read == 0)
            MLOG(2, "Could not read pid from pidfile %s", pidfile.c_str());
        else if (held && pid_alive(pid))
            MLOG(2, "Error: %.128s (%u) is running.", pidfile.c_str(), pid);
        else if (held)
            MLOG(2, "Error: %.128s (%u) is not running, but another %s process holds the folder's lock.",
                 pidfile.c_str(), pid, name.c_str());
        else
            MLOG(2, "Process %d not running, r_code= %d", static_cast<int>(pid), 0);
    }
    if (!held)
        return 0;
    MLOG(2, "another %s process is already running, exiting", name.c_str());
    return 1;
}

/* The monitor's pid file, written under its folder's lock: whatever stood
 * at the name is stale and is made anew (anyone may have the old file
 * open). */
bool init_pidfile()
{
    std::string pidfile = TARNPrefix::GetInstance()->GetPidFile();
    /* The folder the start judged, as its path leads now; a link at the
     * file's own name is never followed (unlink and rmdir take the name
     * itself, and the file is laid only where nothing stands). */
    if (g_pid_folder < 0)
        g_pid_folder = open(tarn_folder_of(pidfile).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const PidName at = pid_name(pidfile);
    unsigned pid = 0;
    const int read = read_pidfile(pidfile, &pid);
    if (read >= 0) {
        MLOG(2, "Error: %.128s present, qo_am is probably already running.", pidfile.c_str());
        if (read == 1)
            MLOG(2, "Error: %.128s (%u) is not running, and delete the file.", pidfile.c_str(), pid);
        if (unlinkat(at.at, at.name.c_str(), 0) != 0 && errno == EISDIR &&
            unlinkat(at.at, at.name.c_str(), AT_REMOVEDIR) != 0) {
            /* Left: the pid file can not be written below, and that is logged. */
        }
    }
    const int fd =
        openat(at.at, at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    char text[32];
    const int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    bool written = fd >= 0 && fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    if (!written) {
        const std::string why = "can not write the pid file " + pidfile + ": " + strerror(errno);
        MLOG(3, "%s", why.c_str());
        /* No daemon that its pid file can not stop. */
        if (fd >= 0)
            unlinkat(at.at, at.name.c_str(), 0);
        tarn_report_start_failed(why.c_str());
    }
    if (fd >= 0)
        close(fd);
    return written;
}

void cleanup_core_dumps()
{
    const std::string script =
        TARNPrefix::GetInstance()->GetBinDir() + TARNPrefix::GetInstance()->GetProcessName() + ".cleanup";
    /* Run as root: only a script that no one else could have put there or
     * changed. */
    bool missing = false;
    const std::string why = tarn_file_refusal(script, &missing);
    if (missing)
        return; /* an installation without one has nothing to clean */
    if (!why.empty()) {
        MLOG(2, "Not running %s: %s", script.c_str(), why.c_str());
        return;
    }
    std::string cmd = "TARN_CORE_MAX='" + std::to_string(tarn_settings.core_file_count) + "' TARN_BT_MAX='" +
                      std::to_string(tarn_settings.bt_file_count) + "' TARN_GDB_BT_MAX='" +
                      std::to_string(tarn_settings.gdb_bt_file_count) + "' " + tarn_shell_quoted(script);
    /* Through the shell as popen would, but with the signals the monitor
     * keeps blocked open and default in the script, and waited for while
     * forwarding a stop at once. */
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults = waited_signals();
    sigemptyset(&none);
    sigaddset(&defaults, SIGPIPE); /* ignored since the caller's start */
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, cmd.data(), nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        MLOG(4, "Error running '%s': %s (%d)", cmd.c_str(), strerror(err), err);
        return;
    }
    int status = 0;
    wait_child(pid, &status, nullptr);
}

/* The start's word to the caller, which waits for it in the first parent.
 * Every process of the daemon holds the other end (close on exec) until it
 * ends, the monitor included, so the caller hears the end of the file once
 * the start ended without a worker that got ready. Once the caller's own
 * end is closed (it had its outcome, or went), the monitor lets go of its
 * end too, and the workers it starts after that are awaited by no one. What comes on it, a
 * byte each:
 *   kWordWorker  the monitor forks a worker: the caller's bound starts
 *                again, as a worker may still come;
 *   kWordNote    followed by a line, right before kWordReady: what the
 *                daemon serves without (the caller prints it);
 *   kWordReady   a worker serves: every server of its modules listens;
 *   kWordFailed  followed by a line: why the worker ended its start.
 * The caller may be gone by then (a supervisor's time-out, a closed
 * terminal): a socket, so that telling nobody raises no SIGPIPE. */
constexpr char kWordWorker = 'W', kWordNote = 'N', kWordReady = 'R', kWordFailed = 'F';
int g_started_fd = -1;

/* Signals that reach a whole process group: the caller's, until the first
 * child has a session of its own. */
constexpr int kGroupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};

sigset_t group_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kGroupSignals)
        sigaddset(&set, sig);
    return set;
}

/* In the first child once it leads a session of its own: what was sent to
 * the caller's group meanwhile (Ctrl-C, the terminal's hang-up, a
 * supervisor ending the caller) is dropped, then the caller's dispositions
 * and mask are restored. */
void drop_group_signals(const sigset_t &mask)
{
    struct sigaction ignore, old[sizeof kGroupSignals / sizeof kGroupSignals[0]];
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    size_t i = 0;
    for (int sig : kGroupSignals)
        sigaction(sig, &ignore, &old[i++]); /* discards a pending one */
    i = 0;
    for (int sig : kGroupSignals)
        sigaction(sig, &old[i++], nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

/* Test only (under a temporary root, QOA_ROOT): TARN_TEST_READY_WAIT_S, 1
 * to 600, replaces the caller's bound. */
int ready_wait_sec()
{
    const char *v = getenv("TARN_TEST_READY_WAIT_S");
    if (getenv("QOA_ROOT") && v) {
        const long n = strtol(v, nullptr, 10);
        if (n >= 1 && n <= 600)
            return static_cast<int>(n);
    }
    return tarn_ready_wait_sec;
}

/* Test only (under a temporary root, QOA_ROOT): TARN_TEST_HOLD_BEFORE_SESSION
 * names a file. The first child, still in the caller's process group, makes
 * <file>.waiting and waits until the file exists (at most ten minutes), so
 * that a test can signal the caller's group while it is there. */
void test_hold_before_session()
{
    const char *go = getenv("TARN_TEST_HOLD_BEFORE_SESSION");
    if (!getenv("QOA_ROOT") || !go || !*go)
        return;
    const std::string waiting = std::string(go) + ".waiting";
    const int fd = open(waiting.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        close(fd);
    for (int i = 0; i < 60000 && access(go, F_OK) != 0; i++) {
        struct timespec tick = {0, 10000000L};
        nanosleep(&tick, nullptr);
    }
}

/* Where to look: the monitor's log, and the worker's where it is another. */
std::string start_logs()
{
    std::string logs = tarn_watchdog_log_path ? tarn_watchdog_log_path : "";
    if (tarn_log_path)
        return logs;
    char cwd[PATH_MAX], monitor_dir[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) && (!realpath(tarn_folder_of(logs).c_str(), monitor_dir) || strcmp(cwd, monitor_dir) != 0))
        logs += std::string(" and ") + cwd + "/" + TARNPrefix::GetInstance()->GetProcessName() + ".log";
    return logs;
}

/* The first parent: the exit status of the start. The bound counts from
 * the start of the latest worker: while the monitor restarts crashed ones
 * a worker may still come, and once it gives up the caller hears the end.
 * A worker that says why it ended its start decides the outcome (1) with
 * its line; the caller then waits a little more for the daemon to be gone,
 * so that a start right after it is not refused by the folder's lock, but
 * not on a stop that hangs. */
int await_ready(int fd)
{
    const int limit = ready_wait_sec();
    constexpr int kEndingWaitSec = 10;
    struct timespec end;
    auto bound_from_now = [&](int sec) {
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += sec;
    };
    bound_from_now(limit);
    std::string failed, note;
    bool in_failure = false, failure_told = false, ended = false, in_note = false;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long left = (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char c = 0;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 1) {
            if (failure_told)
                continue;
            if (in_failure) {
                if (c == '\n') {
                    failure_told = true;
                    bound_from_now(std::min(limit, kEndingWaitSec));
                } else if (failed.size() < 1024) {
                    failed += c;
                }
                continue;
            }
            if (in_note) {
                if (c == '\n')
                    in_note = false;
                else if (note.size() < 1024)
                    note += c;
                continue;
            }
            if (c == kWordReady) {
                if (!note.empty())
                    fprintf(stderr, "tarn: %s.\n", note.c_str());
                return 0;
            }
            if (c == kWordNote) {
                note.clear();
                in_note = true;
            } else if (c == kWordWorker) {
                bound_from_now(limit);
            } else if (c == kWordFailed) {
                in_failure = true;
            }
            continue;
        }
        ended = true; /* every process of the daemon is gone */
        break;
    }
    if (in_failure && failed.empty())
        failed = "the daemon gave no reason";
    if (in_failure) {
        fprintf(stderr, "tarn: %s; the daemon ended its start. Its log: %s\n", failed.c_str(), start_logs().c_str());
        return 1;
    }
    if (ended) {
        fprintf(stderr, "tarn: the daemon ended its start without serving; its log: %s\n", start_logs().c_str());
        return 1;
    }
    fprintf(stderr, "tarn: the daemon has not reported ready within %d seconds; it may still be starting. Its log: %s\n",
            limit, start_logs().c_str());
    return 2;
}

/* Whether the caller still holds its end of the word's socket: it never
 * writes, so its end is open while nothing can be read and nothing hung
 * up. */
bool caller_end_open()
{
    if (g_started_fd < 0)
        return false;
    struct pollfd p = {g_started_fd, 0, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return false;
    char c;
    const ssize_t n = recv(g_started_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

/* The monitor, or a worker, to the caller if it still waits. */
void tell_caller(const std::string &word)
{
    if (g_started_fd < 0)
        return;
    if (send(g_started_fd, word.data(), word.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        /* The caller is gone, or heard the outcome from an earlier worker. */
    }
}

[[noreturn]] void monitor_end(int status = 0)
{
    MLOG(2, "Monitor process %d(%X) end.", static_cast<int>(getpid()), static_cast<unsigned>(getpid()));
    TARNStates::GetInstance()->DeinitStates();
    fini_pidfile();
    free(tarn_watchdog_log_path);
    tarn_watchdog_log_path = nullptr;
    exit(status);
}

/* The back-off wait; a stop (the running flag cleared by SIGTERM) ends it. */
void backoff_sleep_ms(long ms)
{
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += (ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    const sigset_t set = forwarded_signals();
    while (tarn_running == 1) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (end.tv_sec - now.tv_sec) * 1000L + (end.tv_nsec - now.tv_nsec) / 1000000L;
        if (left <= 0)
            break;
        take_and_forward_signal(set, left);
    }
}

bool stop_insisted() { return g_term_count > 2; }

} // namespace
double tarn_backoff_scale(void)
{
    /* Test only: the tests always run the daemon under a temporary root
     * (QOA_ROOT); an installed daemon never takes the changed delays. Tests
     * shorten them, or stretch them so that a signal surely lands inside. */
    if (!getenv("QOA_ROOT"))
        return 1.0;
    const char *s = getenv("TARN_TEST_BACKOFF_SCALE");
    if (s) {
        double v = strtod(s, nullptr);
        if (v > 0 && v <= 100.0)
            return v;
    }
    return 1.0;
}

void tarn_close_fds_from(int first, const std::vector<int> &keep)
{
    std::vector<int> kept;
    for (int fd : keep)
        if (fd >= first)
            kept.push_back(fd);
    std::sort(kept.begin(), kept.end());
    auto is_kept = [&](int fd) { return std::binary_search(kept.begin(), kept.end(), fd); };
#ifdef SYS_close_range
    /* The ranges between the kept ones. */
    bool closed = true;
    unsigned lo = static_cast<unsigned>(first);
    for (int k : kept) {
        if (static_cast<unsigned>(k) > lo)
            closed = closed && syscall(SYS_close_range, lo, static_cast<unsigned>(k) - 1, 0) == 0;
        lo = static_cast<unsigned>(k) + 1;
    }
    if (closed && syscall(SYS_close_range, lo, ~0U, 0) == 0)
        return;
#endif
    /* No close_range: close what /proc lists instead of walking the whole
     * descriptor limit one call at a time. */
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        struct rlimit rl;
        rlim_t limit = 1024;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            limit = rl.rlim_cur;
        for (rlim_t fd = static_cast<rlim_t>(first); fd < limit; fd++)
            if (!is_kept(static_cast<int>(fd)))
                close(static_cast<int>(fd));
        return;
    }
    int dfd = dirfd(d);
    int fds[1024];
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (*e->d_name && end && *end == '\0' && fd >= first && fd != dfd && n < 1024 &&
            !is_kept(static_cast<int>(fd)))
            fds[n++] = static_cast<int>(fd);
    }
    closedir(d);
    for (int i = 0; i < n; i++)
        close(fds[i]);
}

void fini_pidfile(void)
{
    pid_t me = getpid();
    if (me == tarn_monitor_pid) {
        std::string pidfile = TARNPrefix::GetInstance()->GetPidFile();
        unsigned read = 0;
        const int pid = read_pidfile(pidfile, &read) == 1 ? static_cast<int>(read) : 0;
        if (pid == me) {
            const PidName at = pid_name(pidfile);
            unlinkat(at.at, at.name.c_str(), 0);
            MLOG(2, "Pid %X/%X delete pid file.", static_cast<unsigned>(me), static_cast<unsigned>(tarn_monitor_pid));
        } else {
            MLOG(2, "Pid %X/%X should not delete pid file (%d).", static_cast<unsigned>(me),
                 static_cast<unsigned>(tarn_monitor_pid), pid);
        }
    } else {
        TARN_LOG(2, "Pid %X/%X try to delete pid file, but it's child.", static_cast<unsigned>(me),
                 static_cast<unsigned>(tarn_monitor_pid));
    }
}

void daemon_handle_signal(void)
{
    /* No handlers: the monitor takes these signals in its waits. Defaults,
     * so that a worker starts without an ignored stop inherited from the
     * caller. */
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGUSR1, SIGUSR2}) {
        if (sigaction(sig, &sa, nullptr) != 0) {
            MLOG(3, "sigaction() %s ", strerror(errno));
            exit(0);
        }
    }
    sigset_t block = waited_signals(), before;
    if (sigprocmask(SIG_BLOCK, &block, &before) != 0) {
        MLOG(3, "sigprocmask() %s ", strerror(errno));
        exit(0);
    }
    struct {
        int sig;
        const char *name;
    } shown[] = {{SIGCHLD, "SIGCHLD"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"},
                 {SIGUSR2, "SIGUSR2"}};
    for (const auto &s : shown) {
        if (sigismember(&before, s.sig))
            MLOG(4, "%s is BLOCK.", s.name);
        else
            MLOG(4, "%s is NOT BLOCK.", s.name);
    }
}

namespace {

/* The locks first: whether the pid file is stale is theirs to say. Taken
 * before the forks, so that the caller hears of a refusal by the exit
 * status, and before the middle process zero-fills the state file; the
 * monitor and every worker hold them through the descriptors they inherit.
 * Then the pid file's name: the monitor could write no pid file, and the
 * stop the pid file is for would fail: said now, while the caller still
 * hears it. False when the start is refused. */
bool take_locks_and_pid_file_name(void)
{
    const tarn_lock_result lock = tarn_lock_work_folders();
    /* Its lines speak of a running daemon: not for a holder that is none. */
    if (lock.outcome == tarn_lock_outcome::held_by_another && lock.by_daemon)
        check_pidfile(true);
    if (lock.outcome != tarn_lock_outcome::taken) {
        tarn_report_not_locked(lock, tarn_watchdog_log_path, "qo_am-M");
        return false;
    }
    check_pidfile(false);
    const std::string pidfile = TARNPrefix::GetInstance()->GetPidFile();
    const std::string blocked = pidfile_blocked(pidfile);
    if (!blocked.empty()) {
        fprintf(stderr, "tarn: %s is %s, not the daemon's pid file: move it out of the way; not starting.\n",
                pidfile.c_str(), blocked.c_str());
        MLOG(2, "Error: %.128s is %s, not the daemon's pid file, exiting", pidfile.c_str(), blocked.c_str());
        tarn_unlock_folders();
        return false;
    }
    return true;
}

/* The first fork: the caller's own process waits for the word and exits
 * with the start's outcome; the child goes on, holding the locks and the
 * word's socket. Returns only in the child, or false when the start ends
 * before the fork. */
bool fork_from_the_caller(void)
{
    int word[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, word) != 0) {
        MLOG(3, "[DAEMON] can not make the start's socket: %s", strerror(errno));
        tarn_unlock_folders();
        return false;
    }
    const sigset_t group = group_signals();
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &group, &mask);
    MLOG(5, "[DAEMON] First fork()");
    /* Nothing buffered may be copied into the children, each of which
     * would write it again. */
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
        MLOG(3, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(errno));
        monitor_end(1); /* still the caller's own process */
    }
    if (pid > 0) {
        MLOG(5, "[DAEMON] (1) We're the parent - exit and let the child keep chugging.");
        close(word[1]);
        /* The children hold the locks now: a caller that is stopped (Ctrl-Z)
         * or slow to end keeps no later start from its folder. */
        tarn_unlock_folders();
        exit(await_ready(word[0]));
    }
    test_hold_before_session();
    close(word[0]);
    g_started_fd = word[1];
    /* Nothing from here on is the caller's to read, and a caller that is
     * gone must not end the start through a stream it left. */
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr)) {
        /* Nothing to report to: the standard streams are what failed. */
    }
    setsid();
    drop_group_signals(mask);
    return true;
}

/* In a session of its own: the state file zero-filled, then the second
 * fork, whose child becomes the monitor with its signals and pid file. */
void become_the_monitor(const char *work_dir)
{
    if (chdir(work_dir) != 0) {
    }
    TARNStates *states = TARNStates::GetInstance();
    states->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
    states->SetWorkingFolder(work_dir);
    if (!states->InitStates())
        monitor_end();
    MLOG(5, "[DAEMON] Second fork()");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        MLOG(3, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(errno));
        monitor_end();
    }
    if (pid > 0) {
        MLOG(5, "[DAEMON] (2) We're the parent - exit and let the child keep chugging.");
        exit(0);
    }
    tarn_monitor_pid = getpid();
    daemon_handle_signal();
    if (!init_pidfile())
        monitor_end();
}

/* The restarts of the last window: more than allowed end the monitor;
 * else the back-off before the next worker, when one ran lately. */
void restart_backoff(time_t *ring, time_t now, double scale)
{
    int n = 0;
    for (int i = 0; i < 8; i++)
        if (ring[i] > now - tarn_restart_window_sec)
            n++;
    if (n > tarn_restart_max) {
        MLOG(2, "[DAEMON] Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", n,
             tarn_restart_window_sec);
        fini_pidfile();
        monitor_end();
    }
    if (n >= 1) {
        int delay = tarn_restart_delay_ms(n);
        MLOG(2, "[DAEMON] Delaying %dms before restart %d", delay, n);
        backoff_sleep_ms(static_cast<long>(delay * scale));
    }
}

/* The working folder as the command line named it, for the judgement
 * before each worker started again. */
std::string g_given;

/* The state file's name no longer leads to the monitor's file (the start's
 * step below removed what stood there): the monitor lays it anew with what
 * its own held, so that the next worker maps the monitor's file and a
 * restart it asks for still reaches the monitor. */
void lay_state_file_again()
{
    TARNStates *states = TARNStates::GetInstance();
    struct stat st;
    if (lstat(TARNPrefix::GetInstance()->GetUnixSHMPath().c_str(), &st) == 0 || errno != ENOENT)
        return;
    unsigned char kept[TARNStates::kFileSize];
    /* The file's layout begins with the first block and runs whole. */
    const void *held = states->StatsBlock(0);
    if (held)
        memcpy(kept, held, sizeof kept);
    if (!states->InitSharedMem())
        return; /* said; the worker's own start says why it can not map one */
    if (held)
        if (void *now = states->StatsBlock(0))
            memcpy(now, kept, sizeof kept);
}

/* Before a worker is started again, what the start judges is judged anew:
 * the folders and files may have changed since (a working folder made open
 * to others, a FIFO at the state file's name), and a worker that can lay
 * nothing in its folders would end with no word the operator reads. A
 * folder refused ends the monitor, the start's whole refusal logged in its
 * words. Files alone do not: the worker judges each where it reads or
 * writes it, logs what it refuses and runs on without it (a file of the
 * daemon's own that a second name made fail is laid anew by its writer).
 * Then what stands at the name of a file the daemon makes and is not its
 * own is removed by its name, as the start does before it forks. */
void judge_before_restart()
{
    std::vector<std::string> lines;
    bool refused = false;
    {
        /* One reading of the account databases for this judgement. */
        std::optional<tarn_accounts_snapshot> accounts;
        accounts.emplace();
        const tarn_start_refusal refusal = tarn_start_refusal_of(g_given, tarn_ini_file ? tarn_ini_file : "");
        refused = std::any_of(refusal.items.begin(), refusal.items.end(),
                              [](const tarn_start_item &item) { return !item.file; });
        lines = refused ? refusal.lines() : tarn_start_lay_made_files();
    }
    for (const std::string &line : lines)
        MLOG(2, "[DAEMON] %s", line.c_str());
    if (refused) {
        MLOG(2, "[DAEMON] The worker is not started again: the start refuses its folders as said above; "
                "the monitor ends. Do what the lines above say, then start the daemon again");
        monitor_end(1);
    }
    lay_state_file_again();
    /* Its pid file too, so that the daemon can still be stopped by it. */
    struct stat st;
    if (lstat(TARNPrefix::GetInstance()->GetPidFile().c_str(), &st) != 0 && errno == ENOENT)
        init_pidfile();
}

/* A worker forked: 0 in the worker, its pid in the monitor. Once the caller
 * has its outcome (it exits right after the word) or went, no later
 * worker's start is awaited: the worker then inherits no end of the socket
 * and runs on whatever of its start it can. */
pid_t fork_worker(void)
{
    MLOG(5, "[DAEMON] fork child is doing (%d)", static_cast<int>(tarn_running));
    if (g_started_fd >= 0 && !caller_end_open()) {
        close(g_started_fd);
        g_started_fd = -1;
    }
    tell_caller(std::string(1, kWordWorker));
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        MLOG(2, "[DAEMON] Unable to fork child %s", strerror(errno));
        fini_pidfile();
        monitor_end();
    }
    if (child == 0) {
        MLOG(2, "[DAEMON] fork child process %X:%X:%X is_running:%d", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(getppid()), static_cast<unsigned>(tarn_monitor_pid),
             static_cast<int>(tarn_running));
        /* The worker takes its signals itself: open what the monitor
         * keeps blocked. */
        sigset_t taken = waited_signals();
        sigprocmask(SIG_UNBLOCK, &taken, nullptr);
        free(tarn_watchdog_log_path);
        tarn_watchdog_log_path = nullptr;
        if (g_held_log >= 0)
            close(g_held_log);
        g_held_log = -1;
        return 0;
    }
    MLOG(2, "[DAEMON] Monitor process %X:%X:%X is_running:%d", static_cast<unsigned>(getpid()),
         static_cast<unsigned>(getppid()), static_cast<unsigned>(tarn_monitor_pid), static_cast<int>(tarn_running));
    return child;
}

/* The worker's end, as the monitor takes it: returns only when another
 * worker is to be started. */
void judge_worker_end(pid_t child)
{
    int status = 0;
    if (wait_child(child, &status, stop_insisted) < 0) {
        MLOG(2, "Error waiting for child process %s", strerror(errno));
        fini_pidfile();
        monitor_end();
    }
    if (g_term_count > 2)
        return; /* the loop head ends the loop: the running flag is 0 */
    MLOG(2, "[DAEMON] Child process exited with status %d", status);
    if (WIFEXITED(status)) {
        int reason = TARNStates::GetInstance()->GetAndClearRestartReason();
        /* Once an outside SIGTERM told us to stop, a worker that exits
         * is not restarted whatever it recorded; said as the stop it is. */
        if (tarn_running != 1) {
            MLOG(2, "[DAEMON] The worker exited on the stop asked: the monitor ends");
            monitor_end();
        }
        /* The word comes from a file: a value outside the table is no reason. */
        if (reason <= 0 || reason >= TARN_RESTART_REASON_MAX) {
            MLOG(2, "[DAEMON] The worker exited with status %d and asked for no restart: the monitor ends%s",
                 WEXITSTATUS(status),
                 WEXITSTATUS(status) == 0 ? ""
                                          : "; the worker's log says why it ended, then start the daemon again");
            monitor_end();
        }
        MLOG(2, "[DAEMON] Restart child process due to %s detected", tarn_restart_reason_string[reason]);
    } else if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGKILL) {
            MLOG(2, "[DAEMON] Child process terminated by force kill: the monitor ends, as after a stop; start the "
                    "daemon again to run it");
            monitor_end();
        }
        MLOG(2, "[DAEMON] Child process terminated by signal: %d", WTERMSIG(status));
    }
}

/* The monitor's loop: a worker at a time, restarted as judge_worker_end
 * says. Returns only in a worker. The start's reading of the account
 * databases (`accounts`, when given) serves the monitor's first look at
 * its cleanup script and the first worker's start: the monitor lets go of
 * its copy once that worker is forked. */
void run_the_monitor(std::optional<tarn_accounts_snapshot> *accounts)
{
    time_t ring[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int ring_index = 0;
    int pass = 0;
    const double scale = tarn_backoff_scale();
    while (tarn_running == 1) {
        MLOG(2, "[DAEMON] do restart trashing control %d.", pass);
        pass++;
        cleanup_core_dumps();
        const time_t now = time(nullptr);
        restart_backoff(ring, now, scale);
        take_and_forward_pending_signals();
        /* A stop that came during the cleanup script or the back-off: a
         * worker forked now would inherit the cleared flag and only start
         * every module to stop them again. */
        if (tarn_running != 1)
            break;
        /* The first worker's start was judged by the start itself. */
        if (pass > 1)
            judge_before_restart();
        ring[ring_index] = now;
        ring_index = (ring_index + 1) % 8;
        const pid_t child = fork_worker();
        if (child == 0)
            return;
        if (accounts)
            accounts->reset();
        judge_worker_end(child);
    }
    monitor_end();
}

} // namespace

int do_daemon(const char *work_dir, std::optional<tarn_accounts_snapshot> *accounts, const std::string &given)
{
    tarn_is_daemon = 1;
    g_given = given.empty() ? work_dir : given;
    tarn_close_fds_from(3);
    if (chdir(work_dir) != 0) {
        /* Harmless: main went there already (a relative path fails again). */
    }
    free(tarn_watchdog_log_path);
    tarn_watchdog_log_path = strdup(TARNPrefix::GetInstance()->GetLogFile(tarn_log_path).c_str());
    MLOG(2, "[DAEMON] do_daemon is doing %s", tarn_watchdog_log_path);
    {
        /* One reading of the account databases for the folders judged
         * here; let go before the forks, so no process keeps old answers. */
        std::optional<tarn_accounts_snapshot> own;
        if (!accounts || !accounts->has_value())
            own.emplace();
        if (!take_locks_and_pid_file_name())
            return 1;
        /* Said while the caller still reads standard error: after the fork
         * it is /dev/null, and a log that can not be opened would go
         * unnoticed. */
        tarn_say_unwritable_logs(work_dir);
    }
    if (!fork_from_the_caller())
        return 1;
    become_the_monitor(work_dir);
    run_the_monitor(accounts);
    return 0;
}

bool tarn_start_awaited(void)
{
    return caller_end_open();
}

void tarn_say_unwritable_logs(const char *work_dir)
{
    auto whole = [&](const std::string &path) {
        return path.empty() || path[0] == '/' ? path : std::string(work_dir) + "/" + path;
    };
    const std::string name = TARNPrefix::GetInstance()->GetProcessName() + ".log";
    /* The logger's file: in the log folder given, else in the working folder. */
    std::vector<std::string> logs{tarn_log_path ? whole(std::string(tarn_log_path) + "/" + name)
                                                : std::string(work_dir) + "/" + name};
    if (tarn_is_daemon && tarn_watchdog_log_path) {
        const std::string monitor = whole(tarn_watchdog_log_path);
        char a[PATH_MAX], b[PATH_MAX];
        const bool same = monitor == logs[0] || (realpath(tarn_folder_of(monitor).c_str(), a) &&
                                                 realpath(tarn_folder_of(logs[0]).c_str(), b) && strcmp(a, b) == 0);
        if (!same)
            logs.push_back(monitor);
    }
    for (const std::string &log : logs)
        tarn_log_say_unwritable(log.c_str());
}

void tarn_report_release(void)
{
    if (g_started_fd >= 0)
        close(g_started_fd);
    g_started_fd = -1;
}

void tarn_report_ready(const char *note)
{
    std::string text = note ? note : "";
    std::replace(text.begin(), text.end(), '\n', ' ');
    tell_caller((text.empty() ? "" : kWordNote + text + "\n") + kWordReady);
    if (g_started_fd >= 0)
        close(g_started_fd);
    g_started_fd = -1;
}

void tarn_report_start_failed(const char *why)
{
    std::string text = why ? why : "";
    std::replace(text.begin(), text.end(), '\n', ' ');
    tell_caller(std::string(1, kWordFailed) + text + "\n");
    if (g_started_fd >= 0)
        close(g_started_fd);
    g_started_fd = -1;
}
