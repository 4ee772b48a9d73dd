/* In-place restart of a foreground daemon.
 *
 * The monitor of a background daemon restarts its worker for a restart
 * reason (a thread-pool mode change, say); a daemon started with -n has no
 * monitor, so after its orderly stop it executes its own image again with
 * the same arguments and keeps its pid. The monitor's rules carry over: a
 * doubling back-off, and more than seven restarts within 512 seconds end
 * the daemon instead. The start times of the earlier runs travel across the
 * exec in the environment variable TARN_RESTART_TIMES, the folder locks as
 * descriptors left open. */
#include "tarn_restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_monitor.h"
#include "tarn_states.h"
#include "tarn_work_lock.h"
#include "tarn_worker_signals.h"

namespace {

constexpr const char *kTimesVar = "TARN_RESTART_TIMES";
/* The process's name across the exec. */
constexpr const char *kNameVar = "TARN_RESTART_NAME";

/* Start times of the earlier runs within the window, oldest first. */
std::vector<long long> RecentStarts(time_t now)
{
    std::vector<long long> out;
    const char *v = getenv(kTimesVar);
    while (v && *v) {
        char *end = nullptr;
        long long t = strtoll(v, &end, 10);
        if (end == v)
            break;
        if (t > now - tarn_restart_window_sec && t <= now)
            out.push_back(t);
        v = *end == ',' ? end + 1 : end;
    }
    return out;
}

/* A stop asked for during the orderly stop or the back-off wins: the
 * program run again would never hear of it. */
bool StopAskedFor()
{
    if (!tarn_stop_requested())
        return false;
    TARN_LOG(2, "Restart in place dropped: the daemon was asked to stop");
    return true;
}

} // namespace

int tarn_restart_in_place_plan(int reason)
{
    if (reason <= 0 || reason >= TARN_RESTART_REASON_MAX)
        return -1;
    if (StopAskedFor())
        return -1;
    const time_t now = time(nullptr);
    /* As the monitor counts them: the starts within the window, this run's
     * own start included. */
    std::vector<long long> times = RecentStarts(now);
    const long long started = static_cast<long long>(tarn_started_time_us / 1000000);
    if (started > now - tarn_restart_window_sec)
        times.push_back(started);
    const int n = static_cast<int>(times.size());
    if (n > tarn_restart_max) {
        TARN_LOG(2, "Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", n,
                 tarn_restart_window_sec);
        return -1;
    }
    TARN_LOG(2, "Restart in place due to %s: the daemon runs in the foreground, running it again with the same "
                "arguments",
             tarn_restart_reason_string[reason]);
    std::string text;
    for (long long t : times) {
        if (!text.empty())
            text += ',';
        text += std::to_string(t);
    }
    setenv(kTimesVar, text.c_str(), 1);
    if (n < 1)
        return 0;
    const int delay = tarn_restart_delay_ms(n);
    TARN_LOG(2, "Delaying %dms before restart %d", delay, n);
    return delay;
}

bool tarn_restart_in_place_wait(int delay_ms)
{
    const long ms = static_cast<long>(delay_ms * tarn_backoff_scale());
    /* The control signals are taken by the signal thread, so the wait
     * looks for a stop in short steps. */
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!tarn_stop_requested() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
    return !StopAskedFor();
}

bool tarn_restarted_in_place(void)
{
    /* Set by the plan of every restart in place, before its exec. */
    return getenv(kTimesVar) != nullptr;
}

void tarn_restart_in_place_resume(void)
{
    const char *name = getenv(kNameVar);
    if (name) {
        prctl(PR_SET_NAME, name);
        unsetenv(kNameVar);
    }
    /* Test only (under a temporary root, QOA_ROOT): TARN_TEST_HOLD_RESTART
     * names a file. A run that a restart in place started makes
     * <file>.waiting and waits until the file exists (at most ten minutes),
     * so that a test can act between the two images. */
    const char *go = getenv("TARN_TEST_HOLD_RESTART");
    if (!tarn_restarted_in_place() || !getenv("QOA_ROOT") || !go || !*go)
        return;
    const std::string waiting = std::string(go) + ".waiting";
    const int fd = open(waiting.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        close(fd);
    for (int i = 0; i < 60000 && access(go, F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void tarn_restart_in_place(char **argv, const char *start_dir)
{
    /* Nothing of this run goes to the next but the folder locks, which
     * the new image takes over: no other start finds the folder free in
     * between. No other descriptor beyond the standard ones, no blocked
     * signal (the mask survives an exec). */
    const std::vector<int> locks = tarn_work_lock_fds();
    tarn_close_fds_from(3, locks);
    for (int fd : locks)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (start_dir && chdir(start_dir) != 0)
        fprintf(stderr, "tarn: can not return to %s: %s\n", start_dir, strerror(errno));
    /* The image that runs, not the file at the program's path: whoever may
     * write the program's folder could have put another program there. An
     * exec of /proc/self/exe names the process "exe"; the next run takes
     * this run's name back (ps -C, and the folder lock's holder check). */
    char name[17] = "";
    if (prctl(PR_GET_NAME, name) == 0 && name[0])
        setenv(kNameVar, name, 1);
    fflush(nullptr);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "tarn: restart in place failed: %s\n", strerror(errno));
}
