// Log helper of the cloud module: messages go through the same bridge as
// the rating engine's own, at engine levels (0 error .. 4 debug).
#pragma once

/* Engine levels used by the module. */
#define TOLVAN_LOG_ERROR 1
#define TOLVAN_LOG_INFO 3
#define TOLVAN_LOG_DEBUG 4

extern "C" void kycse_write_log(int level, const char *function, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define TOLVAN_LOG(level, fmt, ...) kycse_write_log((level), __func__, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
