/* Command line, "-o" settings text and settings file of the daemon. */
#ifndef TARN_OPTIONS_H
#define TARN_OPTIONS_H

#include <cstdint>
#include <string>

#ifdef __cplusplus
extern "C" {
#endif

/* Globals of the program that modules may read. */
extern int tarn_running_platform;
extern uint8_t tarn_rthook_support;
extern char *tarn_ini_file;
extern int tarn_is_daemon;
extern int tarn_rtscan_hook_fd;
extern int tarn_bm_hook_fd;
extern int tarn_fanotify_hook_fd;

#ifdef __cplusplus
}
#endif

/* Settings of the daemon program itself. */
struct tarn_daemon_settings {
    int32_t exit_timeout = 5;
    int32_t debug_level = 5;
    int32_t core_file_count = 3;
    int32_t bt_file_count = 10;
    int32_t gdb_bt_file_count = 10;
    int32_t fd_limit = 700;
};

extern tarn_daemon_settings tarn_settings;

/* What main must do after the command line was read. */
enum class tarn_options_outcome {
    run,          /* go on with start-up */
    exit_ok,      /* usage or state print done: exit status 0 */
    exit_failure, /* unwritable working directory: exit status 1 */
};

struct tarn_options {
    std::string work_dir;      /* working directory (default: the path table's) */
    bool no_daemon = false;    /* -n */
    bool fips = false;         /* -F */
};

/* Debug level to log mask: 0 or below gives 0 ... 8 and above give 255.
 * Stores it in tarn_log_mask and hands it to setlogmask. */
int apply_debug_level(int level);

/* Log settings clamps (with their warnings). */
void log_count_check(void);
void log_MB_check(void);

/* Applies one settings text (key=value items joined by ","). */
void parse_main_settings(const char *text);

/* Reads the "main" line of the settings file, when there is one. */
void read_settings_file(const char *path);

/* Parses argv (POSIX getopt; resets getopt first so it may run twice in a test). */
tarn_options_outcome parse_tarn_options(int argc, char **argv, tarn_options &opts);

/* Prints the usage text to standard output. */
void tarn_usage(void);

#endif
