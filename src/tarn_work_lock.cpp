/* One daemon per working folder: an exclusive flock on the folder itself.
 *
 * The lock is on the folder, not on a file in it: there is nothing to
 * create, nothing that a stray link or a removal could replace while a
 * daemon holds it, and a folder made afresh at the same path is another
 * folder. */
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

namespace {

struct Held {
    int fd;
    dev_t dev;
    ino_t ino;
};
std::vector<Held> g_held;

/* An inherited descriptor on the folder through which the lock is already
 * held (or can be taken now): the launcher's hand-over. -1 when none. */
int inherited_holder(const struct stat &folder, int own_fd)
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
        if (fstat(fd, &st) != 0 || st.st_dev != folder.st_dev || st.st_ino != folder.st_ino)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            found = fd;
            break;
        }
    }
    closedir(d);
    return found;
}

enum class Outcome { taken, held_by_another, left_out };

Outcome lock_folder(const std::string &folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        /* No such folder: no daemon uses it, and this one will not either. */
        if (errno != ENOENT)
            TARN_LOG(3, "can not open %s to lock it: %s(%d)", folder.c_str(), strerror(errno), errno);
        return Outcome::left_out;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        TARN_LOG(3, "can not lock %s: %s(%d)", folder.c_str(), strerror(errno), errno);
        close(fd);
        return Outcome::left_out;
    }
    for (const Held &h : g_held) {
        if (h.dev == st.st_dev && h.ino == st.st_ino) {
            close(fd);
            return Outcome::taken;
        }
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        g_held.push_back({fd, st.st_dev, st.st_ino});
        return Outcome::taken;
    }
    if (errno != EWOULDBLOCK) {
        TARN_LOG(3, "can not lock %s: %s(%d)", folder.c_str(), strerror(errno), errno);
        close(fd);
        return Outcome::left_out;
    }
    const int handed = inherited_holder(st, fd);
    close(fd);
    if (handed < 0)
        return Outcome::held_by_another;
    /* Ours now; no program that the daemon runs keeps it. */
    fcntl(handed, F_SETFD, fcntl(handed, F_GETFD) | FD_CLOEXEC);
    g_held.push_back({handed, st.st_dev, st.st_ino});
    return Outcome::taken;
}

} // namespace

std::string tarn_lock_folders(const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders) {
        if (lock_folder(folder) == Outcome::held_by_another) {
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
    std::string state = TARNPrefix::GetInstance()->GetUnixSHMPath();
    const size_t slash = state.find_last_of('/');
    state = slash == std::string::npos ? "." : slash == 0 ? "/" : state.substr(0, slash);
    return tarn_lock_folders({work, state});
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
