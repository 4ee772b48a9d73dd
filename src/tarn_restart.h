/* Restart of a daemon that runs in the foreground (-n): with no monitor to
 * start a new worker, the process runs its own program again in place. */
#ifndef TARN_RESTART_H
#define TARN_RESTART_H

/* Whether a foreground daemon that stopped for this restart reason runs
 * again: logs the restart, or the storm limit that refuses it, and waits
 * the back-off delay. Called after the orderly stop, while logging works. */
bool tarn_restart_in_place_wanted(int reason);

/* Runs the program again with the same arguments, from the folder it was
 * started in. Returns only when that failed (after a line on stderr). */
void tarn_restart_in_place(char **argv, const char *start_dir);

#endif
