/* Memory charged to the work a thread is doing. A caller whose work is done
 * in its own thread by another part (a synchronous event) sets a charger
 * around the send; the part that answers charges what its answer will take
 * as the answer grows, and stops growing it when a charge is refused. */
#ifndef TARN_THREAD_CHARGE_H
#define TARN_THREAD_CHARGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes bytes for the work: 0, or -1 when they cannot be had (nothing is
 * taken then). */
typedef int (*tarn_thread_charge_fn)(void *ctx, uint64_t bytes);

typedef struct tarn_thread_charger {
    tarn_thread_charge_fn charge; /* null: none */
    void *ctx;
} tarn_thread_charger;

/* Sets the calling thread's charger and returns the one it replaces, for the
 * caller to set back once its send returned. */
tarn_thread_charger tarn_thread_charger_set(tarn_thread_charger charger);

/* Charges bytes to the calling thread's charger: 0 when they were taken, or
 * when the thread has no charger; -1 when the charger refused them. */
int tarn_thread_charge(uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
