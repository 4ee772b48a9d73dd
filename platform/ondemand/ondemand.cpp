// On-demand scan stand-in (module id 0x00232000): what the agent's manual and
// scheduled scan commands reach. A scan request (0x232001) is answered with
// the int 0 at once; the module's own thread then scans every regular file of
// one folder through the scan control module and reports the scan's states
// to the command channel:
//   0x132001 (started), one synchronous 0x47D00C per file,
//   0x132004 (stopped) with reason 0 and the counters below,
// or 0x132004 with reason 2 (failed to start) and rc = -errno when the folder
// cannot be read, rc = 3 when the scan control module has no scan engine (it
// answers no profile query: no pattern loaded yet) or rc = -2 when it holds
// no profile of the scan's type for the guest (no document applied); each
// of these is logged with its reason before anything is scanned. The state records go asynchronously on the serial pool, so
// they keep their order with the scan control module's scan-result reports,
// which it sends there too.
//
// Module arguments: folder=<path>, the folder to scan (a relative path is taken
// from the daemon's working folder); options=<word>, the option word of every
// scan request (0x... hexadecimal or decimal, default 0): 0x04 active content,
// 0x80 data-type re-classification, 0x01 object info, the other bits as the
// scan control module reads them.
//
// As the requester this module takes the active-content outcome (12) for a
// detection: the scan control module allows such a file and sends no report
// for it, so this module logs it (level 2) and counts it.
//
// Counters of the stopped state (the command channel prints them as 1, 3, 2,
// 4, 5): 1 files scanned, 2 files with a detection (virus or active content),
// 3 files not scanned (not opened, no verdict, a scan that failed or came to
// no outcome, or skipped by the scan control module), 4 files denied, 5 files
// found in the folder. A file that may not be written (a running program, one
// on a read-only mount) is scanned through a read-only descriptor.
//
// Files are handed out in name order to the scan workers: as many as the
// last worker count of 0x232005 (one until the configuration gives one, at
// most kMaxWorkers), so with more than one worker the files' scans overlap
// and finish in any order. A stop notice ends a scan between files: no worker
// takes another file and no stopped state is sent. Other events are ignored.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_dispatch.h"
#include "tarn_event_ids.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"
#include "zenta_testio.h"

namespace {

constexpr uint32_t kId = TARN_MODULE_ODS;
constexpr uint32_t kEventCancel = 0x00232002u;
constexpr uint32_t kEventNumWorkers = 0x00232005u;
/* The command channel's request: guest[48], u32 profile type, u32 scan type. */
constexpr uint64_t kRequestSize = 56;
constexpr size_t kMaxArgs = 512;

/* Outcome codes of the scan control module. */
constexpr uint32_t kUnknown = 0;
constexpr uint32_t kVirusFound = 2;
constexpr uint32_t kFailed = 3;
constexpr uint32_t kSkipped = 8;
/* Why a scan did not start (the stopped state's rc): no scan engine (the
 * scan control module's "not initialised"), no profile for the guest. */
constexpr int32_t kNoEngine = 3;
constexpr int32_t kNoProfile = -2;
constexpr uint32_t kActiveContent = 12;
constexpr int32_t kDeny = 3;
/* More workers than this only queue up on the scan control module. */
constexpr uint32_t kMaxWorkers = 64;

struct Job {
    char vm[TARN_VM_ID_LEN];
    uint32_t profile_type;
    uint32_t scan_type;
};

struct Ods {
    std::string folder;
    uint32_t options = 0;   // option word of every scan request
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::thread worker;
    bool stopping = false;
    uint32_t num_workers = 0;
};

std::string ArgValue(const char *args, const char *key)
{
    std::string a = args ? std::string(args, strnlen(args, kMaxArgs)) : std::string();
    const std::string want = std::string(key) + "=";
    size_t pos = 0;
    while (pos <= a.size()) {
        size_t comma = a.find(',', pos);
        std::string tok = a.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (tok.rfind(want, 0) == 0)
            return tok.substr(want.size());
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return std::string();
}

void *OdsInit(const char *args)
{
    auto *o = new (std::nothrow) Ods;
    if (!o)
        return nullptr;
    o->folder = ArgValue(args, "folder");
    const std::string options = ArgValue(args, "options");
    if (!options.empty()) {
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(options.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || options[0] == '-' || v > UINT32_MAX)
            TARN_LOG(3, "[ODS] init: options=[%s] is not a 32-bit number; scans use 0", options.c_str());
        else
            o->options = static_cast<uint32_t>(v);
    }
    TARN_LOG(6, "[ODS] init: folder=[%s], options=0x%x", o->folder.c_str(), o->options);
    return o;
}

void StopWorker(Ods *o)
{
    {
        std::lock_guard<std::mutex> g(o->mu);
        o->stopping = true;
        o->jobs.clear();
    }
    o->cv.notify_all();
    if (o->worker.joinable())
        o->worker.join();
}

void OdsDestroy(void *ctx)
{
    auto *o = static_cast<Ods *>(ctx);
    if (!o)
        return;
    StopWorker(o);
    delete o;
}

int OdsStart(void *ctx)
{
    auto *o = static_cast<Ods *>(ctx);
    if (!o)
        return -1;
    /* A scan thread left from before an earlier stop notice has ended or
     * ends now; the next request starts a fresh one. */
    StopWorker(o);
    std::lock_guard<std::mutex> g(o->mu);
    o->stopping = false;
    return 0;
}

int OdsStop(void *ctx)
{
    auto *o = static_cast<Ods *>(ctx);
    if (!o)
        return -1;
    StopWorker(o);
    return 0;
}

uint32_t OdsId(void)
{
    return kId;
}

/* Before any module stops: a scan in progress sends no further file. */
void OdsNotifyStop(void *ctx)
{
    auto *o = static_cast<Ods *>(ctx);
    if (!o)
        return;
    std::lock_guard<std::mutex> g(o->mu);
    o->stopping = true;
}

bool Stopping(Ods *o)
{
    std::lock_guard<std::mutex> g(o->mu);
    return o->stopping;
}

/* The scan control module's profile type of the job's scans. */
uint16_t ScanProfile(const Job &job)
{
    return job.profile_type == TARN_PROFILE_TYPE_SCHEDULED ? TARN_PROFILE_TYPE_SCHEDULED : TARN_PROFILE_TYPE_MANUAL;
}

/* One state record to the command channel, asynchronously on the serial pool. */
void SendState(uint32_t event_id, const Job &job, tarn_scan_vm_rc_t reason, int32_t rc, const uint32_t counter[5])
{
    tarn_event_t *ev = tarn_event_alloc(sizeof(tarn_scan_vm_state));
    if (!ev) {
        TARN_LOG(2, "[ODS] tarn_event_alloc() failed");
        return;
    }
    auto *st = static_cast<tarn_scan_vm_state *>(ev->payload);
    memcpy(st->vm_id, job.vm, sizeof(st->vm_id));
    st->profile_type = job.profile_type;
    st->scan_type = job.scan_type;
    st->reason = reason;
    st->rc = rc;
    st->task_alive = 0;
    memcpy(st->counter, counter, sizeof(st->counter));
    ev->dst_module_id = TARN_MODULE_CMDHANDLER;
    ev->src_module_id = kId;
    ev->event_id = event_id;
    ev->flags = TARN_EVENT_FLAG_SERIAL;
    send_tarn_event_async(ev);
    tarn_event_release(ev);
}

/* Regular files of the folder by name; -errno when it cannot be read. */
int ListFiles(const std::string &folder, std::vector<std::string> &files)
{
    char real[PATH_MAX];
    if (folder.empty())
        return -ENOENT;
    if (!realpath(folder.c_str(), real))
        return -errno;
    DIR *d = opendir(real);
    if (!d)
        return -errno;
    while (const dirent *e = readdir(d)) {
        std::string path = std::string(real) + "/" + e->d_name;
        struct stat sb;
        if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
            files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return 0;
}

/* Whether an open for reading and writing failed only for the writing: a
 * running program (ETXTBSY), a read-only mount (EROFS), a file the daemon may
 * read but not write (EACCES, EPERM). */
bool WriteRefused(int err)
{
    return err == ETXTBSY || err == EROFS || err == EACCES || err == EPERM;
}

/* Scans one file through the scan control module and counts the outcome. */
void ScanFile(const Job &job, uint32_t options, const std::string &path, uint32_t counter[5])
{
    counter[4]++;
    /* The folder was listed earlier: what stands at the path now may be a
     * link or a FIFO put there since. Only the regular file itself is
     * scanned (and cleaned or removed), never what a link names, and no
     * terminal is taken. A file that may not be written is scanned through
     * a read-only descriptor, or a user could hide a marked program from
     * the scan by keeping it running: the plug-in's writes then fail, and a
     * removal goes by the name. */
    struct stat sb;
    constexpr int kCare = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path.c_str(), O_RDWR | kCare);
    if (fd < 0 && WriteRefused(errno)) {
        TARN_LOG(6, "[ODS] [%s] cannot be written (%d): opened for reading only", path.c_str(), errno);
        fd = open(path.c_str(), O_RDONLY | kCare);
    }
    if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    XQIOPlugIn *io = fd >= 0 ? zenta_testio_file_adopt(fd, path.c_str()) : nullptr;
    if (!io) {
        TARN_LOG(3, "[ODS] cannot open [%s]: %d", path.c_str(), errno);
        counter[2]++;
        return;
    }
    tarn_scan_request *req = tarn_event_new_scan_request();
    EventDispatchResult *dr = EventDispatchResultCreate(TARN_DISPATCH_RESULT_TYPE_1);
    tarn_event_t *ev = req && dr ? tarn_event_alloc(0) : nullptr;
    char *target = strdup(path.c_str());
    if (!ev || !target) {
        TARN_LOG(2, "[ODS] no memory for the scan of [%s]", path.c_str());
        free(target);
        tarn_event_free_scan_request(req);
        EventDispatchResultFree(dr);
        if (ev)
            tarn_event_release(ev);
        zenta_testio_file_close(io);
        counter[2]++;
        return;
    }
    memcpy(req->vm_id, job.vm, sizeof(req->vm_id));
    req->profile_type = ScanProfile(job);
    req->scan_type = static_cast<uint16_t>(job.scan_type);
    req->option = options;
    req->ioplugin = io;
    req->path = target;
    req->size = static_cast<uint64_t>(sb.st_size);

    ev->dst_module_id = TARN_MODULE_SCANCTRL;
    ev->src_module_id = kId;
    ev->event_id = TARN_EVENT_SCANENGINE_SCAN_SYNC_1;
    ev->payload = req;
    ev->payload_size = sizeof(*req);
    ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_scan_request);
    ev->result = dr;
    ev->result_size = sizeof(*dr);
    ev->result_destructor = EventDispatchResultFree;
    send_tarn_event_sync(ev);

    /* The data words: outcome code, CPU limit, scanned flag. */
    const auto *res = static_cast<const EventDispatchResult *>(ev->result);
    if (res == dr && IsValidEventDispatchResult(res, TARN_DISPATCH_RESULT_TYPE_1)) {
        uint32_t words[3];
        memcpy(words, res->data, sizeof(words));
        const int32_t action = static_cast<int32_t>(res->result);
        TARN_LOG(6, "[ODS] scanned [%s]: virus_found=%u, scanned=%u, action=%d", path.c_str(), words[0], words[2],
                 action);
        /* The engine was asked (scanned flag) but a failed or verdictless
         * scan, like a skipped one, did not scan the file. */
        if (words[2] && words[0] != kSkipped && words[0] != kFailed && words[0] != kUnknown)
            counter[0]++;
        else
            counter[2]++;
        if (words[0] == kVirusFound)
            counter[1]++;
        if (words[0] == kActiveContent) {
            TARN_LOG(2, "[ODS] active content found in [%s]", path.c_str());
            counter[1]++;
        }
        if (action == kDeny)
            counter[3]++;
    } else {
        TARN_LOG(3, "[ODS] no verdict for [%s]", path.c_str());
        counter[2]++;
    }
    /* The plug-in is ours: the scan is over once the synchronous send returns. */
    tarn_event_release(ev);
    zenta_testio_file_close(io);
}

/* Scans the files with `workers` threads, each taking the next file by name
 * until none is left or the module stops; false when it stopped. */
bool ScanAll(Ods *o, const Job &job, const std::vector<std::string> &files, uint32_t workers, uint32_t counter[5])
{
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&](uint32_t *mine) {
        for (;;) {
            if (Stopping(o)) {
                stopped = true;
                return;
            }
            const size_t i = next.fetch_add(1);
            if (i >= files.size())
                return;
            ScanFile(job, o->options, files[i], mine);
        }
    };
    workers = std::max<uint32_t>(1, std::min<uint32_t>({workers, kMaxWorkers, static_cast<uint32_t>(files.size())}));
    std::vector<std::array<uint32_t, 5>> counts(workers, std::array<uint32_t, 5>{});
    std::vector<std::thread> threads;
    for (uint32_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, counts[w].data());
        } catch (const std::exception &) {
            TARN_LOG(3, "[ODS] cannot start scan worker %u; going on with %u", w, w);
            break;
        }
    }
    work(counts[0].data());
    for (std::thread &t : threads)
        t.join();
    for (const auto &c : counts)
        for (int k = 0; k < 5; ++k)
            counter[k] += c[k];
    return !stopped;
}

/* Asks the scan control module for the guest's profile of the scan's type
 * (0x47D008): its id, -2 when the guest has none; a module without a scan
 * engine serves no such query and leaves no answer. 0 when the scan can
 * run, else the code of the reason, logged. */
int32_t WhyNoScan(const Job &job)
{
    struct ProfileQuery {
        char vm[TARN_VM_ID_LEN];
        int32_t profile_type;
    };
    tarn_event_t *ev = tarn_event_alloc(sizeof(ProfileQuery));
    if (!ev)
        return 0; /* the scans themselves say what they meet */
    auto *q = static_cast<ProfileQuery *>(ev->payload);
    memcpy(q->vm, job.vm, sizeof(q->vm));
    q->profile_type = static_cast<int32_t>(ScanProfile(job));
    ev->dst_module_id = TARN_MODULE_SCANCTRL;
    ev->src_module_id = kId;
    ev->event_id = TARN_EVENT_SCANENGINE_QUERY_VM_CONFIG;
    send_tarn_event_sync(ev);
    int32_t answer = 0;
    const bool answered = ev->result && ev->result_size >= sizeof(answer);
    if (answered)
        memcpy(&answer, ev->result, sizeof(answer));
    tarn_event_release(ev);
    if (!answered) {
        TARN_LOG(3, "[ODS] scan of [%.48s] not started: the scan control module has no scan engine (no pattern "
                    "loaded yet)",
                 job.vm);
        return kNoEngine;
    }
    if (answer == kNoProfile) {
        TARN_LOG(3, "[ODS] scan of [%.48s] not started: no configuration document applied for the guest", job.vm);
        return kNoProfile;
    }
    return 0;
}

void RunJob(Ods *o, const Job &job)
{
    uint32_t counter[5] = {0, 0, 0, 0, 0};
    std::vector<std::string> files;
    int rc = ListFiles(o->folder, files);
    if (rc != 0) {
        TARN_LOG(3, "[ODS] cannot read the scan folder [%s]: %d", o->folder.c_str(), rc);
        SendState(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, job, TARN_SCAN_VM_RC_START_FAILED, rc, counter);
        return;
    }
    if (const int32_t why = WhyNoScan(job); why != 0) {
        SendState(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, job, TARN_SCAN_VM_RC_START_FAILED, why, counter);
        return;
    }
    uint32_t workers;
    {
        std::lock_guard<std::mutex> g(o->mu);
        workers = o->num_workers;
    }
    TARN_LOG(5, "[ODS] scan of [%.48s] started: %zu files, %u workers", job.vm, files.size(), std::max(workers, 1u));
    SendState(TARN_EVENT_CMDHANDLER_SCAN_STARTED, job, TARN_SCAN_VM_RC_COMPLETED, 0, counter);
    if (!ScanAll(o, job, files, workers, counter)) {
        TARN_LOG(5, "[ODS] scan of [%.48s] ended by the module's stop", job.vm);
        return;
    }
    TARN_LOG(5, "[ODS] scan of [%.48s] completed: scanned=%u, infected=%u, unscanned=%u, denied=%u, sent=%u", job.vm,
             counter[0], counter[1], counter[2], counter[3], counter[4]);
    SendState(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, job, TARN_SCAN_VM_RC_COMPLETED, 0, counter);
}

void Worker(Ods *o)
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lk(o->mu);
            o->cv.wait(lk, [o] { return o->stopping || !o->jobs.empty(); });
            if (o->stopping)
                return;
            job = o->jobs.front();
            o->jobs.pop_front();
        }
        RunJob(o, job);
    }
}

void AnswerInt(int32_t value, void **result, uint64_t *result_size)
{
    auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (!v)
        return;
    *v = value;
    *result = v;
    *result_size = sizeof(int32_t);
}

int Enqueue(Ods *o, const tarn_event_t *ev)
{
    if (!ev->payload || ev->payload_size < kRequestSize) {
        TARN_LOG(3, "[ODS] scan request without its record (size %llu)",
                 static_cast<unsigned long long>(ev->payload_size));
        return -1;
    }
    Job job;
    memcpy(job.vm, ev->payload, sizeof(job.vm));
    job.vm[sizeof(job.vm) - 1] = '\0';
    memcpy(&job.profile_type, static_cast<const char *>(ev->payload) + 48, sizeof(job.profile_type));
    memcpy(&job.scan_type, static_cast<const char *>(ev->payload) + 52, sizeof(job.scan_type));
    std::lock_guard<std::mutex> g(o->mu);
    if (o->stopping) {
        TARN_LOG(3, "[ODS] scan request while stopping");
        return -1;
    }
    if (!o->worker.joinable()) {
        try {
            o->worker = std::thread(Worker, o);
        } catch (const std::exception &) {
            TARN_LOG(2, "[ODS] cannot start the scan thread");
            return -1;
        }
    }
    o->jobs.push_back(job);
    o->cv.notify_one();
    TARN_LOG(6, "[ODS] scan request for [%s], profile_type=%u, scan_type=%u", job.vm, job.profile_type,
             job.scan_type);
    return 0;
}

int OdsReceive(void *ctx, tarn_event_t *ev, void **result, uint64_t *result_size)
{
    auto *o = static_cast<Ods *>(ctx);
    if (!o || !ev)
        return -1;
    switch (ev->event_id) {
    case TARN_EVENT_ODS_SCAN_REQUEST:
        AnswerInt(Enqueue(o, ev), result, result_size);
        return 0;
    case kEventNumWorkers:
        if (ev->payload && ev->payload_size >= sizeof(uint32_t)) {
            std::lock_guard<std::mutex> g(o->mu);
            memcpy(&o->num_workers, ev->payload, sizeof(o->num_workers));
            TARN_LOG(6, "[ODS] scan workers: %u", o->num_workers);
        } else {
            TARN_LOG(3, "[ODS] worker count without its value");
        }
        return 0;
    case kEventCancel:
        TARN_LOG(5, "[ODS] cancel is not supported by this module");
        return 0;
    default:
        return 0;
    }
}

tarn_module_operations g_ops = {OdsInit, OdsDestroy, OdsStart, OdsStop, OdsId, OdsReceive, OdsId, nullptr, OdsNotifyStop};

} // namespace

extern "C" tarn_module_operations *get_tarn_operations(void)
{
    return &g_ops;
}
