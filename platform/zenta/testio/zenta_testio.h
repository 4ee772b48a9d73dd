/*
 * I/O plug-ins for tests of code that drives the engine: one over a file
 * (all seven operations) and one over memory with a configurable largest
 * read and failure injection. Both return XQIOPlugIn records owned by the
 * caller and released with their own free function.
 */
#ifndef ZENTA_TESTIO_H
#define ZENTA_TESTIO_H

#include <stddef.h>
#include <stdint.h>

#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Over an open file descriptor of path (read-write when writable and
 * possible). cf_Replace copies the resource's content over the file, or
 * removes the file when given none. cf_GetAttr reports the file's size and
 * times (fstat) and drops the head kept since the first read, so reads
 * after it come from the file. NULL when the file cannot be opened. */
XQIOPlugIn *zenta_testio_file_open(const char *path, int writable);
/* The same over a descriptor the caller opened (and checked) itself; the
 * plug-in owns it from here, also when NULL is returned. */
XQIOPlugIn *zenta_testio_file_adopt(int fd, const char *path);
void zenta_testio_file_close(XQIOPlugIn *io);
/* Test hook: a file plug-in's removal (cf_Replace with no resource) calls it
 * with the plug-in's path once it has found that the path names its file,
 * just before it removes the name (NULL clears). */
void zenta_testio_set_remove_hook(void (*hook)(const char *path));

/* Over a private copy of data. */
XQIOPlugIn *zenta_testio_mem_new(const void *data, size_t len);
void zenta_testio_mem_free(XQIOPlugIn *io);
/* Largest count one cf_Read hands out (0: no limit). */
void zenta_testio_mem_set_max_read(XQIOPlugIn *io, uint32_t max);
/* Largest count one cf_Write takes (0: no limit): a short write, as a plug-in
 * over a descriptor may make. */
void zenta_testio_mem_set_max_write(XQIOPlugIn *io, uint32_t max);
/* Each cf_Read reports `extra` bytes more than it was asked for (copying
 * only what it has): a misbehaving plug-in for hostile-input tests (0 ends it). */
void zenta_testio_mem_set_read_excess(XQIOPlugIn *io, uint32_t extra);
/* Operations for failure injection. */
enum {
    ZENTA_IO_GETSIZE,
    ZENTA_IO_SEEK,
    ZENTA_IO_READ,
    ZENTA_IO_WRITE,
    ZENTA_IO_SETSIZE,
    ZENTA_IO_REPLACE,
    ZENTA_IO_GETATTR,
    ZENTA_IO_OPS
};
/* Calls of op after the first `after` ones return code (0 clears). */
void zenta_testio_mem_fail(XQIOPlugIn *io, int op, int code, unsigned after);
/* Current content (valid until the next write) and whether it was removed. */
const uint8_t *zenta_testio_mem_data(XQIOPlugIn *io, size_t *len);
int zenta_testio_mem_removed(XQIOPlugIn *io);
/* Calls made of an operation so far. */
unsigned zenta_testio_mem_calls(XQIOPlugIn *io, int op);
/* Owner, group and mode that cf_GetAttr reports (with the size, and the
 * count of changes made through the plug-in in place of both times). */
void zenta_testio_mem_set_attr(XQIOPlugIn *io, uint32_t uid, uint32_t gid, uint32_t mode);

/* Writes a custom-list file in its big-endian layout; entries are host-order
 * records as handed to XQLoadBrambleList. 0 or -1. */
int zenta_testio_write_bramble_file(const char *path, const XQBRAMBLEENTRY *entries, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
