/* One daemon per working folder: an exclusive flock on a lock file that
 * only the daemon's own user can open, in a folder only it (or root) can
 * change.
 *
 * The lock file is made once and kept: whatever stands at its name that is
 * not such a file stays, and the start is refused, unless only processes
 * of other users hold its lock (they opened it while it was open to
 * others): then it is laid anew in one swap, and their lock holds the old
 * file alone. A holder's lock is on the file at the path, which each start
 * checks again once it holds the lock. */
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
#include <sys/sysmacros.h>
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

/* Whether this process has a descriptor on the file: a lock it holds,
 * kept across a restart in place or handed down by its caller. */
bool own_descriptor_on(const struct stat &file)
{
    bool own = false;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            struct stat at;
            if (e->d_name[0] != '.' && stat(("/proc/self/fd/" + std::string(e->d_name)).c_str(), &at) == 0 &&
                at.st_dev == file.st_dev && at.st_ino == file.st_ino)
                own = true;
        }
        closedir(d);
    }
    return own;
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
    /* A second name only its user or root could have made, where the
     * kernel keeps others from linking files they can not write (a
     * `cp -al` backup of the folder): its own still. */
    if (tarn_names_shared(st))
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
    /* A process another user started keeps their real uid through a
     * set-user-ID program of root's it ran (passwd waiting for input, an
     * inherited descriptor on the lock file): theirs, not a daemon's. */
    const uid_t me = geteuid();
    out->uid = static_cast<uid_t>(real != 0 && real != me ? real : effective);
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
            /* Relative to the folder read: a look at every descriptor of
             * every process, the cost of a start that finds its lock held. */
            holds = e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &at, 0) == 0 && same_file(at, st) &&
                    holds_flock(dir, e->d_name);
        }
        closedir(d);
        LockHolder h;
        if (holds && read_process(pid, &h))
            holders.push_back(h);
    }
    return holders;
}

/* A holder that may be a daemon working in the folder: a process of root
 * or of this start's user, whatever its program is called. Any other user
 * who could open the file (while it was open to others) may hold its lock
 * under any name; only the daemon's user and root can run its daemon. */
bool daemons_user(const LockHolder &h)
{
    return h.uid == 0 || h.uid == geteuid();
}

/* The holder to name: a daemon of ours first, else the first seen. */
const LockHolder *named_holder(const std::vector<LockHolder> &holders, bool *by_daemon)
{
    *by_daemon = false;
    if (holders.empty())
        return nullptr;
    for (const LockHolder &h : holders)
        if (daemons_user(h)) {
            *by_daemon = true;
            return &h;
        }
    return &holders.front();
}

std::string holder_words(const LockHolder &h)
{
    return "pid " + std::to_string(h.pid) + " (" + tarn_shown_name(h.program) + ", uid " +
           std::to_string(static_cast<unsigned long>(h.uid)) + ")";
}

/* What to do about a held lock file: left while a process of root or the
 * daemon's user holds it (moving it away would let a second daemon in),
 * else moved out of the way. *by_daemon says which. */
std::string held_lock_file_fix(const std::vector<LockHolder> &holders, bool *by_daemon)
{
    const LockHolder *named = named_holder(holders, by_daemon);
    if (!named)
        return "held by a process not seen here: leave it while that process runs; once it ended, move it out of "
               "the way";
    const std::string who = "held by " + holder_words(*named);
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

/* Whether the lock of the file st is held by no process that may be a
 * daemon: only by processes of other users, or by ones this start can not
 * see (the daemon's user sees its own). */
bool held_by_others_only(const std::vector<LockHolder> &holders)
{
    return std::none_of(holders.begin(), holders.end(), daemons_user);
}

/* The users of the processes that held the lock of the file st, other
 * than root and this start's: those of the holders seen, else (a start that
 * is not root sees no other user's descriptors) that of the process that
 * took the lock, as /proc/locks names it, while it runs. Empty when none is
 * known. */
std::vector<uid_t> other_holders_users(const std::vector<LockHolder> &holders, const struct stat &st)
{
    std::vector<uid_t> users;
    const auto add = [&](uid_t uid) {
        if (uid != 0 && uid != geteuid() && std::find(users.begin(), users.end(), uid) == users.end())
            users.push_back(uid);
    };
    for (const LockHolder &h : holders)
        add(h.uid);
    if (!holders.empty())
        return users;
    FILE *fp = fopen("/proc/locks", "re");
    if (!fp)
        return users;
    char line[256];
    while (fgets(line, sizeof line, fp)) {
        /* "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's
         * line has "->" after the number and holds nothing. */
        char type[16] = "";
        long pid = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long ino = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", type, &pid, &major_no, &minor_no, &ino) != 5 ||
            strcmp(type, "FLOCK") != 0 || pid <= 0 || ino != st.st_ino || major_no != major(st.st_dev) ||
            minor_no != minor(st.st_dev))
            continue;
        LockHolder h;
        if (read_process(pid, &h))
            add(h.uid);
    }
    fclose(fp);
    return users;
}

/* Says on standard error that the lock file at path was laid anew, and
 * who held the old one: another user could open it, so the file or its
 * folder was open to others, which the operator is to know. */
void say_laid_anew(const std::string &path, const std::vector<LockHolder> &holders, const struct stat &old)
{
    const std::vector<uid_t> users = other_holders_users(holders, old);
    std::string who = users.size() > 1 ? "other users (uid " : "another user";
    if (users.size() == 1)
        who += " (uid ";
    for (size_t i = 0; i < users.size(); i++)
        who += (i ? ", " : "") + std::to_string(static_cast<unsigned long>(users[i]));
    if (!users.empty())
        who += ")";
    fprintf(stderr, "tarn: the lock file %s was laid anew because %s held it open: the file or its folder was open to "
                    "others.\n",
            tarn_shown_name(path).c_str(), who.c_str());
    fflush(stderr);
}

enum class laid { taken, changed, failed };

/* Lays the lock file anew at path in place of `judged`, whose lock only
 * processes of other users hold: a new file (0600, made here, never
 * through a link) locked first, then swapped with the old one in one step,
 * so the name never leads to a file whose lock no one of ours holds; the
 * old one's name is then removed, and their lock on it holds nothing.
 * Changed when what was swapped out is not the file judged (another start
 * laid its own meanwhile): swapped back, to be looked at again. */
laid lay_anew(const std::string &path, const struct stat &judged, int *out, int *err)
{
    const std::string fresh = path + "." + std::to_string(getpid());
    int fd = -1;
    for (int round = 0; round < 2 && fd < 0; round++) {
        fd = open(fresh.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        /* Only a start of this pid makes that name: one that ended. */
        if (fd < 0 && errno == EEXIST && round == 0)
            unlink(fresh.c_str());
    }
    if (fd < 0) {
        *err = errno;
        return laid::failed;
    }
    if (fchmod(fd, 0600) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        *err = errno;
        unlink(fresh.c_str());
        close(fd);
        return laid::failed;
    }
    struct stat old;
    if (lstat(fresh.c_str(), &old) == 0 && same_file(old, judged)) {
        unlink(fresh.c_str());
        *out = fd;
        return laid::taken;
    }
    renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    unlink(fresh.c_str());
    close(fd);
    return laid::changed;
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
                    const std::vector<LockHolder> holders = lock_holders(st);
                    int err = 0;
                    if (held_by_others_only(holders)) {
                        const laid l = lay_anew(path, st, out, &err);
                        if (l == laid::taken) {
                            say_laid_anew(path, holders, st);
                            return tarn_lock_outcome::taken;
                        }
                        if (l == laid::changed)
                            continue;
                    }
                    *why = path + " is " + kind + ", " + held_lock_file_fix(holders, by_daemon);
                    if (err != 0)
                        *why += " (it could not be laid anew: " + std::string(strerror(err)) + ")";
                    return tarn_lock_outcome::held_by_another;
                }
                /* Another start laid the file anew meanwhile: look again. */
                struct stat now;
                if (lstat(path.c_str(), &now) == 0 && !same_file(now, st))
                    continue;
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
            if (handed < 0) {
                /* The daemon's own file still, but opened by another user
                 * while it was open to others, and held by them alone. */
                const std::vector<LockHolder> holders = lock_holders(st);
                if (held_by_others_only(holders)) {
                    int err = 0;
                    const laid l = lay_anew(path, st, out, &err);
                    if (l == laid::taken) {
                        say_laid_anew(path, holders, st);
                        return tarn_lock_outcome::taken;
                    }
                    if (l == laid::failed)
                        return refuse(why, error_text("lay anew", path, err));
                    continue;
                }
                return tarn_lock_outcome::held_by_another;
            }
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

std::string tarn_work_folder_missing;

std::vector<std::string> tarn_work_folders(void)
{
    char cwd[PATH_MAX];
    const std::string work = !tarn_work_folder_missing.empty() ? tarn_work_folder_missing
                             : getcwd(cwd, sizeof cwd)          ? cwd
                                                                : ".";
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

bool tarn_lock_held_elsewhere(const std::string &folder, std::string *who)
{
    const std::string path = folder + "/" + tarn_work_lock_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || own_descriptor_on(st) || !held_elsewhere(path, st))
        return false;
    /* Only root or the daemon's user can run a daemon that works here;
     * any other user could lay a lock file in a folder left open and hold
     * it under any program name, to keep the folder from being replaced.
     * One not seen (another user's, to a start that is not root) is not
     * a daemon's either: the daemon's user sees its own processes. */
    std::vector<LockHolder> holders = lock_holders(st);
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [](const LockHolder &h) { return !daemons_user(h); }),
                  holders.end());
    bool by_daemon = false;
    const LockHolder *named = named_holder(holders, &by_daemon);
    if (!named)
        return false;
    if (who)
        *who = holder_words(*named);
    return true;
}
