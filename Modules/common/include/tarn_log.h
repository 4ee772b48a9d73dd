/* Logging of the daemon and its modules.
 *
 * Every part logs with TARN_LOG, which goes through GLib's g_log. Once
 * tarn_log_init ran, the library's default handler turns each call into a
 * queued message and one writer thread writes it to the main log file
 * ("<tarn_log_path>/qo_am.log"), copies it to standard output and, for guests
 * listed in "./qo_am-guest.ini", to a per-guest log file. Files are rotated by
 * size; one that can no longer be rotated (its name gone or leading
 * elsewhere, a folder on its way failing the rule) is written up to the
 * log's bound (tarn_log_size_bound), then closed with one line saying why.
 * Callers never touch log files and never block on them: when the queue
 * is full the message is dropped and counted. */
#ifndef TARN_LOG_H
#define TARN_LOG_H

#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit (1 << level) enables syslog level `level` (0 emergency .. 7 debug).
 * Changed at run time by the debug-level signals: read and write it with
 * __atomic_load_n / __atomic_store_n. */
extern int tarn_log_mask;

#define TARN_LOG_TEXT_MAX 2048
#define TARN_LOG_UUID_MAX 48
#define TARN_LOG_DOMAIN_MAX 48

/* One g_log call. */
typedef struct _tarn_log_message {
    uint32_t level;  /* GLib level flags; 5 for direct lines */
    int64_t sec;     /* creation time */
    int64_t usec;
    char *uuid;      /* guest identifier or null */
    char *domain;    /* or null */
    char *text;
    uint32_t pid;
    uint32_t tid;    /* system thread number */
    uint32_t seq;    /* g_log_new_count after this message */
} tarn_log_message_t;

/* One log file: the main log (uuid null) or a guest's. */
typedef struct _tarn_log_info {
    char *uuid;
    char *stem; /* process name, or process name + "-guest-" + uuid */
    int rotate_count;
    int file_count;
    int file_MB;
    FILE *fp;
    /* Set while the file held can not be rotated (its name gone or leading
     * elsewhere, or a folder on its way failing the rule): it takes lines
     * up to the log's bound, then one line saying why, and is closed. */
    int rotation_stopped;
    uint64_t size; /* bytes in the file held, as last looked at and written since */
} tarn_log_info_t;

extern char *tarn_log_path;  /* log directory (malloc'd); "." once the logger starts */
extern GAsyncQueue *tarn_log_queue;
extern int tarn_log_queue_size;  /* 10000 */
extern int tarn_log_file_count;  /* 5 */
extern int tarn_log_file_MB;     /* 10 */
extern int tarn_log_stop;        /* 1 until the logger starts */
extern GThread *tarn_log_thread;
extern uint32_t tarn_log_tid;    /* thread number of the writer */
extern tarn_log_info_t *tarn_am_log;
extern char *tarn_watchdog_log_path;
extern int32_t q_drop_len;       /* messages dropped because the queue was full */
extern int32_t g_log_new_count;
extern int32_t g_log_delete_count;
extern int32_t g_log_error_count;
extern char **uuid_filter;       /* guest list (lines of the guest list file) */
extern char *uuid_contents;
extern const char *const tarn_log_prinames[8];
extern const char TARN_LOG_DOM0[];

/* The most a log file is written to, in bytes: the rotation size times the
 * files kept (tarn_log_file_MB MiB x tarn_log_file_count). A file the
 * logger can not rotate any more is closed there, and the monitor's lines
 * go into a log it holds only below it. */
uint64_t tarn_log_size_bound(void);

void tarn_log_key_init(void);
/* Sets the calling thread's guest identifier (at most 47 characters kept). */
void tarn_log_set_uuid(const char *uuid);
/* The calling thread's identifier; null when none or when it holds anything
 * other than ASCII letters, digits and '-'. */
const char *tarn_log_get_uuid(void);

/* From the start of a program that starts the logger later: its lines
 * made before (at most 256) are held for the logger, which writes those
 * this process made, instead of GLib printing them on the terminal; in a
 * process that forks before the logger starts they go nowhere. */
void tarn_log_hold_early(void);
void tarn_log_init(void);
void tarn_log_fini(void);
/* Waits until the writer has written every message queued before the call,
 * at most max_ms milliseconds; true when it has. For an end of the process
 * that cannot run tarn_log_fini (the shut-down countdown). */
int tarn_log_drain(unsigned max_ms);
void tarn_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer user_data);
/* Formats one line (at most 2048 bytes of text) straight into fp (when not
 * null) and standard output. */
void tarn_log_log(FILE *fp, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
/* Writes msg's line to fp (if any), standard output (if asked) and fp2 (if any),
 * stamped with the time the message was made (its sec and usec). */
void tarn_log_format_log(FILE *fp, const tarn_log_message_t *msg, int to_stdout, FILE *fp2);

/* Opens a log file to append to, made when missing (mode 0644 less the
 * umask), and only the daemon's own regular file of one name. A symbolic
 * link at the name is followed only when it is root's or the effective
 * user's, lies in a folder that passes the folder rule (tarn_folder_rule.h)
 * and leads into one that passes, each link of a chain so (at most 8); the
 * file it leads to is opened without following further, and only when it
 * is the daemon's own regular file of one name (or laid where nothing is):
 * anything else behind the link (a device, a FIFO, a folder, another
 * user's file, a file of several names) is refused, naming the link, and
 * never renamed, moved, emptied nor laid anew. At the log's own name
 * whatever else stands there is laid anew, never written into nor waited
 * on: a file of more than one name (whatever the kernel lets users link; a
 * cp -al backup too) is rotated aside as rotation does, its lines kept
 * under the older name the other name shares; a FIFO, a device, a file of
 * another user or one others may write is moved aside ("<name>.untrusted",
 * a free one, tarn_aside_name.h), another user's link at the name removed;
 * the new log's first lines say what was done. A folder at the name is
 * refused (EISDIR). The folder is judged as the file is laid, and nothing
 * is laid, moved or removed in one that fails. Every log file the daemon
 * writes is opened so. -1 (descriptor) or null (stream) with errno set
 * when not; why (when given) then says why in a phrase. */
int tarn_log_open_file_why(const char *path, char *why, size_t why_len);
int tarn_log_open_file(const char *path);
FILE *tarn_log_fopen(const char *path);
/* Opens the log file as the logger will, before the daemon detaches: when
 * it can not, says so on standard error ("tarn: the log <path> can not be
 * written: <why>; ...") and returns 0; 1 when it can. */
int tarn_log_say_unwritable(const char *path);

tarn_log_message_t *tarn_log_message_new(uint32_t level, const char *domain, const char *text);
void tarn_log_message_free(tarn_log_message_t *msg);

#ifdef __cplusplus
}

#include <string>
/* The file a log's name leads to, through the links the logger follows
 * (above); empty, with *why (when given) set, when it follows none. */
std::string tarn_log_file_behind(const std::string &name, std::string *why);
#endif

/* One line form for every daemon message:
 * "[qo_am/<level>] | <message> | <file>:<line>:<function>". */
#define TARN_LOG(level, fmt, ...)                                              \
    do {                                                                       \
        if (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << (level))) \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[qo_am/%d] | " fmt " | %s:%d:%s", \
                  (int)(level), ##__VA_ARGS__, __FILE__, __LINE__, __func__);  \
    } while (0)

#endif
