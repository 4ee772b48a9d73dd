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
 * working folder must exist: exits 7 where it is missing and nothing the
 * start judges before it refuses. Exits 1 when a folder is refused, 5 when only
 * files are (those a script lays anew, it may lay before the daemon judges
 * them again), 6 when it can not read a folder whose names it judges (a
 * root of another user's, as root's guests' folders of mode 700 are to
 * anyone else): it says which, rather than pass what it could not see.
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
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_prefix.h"
#include "tarn_start_enter.h"
#include "tarn_start_judge.h"
#include "tarn_work_lock.h"

namespace {

/* A folder that stands at `path`, or one root's or this user's own link
 * there leads to: never one through another user's link (the start
 * refuses that link, it lists nothing through it), and never what is no
 * folder (the start passes over such entries). */
bool folder_at(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()))
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return S_ISDIR(st.st_mode);
}

/* The first folder the start judges the names in that this user can not
 * read, with why; "" when it reads them all. Only a folder counts: a name
 * missing, or holding another user's link, a file or a FIFO, has no names
 * to judge. */
std::string unread_folder(const std::string &work, std::string *why)
{
    std::vector<std::string> folders{work, TARNPrefix::GetInstance()->GetLibDir()};
    const std::string up = tarn_folder_of(work), guests = tarn_path_join(up, "guests");
    folders.push_back(up);
    folders.push_back(tarn_path_join(up, "patterns"));
    folders.push_back(guests);
    if (DIR *d = folder_at(guests) ? opendir(guests.c_str()) : nullptr) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' && folder_at(tarn_path_join(guests, e->d_name))) {
                folders.push_back(tarn_path_join(guests, e->d_name));
                folders.push_back(tarn_path_join(tarn_path_join(guests, e->d_name), "quarantined"));
            }
        closedir(d);
    }
    for (const std::string &f : folders) {
        if (!folder_at(f))
            continue;
        if (DIR *d = opendir(f.c_str())) {
            closedir(d);
            continue;
        }
        *why = strerror(errno);
        return tarn_without_trailing_slashes(f);
    }
    return "";
}

int start(const char *root)
{
    setenv("QOA_ROOT", root, 1);
    /* Its verdict alone on the output: none of the daemon's log lines. */
    __atomic_store_n(&tarn_log_mask, 0, __ATOMIC_RELAXED);
    TARNPrefix::GetInstance()->Init();
    const std::string work = TARNPrefix::GetInstance()->GetWorkDir();
    /* As the daemon says it before it enters the folder. */
    if (const std::vector<std::string> lines = tarn_start_before_entering(work, TARNPrefix::GetInstance()->GetConfigIni());
        !lines.empty()) {
        for (const std::string &line : lines)
            printf("%s\n", line.c_str());
        return 1;
    }
    if (chdir(work.c_str()) != 0) {
        const int err = errno;
        printf("the folder %s can not be entered: %s; not starting.\n", tarn_shown_name(work).c_str(), strerror(err));
        return err == ENOENT ? 7 : 1;
    }
    /* One reading of the account databases for every folder judged. */
    tarn_accounts_snapshot accounts;
    /* The whole refusal, folders and the files in them, as the start
     * gives it: one advice followed leads to a start. */
    const tarn_start_refusal r = tarn_start_refusal_of(work, TARNPrefix::GetInstance()->GetConfigIni());
    /* What it could not read it did not judge: no verdict is given for it,
     * least of all that it passes. */
    std::string why;
    if (const std::string unread = unread_folder(tarn_without_trailing_slashes(work), &why); !unread.empty()) {
        struct stat st;
        const std::string owner = stat(unread.c_str(), &st) != 0 ? "its owner"
                                  : st.st_uid == 0               ? "root"
                                                                 : "uid " + std::to_string(st.st_uid);
        printf("the root %s can not be judged by uid %lu: the folder %s can not be read (%s); run the check as %s, "
               "or lay a root of your own; not starting.\n",
               tarn_shown_name(root).c_str(), static_cast<unsigned long>(geteuid()), tarn_shown_name(unread).c_str(),
               why.c_str(), owner.c_str());
        return 6;
    }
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
