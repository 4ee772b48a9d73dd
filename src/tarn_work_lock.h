/* One daemon per working folder.
 *
 * A daemon holds an exclusive flock on a lock file of its working folder
 * (and of the folder of the shared state file, where that is another one)
 * for its whole life, whatever its mode: taken before it touches anything
 * there, held in daemon mode by the monitor and every worker it forks, and
 * kept across the exec of a restart in place. A second daemon that finds
 * the lock taken refuses to start.
 *
 * The lock file is one only the daemon's own user can open (mode 0600,
 * owned by it, never reached through a link): a lock that any local user
 * could open, such as one on the folder itself, would let that user keep
 * the daemon from starting.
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

enum class tarn_lock_outcome { taken, held_by_another, left_out };

/* Takes the lock file `path` (made, mode 0600, when missing): opened
 * without following a link and checked to be a regular file of the
 * effective user that no one else may open; any other file there is logged
 * and made anew. Taken: *fd is the descriptor (close on exec) through which
 * the lock is held. Held by another process: nothing is left open. With
 * `take_over`, an inherited descriptor holding the lock is taken over. A
 * lock file that can not be made or locked for another reason is logged
 * and left out: the lock guards against a second daemon, it does not stop
 * a daemon where locks do not work. */
tarn_lock_outcome tarn_take_lock_file(const std::string &path, bool take_over, int *fd);

/* Locks each folder's lock file (the same folder named twice is locked
 * once). Returns an empty text when every lock is held now, else the
 * folder whose lock another process holds; the locks taken so far are then
 * let go. */
std::string tarn_lock_folders(const std::vector<std::string> &folders);

/* The daemon's folders: the current folder (its working folder once the
 * options were applied) and the folder of the shared state file. */
std::string tarn_lock_work_folders(void);

/* The descriptors through which the folder locks are held: a restart in
 * place keeps them open across its exec. */
std::vector<int> tarn_work_lock_fds(void);

/* The folder a path lies in: "." for a bare name, "/" for a name at the top. */
std::string tarn_folder_of(const std::string &path);

/* Lets go of every lock taken (tests). */
void tarn_unlock_folders(void);

/* Says that another daemon holds `folder`: on standard error, and in the
 * log file `log_path` (when given) as a line of level 2 tagged `tag`
 * ("qo_am" or "qo_am-M"). */
void tarn_report_folder_in_use(const std::string &folder, const char *log_path, const char *tag);

#endif
