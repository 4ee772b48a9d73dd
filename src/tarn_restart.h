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

/* Whether this run is one a restart in place started. */
bool tarn_restarted_in_place(void);

/* At the start of a run: takes back the process's name a restart in place
 * carried over (and holds there for a test that asks to). */
void tarn_restart_in_place_resume(void);

/* Runs the image that runs again (not the file now at its path) with the
 * same arguments, from the folder it was started in. Returns only when that
 * failed (after a line on stderr). */
void tarn_restart_in_place(char **argv, const char *start_dir);

#endif
