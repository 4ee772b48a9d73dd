/* The daemon's monitor process: detaching, pid file and the worker restart
 * loop. */
#ifndef TARN_MONITOR_H
#define TARN_MONITOR_H

#include <csignal>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tarn_folder_rule.h"

/* 1 from program start; 0 asks the monitor's restart loop or the worker's
 * main loop to end. */
extern volatile sig_atomic_t tarn_running;
/* Pid of the monitor, inherited by the worker. */
extern pid_t tarn_monitor_pid;

/* Detaches into monitor and worker. Returns 1 when the start is refused
 * (another daemon runs, the lock can not be taken), 0 in the worker; every
 * other process ends inside. The caller's own process waits for the word
 * that the worker is ready (tarn_report_ready) and exits 0 on it, 1 once
 * the start ended without it, 2 when it did not come within
 * tarn_ready_wait_sec of the latest worker's start (the daemon may still
 * come up). `accounts`, when given, is the start's reading of the account
 * databases: the monitor lets go of it once it forked the first worker,
 * which keeps it for its own start. `given`: the working folder as the
 * command line named it (empty: `work_dir`); before each worker it starts
 * again the monitor judges the folders and files as the start did, logs a
 * refusal in the start's words and ends. */
int do_daemon(const char *work_dir, std::optional<tarn_accounts_snapshot> *accounts = nullptr,
              const std::string &given = "");

/* The bound of that wait. */
constexpr int tarn_ready_wait_sec = 120;

/* In a worker of a daemon-mode start: whether a caller still waits for its
 * word (the first start's caller, until it has the outcome or goes). A
 * worker the monitor started later, after a crash, is awaited by no one. */
bool tarn_start_awaited(void);

/* In the worker of a daemon-mode start once it is ready to serve: tells the
 * caller, if it still waits, which prints `note` (one line: what the daemon
 * serves without) on standard error first. Nothing in the foreground. */
void tarn_report_ready(const char *note = nullptr);
/* In such a worker whose start ends before it serves: tells the caller why
 * (one line, printed by the caller with the exit status 1). */
void tarn_report_start_failed(const char *why);

/* Before the daemon detaches (in daemon mode, before the first fork) and
 * before the logger starts: each log file the start will write (the
 * logger's, and the monitor's where it is another) is opened as the logger
 * will open it; one that can not be is named on standard error with why.
 * The start goes on: the logger tries the file again each second. */
void tarn_say_unwritable_logs(const char *work_dir);

/* In a worker whose start no one awaits: lets go of its end of the word's
 * socket, telling nothing. */
void tarn_report_release(void);

/* Removes the pid file when the caller is the monitor and the file holds its pid. */
void fini_pidfile(void);

/* Monitor signal set-up. */
void daemon_handle_signal(void);

/* The restart storm rule of the monitor, kept by a foreground daemon's
 * restart in place too: more than tarn_restart_max starts within
 * tarn_restart_window_sec end the daemon; with n starts in the window the
 * next waits tarn_restart_delay_ms(n) first. */
constexpr int tarn_restart_window_sec = 512;
constexpr int tarn_restart_max = 7;
inline int tarn_restart_delay_ms(int n) { return 1000 << (n - 1); }

/* Closes every descriptor from `first` up but those in `keep`. */
void tarn_close_fds_from(int first, const std::vector<int> &keep = {});

/* Test only: the back-off delay is scaled by this factor: 1.0, or the
 * environment variable TARN_TEST_BACKOFF_SCALE (above 0, at most 1) when
 * QOA_ROOT is set too. */
double tarn_backoff_scale(void);

#endif
