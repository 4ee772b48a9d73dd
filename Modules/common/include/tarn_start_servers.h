/* The servers a daemon's start waits for before it tells its caller that
 * it is ready: a client that runs once `tarn` returned must be answered, so
 * each module that serves requests on a socket says at its start that it
 * will listen, and then that it listens, or why it can not. The daemon core
 * waits for all of them (with no server mapped its own readiness is the
 * word), then closes the table: later starts of a module (a reload) are not
 * waited for. */
#ifndef TARN_START_SERVERS_H
#define TARN_START_SERVERS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A module that will listen, named for the lines (e.g. its socket's path).
 * Returns a handle for the reports below; -1 once the start was reported
 * (the reports then do nothing). */
int tarn_start_server_expect(const char *name);
/* The server listens: a client can connect now. */
void tarn_start_server_listening(int handle);
/* The server can not listen; why: what failed, naming the socket. Only the
 * first report of a handle counts. */
void tarn_start_server_failed(int handle, const char *why);

/* The daemon core. Waits up to ms milliseconds for the servers expected so
 * far: 1 when every one listens, -1 when one failed (why holds its text,
 * when given), 0 while some still start. */
int tarn_start_servers_wait(unsigned ms, char *why, size_t why_len);
/* The start was reported: nothing more is expected. */
void tarn_start_servers_close(void);
/* Tests: an open, empty table again (and no note). */
void tarn_start_servers_reset(void);

/* A line the start owes its caller with the word that it is ready: a module
 * whose start left part of the daemon idle though it serves (the scan
 * module's engine could not load the newest main pattern) says so here, from
 * any thread; null or "" withdraws it (a later load that worked). The last
 * one set counts. */
void tarn_start_note_set(const char *line);
/* The daemon core, as it reports ready: the note (cut to len - 1 bytes),
 * or "" when none. */
void tarn_start_note_get(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
