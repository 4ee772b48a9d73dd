/* One daemon per working folder: an exclusive flock on a lock file that
 * only the daemon's own user can open, in a folder only it (or root) can
 * change.
 *
 * The lock file is made once and never removed, by the daemon or by a
 * start: whatever stands at its name that is not such a file stays, and the
 * start is refused. A holder's lock is on the file at the path, which each
 * start checks again once it holds the lock. */
#include "tarn_work_lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_prefix.h"

const char tarn_work_lock_name[] = ".tarn.lock";

namespace {

struct Held {
    int fd;
    dev_t dev;
    ino_t ino;
};
std::vector<Held> g_held;

/* An inherited descriptor on the lock file through which the lock is
 * already held (or can be taken now): the launcher's or the old image's
 * hand-over. -1 when none. */
int inherited_holder(const struct stat &file, int own_fd)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        const long n = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || n < 0 || n == dirfd(d) || n == own_fd)
            continue;
        const int fd = static_cast<int>(n);
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

std::string format(const char *fmt, unsigned n)
{
    char text[128];
    snprintf(text, sizeof text, fmt, n);
    return text;
}

/* Empty for a file no other user can open, nor reach through another name;
 * else what it is. */
std::string not_a_lock_file(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (!S_ISREG(st.st_mode))
        return "a device";
    if (st.st_uid != geteuid())
        return format("a file of another user (uid %u)", static_cast<unsigned>(st.st_uid));
    if ((st.st_mode & 077) != 0)
        return format("a file others may open (mode %o)", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_nlink != 1)
        return format("a file of %u names", static_cast<unsigned>(st.st_nlink));
    return "";
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Whether another process holds the lock of the regular file `st` at path
 * (opened without following a link, let go at once). */
bool held_elsewhere(const std::string &path, const struct stat &st)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat now;
    /* Shared: two starts judging the same stray at once must not take
     * each other for its daemon, which holds it exclusively. */
    const bool held = fstat(fd, &now) == 0 && same_file(now, st) && flock(fd, LOCK_SH | LOCK_NB) != 0 &&
                      errno == EWOULDBLOCK;
    close(fd);
    return held;
}

/* A process that holds the flock of a file: through a descriptor of its
 * own on the file whose /proc/<pid>/fdinfo shows the lock. (/proc/locks
 * names only the process that took the lock, which may have ended while
 * the processes it handed the descriptor to hold the lock on.) */
struct LockHolder {
    long pid;
    std::string program; /* its comm */
    uid_t uid;           /* effective */
};

/* Its program name (comm) and effective user, read from /proc; false when
 * it can not be read. */
bool read_process(long pid, LockHolder *out)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    FILE *fp = fopen((dir + "/comm").c_str(), "re");
    if (!fp)
        return false;
    char line[256] = "";
    const bool named = fgets(line, sizeof line, fp) != nullptr;
    fclose(fp);
    if (!named)
        return false;
    out->pid = pid;
    out->program.assign(line, strcspn(line, "\n"));
    /* Any user names its own processes: nothing of it may reach a
     * terminal or the log as a control character. */
    for (char &c : out->program)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    fp = fopen((dir + "/status").c_str(), "re");
    if (!fp)
        return false;
    bool found = false;
    unsigned long real = 0, effective = 0;
    while (!found && fgets(line, sizeof line, fp))
        found = sscanf(line, "Uid: %lu %lu", &real, &effective) == 2;
    fclose(fp);
    out->uid = static_cast<uid_t>(effective);
    return found;
}

/* Whether the descriptor fd of process pid holds an flock. */
bool holds_flock(const std::string &pid_dir, const char *fd)
{
    FILE *fp = fopen((pid_dir + "/fdinfo/" + fd).c_str(), "re");
    if (!fp)
        return false;
    char line[256];
    bool held = false;
    while (!held && fgets(line, sizeof line, fp))
        held = strncmp(line, "lock:", 5) == 0 && strstr(line, " FLOCK ") != nullptr;
    fclose(fp);
    return held;
}

/* The processes this start can see (all, for root) that hold the flock of
 * the file st, by pid. */
std::vector<LockHolder> lock_holders(const struct stat &st)
{
    std::vector<long> pids;
    if (DIR *d = opendir("/proc")) {
        while (struct dirent *e = readdir(d)) {
            char *end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && pid > 0)
                pids.push_back(pid);
        }
        closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<LockHolder> holders;
    for (long pid : pids) {
        const std::string dir = "/proc/" + std::to_string(pid);
        DIR *d = opendir((dir + "/fd").c_str());
        if (!d)
            continue; /* ended, or not this user's to look at */
        bool holds = false;
        while (!holds) {
            struct dirent *e = readdir(d);
            if (!e)
                break;
            struct stat at;
            holds = e->d_name[0] != '.' && stat((dir + "/fd/" + e->d_name).c_str(), &at) == 0 &&
                    same_file(at, st) && holds_flock(dir, e->d_name);
        }
        closedir(d);
        LockHolder h;
        if (holds && read_process(pid, &h))
            holders.push_back(h);
    }
    return holders;
}

bool daemon_name(const std::string &name)
{
    return name == "tarn" || name == TARNPrefix::GetInstance()->GetProcessName();
}

/* The name of the program file a process runs; that of a file replaced
 * since (an upgrade under a running daemon) too. Empty when unseen. */
std::string program_file_name(long pid)
{
    char path[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    if (n <= 0)
        return "";
    std::string file(path, static_cast<size_t>(n));
    const std::string gone = " (deleted)";
    if (file.size() > gone.size() && file.compare(file.size() - gone.size(), gone.size(), gone) == 0)
        file.resize(file.size() - gone.size());
    return file.substr(file.rfind('/') + 1);
}

/* A daemon: called by one of the daemon's names (tarn, or qo_am as
 * installed) and running a program file of that name, whoever runs it. A
 * daemon of another user holds its lock as rightly as one of root's, and
 * moving its lock file would let a second daemon in: a holder that only
 * looks like one costs a wait, one taken for none a second daemon. A name
 * alone is anyone's to give a process (a set-user-id program run by a
 * link so called takes it). */
bool is_daemon(const LockHolder &h)
{
    return daemon_name(h.program) && daemon_name(program_file_name(h.pid));
}

/* What to do about a held lock file that is not the daemon's own (a
 * process of another user may have opened it, and may hold it once its
 * holder ends), and whether a daemon of ours holds it. Moving it away
 * while its daemon runs would let a second one in; once no daemon holds
 * it, it is a stray like any other. */
std::string held_lock_file_fix(const struct stat &st, bool *by_daemon)
{
    const std::vector<LockHolder> holders = lock_holders(st);
    *by_daemon = false;
    if (holders.empty())
        return "held by a process not seen here: leave it while that process runs; once it ended, move it out of "
               "the way";
    const LockHolder *named = &holders.front();
    for (const LockHolder &h : holders)
        if (is_daemon(h)) {
            named = &h;
            *by_daemon = true;
            break;
        }
    const std::string who = "held by pid " + std::to_string(named->pid) + " (" + named->program + ", uid " +
                            std::to_string(static_cast<unsigned long>(named->uid)) + ")";
    if (*by_daemon)
        return who + ": leave it while that process runs; once it ended, move it out of the way";
    return who + ", not the folder's daemon: move it out of the way";
}

tarn_lock_outcome refuse(std::string *why, const std::string &text)
{
    *why = text;
    return tarn_lock_outcome::refused;
}

std::string error_text(const char *what, const std::string &path, int err)
{
    return std::string("can not ") + what + " " + path + ": " + strerror(err);
}

tarn_lock_outcome take_lock_file(const std::string &path, int *out, std::string *why, bool *by_daemon)
{
    *out = -1;
    *by_daemon = true;
    /* A few rounds: the name may change between a look and the open. */
    for (int round = 0; round < 4; round++) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            /* Another user's lock file where this start is not root's: the
             * daemon of that user's, not a stray. */
            if (S_ISREG(st.st_mode) && st.st_uid != geteuid() && geteuid() != 0)
                return refuse(why, path + " belongs to uid " + std::to_string(st.st_uid) + " and this start runs as uid " +
                                       std::to_string(geteuid()));
            const std::string kind = not_a_lock_file(st);
            if (!kind.empty()) {
                /* The lock's verdict first: a running daemon's lock file
                 * whose mode or names were changed is still its lock, and
                 * moving it away would let a second daemon in. */
                if (S_ISREG(st.st_mode) && held_elsewhere(path, st)) {
                    *why = path + " is " + kind + ", " + held_lock_file_fix(st, by_daemon);
                    return tarn_lock_outcome::held_by_another;
                }
                return refuse(why, path + " is " + kind + ", not the daemon's lock file: move it out of the way");
            }
        } else if (errno != ENOENT) {
            return refuse(why, error_text("look at", path, errno));
        }
        /* Non-blocking: a FIFO put there meanwhile must not hold the start up. */
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP || err == EISDIR)
                continue; /* changed since the look: look again */
            return refuse(why, error_text("open", path, err));
        }
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return refuse(why, error_text("look at", path, err));
        }
        if (!not_a_lock_file(st).empty()) {
            close(fd);
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK) {
                close(fd);
                return refuse(why, error_text("lock", path, err));
            }
            const int handed = inherited_holder(st, fd);
            close(fd);
            if (handed < 0)
                return tarn_lock_outcome::held_by_another;
            /* Ours now; no program that the daemon runs keeps it. */
            fcntl(handed, F_SETFD, fcntl(handed, F_GETFD) | FD_CLOEXEC);
            *out = handed;
            return tarn_lock_outcome::taken;
        }
        struct stat now;
        if (lstat(path.c_str(), &now) == 0 && same_file(now, st)) {
            *out = fd;
            return tarn_lock_outcome::taken;
        }
        close(fd);
    }
    return refuse(why, path + " kept changing while the lock was taken");
}

tarn_lock_outcome lock_folder(const std::string &folder, std::string *why, bool *by_daemon)
{
    const std::string path = folder + "/" + tarn_work_lock_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        for (const Held &h : g_held)
            if (h.dev == st.st_dev && h.ino == st.st_ino)
                return tarn_lock_outcome::taken;
    int fd = -1;
    const tarn_lock_outcome o = take_lock_file(path, &fd, why, by_daemon);
    if (o == tarn_lock_outcome::taken && fstat(fd, &st) == 0)
        g_held.push_back({fd, st.st_dev, st.st_ino});
    else if (fd >= 0)
        close(fd);
    return o;
}

/* One line appended to a log file by name, as the monitor writes its own:
 * a running daemon may be writing the same file. */
void append_log_line(const char *log_path, const char *text)
{
    FILE *fp = tarn_log_fopen(log_path);
    if (!fp)
        return;
    if (tarn_log_message_t *msg = tarn_log_message_new(5, "log", text)) {
        tarn_log_format_log(fp, msg, 0, nullptr);
        tarn_log_message_free(msg);
    }
    fclose(fp);
}

} // namespace

tarn_lock_result tarn_lock_folders(const std::vector<std::string> &folders)
{
    tarn_lock_result r;
    for (const std::string &folder : folders) {
        r.outcome = lock_folder(folder, &r.why, &r.by_daemon);
        if (r.outcome != tarn_lock_outcome::taken) {
            r.folder = folder;
            tarn_unlock_folders();
            return r;
        }
    }
    return r;
}

std::vector<std::string> tarn_work_folders(void)
{
    char cwd[PATH_MAX];
    const std::string work = getcwd(cwd, sizeof cwd) ? cwd : ".";
    return {work, tarn_folder_of(TARNPrefix::GetInstance()->GetUnixSHMPath())};
}

tarn_lock_result tarn_lock_work_folders(void)
{
    return tarn_lock_folders(tarn_work_folders());
}

std::string tarn_folder_unsafe(const std::string &folder)
{
    /* Root may change anything anyway; anyone else who can change the
     * folder, or swap one on the path to it, would control what the daemon
     * reads, writes through and locks there. */
    return tarn_folder_refusal(folder);
}

namespace {

/* What a folder of the start is to the daemon: its advice, when the folder
 * itself fails, says what serves in its place. */
enum class Role { work, table, parent, guests, patterns, scanner, logs, program };

std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string resolved_name(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

std::string base_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string own(void)
{
    return geteuid() == 0 ? "root's own" : "uid " + std::to_string(geteuid()) + "'s own";
}

/* The rule's refusal split where it names the folder itself (by its name
 * or as it resolves): its head up to the advice ("/x is writable by group
 * or others (mode 1777)"), and whether the folder is shared (sticky or
 * set-group-id), another user's, or another user's link. */
struct OwnRefusal {
    enum Kind { none, shared, theirs, link, other } kind = none;
    std::string head;
    bool sticky = false; /* shared as /tmp: a folder of its own in it passes */
};

OwnRefusal own_refusal(const std::string &why, const std::string &folder)
{
    OwnRefusal r;
    for (const std::string &name : {without_trailing_slashes(folder), resolved_name(folder)}) {
        const std::string at = tarn_shown_name(name) + " is ";
        if (name.empty() || why.compare(0, at.size(), at) != 0)
            continue;
        const size_t end = why.find("): ", at.size());
        if (end == std::string::npos)
            continue;
        r.head = why.substr(0, end + 1);
        const std::string what = why.substr(at.size()), advice = why.substr(end + 3);
        struct stat st;
        r.sticky = stat(name.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) != 0;
        if (advice.rfind("others may put names in it", 0) == 0)
            r.kind = OwnRefusal::shared;
        else if (what.rfind("owned by another user", 0) == 0 && advice.rfind("what it holds", 0) == 0)
            r.kind = OwnRefusal::theirs;
        else if (what.rfind("a symbolic link of another user", 0) == 0)
            r.kind = OwnRefusal::link;
        else
            r.kind = OwnRefusal::other;
        return r;
    }
    return r;
}

const char kMapping[] = "the mapping feature_set_mapping.cfg";

/* A working folder one level below `below`, a folder of the daemon's user
 * that passes as the working folder's parent (made first when missing). */
std::string deeper_work_folder(const std::string &below, bool made)
{
    const std::string work = tarn_shown_name(below + "/am");
    /* Two folders made: the second only once the first was, so that one
     * another user put at the name meanwhile is never made in. */
    return "use a working folder one level deeper (mkdir -m 755 " +
           (made ? "" : tarn_shown_name(below) + " && mkdir -m 755 ") + work + "), put in it what it needs (" + kMapping +
           "), and start with -d " + work;
}

/* In place of a working folder that can not serve: a new one beside it,
 * where its parent may hold the working folder's neighbours, else in a
 * folder of its own there. */
std::string new_work_folder(const std::string &work)
{
    const std::string up = tarn_folder_of(work), name = base_name(work);
    std::string made = tarn_shown_name(work + ".new"), mkdir = made;
    if (!tarn_folder_refusal(up).empty()) {
        made = tarn_shown_name(work + ".d/" + name);
        mkdir = tarn_shown_name(work + ".d") + " && mkdir -m 755 " + made;
    }
    return "use a new working folder of " + own() + " (mkdir -m 755 " + mkdir +
           "), copy in only what you trust of the old one (" + kMapping + "), and start with -d " + made;
}

/* A folder whose name is fixed (by the path table, or beside the working
 * folder): replaced by a new one, never adopted with what others put there. */
std::string replace_folder(const std::string &folder)
{
    const std::string name = tarn_shown_name(folder), untrusted = tarn_shown_name(folder + ".untrusted");
    return "replace it with a new one of " + own() + " (mv " + name + " " + untrusted + " && mkdir -m 755 " + name +
           ") and copy in only what you trust of the old one";
}

/* The rule's refusal of one of the start's folders, with advice for what
 * the folder is to the daemon where the folder itself fails: the rule's own
 * advice ("use a folder of its own in it", "use one of root's own") would
 * lead to a folder refused again for the same reason. */
/* The rule's "chmod go-w" for a folder of the start, said of the folder
 * itself: closing it does not take out what others put in it meanwhile. */
std::string with_cleanup(const std::string &why, Role role, const OwnRefusal &r)
{
    const std::string close = ": make it writable only by its owner (";
    if (r.kind != OwnRefusal::other || why.compare(r.head.size(), close.size(), close) != 0)
        return why;
    const bool judged = role == Role::work || role == Role::table || role == Role::logs;
    return why + ", then remove from it what you did not put there" +
           (judged ? ": the start refuses a file the daemon uses there that is not " + own() : std::string());
}

std::string advise(const std::string &why, Role role, const std::string &folder, const std::string &work)
{
    const OwnRefusal r = own_refusal(why, folder);
    const bool unserving = r.kind == OwnRefusal::shared || r.kind == OwnRefusal::theirs;
    const std::string name = without_trailing_slashes(folder), at = resolved_name(folder);
    switch (role) {
    case Role::work:
        if (unserving && at != "/")
            return r.head + ": the daemon can not work in it; " + new_work_folder(at);
        break;
    case Role::table:
        if (unserving)
            return r.head + ": it is the path table's folder (the state file, the pid file, the monitor's log), fixed "
                            "by QOA_ROOT or the build, not by -d; " +
                   replace_folder(tarn_folder_of(TARNPrefix::GetInstance()->GetUnixSHMPath())) + " (" + kMapping +
                   ", qo_am.ini)";
        break;
    case Role::parent:
        if (r.kind == OwnRefusal::shared && r.sticky)
            return r.head + ": it is the working folder's parent, which holds the event sockets, guests/ and patterns/; " +
                   deeper_work_folder(work, true);
        break;
    case Role::guests:
    case Role::patterns:
        if (unserving || r.kind == OwnRefusal::link)
            return r.head + ": it is the folder beside the working folder that holds " +
                   (role == Role::guests ? "the guests' folders and stores" : "the pattern files") + "; " +
                   replace_folder(name);
        break;
    case Role::scanner:
        if (unserving || r.kind == OwnRefusal::link)
            return r.head + ": it is a folder in the working folder where the scanner makes its copies of the files "
                            "it cleans and reads them back; " +
                   replace_folder(name);
        break;
    case Role::logs:
        if (r.kind == OwnRefusal::shared && r.sticky)
            return r.head + ": others may put names in it; use a log folder of its own in it (-g " +
                   tarn_shown_name(at + "/logs") + ", which the start makes)";
        /* Shared by its group (set-group-id): a log folder made in it is
         * refused on the way, as its group can replace it. */
        if (r.kind == OwnRefusal::shared)
            return r.head + ": its group can replace anything below it; it can not serve: choose a log folder outside it";
        /* Adopted, it would keep what that user left in it: a new one
         * beside it, whose parent passed on the way. */
        if (r.kind == OwnRefusal::theirs)
            return r.head + ": what it holds is that user's choice; use a log folder of " + own() + " beside it (-g " +
                   tarn_shown_name(at + ".new") + ", which the start makes)";
        break;
    case Role::program:
        if (unserving)
            return r.head + ": it holds what the daemon runs and loads, laid by the installation; it can not serve: "
                            "install the daemon in folders of " +
                   own();
        break;
    }
    return with_cleanup(why, role, r);
}

struct StartFolder {
    std::string folder;
    Role role;
};

std::string first_refusal(const std::vector<StartFolder> &folders, const std::string &work)
{
    for (const StartFolder &f : folders) {
        const std::string why = tarn_folder_unsafe(f.folder);
        if (!why.empty())
            return advise(why, f.role, f.folder, work);
    }
    return "";
}

} // namespace

std::string tarn_new_work_folder_refusal(const std::string &folder, bool *parent_missing)
{
    *parent_missing = false;
    const std::string name = without_trailing_slashes(folder), up = tarn_folder_of(name);
    struct stat st;
    if (stat(up.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        /* Nothing can be made there: what to do is to make the folder
         * missing on the way, or to give another path. */
        *parent_missing = true;
        const std::string why = tarn_folder_path_refusal(up);
        return why.empty() ? up + " is missing" : why;
    }
    /* As the start will judge it, once made: its parent holds the working
     * folder's neighbours. */
    const std::string why = tarn_folder_unsafe(up);
    const OwnRefusal r = own_refusal(why, up);
    const std::string role = ": it would be the working folder's parent, which holds the event sockets, guests/ and "
                             "patterns/; ";
    if (r.kind == OwnRefusal::shared && r.sticky)
        return r.head + role + deeper_work_folder(resolved_name(up) + "/" + base_name(name), false);
    /* Shared by its group: whoever may write it can replace a folder made in it. */
    if (r.kind == OwnRefusal::shared)
        return r.head + role + "its group can replace anything below it; choose a folder outside it";
    return why;
}

std::string tarn_daemon_folders_unsafe(const std::string &given)
{
    const std::vector<std::string> work = tarn_work_folders();
    /* The path table's folder is used whatever -d says: a working folder
     * that is that folder is fixed as it is. */
    const Role as_work = resolved_name(work[0]) == resolved_name(work[1]) ? Role::table : Role::work;
    std::vector<StartFolder> folders{{given, as_work}, {work[0], as_work}, {work[1], Role::table}};
    std::string why = first_refusal(folders, work[0]);
    if (!why.empty())
        return why;
    folders.clear();
    /* A log folder given that is missing is made once everything else
     * passed, so a refused start leaves nothing behind; as -d makes the
     * working folder, and before the daemon could write there: a folder left
     * missing could be made later by anyone who may write its parent, with
     * names in it for the log to be written through. */
    std::string logs;
    bool make_logs = false;
    if (tarn_log_path) {
        logs = without_trailing_slashes(tarn_log_path);
        struct stat st;
        if (lstat(logs.c_str(), &st) != 0 && errno == ENOENT) {
            why = tarn_folder_path_refusal(tarn_folder_of(logs));
            if (!why.empty())
                return why;
            make_logs = true;
        } else {
            folders.push_back({logs, Role::logs});
        }
    }
    /* The modules' folders beside the working folder ("../"): the agent's
     * event sockets, the guests' folders with their stores, and the pattern
     * files linked into the working folder. Those that are missing are
     * checked by the modules as they make or use them. */
    const std::string up = tarn_folder_of(work[0]);
    folders.push_back({up, Role::parent});
    for (const char *name : {"guests", "patterns"}) {
        const std::string f = up == "/" ? std::string("/") + name : up + "/" + name;
        struct stat st;
        if (lstat(f.c_str(), &st) == 0)
            folders.push_back({f, name[0] == 'g' ? Role::guests : Role::patterns});
    }
    /* The scanner's folders in the working folder: the copy of a file it
     * cleans is made there and read back by its name, into the scanned
     * file. One that is missing is made by the scanner in the working
     * folder, where no one else can make it first. */
    for (const char *name : {"zenta", "zenta/tmp", "zenta/hospital", "zenta/extract", "zenta/log"}) {
        const std::string f = work[0] + "/" + name;
        struct stat st;
        if (lstat(f.c_str(), &st) == 0)
            folders.push_back({f, Role::scanner});
    }
    /* The program folders, whose scripts and modules run as the daemon
     * (each file is judged again as it is run or loaded). One that is
     * missing has nothing to run. */
    for (const std::string &f : {TARNPrefix::GetInstance()->GetBinDir(), TARNPrefix::GetInstance()->GetLibDir()}) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0 || errno != ENOENT)
            folders.push_back({f, Role::program});
    }
    why = first_refusal(folders, work[0]);
    if (!why.empty())
        return why;
    /* What a module pulls in from the library folder (its search path
     * leads there) is loaded unjudged: every file there must pass as the
     * modules do. */
    const std::string lib = TARNPrefix::GetInstance()->GetLibDir();
    if (DIR *d = opendir(lib.c_str())) {
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            struct stat st;
            if (stat((lib + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            bool missing = false;
            why = tarn_file_refusal(lib + name, &missing);
            if (!why.empty() && !missing)
                return tarn_folder_of(lib + name) + " holds a file the daemon may load that fails the rule: " + why;
        }
    }
    if (make_logs) {
        if (mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST)
            return logs + " can not be made: " + strerror(errno);
        return first_refusal({{logs, Role::logs}}, work[0]);
    }
    return "";
}

namespace {

/* What a file the daemon uses by a fixed name is to it: one it makes anew
 * when missing, settings someone wrote, or the mapping, without which no
 * start serves and which no one writes by hand (it is enciphered). */
enum class FileKind { made, settings, mapping };

struct FixedFile {
    std::string path;
    FileKind kind;
    bool log; /* reached as the logger reaches it, through the links it follows */
};

/* Never mended in place: what another user wrote, or may still write
 * through a descriptor they hold, stays in it whatever its owner or mode
 * becomes; and a second name is another user's link to it. */
std::string file_advice(const std::string &file, FileKind kind)
{
    const std::string name = tarn_shown_name(file);
    if (kind == FileKind::made)
        return "remove it (rm " + name + "); the start makes a new one";
    if (kind == FileKind::mapping)
        return "replace it with one of " + own() + ": move it aside (mv " + name + " " +
               tarn_shown_name(file + ".untrusted") + ") and put a trusted copy of " + kMapping +
               " in its place (the installation's; scripts/run-daemon.sh BUILD ROOT lays the build's)";
    return "replace it with one of " + own() + ": move it aside (mv " + name + " " +
           tarn_shown_name(file + ".untrusted") + ") and write it anew with only what you trust of it";
}

/* The daemon's log files in a folder: its log, the log's older files
 * (qo_am-01.log, ...) and the guests' logs (qo_am-guest-<uuid>.log) with
 * theirs. */
bool log_file_name(const std::string &name)
{
    const std::string stem = TARNPrefix::GetInstance()->GetProcessName(), ext = ".log";
    if (name == stem + ext)
        return true;
    if (name.size() <= stem.size() + 1 + ext.size() || name.compare(0, stem.size() + 1, stem + "-") != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    const std::string mid = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    return mid.rfind("guest-", 0) == 0 || std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void add_log_files(const std::string &folder, std::vector<FixedFile> *files)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (log_file_name(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        files->push_back({folder + "/" + name, FileKind::made, true});
}

/* A missing file is looked for by its name later (the settings file at
 * each worker's start): empty only where no one else could put it there,
 * that is when the nearest folder on its path that exists passes as a
 * folder written in (-f /tmp/qo_am.ini does not). */
std::string missing_file(const std::string &file)
{
    std::string up = tarn_folder_of(file);
    struct stat st;
    while (lstat(up.c_str(), &st) != 0 && errno == ENOENT && up != tarn_folder_of(up))
        up = tarn_folder_of(up);
    const std::string why = tarn_folder_refusal(up);
    if (why.empty())
        return "";
    return tarn_shown_name(file) + " is missing, and another user could make it: " + why;
}

/* Empty when the file is missing where no one else could make it, the daemon's own, or something the place
 * that uses it refuses or replaces itself (a FIFO or folder at the name, a
 * log's link the logger does not follow); else why not and what to do. */
std::string judge_file(const FixedFile &f)
{
    std::string at = f.path;
    if (f.log && (at = tarn_log_file_behind(f.path, nullptr)).empty())
        return "";
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 && errno == ENOENT)
        return missing_file(at);
    if (lstat(at.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return "";
    bool missing = false;
    const std::string why = tarn_file_refusal(at, &missing, true);
    if (why.empty() || missing)
        return "";
    /* Root's own links that lead to a FIFO or a device: the place that
     * reads or writes the file refuses it with its own line, as it does
     * one standing at the name itself. */
    const std::string not_regular = " is not a regular file";
    if (why.size() > not_regular.size() &&
        why.compare(why.size() - not_regular.size(), not_regular.size(), not_regular) == 0)
        return "";
    const std::string shown = tarn_shown_name(at) + " is ";
    if (S_ISLNK(st.st_mode) && why.rfind(shown + "a symbolic link of another user", 0) == 0)
        return why.substr(0, why.find("): ") + 1) + ": " + file_advice(at, f.kind);
    const std::string what = S_ISREG(st.st_mode) ? tarn_own_file_why(st) : "";
    if (!what.empty() && why.rfind(shown, 0) == 0)
        return shown + what + ": " + file_advice(at, f.kind);
    return why;
}

} // namespace

std::string tarn_daemon_files_unsafe(const std::string &settings_file)
{
    const std::vector<std::string> work = tarn_work_folders();
    const TARNPrefix *prefix = TARNPrefix::GetInstance();
    std::vector<FixedFile> files;
    if (!settings_file.empty())
        files.push_back({settings_file, FileKind::settings, false});
    for (const std::string &made : {prefix->GetUnixSHMPath(), prefix->GetPidFile(), prefix->GetAgentVersionFilePath()})
        files.push_back({made, FileKind::made, false});
    /* What the core and the modules read by name in the working folder:
     * the mapping, the stored global settings, the guest list the logger
     * follows, the scanner's lists and tables. */
    files.push_back({work[0] + "/feature_set_mapping.cfg", FileKind::mapping, false});
    for (const char *name : {"amgblcfg.xml", "qo_am-guest.ini", "BrambleListCDF.dat",
                             "BrambleListUDF.dat", "engines.xml", "dt.ini"})
        files.push_back({work[0] + "/" + name, FileKind::settings, false});
    /* What the scanner writes there and the agent reads back. */
    for (const char *name : {"pattern.info", "dt_kydt.dbg"})
        files.push_back({work[0] + "/" + name, FileKind::made, false});
    /* The logs: the worker's in the log folder (given, else the working
     * folder), the monitor's in the log folder given, else in the path
     * table's folder. */
    const std::string logs = tarn_log_path ? without_trailing_slashes(tarn_log_path) : work[0];
    add_log_files(logs, &files);
    if (!tarn_log_path && resolved_name(work[1]) != resolved_name(work[0]))
        add_log_files(work[1], &files);
    for (const FixedFile &f : files)
        if (std::string why = judge_file(f); !why.empty())
            return why;
    return "";
}

void tarn_log_refusal(const std::string &log_path, const char *tag, const std::string &text, const char *where)
{
    const int level = 2;
    if (!(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << level)))
        return;
    if (!tarn_folder_unsafe(tarn_folder_of(log_path)).empty())
        return;
    char line[TARN_LOG_TEXT_MAX];
    snprintf(line, sizeof line, "[%s/%d] | Error: %s | %s", tag, level, text.c_str(), where);
    append_log_line(log_path.c_str(), line);
}

std::string tarn_folder_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<int> tarn_work_lock_fds(void)
{
    std::vector<int> fds;
    for (const Held &h : g_held)
        fds.push_back(h.fd);
    return fds;
}

void tarn_unlock_folders(void)
{
    for (const Held &h : g_held)
        close(h.fd);
    g_held.clear();
}

void tarn_report_not_locked(const tarn_lock_result &r, const char *log_path, const char *tag)
{
    const bool held = r.outcome == tarn_lock_outcome::held_by_another;
    if (held && !r.by_daemon)
        fprintf(stderr, "tarn: the lock of %s is held by another process; not starting. %s.\n", r.folder.c_str(),
                r.why.c_str());
    else if (held && !r.why.empty())
        fprintf(stderr, "tarn: another daemon is running on %s; not starting. %s.\n", r.folder.c_str(), r.why.c_str());
    else if (held)
        fprintf(stderr, "tarn: another daemon is running on %s; not starting.\n", r.folder.c_str());
    else
        fprintf(stderr, "tarn: can not take the lock of %s: %s; not starting.\n", r.folder.c_str(), r.why.c_str());
    fflush(stderr);
    const int level = 2;
    if (!log_path || !(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << level)))
        return;
    /* One line appended as the monitor writes its own: a running daemon
     * keeps writing the same file. */
    char text[TARN_LOG_TEXT_MAX];
    if (held && !r.by_daemon)
        snprintf(text, sizeof text,
                 "[%s/%d] | Error: the lock of %s is held by another process: %s, exiting | %s:%d:%s", tag, level,
                 r.folder.c_str(), r.why.c_str(), __FILE__, __LINE__, __func__);
    else if (held)
        snprintf(text, sizeof text,
                 "[%s/%d] | Error: another qo_am is running on %s (it holds the folder's lock), exiting | %s:%d:%s",
                 tag, level, r.folder.c_str(), __FILE__, __LINE__, __func__);
    else
        snprintf(text, sizeof text, "[%s/%d] | Error: can not take the lock of %s: %s, exiting | %s:%d:%s", tag,
                 level, r.folder.c_str(), r.why.c_str(), __FILE__, __LINE__, __func__);
    append_log_line(log_path, text);
}
