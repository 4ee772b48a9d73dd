#include "tarn_states.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tarn_daemon_files.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_prefix.h"
#include "scancache/cache.h"

#define STATES_LOG(level, ...) \
    TARNStates::GetInstance()->Logger((level), __LINE__, __func__, __FILE__, __VA_ARGS__)

extern "C" {
const char *tarn_restart_reason_string[TARN_RESTART_REASON_MAX] = {
    "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks",
};
}

namespace {
const char *kCacheNames[4] = {"AM", "AM-S", "AM-RT", "IM"};
}

/* The caches count straight into the file and the counters are read whole:
 * both records must match the file's layout. */
static_assert(sizeof(scancache_stats) == TARNStates::kStatsBlockSize, "statistics block of the state file");
static_assert(sizeof(tarn_restart_reason_count_t) == TARNStates::kFileSize - TARNStates::kCountOffset,
              "restart counters of the state file");
static_assert(TARNStates::kReasonOffset == 4 * TARNStates::kStatsBlockSize, "reason after the four blocks");

TARNStates *TARNStates::GetInstance()
{
    /* Never destroyed: monitor, worker and pool threads may touch it until
     * the process is gone. */
    static TARNStates *instance = new TARNStates();
    return instance;
}

TARNStates::TARNStates() : m_workFolder(TARNPrefix::GetInstance()->GetWorkDir()) {}

TARNStates::~TARNStates()
{
    DeinitSharedMem();
}

void TARNStates::SetProcessType(PROCESS_TYPE type)
{
    m_type = type;
}

void TARNStates::SetWorkingFolder(const char *folder)
{
    if (folder)
        m_workFolder = folder;
}

uint32_t *TARNStates::Word(size_t offset)
{
    return reinterpret_cast<uint32_t *>(m_map + offset);
}

void *TARNStates::StatsBlock(int cache)
{
    if (!m_map || cache < 0 || cache > 3)
        return nullptr;
    return m_map + static_cast<size_t>(cache) * kStatsBlockSize;
}

void TARNStates::Release()
{
    if (m_map) {
        munmap(m_map, kFileSize);
        m_map = nullptr;
    }
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

namespace {

/* The folder of a path and the name in it. */
std::pair<std::string, std::string> FolderAndName(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

/* Whether the name leads to the very file fd holds, whole. */
bool NameLeadsTo(int fd, const std::string &path)
{
    struct stat held, named;
    return fd >= 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
           held.st_size >= static_cast<off_t>(TARNStates::kFileSize);
}

} // namespace

bool TARNStates::InitSharedMem()
{
    std::string path = TARNPrefix::GetInstance()->GetUnixSHMPath();
    /* A worker inherits the monitor's descriptor and mapping across the
     * fork. While the name still leads to that very file it keeps them:
     * the monitor took it as the daemon's own, and taking the name anew
     * could split the state between the two (where the kernel lets users
     * link files they can not write, a second name an operator gave it
     * would have the worker make a file of its own, and a restart it asks
     * for would never reach the monitor). */
    if (m_type == PROCESS_TYPE_WORKER && m_map && NameLeadsTo(m_fd, path)) {
        STATES_LOG(2, "Init shared memory successfully");
        return true;
    }
    /* Else mapping again over them would leak both once per worker. */
    Release();
    /* Explicit mode: the file must be readable by the state-print tool
     * whatever the umask. A link is never followed: the monitor zeroes the
     * file, and through a link it would zero whatever the link names. */
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const mode_t mode = tarn_daemon_file_row(tarn_file_id::state).mode;
    const bool owner = m_type == PROCESS_TYPE_MONITOR || m_type == PROCESS_TYPE_WORKER;
    /* The processes that lay the file judge its folder as they lay it, and
     * lay, remove and open relative to the folder judged: a folder swapped
     * meanwhile for another user's copy gets nothing of theirs. */
    const auto [folder, name] = FolderAndName(path);
    int dir = AT_FDCWD;
    if (owner) {
        std::string why;
        dir = tarn_open_judged_folder(folder, &why);
        if (dir < 0) {
            STATES_LOG(3, "%s is not laid: %s", path.c_str(), why.c_str());
            DeinitSharedMem();
            return false;
        }
    }
    struct DirCloser {
        int fd;
        ~DirCloser()
        {
            if (fd >= 0)
                close(fd);
        }
    } const dir_closer{dir};
    m_fd = openat(dir, (owner ? name : path).c_str(), flags, mode);
    struct stat st;
    int err = m_fd < 0 ? errno : (fstat(m_fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL));
    /* A regular file that is not the daemon's own (another user's, one
     * others may write, a second name of some other file) is never mapped:
     * whoever could write it would choose the restart reason, which turns
     * a stop into a restart, and the counters. */
    /* The one answer to "the daemon's own file" (tarn_own_file_verdict):
     * where the kernel keeps users from linking files they can not write, a
     * second name (an operator's ln) is root's own doing and the file is
     * still taken, so a worker started again maps the monitor's file. */
    const tarn_verdict own = err == 0 ? tarn_own_file_verdict(st, path) : tarn_verdict{};
    std::string foreign = own.ok() ? "" : own.phrase();
    /* Zeroed and written in place: never through a second name, whoever
     * gave it (one made while the kernel let users link any file would
     * have the state written into a file of root's they chose). A new one
     * is laid in its place; the other name keeps what it held. */
    if (err == 0 && foreign.empty() && st.st_nlink != 1 && owner)
        foreign = "a file of " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " names";
    if (!foreign.empty()) {
        err = EPERM;
        if (m_type != PROCESS_TYPE_MONITOR && m_type != PROCESS_TYPE_WORKER)
            STATES_LOG(3, "%s is %s, not the daemon's own: not read", path.c_str(), foreign.c_str());
    }
    if (err == ELOOP || err == EINVAL || err == EISDIR || err == ENXIO || !foreign.empty()) {
        /* A link or something else that is not a regular file stands at the
         * name, or a file that is not the daemon's. The processes that own
         * the file make it afresh; the state-print tool only reads and
         * leaves it. */
        Release();
        if (m_type == PROCESS_TYPE_MONITOR || m_type == PROCESS_TYPE_WORKER) {
            if (foreign.empty())
                STATES_LOG(3, "%s is not a regular file, made afresh", path.c_str());
            else
                STATES_LOG(3, "%s is %s, not the daemon's own: made afresh", path.c_str(), foreign.c_str());
            if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                err = errno;
            else if ((m_fd = openat(dir, name.c_str(), flags | O_EXCL, mode)) < 0)
                err = errno;
            else
                err = fstat(m_fd, &st) != 0 ? errno : 0;
        }
    }
    if (err != 0) {
        STATES_LOG(3, "Open %s failed: %s(%d)", path.c_str(), strerror(err), err);
        DeinitSharedMem();
        return false;
    }
    fchmod(m_fd, mode);
    if (st.st_size < static_cast<off_t>(kFileSize)) {
        /* The monitor owns the file; a foreground worker (no monitor) sets it
         * up itself. The state-print tool never grows it, and nothing maps
         * beyond the end of a short file. */
        if (m_type == PROCESS_TYPE_MONITOR || m_type == PROCESS_TYPE_WORKER) {
            if (ftruncate(m_fd, kFileSize) != 0) {
                int err = errno;
                STATES_LOG(3, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), m_fd, strerror(err), err);
                DeinitSharedMem();
                return false;
            }
        } else {
            STATES_LOG(3, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), m_fd, strerror(EINVAL), EINVAL);
            DeinitSharedMem();
            return false;
        }
    }

    void *map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (map == MAP_FAILED) {
        int err = errno;
        STATES_LOG(3, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), m_fd, strerror(err), err);
        DeinitSharedMem();
        return false;
    }
    m_map = static_cast<unsigned char *>(map);
    STATES_LOG(2, "Init shared memory successfully");
    return true;
}

void TARNStates::DeinitSharedMem()
{
    Release();
    STATES_LOG(2, "Deinit shared memory successfully");
}

bool TARNStates::InitStates()
{
    if (!InitSharedMem()) {
        STATES_LOG(3, "Init TARN states failed");
        return false;
    }
    if (m_type == PROCESS_TYPE_MONITOR) {
        memset(m_map, 0, kFileSize);
    } else if (m_type == PROCESS_TYPE_WORKER) {
        for (int i = 0; i < 4; i++)
            scancache_cfgstats(static_cast<scancache_type_t>(i), static_cast<scancache_stats *>(StatsBlock(i)));
    }
    STATES_LOG(3, "Init TARN states successfully");
    return true;
}

void TARNStates::DeinitStates()
{
    if (m_type == PROCESS_TYPE_WORKER) {
        /* The caches must not count into a mapping that is going away. */
        for (int i = 0; i < 4; i++)
            scancache_cfgstats(static_cast<scancache_type_t>(i), nullptr);
    }
    DeinitSharedMem();
    STATES_LOG(2, "Deinit TARN states successfully");
}

bool TARNStates::SetRestartReason(int reason)
{
    if (!m_map) {
        STATES_LOG(3, "Invalid shared memory address");
        return false;
    }
    if (reason >= 1 && reason <= 4) {
        *Word(kReasonOffset) = static_cast<uint32_t>(reason);
        uint32_t *counter = Word(kCountOffset + 4 * static_cast<size_t>(reason - 1));
        *counter += 1;
        STATES_LOG(2, "Update restart count for %s, count=%d", tarn_restart_reason_string[reason],
                   static_cast<int>(*counter));
    } else {
        *Word(kReasonOffset) = 0;
    }
    return true;
}

int TARNStates::GetAndClearRestartReason()
{
    if (!m_map) {
        STATES_LOG(3, "Invalid shared memory address");
        return 0;
    }
    int reason = static_cast<int>(*Word(kReasonOffset));
    *Word(kReasonOffset) = 0;
    return reason;
}

bool TARNStates::GetRestartReasonCount(tarn_restart_reason_count_t *out)
{
    if (!m_map) {
        STATES_LOG(3, "Invalid shared memory address");
        return false;
    }
    if (!out)
        return false;
    memcpy(out->count, m_map + kCountOffset, sizeof(out->count));
    return true;
}

void TARNStates::PrintStates()
{
    if (!m_map) {
        STATES_LOG(3, "Can not access shared memory");
        return;
    }
    for (int i = 0; i < 4; i++) {
        const uint32_t *f = reinterpret_cast<const uint32_t *>(m_map + static_cast<size_t>(i) * kStatsBlockSize);
        STATES_LOG(7, "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d", kCacheNames[i],
                   (int)f[0], (int)f[1], (int)f[2], (int)f[3], (int)f[4], (int)f[5]);
        STATES_LOG(7, "  \t query=%d \thit=%d \tmiss=%d", (int)f[6], (int)f[7], (int)f[8]);
    }
    STATES_LOG(7, "Restart reason (%d) count:", (int)*Word(kReasonOffset));
    STATES_LOG(7, "\tOut of memory: %d", (int)*Word(kCountOffset));
    STATES_LOG(7, "\tIPC command hang: %d", (int)*Word(kCountOffset + 4));
    STATES_LOG(7, "\tChange thread pool mode: %d", (int)*Word(kCountOffset + 8));
}

void TARNStates::Logger(int level, int line, const char *function, const char *file, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);

    switch (m_type) {
    case PROCESS_TYPE_MONITOR:
        if (tarn_watchdog_log_path && (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << level))) {
            FILE *fp = tarn_log_fopen(tarn_watchdog_log_path);
            if (fp) {
                tarn_log_log(fp, "[qo_am-M/%d] | [DAEMON] %s [%s:%d:%s] | %s:%d:%s", level, text, file, line,
                             function, __FILE__, __LINE__, __func__);
                fclose(fp);
            }
        }
        break;
    case PROCESS_TYPE_WORKER:
        if (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << level))
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[qo_am/%d] | %s [%s:%d:%s] | %s:%d:%s", level, text, file, line,
                  function, __FILE__, __LINE__, __func__);
        break;
    case PROCESS_TYPE_TOOL:
    default:
        printf("%s\n", text);
        fflush(stdout);
        break;
    }
}
