/* One daemon per working folder: an exclusive flock on a lock file that
 * only the daemon's own user can open.
 *
 * The lock file is made once and never removed by the daemon that holds
 * it: a holder's lock is on the file at the path, which each start checks
 * again once it holds the lock (a start that made a stray file anew
 * meanwhile would otherwise leave another holding a lock on a file no
 * longer there). */
#include "tarn_work_lock.h"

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

/* A file no other user can open, nor reach through another name. */
bool daemons_own(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Removes what lies at path when it is still the thing found there, so a
 * lock file that another start made meanwhile stays. False when it can not
 * be removed. */
bool remove_if_still(const std::string &path, const struct stat &found)
{
    struct stat now;
    if (lstat(path.c_str(), &now) != 0)
        return errno == ENOENT;
    if (!same_file(now, found))
        return true;
    return (S_ISDIR(now.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) == 0;
}

/* On standard error too: in the foreground the lock is taken before the
 * logger starts. */
void report_stray(const std::string &path, const struct stat &st)
{
    fprintf(stderr, "tarn: lock file %s is not the daemon's own (mode %o, owner %u, links %u): made anew\n",
            path.c_str(), static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_nlink));
    TARN_LOG(2, "lock file %s is not the daemon's own (mode %o, owner %u, links %u): made anew", path.c_str(),
             static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_nlink));
}

} // namespace

tarn_lock_outcome tarn_take_lock_file(const std::string &path, bool take_over, int *out)
{
    *out = -1;
    /* A few rounds: each makes a stray file anew, or finds that another
     * start made the lock file meanwhile. */
    for (int round = 0; round < 4; round++) {
        /* Non-blocking: a FIFO put there must not hold the start up. */
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
        struct stat st;
        if (fd < 0) {
            const int err = errno;
            /* No such folder: no daemon uses it, and this one will not either. */
            if (err == ENOENT)
                return tarn_lock_outcome::left_out;
            /* A link (ELOOP), a folder, another user's file in a shared
             * folder (EACCES): not ours, made anew. */
            if (lstat(path.c_str(), &st) != 0 || daemons_own(st)) {
                TARN_LOG(3, "can not open %s to lock it: %s(%d)", path.c_str(), strerror(err), err);
                return tarn_lock_outcome::left_out;
            }
            report_stray(path, st);
            if (!remove_if_still(path, st)) {
                TARN_LOG(3, "can not remove %s: %s(%d)", path.c_str(), strerror(errno), errno);
                return tarn_lock_outcome::left_out;
            }
            continue;
        }
        if (fstat(fd, &st) != 0) {
            TARN_LOG(3, "can not lock %s: %s(%d)", path.c_str(), strerror(errno), errno);
            close(fd);
            return tarn_lock_outcome::left_out;
        }
        if (!daemons_own(st)) {
            /* Another user may hold it open already: never locked. */
            report_stray(path, st);
            close(fd);
            if (!remove_if_still(path, st)) {
                TARN_LOG(3, "can not remove %s: %s(%d)", path.c_str(), strerror(errno), errno);
                return tarn_lock_outcome::left_out;
            }
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK) {
                TARN_LOG(3, "can not lock %s: %s(%d)", path.c_str(), strerror(err), err);
                close(fd);
                return tarn_lock_outcome::left_out;
            }
            const int handed = take_over ? inherited_holder(st, fd) : -1;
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
    TARN_LOG(3, "can not make %s a lock file of the daemon's own: left out", path.c_str());
    return tarn_lock_outcome::left_out;
}

namespace {

tarn_lock_outcome lock_folder(const std::string &folder)
{
    const std::string path = folder + "/" + tarn_work_lock_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        for (const Held &h : g_held)
            if (h.dev == st.st_dev && h.ino == st.st_ino)
                return tarn_lock_outcome::taken;
    int fd = -1;
    const tarn_lock_outcome o = tarn_take_lock_file(path, true, &fd);
    if (o == tarn_lock_outcome::taken && fstat(fd, &st) == 0)
        g_held.push_back({fd, st.st_dev, st.st_ino});
    else if (fd >= 0)
        close(fd);
    return o;
}

} // namespace

std::string tarn_lock_folders(const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders) {
        if (lock_folder(folder) == tarn_lock_outcome::held_by_another) {
            tarn_unlock_folders();
            return folder;
        }
    }
    return "";
}

std::string tarn_lock_work_folders(void)
{
    char cwd[PATH_MAX];
    std::string work = getcwd(cwd, sizeof cwd) ? cwd : ".";
    return tarn_lock_folders({work, tarn_folder_of(TARNPrefix::GetInstance()->GetUnixSHMPath())});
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

void tarn_report_folder_in_use(const std::string &folder, const char *log_path, const char *tag)
{
    fprintf(stderr, "tarn: another daemon is running on %s; not starting.\n", folder.c_str());
    fflush(stderr);
    const int level = 2;
    if (!log_path || !(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << level)))
        return;
    /* One line appended as the monitor writes its own: the running daemon
     * keeps writing the same file. */
    char text[TARN_LOG_TEXT_MAX];
    snprintf(text, sizeof text,
             "[%s/%d] | Error: another qo_am is running on %s (it holds the folder's lock), exiting | %s:%d:%s", tag,
             level, folder.c_str(), __FILE__, __LINE__, __func__);
    FILE *fp = fopen(log_path, "a");
    if (!fp)
        return;
    if (tarn_log_message_t *msg = tarn_log_message_new(5, "log", text)) {
        tarn_log_format_log(fp, msg, 0, nullptr);
        tarn_log_message_free(msg);
    }
    fclose(fp);
}
