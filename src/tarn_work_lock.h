/* One daemon per working folder.
 *
 * A daemon holds an exclusive flock on its working folder itself (and on
 * the folder of the shared state file, where that is another one) for its
 * whole life, whatever its mode: taken before it touches anything there,
 * held in daemon mode by the monitor and every worker it forks (a restart
 * keeps the lock it inherits), and let go by the end of the last of them
 * or by an exec (the descriptors close on exec). A second daemon that finds
 * the lock taken refuses to start. A launcher that sets the folder up under
 * the lock (scripts/run-daemon.sh) hands it over: a descriptor inherited
 * from it on the same folder, through which the lock is held, counts as the
 * daemon's own. (Only in the foreground: daemon mode closes every inherited
 * descriptor first.) */
#ifndef TARN_WORK_LOCK_H
#define TARN_WORK_LOCK_H

#include <string>
#include <vector>

/* Locks each folder (the same folder named twice is locked once). Returns
 * an empty text when every lock is held now, else the folder whose lock
 * another process holds; the locks taken so far are then let go. A folder
 * that cannot be opened or locked for another reason is logged and left
 * out: the lock guards against a second daemon, it does not stop a daemon
 * where locks do not work. */
std::string tarn_lock_folders(const std::vector<std::string> &folders);

/* The daemon's folders: the current folder (its working folder once the
 * options were applied) and the folder of the shared state file. */
std::string tarn_lock_work_folders(void);

/* Lets go of every lock taken (tests). */
void tarn_unlock_folders(void);

/* Says that another daemon holds `folder`: on standard error, and in the
 * log file `log_path` (when given) as a line of level 2 tagged `tag`
 * ("qo_am" or "qo_am-M"). */
void tarn_report_folder_in_use(const std::string &folder, const char *log_path, const char *tag);

#endif
