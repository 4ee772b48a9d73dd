/*
 * Reads the daemon's start-up settings into process-wide globals from three sources: the command
 * line through getopt, comma-joined key=value text given with -o, and the "main=" lines of a
 * settings file. parse_tarn_options handles options in argument order, so a later -o key or option
 * overrides an earlier one, and returns whether main runs, exits with 0 or exits with failure.
 * read_settings_file feeds each "main" line through the same parse_main_settings, so the file and
 * -o share one key set and the same clamps. Log file count and size are clamped, with a warning,
 * wherever they are set.
 */
#include "tarn_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_log.h"
#include "tarn_prefix.h"
#include "tarn_read_file.h"
#include "tarn_states.h"
#include "tarn_folder_rule.h"
#include "tarn_start_judge.h"
#include "tarn_work_lock.h"

extern "C" {
// C linkage so C modules can read these; the hook descriptors start at -1, which is never a valid
// descriptor.
int tarn_running_platform = 0;
uint8_t tarn_rthook_support = 0;
char *tarn_ini_file = nullptr;
int tarn_is_daemon = 0;
int tarn_rtscan_hook_fd = -1;
int tarn_bm_hook_fd = -1;
int tarn_fanotify_hook_fd = -1;
}

// Starts from the member initialisers of tarn_daemon_settings, e.g. debug level 5 and exit timeout
// 5.
tarn_daemon_settings tarn_settings;

namespace {

const int kDefaultLogCount = 5;
const int kDefaultLogMB = 10;
const int kDefaultQueueSize = 10000;

// Base 0 reads "0x10" as 16 and "010" as 8; text with no digits gives 0, and negative text wraps,
// e.g. "-1" becomes 0xFFFFFFFF.
uint32_t auto_base_u32(const char *s)
{
    return static_cast<uint32_t>(strtoul(s, nullptr, 0));
}

// Same base rules as above; the 64-bit result is narrowed to 32 bits.
int32_t auto_base_i32(const char *s)
{
    return static_cast<int32_t>(strtoll(s, nullptr, 0));
}

// Keeps the cleanup file counts in 0..10: 15 becomes 10, -3 becomes 0.
int32_t clamp_cleanup_count(int32_t v)
{
    if (v < 0)
        return 0;
    if (v > 10)
        return 10;
    return v;
}

// Owns a strdup copy; a repeated -f frees the previous one, and free on the first call's nullptr
// does nothing.
void set_ini_file(const char *path)
{
    free(tarn_ini_file);
    tarn_ini_file = strdup(path);
}

// The working folder must be set before InitSharedMem, so the -d seen before -s is the one used.
void state_print(const std::string &work_dir)
{
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
    st->SetWorkingFolder(work_dir.c_str());
    st->InitSharedMem();
    st->PrintStates(); /* without a mapping it says the file cannot be accessed */
    st->DeinitSharedMem();
}

} // namespace

int apply_debug_level(int level)
{
    // Level n keeps the n lowest bits (2^n - 1): level 3 gives 7, level 5 gives 31; levels outside
    // 1..7 are handled first, so the table is never indexed out of bounds.
    static const int masks[] = {0, 1, 3, 7, 15, 31, 63, 127, 255};
    int mask;
    if (level <= 0)
        mask = 0;
    else if (level >= 8)
        mask = 255;
    else
        mask = masks[level];
    // Stored atomically because other threads may read the mask while it changes; only the value
    // matters, not ordering.
    __atomic_store_n(&tarn_log_mask, mask, __ATOMIC_RELAXED);
    setlogmask(mask);
    return mask;
}

void log_count_check(void)
{
    // Keeps the count in 2..1000: -c 1 becomes 2, with a warning.
    if (tarn_log_file_count < 2) {
        tarn_log_file_count = 2;
        TARN_LOG(4, "tarn_log_file_count set too low or out of bounds, has been reset to the minimum log file count");
    } else if (tarn_log_file_count > 1000) {
        tarn_log_file_count = 1000;
        TARN_LOG(4, "tarn_log_file_count set too high, has been reset to the maximum log file count");
    }
}

void log_MB_check(void)
{
    // Keeps the size in 1..100 MB.
    if (tarn_log_file_MB < 1) {
        tarn_log_file_MB = 1;
        TARN_LOG(4, "tarn_log_file_MB set too low or out of bounds, has been reset to the minimum log file MB");
    } else if (tarn_log_file_MB > 100) {
        tarn_log_file_MB = 100;
        TARN_LOG(4, "tarn_log_file_MB set too high, has been reset to the maximum log file MB");
    }
}

void parse_main_settings(const char *text)
{
    if (!text)
        return;
    // At most 511 characters are taken, so a longer text loses its tail, possibly mid-item.
    std::string buf(text, strnlen(text, 511));

    std::vector<std::string> items;
    size_t start = 0;
    // The "<=" lets the item after the last comma be collected; empty items are skipped, so
    // "a=1,,b=2," yields "a=1" and "b=2".
    while (start <= buf.size()) {
        size_t comma = buf.find(',', start);
        if (comma == std::string::npos)
            comma = buf.size();
        if (comma > start)
            items.push_back(buf.substr(start, comma - start));
        start = comma + 1;
    }

    for (const std::string &item : items) {
        size_t eq = item.find('=');
        // Items already applied stay: "debug_level=3,x,tarn_max_event=9" sets only the debug
        // level.
        if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size())
            return; /* a malformed item ends the text */
        std::string key = item.substr(0, eq);
        const char *val = item.c_str() + eq + 1;

        // Keys not matched below are ignored without a word.
        if (key == "debug_level") {
            tarn_settings.debug_level = auto_base_i32(val);
            // Applied at once so logging follows the new level during the rest of start-up.
            apply_debug_level(tarn_settings.debug_level);
        } else if (key == "tarn_mem_limit") {
            tarn_mem_limit = auto_base_u32(val);
        } else if (key == "tarn_max_event") {
            tarn_max_event = auto_base_i32(val);
        } else if (key == "tarn_log_file_count") {
            tarn_log_file_count = auto_base_i32(val);
            log_count_check();
        } else if (key == "tarn_log_file_MB") {
            tarn_log_file_MB = auto_base_i32(val);
            log_MB_check();
        } else if (key == "tarn_thread_pool_mode") {
            int mode = auto_base_i32(val);
            // A mode the validity check refuses falls back to 0.
            tarn_thread_pool_mode_ini = tarn_thread_pool_mode_valid(mode) ? mode : 0;
        } else if (key == "tarn_sync_process_tp_cnt") {
            tarn_sync_process_tp_cnt = auto_base_i32(val);
        } else if (key == "tarn_sync_file_tp_cnt") {
            tarn_sync_file_tp_cnt = auto_base_i32(val);
        } else if (key == "tarn_async_common_tp_cnt") {
            tarn_async_common_tp_cnt = auto_base_i32(val);
        } else if (key == "tarn_exit_timeout") {
            tarn_settings.exit_timeout = auto_base_i32(val);
        } else if (key == "tarn_core_file_count") {
            tarn_settings.core_file_count = clamp_cleanup_count(auto_base_i32(val));
        } else if (key == "tarn_bt_file_count") {
            tarn_settings.bt_file_count = clamp_cleanup_count(auto_base_i32(val));
        } else if (key == "tarn_gdb_bt_file_count") {
            tarn_settings.gdb_bt_file_count = clamp_cleanup_count(auto_base_i32(val));
        } else if (key == "tarn_fd_limit") {
            // Decimal only, unlike the other keys: "0x10" gives 0.
            tarn_settings.fd_limit = static_cast<int32_t>(strtoll(val, nullptr, 10));
        }
    }
}

void read_settings_file(const char *path)
{
    // With a null path nothing is read, and the check below returns quietly.
    tarn_read_result file;
    if (path)
        file = tarn_read_file(path, kTarnSettingsFileMax);
    if (!file.ok) {
        /* No settings file where the path table puts it is a root without
         * settings: nothing to say. One given with -f that is missing may
         * be a slip of the name; one refused for what stands there (a FIFO,
         * a device, a huge file) or that can not be read is said as such. */
        if (!path || (file.missing() && path == TARNPrefix::GetInstance()->GetConfigIni()))
            return;
        fprintf(stderr, "tarn: the settings file %s; %s.\n", file.why.c_str(),
                file.err == 0 ? "its settings are not taken" : "the defaults are taken");
        return;
    }
    /* Whole lines are taken, so the tail of an over-long line (or of one
     * with a NUL inside) is never taken for a line of its own; only the
     * first 1023 characters of a line count. */
    const std::string &text = file.content;
    // Each line spans at..end with its newline included, so the next search starts past it.
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        char line[1024];
        // At most 1023 bytes are copied; "at" jumps to the real line end, so the rest of a long
        // line is dropped, not read as a new line.
        const size_t len = std::min(end - at, sizeof(line) - 1);
        memcpy(line, text.data() + at, len);
        line[len] = '\0';
        at = end;
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        // Only the key exactly "main" counts; " main=" or "mainx=" are skipped, and several "main"
        // lines apply in file order.
        if (eq - line != 4 || strncmp(line, "main", 4) != 0)
            continue;
        const char *value = eq + 1;
        // A value that is only a line end is skipped; otherwise the line end reaches the number
        // parsers, which stop at it.
        size_t vlen = strcspn(value, "\r\n");
        if (vlen == 0)
            continue;
        parse_main_settings(value);
    }
}

void tarn_usage(void)
{
    printf("Usage : tarn [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] [-M log file size]  [-m module_name] [-m module_name] ...\n");
    printf("Options(default)\n");
    printf("  -h              print help\n");
    printf("  -n              no daemon\n");
    printf("  -s              print stats\n");
    printf("  -v              debug level 0(off) ~ 8(verbose)\n");
    printf("  -d workdir      working directory(%s)\n", TARNPrefix::GetInstance()->GetWorkDir().c_str());
    printf("  -g logdir\t\t  log directory\n");
    printf("  -c              log file count (%d)\n", kDefaultLogCount);
    printf("  -M              log file size\t(%d) MB\n", kDefaultLogMB);
    printf("  -q              log queue size (%d)\n", kDefaultQueueSize);
    printf("  -F              enable FIPS mode.\n");
    fflush(stdout);
}

tarn_options_outcome parse_tarn_options(int argc, char **argv, tarn_options &opts)
{
    // Defaults are filled only where the caller left them empty, so a caller may preset them.
    if (opts.work_dir.empty())
        opts.work_dir = TARNPrefix::GetInstance()->GetWorkDir();
    if (!tarn_ini_file)
        set_ini_file(TARNPrefix::GetInstance()->GetConfigIni().c_str());

    // optind 0 also clears GNU getopt's internal state; opterr 0 silences getopt, so an unknown
    // option or missing argument lands in the default case and prints usage.
    optind = 0; /* full reset of GNU getopt, so tests may parse several times */
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "v:d:P:L:nhf:VRFs:o:g:M:c:q:")) != -1) {
        switch (c) {
        case 'v':
            // atoi reads decimal only, unlike -o debug_level.
            tarn_settings.debug_level = atoi(optarg);
            apply_debug_level(tarn_settings.debug_level);
            break;
        case 'd': {
            const std::string folder = optarg;
            std::string why;
            struct stat st;
            // Only a path that does not exist is judged and made; an existing one goes straight to
            // the write check.
            if (stat(optarg, &st) != 0) {
                /* Judged as the start will judge it before it is made: made
                 * first, it would be left behind by a refused start, or made
                 * wherever another user's link on the way leads. */
                bool parent_missing = false;
                why = tarn_new_work_folder_refusal(folder, &parent_missing);
                // A refusal that is only a missing parent is not reported here: it skips the mkdir
                // and is reported below as a folder that can not be made.
                if (!why.empty() && !parent_missing) {
                    fprintf(stderr, "tarn: the folder %s; not starting.\n", why.c_str());
                    return tarn_options_outcome::exit_failure;
                }
                // EEXIST is accepted: the folder may have appeared since the stat.
                if (why.empty() && mkdir(optarg, 0755) != 0 && errno != EEXIST)
                    why = strerror(errno);
                if (!why.empty())
                    why = "the working folder " + tarn_shown_name(folder) + " can not be made: " + why;
            }
            // access checks with the real user id, not the effective one.
            if (why.empty() && access(optarg, W_OK) != 0)
                why = "the working folder " + tarn_shown_name(folder) + " can not be written: " + strerror(errno);
            if (!why.empty()) {
                /* One line, whatever the name holds. */
                printf("fail to write directory %s, exit.\n", tarn_shown_name(folder).c_str());
                fflush(stdout);
                /* Also where the caller's output may go to /dev/null. */
                fprintf(stderr, "tarn: %s; not starting.\n", why.c_str());
                return tarn_options_outcome::exit_failure;
            }
            // Taken only after it passed both checks.
            opts.work_dir = optarg;
            break;
        }
        case 'P':
            tarn_running_platform = static_cast<int>(auto_base_u32(optarg));
            break;
        case 'L':
            tarn_mem_limit = auto_base_u32(optarg);
            break;
        case 'n':
            opts.no_daemon = true;
            break;
        case 'f':
            set_ini_file(optarg);
            break;
        case 'V':
            // A later -o tarn_exit_timeout overrides this 20; an earlier one is overridden by it.
            tarn_running_on_qova = 1;
            tarn_settings.exit_timeout = 20;
            break;
        case 'R':
            tarn_rthook_support = 1;
            break;
        case 'F':
            opts.fips = true;
            break;
        case 's':
            // Returns at once, so options after -s are never read.
            state_print(opts.work_dir);
            return tarn_options_outcome::exit_ok;
        case 'o':
            parse_main_settings(optarg);
            break;
        case 'g':
            free(tarn_log_path);
            tarn_log_path = strdup(optarg);
            break;
        case 'M':
            tarn_log_file_MB = static_cast<int>(auto_base_u32(optarg));
            log_MB_check();
            break;
        case 'c':
            tarn_log_file_count = static_cast<int>(auto_base_u32(optarg));
            log_count_check();
            break;
        case 'q': {
            int q = atoi(optarg);
            // A value below 1, or text atoi reads as 0, gives the default 10000.
            tarn_log_queue_size = q < 1 ? kDefaultQueueSize : q;
            break;
        }
        case 'h':
        default:
            tarn_usage();
            return tarn_options_outcome::exit_ok;
        }
    }
    return tarn_options_outcome::run;
}
