/* Restart of a daemon that runs in the foreground (-n): with no monitor to
 * start a new worker, the process runs its own program again in place. */
#ifndef TARN_RESTART_H
#define TARN_RESTART_H

#include <string>

/* Whether a foreground daemon that stopped for this restart reason runs
 * again: logs the restart, or the storm limit that refuses it. Returns the
 * back-off delay in ms to wait first (0 for none), or -1 for no restart.
 * Called after the orderly stop, while logging works. */
int tarn_restart_in_place_plan(int reason);

/* Waits that delay; false when a stop was asked for (then logged). */
bool tarn_restart_in_place_wait(int delay_ms);

/* The program's own path, read while it still names this program; empty
 * when it cannot be read. */
std::string tarn_program_path(void);

/* Whether this run is one a restart in place started. */
bool tarn_restarted_in_place(void);

/* Runs the program again with the same arguments, from the folder it was
 * started in. Returns only when that failed (after a line on stderr). */
void tarn_restart_in_place(const char *program, char **argv, const char *start_dir);

#endif
