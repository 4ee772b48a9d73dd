/* The daemon's logger.
 *
 * Design: callers only copy their text into a message and push it onto one
 * queue (or drop it, counted, when the queue holds tarn_log_queue_size
 * messages): no caller ever blocks on a file or waits for a lock held during
 * a write. One writer thread owns every file: it takes all queued messages at
 * once, formats and writes them, and flushes once per batch; once a second
 * it reloads the guest list when its file changed and opens a log file again
 * when its name no longer leads to it (deleted or moved away) or the file
 * got a second name (checked before each batch too: nothing is written
 * through one), and every 1000
 * lines it checks the sizes for rotation, so rotation and the per-guest files
 * need no locks. Every line is counted into its file: one that reaches the
 * log's bound is looked at at once, and one that can no longer be rotated
 * is closed there, never written past it.
 * Trade-offs: a line reaches the file a little after the call (the queue
 * is drained in batches), and under a flood lines are dropped rather than
 * slowing the daemon down; tarn_log_fini writes what was queued before it,
 * and tarn_log_drain lets an end that cannot stop the writer wait (bounded)
 * until the lines queued so far are written. */
#include "tarn_log.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn_aside_name.h"
#include "tarn_common.h"
#include "tarn_daemon_files.h"
#include "tarn_folder_rule.h"
#include "tarn_prefix.h"
#include "tarn_tsan.h"

extern "C" {
int tarn_log_mask = 31;
char *tarn_log_path = nullptr;
GAsyncQueue *tarn_log_queue = nullptr;
int tarn_log_queue_size = 10000;
int tarn_log_file_count = 5;
int tarn_log_file_MB = 10;
int tarn_log_stop = 1;
GThread *tarn_log_thread = nullptr;
uint32_t tarn_log_tid = 0;
tarn_log_info_t *tarn_am_log = nullptr;
char *tarn_watchdog_log_path = nullptr;
int32_t q_drop_len = 0;
int32_t g_log_new_count = 0;
int32_t g_log_delete_count = 0;
int32_t g_log_error_count = 0;
char **uuid_filter = nullptr;
char *uuid_contents = nullptr;
const char *const tarn_log_prinames[8] = {"DEBUG", "INFO", "NOTICE", "WARNING", "ERR", "CRIT", "ALERT", "EMERG"};
const char TARN_LOG_DOM0[] = "DOM0";
}

/* Direct lines of the writer itself, in the daemon's line form at level 5. */
#define TARN_LOG_DIRECT(fp, fmt, ...) \
    tarn_log_log((fp), "[qo_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, __FILE__, __LINE__, __func__)
/* The same into a log the writer holds, within its bound (put_line). */
#define TARN_LOG_HELD(r, fmt, ...) \
    held_line((r), "[qo_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, __FILE__, __LINE__, __func__)

namespace {

/* Messages pushed to the writer and messages it took and handled; they only
 * grow, so a drain knows when what was queued before it has been written. */
std::atomic<uint64_t> g_queued{0};
std::atomic<uint64_t> g_handled{0};

pthread_key_t g_uuid_key;
pthread_once_t g_uuid_once = PTHREAD_ONCE_INIT;
bool g_uuid_key_ok = false;

/* Set once the writer first starts. Lines made before it (the start's
 * first steps) are held in the queue for it, at most kEarlyHold, rather
 * than printed by GLib's own handler on the terminal; lines after its end
 * are dropped. */
std::atomic<bool> g_writer_started{false};
constexpr gint kEarlyHold = 256;
std::once_flag g_queue_once;

/* The queue lives for the process: a caller racing with tarn_log_fini may
 * still push into it, and must not find it freed. */
GAsyncQueue *log_queue()
{
    std::call_once(g_queue_once, [] {
        if (!tarn_log_queue)
            tarn_log_queue = g_async_queue_new();
    });
    return tarn_log_queue;
}

/* Pushed by tarn_log_fini to wake the writer at once; never written. */
tarn_log_message_t g_wake_marker;

/* Formats msg's line, ended by a newline, and hands it to put. */
void with_line(const tarn_log_message_t *msg, void (*put)(void *, const char *, size_t), void *ctx);
void held_line(tarn_log_info_t *r, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
std::string shown_whole(const std::string &path);
std::string whole_of(const std::string &path);

/* Guest logs of the writer (uuid -> record); owned by the writer thread. */
GHashTable *g_guest_logs = nullptr;
/* Written-message counter of the writer, for the rotation check. */
int32_t g_written = 0;
/* Log stems whose rotation stopped, with why as last said (writer thread
 * only): said once per reason, not at each check. */
std::map<std::string, std::string> g_rotation_refused;

/* State of the guest list check (writer thread only). */
struct GuestListState {
    bool loaded = false;
    struct timespec mtime = {0, 0};
    off_t size = 0;
} g_guest_list;

int atomic_get(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

void atomic_set(int *p, int v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

/* The system thread number, cached per thread (and refreshed after a fork). */
uint32_t current_tid(uint32_t pid)
{
    static thread_local uint32_t cached_tid = 0;
    static thread_local uint32_t cached_pid = 0;
    if (cached_pid != pid || cached_tid == 0) {
        cached_tid = get_thread_ID();
        cached_pid = pid;
    }
    return cached_tid;
}

std::string process_name()
{
    return TARNPrefix::GetInstance()->GetProcessName();
}

const char *log_dir()
{
    return tarn_log_path ? tarn_log_path : ".";
}

std::string stem_path(const char *stem)
{
    return std::string(log_dir()) + "/" + stem + ".log";
}

/* Links followed from a log's name to the file, at most. */
constexpr int kMaxLogLinks = 8;

std::string folder_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A descriptor closed with its scope. */
class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

/* The file a log's name leads to: the name itself, or what a symbolic link
 * there leads to (an operator moving the log to another disk). A link is
 * followed only when it is root's or the effective user's, lies in a
 * folder that passes the folder rule and leads into one that passes, each
 * link of a chain so; anyone else could choose where the daemon writes.
 * Empty, with *why and errno set, when refused. */
std::string log_file_behind(const std::string &name, std::string *why)
{
    std::string at = name;
    for (int links = 0;; links++) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        std::string refusal;
        int err = EPERM;
        if (links == kMaxLogLinks) {
            refusal = name + " leads through more than " + std::to_string(kMaxLogLinks) + " symbolic links";
            err = ELOOP;
        } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
            refusal = at + " is a symbolic link of another user (uid " + std::to_string(st.st_uid) +
                      "): the log is not written through it";
        } else if (!(refusal = tarn_folder_refusal(folder_of(at))).empty()) {
            refusal = "the symbolic link " + at + " lies in a folder that fails the rule: " + refusal;
        } else {
            char target[PATH_MAX];
            const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
            if (n < 0) {
                err = errno;
                refusal = at + ": " + strerror(err);
            } else {
                target[n] = '\0';
                const std::string link = at;
                at = target[0] == '/' ? std::string(target) : folder_of(link) + "/" + target;
                if (!(refusal = tarn_folder_refusal(folder_of(at))).empty())
                    refusal = "the symbolic link " + link + " leads into a folder that fails the rule: " + refusal;
            }
        }
        if (!refusal.empty()) {
            if (why)
                *why = refusal;
            errno = err;
            return "";
        }
    }
}

} // namespace

std::string tarn_log_file_behind(const std::string &name, std::string *why)
{
    return log_file_behind(name, why);
}

namespace {

/* The n-th older file of a log file, beside it: "x.log" -> "x-01.log". */
std::string numbered_of(const std::string &file, int n)
{
    char num[16];
    snprintf(num, sizeof(num), "-%02d", n);
    const std::string ext = ".log";
    if (file.size() > ext.size() && file.compare(file.size() - ext.size(), ext.size(), ext) == 0)
        return file.substr(0, file.size() - ext.size()) + num + ext;
    return file + num;
}

const char *error_text(int err, char *buf, size_t size)
{
    /* At most 128 characters of the system's text. */
    const char *t = strerror_r(err, buf, size);
    return t ? t : "";
}

/* Moves a log file and its older files one number up, as rotation does
 * ("x.log" -> "x-01.log", ... the oldest of `count` files removed), in the
 * folder `dir` holds (file's, judged); the lines saying what was done, for
 * the caller to write where it can. Names are renamed and removed as they
 * stand, never through a link at one: a link at "x-01.log" moves as a
 * link, and what it leads to is not touched. */
std::vector<std::string> shift_older(int dir, const std::string &file, int count)
{
    std::vector<std::string> said;
    char ebuf[129];
    const auto failed = [&](const std::string &what, int e) {
        said.push_back(what + " failed (" + std::to_string(e) + ") " + error_text(e, ebuf, sizeof(ebuf)));
    };
    for (int d = count - 1; d >= 1; --d) {
        std::string src = d == 1 ? file : numbered_of(file, d - 1);
        std::string dst = numbered_of(file, d);
        const std::string src_base = base_of(src), dst_base = base_of(dst);
        struct stat st;
        if (fstatat(dir, src_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed("acceess file " + src, errno);
            continue;
        }
        if (fstatat(dir, dst_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            unlinkat(dir, dst_base.c_str(), 0) != 0) {
            failed("delete file " + dst, errno);
            continue;
        }
        if (renameat(dir, src_base.c_str(), dir, dst_base.c_str()) == 0)
            said.push_back("mv " + src + " -> " + dst + " success");
        else
            failed("mv " + src + " -> " + dst, errno);
    }
    return said;
}

uint64_t size_of(FILE *fp)
{
    struct stat st;
    return fp && fstat(fileno(fp), &st) == 0 ? (uint64_t)st.st_size : 0;
}

tarn_log_info_t *log_info_new(const char *uuid, bool open_now = true)
{
    auto *info = (tarn_log_info_t *)calloc(1, sizeof(tarn_log_info_t));
    if (!info)
        return nullptr;
    std::string stem = process_name();
    if (uuid)
        stem += std::string("-guest-") + uuid;
    info->uuid = uuid ? strdup(uuid) : nullptr;
    info->stem = strdup(stem.c_str());
    info->file_count = tarn_log_file_count;
    info->file_MB = tarn_log_file_MB;
    if ((uuid && !info->uuid) || !info->stem) {
        free(info->uuid);
        free(info->stem);
        free(info);
        return nullptr;
    }
    if (open_now) {
        info->fp = tarn_log_fopen(stem_path(info->stem).c_str());
        info->size = size_of(info->fp);
    }
    return info;
}

void log_info_free(tarn_log_info_t *info)
{
    if (!info)
        return;
    if (info->fp)
        fclose(info->fp);
    free(info->uuid);
    free(info->stem);
    free(info);
}

void guest_log_free(gpointer p)
{
    log_info_free((tarn_log_info_t *)p);
}

/* Why the main log last could not be opened (writer thread only): the
 * writer tries it each second, and says why once, not at every try. */
std::string g_main_log_refused;

/* Opens the main log file of the record; reports to standard error. */
bool open_main_log(tarn_log_info_t *info)
{
    std::string path = stem_path(info->stem);
    char why[1024] = "";
    const int fd = tarn_log_open_file_why(path.c_str(), why, sizeof why);
    info->fp = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !info->fp)
        close(fd);
    info->size = size_of(info->fp);
    if (info->fp) {
        fprintf(stderr, "fopen %s ok.\n", path.c_str());
        g_main_log_refused.clear();
    } else if (g_main_log_refused != why) {
        g_main_log_refused = why;
        fprintf(stderr, ">> ERROR fopen %s failed: %s.\n", path.c_str(), why);
    }
    return info->fp != nullptr;
}

/* Room kept in a file whose rotation stopped for the line that ends it: a
 * line's text is at most TARN_LOG_TEXT_MAX bytes, its stamp and numbers far
 * fewer than the rest. */
constexpr uint64_t kLastLineRoom = TARN_LOG_TEXT_MAX + 512;

uint64_t bound_of(const tarn_log_info_t *r)
{
    return (uint64_t)std::max(r->file_MB, 0) * 1048576ull * (uint64_t)std::max(r->file_count, 1);
}

/* Closes a file whose rotation stopped, at its bound, after one last line
 * saying why. The main log is then tried again each second, as when the
 * start could not open it; a guest's at the guest's next line. Space a
 * deleted file held comes back now, not when the worker ends. */
void end_held(tarn_log_info_t *r)
{
    const std::string path = stem_path(r->stem);
    TARN_LOG_DIRECT(r->fp,
                    "log rotation of %s stopped: %s; this file ends here, at its bound of %d MiB x %d, and the log "
                    "goes on once its name can be opened again",
                    shown_whole(path).c_str(), g_rotation_refused[r->stem].c_str(), r->file_MB, r->file_count);
    fclose(r->fp);
    r->fp = nullptr;
    r->rotation_stopped = 0;
    g_rotation_refused.erase(r->stem);
}

void check_rotatable(tarn_log_info_t *r);

/* One line into the file r holds, counted. A file that reaches its bound
 * with it is looked at at once, not at the next check: one that can not be
 * rotated any more takes no line past its bound (room is kept for the line
 * that ends it); one that keeps its name in a folder that passes is left
 * to the rotation checks as ever. The size is looked at again there, as
 * the monitor may write into the file too. */
void put_line(tarn_log_info_t *r, const char *line, size_t len)
{
    if (!r || !r->fp)
        return;
    const auto over = [&] { return r->size + len + kLastLineRoom > bound_of(r); };
    if (over()) {
        fflush(r->fp);
        r->size = size_of(r->fp);
        static bool checking = false; /* writer thread only: its own lines wait */
        if (over() && !r->rotation_stopped && !checking) {
            checking = true;
            check_rotatable(r);
            checking = false;
            if (!r->fp)
                return;
        }
        if (over() && r->rotation_stopped) {
            end_held(r);
            return;
        }
    }
    fwrite(line, 1, len, r->fp);
    r->size += len;
}

/* A line of the writer itself, at level 5. */
tarn_log_message_t *own_message(const char *fmt, va_list ap)
{
    char text[TARN_LOG_TEXT_MAX + 1];
    vsnprintf(text, sizeof(text), fmt, ap);
    return tarn_log_message_new(5, "log", text);
}

void held_line(tarn_log_info_t *r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tarn_log_message_t *msg = own_message(fmt, ap);
    va_end(ap);
    if (!msg)
        return;
    with_line(
        msg,
        [](void *held, const char *line, size_t len) {
            put_line((tarn_log_info_t *)held, line, len);
            fwrite(line, 1, len, stdout);
        },
        r);
    tarn_log_message_free(msg);
}

/* Why the link at a log's name or a folder on its way fails the rule
 * (empty where they pass), said with whole names: the log's own name is
 * relative to the working folder. */
std::string refusal_on_the_way(const std::string &path)
{
    const std::string whole = whole_of(path);
    std::string why;
    const std::string file = log_file_behind(whole, &why);
    if (file.empty())
        return why;
    const unique_fd dir(tarn_open_judged_folder(folder_of(file), &why, file == whole));
    return dir.get() < 0 ? why : "";
}

/* Nothing rotates the file r holds any more (why): it takes lines up to
 * its bound, and says so once for each reason. */
void stop_rotation(tarn_log_info_t *r, const std::string &why)
{
    std::string &said = g_rotation_refused[r->stem];
    r->rotation_stopped = 1;
    if (said == why)
        return;
    said = why;
    TARN_LOG_HELD(r, "log rotation of %s stopped: %s; this file takes lines up to its bound of %d MiB x %d, then ends",
                  shown_whole(stem_path(r->stem)).c_str(), why.c_str(), r->file_MB, r->file_count);
}

/* r takes a file newly opened at its name: what stopped the rotation of
 * the one before is past. */
void hold_fresh(tarn_log_info_t *r, FILE *fresh)
{
    if (r->fp)
        fclose(r->fp);
    r->fp = fresh;
    r->size = size_of(fresh);
    r->rotation_stopped = 0;
    g_rotation_refused.erase(r->stem);
}

/* Rotates r's file when it reached its size. `taken_up`: the file was
 * just opened again (one that ended at its bound is taken up past its
 * size): nothing more is written into it, the lines saying what was done
 * go into the new one. */
void tarn_log_rotate(tarn_log_info_t *r, bool taken_up = false)
{
    const int n = r->file_count;
    const int drops = __atomic_load_n(&q_drop_len, __ATOMIC_RELAXED);
    if (!r->fp) {
        fprintf(stderr, ">> ERROR Check log rotate %s %d/%d drop:%d\n", r->stem, r->rotate_count, n, drops);
        return;
    }
    if (!taken_up)
        TARN_LOG_HELD(r, "Check log rotate %s %d/%d drop:%d %d/%d/%d", r->stem, r->rotate_count, n, drops,
                      __atomic_load_n(&g_log_new_count, __ATOMIC_RELAXED),
                      __atomic_load_n(&g_log_delete_count, __ATOMIC_RELAXED),
                      __atomic_load_n(&g_log_error_count, __ATOMIC_RELAXED));
    if (!r->fp)
        return; /* ended at its bound */
    fflush(r->fp);
    std::string path = stem_path(r->stem);
    /* Behind an operator's link the link stays and the files it leads to
     * are rotated beside the file, in its folder: the lines keep going
     * where the link leads. */
    std::string why;
    const std::string file = log_file_behind(path, &why);
    /* Judged now, and renamed in relative to what was judged: a folder
     * that no longer passes gets nothing renamed or laid in it. */
    const unique_fd dir(file.empty() ? -1 : tarn_open_judged_folder(folder_of(file), &why, file == path));
    const uint64_t limit = (uint64_t)(r->file_MB < 0 ? 0 : r->file_MB) * 1048576ull;
    struct stat st;
    if (file.empty() || dir.get() < 0) {
        /* The link or a folder behind it fails the rule since the file was
         * opened: nothing rotates the open file until they pass again. */
        const std::string named = refusal_on_the_way(path);
        stop_rotation(r, named.empty() ? why : named);
        return;
    }
    if (fstatat(dir.get(), base_of(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        TARN_LOG_HELD(r, "tarn_log_rotate() - stat %s %s", path.c_str(), strerror(errno));
        return;
    }
    /* Only the daemon's own file of one name is rotated; behind a link
     * anything else is left as it is (the writer leaves it too). */
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !tarn_own_file_verdict(st, file).ok())
        return;
    if (r->rotation_stopped) {
        /* Goes on only for the file held: another at the name is
         * reopen_if_replaced's. */
        struct stat held;
        if (fstat(fileno(r->fp), &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino)
            return;
        r->rotation_stopped = 0;
        g_rotation_refused.erase(r->stem);
        TARN_LOG_HELD(r, "log rotation of %s goes on: its link and folders pass the rule again", path.c_str());
    }
    if ((uint64_t)st.st_size < limit)
        return;
    if (n < 2) {
        TARN_LOG_HELD(r, "Disable log rotate because log count = %d", tarn_log_file_count);
        return;
    }
    r->rotate_count = r->rotate_count + 1 < n - 1 ? r->rotate_count + 1 : n - 1;
    const std::vector<std::string> done = shift_older(dir.get(), file, n);
    if (!taken_up)
        for (const std::string &line : done)
            TARN_LOG_HELD(r, "%s", line.c_str());
    char ebuf[129];
    FILE *fresh = tarn_log_fopen(path.c_str());
    if (!fresh && taken_up) {
        /* Tried again in a second. */
        fclose(r->fp);
        r->fp = nullptr;
        return;
    }
    if (!fresh) {
        /* Keep writing to the renamed file rather than lose lines; no name
         * leads to it now, so the next check stops its rotation. */
        int e = errno;
        TARN_LOG_HELD(r, "reopen %s failed (%d) %s", path.c_str(), e, error_text(e, ebuf, sizeof(ebuf)));
        return;
    }
    hold_fresh(r, fresh);
    if (taken_up)
        for (const std::string &line : done)
            TARN_LOG_HELD(r, "%s", line.c_str());
}

/* A log file deleted or moved away by an operator would take every later
 * line with it: the writer would go on appending to a file no name leads to. */
bool name_leads_to(const tarn_log_info_t *r)
{
    struct stat named, open_st;
    /* Through the links the writer may follow, as it opened the file. */
    const std::string file = log_file_behind(stem_path(r->stem), nullptr);
    return !file.empty() && lstat(file.c_str(), &named) == 0 && fstat(fileno(r->fp), &open_st) == 0 &&
           named.st_dev == open_st.st_dev && named.st_ino == open_st.st_ino;
}

/* Whether the file held has come to have a second name (a hard link, a
 * cp -al backup) or is no longer the daemon's own (its owner or mode
 * changed): nothing more is written into it. A file deleted (no name)
 * is reopen_if_replaced's. */
bool held_shared(FILE *fp)
{
    struct stat st;
    return fp && fstat(fileno(fp), &st) == 0 && st.st_nlink != 0 &&
           (st.st_nlink > 1 || !tarn_own_file_verdict(st, "").ok());
}

/* Leaves a held file that is shared or no longer the daemon's own, whatever
 * stdio still holds of it unwritten, and lays the log anew under its name
 * (tarn_log_fopen: its lines kept under the older name, or the file moved
 * aside). Without a new one the main log is tried again each second. */
void relay_if_shared(tarn_log_info_t *r)
{
    if (!r || !held_shared(r->fp))
        return;
    __fpurge(r->fp);
    fclose(r->fp);
    r->fp = nullptr;
    hold_fresh(r, tarn_log_fopen(stem_path(r->stem).c_str()));
}

/* The main log is opened again under its name at once. Where that fails
 * (the name gone, or leading to what the logger does not write through, or
 * through a folder that fails the rule) nothing rotates the old file any
 * more: it takes lines up to its bound, then ends, and the name is tried
 * again each second. */
void reopen_if_replaced(tarn_log_info_t *r)
{
    if (!r || !r->fp)
        return;
    if (name_leads_to(r)) {
        relay_if_shared(r);
        return;
    }
    std::string path = stem_path(r->stem);
    char why[1024] = "";
    const int fd = tarn_log_open_file_why(path.c_str(), why, sizeof why);
    FILE *fresh = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!fresh) {
        if (fd >= 0) {
            close(fd);
            return;
        }
        /* Where the link or a folder it leads into fails the rule, said in
         * a rotation check's words: one reason, said once. */
        if (const std::string refused = refusal_on_the_way(path); !refused.empty())
            stop_rotation(r, refused);
        else
            stop_rotation(r, shown_whole(path) + " was deleted or moved and can not be opened again: " + why);
        return;
    }
    hold_fresh(r, fresh);
    TARN_LOG_HELD(r, "log file %s was deleted or moved, opened again", path.c_str());
}

/* Whether the file r holds can still be rotated, looked at now (its name
 * still leads to it, else the main log is opened again; the link and the
 * folders on its way pass the rule); where not, its rotation stops. */
void check_rotatable(tarn_log_info_t *r)
{
    const std::string path = stem_path(r->stem);
    if (!r->uuid) {
        reopen_if_replaced(r);
        if (!r->fp || r->rotation_stopped)
            return;
    } else if (!name_leads_to(r)) {
        stop_rotation(r, shown_whole(path) + " was deleted or moved");
        return;
    }
    if (const std::string refused = refusal_on_the_way(path); !refused.empty())
        stop_rotation(r, refused);
}

/* Before each batch: a guest's log shared since is closed unwritten, its
 * next line lays it anew. */
gboolean guest_log_shared(gpointer, gpointer value, gpointer)
{
    auto *r = (tarn_log_info_t *)value;
    if (!r || !held_shared(r->fp))
        return FALSE;
    __fpurge(r->fp);
    return TRUE;
}

/* A guest's log is closed instead: the guest's next line makes it anew, so a
 * file deleted for a guest that no longer logs stays deleted. */
gboolean guest_log_replaced(gpointer, gpointer value, gpointer)
{
    auto *r = (tarn_log_info_t *)value;
    return r && r->fp && (!name_leads_to(r) || guest_log_shared(nullptr, value, nullptr));
}

void flush_guest_log(gpointer, gpointer value, gpointer)
{
    auto *r = (tarn_log_info_t *)value;
    if (r && r->fp)
        fflush(r->fp);
}

void free_guest_list()
{
    g_strfreev(uuid_filter);
    uuid_filter = nullptr;
    free(uuid_contents);
    uuid_contents = nullptr;
}

bool in_guest_list(const char *uuid)
{
    for (char **line = uuid_filter; line && *line; ++line)
        if (strcmp(*line, uuid) == 0)
            return true;
    return false;
}

void drop_guest_list(tarn_log_info_t *main_log, const std::string &name)
{
    if (!g_guest_list.loaded)
        return;
    long old = (long)g_guest_list.mtime.tv_sec;
    free_guest_list();
    g_guest_list = GuestListState{};
    TARN_LOG_HELD(main_log, ">> LOG: %s modifytime changed! %d -> %d done", name.c_str(), (int)old, 0);
}

/* Reloads the guest list when its file changed (checked at most once a second). */
void tarn_log_monitor(tarn_log_info_t *main_log)
{
    /* Why the list was last refused: said once, not each second. */
    static std::string last_refusal;
    std::string name = process_name() + "-guest.ini";
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) {
        drop_guest_list(main_log, name);
        last_refusal.clear();
        return;
    }
    const bool regular = stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    /* Nanoseconds and size are compared too, so an edit within the same
     * second as the last load is not missed. */
    if (regular && g_guest_list.loaded && st.st_mtim.tv_sec == g_guest_list.mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_guest_list.mtime.tv_nsec && st.st_size == g_guest_list.size)
        return;
    if (regular && last_refusal.empty())
        TARN_LOG_HELD(main_log, ">> LOG: %s modifytime changed! %d -> %d", name.c_str(),
                      (int)g_guest_list.mtime.tv_sec, (int)st.st_mtim.tv_sec);
    /* Through the one opener, which never waits on a FIFO or device (that
     * would hold the writer thread and every log line) and takes no list
     * another user chose (theirs, one they may write, a second name of some
     * other file): the guests' lines then go to the main log. */
    const tarn_daemon_read read = tarn_read_daemon_file(tarn_file_id::guest_list, name);
    const tarn_read_result &got = read.read;
    if (!got.ok) {
        drop_guest_list(main_log, name);
        if (read.verdict.fault != tarn_fault::missing && got.why != last_refusal) {
            last_refusal = got.why;
            TARN_LOG_HELD(main_log, ">> LOG: the guest list %s is not read: %s", name.c_str(), got.why.c_str());
        }
        return;
    }
    last_refusal.clear();
    char *content = strdup(got.content.c_str());
    if (!content) {
        TARN_LOG_HELD(main_log, ">> LOG: fread(%s) error %d", name.c_str(), 0);
        return;
    }
    /* Its lines are used, never copied into the log, which others may
     * read: a secret of root's could stand at the name (a second name made
     * while the kernel let users link any file, or a file moved there while
     * the folder was open). */
    {
        size_t lines = 0;
        for (const char *c = content; *c; c++)
            lines += *c == '\n';
        if (read.names <= 1)
            TARN_LOG_HELD(main_log, ">> LOG: %s read: %zu lines", name.c_str(), lines);
        else
            TARN_LOG_HELD(main_log, ">> LOG: %s is a file of %lu names: read, its %zu lines not copied here",
                          name.c_str(), read.names, lines);
    }
    long old = (long)g_guest_list.mtime.tv_sec;
    free_guest_list();
    uuid_contents = content;
    uuid_filter = g_strsplit(content, "\n", -1);
    g_guest_list.loaded = true;
    g_guest_list.mtime = st.st_mtim;
    g_guest_list.size = st.st_size;
    TARN_LOG_HELD(main_log, ">> LOG: %s modifytime changed! %d -> %d done", name.c_str(), (int)old,
                  (int)st.st_mtim.tv_sec);
}

void tarn_log_handle_message(tarn_log_message_t *msg)
{
    tarn_log_info_t *guest = nullptr;
    if (msg->uuid && !isalnum((unsigned char)msg->uuid[0])) {
        TARN_LOG_HELD(tarn_am_log, ">> BUG below message should be fixed: (%s) ", msg->uuid);
    } else if (msg->uuid && in_guest_list(msg->uuid)) {
        guest = (tarn_log_info_t *)g_hash_table_lookup(g_guest_logs, msg->uuid);
        if (guest && !guest->fp) {
            /* Ended at its bound: its name is tried again. */
            g_hash_table_remove(g_guest_logs, msg->uuid);
            guest = nullptr;
        }
        if (!guest) {
            guest = log_info_new(msg->uuid);
            if (guest && guest->fp) {
                g_hash_table_insert(g_guest_logs, strdup(msg->uuid), guest);
                TARN_LOG_HELD(tarn_am_log, ">>create log for %s", msg->uuid);
            } else {
                log_info_free(guest);
                guest = nullptr;
                TARN_LOG_HELD(tarn_am_log, ">>ERROR tarn_log_info_new..., use am_log instead!");
            }
        }
    }
    tarn_log_info_t *to[2] = {tarn_am_log, guest};
    with_line(
        msg,
        [](void *logs, const char *line, size_t len) {
            auto **held = (tarn_log_info_t **)logs;
            put_line(held[0], line, len);
            fwrite(line, 1, len, stdout);
            put_line(held[1], line, len);
        },
        to);
    g_written = g_written == INT32_MAX ? 1 : g_written + 1;
    if (g_written % 1000 == 1) {
        if (guest)
            tarn_log_rotate(guest);
        if (tarn_am_log)
            tarn_log_rotate(tarn_am_log);
    }
}

gpointer tarn_log_mainloop(gpointer)
{
    __atomic_store_n(&tarn_log_tid, get_thread_ID(), __ATOMIC_RELEASE);
    g_main_log_refused.clear();
    tarn_am_log = log_info_new(nullptr, false);
    /* Opened as each later try opens it: why it fails is said once, here,
     * and again only when it changes. */
    if (tarn_am_log)
        open_main_log(tarn_am_log);
    g_guest_logs = g_hash_table_new_full(g_str_hash, g_str_equal, free, guest_log_free);
    g_guest_list = GuestListState{};
    g_written = 0;
    g_rotation_refused.clear();
    fprintf(stderr, "--> %s()\n", "tarn_log_mainloop");

    gint64 last_check = 0;
    gint64 last_open_try = g_get_real_time() / G_USEC_PER_SEC;
    int remain = 0;
    GPtrArray *batch = g_ptr_array_new();
    for (;;) {
        /* On stop, what was queued before tarn_log_fini is still written:
         * the last lines before a shut-down are the ones most needed. */
        if (atomic_get(&tarn_log_stop) == 1 && remain <= 0 && g_async_queue_length(tarn_log_queue) <= 0)
            break;
        gint64 now = g_get_real_time() / G_USEC_PER_SEC;
        if (now > last_check) {
            reopen_if_replaced(tarn_am_log);
            g_hash_table_foreach_remove(g_guest_logs, guest_log_replaced, nullptr);
            tarn_log_monitor(tarn_am_log);
            if (tarn_am_log && tarn_am_log->fp)
                fflush(tarn_am_log->fp);
            last_check = now;
        }
        /* Without a main log file, messages still go to standard output and
         * the file is tried again once a second, so nothing is lost for good. */
        if (tarn_am_log && !tarn_am_log->fp && now > last_open_try) {
            last_open_try = now;
            /* A file taken up again past its size (one that ended at its
             * bound) is rotated at once, not a thousand lines later. */
            if (open_main_log(tarn_am_log))
                tarn_log_rotate(tarn_am_log, true);
        }
        auto *first = (tarn_log_message_t *)g_async_queue_timeout_pop(tarn_log_queue, G_USEC_PER_SEC);
        if (!first) {
            remain = 0;
            continue;
        }
        g_ptr_array_set_size(batch, 0);
        g_ptr_array_add(batch, first);
        g_async_queue_lock(tarn_log_queue);
        for (gint n = g_async_queue_length_unlocked(tarn_log_queue); n > 0; --n) {
            gpointer m = g_async_queue_try_pop_unlocked(tarn_log_queue);
            if (!m)
                break;
            g_ptr_array_add(batch, m);
        }
        g_async_queue_unlock(tarn_log_queue);
        remain = g_async_queue_length(tarn_log_queue);
        int taken = (int)batch->len;
        int queue_size = __atomic_load_n(&tarn_log_queue_size, __ATOMIC_RELAXED);
        if (taken + remain >= queue_size / 2) {
            TARN_LOG_HELD(tarn_am_log, ">>log queue = %d/%d/%d drop:%d %d/%d", taken - 1, remain, queue_size,
                          __atomic_load_n(&q_drop_len, __ATOMIC_RELAXED),
                          __atomic_load_n(&g_log_new_count, __ATOMIC_RELAXED),
                          __atomic_load_n(&g_log_delete_count, __ATOMIC_RELAXED));
        }
        /* Checked before each batch, not only each second: nothing is
         * written through a second name given meanwhile. */
        relay_if_shared(tarn_am_log);
        g_hash_table_foreach_remove(g_guest_logs, guest_log_shared, nullptr);
        for (guint i = 0; i < batch->len; ++i) {
            auto *msg = (tarn_log_message_t *)g_ptr_array_index(batch, i);
            if (msg == &g_wake_marker)
                continue;
            TARN_HANDOVER_ACQUIRE(msg);
            /* A line held before a fork is the process's that made it (the
             * caller of a daemon-mode start): not written again by each
             * worker its monitor forks. */
            if (msg->pid == (uint32_t)getpid())
                tarn_log_handle_message(msg);
            tarn_log_message_free(msg);
        }
        if (tarn_am_log && tarn_am_log->fp)
            fflush(tarn_am_log->fp);
        /* Guest copies too: a worker that dies by a signal never flushes
         * what stdio still holds. */
        g_hash_table_foreach(g_guest_logs, flush_guest_log, nullptr);
        fflush(stdout);
        uint64_t written = 0;
        for (guint i = 0; i < batch->len; ++i)
            written += g_ptr_array_index(batch, i) != &g_wake_marker ? 1 : 0;
        g_handled.fetch_add(written, std::memory_order_release);
    }
    g_ptr_array_free(batch, TRUE);
    g_hash_table_destroy(g_guest_logs);
    g_guest_logs = nullptr;
    log_info_free(tarn_am_log);
    tarn_am_log = nullptr;
    free_guest_list();
    fprintf(stderr, "<-- %s()\n", "tarn_log_mainloop");
    return nullptr;
}

void uuid_key_create()
{
    g_uuid_key_ok = pthread_key_create(&g_uuid_key, free) == 0;
}

char *uuid_slot(bool create)
{
    tarn_log_key_init();
    if (!g_uuid_key_ok)
        return nullptr;
    char *buf = (char *)pthread_getspecific(g_uuid_key);
    if (!buf && create) {
        buf = (char *)calloc(1, TARN_LOG_UUID_MAX);
        if (!buf)
            return nullptr;
        int rc = pthread_setspecific(g_uuid_key, buf);
        if (rc != 0) {
            free(buf);
            TARN_LOG(2, "pthread_setspecific(): %s", strerror(rc));
            return nullptr;
        }
    }
    return buf;
}

void write_line(FILE *fp, const char *line, size_t len)
{
    if (fp)
        fwrite(line, 1, len, fp);
}

/* A name from "/", as the notes show it: the daemon opens its logs by the
 * working folder's relative names. */
std::string whole_of(const std::string &path)
{
    char cwd[PATH_MAX];
    if (path.empty() || path[0] == '/' || !getcwd(cwd, sizeof cwd))
        return path;
    const std::string rest = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
    return std::string(cwd) + (cwd[1] ? "/" : "") + rest;
}

std::string shown_whole(const std::string &path)
{
    return tarn_shown_name(whole_of(path));
}

/* Moves `file` out of a log's way, in the folder `dir` holds (file's,
 * judged), to the first free aside name (tarn_aside_name.h); never over a
 * name that is there. Empty, errno set, when none could be taken. */
std::string move_aside(int dir, const std::string &file)
{
    const std::string base = base_of(file);
    for (unsigned n = 0; n < TARN_ASIDE_TRIES; ++n) {
        const std::string to = tarn_aside_candidate(file, n), to_base = base_of(to);
        if (renameat2(dir, base.c_str(), dir, to_base.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL)
            return "";
        /* A file system without it: looked at first; the folder is the
         * daemon's own (judged), no one else puts a name there meanwhile. */
        struct stat st;
        if (fstatat(dir, to_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        if (errno == ENOENT && renameat(dir, base.c_str(), dir, to_base.c_str()) == 0)
            return to;
        return "";
    }
    errno = EEXIST;
    return "";
}

/* Notes on what was laid aside, as the new log's first lines. */
void write_notes(int fd, const std::vector<std::string> &notes)
{
    if (notes.empty())
        return;
    const int copy = dup(fd);
    FILE *fp = copy >= 0 ? fdopen(copy, "a") : nullptr;
    if (!fp) {
        if (copy >= 0)
            close(copy);
        return;
    }
    for (const std::string &note : notes) {
        const std::string text = "[qo_am/4] | " + note + " | " + __FILE__ + ":" + std::to_string(__LINE__) + ":open_log";
        if (tarn_log_message_t *msg = tarn_log_message_new(5, "log", text.c_str())) {
            tarn_log_format_log(fp, msg, 0, nullptr);
            tarn_log_message_free(msg);
        }
    }
    fclose(fp);
}

/* Opens a log file to append to (the header's tarn_log_open_file_why).
 * At the log's own name it lays the log anew where what stands there is
 * not the daemon's own regular file of one name: a file of several names
 * (a hard link, root's cp -al backup) is rotated aside as rotation does,
 * its lines kept under the older name the other name shares; a FIFO,
 * device or socket, a file of another user or one others may write are
 * moved aside, another user's link at the name removed, never opened.
 * Behind root's link (a log moved to another disk) only the daemon's own
 * regular file of one name is written, or laid where none is: anything
 * else there may be anything on the system (ln -s /dev/null is how a log
 * is silenced) and is never renamed, moved, emptied or laid anew; the log
 * is then refused, naming the link. A folder can not be laid anew:
 * refused. Whatever is laid, renamed or removed is so in the folder as
 * judged at that moment, through a descriptor of it. */
int open_log(const char *path, std::string *why)
{
    /* Less the umask: an operator's umask 077 keeps the log from others. */
    const mode_t mode = tarn_daemon_file_row(tarn_file_id::log).mode;
    auto fail = [&](int err, const std::string &text) {
        *why = text;
        errno = err;
        return -1;
    };
    std::vector<std::string> notes;
    std::string refusal;
    struct stat st;
    std::string file = log_file_behind(path, &refusal);
    if (file.empty()) {
        const int err = errno;
        /* Another user's link at the log's own name is no operator's move
         * of the log: it goes, the link's target untouched. */
        if (!(lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != geteuid()))
            return fail(err, refusal);
        std::string folder_why;
        const unique_fd at(tarn_open_judged_folder(folder_of(path), &folder_why, true));
        if (at.get() < 0)
            return fail(EPERM, "its folder fails the rule: " + folder_why + "; nothing is laid or moved there");
        struct stat now;
        if (!(fstatat(at.get(), base_of(path).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode) &&
              now.st_uid == st.st_uid && unlinkat(at.get(), base_of(path).c_str(), 0) == 0))
            return fail(err, refusal);
        notes.push_back(shown_whole(path) + " was a symbolic link of another user (uid " +
                        std::to_string(st.st_uid) + "): removed, not followed; a new log is laid");
        file = path;
    }
    const bool behind = file != path;
    const std::string it = behind ? file : std::string("it");
    const std::string through = behind ? "through its link, " + file + ": " : "";
    std::string folder_why;
    /* The log's own folder is the daemon's: replaced, never closed in
     * place. Where root's link leads, the rule's own words. */
    const unique_fd dir(tarn_open_judged_folder(folder_of(file), &folder_why, !behind));
    if (dir.get() < 0)
        return fail(EPERM, through + "its folder fails the rule: " + folder_why + "; nothing is laid or moved there");
    const std::string base = base_of(file);
    for (int tries = 0; tries < 8; ++tries) {
        if (fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (const int err = errno; err != ENOENT)
                return fail(err, through + strerror(err));
            const int fd = openat(dir.get(), base.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
            const int err = errno;
            if (fd < 0 && err == EEXIST)
                continue;
            if (fd < 0)
                return fail(err, through + strerror(err));
            write_notes(fd, notes);
            return fd;
        }
        if (S_ISLNK(st.st_mode))
            return fail(EAGAIN, it + " changed while it was looked at");
        std::string not_own;
        if (S_ISDIR(st.st_mode)) {
            not_own = "a folder";
        } else if (!S_ISREG(st.st_mode)) {
            not_own = "not a regular file (" + tarn_file_kind(st.st_mode) + ")";
        } else if (const tarn_verdict v = tarn_own_file_verdict(st, file);
                   !v.ok() && v.fault != tarn_fault::several_names) {
            not_own = v.phrase();
        } else if (behind && st.st_nlink != 1) {
            not_own = "a file of " + std::to_string((unsigned long)st.st_nlink) + " names";
        }
        if (behind && !not_own.empty())
            return fail(S_ISDIR(st.st_mode) ? EISDIR : EPERM,
                        shown_whole(path) + " is a symbolic link to " + tarn_shown_name(file) + ", which is " +
                            not_own + ": nothing is written through it, and what it leads to is left as it is; " +
                            "for a log at that name remove the link (rm " + tarn_shell_word(whole_of(path)) + ")");
        if (S_ISDIR(st.st_mode))
            return fail(EISDIR, it + " is a folder: move it aside (mv " + tarn_shell_word(file) + " " +
                                    tarn_shell_word(tarn_aside_candidate(file, 0)) + ")");
        if (!not_own.empty()) {
            const std::string to = move_aside(dir.get(), file);
            if (to.empty())
                return fail(EPERM, it + " is " + not_own + ", not the daemon's own, and can not be moved aside: " +
                                       strerror(errno));
            notes.push_back(shown_whole(file) + " was " + not_own + ", not the daemon's own: moved aside to " +
                            shown_whole(to) + "; a new log is laid");
            continue;
        }
        if (st.st_nlink != 1) {
            /* Never appended to through a second name, whatever the
             * kernel's setting: the other name keeps what it held. */
            const std::vector<std::string> done = shift_older(dir.get(), file, std::max(2, tarn_log_file_count));
            notes.push_back(shown_whole(file) + " had " + std::to_string((unsigned long)st.st_nlink) +
                            " names: its lines are kept in " + shown_whole(numbered_of(file, 1)) +
                            ", which the other name shares; a new log of one name is laid");
            notes.insert(notes.end(), done.begin(), done.end());
            continue;
        }
        const int fd =
            openat(dir.get(), base.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT || err == ELOOP || err == ENXIO)
                continue; /* changed since looked at: looked at again */
            return fail(err, through + strerror(err));
        }
        /* Judged as opened: what was looked at, still its own of one name. */
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino && S_ISREG(now.st_mode) &&
            now.st_nlink == 1 && tarn_own_file_verdict(now, file).ok()) {
            write_notes(fd, notes);
            return fd;
        }
        close(fd);
    }
    return fail(EAGAIN, it + " changes while it is laid anew");
}

} // namespace

extern "C" {

int tarn_log_open_file_why(const char *path, char *why, size_t why_len)
{
    std::string refusal;
    const int fd = open_log(path, &refusal);
    if (fd < 0 && why && why_len) {
        const int err = errno;
        snprintf(why, why_len, "%s", refusal.c_str());
        errno = err;
    }
    return fd;
}

int tarn_log_open_file(const char *path)
{
    return tarn_log_open_file_why(path, nullptr, 0);
}

int tarn_log_say_unwritable(const char *path)
{
    char why[1024] = "";
    const int fd = tarn_log_open_file_why(path, why, sizeof why);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    fprintf(stderr, "tarn: the log %s can not be written: %s; the daemon runs without it and tries it again each second.\n",
            path, why);
    fflush(stderr);
    return 0;
}

FILE *tarn_log_fopen(const char *path)
{
    const int fd = tarn_log_open_file(path);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fp;
}

void tarn_log_key_init(void)
{
    pthread_once(&g_uuid_once, uuid_key_create);
}

void tarn_log_set_uuid(const char *uuid)
{
    char *buf = uuid_slot(true);
    if (!buf)
        return;
    const char *next = uuid ? uuid : "";
    if (buf[0] != '\0' && strncmp(buf, next, TARN_LOG_UUID_MAX - 1) != 0) {
        char old[TARN_LOG_UUID_MAX];
        memcpy(old, buf, sizeof(old));
        TARN_LOG(5, "thread uuid change '%s' -> '%s'", old, next);
    }
    strncpy(buf, next, TARN_LOG_UUID_MAX - 1);
    buf[TARN_LOG_UUID_MAX - 1] = '\0';
}

const char *tarn_log_get_uuid(void)
{
    const char *buf = uuid_slot(false);
    if (!buf)
        return nullptr;
    for (const char *p = buf; *p; ++p)
        if (!(isascii((unsigned char)*p) && (isalnum((unsigned char)*p) || *p == '-')))
            return nullptr;
    return buf;
}

tarn_log_message_t *tarn_log_message_new(uint32_t level, const char *domain, const char *text)
{
    const char *uuid = tarn_log_get_uuid();
    size_t lu = uuid ? strnlen(uuid, TARN_LOG_UUID_MAX) : 0;
    size_t ld = domain ? strnlen(domain, TARN_LOG_DOMAIN_MAX) : 0;
    size_t lt = text ? strnlen(text, TARN_LOG_TEXT_MAX) : 0;
    /* One allocation: the record followed by its three texts. */
    size_t total = sizeof(tarn_log_message_t) + (uuid ? lu + 1 : 0) + (domain ? ld + 1 : 0) + lt + 1;
    auto *msg = (tarn_log_message_t *)malloc(total);
    if (!msg) {
        __atomic_add_fetch(&g_log_error_count, 1, __ATOMIC_RELAXED);
        return nullptr;
    }
    char *p = (char *)(msg + 1);
    msg->uuid = nullptr;
    msg->domain = nullptr;
    if (uuid) {
        msg->uuid = p;
        memcpy(p, uuid, lu);
        p[lu] = '\0';
        p += lu + 1;
    }
    if (domain) {
        msg->domain = p;
        memcpy(p, domain, ld);
        p[ld] = '\0';
        p += ld + 1;
    }
    msg->text = p;
    if (lt)
        memcpy(p, text, lt);
    p[lt] = '\0';
    msg->level = level;
    gint64 now = g_get_real_time();
    msg->sec = now / G_USEC_PER_SEC;
    msg->usec = now % G_USEC_PER_SEC;
    msg->pid = (uint32_t)getpid();
    msg->tid = current_tid(msg->pid);
    int32_t seq = __atomic_add_fetch(&g_log_new_count, 1, __ATOMIC_RELAXED);
    if (seq >= INT32_MAX) {
        int32_t expected = seq;
        __atomic_compare_exchange_n(&g_log_new_count, &expected, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    }
    msg->seq = (uint32_t)seq;
    return msg;
}

void tarn_log_message_free(tarn_log_message_t *msg)
{
    if (!msg || msg == &g_wake_marker)
        return;
    free(msg);
    __atomic_add_fetch(&g_log_delete_count, 1, __ATOMIC_RELAXED);
}

} // extern "C"

namespace {

void with_line(const tarn_log_message_t *msg, void (*put)(void *, const char *, size_t), void *ctx)
{
    /* The message's own time, whole: its date and second with its
     * microseconds (a line written a moment after it was made would
     * otherwise pair the second of writing with the microseconds of
     * making). Formatted once per second of the messages seen. */
    static thread_local time_t when_sec = (time_t)-1;
    static thread_local char when[64];
    const time_t t = (time_t)msg->sec;
    if (t != when_sec) {
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(when, sizeof(when), "%F %R:%S", &tm);
        when_sec = t;
    }
    char stack[4096];
    char *line = stack;
    const char *fmt = "%s.%06ld: %s | %X:%X:%d:%s:%s";
    int n = snprintf(stack, sizeof(stack), fmt, when, (long)msg->usec, msg->text ? msg->text : "", msg->pid,
                     msg->tid, (int)msg->seq, msg->uuid ? msg->uuid : "", msg->domain ? msg->domain : "");
    if (n < 0)
        return;
    if ((size_t)n + 2 > sizeof(stack)) {
        line = (char *)malloc((size_t)n + 2);
        if (!line)
            return;
        snprintf(line, (size_t)n + 1, fmt, when, (long)msg->usec, msg->text ? msg->text : "", msg->pid, msg->tid,
                 (int)msg->seq, msg->uuid ? msg->uuid : "", msg->domain ? msg->domain : "");
    }
    /* One line each, and nothing a terminal acts on: names others chose
     * (a guest's folder, a scanned file) reach the log, and the log is read
     * with tail and less. */
    bool controls = false;
    for (int i = 0; i < n; ++i) {
        const unsigned char c = (unsigned char)line[i];
        if (c == '\r' || c == '\n')
            line[i] = ' ';
        else if ((c < 0x20 && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0xc2)
            controls = true;
    }
    if (controls) {
        const std::vector<bool> control = tarn_control_bytes(std::string(line, (size_t)n));
        for (int i = 0; i < n; ++i)
            if (control[(size_t)i] && line[i] != '\t')
                line[i] = '?';
    }
    line[n] = '\n';
    line[n + 1] = '\0';
    put(ctx, line, (size_t)n + 1);
    if (line != stack)
        free(line);
}

} // namespace

extern "C" {

void tarn_log_format_log(FILE *fp, const tarn_log_message_t *msg, int to_stdout, FILE *fp2)
{
    if (!msg)
        return;
    struct To {
        FILE *fp;
        bool out;
        FILE *fp2;
    } to = {fp, to_stdout != 0, fp2};
    with_line(
        msg,
        [](void *ctx, const char *line, size_t len) {
            const auto *t = (const To *)ctx;
            write_line(t->fp, line, len);
            if (t->out)
                write_line(stdout, line, len);
            write_line(t->fp2, line, len);
        },
        &to);
}

void tarn_log_log(FILE *fp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tarn_log_message_t *msg = own_message(fmt, ap);
    va_end(ap);
    if (!msg)
        return;
    tarn_log_format_log(fp, msg, 1, nullptr);
    tarn_log_message_free(msg);
}

void tarn_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *text, gpointer)
{
    if (domain && g_ascii_strcasecmp(domain, "GLib") == 0 &&
        get_thread_ID() == __atomic_load_n(&tarn_log_tid, __ATOMIC_ACQUIRE)) {
        TARN_LOG_HELD(tarn_am_log, ">> Log from log module: %s", text ? text : "none");
        return;
    }
    const bool early = !g_writer_started.load(std::memory_order_acquire);
    GAsyncQueue *queue = early ? log_queue() : tarn_log_queue;
    if ((!early && atomic_get(&tarn_log_stop) != 0) || !queue)
        return;
    tarn_log_message_t *msg = tarn_log_message_new((uint32_t)level, domain, text);
    if (!msg)
        return;
    gint len = g_async_queue_length(queue);
    if (early ? len >= kEarlyHold
              : len > 0 && len >= __atomic_load_n(&tarn_log_queue_size, __ATOMIC_RELAXED)) {
        if (!early)
            __atomic_add_fetch(&q_drop_len, 1, __ATOMIC_RELAXED);
        tarn_log_message_free(msg);
        return;
    }
    TARN_HANDOVER_RELEASE(msg);
    g_queued.fetch_add(1, std::memory_order_relaxed);
    g_async_queue_push(queue, msg);
}

void tarn_log_init(void)
{
    if (tarn_log_thread)
        return;
    if (!tarn_log_path)
        tarn_log_path = strdup(".");
    if (!log_queue())
        fputs("ERROR g_async_queue_new()\n", stderr);
    atomic_set(&tarn_log_stop, 0);
    g_writer_started.store(true, std::memory_order_release);
    GError *err = nullptr;
    tarn_log_thread = g_thread_try_new("tarn_log", tarn_log_mainloop, nullptr, &err);
    if (!tarn_log_thread) {
        fprintf(stderr, "g_thread_create: %s\n", err && err->message ? err->message : strerror(errno));
        exit(-1);
    }
    g_log_set_default_handler(tarn_log_handler, (gpointer) "qo_am");
}

void tarn_log_hold_early(void)
{
    g_log_set_default_handler(tarn_log_handler, (gpointer) "qo_am");
}

uint64_t tarn_log_size_bound(void)
{
    const int mb = __atomic_load_n(&tarn_log_file_MB, __ATOMIC_RELAXED);
    const int count = __atomic_load_n(&tarn_log_file_count, __ATOMIC_RELAXED);
    return (uint64_t)std::max(mb, 0) * 1048576ull * (uint64_t)std::max(count, 1);
}

int tarn_log_drain(unsigned max_ms)
{
    const uint64_t target = g_queued.load(std::memory_order_relaxed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (g_handled.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() >= end)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
}

void tarn_log_fini(void)
{
    if (!tarn_log_thread)
        return;
    atomic_set(&tarn_log_stop, 1);
    if (tarn_log_queue)
        g_async_queue_push(tarn_log_queue, &g_wake_marker);
    g_thread_join(tarn_log_thread);
    tarn_log_thread = nullptr;
    __atomic_store_n(&tarn_log_tid, 0, __ATOMIC_RELEASE);
    if (tarn_log_queue) {
        gpointer m;
        while ((m = g_async_queue_try_pop(tarn_log_queue)) != nullptr) {
            TARN_HANDOVER_ACQUIRE(m);
            if (m != &g_wake_marker)
                g_handled.fetch_add(1, std::memory_order_release);
            tarn_log_message_free((tarn_log_message_t *)m);
        }
    }
    free(tarn_log_path);
    tarn_log_path = nullptr;
}

} // extern "C"
