/* Logging of the daemon and its modules. */
#ifndef TARN_LOG_H
#define TARN_LOG_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit (1 << level) enables syslog level `level` (0 emergency .. 7 debug). */
extern int tarn_log_mask;

#ifdef __cplusplus
}
#endif

/* One line form for every daemon message:
 * "[qo_am/<level>] | <message> | <file>:<line>:<function>". */
#define TARN_LOG(level, fmt, ...)                                              \
    do {                                                                       \
        if (tarn_log_mask & (1 << (level)))                                    \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[qo_am/%d] | " fmt " | %s:%d:%s", \
                  (int)(level), ##__VA_ARGS__, __FILE__, __LINE__, __func__);  \
    } while (0)

#endif
