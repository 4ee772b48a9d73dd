// Quarantine store: makes, restores and deletes entries and accounts for the
// space of all guest stores.
#include "quarantine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "murlo.h"
#include "scanctrl_hash_values.h"
#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_log.h"

namespace {

// Each read and write of copy_file moves at most this many bytes; a 40000-byte file goes as 16384,
// 16384 and 7232.
constexpr size_t kCopyChunk = 16384;
// restore_file reads at most this many bytes of a ".inf" file, into a buffer one byte larger so
// the text can be NUL-terminated.
constexpr size_t kInfReadMax = 4096;
// Upper bound on the length of paths built by make_entry, restore_file and delete_file; longer
// paths are refused before any file is touched.
constexpr size_t kPathMax = 1023;
// Size of the buffer that receives the entry name from query_copy_file; its last byte is forced to
// NUL after the query.
constexpr size_t kDedupNameLen = 64;

// These defaults apply until quarantine_set_config runs, and quarantine_reset puts them back.
struct Limits {
    uint32_t max_file_size_b = 100000;
    uint32_t max_space_mb = 10;
    uint32_t max_guest_space_mb = 10; // recorded, not enforced
    // Non-zero turns off the space check in quarantine_ok and the recount in
    // quarantine_check_usage; the file size limit still applies.
    uint32_t auto_purge = 0;
};

// Settings are read by scans on any thread while the global configuration
// may change them: each is a word read and written atomically.
Limits g_limits;

// Serialises making, removing and recounting entries and every change of the full-notice state, so
// usage changes stay consistent with the files on disk.
pthread_mutex_t qtn_info_lock = PTHREAD_MUTEX_INITIALIZER;
// Starts with zero usage and no full notice sent; quarantine_reset puts it back to this state.
qtn_info_t qtn_info = {0, QTN_FULL_NONE, 0};
// Interval in milliseconds between force ticks while a guest backup runs; 0 selects the 10000 ms
// default in backup_on_thread.
uint32_t g_tick_ms = 0;

// Relaxed atomic read of one limit word, the counterpart of the atomic stores in
// quarantine_set_config and quarantine_reset.
uint32_t load(const uint32_t &v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// Holds qtn_info_lock for the enclosing scope. Copying is deleted so the unlock happens exactly
// once.
struct InfoLock {
    InfoLock() { pthread_mutex_lock(&qtn_info_lock); }
    ~InfoLock() { pthread_mutex_unlock(&qtn_info_lock); }
    InfoLock(const InfoLock &) = delete;
    InfoLock &operator=(const InfoLock &) = delete;
};

// A single path component that cannot leave its folder.
bool valid_component(const char *s)
{
    // Rejects null, empty, "." and "..", and any name containing '/'. For example "a/b" fails,
    // while "..x" passes because it is a plain name.
    return s && *s && strcmp(s, ".") != 0 && strcmp(s, "..") != 0 && !strchr(s, '/');
}

// Lock held; scans read the usage without it.
void subtract_usage(uint64_t kb)
{
    // Clamps at zero instead of wrapping: a usage of 8 KB minus 12 KB gives 0. The store is atomic
    // because quarantine_ok reads the usage without the lock.
    __atomic_store_n(&qtn_info.usage, qtn_info.usage > kb ? qtn_info.usage - kb : 0, __ATOMIC_RELAXED);
}

// Measures the size by seeking to the end. Returns 0 both for an empty file and for one that
// cannot be opened.
uint64_t file_size_of(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return end > 0 ? uint64_t(end) : 0;
}

// Creates "../guests/<id>" and its "quarantined" when missing (the root is
// the installation's and is never made here).
void ensure_store(const std::string &guest_dir, const std::string &store)
{
    // EEXIST is accepted so repeated calls are harmless. Other failures are only logged; the
    // mkstemp or open that follows reports the real error.
    if (mkdir(guest_dir.c_str(), 0700) != 0 && errno != EEXIST)
        TARN_LOG(3, "mkdir(%s) failed: %s(%d)", guest_dir.c_str(), strerror(errno), errno);
    if (mkdir(store.c_str(), 0700) != 0 && errno != EEXIST)
        TARN_LOG(3, "mkdir(%s) failed: %s(%d)", store.c_str(), strerror(errno), errno);
}

bool write_all(int fd, const char *p, size_t n)
{
    // Loops over partial writes and retries after EINTR. A zero-byte write counts as failure so
    // the loop cannot spin forever.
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

// Copies the plug-in's content into fd in 16 KiB reads.
int copy_file(XQIOPlugIn *io, int fd, uint32_t size)
{
    uint32_t pos = 0;
    // Seeks to the start first because the scan may have left the position anywhere in the file.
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
        // The plug-in ran out of data before the size it reported, so the copy would be short;
        // this is treated as a copy failure.
        if (got == 0) {
            TARN_LOG(3, "cf_Read() 0 Bytes (sz = %d).", int(size));
            return QTN_RC_COPY;
        }
        // Clamping keeps `left -= got` from wrapping if the plug-in reports more bytes than were
        // asked for.
        if (got > want)
            got = want;
        if (!write_all(fd, buf.data(), got)) {
            TARN_LOG(3, "quarantine failed - write(): %s(%d)", strerror(errno), errno);
            return QTN_RC_COPY;
        }
        left -= got;
    }
    return 0;
}

// Gives the copy the owner, group and mode the plug-in reports. Returns -1 when the plug-in has no
// attribute call, and -errno when fchown or fchmod fails. The mask 07777 keeps only the permission
// and special bits.
int copy_file_attr(XQIOPlugIn *io, int fd)
{
    if (!io->cf_GetAttr)
        return -1;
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
    // `result` and `done` are written by the backup thread under `mutex`. `cond` is signalled once
    // both are set.
    std::string src, backup;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    int result = 0;
    bool done = false;

    BackupJob()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // The absolute deadlines that backup_on_thread passes to pthread_cond_timedwait are
        // measured on this clock.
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
    struct stat st;
    // The owner of the source is taken before the backup and is given to the backup only when both
    // the stat and the backup succeed. A failed chown is logged but does not change the result.
    bool have_owner = stat(job->src.c_str(), &st) == 0;
    if (!have_owner)
        TARN_LOG(3, "stat() error %d", errno);
    int rc = XQEncBackupFile(job->src.c_str(), job->backup.c_str());
    if (rc == 0 && have_owner && chown(job->backup.c_str(), st.st_uid, st.st_gid) != 0)
        TARN_LOG(3, "chown() error %d", errno);
    // `done` is set under the mutex before the signal, so a waiter that wakes late or after a
    // timeout still sees the result.
    pthread_mutex_lock(&job->mutex);
    job->result = rc;
    job->done = true;
    pthread_cond_signal(&job->cond);
    pthread_mutex_unlock(&job->mutex);
}

// Adapter from the pthread entry signature to exec_XQEncBackupFile; the job's lifetime is managed
// by backup_on_thread.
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
    // Reads the last 4 bytes; the read result is ignored. If the seek fails, for example on a file
    // shorter than 4 bytes, no read is made.
    if (io->cf_Seek(io->handle, -4, &pos, SEEK_END) == 0)
        io->cf_Read(io->handle, buf, sizeof buf, &got);
    TARN_LOG(6, "quarantine_file(): force tick");
}

// Runs the backup on its own thread, ticking the file while it waits.
int backup_on_thread(XQIOPlugIn *io, BackupJob &job)
{
    // `job` lives on the caller's stack, so the thread is always joined before returning. The
    // exception is a failed pthread_create, whose code is returned directly.
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, backup_thread, &job);
    if (rc != 0) {
        TARN_LOG(3, "pthread_create(exec_XQEncBackupFile) failed: %d", rc);
        return rc;
    }
    // `?:` substitutes 10000 ms when no tick is set, giving 10000 × 1000 = 10,000,000 µs per wait.
    uint64_t tick_us = uint64_t(__atomic_load_n(&g_tick_ms, __ATOMIC_RELAXED) ?: 10000) * 1000u;
    pthread_mutex_lock(&job.mutex);
    while (!job.done) {
        struct timespec deadline;
        TARNTimeUpdateAddAbsTimeWithUs(&deadline, tick_us);
        int w = 0;
        // Keeps waiting against the same deadline after spurious wakeups, stopping only on
        // completion or timeout.
        while (!job.done && w != ETIMEDOUT)
            w = pthread_cond_timedwait(&job.cond, &job.mutex, &deadline);
        // On timeout the mutex is dropped during the tick so the backup thread can report
        // meanwhile. A fresh deadline is then built on the next pass.
        if (!job.done) {
            pthread_mutex_unlock(&job.mutex);
            force_tick(io);
            pthread_mutex_lock(&job.mutex);
        }
    }
    int result = job.result;
    pthread_mutex_unlock(&job.mutex);
    // Joined after the unlock; by now the thread has published its result and is only returning.
    pthread_join(tid, nullptr);
    return result;
}

void send_qtn_full_event(const char *vm_id, uint64_t file_size)
{
    // The payload is freed with free() as the event's destructor. A failed allocation returns
    // before full_state changes, so the next refused check tries again.
    auto *full = static_cast<tarn_qtn_full_t *>(calloc(1, sizeof(tarn_qtn_full_t)));
    if (!full) {
        TARN_LOG(3, "calloc(tarn_qtn_full_t) failed");
        return;
    }
    snprintf(full->vm_id, sizeof full->vm_id, "%.47s", vm_id);
    // The report is against the global limit taken from max_space_mb, not a per-guest one.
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
    // Drops this function's own reference once the event has been handed to the async send.
    tarn_event_release(ev);
    InfoLock lock;
    // Marks the notice as sent so quarantine_ok stops sending until quarantine_reset_status moves
    // the state back to QTN_FULL_NONE.
    __atomic_store_n(&qtn_info.full_state, uint32_t(QTN_FULL_SENT), __ATOMIC_RELAXED);
}

// Size check; 0 or QTN_RC_NO_ROOM.
int quarantine_ok(const tarn_scan_result *res, uint32_t size, char *qid)
{
    // The size limit is checked before auto-purge, so it applies in every mode.
    if (size > load(g_limits.max_file_size_b)) {
        qid[0] = '\0';
        TARN_LOG(6, "[SCAN/%X] file too large to quarantine: %u > %u", res->scan_id, size,
                 load(g_limits.max_file_size_b));
        return QTN_RC_NO_ROOM;
    }
    if (load(g_limits.auto_purge))
        return 0;
    // Worked example: 5000 bytes needs 8 KB against a 10 MB limit of 10240 KB. A usage of 10232 KB
    // gives 10240, which is not below the limit, so the file is refused. The usage is read without
    // the lock.
    uint64_t need = quarantine_size_kb(size);
    uint64_t usage = __atomic_load_n(&qtn_info.usage, __ATOMIC_RELAXED);
    if (usage + need < uint64_t(load(g_limits.max_space_mb)) * 1024u)
        return 0;
    // The notice is sent only from QTN_FULL_NONE; in the sent or queried states refusals stay
    // silent.
    if (__atomic_load_n(&qtn_info.full_state, __ATOMIC_RELAXED) == QTN_FULL_NONE)
        send_qtn_full_event(res->vm_id, size);
    qid[0] = '\0';
    TARN_LOG(6, "[SCAN/%X] qtn space check failed", res->scan_id);
    return QTN_RC_NO_ROOM;
}

// The temporary copy of one entry: removed on every way out.
struct TempCopy {
    // Closes and unlinks the copy when it goes out of scope. remove() resets both fields, so
    // calling it again does nothing.
    std::string path;
    int fd = -1;
    ~TempCopy() { remove(); }
    void remove()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
        fd = -1;
        path.clear();
    }
};

int save_qtn_info(const std::string &inf, const char *source)
{
    // Writes the former path, including its trailing NUL, with mode 0600. errno is saved before
    // close() can overwrite it, and a partly written file is unlinked.
    int fd = open(inf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        TARN_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), source, strerror(errno), errno);
        return QTN_RC_CREATE;
    }
    bool ok = write_all(fd, source, strlen(source) + 1);
    int err = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        TARN_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", inf.c_str(), source, strerror(err), err);
        unlink(inf.c_str());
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

// Copies (when needed) and backs up the file into the entry; called with
// qtn_info_lock held. 0 or a failure code; on failure no ".inf" is left.
int store_entry(XQIOPlugIn *io, const char *vm, const char *source, uint32_t fsize, TempCopy &tmp,
                const std::string &qtn, const std::string &inf)
{
    // Guest entries never get a ".inf" file. Host entries back up the source directly when stat
    // can reach it; otherwise they back up a plug-in copy carrying the plug-in's attributes.
    int rc;
    if (strcmp(vm, QTN_HOST_VM_ID) != 0) {
        // A guest's file is reachable only through the plug-in.
        if ((rc = copy_file(io, tmp.fd, fsize)) != 0)
            return rc;
        BackupJob job;
        job.src = tmp.path;
        job.backup = qtn;
        rc = backup_on_thread(io, job);
        return rc == 0 ? 0 : backup_failed(source, rc);
    }
    struct stat st;
    std::string backup_src = source;
    if (stat(source, &st) != 0) {
        if ((rc = copy_file(io, tmp.fd, fsize)) != 0)
            return rc;
        if ((rc = copy_file_attr(io, tmp.fd)) != 0) {
            TARN_LOG(3, "quarantine failed - copy_filte_attr() = %d", rc);
            return rc;
        }
        backup_src = tmp.path;
    }
    // The host store always keeps the former path, so restore finds it
    // whatever its length.
    if ((rc = save_qtn_info(inf, source)) != 0)
        return rc;
    // The host backup runs on this thread without ticks. The ".inf" written above is removed if
    // the backup fails, so no entry is left half made.
    BackupJob job;
    job.src = backup_src;
    job.backup = qtn;
    exec_XQEncBackupFile(&job);
    if (job.result == 0)
        return 0;
    unlink(inf.c_str());
    return backup_failed(source, job.result);
}

} // namespace

extern "C" {

// Rounds up to whole 4 KiB blocks and reports KB: 0 gives 0, 1 and 4096 give 4, and 4097 gives 8.
uint64_t quarantine_size_kb(uint64_t bytes)
{
    return (bytes + 4095) / 4096 * 4;
}

// A null config changes nothing and is returned as is. Auto-purge is normalised to 0 or 1 so it
// can be tested as a word.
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

// Makes the entry; the caller finishes normal mode on the scanned file.
int make_entry(XQIOPlugIn *io, tarn_scan_result *res, char *qid, uint64_t *size, int dedup)
{
    // A non-empty local path wins over the target. Returns -1 when neither exists.
    const char *source = res->local_path && *res->local_path ? res->local_path : res->target;
    if (!source)
        return -1;
    char vm[TARN_VM_ID_LEN];
    // Bounded copy of the guest id so it is always NUL-terminated before its use as a path
    // component.
    snprintf(vm, sizeof vm, "%.*s", int(sizeof vm - 1), res->vm_id);
    uint32_t fsize = 0;
    int rc = io->cf_GetSize(io->handle, &fsize);
    if (rc != 0)
        return rc;
    if ((rc = quarantine_ok(res, fsize, qid)) != 0)
        return rc;
    if (!res->file_sha1 || !res->file_path_sha1) {
        // The hashes are needed by the dedup query and are computed once, only when either one is
        // missing.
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
    TempCopy tmp;
    if (!dedup) {
        std::string templ = store + "/XXXXXX";
        // mkstemp replaces the six X's with a unique suffix. The length is checked before any
        // folder is created.
        if (templ.size() > kPathMax)
            return QTN_RC_CREATE;
        ensure_store(guest_dir, store);
        tmp.fd = mkstemp(templ.data());
        if (tmp.fd < 0) {
            TARN_LOG(3, "quarantine failed - mkstemp(%s): %s(%d)", templ.c_str(), strerror(errno), errno);
            return QTN_RC_CREATE;
        }
        tmp.path = templ;
    } else {
        // Dedup keys on the first virus name, so a result without one cannot be looked up.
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
        // A HIT returns 0 without making an entry; qid and size are left as the caller set them.
        if (status == MURLO_STATUS_HIT) {
            TARN_LOG(6, "Murlo HIT: give up copying file %s", source);
            return 0;
        }
        if (status == MURLO_STATUS_TTL_EXPIRED || status == MURLO_STATUS_MISS) {
            // The 5 leaves room for a five-character suffix such as ".meta" after the name.
            if (!valid_component(name) || dir.size() + strlen(name) + 5 > kPathMax) {
                TARN_LOG(3, "quarantine failed - invalid dedup name [%s]", name);
                return QTN_RC_CREATE;
            }
        }
        // An expired entry is reported again by its name and the size of its existing ".qtn", with
        // no new copy.
        if (status == MURLO_STATUS_TTL_EXPIRED) {
            *size = file_size_of(dir + name + ".qtn");
            snprintf(qid, QTN_ID_BUF_LEN, "%s", name);
            TARN_LOG(6, "Murlo TTL EXPIRED: send event again (qid=%s, qsz=%lu, target=%s)", qid, (unsigned long)*size,
                     source);
            return 0;
        }
        // Any other status also returns 0 with no entry, so a query error never fails the scan.
        if (status != MURLO_STATUS_MISS) {
            TARN_LOG(6, "Murlo Error: status=0x%.08X, give up copying file %s", status, source);
            return 0;
        }
        ensure_store(guest_dir, store);
        std::string path = dir + name;
        // O_EXCL refuses a name that already exists instead of overwriting another entry.
        tmp.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (tmp.fd < 0) {
            TARN_LOG(3, "quarantine failed - open(%s): %s(%d)", path.c_str(), strerror(errno), errno);
            return QTN_RC_CREATE;
        }
        tmp.path = path;
        TARN_LOG(6, "Murlo MISS: copy %s to %s", source, path.c_str());
    }
    const std::string qtn = tmp.path + ".qtn";
    const std::string inf = tmp.path + ".inf";

    *size = 0;
    // *size is zeroed just above, so a failure below reports 0. The time is taken before the lock.
    const int64_t now = time(nullptr);
    // The lock is held from the backup through the usage update, so removals and recounts cannot
    // interleave with them.
    InfoLock lock;
    rc = store_entry(io, vm, source, fsize, tmp, qtn, inf);
    // The path is kept before remove() clears it. Removing the plain copy leaves only the ".qtn"
    // and, for host entries, the ".inf".
    const std::string made = tmp.path;
    tmp.remove();
    if (rc != 0)
        return rc;
    // Usage grows by the rounded size of the scanned file.
    __atomic_add_fetch(&qtn_info.usage, quarantine_size_kb(fsize), __ATOMIC_RELAXED);
    qtn_info.last_update = now;
    const char *slash = strrchr(made.c_str(), '/');
    // The qid is the last path component: ".../quarantined/ab12CD" gives "ab12CD". The size then
    // reported is that of the ".qtn" file, which can differ from the scanned file's size.
    snprintf(qid, QTN_ID_BUF_LEN, "%s", slash ? slash + 1 : made.c_str());
    *size = file_size_of(qtn);
    return 0;
}

// After the entry is made (lock released, temporary copy gone): the scanned
// file is removed, or emptied when it cannot be.
int finish_normal_mode(XQIOPlugIn *io, const tarn_scan_result *res)
{
    // Replacing with null removes the file. If that fails, the file is truncated to zero, and the
    // truncation result is returned.
    if (io->cf_Replace(io->handle, nullptr) == 0)
        return 0;
    int rc = io->cf_SetSize(io->handle, 0);
    if (rc != 0)
        TARN_LOG(3, "%s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d", res->target, rc);
    return rc;
}

// Removes an entry's ".qtn" under the lock and accounts for it; 0 or the
// unlink result.
int remove_backup(const std::string &qtn, const struct stat &st)
{
    InfoLock lock;
    // On a failed unlink the usage is left unchanged and -1 is returned.
    if (unlink(qtn.c_str()) != 0) {
        int rc = -1;
        TARN_LOG(3, "ERROR unlink() %d", errno);
        return rc;
    }
    // Usage drops by the rounded size from the caller's stat of the ".qtn".
    subtract_usage(quarantine_size_kb(uint64_t(st.st_size)));
    qtn_info.last_update = time(nullptr);
    return 0;
}

// Usage of one guest store in KB; 0 when it cannot be read.
uint64_t get_usage(const char *guest)
{
    // Only regular files count, checked with lstat so links and subfolders are skipped. Each file
    // is rounded separately: two 100-byte files give 8 KB. Any failure to read the store counts as
    // 0.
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
    uint64_t kb = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string file = store + "/" + e->d_name;
        struct stat fst;
        if (lstat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode))
            kb += quarantine_size_kb(uint64_t(fst.st_size));
    }
    closedir(d);
    return kb;
}

} // namespace

extern "C" {

int quarantine_file(XQIOPlugIn *io, tarn_scan_result *res, char *qid, uint64_t *size, int dedup)
{
    // Every argument is required; a null one returns -1 before anything happens.
    if (!io || !res || !qid || !size)
        return -1;
    int rc = make_entry(io, res, qid, size, dedup);
    // In dedup mode the scanned file is left in place. In normal mode it is removed or emptied
    // only after the entry exists.
    if (rc == 0 && !dedup)
        rc = finish_normal_mode(io, res);
    return rc;
}

int restore_file(const char *qid)
{
    // Only the host store is searched. sizeof counts the literal's NUL, so the id plus prefix plus
    // ".meta" must stay under kPathMax.
    if (!valid_component(qid) || strlen(qid) + sizeof(QTN_ROOT "/" QTN_HOST_VM_ID "/quarantined/.meta") > kPathMax) {
        TARN_LOG(3, "ERROR restore_file(): invalid quarantine id [%.64s]", qid ? qid : "(null)");
        return QTN_RC_NOT_FOUND;
    }
    const std::string base = std::string(QTN_ROOT) + "/" + QTN_HOST_VM_ID + "/quarantined/" + qid;
    const std::string qtn = base + ".qtn", inf = base + ".inf", meta = base + ".meta";
    struct stat st;
    if (stat(qtn.c_str(), &st) != 0) {
        TARN_LOG(3, "ERROR stat (%s) = %d", qtn.c_str(), errno);
        return QTN_RC_NOT_FOUND;
    }
    XQBACKUPINFO info;
    int rc = XQGetBackupFileInfo(qtn.c_str(), &info);
    if (rc != 0) {
        TARN_LOG(3, "ERROR XQGetBackupFileInfo() %d", rc);
        return rc;
    }
    TARN_LOG(6, "backup info: name=%s platform=%s attr=0%o unicode=%u time=%lld", info.bi_FileName, info.bi_Platform,
             info.bi_Attributes, info.bi_Unicode, (long long)info.bi_Time);
    // The backup's stored name is the default target. A non-empty ".inf" overrides it, because the
    // host store keeps the full former path there.
    std::string target = info.bi_FileName;
    int fd = open(inf.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[kInfReadMax + 1];
        ssize_t n = read(fd, buf, kInfReadMax);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            target = buf;
        }
    }
    rc = XQRestoreFile(qtn.c_str(), target.c_str());
    if (rc != 0) {
        TARN_LOG(3, "ERROR XQReStoreFile() %d", rc);
        return rc;
    }
    // The restored file gets the owner of the ".qtn" file. If the restore or chown fails, the
    // entry is left intact.
    if (chown(target.c_str(), st.st_uid, st.st_gid) != 0) {
        rc = -errno;
        TARN_LOG(3, "ERROR chown() %d", rc);
        return rc;
    }
    if ((rc = remove_backup(qtn, st)) != 0)
        return rc;
    // Side files are removed on a best-effort basis after the backup is gone; their unlink results
    // are ignored.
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
    // For example "<root>/vm1/quarantined/ab12CD" yields id "vm1" and name "ab12CD", while a name
    // like "x/y" fails valid_component.
    if (ok && p.compare(0, prefix.size(), prefix) == 0) {
        std::string rest = p.substr(prefix.size());
        size_t slash = rest.find('/');
        id = rest.substr(0, slash);
        // With no slash after the id, the tail is empty and the "quarantined/" test fails.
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
    struct stat st;
    if (stat(qtn.c_str(), &st) != 0) {
        TARN_LOG(3, "ERROR stat (%s) = %d", qtn.c_str(), errno);
        return QTN_RC_NOT_FOUND;
    }
    int rc = remove_backup(qtn, st);
    if (rc != 0)
        return rc;
    unlink(inf.c_str());
    unlink(meta.c_str());
    return 0;
}

// Rebuilds the usage from the files on disk and replaces the counter rather than adjusting it. The
// lock is held across the whole scan so no entry is made or removed during the count.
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
    // SENT moves to QUERIED, and any other state to NONE; two calls after a notice allow the next
    // one.
    uint32_t next = qtn_info.full_state == QTN_FULL_SENT ? QTN_FULL_QUERIED : QTN_FULL_NONE;
    __atomic_store_n(&qtn_info.full_state, next, __ATOMIC_RELAXED);
}

qtn_info_t quarantine_get_info(void)
{
    InfoLock lock;
    // Returns a copy taken under the lock, so its fields are consistent with each other.
    return qtn_info;
}

void quarantine_test_set_tick_ms(uint32_t ms)
{
    // Test hook for the tick interval; 0 restores the 10000 ms default.
    __atomic_store_n(&g_tick_ms, ms, __ATOMIC_RELAXED);
}

void quarantine_reset(void)
{
    const Limits defaults;
    // The limits are stored without the lock; only qtn_info is reset under it.
    __atomic_store_n(&g_limits.max_file_size_b, defaults.max_file_size_b, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.max_space_mb, defaults.max_space_mb, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.max_guest_space_mb, defaults.max_guest_space_mb, __ATOMIC_RELAXED);
    __atomic_store_n(&g_limits.auto_purge, defaults.auto_purge, __ATOMIC_RELAXED);
    InfoLock lock;
    qtn_info = {0, QTN_FULL_NONE, 0};
}

void quarantine_test_set_usage(uint64_t kb)
{
    InfoLock lock;
    // Sets the usage directly, letting tests put quarantine_ok on either side of the space limit.
    __atomic_store_n(&qtn_info.usage, kb, __ATOMIC_RELAXED);
}

} // extern "C"
