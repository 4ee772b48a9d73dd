/* The daemon worker's signal handling: crash handlers, signals blocked
 * during start-up, and the thread that takes the control signals. */
#ifndef TARN_WORKER_SIGNALS_H
#define TARN_WORKER_SIGNALS_H

/* Installs the crash and abort handlers and ignores SIGPIPE and SIGXFSZ. */
void tarn_install_worker_signals(void);
/* Blocks the termination and debug-level signals (inherited by every thread
 * made during start-up) and unblocks them again in forked children. */
void tarn_block_start_signals(void);
/* Starts the thread that takes SIGINT, SIGTERM, SIGUSR1 and SIGUSR2.
 * Returns false when it cannot be started. */
bool tarn_start_signal_thread(void);
/* Body of that thread; named so a test program can refuse to start it. */
void *tarn_signal_thread_main(void *);

/* True once SIGINT or SIGTERM reached the signal thread. */
bool tarn_stop_requested(void);

/* The worker's reactions, run on the signal thread. */
void shutdown_process(int sig);
void inc_debug_level(int sig);
void dec_debug_level(int sig);

#endif
