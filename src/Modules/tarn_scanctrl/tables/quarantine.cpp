// Quarantine store: makes, restores and deletes entries and accounts for the
// space of all guest stores.
#include "quarantine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murlo.h"
#include "scanctrl_hash_values.h"
#include "tarn_common.h"
#include "tarn_daemon_files.h"
#include "tarn_event.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"

namespace {

constexpr size_t kCopyChunk = 16384;
constexpr size_t kPathMax = 1023;
constexpr size_t kDedupNameLen = 64;

struct Limits {
    uint32_t max_file_size_b = 100000;
    uint32_t max_space_mb = 10;
    uint32_t max_guest_space_mb = 10; // recorded, not enforced
    uint32_t auto_purge = 0;
};

// Settings are read by scans on any thread while the global configuration
// may change them: each is a word read and written atomically.
Limits g_limits;

pthread_mutex_t qtn_info_lock = PTHREAD_MUTEX_INITIALIZER;
// One restore at a time: each stages its file under the entry's name.
pthread_mutex_t restore_lock = PTHREAD_MUTEX_INITIALIZER;
qtn_info_t qtn_info = {0, QTN_FULL_NONE, 0};
uint32_t g_tick_ms = 0;
void (*g_step_hook)(const char *) = nullptr;

constexpr char kPart[] = ".part";
// The temporary copy of a normal entry, "<id>.copy.part": a name only the
// store makes, so the sweep knows a leftover copy by its name alone.
constexpr char kCopy[] = ".copy.part";
// A restore stages the file under "<id>.rst.part"; the engine decodes into
// "<id>.rst.part.zqrXXXXXX" beside it first.
constexpr char kRestoreStage[] = ".rst.part";

void step(const char *name)
{
    if (auto hook = __atomic_load_n(&g_step_hook, __ATOMIC_ACQUIRE))
        hook(name);
}

uint32_t load(const uint32_t &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

struct InfoLock {
    InfoLock() { pthread_mutex_lock(&qtn_info_lock); }
    ~InfoLock() { pthread_mutex_unlock(&qtn_info_lock); }
    InfoLock(const InfoLock &) = delete;
    InfoLock &operator=(const InfoLock &) = delete;
};

// A single path component that cannot leave its folder.
bool valid_component(const char *s)
{
    return s && *s && strcmp(s, ".") != 0 && strcmp(s, "..") != 0 && !strchr(s, '/');
}

// Lock held; scans read the usage without it.
void subtract_usage(uint64_t kb)
{
    __atomic_store_n(&qtn_info.usage, qtn_info.usage > kb ? qtn_info.usage - kb : 0, __ATOMIC_RELAXED);
}

// The path whole, as an operator pastes it from any folder: the store's
// names are relative to the working folder (../guests/...), which the rule
// may have put before them. Taken apart by name from the working folder as
// the system gives it, never through what a link at a name leads to: a
// command on the entry acts on that name.
std::string absolute(const std::string &path)
{
    char cwd[PATH_MAX];
    const bool whole = !path.empty() && path[0] == '/';
    if (!whole && !getcwd(cwd, sizeof cwd))
        return path;
    std::string out = whole ? "/" : cwd;
    size_t from = 0;
    while (from <= path.size()) {
        size_t to = path.find('/', from);
        if (to == std::string::npos)
            to = path.size();
        const std::string part = path.substr(from, to - from);
        from = to + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            const size_t slash = out.rfind('/');
            out.resize(slash == 0 ? 1 : slash);
            continue;
        }
        out += (out == "/" ? "" : "/") + part;
    }
    return out;
}

// The verdict with its path whole, for a line an operator acts on.
tarn_verdict shown_whole(const tarn_verdict &v)
{
    tarn_verdict whole = v;
    whole.path = absolute(v.path);
    return whole;
}

// What the operator can do about an entry file refused. What is not the
// store's own is never adopted (chown, chmod, a copy under one name): its
// record holds the path a restore writes to as root, and whoever put it
// there chose it. It is removed by its name. A folder goes with rm -r
// --one-file-system, which walks it by descriptor and removes a link it
// meets, never what it leads to, so another user's folder takes nothing
// else of root's with it.
std::string entry_advice(const tarn_verdict &v)
{
    if (!v.itself)
        return "look at it";
    const std::string file = tarn_shell_word(absolute(v.path));
    switch (v.fault) {
    case tarn_fault::several_names:
    case tarn_fault::other_owner:
    case tarn_fault::others_write:
    case tarn_fault::not_regular:
        return std::string("it is not the store's own and no restore takes it; remove it (") +
               (S_ISDIR(v.mode) ? "rm -r --one-file-system " : "rm ") + file + ")";
    default:
        return "look at it";
    }
}

// The one line for an entry file that is not the daemon's own: why, and
// what to do.
void log_left_alone(const char *what, const tarn_verdict &v)
{
    TARN_LOG(3, "%s refused: %s; the entry is left alone: %s", what, shown_whole(v).what().c_str(),
             entry_advice(v).c_str());
}

// Whether an entry's backup, as it stands at its name, is the daemon's own:
// the table's row, by the rule the other rows have (of one name where the
// kernel lets users link files they can not write; there a second name of
// root's file, as root's cp -al backup of the store gives, is root's own
// doing). Missing passes: the record's own name then tells.
tarn_verdict copy_judged(const std::string &qtn)
{
    // The store never lays a link: a backup's name is what restore and
    // delete remove, and what the sweep takes a record's backup to be.
    struct stat st;
    if (lstat(qtn.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        tarn_verdict v;
        v.fault = tarn_fault::not_regular;
        v.path = qtn;
        v.mode = st.st_mode;
        v.uid = st.st_uid;
        v.itself = v.file = true;
        return v;
    }
    return tarn_judge_daemon_file(tarn_file_id::qtn_copy, qtn);
}

// An entry's backup opened without following a link or waiting on a FIFO,
// and judged as opened; the engine reads that very file through its
// descriptor, so nothing can be swapped in after the judgement.
struct OpenCopy {
    int fd = -1;
    struct stat st{};
    OpenCopy() = default;
    OpenCopy(const OpenCopy &) = delete;
    OpenCopy &operator=(const OpenCopy &) = delete;
    ~OpenCopy()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string engine_path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// Opens "<id>.qtn" for `what` through the table's opener (judged as it
// stands and as opened, a FIFO never waited on): 0, QTN_RC_NOT_FOUND when it
// is missing, or QTN_RC_REFUSED when it is not the daemon's own (logged).
int open_copy(const std::string &qtn, const char *what, OpenCopy &c)
{
    tarn_verdict v = copy_judged(qtn);
    if (!v.ok() && v.fault != tarn_fault::missing) {
        log_left_alone(what, v);
        return QTN_RC_REFUSED;
    }
    c.fd = tarn_open_daemon_file(tarn_file_id::qtn_copy, qtn, &v);
    if (c.fd < 0 && v.fault == tarn_fault::missing) {
        TARN_LOG(3, "ERROR stat (%s) = %d", qtn.c_str(), v.err);
        return QTN_RC_NOT_FOUND;
    }
    if (c.fd < 0) {
        if (v.fault == tarn_fault::unreadable)
            TARN_LOG(3, "%s refused: %s: %s(%d)", what, qtn.c_str(), strerror(v.err), v.err);
        else
            log_left_alone(what, v);
        return QTN_RC_REFUSED;
    }
    struct stat named;
    if (fstat(c.fd, &c.st) != 0 || lstat(qtn.c_str(), &named) != 0 || named.st_dev != c.st.st_dev ||
        named.st_ino != c.st.st_ino) {
        TARN_LOG(3, "%s refused: %s changed while it was opened; the entry is left alone", what, qtn.c_str());
        return QTN_RC_REFUSED;
    }
    return 0;
}

// What an entry's record (".inf") holds, read through the daemon's opener.
// None when it is missing (the backup's own name then tells); refused when it
// is not the daemon's own or over its bound (logged).
struct Record {
    bool refused = false;
    std::string content;
};

Record read_record(const std::string &inf, const char *what)
{
    Record r;
    const tarn_daemon_read got = tarn_read_daemon_file(tarn_file_id::qtn_record, inf);
    if (got.read.ok) {
        r.content = got.read.content;
        return r;
    }
    if (got.verdict.fault == tarn_fault::missing || (got.verdict.ok() && got.read.missing()))
        return r;
    r.refused = true;
    if (!got.verdict.ok())
        log_left_alone(what, got.verdict);
    else
        TARN_LOG(3, "%s refused: %s", what, got.read.why.c_str());
    return r;
}

// The same judgement without reading, for what only removes or counts an
// entry: true when the record passes or is missing; logged when not.
bool record_passes(const std::string &inf, const char *what)
{
    const tarn_verdict v = tarn_judge_daemon_file(tarn_file_id::qtn_record, inf);
    if (v.ok() || v.fault == tarn_fault::missing)
        return true;
    log_left_alone(what, v);
    return false;
}

// Whether the entry "<base>" may be removed or counted: its backup the
// daemon's own (judged as it stands) and its record passing or missing.
// Logged when not.
bool entry_passes(const std::string &base, const char *what)
{
    const tarn_verdict v = copy_judged(base + ".qtn");
    if (!v.ok() && v.fault != tarn_fault::missing) {
        log_left_alone(what, v);
        return false;
    }
    return record_passes(base + ".inf", what);
}

// The size of the entry's backup, when it is the daemon's own (logged when
// not).
std::optional<uint64_t> copy_size(const std::string &qtn, const char *what)
{
    OpenCopy c;
    if (open_copy(qtn, what, c) != 0)
        return std::nullopt;
    return uint64_t(c.st.st_size);
}

// The rule's words on a folder of the store's path and what to do. The
// folders beside the working folder (its parent where fixed, guests/, a
// guest's folder, its store) are the daemon's own: found open or another user's they are
// replaced, never closed in place (what others put there would stay), and
// not from under the running daemon, whose files are open there: the next
// start's refusal gives the command, carrying over the entries that pass.
// A folder above them keeps the rule's own advice.
std::string store_folder_words(const tarn_verdict &v)
{
    const tarn_verdict whole = shown_whole(v);
    return tarn_use_text(whole, tarn_daemon_folder(whole.path), ", which hold its quarantine",
                         "the quarantine entries that pass");
}

// Whether the store may be written in: the folder and the path to it are
// ones only root or the daemon's user can change (through another user's
// link or folder the store's files would land where that user chose).
// Logged when not.
bool store_passes(const std::string &folder, const char *what)
{
    const tarn_verdict v = tarn_folder_verdict(folder);
    if (v.ok())
        return true;
    TARN_LOG(3, "%s refused: the folder %s", what, store_folder_words(v).c_str());
    return false;
}

// What restore and delete answer for the entry's store: 0 when it passes,
// QTN_RC_NOT_FOUND when it is missing (no entry can be there), else
// QTN_RC_REFUSED with the rule's words (logged).
int store_code(const std::string &folder, const char *what)
{
    const tarn_verdict v = tarn_folder_verdict(folder);
    if (v.ok())
        return 0;
    if (v.fault == tarn_fault::missing) {
        TARN_LOG(3, "%s: no such entry: %s", what, shown_whole(v).what().c_str());
        return QTN_RC_NOT_FOUND;
    }
    TARN_LOG(3, "%s refused: the folder %s", what, store_folder_words(v).c_str());
    return QTN_RC_REFUSED;
}

// Creates "../guests/<id>" and its "quarantined" when missing (the root is
// the installation's and is never made here), each in a folder that passes
// the rule; true when the store passes it.
bool ensure_store(const std::string &guest_dir, const std::string &store)
{
    if (!store_passes(QTN_ROOT, "quarantine"))
        return false;
    if (mkdir(guest_dir.c_str(), 0700) != 0 && errno != EEXIST)
        TARN_LOG(3, "mkdir(%s) failed: %s(%d)", guest_dir.c_str(), strerror(errno), errno);
    if (!store_passes(guest_dir, "quarantine"))
        return false;
    if (mkdir(store.c_str(), 0700) != 0 && errno != EEXIST)
        TARN_LOG(3, "mkdir(%s) failed: %s(%d)", store.c_str(), strerror(errno), errno);
    return store_passes(store, "quarantine");
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_path(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Syncs a finished "<final>.part" and renames it into place, then syncs the
// folder so the name survives a crash too.
bool place_file(const std::string &part, const std::string &final_path)
{
    if (!sync_path(part, O_RDONLY) || rename(part.c_str(), final_path.c_str()) != 0) {
        TARN_LOG(3, "quarantine failed - placing %s: %s(%d)", final_path.c_str(), strerror(errno), errno);
        return false;
    }
    if (!sync_path(folder_of(final_path), O_RDONLY | O_DIRECTORY))
        TARN_LOG(4, "quarantine - fsync(%s): %s(%d)", folder_of(final_path).c_str(), strerror(errno), errno);
    return true;
}

// Copies the plug-in's content into fd in 16 KiB reads.
int copy_file(XQIOPlugIn *io, int fd, uint32_t size)
{
    uint32_t pos = 0;
    int rc = io->cf_Seek(io->handle, 0, &pos, SEEK_SET);
    if (rc != 0)
        return rc;
    std::string buf(kCopyChunk, '\0');
    uint32_t left = size;
    while (left > 0) {
        uint32_t want = left < kCopyChunk ? left : uint32_t(kCopyChunk);
        uint32_t got = 0;
        rc = io->cf_Read(io->handle, buf.data(), want, &got);
        if (rc != 0) {
            TARN_LOG(3, "quarantine, cf_Read() failed %d", rc);
            return QTN_RC_COPY;
        }
        if (got == 0) {
            TARN_LOG(3, "cf_Read() 0 Bytes (sz = %d).", int(size));
            return QTN_RC_COPY;
        }
        if (got > want)
            got = want;
        if (!write_all(fd, buf.data(), got)) {
            TARN_LOG(3, "quarantine failed - write(): %s(%d)", strerror(errno), errno);
            return QTN_RC_COPY;
        }
        left -= got;
    }
    // A file that grew since its size was taken would lose its tail with
    // the file: it is left as it is.
    char more;
    uint32_t got = 0;
    if (io->cf_Read(io->handle, &more, 1, &got) == 0 && got > 0) {
        TARN_LOG(3, "quarantine failed - the file grew past %u bytes while copied", size);
        return QTN_RC_COPY;
    }
    return 0;
}

// Gives the temporary copy the scanned file's owner, group and mode, as the
// plug-in reports them. A plug-in that cannot tell leaves the copy as the
// store made it (root's): a restore then gives nobody else the content.
int copy_file_attr(XQIOPlugIn *io, int fd)
{
    if (!io->cf_GetAttr) {
        TARN_LOG(4, "quarantine: the I/O plug-in reports no owner and mode; the entry keeps the store's");
        return 0;
    }
    XQFILEATTR attr{};
    int rc = io->cf_GetAttr(io->handle, &attr);
    if (rc != 0)
        return rc;
    if (fchown(fd, attr.fa_Uid, attr.fa_Gid) != 0 || fchmod(fd, attr.fa_Mode & 07777) != 0)
        return -errno;
    return 0;
}

// The engine backup and its report to a waiting thread.
struct BackupJob {
    std::string src, backup;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    int result = 0;
    bool done = false;

    BackupJob()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_REALTIME);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~BackupJob()
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
};

void exec_XQEncBackupFile(BackupJob *job)
{
    // The backup stays the store's own (root's, 0600): the file's owner and
    // mode are in its header, taken from the copy, and a restore gives them
    // back from there.
    int rc = XQEncBackupFile(job->src.c_str(), job->backup.c_str());
    pthread_mutex_lock(&job->mutex);
    job->result = rc;
    job->done = true;
    pthread_cond_signal(&job->cond);
    pthread_mutex_unlock(&job->mutex);
}

void *backup_thread(void *arg)
{
    exec_XQEncBackupFile(static_cast<BackupJob *>(arg));
    return nullptr;
}

// Keeps the guest's file channel alive: a 4-byte read at the end.
void force_tick(XQIOPlugIn *io)
{
    uint32_t pos = 0;
    char buf[4];
    uint32_t got = 0;
    if (io->cf_Seek(io->handle, -4, &pos, SEEK_END) == 0)
        io->cf_Read(io->handle, buf, sizeof buf, &got);
    TARN_LOG(6, "quarantine_file(): force tick");
}

// Runs the backup on its own thread, ticking the file while it waits.
int backup_on_thread(XQIOPlugIn *io, BackupJob &job)
{
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, backup_thread, &job);
    if (rc != 0) {
        TARN_LOG(3, "pthread_create(exec_XQEncBackupFile) failed: %d", rc);
        return rc;
    }
    uint64_t tick_us = uint64_t(__atomic_load_n(&g_tick_ms, __ATOMIC_RELAXED) ?: 10000) * 1000u;
    pthread_mutex_lock(&job.mutex);
    while (!job.done) {
        struct timespec deadline;
        TARNTimeUpdateAddAbsTimeWithUs(&deadline, tick_us);
        int w = 0;
        while (!job.done && w != ETIMEDOUT)
            w = pthread_cond_timedwait(&job.cond, &job.mutex, &deadline);
        if (!job.done) {
            pthread_mutex_unlock(&job.mutex);
            force_tick(io);
            pthread_mutex_lock(&job.mutex);
        }
    }
    int result = job.result;
    pthread_mutex_unlock(&job.mutex);
    pthread_join(tid, nullptr);
    return result;
}

void send_qtn_full_event(const char *vm_id, uint64_t file_size)
{
    auto *full = static_cast<tarn_qtn_full_t *>(calloc(1, sizeof(tarn_qtn_full_t)));
    if (!full) {
        TARN_LOG(3, "calloc(tarn_qtn_full_t) failed");
        return;
    }
    snprintf(full->vm_id, sizeof full->vm_id, "%.47s", vm_id);
    full->per_guest = 0;
    {
        InfoLock lock;
        full->usage_kb = qtn_info.usage;
    }
    full->limit_mb = load(g_limits.max_space_mb);
    full->file_size = file_size;
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        TARN_LOG(3, "tarn_event_alloc() failed");
        free(full);
        return;
    }
    ev->dst_module_id = TARN_MODULE_CMDHANDLER;
    ev->src_module_id = TARN_MODULE_SCANCTRL;
    ev->event_id = TARN_EVENT_CMDHANDLER_QUARANTINE_FULL;
    ev->payload = full;
    ev->payload_destructor = free;
    send_tarn_event_async(ev);
    tarn_event_release(ev);
    InfoLock lock;
    __atomic_store_n(&qtn_info.full_state, uint32_t(QTN_FULL_SENT), __ATOMIC_RELAXED);
}

// Size check; 0 or QTN_RC_NO_ROOM.
int quarantine_ok(const tarn_scan_result *res, uint32_t size, char *qid)
{
    if (size > load(g_limits.max_file_size_b)) {
        qid[0] = '\0';
        TARN_LOG(6, "[SCAN/%X] file too large to quarantine: %u > %u", res->scan_id, size,
                 load(g_limits.max_file_size_b));
        return QTN_RC_NO_ROOM;
    }
    if (load(g_limits.auto_purge))
        return 0;
    uint64_t need = quarantine_size_kb(size);
    uint64_t usage = __atomic_load_n(&qtn_info.usage, __ATOMIC_RELAXED);
    if (usage + need < uint64_t(load(g_limits.max_space_mb)) * 1024u)
        return 0;
    if (__atomic_load_n(&qtn_info.full_state, __ATOMIC_RELAXED) == QTN_FULL_NONE)
        send_qtn_full_event(res->vm_id, size);
    qid[0] = '\0';
    TARN_LOG(6, "[SCAN/%X] qtn space check failed", res->scan_id);
    return QTN_RC_NO_ROOM;
}

// The temporary copy of one entry. Its name goes before the store's lock is
// released, on every way out, so no recount ever counts it beside the entry;
// its descriptor stays until the scanned file is removed or left, for the
// content comparison.
struct TempCopy {
    std::string path;
    int fd = -1;
    TempCopy() = default;
    TempCopy(const TempCopy &) = delete;
    TempCopy &operator=(const TempCopy &) = delete;
    ~TempCopy()
    {
        if (fd >= 0)
            close(fd);
        remove_name();
    }
    void remove_name()
    {
        if (!path.empty())
            unlink(path.c_str());
        path.clear();
    }
};

// What the open file was as the copy started: its size and times as the
// plug-in's attribute query reports them, or nothing from a plug-in that
// reports none (its content is compared with the copy instead).
struct FileState {
    bool known = false;
    uint64_t size = 0;
    int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileState &) const = default;
};

FileState file_state(XQIOPlugIn *io)
{
    FileState s;
    XQFILEATTR attr{};
    if (!io->cf_GetAttr || io->cf_GetAttr(io->handle, &attr) != 0 || !(attr.fa_Valid & XQ_FA_STATE))
        return s;
    s.known = true;
    s.size = attr.fa_Size;
    s.mtime_s = attr.fa_MtimeSec;
    s.mtime_ns = attr.fa_MtimeNsec;
    s.ctime_s = attr.fa_CtimeSec;
    s.ctime_ns = attr.fa_CtimeNsec;
    return s;
}

// One entry in the making.
struct Entry {
    TempCopy tmp;
    FileState was;           // the scanned file as the copy started
    struct timespec taken{}; // the coarse clock just before `was` was queried
    bool host = false;       // a host file: its times come from this machine's clock
    uint32_t fsize = 0;      // its size, as the limits took it
    std::string qtn, inf;
    uint64_t kb = 0;         // accounted for the entry
};

bool pread_all(int fd, char *p, size_t n, off_t at)
{
    while (n > 0) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        at += r;
        n -= size_t(r);
    }
    return true;
}

// Whether the file behind the plug-in still holds exactly the copy's bytes.
bool same_content(XQIOPlugIn *io, int fd, uint32_t size)
{
    uint32_t pos = 0;
    if (io->cf_Seek(io->handle, 0, &pos, SEEK_SET) != 0)
        return false;
    std::string now(kCopyChunk, '\0'), copy(kCopyChunk, '\0');
    for (uint32_t done = 0; done < size;) {
        const uint32_t want = std::min<uint32_t>(size - done, uint32_t(kCopyChunk));
        uint32_t got = 0;
        if (io->cf_Read(io->handle, now.data(), want, &got) != 0 || got == 0 || got > want ||
            !pread_all(fd, copy.data(), got, off_t(done)) || memcmp(now.data(), copy.data(), got) != 0)
            return false;
        done += got;
    }
    char more;
    uint32_t got = 0;
    return !(io->cf_Read(io->handle, &more, 1, &got) == 0 && got > 0);
}

using Nanos = __int128;

Nanos nanos(int64_t s, int64_t ns)
{
    return Nanos(s) * 1000000000 + ns;
}

// The kernel's tick is at most 10 ms (HZ 100), whatever the clock reports.
constexpr int64_t kTickFloorNs = 10000000;
// A file system that keeps whole seconds (FAT: two) gives every change
// within them the same times.
constexpr int64_t kWholeSecondsNs = 2000000000;

// How far back from a moment a change may still get the times the file
// already has: a change takes the coarse clock's time (Linux before 6.13,
// and ramfs), cut to the file system's granularity.
int64_t change_window(const FileState &s)
{
    struct timespec res{};
    int64_t tick = clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ? int64_t(nanos(res.tv_sec, res.tv_nsec)) : 0;
    tick = std::max(tick, kTickFloorNs);
    if (s.mtime_ns == 0 && s.ctime_ns == 0)
        tick = std::max(tick, kWholeSecondsNs);
    return tick;
}

// Whether the file's times, the same as at the first query, show that its
// content is the same too. Only when its last change lies a whole window
// before that query: a write in the tick of the last change (even one right
// after the query) leaves size and times as they were, for every later
// query too. A guest's times come from its own clock, which says nothing
// against this one.
bool times_tell(const Entry &e)
{
    if (!e.was.known || !e.host)
        return false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const Nanos taken = nanos(e.taken.tv_sec, e.taken.tv_nsec);
    if (nanos(now.tv_sec, now.tv_nsec) < taken) // the clock was set back
        return false;
    const Nanos last = std::max(nanos(e.was.mtime_s, e.was.mtime_ns), nanos(e.was.ctime_s, e.was.ctime_ns));
    return last + change_window(e.was) <= taken;
}

// Whether the scanned file is still what the copy started from. Before the
// removal, the content is compared with the copy whenever the times cannot
// tell.
bool unchanged(XQIOPlugIn *io, const Entry &e, bool before_removal)
{
    // Always queried first: a plug-in reads the file anew after the query.
    const FileState now = file_state(io);
    if (!e.was.known)
        return same_content(io, e.tmp.fd, e.fsize);
    if (now == e.was)
        return !before_removal || times_tell(e) || same_content(io, e.tmp.fd, e.fsize);
    // Only the change time moved: a new owner, mode or name, or its last name
    // gone (another scan of it quarantined it first), or a write whose
    // modification time was set back. The content tells.
    return now.known && now.size == e.was.size && now.mtime_s == e.was.mtime_s && now.mtime_ns == e.was.mtime_ns &&
           same_content(io, e.tmp.fd, e.fsize);
}

// 0 when the scanned file is still what the copy started from; otherwise
// QTN_RC_COPY, logged (the caller undoes the entry and leaves the file).
int unchanged_since_copy(XQIOPlugIn *io, const Entry &e, const char *source, const char *when,
                         bool before_removal = false)
{
    if (unchanged(io, e, before_removal))
        return 0;
    TARN_LOG(3, "quarantine failed - %s changed %s; it is left as it is", source, when);
    return QTN_RC_COPY;
}

// Writes ".inf": the former path and a NUL, then the identity of the folder
// the file was in (when it can be taken) and a NUL, through "<inf>.part".
int save_qtn_info(const std::string &inf, const char *source)
{
    std::string content(source, strlen(source) + 1);
    struct stat dir;
    if (stat(folder_of(source).c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) {
        char id[64];
        snprintf(id, sizeof id, "folder %llu:%llu", (unsigned long long)dir.st_dev, (unsigned long long)dir.st_ino);
        content.append(id, strlen(id) + 1);
    }
    const std::string part = inf + kPart;
    // Laid new: never written through whatever stands at the name.
    unlink(part.c_str());
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TARN_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), source, strerror(errno), errno);
        return QTN_RC_CREATE;
    }
    // place_file syncs it before the rename.
    bool ok = write_all(fd, content.data(), content.size());
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok || !place_file(part, inf)) {
        if (!ok)
            TARN_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), source, strerror(err), err);
        unlink(part.c_str());
        return QTN_RC_INF_WRITE;
    }
    return 0;
}

// The result of a failed engine backup.
int backup_failed(const char *source, int rc)
{
    TARN_LOG(3, "%s quarantine_file(): XQEncBackupFile() failed.: %d", source, rc);
    return rc == -1 || rc == -2 || rc == -3 ? QTN_RC_BACKUP : rc;
}

// Takes the engine's finished backup "<qtn>.part" into place while the
// scanned file is unchanged; 0 or a failure code (the part is gone either
// way).
int place_backup(XQIOPlugIn *io, const Entry &e, const char *source, int rc)
{
    const std::string part = e.qtn + kPart;
    if (rc == 0) {
        step("backup");
        if ((rc = unchanged_since_copy(io, e, source, "while it was backed up")) != 0) {
            unlink(part.c_str());
            return rc;
        }
        if (place_file(part, e.qtn)) {
            step("qtn");
            return 0;
        }
        rc = QTN_RC_BACKUP;
    }
    unlink(part.c_str());
    return backup_failed(source, rc);
}

// Copies and backs up the file into the entry; called with qtn_info_lock
// held. 0 or a failure code; on failure neither ".qtn" nor ".inf" is left.
// Both are synced before the caller touches the scanned file.
int store_entry(XQIOPlugIn *io, const char *vm, const char *source, Entry &e)
{
    // The content comes from the file the scan has open, never from its
    // path again: a user who can write in the file's folder may have put
    // another file, a link, a FIFO or a terminal there since the scan. (A
    // guest's file is reachable only through the plug-in anyway.)
    int rc = copy_file(io, e.tmp.fd, e.fsize);
    if (rc != 0)
        return rc;
    BackupJob job;
    job.src = e.tmp.path;
    job.backup = e.qtn + kPart;
    if (strcmp(vm, QTN_HOST_VM_ID) != 0)
        return place_backup(io, e, source, backup_on_thread(io, job));
    if ((rc = copy_file_attr(io, e.tmp.fd)) != 0) {
        TARN_LOG(3, "quarantine failed - copy_filte_attr() = %d", rc);
        return rc;
    }
    exec_XQEncBackupFile(&job);
    if (job.result != 0) {
        unlink(job.backup.c_str());
        return backup_failed(source, job.result);
    }
    step("backup");
    // A file that changed since the copy started would lose the change with
    // its name.
    if ((rc = unchanged_since_copy(io, e, source, "while it was backed up")) != 0) {
        unlink(job.backup.c_str());
        return rc;
    }
    // The backup names the store's copy, so ".inf" alone keeps the former
    // path (whatever its length): it goes in first, and a ".qtn" never
    // stands without it. An ".inf" left alone by a crash is swept.
    if ((rc = save_qtn_info(e.inf, source)) != 0) {
        unlink(job.backup.c_str());
        return rc;
    }
    step("inf");
    if (!place_file(job.backup, e.qtn)) {
        unlink(job.backup.c_str());
        unlink(e.inf.c_str());
        return backup_failed(source, QTN_RC_BACKUP);
    }
    step("qtn");
    return 0;
}

} // namespace

extern "C" {

uint64_t quarantine_size_kb(uint64_t bytes)
{
    return (bytes + 4095) / 4096 * 4;
}

const tarn_global_config *quarantine_set_config(const tarn_global_config *config)
{
    if (!config)
        return config;
    __atomic_store_n(&g_limits.max_file_size_b, config->max_quarantined_file_size_b, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.max_space_mb, config->max_quarantined_space_mb, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.max_guest_space_mb, config->max_guest_quarantined_space_mb, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.auto_purge, config->enable_auto_purge_quarantined_folder ? 1u : 0u,
                     __ATOMIC_RELAXED);
    return config;
}

} // extern "C"

namespace {

// Reserves a new entry name in the store: mkstemps makes "<id>.copy.part",
// the temporary copy, unique among the entries in the making; an id whose
// entry files already stand is passed over. 0 or QTN_RC_CREATE.
int reserve_entry(const std::string &store, TempCopy &tmp, std::string &base)
{
    for (int tries = 0; tries < 100; ++tries) {
        std::string templ = store + "/XXXXXX" + kCopy;
        if (templ.size() > kPathMax)
            return QTN_RC_CREATE;
        int fd = mkstemps(templ.data(), int(sizeof kCopy - 1));
        if (fd < 0) {
            TARN_LOG(3, "quarantine failed - mkstemp(%s): %s(%d)", templ.c_str(), strerror(errno), errno);
            return QTN_RC_CREATE;
        }
        const std::string id_path = templ.substr(0, templ.size() - (sizeof kCopy - 1));
        struct stat st;
        bool taken = false;
        for (const char *ext : {".qtn", ".inf", ".meta"})
            taken = taken || lstat((id_path + ext).c_str(), &st) == 0;
        if (taken) {
            close(fd);
            unlink(templ.c_str());
            continue;
        }
        tmp.fd = fd;
        tmp.path = templ;
        base = id_path;
        return 0;
    }
    TARN_LOG(3, "quarantine failed - no free entry name in %s", store.c_str());
    return QTN_RC_CREATE;
}

// Makes the entry; the caller finishes normal mode on the scanned file.
int make_entry(XQIOPlugIn *io, tarn_scan_result *res, char *qid, uint64_t *size, int dedup, Entry &e)
{
    const char *source = res->local_path && *res->local_path ? res->local_path : res->target;
    if (!source)
        return -1;
    char vm[TARN_VM_ID_LEN];
    snprintf(vm, sizeof vm, "%.*s", int(sizeof vm - 1), res->vm_id);
    // The file as it is now, before its size: a plug-in that reports its
    // state reads the file anew from here on (not what the scan read). The
    // clock first: a change after the query gets at least its time.
    e.host = strcmp(vm, QTN_HOST_VM_ID) == 0;
    clock_gettime(CLOCK_REALTIME_COARSE, &e.taken);
    e.was = file_state(io);
    int rc = io->cf_GetSize(io->handle, &e.fsize);
    if (rc != 0)
        return rc;
    if (e.was.known && e.was.size != e.fsize) {
        TARN_LOG(3, "quarantine failed - %s changed while its size was taken (%llu, then %u bytes)", source,
                 (unsigned long long)e.was.size, e.fsize);
        return QTN_RC_COPY;
    }
    if ((rc = quarantine_ok(res, e.fsize, qid)) != 0)
        return rc;
    if (!res->file_sha1 || !res->file_path_sha1) {
        rc = SctrlCalculateFileSHA1Hash(io, res);
        if (rc != 0) {
            TARN_LOG(3, "Calculate quarantine SHA1 failed: ret=%d, target=%s", rc, source);
            return rc;
        }
    }
    if (!valid_component(vm)) {
        TARN_LOG(3, "quarantine failed - invalid guest id [%s]", vm);
        return QTN_RC_CREATE;
    }
    const std::string guest_dir = std::string(QTN_ROOT) + "/" + vm;
    const std::string store = guest_dir + "/quarantined";
    std::string base;
    if (!dedup) {
        if (!ensure_store(guest_dir, store))
            return QTN_RC_CREATE;
        if ((rc = reserve_entry(store, e.tmp, base)) != 0)
            return rc;
    } else {
        if (res->nr_virus == 0 || !res->virus_head || !res->virus_head->name[0]) {
            TARN_LOG(3, "No virus_info for querying dedup cache");
            return -1;
        }
        const std::string dir = store + "/";
        char name[kDedupNameLen] = {0};
        uint32_t name_len = sizeof name;
        uint32_t status = query_copy_file(dir.c_str(), res->file_sha1, res->file_path_sha1, res->miro_detection_level,
                                          res->virus_head->name, QTN_DEDUP_TTL_SEC, &name_len, name);
        name[sizeof name - 1] = '\0';
        if (status == MURLO_STATUS_HIT) {
            TARN_LOG(6, "Murlo HIT: give up copying file %s", source);
            return 0;
        }
        if (status == MURLO_STATUS_TTL_EXPIRED || status == MURLO_STATUS_MISS) {
            if (!valid_component(name) || dir.size() + strlen(name) + 5 > kPathMax) {
                TARN_LOG(3, "quarantine failed - invalid dedup name [%s]", name);
                return QTN_RC_CREATE;
            }
        }
        if (status == MURLO_STATUS_TTL_EXPIRED) {
            // The old entry is reported again only while it is the store's own.
            const std::optional<uint64_t> old_size = copy_size(dir + name + ".qtn", "quarantine");
            if (!old_size || !entry_passes(dir + name, "quarantine"))
                return QTN_RC_CREATE;
            *size = *old_size;
            snprintf(qid, QTN_ID_BUF_LEN, "%s", name);
            TARN_LOG(6, "Murlo TTL EXPIRED: send event again (qid=%s, qsz=%lu, target=%s)", qid, (unsigned long)*size,
                     source);
            return 0;
        }
        if (status != MURLO_STATUS_MISS) {
            TARN_LOG(6, "Murlo Error: status=0x%.08X, give up copying file %s", status, source);
            return 0;
        }
        if (!ensure_store(guest_dir, store))
            return QTN_RC_CREATE;
        base = dir + name;
        e.tmp.fd = open(base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (e.tmp.fd < 0) {
            TARN_LOG(3, "quarantine failed - open(%s): %s(%d)", base.c_str(), strerror(errno), errno);
            return QTN_RC_CREATE;
        }
        e.tmp.path = base;
        TARN_LOG(6, "Murlo MISS: copy %s to %s", source, base.c_str());
    }
    e.qtn = base + ".qtn";
    e.inf = base + ".inf";

    *size = 0;
    const int64_t now = time(nullptr);
    InfoLock lock;
    // Gone before the lock: a recount sees the entry's files only.
    struct NameGone {
        TempCopy &tmp;
        ~NameGone() { tmp.remove_name(); }
    } name_gone{e.tmp};
    if ((rc = store_entry(io, vm, source, e)) != 0)
        return rc;
    e.kb = quarantine_size_kb(e.fsize);
    __atomic_add_fetch(&qtn_info.usage, e.kb, __ATOMIC_RELAXED);
    qtn_info.last_update = now;
    snprintf(qid, QTN_ID_BUF_LEN, "%s", base.substr(base.rfind('/') + 1).c_str());
    *size = copy_size(e.qtn, "quarantine").value_or(0);
    return 0;
}

// Takes back an entry made of a file that changed before its removal, or
// that could be neither removed nor emptied.
void undo_entry(const Entry &e, char *qid, uint64_t *size)
{
    InfoLock lock;
    // ".qtn" first: an ".inf" left alone by a crash is swept.
    for (const std::string *f : {&e.qtn, &e.inf})
        if (unlink(f->c_str()) != 0 && errno != ENOENT)
            TARN_LOG(3, "quarantine - undoing the entry: unlink(%s): %s(%d)", f->c_str(), strerror(errno), errno);
    subtract_usage(e.kb);
    qtn_info.last_update = time(nullptr);
    qid[0] = '\0';
    *size = 0;
}

// After the entry is made (lock released): the scanned file is removed, or
// emptied when it cannot be, if it is still what the entry holds. A file
// that stays whole (a read-only mount, a name moved elsewhere) keeps its
// content where it is, so the entry is taken back: the store holds only what
// it took away.
int finish_normal_mode(XQIOPlugIn *io, const tarn_scan_result *res, const Entry &e, char *qid, uint64_t *size)
{
    const char *source = res->local_path && *res->local_path ? res->local_path : res->target;
    if (int rc = unchanged_since_copy(io, e, source, "before its removal", true)) {
        undo_entry(e, qid, size);
        return rc;
    }
    if (io->cf_Replace(io->handle, nullptr) == 0)
        return 0;
    int rc = io->cf_SetSize(io->handle, 0);
    if (rc != 0) {
        TARN_LOG(3, "%s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", res->target, rc);
        undo_entry(e, qid, size);
    }
    return rc;
}

// Removes an entry's ".qtn" under the lock and accounts for it; 0 or the
// unlink result.
int remove_backup(const std::string &qtn, const struct stat &st)
{
    InfoLock lock;
    // Only the file judged: the name is removed while it still names it.
    struct stat now;
    if (lstat(qtn.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        TARN_LOG(3, "ERROR %s is no longer the backup that was judged; it is left", qtn.c_str());
        return -1;
    }
    if (unlink(qtn.c_str()) != 0) {
        int rc = -1;
        TARN_LOG(3, "ERROR unlink() %d", errno);
        return rc;
    }
    subtract_usage(quarantine_size_kb(uint64_t(st.st_size)));
    qtn_info.last_update = time(nullptr);
    return 0;
}

// Where a restored file goes back to, as ".inf" or the backup names it.
struct RestoreTarget {
    std::string path;
    bool has_folder_id = false;
    unsigned long long dev = 0, ino = 0;
};

// Where the backup says the file was, when ".inf" does not tell. The store
// backs up its own copy of a file, so a backup that names a file in the
// store has no place to go back to: none (logged as the refusal).
std::optional<RestoreTarget> backup_target(const XQBACKUPINFO &info)
{
    const std::string name = info.bi_FileName, store = QTN_ROOT "/";
    if (name.compare(0, store.size(), store) == 0) {
        TARN_LOG(3, "ERROR restore refused: no \".inf\" and the backup names the store's copy [%s]", name.c_str());
        return std::nullopt;
    }
    RestoreTarget t;
    t.path = name;
    return t;
}

// Where the entry goes back to, from a record that passed; none when
// nothing tells (logged).
std::optional<RestoreTarget> read_target(const Record &record, const XQBACKUPINFO &info)
{
    if (record.content.empty())
        return backup_target(info);
    RestoreTarget t;
    const std::string &buf = record.content;
    size_t nul = buf.find('\0');
    t.path = buf.substr(0, nul);
    if (nul != std::string::npos)
        t.has_folder_id = sscanf(buf.c_str() + nul + 1, "folder %llu:%llu", &t.dev, &t.ino) == 2;
    return t;
}

// Opens the folder one component at a time, refusing any symbolic link on
// the way; -1 with errno set otherwise.
int open_folder_without_links(const std::string &folder)
{
    int fd = open(folder[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (fd >= 0 && at < folder.size()) {
        size_t end = folder.find('/', at);
        if (end == std::string::npos)
            end = folder.size();
        std::string part = folder.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

// Renames without replacing; where the file system cannot, a hard link and
// an unlink do the same. 0 or an errno value.
int rename_noreplace(int from_dir, const char *from, int to_dir, const char *to)
{
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (linkat(from_dir, from, to_dir, to, 0) != 0)
        return errno;
    unlinkat(from_dir, from, 0);
    return 0;
}

// Copies the restored file into the target folder (another file system) under
// a temporary name, then moves it to its name without replacing.
int copy_into_folder(const std::string &staged, int dir, const std::string &name)
{
    int in = open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        int err = errno;
        if (in >= 0)
            close(in);
        return err;
    }
    std::string tmp;
    int out = -1;
    for (unsigned i = 0; out < 0 && i < 100; ++i) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".qtr%06x", unsigned(random()) & 0xFFFFFFu);
        tmp.assign(1, '.');
        tmp.append(name, 0, 200);
        tmp.append(suffix);
        out = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    std::string buf(kCopyChunk, '\0');
    int err = 0;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        if (!write_all(out, buf.data(), size_t(n))) {
            err = errno ? errno : EIO;
            break;
        }
    }
    close(in);
    if (err == 0 && (fchown(out, st.st_uid, st.st_gid) != 0 || fchmod(out, st.st_mode & 07777) != 0 || fsync(out) != 0))
        err = errno;
    if (close(out) != 0 && err == 0)
        err = errno;
    if (err == 0)
        err = rename_noreplace(dir, tmp.c_str(), dir, name.c_str());
    if (err != 0)
        unlinkat(dir, tmp.c_str(), 0);
    else
        unlink(staged.c_str());
    return err;
}

// Opens the folder a restored file goes to: the very folder the file was in
// when its identity was kept and still matches (whatever links lead there);
// otherwise one reached without symbolic links. Device numbers change across
// reboots and a folder may be made anew, so a differing identity alone does
// not refuse. The descriptor, or a negative QTN_RC_* code (logged).
int open_restore_folder(const RestoreTarget &t, const std::string &folder)
{
    if (t.has_folder_id) {
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (dir >= 0 && fstat(dir, &st) == 0 && (unsigned long long)st.st_dev == t.dev &&
            (unsigned long long)st.st_ino == t.ino)
            return dir;
        if (dir >= 0) {
            close(dir);
            TARN_LOG(4, "restore: %s is not the folder the file was quarantined from (%llu:%llu), "
                        "taking it only without links",
                     folder.c_str(), t.dev, t.ino);
        }
    }
    int dir = open_folder_without_links(folder);
    if (dir < 0)
        TARN_LOG(3, "ERROR restore refused: folder %s is gone or reached through a link: %s(%d)", folder.c_str(),
                 strerror(errno), errno);
    return dir < 0 ? QTN_RC_TARGET_FOLDER : dir;
}

// Restores the backup into the store first (the engine never writes outside
// it), then moves the file to its name in the opened folder without
// replacing anything there. 0 or a failure code, logged.
int restore_into(const OpenCopy &qtn, const std::string &staged, const XQBACKUPINFO &info, const RestoreTarget &t)
{
    const std::string folder = folder_of(t.path);
    const std::string name = t.path.substr(t.path.rfind('/') == std::string::npos ? 0 : t.path.rfind('/') + 1);
    if (!valid_component(name.c_str())) {
        TARN_LOG(3, "ERROR restore refused: no file name in [%s]", t.path.c_str());
        return QTN_RC_TARGET_FOLDER;
    }
    int dir = open_restore_folder(t, folder);
    if (dir < 0)
        return dir;
    int rc = 0;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        TARN_LOG(3, "ERROR restore refused: %s exists", t.path.c_str());
        rc = QTN_RC_TARGET_EXISTS;
    }
    if (rc == 0) {
        unlink(staged.c_str());
        if ((rc = XQRestoreFile(qtn.engine_path().c_str(), staged.c_str())) != 0)
            TARN_LOG(3, "ERROR XQReStoreFile() %d", rc);
    }
    // The file's own owner, as the backup's header keeps it.
    if (rc == 0 && chown(staged.c_str(), info.bi_Uid, info.bi_Gid) != 0) {
        rc = -errno;
        TARN_LOG(3, "ERROR chown() %d", rc);
    }
    // The entry is removed once the file is back: its bytes must be on disk
    // before it takes its name.
    if (rc == 0 && !sync_path(staged, O_RDONLY)) {
        rc = -(errno ? errno : EIO);
        TARN_LOG(3, "ERROR restore of %s failed: fsync: %s(%d)", t.path.c_str(), strerror(-rc), -rc);
    }
    if (rc == 0) {
        step("restored");
        int err = rename_noreplace(AT_FDCWD, staged.c_str(), dir, name.c_str());
        if (err == EXDEV)
            err = copy_into_folder(staged, dir, name);
        if (err == EEXIST) {
            TARN_LOG(3, "ERROR restore refused: %s exists", t.path.c_str());
            rc = QTN_RC_TARGET_EXISTS;
        } else if (err != 0) {
            TARN_LOG(3, "ERROR restore of %s failed: %s(%d)", t.path.c_str(), strerror(err), err);
            rc = -err;
        } else if (fsync(dir) != 0) {
            TARN_LOG(4, "restore - fsync(%s): %s(%d)", folder.c_str(), strerror(errno), errno);
        }
    }
    unlink(staged.c_str());
    close(dir);
    return rc;
}

// What sweeping makes of one file of a store.
enum class Leftover { Keep, TempCopy, Partial, BrokenBackup, Orphan };

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool all_of(const std::string &s, size_t from, size_t n, int (*is)(int))
{
    if (s.size() != from + n)
        return false;
    for (size_t i = from; i < s.size(); ++i)
        if (!is((unsigned char)s[i]))
            return false;
    return true;
}

// ASCII only, whatever the locale: the names are mkstemp's and the cache's.
int is_digit(int c)
{
    return c >= '0' && c <= '9';
}

int is_alnum(int c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int is_lower_hex(int c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// A name the store gives an entry: mkstemp's six letters and digits, or
// the de-dup cache's "m" and twelve lowercase hexadecimal digits (murlo.h).
// Only such names (and the files made from them) are ever swept, so an
// operator's file in a store stays whatever it is called.
bool entry_name(const std::string &s)
{
    return all_of(s, 0, 6, is_alnum) || (s.size() == 13 && s[0] == 'm' && all_of(s, 1, 12, is_lower_hex));
}

// The entry name a store file is made from by removing the suffix; empty
// when the file does not end so or the rest is not an entry name.
std::string stem(const std::string &name, const char *suffix)
{
    if (!ends_with(name, suffix))
        return "";
    std::string s = name.substr(0, name.size() - strlen(suffix));
    return entry_name(s) ? s : "";
}

// A file the engine's restore decodes into beside the staged file:
// "<id>.rst.part.zqr" and six letters and digits.
bool restore_decode(const std::string &name)
{
    const std::string mark = std::string(kRestoreStage) + ".zqr";
    size_t at = name.find(mark);
    return at != std::string::npos && entry_name(name.substr(0, at)) && all_of(name, at + mark.size(), 6, is_alnum);
}

// A de-dup copy is known by the cache's name. A six-letter file is a
// temporary copy of an earlier version of the store only with the mark it
// put on them (it took the copy by that name alone): an operator's
// six-letter file ("README", "backup") stays, whatever its mode.
bool temp_copy(const std::string &path, const std::string &name)
{
    if (!entry_name(name))
        return false;
    if (name.size() != 6)
        return true;
    char value[sizeof QTN_TEMP_MARK_VALUE] = "";
    ssize_t n = lgetxattr(path.c_str(), QTN_TEMP_MARK, value, sizeof value);
    return n >= 0 && size_t(n) == sizeof value - 1 && memcmp(value, QTN_TEMP_MARK_VALUE, size_t(n)) == 0;
}

// The entry an entry file (".qtn", ".inf", ".meta") belongs to; empty for
// any other name.
std::string entry_of(const std::string &name)
{
    for (const char *ext : {".qtn", ".inf", ".meta"}) {
        std::string id = stem(name, ext);
        if (!id.empty())
            return id;
    }
    return "";
}

// Whether an entry file, as it stands (lstat), is the daemon's own: the
// backup of one name, the record as its opener judges it (what stands at
// the name, owner, mode, bound), a ".meta" as any own file. Logged when not.
bool entry_file_own(const std::string &path, const std::string &name, const struct stat &st, const char *what)
{
    tarn_verdict v;
    if (ends_with(name, ".qtn"))
        v = copy_judged(path);
    else if (ends_with(name, ".inf"))
        v = tarn_judge_daemon_file(tarn_file_id::qtn_record, path);
    else
        v = tarn_own_file_verdict(st, path);
    if (!v.ok())
        log_left_alone(what, v);
    return v.ok();
}

Leftover classify(const std::string &store, const std::string &name)
{
    if (temp_copy(store + "/" + name, name) || !stem(name, kCopy).empty())
        return Leftover::TempCopy;
    if (entry_name(name))
        return Leftover::Keep;
    if (!stem(name, ".qtn.part").empty() || !stem(name, ".inf.part").empty() || !stem(name, kRestoreStage).empty() ||
        restore_decode(name))
        return Leftover::Partial;
    if (!stem(name, ".qtn").empty()) {
        XQBACKUPINFO info;
        return XQGetBackupFileInfo((store + "/" + name).c_str(), &info) == XQ_RC_BAD_FORMAT ? Leftover::BrokenBackup
                                                                                           : Leftover::Keep;
    }
    for (const char *ext : {".inf", ".meta"}) {
        const std::string id = stem(name, ext);
        if (id.empty())
            continue;
        std::string qtn = store + "/" + id + ".qtn";
        struct stat st;
        if (lstat(qtn.c_str(), &st) != 0)
            return errno == ENOENT ? Leftover::Orphan : Leftover::Keep;
        // A backup that is not the daemon's own leaves its entry alone: the
        // record may be the genuine one, whatever another user put beside it.
        if (!copy_judged(qtn).ok())
            return Leftover::Keep;
        XQBACKUPINFO info;
        return XQGetBackupFileInfo(qtn.c_str(), &info) == XQ_RC_BAD_FORMAT ? Leftover::Orphan : Leftover::Keep;
    }
    return Leftover::Keep;
}

// The names in a folder but "." and ".."; none when it cannot be read.
std::vector<std::string> folder_names(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

void sweep_store(const std::string &store)
{
    struct stat folder;
    if (lstat(store.c_str(), &folder) != 0 || !store_passes(store, "quarantine sweep"))
        return;
    const std::vector<std::string> names = folder_names(store);
    static const char *const kWhat[] = {"", "temporary copy", "partial file", "partial backup",
                                        "entry file without a whole backup"};
    for (const std::string &name : names) {
        const std::string path = store + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        // Another user's entry files are never removed, whatever they look
        // like: one renamed over a genuine entry's would take it along.
        if (!entry_of(name).empty() && !entry_file_own(path, name, st, "quarantine sweep"))
            continue;
        if (!S_ISREG(st.st_mode))
            continue;
        Leftover what = classify(store, name);
        if (what == Leftover::Keep)
            continue;
        if (unlink(path.c_str()) == 0)
            TARN_LOG(4, "quarantine sweep: removed %s %s", kWhat[int(what)], path.c_str());
        else
            TARN_LOG(3, "quarantine sweep: cannot remove %s: %s(%d)", path.c_str(), strerror(errno), errno);
    }
}

// Usage of one guest store in KB; 0 when it cannot be read.
uint64_t get_usage(const char *guest)
{
    std::string store = std::string(QTN_ROOT) + "/" + guest + "/quarantined";
    struct stat st;
    if (stat(store.c_str(), &st) != 0) {
        TARN_LOG(6, "get usage of %s failed: get stat failed: %s(%d)", store.c_str(), strerror(errno), errno);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        TARN_LOG(6, "get usage of %s failed: not a dir", store.c_str());
        return 0;
    }
    DIR *d = opendir(store.c_str());
    if (!d) {
        TARN_LOG(6, "get usage of %s failed: opendir failed: %s(%d)", store.c_str(), strerror(errno), errno);
        return 0;
    }
    // Only the daemon's own files count, an entry's only while the whole
    // entry is its own (judged once per entry).
    std::map<std::string, bool> entries;
    uint64_t kb = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        const std::string name = e->d_name, file = store + "/" + name;
        struct stat fst;
        if (lstat(file.c_str(), &fst) != 0)
            continue;
        const std::string id = entry_of(name);
        bool counts;
        if (!id.empty()) {
            auto it = entries.find(id);
            if (it == entries.end())
                it = entries.emplace(id, entry_passes(store + "/" + id, "quarantine usage")).first;
            counts = it->second && (!ends_with(name, ".meta") || entry_file_own(file, name, fst, "quarantine usage"));
        } else {
            counts = tarn_own_file_verdict(fst, file).ok();
        }
        if (counts)
            kb += quarantine_size_kb(uint64_t(fst.st_size));
    }
    closedir(d);
    return kb;
}

} // namespace

extern "C" {

int quarantine_file(XQIOPlugIn *io, tarn_scan_result *res, char *qid, uint64_t *size, int dedup)
{
    if (!io || !res || !qid || !size)
        return -1;
    Entry e;
    int rc = make_entry(io, res, qid, size, dedup, e);
    if (rc == 0 && !e.qtn.empty())
        step("accounted");
    if (rc == 0 && !dedup)
        rc = finish_normal_mode(io, res, e, qid, size);
    return rc;
}

int restore_file(const char *qid)
{
    if (!valid_component(qid) || strlen(qid) + sizeof(QTN_ROOT "/" QTN_HOST_VM_ID "/quarantined/.meta") > kPathMax) {
        TARN_LOG(3, "ERROR restore_file(): invalid quarantine id [%.64s]", qid ? qid : "(null)");
        return QTN_RC_NOT_FOUND;
    }
    const std::string base = std::string(QTN_ROOT) + "/" + QTN_HOST_VM_ID + "/quarantined/" + qid;
    const std::string qtn = base + ".qtn", inf = base + ".inf", meta = base + ".meta";
    if (int rc = store_code(folder_of(base), "quarantine restore"))
        return rc;
    // Both judged before the engine reads anything: the target path comes
    // from a record that passed, the bytes from the backup judged as opened.
    OpenCopy copy;
    if (int rc = open_copy(qtn, "quarantine restore", copy))
        return rc;
    const Record record = read_record(inf, "quarantine restore");
    if (record.refused)
        return QTN_RC_REFUSED;
    XQBACKUPINFO info;
    int rc = XQGetBackupFileInfo(copy.engine_path().c_str(), &info);
    if (rc != 0) {
        TARN_LOG(3, "ERROR XQGetBackupFileInfo() %d", rc);
        return rc;
    }
    TARN_LOG(6, "backup info: name=%s platform=%s attr=0%o unicode=%u time=%lld", info.bi_FileName, info.bi_Platform,
             info.bi_Attributes, info.bi_Unicode, (long long)info.bi_Time);
    const std::optional<RestoreTarget> target = read_target(record, info);
    if (!target)
        return QTN_RC_TARGET_FOLDER;
    pthread_mutex_lock(&restore_lock);
    rc = restore_into(copy, base + kRestoreStage, info, *target);
    pthread_mutex_unlock(&restore_lock);
    if (rc != 0)
        return rc;
    if ((rc = remove_backup(qtn, copy.st)) != 0)
        return rc;
    unlink(inf.c_str());
    unlink(meta.c_str());
    return 0;
}

int delete_file(const char *path)
{
    // Only "../guests/<id>/quarantined/<name>" of single components.
    bool ok = path && strlen(path) + sizeof(".meta") <= kPathMax;
    std::string p = ok ? path : "";
    const std::string prefix = std::string(QTN_ROOT) + "/";
    std::string id, name;
    if (ok && p.compare(0, prefix.size(), prefix) == 0) {
        std::string rest = p.substr(prefix.size());
        size_t slash = rest.find('/');
        id = rest.substr(0, slash);
        std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
        const std::string mid = "quarantined/";
        ok = tail.compare(0, mid.size(), mid) == 0;
        name = ok ? tail.substr(mid.size()) : "";
        ok = ok && valid_component(id.c_str()) && valid_component(name.c_str());
    } else {
        ok = false;
    }
    if (!ok) {
        TARN_LOG(3, "ERROR delete_file(): invalid entry path [%.1100s]", path ? path : "(null)");
        return QTN_RC_NOT_FOUND;
    }
    const std::string qtn = p + ".qtn", inf = p + ".inf", meta = p + ".meta";
    if (int rc = store_code(folder_of(p), "quarantine delete"))
        return rc;
    OpenCopy copy;
    if (int rc = open_copy(qtn, "quarantine delete", copy))
        return rc;
    if (!record_passes(inf, "quarantine delete"))
        return QTN_RC_REFUSED;
    int rc = remove_backup(qtn, copy.st);
    if (rc != 0)
        return rc;
    unlink(inf.c_str());
    unlink(meta.c_str());
    return 0;
}

void quarantine_sweep(void)
{
    const std::vector<std::string> guests = folder_names(QTN_ROOT);
    InfoLock lock;
    for (const std::string &g : guests)
        sweep_store(std::string(QTN_ROOT) + "/" + g + "/quarantined");
}

void quarantine_check_usage(void)
{
    if (load(g_limits.auto_purge)) {
        TARN_LOG(6, "skip check quarantine usage since auto-purge quarantine is enabled");
        return;
    }
    DIR *root = opendir(QTN_ROOT);
    if (!root) {
        TARN_LOG(3, "open ../guests dir failed");
        return;
    }
    const int64_t now = time(nullptr);
    uint64_t total = 0;
    {
        InfoLock lock;
        while (struct dirent *e = readdir(root)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            total += get_usage(e->d_name);
        }
        __atomic_store_n(&qtn_info.usage, total, __ATOMIC_RELAXED);
        qtn_info.last_update = now;
    }
    closedir(root);
}

void quarantine_reset_status(void)
{
    InfoLock lock;
    uint32_t next = qtn_info.full_state == QTN_FULL_SENT ? QTN_FULL_QUERIED : QTN_FULL_NONE;
    __atomic_store_n(&qtn_info.full_state, next, __ATOMIC_RELAXED);
}

qtn_info_t quarantine_get_info(void)
{
    InfoLock lock;
    return qtn_info;
}

void quarantine_test_set_tick_ms(uint32_t ms)
{
    __atomic_store_n(&g_tick_ms, ms, __ATOMIC_RELAXED);
}

void quarantine_reset(void)
{
    const Limits defaults;
    __atomic_store_n(&g_limits.max_file_size_b, defaults.max_file_size_b, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.max_space_mb, defaults.max_space_mb, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.max_guest_space_mb, defaults.max_guest_space_mb, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.auto_purge, defaults.auto_purge, __ATOMIC_RELAXED);
    InfoLock lock;
    qtn_info = {0, QTN_FULL_NONE, 0};
}

void quarantine_test_set_step_hook(void (*hook)(const char *step))
{
    __atomic_store_n(&g_step_hook, hook, __ATOMIC_RELEASE);
}

void quarantine_test_set_usage(uint64_t kb)
{
    InfoLock lock;
    __atomic_store_n(&qtn_info.usage, kb, __ATOMIC_RELAXED);
}

} // extern "C"
