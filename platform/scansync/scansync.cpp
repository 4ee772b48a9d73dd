// Synchronous-scan stand-in (module id 0x00500400): what the agent's code 5
// reaches. A request (0x500401, payload the command channel's scan-sync
// request record) is answered before the send returns: every listed path is
// scanned, one after the other in the caller's thread, through the scan
// control module's synchronous scan that hands back its scan result
// (0x0FFFFC0D; the dispatch answer of 0x47D00C carries no detection name nor
// quarantine identifier, which the report needs). The guest is the host
// ("0000-0000-0000") and the profile its manual one, so the host's
// configuration decides the actions; the request's own action is logged, not
// applied.
//
// The answer is the result record the command channel turns into its JSON
// report: the result code, the request (moved out of the event's payload)
// and a response holding the number of files scanned (those that came to an
// outcome) and one entry per file with a detection (path, detection name,
// major type, the action taken with its error code, the quarantine
// identifier). Only regular files are scanned, each under the very name it
// was listed by: a link is not followed, and a terminal, FIFO, device or
// folder is not opened at all (a session-leading daemon would take a
// terminal it opens as its controlling one). A file that may not be written
// (a running program, one on a read-only mount) is scanned through a
// read-only descriptor, and its action succeeds or fails on its own. What is
// not scanned is not counted. Each entry is charged, as it is made, to the
// thread that sent the request (tarn_thread_charge: what the entry takes up
// to the command channel's printed report), so that a list of many
// detections takes no more memory than the sender allows. The list ends
// early:
// - when the module is told to stop (result 247, the command channel's code
//   for a daemon going down);
// - when the scan control module hands back no result for a file (255): it
//   refuses the rest just the same, and going on would only fill the log;
// - when the sender refuses an entry's charge while paths remain (255): the
//   answer keeps every entry made, that one included. A refused entry of
//   the last path ends nothing: the list is whole (0).
// One summary line per request; the per-path lines are at debug levels.
// Other events are ignored.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "tarn_am_config.h"
#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_ids.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"
#include "tarn_thread_charge.h"
#include "zenta_testio.h"

namespace {

constexpr uint32_t kId = TARN_MODULE_SYNC_SCAN;
constexpr const char *kHost = "0000-0000-0000";
// Report codes of the command channel: the daemon is going down; no result
// (or no memory for more of it).
constexpr int32_t kStopping = 247;
constexpr int32_t kNoResult = 255;

struct Ctx {
    std::atomic<bool> stopping{false};
};

void *SyncInit(const char *)
{
    return new (std::nothrow) Ctx;
}

void SyncDestroy(void *ctx)
{
    delete static_cast<Ctx *>(ctx);
}

int SyncStart(void *ctx)
{
    if (!ctx)
        return -1;
    static_cast<Ctx *>(ctx)->stopping.store(false);
    return 0;
}

int SyncStop(void *ctx)
{
    if (!ctx)
        return -1;
    static_cast<Ctx *>(ctx)->stopping.store(true);
    return 0;
}

uint32_t SyncId(void)
{
    return kId;
}

void SyncNotifyStop(void *ctx)
{
    if (ctx)
        static_cast<Ctx *>(ctx)->stopping.store(true);
}

char *Dup(const char *s)
{
    return s ? strdup(s) : nullptr;
}

// Why a listed path was not scanned.
enum class Skip { kNone, kLink, kNotRegular, kCannotOpen };

const char *SkipText(Skip s)
{
    switch (s) {
    case Skip::kLink:
        return "a symbolic link, not followed";
    case Skip::kNotRegular:
        return "not a regular file";
    default:
        return "cannot be opened";
    }
}

/* Whether an open for reading and writing failed only for the writing: a
 * running program (ETXTBSY), a read-only mount (EROFS), a file the daemon may
 * read but not write (EACCES, EPERM). */
bool WriteRefused(int err)
{
    return err == ETXTBSY || err == EROFS || err == EACCES || err == EPERM;
}

/* The listed path's own regular file, opened without following a link and
 * without taking a terminal; -1 with *why set otherwise. The type is checked
 * before the open (a device's open may act) and again on what was opened
 * (the path may have changed in between). A file that may not be written is
 * opened for reading only and scanned all the same, or a user could hide a
 * marked program from every scan by keeping it running: through that
 * descriptor the plug-in's writes fail, and a removal goes by the name. */
int OpenRegular(const char *path, Skip *why, int *err, struct stat *sb)
{
    struct stat before;
    if (lstat(path, &before) != 0) {
        *err = errno;
        *why = Skip::kCannotOpen;
        return -1;
    }
    if (S_ISLNK(before.st_mode)) {
        *why = Skip::kLink;
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        *why = Skip::kNotRegular;
        return -1;
    }
    constexpr int kCare = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, O_RDWR | kCare);
    if (fd < 0 && WriteRefused(errno)) {
        TARN_LOG(6, "[SCANSYNC] [%s] cannot be written (%d): opened for reading only", path, errno);
        fd = open(path, O_RDONLY | kCare);
    }
    if (fd < 0) {
        *err = errno;
        *why = errno == ELOOP ? Skip::kLink : Skip::kCannotOpen;
        return -1;
    }
    if (fstat(fd, sb) != 0 || !S_ISREG(sb->st_mode) || sb->st_dev != before.st_dev || sb->st_ino != before.st_ino) {
        close(fd);
        *why = Skip::kNotRegular;
        return -1;
    }
    return fd;
}

/* The scan result of one open file, or null when the scan control module
 * handed none back (it refused the scan, or had no memory for it). */
tarn_scan_result *ScanFile(const char *path, int fd, const struct stat &sb)
{
    XQIOPlugIn *io = zenta_testio_file_adopt(fd, path);
    tarn_scan_request *req = io ? tarn_event_new_scan_request() : nullptr;
    tarn_event_t *ev = req ? tarn_event_alloc(0) : nullptr;
    char *target = ev ? strdup(path) : nullptr;
    if (!target) {
        TARN_LOG(2, "[SCANSYNC] no memory for the scan of [%s]", path);
        tarn_event_free_scan_request(req);
        if (ev)
            tarn_event_release(ev);
        zenta_testio_file_close(io);
        return nullptr;
    }
    memcpy(req->vm_id, kHost, strlen(kHost) + 1);
    req->profile_type = TARN_PROFILE_TYPE_MANUAL;
    req->scan_type = 2;
    req->ioplugin = io;
    req->path = target;
    req->size = static_cast<uint64_t>(sb.st_size);
    ev->dst_module_id = TARN_MODULE_SCANCTRL;
    ev->src_module_id = kId;
    ev->event_id = TARN_EVENT_COMMON_SCAN_SYNC_1;
    ev->payload = req;
    ev->payload_size = sizeof(*req);
    ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_scan_request);
    send_tarn_event_sync(ev);
    tarn_scan_result *res = nullptr;
    if (ev->result && ev->result_size >= sizeof(tarn_scan_result)) {
        res = static_cast<tarn_scan_result *>(ev->result);
        ev->result = nullptr;
        ev->result_size = 0;
        ev->result_destructor = nullptr;
    }
    /* The plug-in is ours: the scan is over once the synchronous send returns. */
    tarn_event_release(ev);
    zenta_testio_file_close(io);
    return res;
}

/* The report entry of a file with a detection: the action that went
 * through, else the second one tried, with its error code. A second action
 * that does nothing to the file (none, pass) is no remedy: the first one's
 * failure stays in the entry, as the on-demand event keeps it. */
tarn_ods_sync_infected_file *Infected(const char *path, const tarn_scan_result *r)
{
    const auto remedy = [](uint8_t a) {
        return a == XQ_ACT_DENY || a == XQ_ACT_QUARANTINE || a == XQ_ACT_CLEAN || a == XQ_ACT_DELETE;
    };
    tarn_ods_sync_infected_file *f = tarn_event_new_ods_sync_infected_file();
    if (!f)
        return nullptr;
    const tarn_scan_virus_info *v = r->virus_head;
    f->path = Dup(path);
    f->virus_name = v ? strndup(v->name, sizeof(v->name)) : nullptr;
    f->virus_major_type = v ? v->type : 0;
    f->quarantine_id = Dup(r->quarantine_info);
    f->action = r->act_1st;
    f->error_code = r->act_1st_error_code;
    if (r->act_1st_error_code != 0 && remedy(r->act_2nd)) {
        f->action = r->act_2nd;
        f->error_code = r->act_2nd_error_code;
    }
    return f;
}

int Answer(Ctx *ctx, tarn_event_t *ev, void **result, uint64_t *result_size)
{
    if (!ev->payload || ev->payload_size < sizeof(tarn_ods_sync_request)) {
        TARN_LOG(3, "[SCANSYNC] request without its record (size %llu)",
                 static_cast<unsigned long long>(ev->payload_size));
        return -1;
    }
    auto *req = static_cast<tarn_ods_sync_request *>(ev->payload);
    tarn_convert_ods_sync_result *out = tarn_event_new_convert_ods_sync_result();
    tarn_ods_sync_response *resp = out ? tarn_event_new_ods_sync_response() : nullptr;
    if (!resp) {
        TARN_LOG(2, "[SCANSYNC] no memory for the answer");
        tarn_event_free_convert_ods_sync_result(out);
        return -1;
    }
    const char *batch = req->batch_id ? req->batch_id : "";
    TARN_LOG(5, "[SCANSYNC] batch [%s]: %u files, action %u (the host's manual profile decides)", batch, req->count,
             static_cast<unsigned>(req->action));
    resp->batch_id = Dup(req->batch_id);
    tarn_ods_sync_infected_file **tail = &resp->infected_files;
    int32_t code = 0;
    const char *ended_by = nullptr;
    uint32_t done = 0, links = 0, not_regular = 0, unopened = 0;
    for (; done < req->count; ++done) {
        if (ctx->stopping.load()) {
            code = kStopping;
            ended_by = "the module stops";
            break;
        }
        const char *path = req->paths[done];
        if (!path) {
            ++unopened;
            continue;
        }
        Skip why = Skip::kNone;
        int err = 0;
        struct stat sb;
        int fd = OpenRegular(path, &why, &err, &sb);
        if (fd < 0) {
            (why == Skip::kLink ? links : why == Skip::kNotRegular ? not_regular : unopened)++;
            TARN_LOG(6, "[SCANSYNC] [%s] not scanned: %s (%d)", path, SkipText(why), err);
            continue;
        }
        tarn_scan_result *r = ScanFile(path, fd, sb);
        if (!r) {
            code = ctx->stopping.load() ? kStopping : kNoResult;
            ended_by = code == kStopping ? "the module stops" : "the scan control module gave no result";
            break;
        }
        /* A scan that failed (a read error, a file gone in the middle) or
         * came to no outcome did not scan the file, though the engine was
         * asked: counting it would say it was found clean. */
        if (r->scanned && r->virus_found != TARN_SCAN_FAILED && r->virus_found != TARN_SCAN_UNKNOWN &&
            r->virus_found != TARN_SCAN_SKIPPED)
            resp->files_scanned++;
        TARN_LOG(6, "[SCANSYNC] [%s]: virus_found=%d, scanned=%u", path, r->virus_found,
                 static_cast<unsigned>(r->scanned));
        bool refused = false;
        if (r->virus_found == TARN_SCAN_VIRUS) {
            if (tarn_ods_sync_infected_file *f = Infected(path, r)) {
                /* The file was scanned and acted on: its entry stays even
                 * when it is the one the sender has no room for. */
                *tail = f;
                tail = &f->next;
                resp->files_infected++;
                refused = tarn_thread_charge(tarn_ods_sync_infected_file_cost(f)) != 0;
            }
        }
        tarn_event_free_scan_result(r);
        /* The last path's entry needs no room after it: the list is whole. */
        if (refused && done + 1 < req->count) {
            code = kNoResult;
            ended_by = "no room for more of the report";
            ++done;
            break;
        }
    }
    if (code != 0)
        TARN_LOG(3, "[SCANSYNC] batch [%s] ended after %u of %u paths: %s (code %d)", batch, done, req->count,
                 ended_by, code);
    TARN_LOG(4, "[SCANSYNC] batch [%s]: %u paths, %u scanned, %u infected; not scanned: %u links, %u not regular "
                "files, %u not openable",
             batch, req->count, resp->files_scanned, resp->files_infected, links, not_regular, unopened);
    /* The request moves into the answer; the event keeps no payload. */
    out->result = code;
    out->request = req;
    out->response = resp;
    ev->payload = nullptr;
    ev->payload_size = 0;
    *result = out;
    *result_size = sizeof(*out);
    return 0;
}

int SyncReceive(void *ctx, tarn_event_t *ev, void **result, uint64_t *result_size)
{
    if (!ctx || !ev)
        return -1;
    if (ev->event_id != TARN_EVENT_SYNC_SCAN_REQUEST)
        return 0;
    return Answer(static_cast<Ctx *>(ctx), ev, result, result_size);
}

tarn_module_operations g_ops = {SyncInit,   SyncDestroy, SyncStart, SyncStop,      SyncId,
                                SyncReceive, SyncId,      nullptr,   SyncNotifyStop};

} // namespace

extern "C" tarn_module_operations *get_tarn_operations(void)
{
    return &g_ops;
}
