// Scan engine binding: engine manager, engine objects, profile settings,
// version records, time info and telemetry. See scanctrl_am_engine.h.
#include "scanctrl_am_engine.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scanctrl_am_engine_callbacks.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_engines_file.h"
#include "tarn_common.h"
#include "tarn_daemon_files.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_own_file.h"
#include "tarn_read_file.h"
#include "tarn_start_servers.h"

extern "C" {
// Objects are identified by comparing their type pointer with these arrays, so a tag is the
// address of the array and not its text.
const char SCANCTRL_AM_ENGINE_MANAGER_TAG[] = "scanctrl_am_engine_manager_t";
const char SCANCTRL_AM_ENGINE_TAG[] = "scanctrl_am_engine_t";
}

// One process-wide mutex serializes the engine calls that this file takes it for: XQInit of engine
// contexts, XQQuit through quit_locked, and pattern sharing in am_engine_new.
AmEngineMutex am_engine_mutex;

void AmEngineMutex::lock_contended()
{
    for (;;) {
        // The spin-and-yield phase calls try_lock only when the word reads 0, so waiting threads
        // do not write to the shared line.
        if (tarn_spin_then_yield([this] { return state_.load(std::memory_order_relaxed) == 0 && try_lock(); }))
            return;
        // Counted before the state is read again (both sequentially
        // consistent): a release either sees the sleeper or is seen by the
        // wait, which then does not block.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        // A spurious or early wake reads the state again and sleeps again while it is still
        // nonzero.
        while (state_.load(std::memory_order_seq_cst) != 0)
            wait_while_held();
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        // Another thread may take the lock between the wake and this try_lock. The whole cycle,
        // spinning included, then starts again.
        if (try_lock())
            return;
    }
}

// A process-private futex on the state word: the kernel then needs no page
// lookup to find the waiters, and no library spinning or yielding comes
// before the sleep (std::atomic's wait does both).
#ifdef __linux__
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

void AmEngineMutex::wait_while_held()
{
    // The kernel compares the word with 1 and blocks only if they are equal, with no timeout. Any
    // other value returns at once and the caller's loop reads the state again.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&state_), FUTEX_WAIT_PRIVATE, 1u, nullptr, nullptr, 0);
}

void AmEngineMutex::wake_one()
{
    // At most one sleeping thread is woken.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#else
void AmEngineMutex::wait_while_held()
{
    // std::atomic::wait returns once the value no longer equals 1, and the caller's loop checks
    // again.
    state_.wait(1, std::memory_order_seq_cst);
}

void AmEngineMutex::wake_one()
{
    state_.notify_one();
}
#endif

namespace {

// Pattern files are looked up relative to the process's working directory.
constexpr char kPatternDir[] = ".";
constexpr char kPatternInfo[] = "pattern.info";
constexpr char kProduct[] = "QXV";
constexpr char kMainPrefix[] = "mrv$ulk.";
constexpr char kCloudPrefix[] = "pelk$oth.";

// The defaults are kept apart so that am_engine_options_reset can restore them after g_options has
// been changed.
const scanctrl_am_engine_options kDefaultOptions = {
    -1, -1, -1, -1, -1, 0, 1, 0, INT32_MAX, INT32_MAX, INT32_MAX, 0,
};
scanctrl_am_engine_options g_options = kDefaultOptions;

// am_engine_install_factory sets this. While it is null, engine_factory makes no engines.
scanctrl_am_engine_manager_t *(*g_resolve)(void *) = nullptr;


void quit_locked(XQC ctx)
{
    // A null context is skipped, which lets failure paths hand over a context that was never set
    // up.
    if (!ctx)
        return;
    AmEngineLock lock;
    XQQuit(ctx);
}

void pattern_info_clear()
{
    // Mode "w" truncates the file. The manager calls this before it appends one line for each
    // pattern it loads.
    FILE *fp = tarn_fopen_daemon_file(tarn_file_id::pattern_info, kPatternInfo, "w");
    if (!fp)
        TARN_LOG(3, "clear pattern info failed: %s", tarn_own_file_refusal(kPatternInfo, errno).c_str());
    else if (fclose(fp) != 0)
        TARN_LOG(3, "clear pattern info failed\n");
}

void pattern_info_append(const char *prefix, const char *file)
{
    FILE *fp = tarn_fopen_daemon_file(tarn_file_id::pattern_info, kPatternInfo, "a");
    if (!fp) {
        TARN_LOG(3, "save pattern info failed: %s", tarn_own_file_refusal(kPatternInfo, errno).c_str());
        return;
    }
    // A failed write and a failed close are both reported as the same single failure.
    bool ok = fprintf(fp, "%s%s\n", prefix, file) > 0;
    if (fclose(fp) != 0)
        ok = false;
    if (!ok)
        TARN_LOG(3, "save pattern info failed\n");
}

// The engine reads the newest pattern file of a prefix by its name: that
// file is read only when it passes the daemon's judgement (its own regular
// file, within the pattern's bound). The folder it lies in passed the folder
// rule, so no one else can put another file at the name afterwards. One that
// fails is named in the log with why.
bool pattern_file_usable(const char *name)
{
    // The path is relative to the working directory, where the engine itself looks for the file.
    const std::string path = std::string(kPatternDir) + "/" + name;
    const tarn_verdict v = tarn_judge_daemon_file(tarn_file_id::engine_pattern, path);
    if (v.ok())
        return true;
    TARN_LOG(3, "ZENTA pattern file not loaded: %s", tarn_daemon_file_why(path, v).c_str());
    return false;
}

// The start's line for a main pattern the engine could not load: the file
// by its whole name (where a link of the working folder leads), with the
// engine's code. A file cut short or corrupt (a download stopped half-way)
// leaves the scan module without an engine, an older pattern beside it
// notwithstanding: only the log would say so.
void note_unloadable_main_pattern(const char *name, int rc)
{
    char cwd[PATH_MAX], real[PATH_MAX];
    // When getcwd fails, the bare name is shown instead.
    std::string path = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + name : std::string(name);
    struct stat st;
    // Only a symbolic link is replaced by its target. A regular file keeps its working-directory
    // path.
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && realpath(name, real))
        path = real;
    const std::string shown = tarn_shown_name(path);
    const std::string line = "the scan engine can not load the newest main pattern file " + shown + " (engine code " +
                             std::to_string(rc) + "): the scan module loads no engine and scans nothing until a "
                             "whole copy is laid at that name or the file is removed, and the patterns are loaded "
                             "again (command 9, or a new start)";
    tarn_start_note_set(line.c_str());
}

void set_paging(XQC ctx)
{
    if (g_options.miro_paging_enable) {
        long out = 0;
        if (XQSetConfig(ctx, XQCFG_PAGING_FLAG, 7, &out) != 0)
            TARN_LOG(3, "XQSetConfig() failed - XQCFG_PAGING_FLAG");
    } else {
        TARN_LOG(5, "Disable XQCFG_PAGING_FLAG");
    }
}

// A secondary pattern: missing, refused or unreadable files are logged and
// skipped; the master context stays usable.
void load_secondary_pattern(XQC master, const char *prefix)
{
    char name[XQ_NAME_MAX] = "";
    // A missing secondary pattern gets only a level-4 line. The manager goes on without it.
    if (XQFindNewestPattern(master, kPatternDir, prefix, name) < 0) {
        TARN_LOG(4, "ZENTA pattern %s not found.", prefix);
        return;
    }
    if (!pattern_file_usable(name))
        return;
    // The engine loads by prefix, not by the name that was just judged. Only a negative code
    // counts as failure.
    int rc = XQReadVirusPattern(master, 0, prefix, nullptr);
    if (rc < 0) {
        TARN_LOG(3, "XQReadVirusPattern() failed. error: %s %d", prefix, rc);
        return;
    }
    // Only patterns that actually loaded are recorded in the pattern info file.
    pattern_info_append(prefix, name);
}

void log_pattern_versions(XQC master)
{
    static const char *const prefixes[] = {kMainPrefix, kCloudPrefix, "kyblack.", "kywhite.", "kycpr."};
    for (const char *prefix : prefixes) {
        long number = 0;
        int rc = XQGetPatternProperty(master, XQPP_VERSION, prefix, &number);
        if (rc < 0) {
            TARN_LOG(4, "XQGetPatternProperty() failed = 0X%X", unsigned(rc));
            continue;
        }
        // The number is split into version fields. For example, 1234567 prints as 12.345.67.
        TARN_LOG(5, "%s %ld.%03d.%02d", prefix, number / 100000, int(number / 100 % 1000), int(number % 100));
    }
}

void log_major_types(XQC master)
{
    int32_t count = 0;
    // The first call only obtains the row count. A zero or failed count logs nothing.
    if (XQGetPatternProperty(master, XQPP_MAJOR_TYPES, nullptr, &count) < 0 || count <= 0)
        return;
    // Rows are 22 bytes each, and the second call fills them.
    std::vector<unsigned char> rows(size_t(count) * 22);
    int32_t capacity = count;
    if (XQGetPatternProperty(master, XQPP_MAJOR_TYPES, &capacity, rows.data()) < 0)
        return;
    for (int32_t i = 0; i < count; ++i) {
        char name[19] = {};
        // The 18 name bytes begin at offset 4. The 19th byte of the buffer stays zero and ends the
        // string.
        memcpy(name, rows.data() + size_t(i) * 22 + 4, 18);
        TARN_LOG(6, "major type [%d] %s", i, name);
    }
}

uint32_t be32(const unsigned char *p)
{
    // The bytes are read most significant first. For example, 00 00 01 02 gives 258.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// read() until len bytes or end of file; bytes read, or -1.
ssize_t read_full(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);
        // A read cut short by a signal is retried. Any other error returns -1 with errno set.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // At end of file the bytes read so far are returned, possibly fewer than len.
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

void *engine_factory(void *sctrl_manager, scanctrl_am_config_info *info)
{
    // Without a resolver, or for a value that does not resolve to a tagged manager, no engine is
    // made.
    scanctrl_am_engine_manager_t *manager = g_resolve ? g_resolve(sctrl_manager) : nullptr;
    if (!am_engine_manager_check(manager))
        return nullptr;
    return am_engine_new(manager, info);
}

} // namespace

extern "C" {

uint64_t am_engine_mutex_wait_ns(void)
{
    return am_engine_mutex.wait_ns();
}

void am_engine_mutex_lock_slow(void)
{
    // A monotonic clock is used so that wall-clock jumps do not distort the measured wait.
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    am_engine_mutex.lock();
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The elapsed time is taken as seconds and nanoseconds together. A negative result is clamped
    // to 0 before it is added to the running total.
    const int64_t ns = (int64_t(b.tv_sec) - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
    am_engine_mutex.add_wait_ns(uint64_t(ns > 0 ? ns : 0));
}

scanctrl_am_engine_options *am_engine_options(void)
{
    return &g_options;
}

void am_engine_options_reset(void)
{
    g_options = kDefaultOptions;
}

void am_engine_format_version(uint32_t major, uint32_t minor, uint32_t build, char *buf, size_t len)
{
    // The minor number is scaled until it has three digits. For example, 5 becomes 500 and 12
    // becomes 120, so major 6, minor 5, build 7 prints "6.500.7". 0 and values of 100 or more stay
    // as they are.
    while (minor >= 1 && minor <= 99)
        minor *= 10;
    snprintf(buf, len, "%u.%.3u.%u", major, minor, build);
}

// ---- custom lists -----------------------------------------------------------

int am_engine_load_bramble_list(XQC ctx, const char *path, int source_type)
{
    // Source type 1 is the CDF list. Any other value is treated as UDF.
    const char *type_name = source_type == 1 ? "CDF_TYPE" : "UDF_TYPE";
    // Through the daemon's opener: only its own regular file, within the
    // list's bound (its size bounds the count below), never waited on as a
    // FIFO.
    tarn_verdict v;
    int fd = tarn_open_daemon_file(source_type == 1 ? tarn_file_id::cdf_list : tarn_file_id::udf_list, path, &v);
    if (fd < 0) {
        // Only the list file itself being absent counts as "no rules" and returns 0.
        if (v.fault == tarn_fault::missing && v.itself) {
            TARN_LOG(5, "[%s] No %s rules configured.", path, type_name);
            return 0;
        }
        if (v.fault == tarn_fault::unreadable) {
            TARN_LOG(3, "[%s] Open %s failed: rc=%d, %s(%d)", path, type_name, fd, strerror(v.err), v.err);
            // A read error with no recorded errno still returns a negative code, -EIO.
            return v.err ? -v.err : -EIO;
        }
        TARN_LOG(3, "[%s] Open %s refused: %s", path, type_name, tarn_daemon_file_why(path, v).c_str());
        return -EINVAL;
    }
    unsigned char word[4];
    ssize_t n = read_full(fd, word, sizeof word);
    // A file shorter than four bytes ends at EOF with errno unset, so -EIO is returned.
    if (n != ssize_t(sizeof word)) {
        int err = n < 0 ? errno : EIO;
        TARN_LOG(3, "[%s] Read bramble list count failed: rc=%d, %s(%d)", path, int(n), strerror(err), err);
        close(fd);
        return -err;
    }
    // The count is the file's word: never trust it beyond the entries the
    // file can hold.
    uint32_t count = be32(word);
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size >= 4) {
        // For example, a file of 4 + 3 × XQ_BRAMBLE_FILE_ENTRY bytes whose count word says 10 is
        // cut to 3 entries.
        uint64_t room = uint64_t(st.st_size - 4) / XQ_BRAMBLE_FILE_ENTRY;
        if (count > room) {
            TARN_LOG(4, "[%s] BrambleList count %u exceeds the file's %llu entries", path, count,
                     (unsigned long long)room);
            count = uint32_t(room);
        }
    }
    // The buffer is sized by the engine's entry struct, not by the on-disk entry size, and calloc
    // zeroes all fields that are not copied.
    size_t len = sizeof(XQBRAMBLEHDR) + size_t(count) * sizeof(XQBRAMBLEENTRY);
    auto *record = static_cast<unsigned char *>(calloc(1, len));
    if (!record) {
        TARN_LOG(3, "[%s] Allocate memory for BrambleList failed: rc=%d, %s(%d)", path, -1, strerror(ENOMEM), ENOMEM);
        close(fd);
        return -1;
    }
    auto *hdr = reinterpret_cast<XQBRAMBLEHDR *>(record);
    auto *entries = reinterpret_cast<XQBRAMBLEENTRY *>(record + sizeof(XQBRAMBLEHDR));
    uint32_t read_count = 0;
    for (; read_count < count; ++read_count) {
        unsigned char raw[XQ_BRAMBLE_FILE_ENTRY];
        // errno is cleared first so that a short read at EOF leaves err at 0. That ends the loop
        // and keeps the entries already read, while a real error frees everything.
        errno = 0;
        n = read_full(fd, raw, sizeof raw);
        if (n != ssize_t(sizeof raw)) {
            int err = n < 0 ? errno : 0;
            TARN_LOG(3, "[LOAD SOLIST] Read BrambleList entry failed: rc=%d, %s(%d)", int(n), strerror(err), err);
            if (err != 0) {
                free(record);
                close(fd);
                return -err;
            }
            break;
        }
        XQBRAMBLEENTRY &e = entries[read_count];
        // Fields are taken from fixed offsets in each file entry. The bytes in between are
        // skipped.
        e.be_FilterCrc = be32(raw + 0);
        e.be_Action = be32(raw + 8);
        memcpy(e.be_Sha1, raw + 24, sizeof e.be_Sha1);
        memcpy(e.be_VirusName, raw + 44, sizeof e.be_VirusName);
    }
    close(fd);
    // After a short file the record holds the entries read.
    hdr->bh_HeaderSize = sizeof(XQBRAMBLEHDR);
    hdr->bh_Count = read_count;
    hdr->bh_Version = 1;
    hdr->bh_SourceType = uint16_t(source_type);
    // The length is recomputed, so the engine gets only the entries actually read.
    len = sizeof(XQBRAMBLEHDR) + size_t(read_count) * sizeof(XQBRAMBLEENTRY);
    TARN_LOG(7, "[%s] BrambleList Header: sourceType=%s count: %d", path, type_name, int(read_count));
    for (uint32_t i = 0; i < read_count; ++i) {
        const XQBRAMBLEENTRY &e = entries[i];
        char sha[41];
        // Each snprintf writes two hex digits and a terminator, and the next one overwrites that
        // terminator. The last one leaves sha[40] as the end.
        for (int k = 0; k < 20; ++k)
            snprintf(sha + 2 * k, 3, "%02x", e.be_Sha1[k]);
        // The name field has no terminator of its own: at most 17 bytes.
        TARN_LOG(7, "[%s][%.6d] VirusName=%.17s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%d", path, int(i),
                 e.be_VirusName, e.be_FilterCrc, sha, int(e.be_Action));
    }
    // The record is freed right after the call, whatever the engine returns.
    int rc = XQLoadBrambleList(ctx, uint32_t(len), record);
    if (rc == 0)
        TARN_LOG(5, "XQLoadBrambleList() succeeded, rc=%d", rc);
    else
        TARN_LOG(3, "XQLoadBrambleList() failed, rc=%d", rc);
    free(record);
    return rc;
}

// ---- manager --------------------------------------------------------------------

scanctrl_am_engine_manager_t *am_engine_manager_new(int cloud, XQ_PELK_HANDLE pelk)
{
    // calloc leaves the engine list null and every other field zero.
    auto *m = static_cast<scanctrl_am_engine_manager_t *>(calloc(1, sizeof(scanctrl_am_engine_manager_t)));
    if (!m) {
        TARN_LOG(3, "pengine_manager calloc() failed.");
        return nullptr;
    }
    m->type = SCANCTRL_AM_ENGINE_MANAGER_TAG;
    m->cloud = cloud ? 1 : 0;

    XQVERSION v {};
    XQGetVersion(&v);
    char version[64];
    am_engine_format_version(v.v_Major, v.v_Minor, v.v_Build, version, sizeof version);
    TARN_LOG(5, "ZENTA engine: %s", version);

    // The master context holds the patterns, and every engine context later reads its patterns
    // from it.
    if (XQInit(0, kProduct, 0, &m->master) < 0) {
        TARN_LOG(3, "am_vm_engine_manager_new(): XQInit() failed.");
        free(m);
        return nullptr;
    }
    // The PELK handle is kept only in cloud mode. The engines hand it on only when it is set.
    m->pelk = cloud ? pelk : nullptr;

    // The pattern info file is truncated before any pattern is recorded, so it lists only what
    // this start loads.
    pattern_info_clear();
    SetScanEngineVersion(version);
    WriteEngineVersions();

    set_paging(m->master);
    if (XQSetPatternPath(m->master, kPatternDir) != 0) {
        XQQuit(m->master);
        TARN_LOG(3, "am_vm_engine_manager_new(): XQSetPatternPath() failed.");
        free(m);
        return nullptr;
    }

    const char *main_prefix = cloud ? kCloudPrefix : kMainPrefix;
    // This loop only logs the newest candidate, once without and once with validation. Its result
    // is not used further.
    for (int validate = 0; validate < 2; ++validate) {
        XQPATTERNINFO pi {};
        const int rc = XQGetLastPattern(kPatternDir, main_prefix, &pi, validate);
        if (rc == XQ_RC_NOT_FOUND)
            TARN_LOG(4, "Cannot find pattern file!");
        else if (rc == 0)
            TARN_LOG(5, "newest %s (validate %d): %s %ld", main_prefix, validate, pi.pi_FileName, pi.pi_Version);
    }
    char name[XQ_NAME_MAX] = "";
    if (XQFindNewestPattern(m->master, kPatternDir, main_prefix, name) < 0) {
        TARN_LOG(3, "ZENTA pattern not found. %s", main_prefix);
        XQQuit(m->master);
        free(m);
        return nullptr;
    }
    // Judged before the engine loads it.
    if (!pattern_file_usable(name)) {
        XQQuit(m->master);
        free(m);
        return nullptr;
    }
    // Only the main pattern's read hands back pattern_word into the manager.
    int rc = XQReadVirusPattern(m->master, 0, main_prefix, &m->pattern_word);
    if (rc < 0) {
        TARN_LOG(3, "XQReadVirusPattern() failed. error: %s %d", main_prefix, rc);
        // The start note records why no engine will run, and then the manager is discarded.
        note_unloadable_main_pattern(name, rc);
        XQQuit(m->master);
        free(m);
        return nullptr;
    }
    // A successful load clears any note that an earlier failed start left behind.
    tarn_start_note_set(nullptr);
    pattern_info_append(main_prefix, name);

    load_secondary_pattern(m->master, "kyblack.");
    load_secondary_pattern(m->master, "kywhite.");
    // The vorkptn pattern is loaded only outside cloud mode.
    if (!cloud)
        load_secondary_pattern(m->master, "vorkptn.");

    log_pattern_versions(m->master);
    log_major_types(m->master);

    // Both list loads log their own outcome. The manager is returned whatever they report.
    am_engine_load_bramble_list(m->master, "BrambleListCDF.dat", 1);
    am_engine_load_bramble_list(m->master, "BrambleListUDF.dat", 2);
    return m;
}

const char *am_engine_manager_check(const scanctrl_am_engine_manager_t *manager)
{
    if (manager && manager->type == SCANCTRL_AM_ENGINE_MANAGER_TAG)
        return manager->type;
    return nullptr;
}

void am_engine_manager_delete(scanctrl_am_engine_manager_t *manager)
{
    if (!am_engine_manager_check(manager))
        return;
    TARN_LOG(6, "am_engine_manage count=%u", g_list_length(manager->engines));
    int cleaned = 0;
    while (manager->engines) {
        auto *engine = static_cast<scanctrl_am_engine_t *>(manager->engines->data);
        // Each engine is unlinked first, and its manager pointer is cleared so that a later
        // am_engine_delete does not touch this list. Its unref then drops the list's reference,
        // and it is freed only if no other reference is held.
        manager->engines = g_list_delete_link(manager->engines, manager->engines);
        engine->manager = nullptr;
        am_engine_unref(engine);
        ++cleaned;
    }
    TARN_LOG(6, "am_engine_manage clean count=%d", cleaned);
    // The master context is quit only after the engines, which read their patterns from it.
    XQQuit(manager->master);
    // The tag is cleared before the memory is released.
    manager->type = nullptr;
    free(manager);
}

// ---- engine objects -------------------------------------------------------

const char *am_engine_check(const scanctrl_am_engine_t *engine)
{
    if (!engine) {
        TARN_LOG(3, "am_engine_check() faile, pam_engine = NULL.");
        return nullptr;
    }
    if (engine->type != SCANCTRL_AM_ENGINE_TAG) {
        // The stored type is never printed, only whether it is null.
        TARN_LOG(3, "%s%p typeinfo=[%s]", "am_engine_check() failed pam_engine=", static_cast<const void *>(engine),
                 engine->type ? "?" : "(null)");
        return nullptr;
    }
    return engine->type;
}

scanctrl_am_engine_t *am_engine_ref(scanctrl_am_engine_t *engine)
{
    if (!am_engine_check(engine))
        return nullptr;
    // The count is raised atomically, because scanning threads take references concurrently.
    __atomic_add_fetch(&engine->ref, 1, __ATOMIC_SEQ_CST);
    return engine;
}

void am_engine_unref(scanctrl_am_engine_t *engine)
{
    if (!am_engine_check(engine))
        return;
    // Acquire-release ordering makes every earlier use of the engine by other threads visible
    // before the last holder tears it down.
    if (__atomic_sub_fetch(&engine->ref, 1, __ATOMIC_ACQ_REL) > 0)
        return;
    quit_locked(engine->ctx);
    // info is saved before free, because the engine's memory is gone by the time the config
    // reference is dropped.
    scanctrl_am_config_info *info = engine->info;
    engine->type = nullptr;
    free(engine);
    am_config_info_engine_ref_dec(info);
}

static scanctrl_am_engine_t *engine_fail(scanctrl_am_engine_t *engine)
{
    TARN_LOG(3, "am_engine_new() %p", static_cast<void *>(engine));
    // A context that is still set is quit under the engine lock. Callers that already quit it set
    // ctx to 0 first.
    quit_locked(engine->ctx);
    free(engine);
    return nullptr;
}

scanctrl_am_engine_t *am_engine_new(scanctrl_am_engine_manager_t *manager, scanctrl_am_config_info *info)
{
    if (!am_engine_manager_check(manager) || !am_config_info_check(info))
        return nullptr;
    auto *engine = static_cast<scanctrl_am_engine_t *>(calloc(1, sizeof(scanctrl_am_engine_t)));
    if (!engine)
        return nullptr;
    engine->type = SCANCTRL_AM_ENGINE_TAG;
    engine->info = info;
    {
        AmEngineLock lock;
        // XQInit for an engine context runs under the engine mutex.
        if (XQInit(0, kProduct, 0, &engine->ctx) < 0) {
            TARN_LOG(3, "am_vm_engine_manager_init(): XQInit() failed.");
            // The context is zeroed so that nothing later treats it as a live context.
            engine->ctx = 0;
            free(engine);
            return nullptr;
        }
    }
    set_paging(engine->ctx);
    if (manager->pelk) {
        int rc = XQSetConfigEx(engine->ctx, XQCFG_PELK_HANDLE, manager->pelk, 0);
        TARN_LOG(6, "XQSetConfigEx(XQCFG_PELK_HANDLE) = %d", rc);
        if (rc != 0) {
            TARN_LOG(3, "XQSetConfigEx() failed =0x%X", unsigned(rc));
            return engine_fail(engine);
        }
    } else {
        TARN_LOG(6, "pengine_manager->m_ppelk_handle == NULL");
    }
    // The platform values are passed as they are. Reading them back serves only the log line.
    const uint32_t platform[5] = {20, 12, 0, 0, 0};
    if (XQSetConfigEx(engine->ctx, XQCFG_PLATFORM_INFO, platform, 0) == 0) {
        uint32_t back[5] = {};
        if (XQGetConfigEx(engine->ctx, XQCFG_PLATFORM_INFO, back, sizeof back) == 0)
            TARN_LOG(6, "%s(%d, %d)", "XQGetConfigEx XQCFG_PLATFORM_INFO", int(back[0]), int(back[1]));
    } else {
        TARN_LOG(3, "XQSetConfigEx() XQCFG_PLATFORM_INFO failed =");
    }
    {
        AmEngineLock lock;
        // The engine shares its patterns from the master context, under the engine lock.
        int rc = XQReadVirusPattern(engine->ctx, manager->master, nullptr, nullptr);
        if (rc != 0) {
            TARN_LOG(3, "am_vm_engine_manager_init(): XQReadVirusPattern() failed. error code: %d", rc);
            // The context is quit here and zeroed, so engine_fail does not quit it a second time.
            XQQuit(engine->ctx);
            engine->ctx = 0;
            return engine_fail(engine);
        }
    }
    if (am_engine_install_callbacks(engine->ctx) < 0)
        return engine_fail(engine);
    am_engine_set_config(info, engine);
    // The first reference belongs to the manager's engine list and is dropped by am_engine_delete
    // or am_engine_manager_delete.
    engine->ref = 1; // the manager's list
    engine->manager = manager;
    am_config_info_engine_ref_inc(info);
    info->engine = engine;
    // The engine is published to the manager last, only after it is fully set up.
    manager->engines = g_list_prepend(manager->engines, engine);
    return engine;
}

void am_engine_delete(scanctrl_am_engine_t *engine)
{
    if (!am_engine_check(engine)) {
        TARN_LOG(3, "am_engine_delete %p", static_cast<void *>(engine));
        return;
    }
    if (engine->manager) {
        // The engine is unlinked from its manager before the list's reference is dropped.
        engine->manager->engines = g_list_remove(engine->manager->engines, engine);
        engine->manager = nullptr;
    }
    am_engine_unref(engine);
}

int am_vm_engine_manager_start(scanctrl_am_config_manager *config_manager, scanctrl_am_engine_manager_t *manager)
{
    if (!scanctrl_am_config_manager_check(config_manager) || !am_engine_manager_check(manager))
        return 0;
    // One engine is made for each config. Failures are not reported, and the function returns 0 on
    // every path.
    for (GList *l = config_manager->configs; l; l = l->next)
        am_engine_new(manager, static_cast<scanctrl_am_config_info *>(l->data));
    return 0;
}

int am_engine_clone_xqc(uint64_t *out, scanctrl_am_engine_t *engine)
{
    // 14 is the only error code returned, and *out is left at 0 on every failure.
    if (!out)
        return 14;
    *out = 0;
    if (!am_engine_check(engine))
        return 14;
    // Without the engine lock: the engine makes a context from another, and
    // shares its patterns, while other threads do the same; the engine
    // object's context is set up before the object is published, never
    // changed afterwards, and kept by the caller's reference. (Taken twice
    // by every scan, the lock was the one line all scanning threads wrote.)
    XQC ctx = 0;
    // The new context is derived from the engine's context, which stays valid for as long as the
    // caller holds its reference.
    int rc = XQInit(0, kProduct, engine->ctx, &ctx);
    if (rc < 0) {
        TARN_LOG(3, "sctrl_engine_scanfile_local(): XQIinit() failed. error code: %d", rc);
        return 14;
    }
    rc = XQReadVirusPattern(ctx, engine->ctx, nullptr, nullptr);
    if (rc != 0) {
        TARN_LOG(3, "sctrl_engine_scanfile_local(): XQReadVirusPattern() failed. error code: %d", rc);
        XQQuit(ctx);
        return 14;
    }
    *out = ctx;
    return 0;
}

int am_engine_install_callbacks(XQC ctx)
{
    // All four setters run while the array is built, before any result is checked. The first
    // negative result is the one returned.
    struct {
        int rc;
        const char *what;
    } installs[] = {
        {XQSetProcessFileCallBackFunc(ctx, sctrl_process_file), "XQSetProcessFileCallBackFunc() failed."},
        {XQSetPreExtractArchFunc(ctx, sctrl_pre_exact_arch), "XQSetPreExtractArchFunc() failed."},
        {XQSetPostExtractArchFunc(ctx, sctrl_post_exact_arch), "XQSetPostExtractArchFunc() failed."},
        {XQSetOleEmbedCallBackFunc(ctx, sctrl_process_ole_embed), "XQSetOleEmbedCallBackFunc() failed."},
    };
    for (const auto &i : installs) {
        if (i.rc < 0) {
            TARN_LOG(3, "am_engine_new(): %s", i.what);
            return i.rc;
        }
    }
    return 0;
}

void am_engine_install_factory(scanctrl_am_engine_manager_t *(*resolve)(void *sctrl_manager))
{
    g_resolve = resolve;
    // A null resolver also removes the factory from the config layer.
    scanctrl_am_config_set_engine_factory(resolve ? engine_factory : nullptr);
}

} // extern "C"
