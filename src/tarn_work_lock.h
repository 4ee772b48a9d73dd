/* One daemon per working folder, and only in folders no one else can change.
 *
 * A daemon holds an exclusive flock on a lock file of its working folder
 * (and of the path table's folder, which holds the state file, the pid file
 * and the monitor's log, where that is another one) for its whole life,
 * whatever its mode: taken before it touches anything there, held in daemon
 * mode by the monitor and every worker it forks, and kept across the exec
 * of a restart in place. A second daemon that finds the lock taken refuses
 * to start. The lock of the pid file's folder is also what says whether
 * the pid file is stale: while it is free no daemon of that folder runs,
 * whatever process has the pid the file names.
 *
 * The lock file is one only the daemon's own user can open (mode 0600,
 * owned by it, never reached through a link; of one name where the kernel
 * lets other users link files they can not write): a lock that any
 * local user could open, such as one on the folder itself, would let that
 * user keep the daemon from starting. Whatever else stands at its name is
 * left where it is and the start refused, naming it: removing it by name
 * could remove a lock file another start has just made and locked. The
 * folders are ones only root or the daemon's user can write
 * (tarn_folder_unsafe), so nothing stands there that they did not put.
 * The folders' and files' judgement at the start is tarn_start_judge.h.
 *
 * A launcher that sets the folder up under the lock (scripts/run-daemon.sh)
 * hands it over, as the old image does across a restart in place: a
 * descriptor inherited on the same lock file, through which the lock is
 * held, counts as the daemon's own. (Only in the foreground: daemon mode
 * closes every inherited descriptor first.) */
#ifndef TARN_WORK_LOCK_H
#define TARN_WORK_LOCK_H

#include <string>
#include <vector>

/* The lock file's name in each folder locked; no other file of the daemon
 * starts with a dot. */
extern const char tarn_work_lock_name[];

enum class tarn_lock_outcome { taken, held_by_another, refused };

struct tarn_lock_result {
    tarn_lock_outcome outcome = tarn_lock_outcome::taken;
    std::string folder; /* the folder not locked, when not taken */
    std::string why;    /* refused: the lock file and why; held by another:
                           what to do about its lock file, when anything */
    bool by_daemon = true; /* held by another: whether by a daemon (else by
                              the process that why names, or one not seen) */
};

/* Locks each folder's lock file (the same folder named twice is locked
 * once). A lock file is made, mode 0600, when missing; it is opened without
 * following a link and must be a regular file of the effective user that no
 * one else may open, or the folder is refused (why says why), unless a
 * process holds its lock. A holder counts as a daemon by its user alone
 * (root or the effective user, whatever its program is called): then it is
 * held by another, and why names the holder and says to leave the file
 * while it runs. Held only by processes of other users (or ones not seen),
 * the file is laid anew (mode 0600, swapped in locked, the old name
 * removed) and the lock taken, said in a line on standard error with their
 * user (the file or its folder was open to others); held by another, not
 * by a daemon, only when that fails. An inherited
 * descriptor through which the lock is held is taken over (and made close
 * on exec). Unless all are taken, the locks taken so far are let go
 * again. */
tarn_lock_result tarn_lock_folders(const std::vector<std::string> &folders);

/* The daemon's folders: the current folder (its working folder once the
 * options were applied) and the path table's folder. */
std::vector<std::string> tarn_work_folders(void);
/* Set while the start judges a working folder that is missing (so never
 * entered): the folder it stands for, by name. */
extern std::string tarn_work_folder_missing;
tarn_lock_result tarn_lock_work_folders(void);

/* Empty when only root or the daemon's user can change what the folder
 * holds or where the path to it leads (the folder rule, tarn_folder_rule.h);
 * else the first component of the path that fails, why, and what to do
 * ("/x/y is writable by group or others (mode 775): make it writable only
 * by its owner (chmod go-w /x/y)"), to follow "the folder ". */
std::string tarn_folder_unsafe(const std::string &folder);

/* Appends a line of level 2 tagged `tag` ("[qo_am/2] | Error: <text> |
 * <where>") to the log file `log_path`, only when the log's folder passes
 * the folder rule. */
void tarn_log_refusal(const std::string &log_path, const char *tag, const std::string &text, const char *where);

/* The descriptors through which the folder locks are held: a restart in
 * place keeps them open across its exec. */
std::vector<int> tarn_work_lock_fds(void);

/* The folder a path lies in: "." for a bare name, "/" for a name at the top. */
std::string tarn_folder_of(const std::string &path);

/* Whether another process of root or the effective user holds the lock of
 * the folder (a daemon working in it), looked at without following a link
 * nor waiting; a lock held through a descriptor of this process (a restart
 * in place, a launcher's hand-over) is not another's, nor one held only by
 * processes of other users, whatever their programs are called, or by
 * processes this start can not see. *who (when given) names the holder as
 * /proc shows it, a daemon of ours first: "pid N (program, uid U)"; never
 * the pid file's word, which another user may have written. */
bool tarn_lock_held_elsewhere(const std::string &folder, std::string *who = nullptr);

/* Lets go of every lock taken (tests). */
void tarn_unlock_folders(void);

/* Says why the daemon does not start on a folder whose lock it did not take
 * ("another daemon is running on F", or, held by no daemon, "the lock of F
 * is held by another process"): on standard error, and in the log file `log_path` (when given) as a line
 * of level 2 tagged `tag` ("qo_am" or "qo_am-M"). */
void tarn_report_not_locked(const tarn_lock_result &r, const char *log_path, const char *tag);

#endif
