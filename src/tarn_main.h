/* Start-up, main loop and shut-down of the daemon. */
#ifndef TARN_MAIN_H
#define TARN_MAIN_H

#include <cstdint>

struct _tarn_ctx;

/* Sends a payload-less event from the daemon core. 0 on success, -1 when no
 * event could be allocated. */
int tarn_main_send_event(uint32_t event_id, uint32_t dst, bool sync);

/* Reads the daemon-core events until the daemon must stop; returns 0. */
int main_runloop(struct _tarn_ctx *ctx);

/* Thread body of the shut-down countdown: after the exit time-out of the
 * settings (none when it is 0 or less) it ends the process with status 1. */
void *main_exit(void *);
/* Stops that countdown for good: a running one ends within a second and
 * leaves the process alone, a later one ends at once. */
void main_exit_disarm(void);

/* The whole program; returns the exit status. */
int tarn_main(int argc, char **argv);

#endif
