// Module entry of the command channel: operations table, option string,
// dispatcher subscriptions, event routing and the command channel thread.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_event.h"
#include "tarn_daemon_files.h"
#include "tarn_event_dispatch.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_start_servers.h"

extern "C" {
// Module entry points of the command channel. init resets state and parses the comma-separated
// option string into g_options, and start sweeps leftovers, announces the expected server and
// subscribes to two dispatcher events. On "state ready", receive_event starts one thread, which
// rebuilds the pattern links and then runs am_cmd_handler. stop unsubscribes, raises the stop
// flag, joins that thread and closes the event connections. The links live under a shared mutex:
// cmd_handler_links_hold takes it shared, and build_pattern_softlinks takes it exclusive to remove
// and relink the pattern files.
int am_cmd_handler_stop = 0;
// Zero means no command thread. Read and written under g_thread_mu outside init.
pthread_t th_cmd_handler = 0;
uint32_t custom_ipc_conn_timeout = 0;
// Handle from tarn_start_server_expect, handed to tarn_start_server_failed when the server cannot
// start.
int cmd_server_start_handle = -1;
}

namespace {

constexpr size_t kOptionMax = 512;
constexpr size_t kContextSize = 32;
/* Guards th_cmd_handler: "state ready" and stop may come from different threads. */
std::mutex g_thread_mu;
cmd_handler_options g_options;

// The registration in cmd_handler_module_start passes a count of 2, matching this array.
const TARNDispatchEventEntry kSubscriptions[] = {
    {TARN_EVENT_DISPATCHER_SCANCTRL_LOADED, 2, 1, 0},
    {TARN_EVENT_DISPATCHER_STATE_READY, 1, 1, 0},
};

// Accepts only a whole decimal number up to UINT32_MAX. Any trailing character fails, so "42x"
// fails. The '-' check is needed because strtoull wraps "-1" to a huge value.
bool ParseU32(const char *text, uint32_t &out)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '-')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

/* Pattern links against engine loads (see cmd_handler_links_hold). */
std::shared_mutex g_links_mu;
/* Whether the links were built since the module's init. */
std::atomic<bool> g_links_built{false};
std::mutex g_links_ensure_mu;

int BuildLinks();

// The links are rebuilt before the server accepts commands, so commands see the current pattern
// files.
void *cmd_handler_main_thread(void *)
{
    build_pattern_softlinks();
    /* A pattern update sent before this rebuild ended (a list file changed
     * at the start's reload) may have had its engine load overlap it: the
     * engine loads once more on the links as they now stand. */
    if (cmd_handler_pattern_updates() > 0)
        cmd_handler_send_pattern_update();
    am_cmd_handler();
    return nullptr;
}

// Always returns 0, which receive_event passes back for the three reload events.
int reload_all_config(const char *func)
{
    TARN_LOG(5, "%s() - reload all config: doing", func);
    qoam_reload();
    TARN_LOG(5, "%s() - reload all config: done", func);
    return 0;
}

/* The numeric module arguments: each a 32-bit value, at least `least`. */
struct NumericOption {
    const char *key;
    uint32_t least;
    void (*set)(cmd_handler_options &, uint32_t);
};
const NumericOption kNumericOptions[] = {
    {"custom_ipc_conn_timeout", 0, [](cmd_handler_options &o, uint32_t v) { o.custom_ipc_conn_timeout = v; }},
    {"ipc_max_body", 1, [](cmd_handler_options &o, uint32_t v) { o.max_body_bytes = v; }},
    {"ipc_stop_wait_ms", 0, [](cmd_handler_options &o, uint32_t v) { o.stop_wait_ms = v; }},
    {"ipc_mem_budget_mb", 1, [](cmd_handler_options &o, uint32_t v) { o.mem_budget_mb = v; }},
    {"ipc_send_timeout_ms", 0, [](cmd_handler_options &o, uint32_t v) { o.send_timeout_ms = v; }},
    {"ipc_budget_wait_ms", 0, [](cmd_handler_options &o, uint32_t v) { o.budget_wait_ms = v; }},
    {"ipc_max_conns", 1, [](cmd_handler_options &o, uint32_t v) { o.max_conns = v; }},
    {"notify_max_bytes", 1, [](cmd_handler_options &o, uint32_t v) { o.notify_max_bytes = v; }},
    {"notify_max_guests", 1, [](cmd_handler_options &o, uint32_t v) { o.notify_max_guests = v; }},
};

const NumericOption *FindOption(const char *key)
{
    // Linear search by exact key. Keys are case-sensitive.
    for (const NumericOption &o : kNumericOptions)
        if (strcmp(key, o.key) == 0)
            return &o;
    return nullptr;
}

} // namespace

// Holds the links mutex shared for the object's lifetime, so any number of holders can run
// together while a rebuild waits for all of them to leave.
cmd_handler_links_hold::cmd_handler_links_hold()
{
    g_links_mu.lock_shared();
}

cmd_handler_links_hold::~cmd_handler_links_hold()
{
    g_links_mu.unlock_shared();
}

// The mutex keeps two concurrent callers from both rebuilding. Once any rebuild since init has set
// the flag, this does nothing.
void cmd_handler_links_ensure()
{
    std::lock_guard<std::mutex> g(g_links_ensure_mu);
    if (!g_links_built.load())
        build_pattern_softlinks();
}

cmd_handler_options &cmd_handler_current_options()
{
    return g_options;
}

void cmd_handler_parse_options(const char *args, cmd_handler_options &out)
{
    // Defaults first, so options absent from args keep their default values.
    out = cmd_handler_options();
    if (!args)
        return;
    char buf[kOptionMax + 1];
    // The copy is cut at 512 characters, so a longer string loses its tail.
    snprintf(buf, sizeof(buf), "%s", args);
    char *save = nullptr;
    // Duplicate keys are allowed, and the last valid value wins. For
    // "ipc_max_conns=8,foo=1,ipc_max_body=0,bad,ipc_stop_wait_ms=5": max_conns becomes 8, foo is
    // skipped, max_body is logged and kept at default, and "bad" stops the parse, so stop_wait_ms
    // is never set.
    for (char *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(tok, '=');
        if (!eq || eq == tok || eq[1] == '\0')
            break; /* a token without key or value ends the parsing */
        *eq = '\0';
        const char *key = tok, *value = eq + 1;
        const NumericOption *opt = FindOption(key);
        uint32_t v = 0;
        if (!opt)
            continue;
        if (ParseU32(value, v) && v >= opt->least)
            opt->set(out, v);
        else
            TARN_LOG(3, "[CmdHdlr] Invalid value of %s: '%s'", key, value);
    }
}

int cmd_handler_start_thread()
{
    // The lock makes the stop check, the running check and the handle store one step against a
    // concurrent stop.
    std::lock_guard<std::mutex> g(g_thread_mu);
    /* A "state ready" still in flight when the module stops must not start a
     * server that nobody joins before the module is unloaded. */
    if (__atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST) != 0) {
        TARN_LOG(4, "cmd_handler_main_thread not started: the module is stopping");
        tarn_start_server_failed(cmd_server_start_handle, "the command channel stopped before its server listened");
        return 0;
    }
    // A second "state ready" leaves the running thread alone and returns 0.
    if (th_cmd_handler != 0) {
        TARN_LOG(4, "cmd_handler_main_thread is already running");
        return 0;
    }
    pthread_t th;
    int rc = pthread_create(&th, nullptr, cmd_handler_main_thread, nullptr);
    if (rc != 0) {
        TARN_LOG(2, "Can not create cmd_handler_main_thread");
        tarn_start_server_failed(cmd_server_start_handle, "the command channel can not start its server thread");
        // On creation failure the handle stays 0, so a later "state ready" may try again.
        return rc;
    }
    th_cmd_handler = th;
    TARN_LOG(2, "Create cmd_handler_main_thread to accept IPC commands");
    return 0;
}

extern "C" {

// Clears the links flag, the stop flag and the thread handle so a reloaded module starts fresh.
void *cmd_handler_module_init(const char *args)
{
    g_links_built.store(false);
    __atomic_store_n(&am_cmd_handler_stop, 0, __ATOMIC_SEQ_CST);
    th_cmd_handler = 0;
    cmd_handler_parse_options(args, g_options);
    custom_ipc_conn_timeout = g_options.custom_ipc_conn_timeout;
    // A configured timeout of 0 means the default of 600.
    __atomic_store_n(&tarn_ipc_conn_timeout, custom_ipc_conn_timeout ? custom_ipc_conn_timeout : 600u,
                     __ATOMIC_RELAXED);
    qoam_notifications_clear();
    // A zeroed 32-byte context, freed in cmd_handler_module_destroy.
    return calloc(1, kContextSize);
}

void cmd_handler_module_destroy(void *ctx)
{
    free(ctx);
}

int cmd_handler_module_start(void *)
{
    printf("cmd_handler_module_start()\n");
    fflush(stdout);
    qoam_sweep_leftovers();
    /* The daemon tells its caller it is ready once the server listens. */
    cmd_server_start_handle = tarn_start_server_expect(QOAM_CMD_SOCKET_NAME);
    TARNDispatchEventRegister(CMD_HANDLER_MODULE_ID, 2, kSubscriptions);
    return 0;
}

int cmd_handler_module_stop(void *)
{
    printf("cmd_handler_module_stop()\n");
    fflush(stdout);
    // Unsubscribing first stops new "state ready" events from reaching cmd_handler_start_thread.
    TARNDispatchEventUnregister(CMD_HANDLER_MODULE_ID, 0, nullptr);
    /* A stop without notify_stop (a reload) must still end the server. */
    cmd_handler_set_stop(1);
    pthread_t th;
    {
        std::lock_guard<std::mutex> g(g_thread_mu);
        th = th_cmd_handler;
        th_cmd_handler = 0;
    }
    if (th != 0)
        pthread_join(th, nullptr);
    tarn_start_server_failed(cmd_server_start_handle, "the command channel stopped before its server listened");
    /* The event connections would otherwise outlive the module. */
    qoam_evt_close_all();
    return 0;
}

uint32_t cmd_handler_module_interested_event(void)
{
    return CMD_HANDLER_MODULE_ID;
}

uint32_t cmd_handler_module_id(void)
{
    return CMD_HANDLER_MODULE_ID;
}

// Only raises the flag. The sequentially consistent store pairs with the load in
// cmd_handler_start_thread.
void cmd_handler_module_notify_stop(void *)
{
    __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_SEQ_CST);
}

// A null event and any unknown id return 0. Only the reload events, "state ready" and the
// command-thread check return their handler's result.
int cmd_handler_module_receive_event(void *, tarn_event_t *ev, void **, uint64_t *)
{
    if (!ev)
        return 0;
    switch (ev->event_id) {
    case TARN_EVENT_DISPATCHER_SCANCTRL_LOADED:
    case TARN_EVENT_CMDHANDLER_RELOAD_ALL_CONFIG:
    case TARN_EVENT_COMMON_RELOAD_CONFIG:
        return reload_all_config(__func__);
    case TARN_EVENT_DISPATCHER_STATE_READY:
        TARN_LOG(5, "%s() - get state ready event", __func__);
        return cmd_handler_start_thread();
    case TARN_EVENT_CMDHANDLER_SCAN_STARTED:
        TARN_LOG(6, "%s() - scan vm started", __func__);
        handle_agent_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_SCAN_PAUSED:
        TARN_LOG(6, "%s() - scan vm paused", __func__);
        handle_agent_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_SCAN_RESUMED:
        TARN_LOG(6, "%s() - scan vm resumed", __func__);
        handle_agent_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_SCAN_STOPPED:
        TARN_LOG(6, "%s() - scan vm stopped", __func__);
        handle_agent_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_SCAN_STALLED:
        TARN_LOG(6, "%s() - scan vm stalled", __func__);
        handle_agent_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_DIR_DEPTH_EXCEEDED:
        TARN_LOG(6, "%s() - scan direcotory depth exceeded", __func__);
        handle_agent_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_SCAN_RESULT:
        TARN_LOG(6, "%s() - scan vm result", __func__);
        handle_am_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_QUARANTINE_FULL:
        TARN_LOG(6, "%s() - scan quarantine full", __func__);
        handle_qtn_full_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_HEALTH_CHECK:
        TARN_LOG(6, "%s() - health check category common event", __func__);
        handle_hc_cat_common_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_PELK_CONNECTION:
        TARN_LOG(6, "%s() - pelk connection event", __func__);
        handle_pelk_connection_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_NOTIFICATIONS:
        TARN_LOG(6, "%s() - get notifications event", __func__);
        handle_qoam_get_notification_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_AC_NOTIFICATIONS:
        TARN_LOG(6, "%s() - get ac notifications event", __func__);
        handle_ac_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_AC_INVENTORY_REPORT:
        TARN_LOG(6, "%s() - get ac inv report event", __func__);
        handle_ac_inv_report(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_RTIM_REPORT:
        TARN_LOG(6, "%s() - get rtim report event", __func__);
        handle_rtim_report(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_BM_REPORT:
        TARN_LOG(6, "%s() - get bm report event", __func__);
        handle_bm_report(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_CHECK_CMD_THREADS:
        TARN_LOG(6, "%s() - get check cmd thread status event", __func__);
        return handle_check_cmd_thread_status(ev);
    case TARN_EVENT_CMDHANDLER_IM_BASELINE_COMPLETED:
        TARN_LOG(6, "%s() - get ImBaselineScanCompleted event", __func__);
        handle_im_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_IM_SCAN_FOR_CHANGES_COMPLETED:
        TARN_LOG(6, "%s() - get ImScanForChangesComplete event", __func__);
        handle_im_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_IM_EVENT:
        TARN_LOG(6, "%s() - get IMEventFQ event", __func__);
        handle_im_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_IM_PARTIAL_BASELINE_COMPLETED:
        TARN_LOG(6, "%s() - get ImPartialBaselineScanCompleted event", __func__);
        handle_im_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_SUSPICIOUS_OBJECT:
        TARN_LOG(6, "%s() - get suspicious event", __func__);
        handle_suspicious_event(ev);
        return 0;
    case TARN_EVENT_CMDHANDLER_ADC_REPORT:
        TARN_LOG(6, "%s() - get adc report event", __func__);
        handle_adc_report(ev);
        return 0;
    default:
        return 0;
    }
}

int build_pattern_softlinks(void)
{
    // Waits for every links hold to end before touching the working directory.
    std::unique_lock<std::shared_mutex> rebuilding(g_links_mu);
    // Set before the build, so the flag is true even when BuildLinks fails, and
    // cmd_handler_links_ensure will not retry.
    g_links_built.store(true);
    return BuildLinks();
}

} // extern "C"

namespace {

/* Removes the links into "../patterns" left by an earlier run, then links
 * every entry of "../patterns" into the working directory. */
int BuildLinks()
{
    // First pass: a missing or unreadable working directory just skips the removal.
    DIR *d = opendir(".");
    if (d) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            char path[128];
            int n = snprintf(path, sizeof(path), "./%s", e->d_name);
            if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
                continue; /* no link of ours has so long a name */
            struct stat st;
            if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
                continue;
            char target[128];
            // A target over 127 bytes is cut, but its start is kept, so the prefix test still
            // works.
            ssize_t len = readlink(path, target, sizeof(target) - 1);
            if (len < 0)
                continue;
            target[len] = '\0';
            if (strncmp(target, "../patterns", 11) == 0) {
                TARN_LOG(7, "remove existing symbolic link=%s", path);
                unlink(path);
            }
        }
        closedir(d);
    }
    struct stat folder;
    // No pattern folder means nothing to link, which is not an error.
    if (lstat("../patterns", &folder) != 0)
        return 0;
    /* The engine loads what is linked here, its library among it: only
     * files that no user but root or the daemon's own could have put. */
    const std::string why = tarn_folder_refusal_at_use("../patterns");
    // A refused folder returns -1 with the old links already removed and none added.
    if (!why.empty()) {
        TARN_LOG(3, "pattern files not linked: the folder %s", why.c_str());
        return -1;
    }
    d = opendir("../patterns");
    if (!d)
        return 0;
    int failed = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char oldpath[128], newpath[128];
        int n1 = snprintf(oldpath, sizeof(oldpath), "%s/%s", "../patterns", e->d_name);
        int n2 = snprintf(newpath, sizeof(newpath), "%s/%s", ".", e->d_name);
        // snprintf returns the length it would need, so a value at or past the buffer size means
        // the path was cut.
        if (n1 < 0 || n2 < 0 || static_cast<size_t>(n1) >= sizeof(oldpath) ||
            static_cast<size_t>(n2) >= sizeof(newpath)) {
            /* A cut path would link the wrong name. */
            TARN_LOG(3, "pattern file name too long, not linked: %s", e->d_name);
            continue;
        }
        /* The engine loads what is linked here: only the daemon's own
         * files (another user's, left while the folder was open, is not). */
        const tarn_verdict v = tarn_judge_daemon_file(tarn_file_id::pattern, oldpath);
        if (!v.ok()) {
            TARN_LOG(3, "pattern file not linked: %s", tarn_daemon_file_why(oldpath, v).c_str());
            continue;
        }
        int rc = symlink(oldpath, newpath);
        if (rc == 0) {
            TARN_LOG(7, "oldpath=%s, newpath=%s symlink() succeeded", oldpath, newpath);
            continue;
        }
        int err = errno;
        TARN_LOG(3, "%s(%d), oldpath=%s, newpath=%s symlink() failed, rc=%d", strerror(err), err, oldpath, newpath,
                 rc);
        /* One name taken (a file of the working folder's own by that name)
         * leaves the others to be linked. */
        failed = rc;
    }
    closedir(d);
    // Returns 0 when every link succeeded, otherwise the value of the last failed symlink call.
    return failed;
}

} // namespace

namespace {
// Positional initializer: the order must match the fields of tarn_module_operations. The eighth
// slot is left null.
tarn_module_operations cmd_handler_module_ope = {
    cmd_handler_module_init,
    cmd_handler_module_destroy,
    cmd_handler_module_start,
    cmd_handler_module_stop,
    cmd_handler_module_interested_event,
    cmd_handler_module_receive_event,
    cmd_handler_module_id,
    nullptr,
    cmd_handler_module_notify_stop,
};
} // namespace

extern "C" tarn_module_operations *get_tarn_operations(void)
{
    // Returns the same static table on every call.
    return &cmd_handler_module_ope;
}
