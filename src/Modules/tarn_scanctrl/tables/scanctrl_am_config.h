/* Scan configurations and exclusion matching.
 *
 * A scan configuration (scanctrl_am_config_info) is the module's own,
 * pre-parsed copy of one anti-malware profile: its comma lists are split once
 * and its engine instance made once, however many guests and hours use it.
 * The configuration manager keeps one record per distinct profile.
 *
 * Two counts keep a record alive:
 *   - ref: users (guest slots, scans in progress). It decides when the
 *     assignment handler drops the record from the manager; zero alone frees
 *     nothing.
 *   - engine_ref: engine objects made from the record's engine instance.
 * am_config_info_delete on a record still counted logs and defers: the last
 * holder to let go frees it. */
#ifndef SCANCTRL_AM_CONFIG_H
#define SCANCTRL_AM_CONFIG_H

#include <glib.h>
#include <stdint.h>
#include <time.h>

#include "tarn_am_config.h"
#include "tarn_event_am.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exclusion results of file_in_exclude_table. */
#define SCANCTRL_EXCL_NONE 0
#define SCANCTRL_EXCL_EXTENSION 5
#define SCANCTRL_EXCL_DIRECTORY 6
#define SCANCTRL_EXCL_FILE 7
#define SCANCTRL_EXCL_BLOCKED_EXT 9
#define SCANCTRL_EXCL_PROCESS 15

/* Matching-option bit: extension entries are wildcard patterns. */
#define SCANCTRL_MATCH_WILDCARD_EXT 0x2u

/* Longest list element and path (characters, without the NUL). */
#define SCANCTRL_PATH_MAX 1023

extern const char SCANCTRL_AM_CONFIG_INFO_TAG[];    /* "scanctrl_am_config_info_t" */
extern const char SCANCTRL_AM_CONFIG_MANAGER_TAG[]; /* "scanctrl_am_config_manager_t" */

typedef struct _scanctrl_am_config_info {
    const char *type;               /* SCANCTRL_AM_CONFIG_INFO_TAG */
    tarn_am_config *pconfig;        /* owned deep copy */
    time_t create_time;
    time_t create_time2;
    void *engine;                   /* engine instance (the engine binding's) */
    char **scan_dir_array;          /* null-terminated lists; null when absent */
    char **exception_file_list;
    char **exception_dir_list;
    char **extlist_ProcessExclude;
    char **extlist_ProcessBlock;
    char **extlist_Process;
    char **mime_typelist_ProcessExclude;
    char **mime_typelist_ProcessBlock;
    char **mime_typelist_Process;
    uint32_t match_options;         /* the profile's cfg_default_on */
    /* Every scan raises and lowers `ref` and reads the fields above: the
     * counts stay off the cache lines of those fields, and of whatever the
     * allocator puts after the record. */
    char counts_apart[64];
    int32_t ref;                    /* users; atomic */
    int32_t engine_ref;             /* engine objects; atomic */
    int32_t dropped;                /* 1 once deleted while still held; atomic */
    int32_t freeing;                /* guards the single free; atomic */
    char counts_apart_after[64];
} scanctrl_am_config_info;

typedef struct _scanctrl_am_config_manager {
    const char *type;               /* SCANCTRL_AM_CONFIG_MANAGER_TAG */
    GList *configs;                 /* scanctrl_am_config_info *, newest first */
    int32_t config_id;              /* id counter; atomic */
    void *sctrl_manager;            /* the module manager (back pointer) */
} scanctrl_am_config_manager;

/* Engine instance factory, filled by the engine binding: makes the instance
 * of a new record (null: none). Without a factory records get none. */
typedef void *(*scanctrl_engine_new_fn)(void *sctrl_manager, scanctrl_am_config_info *info);
/* Installs the factory; returns the previous one. */
scanctrl_engine_new_fn scanctrl_am_config_set_engine_factory(scanctrl_engine_new_fn fn);

scanctrl_am_config_manager *scanctrl_am_config_manager_new(void);
void scanctrl_am_config_manager_delete(scanctrl_am_config_manager *manager);
const char *scanctrl_am_config_manager_check(const scanctrl_am_config_manager *manager);
const char *am_config_info_check(const scanctrl_am_config_info *info);

/* The record equal to config (setting by setting), or a new one at the head
 * of the list. Takes no reference. Null on bad arguments or no memory. */
scanctrl_am_config_info *scanctrl_am_config_add(scanctrl_am_config_manager *manager, const tarn_am_config *config);
/* Unlinks info from the manager's list (the caller then deletes it). */
void scanctrl_am_config_manager_unlink(scanctrl_am_config_manager *manager, scanctrl_am_config_info *info);

/* Takes ownership of config (also on failure, when it is freed). */
scanctrl_am_config_info *am_config_info_new(tarn_am_config *config);
/* Frees the record, or defers the free to the last holder while counted. */
void am_config_info_delete(scanctrl_am_config_info *info);

int32_t am_config_info_ref_inc(scanctrl_am_config_info *info);
int32_t am_config_info_ref_dec(scanctrl_am_config_info *info);
/* Release function of a scan result's profile reference. */
void am_config_info_ref_dec_wrap(void *info);
int32_t am_config_info_engine_ref_inc(scanctrl_am_config_info *info);
int32_t am_config_info_engine_ref_dec(scanctrl_am_config_info *info);

int32_t tarn_am_config_get_new_id(scanctrl_am_config_manager *manager);

/* Splits a comma list (see the .cpp). 0 with *out set (null when nothing
 * was kept), -1 when an element is longer than SCANCTRL_PATH_MAX, -2 when
 * memory ran out. */
int am_config_strsplit(const char *text, int allow_blank, char ***out);
void am_config_strfreev(char **list);

/* 0 when path lies inside directory, 1 otherwise. */
int compare_values(const char *path, const char *directory);

/* The exclusion decision (SCANCTRL_EXCL_*); stores the extension in res. */
int file_in_exclude_table(void *requester_handle, scanctrl_am_config_info *info, tarn_scan_result *res);
int scanctrl_mime_type_matching(const char *mime_type, char **patterns);
const char *scanctrl_get_fname_offset(const char *path, int *last_sep, int *last_dot, int *last_colon);

/* Diagnostic print of an engine context's settings; 0, or -1 when a query
 * failed. */
int scanctrl_dump_xqc(uint64_t xqc);

#ifdef __cplusplus
}
#endif

#endif
