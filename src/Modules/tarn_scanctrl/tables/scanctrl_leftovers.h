/* Temporary files that a crash left behind. */
#ifndef SCANCTRL_LEFTOVERS_H
#define SCANCTRL_LEFTOVERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Removes the regular files in folder named prefix and six more characters
 * (what mkstemp makes of prefix "XXXXXX"); each removal is logged. */
void scanctrl_sweep_temporaries(const char *folder, const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
