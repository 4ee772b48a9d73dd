/* tarn_folder_check folder|path|file PATH: the daemon's folder rule
 * (tarn_folder_rule.h) for the run scripts, so that they judge by the same
 * code. Prints the refusal, or nothing; exits 0 when PATH passes, 1 when it
 * is refused, 2 on a wrong call.
 *
 * tarn_folder_check start ROOT: the daemon's own judgement of its folders
 * on the root ROOT (QOA_ROOT), each with its role, and of the files in them
 * (the settings file the daemon takes without -f), as a start on it makes
 * it before anything is touched: its whole refusal (each line as the daemon says it
 * after "tarn: ", the last ending "; not starting."), so that the scripts
 * give the daemon's advice, never one that leads to the same refusal. The
 * working folder must exist. Exits 1 when a folder is refused, 5 when only
 * files are (those a script lays anew, it may lay before the daemon judges
 * them again).
 *
 * tarn_folder_check lock FOLDER: the daemon's verdict on the folder's lock
 * (tarn_lock_folders, the folder judged first), the lock let go at once for
 * the script to take on its own descriptor: exits 0 when it can be taken
 * (laid anew where only other users' processes held it), 1 when a daemon
 * (a process of root or this user) holds it, 4 when another process does
 * and the file could not be laid anew, 3 when refused;
 * prints what to do about its lock file, or why, when anything. A
 * descriptor inherited on the lock file that holds the lock counts as the
 * caller's own, as for the daemon. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_prefix.h"
#include "tarn_start_judge.h"
#include "tarn_work_lock.h"

namespace {

int start(const char *root)
{
    setenv("QOA_ROOT", root, 1);
    /* Its verdict alone on the output: none of the daemon's log lines. */
    __atomic_store_n(&tarn_log_mask, 0, __ATOMIC_RELAXED);
    TARNPrefix::GetInstance()->Init();
    const std::string work = TARNPrefix::GetInstance()->GetWorkDir();
    if (chdir(work.c_str()) != 0) {
        printf("the folder %s can not be entered: %s; not starting.\n", tarn_shown_name(work).c_str(), strerror(errno));
        return 1;
    }
    /* One reading of the account databases for every folder judged. */
    tarn_accounts_snapshot accounts;
    /* The whole refusal, folders and the files in them, as the start
     * gives it: one advice followed leads to a start. */
    const tarn_start_refusal r = tarn_start_refusal_of(work, TARNPrefix::GetInstance()->GetConfigIni());
    if (r.empty())
        return 0;
    for (const std::string &line : r.lines())
        printf("%s\n", line.c_str());
    const bool folders = std::any_of(r.items.begin(), r.items.end(), [](const tarn_start_item &i) { return !i.file; });
    return folders ? 1 : 5;
}

int lock(const char *folder)
{
    const std::string why = tarn_folder_refusal(folder);
    if (!why.empty()) {
        printf("the folder %s\n", why.c_str());
        return 3;
    }
    const tarn_lock_result r = tarn_lock_folders({folder});
    tarn_unlock_folders();
    if (!r.why.empty())
        printf("%s\n", r.why.c_str());
    switch (r.outcome) {
    case tarn_lock_outcome::taken:
        return 0;
    case tarn_lock_outcome::held_by_another:
        return r.by_daemon ? 1 : 4;
    case tarn_lock_outcome::refused:
        break;
    }
    return 3;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "start") == 0 && *argv[2])
        return start(argv[2]);
    if (argc == 3 && strcmp(argv[1], "lock") == 0 && *argv[2])
        return lock(argv[2]);
    if (argc != 3 || !*argv[2]) {
        fprintf(stderr, "usage: tarn_folder_check folder|path|file PATH, start ROOT or lock FOLDER\n");
        return 2;
    }
    std::string why;
    if (strcmp(argv[1], "folder") == 0)
        why = tarn_folder_refusal(argv[2]);
    else if (strcmp(argv[1], "path") == 0)
        why = tarn_folder_path_refusal(argv[2]);
    else if (strcmp(argv[1], "file") == 0)
        why = tarn_file_refusal(argv[2]);
    else {
        fprintf(stderr, "tarn_folder_check: no rule '%s': folder, path, file, start or lock\n", argv[1]);
        return 2;
    }
    if (why.empty())
        return 0;
    printf("%s\n", why.c_str());
    return 1;
}
