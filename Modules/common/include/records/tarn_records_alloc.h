/* Allocation used by the payload records of the common library.
 * Every record, text and list node of the records goes through these, so that
 * tests can make the n-th allocation fail and check that nothing leaks. */
#ifndef TARN_RECORDS_ALLOC_H
#define TARN_RECORDS_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *tarn_records_calloc(size_t n, size_t size);
void *tarn_records_malloc(size_t size);
/* strdup of a text; null stays null (and is no failure). */
char *tarn_records_strdup(const char *s);
/* Copy of `len` bytes; null stays null. */
void *tarn_records_memdup(const void *p, size_t len);

/* Test only: the allocation after `n` more successful ones fails (n = 0: the
 * next one). A negative n switches failures off. Counts every thread. */
void tarn_records_fail_alloc_after(int n);

#ifdef __cplusplus
}
#endif

#endif
