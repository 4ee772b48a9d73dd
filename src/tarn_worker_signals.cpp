/* The worker's signal handling.
 *
 * Flow, in start-up order (tarn_main): tarn_install_worker_signals makes the
 * fatal signals end the process through abort (after closing the hook
 * descriptors), so the monitor sees a death by signal and starts a new
 * worker; SIGPIPE and SIGXFSZ are ignored. tarn_block_start_signals then blocks the
 * termination and debug-level signals in the main thread, so every thread
 * made during start-up (pools, logger, module threads) inherits them
 * blocked, and a fork hook unblocks them again in children the modules
 * start. Once start-up is done, tarn_start_signal_thread starts the one
 * thread that takes SIGINT and SIGTERM (an exit event to the main loop) and
 * SIGUSR1 and SIGUSR2 (debug level up and down) with sigwaitinfo, so their
 * handling never interrupts another thread and may log and allocate. */
#include "tarn_worker_signals.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_log.h"
#include "tarn_monitor.h"
#include "tarn_options.h"

namespace {

/* Signal the worker's crash handler is processing. */
volatile sig_atomic_t g_handling_signal = 0;

void close_hook_fds()
{
    if (tarn_rtscan_hook_fd >= 0) {
        close(tarn_rtscan_hook_fd);
        tarn_rtscan_hook_fd = -1;
    }
    if (tarn_bm_hook_fd >= 0) {
        close(tarn_bm_hook_fd);
        tarn_bm_hook_fd = -1;
    }
    if (tarn_fanotify_hook_fd >= 0) {
        close(tarn_fanotify_hook_fd);
        tarn_fanotify_hook_fd = -1;
    }
}

void crash_signal_handler(int sig)
{
    close_hook_fds();
    g_handling_signal = sig;
    tarn_running = 0;
    /* The worker never owns the pid file (the monitor does), so there is
     * nothing to remove here; abort is safe inside a handler. */
    abort();
}

void abort_signal_handler(int)
{
    if (g_handling_signal == 0) {
        close_hook_fds();
        g_handling_signal = SIGABRT;
    }
    tarn_running = 0;
    g_handling_signal = 0;
}

/* SIGXFSZ is not among them: it is ignored, so a write past the file-size
 * limit fails with EFBIG and the one operation fails, not the worker. */
const int kFatalSignals[] = {SIGQUIT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGSYS, SIGTRAP, SIGXCPU};

void fill_control_set(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
}

void unblock_in_child()
{
    sigset_t set;
    fill_control_set(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace

void tarn_install_worker_signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = crash_signal_handler;
    for (int sig : kFatalSignals) {
        if (sigaction(sig, &sa, nullptr) != 0)
            return;
    }
    sa.sa_handler = abort_signal_handler;
    if (sigaction(SIGABRT, &sa, nullptr) != 0)
        return;
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGXFSZ, &sa, nullptr);
}

void tarn_block_start_signals(void)
{
    sigset_t block;
    fill_control_set(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    sigset_t fatal;
    sigemptyset(&fatal);
    for (int sig : kFatalSignals)
        sigaddset(&fatal, sig);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);

    static bool registered = false;
    if (!registered) {
        pthread_atfork(nullptr, nullptr, unblock_in_child);
        registered = true;
    }
}

void *tarn_signal_thread_main(void *)
{
    sigset_t set;
    fill_control_set(&set);
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        switch (sig) {
        case SIGINT:
        case SIGTERM:
            shutdown_process(sig);
            break;
        case SIGUSR1:
            inc_debug_level(sig);
            break;
        case SIGUSR2:
            dec_debug_level(sig);
            break;
        default:
            break;
        }
    }
}

bool tarn_start_signal_thread(void)
{
    pthread_t th;
    if (pthread_create(&th, nullptr, tarn_signal_thread_main, nullptr) != 0)
        return false;
    pthread_detach(th);
    return true;
}

namespace {
/* Set once SIGINT or SIGTERM arrived: the main loop may already have ended
 * (a foreground daemon waiting to run itself again), and then the exit event
 * reaches no one. */
std::atomic<bool> g_stop_requested{false};
} // namespace

bool tarn_stop_requested(void)
{
    return g_stop_requested.load(std::memory_order_acquire);
}

void shutdown_process(int)
{
    g_stop_requested.store(true, std::memory_order_release);
    tarn_event_t *ev = tarn_event_alloc(0);
    if (ev) {
        ev->dst_module_id = TARN_MODULE_DAEMON;
        ev->src_module_id = TARN_MODULE_DAEMON;
        ev->event_id = TARN_EVENT_DAEMON_EXIT;
        send_tarn_event_async(ev);
        tarn_event_release(ev);
    } else {
        /* The signal thread, not a handler: the main loop reads the flag. */
        __atomic_store_n(&tarn_running, 0, __ATOMIC_RELEASE);
    }
    TARN_LOG(6, "shutdown process");
}

namespace {
void change_debug_level(int delta)
{
    int old = tarn_settings.debug_level;
    TARN_LOG(0, "debug_level changed: %d->%d\n", old, old + delta);
    tarn_settings.debug_level = old + delta;
    apply_debug_level(tarn_settings.debug_level);
}
} // namespace

void inc_debug_level(int)
{
    change_debug_level(1);
}

void dec_debug_level(int)
{
    change_debug_level(-1);
}
