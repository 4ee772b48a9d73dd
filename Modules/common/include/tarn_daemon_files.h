/* Every file the daemon (monitor, worker, modules) opens by name in its
 * folders, in one table, and the one opener they all go through.
 *
 * A file is taken only when it is the daemon's own (tarn_own_file_verdict:
 * a regular file of root or the daemon's user that no one else may write,
 * the owner's private group excused; of one name where the kernel lets
 * other users link files they can not write), and read with the bound its
 * use gives. The start judges, before anything runs, the same rows the
 * opens use: a name can not be opened without a row, so none can be left
 * off the start's judgement. At use time a file that fails is skipped with
 * a line naming it, and the daemon serves on. */
#ifndef TARN_DAEMON_FILES_H
#define TARN_DAEMON_FILES_H

#ifdef __cplusplus
#include <stdio.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tarn_folder_rule.h"
#include "tarn_read_file.h"

/* Where a row's file lies. */
enum class tarn_place {
    given,    /* a path the caller names (the settings file of -f) */
    work,     /* the working folder */
    table,    /* the path table's folder (state, pid and monitor's log) */
    logs,     /* the log folders */
    guest,    /* a guest's folder, guests/<id>/, beside the working folder */
    store,    /* a guest's quarantine store, guests/<id>/quarantined/ */
    patterns, /* patterns/, beside the working folder */
};

/* What the file is to the daemon: how it is opened, what it may weigh,
 * and what an operator does with one that is refused. */
enum class tarn_use {
    settings, /* written by the operator, read: moved aside, written anew */
    key,      /* a secret, read: moved aside, laid anew by the agent */
    document, /* stored by the daemon from the agent's commands, read */
    list,     /* a list or table the daemon reads */
    pattern,  /* a pattern file the engine loads */
    mapping,  /* the enciphered feature-set mapping, read */
    made,     /* laid anew by the daemon (state, pid, dumps): removable */
    log,      /* appended to; history: moved aside, never removed */
    record,   /* a quarantine entry's record (.inf), read */
    copy,     /* a quarantine entry's enciphered copy (.qtn), read */
};

enum class tarn_file_id {
    settings,      /* qo_am.ini, or -f's */
    state,         /* qo_am.shm */
    pid,           /* qo_am.pid */
    agent_version, /* qo_agent.version */
    mapping,       /* feature_set_mapping.cfg */
    global_config, /* amgblcfg.xml */
    guest_config,  /* guests/<id>/amvmcfg.xml */
    guest_list,    /* qo_am-guest.ini */
    key,           /* qoa_symm.key */
    cdf_list,      /* BrambleListCDF.dat */
    udf_list,      /* BrambleListUDF.dat */
    engines,       /* engines.xml */
    dt_table,      /* dt.ini */
    dt_dump,       /* dt_kydt.dbg */
    pattern_info,  /* pattern.info */
    modules_dump,  /* modules.dmp, the modules' states */
    pattern,       /* patterns/<any> */
    engine_pattern, /* <prefix>NNN in the working folder, the engine's */
    log,           /* qo_am.log, qo_am-NN.log, qo_am-guest-<id>.log ... */
    qtn_record,    /* <id>.inf */
    qtn_copy,      /* <id>.qtn */
};

/* What a file read whole may weigh, by use (tarn_read_file.h has the
 * settings' and the version's). */
/* qoa_symm.key: the command channel's key, its 32 bytes. */
constexpr size_t kTarnKeyFileMax = 32;
/* A document stored from the agent's commands, and the mapping: as large as
 * the command channel's default body bound, so what it took reads back. */
constexpr size_t kTarnDocumentFileMax = size_t(64) << 20;
/* The installation's tables (engines.xml, dt.ini) and the guest list: a few
 * lines each. */
constexpr size_t kTarnTableFileMax = size_t(16) << 20;
/* The custom lists and the pattern files: the engine's bound on a pattern
 * file (XQ_PATTERN_FILE_MAX), which bounds the lists too. */
constexpr size_t kTarnPatternFileMax = size_t(512) << 20;
constexpr size_t kTarnListFileMax = kTarnPatternFileMax;
/* A quarantine entry's record: a path and a few fields. */
constexpr size_t kTarnRecordFileMax = size_t(64) << 10;

struct tarn_daemon_file {
    tarn_file_id id;
    const char *name; /* its name in its place, an fnmatch pattern */
    tarn_place place;
    tarn_use use;
    size_t bound;  /* what a read may take, bytes (0: not read whole) */
    bool at_start; /* judged by the start, before the fork */
    mode_t mode = 0644; /* what tarn_fopen_daemon_file lays it with */
};

/* Whether a name in a log folder is one of the daemon's logs: the log
 * (qo_am.log), its older files (qo_am-01.log, ...), a guest's log and its
 * older files (qo_am-guest-<id>.log, qo_am-guest-<id>-01.log); the log row's
 * pattern takes these and no other. */
bool tarn_daemon_log_name(const std::string &name);

/* The prefixes of the engine's pattern files ("<prefix>NNN", NNN three
 * digits, in the working folder: the engine's own, or links into patterns/
 * the command channel lays), and whether a name is one of them (of the
 * prefix given, or of any); the engine_pattern row's pattern takes these
 * and no other. */
const std::vector<std::string> &tarn_engine_pattern_prefixes(void);
bool tarn_engine_pattern_name(const std::string &name, const std::string &prefix = "");

/* The table, one row per id, in the order of the enum. */
const std::vector<tarn_daemon_file> &tarn_daemon_files(void);
const tarn_daemon_file &tarn_daemon_file_row(tarn_file_id id);

/* The row whose name and place fit a path in that place (nullptr: none). */
const tarn_daemon_file *tarn_daemon_file_find(tarn_place place, const std::string &name);

/* The functions below take a path relative to the current folder (the
 * working folder) too; their verdicts and lines name it from "/". */

/* Judges the file at path as the row's use takes it, without reading it:
 * what stands at the name (lstat; root's or the daemon's own link walked by
 * the folder rule), then the daemon's own file, then its size against the
 * bound. A fault `missing` where no one else could make it is the caller's
 * to take as "none there". */
tarn_verdict tarn_judge_daemon_file(tarn_file_id id, const std::string &path);

/* Why a file of the table is refused, naming it whatever failed: the
 * verdict's own line when the file (or what its link leads to) is at
 * fault, else "<file> is refused: <the link or folder on its way>". */
std::string tarn_daemon_file_why(const std::string &path, const tarn_verdict &verdict);

/* The one opener for reading: the file judged as opened (fstat of the
 * descriptor, so nothing can be swapped in between), read with the row's
 * bound. Refused: ok false, why names the file and what is wrong,
 * verdict says it structured. */
struct tarn_daemon_read {
    tarn_read_result read;
    tarn_verdict verdict;
    /* The names of the file read (0: not read). More than one: where the
     * kernel keeps users from linking files they can not write it passes,
     * but it may be a file of root's another user linked there while the
     * kernel let them: its content is used, never copied into a log. */
    unsigned long names = 0;
};
tarn_daemon_read tarn_read_daemon_file(tarn_file_id id, const std::string &path);

/* A read-only descriptor on the judged file, for callers that read it
 * themselves (the engine's pattern files): -1 with *verdict set when
 * refused. Close-on-exec. */
int tarn_open_daemon_file(tarn_file_id id, const std::string &path, tarn_verdict *verdict);

/* The one opener for writing: tarn_fopen_own's rules (tarn_own_file.h). */
FILE *tarn_fopen_daemon_file(tarn_file_id id, const std::string &path, const char *how);

#endif

#endif
