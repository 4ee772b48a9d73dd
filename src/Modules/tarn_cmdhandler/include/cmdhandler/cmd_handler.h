/* Command channel module (id 0x00132000): module entry, command server,
 * command dispatch and the handlers. Declarations shared by the module's
 * units and its tests. */
#ifndef CMD_HANDLER_H
#define CMD_HANDLER_H

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "cmdhandler/am_cmd_proto.h"
#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_module_mgr.h"

#define CMD_HANDLER_MODULE_ID 0x00132000u

/* ---- module entry ---- */
extern "C" {
/* 0 running, 1 stopping (notify_stop, command 33, stop). */
extern int am_cmd_handler_stop; /* read and written atomically */
/* The command channel thread; 0 when none. */
extern pthread_t th_cmd_handler;
/* Module option; 0 when not given. */
extern uint32_t custom_ipc_conn_timeout;
/* Command-thread time-out of the watchdog, in seconds (default 600).
 * Written by the configuration store: read and written atomically. */
extern uint32_t tarn_ipc_conn_timeout;
/* Recommendation-scan time-out in seconds (default 570); read and written
 * atomically. */
extern int32_t timeoutEpsecScanRequest;

tarn_module_operations *get_tarn_operations(void);
void *cmd_handler_module_init(const char *args);
void cmd_handler_module_destroy(void *ctx);
int cmd_handler_module_start(void *ctx);
int cmd_handler_module_stop(void *ctx);
uint32_t cmd_handler_module_interested_event(void);
int cmd_handler_module_receive_event(void *ctx, tarn_event_t *event, void **result, uint64_t *result_size);
uint32_t cmd_handler_module_id(void);
void cmd_handler_module_notify_stop(void *ctx);

int build_pattern_softlinks(void);
}

/* Module arguments beyond the one the agent sets. */
struct cmd_handler_options {
    uint32_t custom_ipc_conn_timeout = 0;
    /* Largest request body accepted; a larger announced length is answered
     * as every refusal is and the connection closed, its body unread
     * ("ipc_max_body", bytes). */
    uint32_t max_body_bytes = 64u * 1024u * 1024u;
    /* How long stopping waits for connection threads ("ipc_stop_wait_ms");
     * a reader that takes none of its reply for a second loses it sooner. */
    uint32_t stop_wait_ms = 5000;
    /* How long a reader may take none of a reply before it loses the
     * connection, in ms ("ipc_send_timeout_ms"); 0, the default, is the
     * connection time-out (tarn_ipc_conn_timeout seconds). A reply otherwise
     * goes out whole however late or slowly its peer reads, and ends at once
     * when the peer goes. */
    uint32_t send_timeout_ms = 0;
    /* Connections served at once; past it the server stops accepting until
     * one ends ("ipc_max_conns"). Requests with a body take all but a few
     * of them (a sixteenth, 1 to 16): the rest stay for requests without a
     * body. */
    uint32_t max_conns = 256;
    /* Store-wide bounds of the notification store: the bytes of all stored
     * texts ("notify_max_bytes") and the guests holding texts
     * ("notify_max_guests"). */
    uint64_t notify_max_bytes = 64u * 1024u * 1024u;
    uint32_t notify_max_guests = 16384;
    /* Memory the requests read and handled at once may take, in MiB
     * ("ipc_mem_budget_mb"): each body counts its size, a configuration
     * document (codes 1 and 2) what parsing it may take. */
    uint32_t mem_budget_mb = 3072;
    /* How long a request may wait for room in that budget before it is
     * refused ("ipc_budget_wait_ms"): answered -1, or for a scan-sync
     * request 0 with the report's errorCode 255. */
    uint32_t budget_wait_ms = 60000;
};
/* Parses the module's argument string (at most 512 characters are read). */
void cmd_handler_parse_options(const char *args, cmd_handler_options &out);
/* The options in force (set by init). */
cmd_handler_options &cmd_handler_current_options();
/* Creates the command channel thread (once); the pthread_create result. */
int cmd_handler_start_thread();

/* ---- command server ---- */
/* One per connection thread. */
struct cmd_thread_info {
    int32_t code = 0;          /* the request being or last processed */
    uint64_t thread_id = 0;    /* system thread number */
    uint64_t created_ns = 0;   /* CLOCK_REALTIME when the thread started */
    char name[16] = {0};       /* "CMDFD_%.05d" */
    int fd = -1;               /* the connection (shut down on stop) */
};

/* The watchdog's summary. */
struct cmd_handler_ipc_info_t {
    int64_t numOfActiveCmdThreads;
    int64_t numOfActiveCmdThreadsOverTimeout;
    int32_t shouldRestart;
};

extern "C" {
/* Runs the server until the stop flag is set or it cannot serve. Tells the
 * daemon's start (cmd_server_start_handle) that it listens, or why not. */
void am_cmd_handler(void);
/* The command server's handle in the daemon's start (tarn_start_servers.h),
 * taken at the module's start; -1 when none. */
extern int cmd_server_start_handle;
void *processRequest(void *fd_cell);
void printRQ(const QoAmRqHdr *hdr);
int get_tarn_ipc_cmd_thread_info(cmd_handler_ipc_info_t *info);
int handle_check_cmd_thread_status(tarn_event_t *event);
}

/* Register of the running connection threads, keyed by the POSIX thread id.
 * Exposed so the watchdog can be tested with entries of chosen age. */
void cmd_thread_register(pthread_t key, cmd_thread_info *info);
void cmd_thread_unregister(pthread_t key);
size_t cmd_thread_count();

/* Shuts the connections down and waits (bounded) for their threads; called
 * when the server loop ends. true when every thread ended in time. */
bool cmd_server_drain_connections(uint32_t wait_ms);

/* The request handler of the connection threads (do_rq by default). Test
 * only: installing another, to reach replies no built handler gives. */
typedef int (*cmd_request_fn)(const QoAmRqHdr *hdr, char *body, uint32_t len, std::string &text, void **bin,
                              uint32_t *bin_len);
cmd_request_fn cmd_server_set_request_handler(cmd_request_fn fn);
/* Called by a handler on a connection thread once the part of its request's
 * budget charge that covered parsing is no longer in use: the request keeps
 * `bytes` (what stays alive until it ends) and gives back the rest to the
 * requests waiting for it. Does nothing elsewhere, or to raise the charge. */
void cmd_request_keep_budget(uint64_t bytes);
/* Called by a handler on a connection thread whose request takes more memory
 * as it runs (a report that grows): raises the request's charge by `bytes`
 * without waiting. false when the budget cannot take it (nothing is
 * charged); true elsewhere than on a connection thread. */
bool cmd_request_add_budget(uint64_t bytes);

/* ---- dispatch ---- */
/* body: len bytes followed by a NUL (the server reads one more byte), or
 * null when len is 0. The reply goes into text (UTF-8) or, when the command
 * answers with a record, into *bin / *bin_len (heap; the caller frees it).
 * The header's vm_id must be NUL-terminated. */
int do_rq(const QoAmRqHdr *hdr, char *body, uint32_t len, std::string &text, void **bin, uint32_t *bin_len);
/* The gate: false (logged) while the module stops. */
bool should_execute_ipc_command(const char *name);
/* Sets the stop flag under the stop mutex. */
void cmd_handler_set_stop(int value);

/* Moves the guest's stored notifications, in order, to the front of list.
 * 0, or -1 when the gate refuses. */
extern "C" int qoam_get_notifications(const char *vm_id, tarn_notification_list *list);
/* Drops every stored notification (module init). */
void qoam_notifications_clear();

/* Code 9: refreshes the pattern links and tells the dispatcher; 0. */
int am_update_pattern();

/* ---- pattern links ----
 * A rebuild removes every link into "../patterns" before it makes them
 * again: an engine loaded meanwhile would take the newest name standing then
 * and miss the rest. Rebuilds hold the links exclusively; whoever may load
 * the engine (a global configuration reaching the scan control module)
 * holds them shared for that while. */
class cmd_handler_links_hold {
public:
    cmd_handler_links_hold();
    ~cmd_handler_links_hold();
    cmd_handler_links_hold(const cmd_handler_links_hold &) = delete;
    cmd_handler_links_hold &operator=(const cmd_handler_links_hold &) = delete;
};
/* Builds the links unless they were built since the module's init: the
 * start's reloads can run before the command channel's thread has made
 * them, and an engine loaded then would find no pattern. */
void cmd_handler_links_ensure();
/* Pattern updates sent since the module was loaded. */
unsigned cmd_handler_pattern_updates();
/* Tells the dispatcher that the patterns changed (the scan control module
 * loads its engine anew) and counts it. */
void cmd_handler_send_pattern_update();

/* ---- configuration store ---- */
/* Re-reads the stored global and guest documents and applies them; 0. */
extern "C" int qoam_reload(void);
/* Removes the temporary files of stores that were cut short (the global
 * document, each guest's and the two list files), one log line each; run at
 * module start. */
void qoam_sweep_leftovers(void);
/* Commands 1 and 2: store the document and apply it. */
int am_cmd_set_global_config(const QoAmRqHdr *hdr, const char *body, uint32_t len, std::string &text);
int am_cmd_set_vm_config(const QoAmRqHdr *hdr, const char *body, uint32_t len, std::string &text);

/* ---- parts built elsewhere ---- */
int am_scan_sync_manual(const QoAm_VmId &vm, const char *body, uint32_t len, std::string &text);
int am_get_metrics(const QoAm_VmId &vm, std::string &text);
extern "C" {
int handle_agent_event(tarn_event_t *event);
int handle_am_event(tarn_event_t *event);
int handle_qtn_full_event(tarn_event_t *event);
int handle_hc_cat_common_event(tarn_event_t *event);
int handle_pelk_connection_event(tarn_event_t *event);
int handle_qoam_get_notification_event(tarn_event_t *event);
int handle_ac_event(tarn_event_t *event);
int handle_ac_inv_report(tarn_event_t *event);
int handle_rtim_report(tarn_event_t *event);
int handle_bm_report(tarn_event_t *event);
int handle_im_event(tarn_event_t *event);
int handle_suspicious_event(tarn_event_t *event);
int handle_adc_report(tarn_event_t *event);
}

#endif
