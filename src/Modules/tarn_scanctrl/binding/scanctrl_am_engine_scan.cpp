// Scanning one file through the engine and the actions on a detected file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "quarantine.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_callbacks.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_hash_values.h"
#include "scanctrl_leftovers.h"
#include "tarn_log.h"

namespace {

// Chunk size for every read and write copy in this file.
constexpr int kBlock = 1024;
// mkstemp template: the six trailing X's are replaced by a unique suffix, and
// am_engine_sweep_clean_copies strips them to get the file-name prefix.
constexpr char kCleanTemplate[] = "./zenta/tmp/clean_virus.XXXXXX";
// Serializes XQCleanVirus, but only in am_engine_clean_virus_local.
std::mutex g_clean_mutex;

// Without a timer this gives 0, so scan_time and action_time then come out 0.
double elapsed(const am_time_info *t)
{
    return t && t->timer ? g_timer_elapsed(t->timer, nullptr) : 0.0;
}

// Stores an action's result as the signed byte the report carries; results
// that do not fit are a failure, never a wrapped success.
int32_t action_code(int rc)
{
    // Example: -200 becomes -1 and 100 stays 100.
    return rc >= -128 && rc <= 127 ? rc : -1;
}

// mkstemp on the clean template, making the temporary folder when missing.
int make_temp(char *path)
{
    // path must hold at least sizeof kCleanTemplate bytes. mkstemp rewrites the X's in place, so
    // the template is copied again before the retry.
    strcpy(path, kCleanTemplate);
    int fd = mkstemp(path);
    // Only a missing folder (ENOENT) leads to creating the folders; mkdir errors are ignored, and
    // the second mkstemp decides the outcome.
    if (fd < 0 && errno == ENOENT) {
        mkdir("./zenta", 0700);
        mkdir(tarn_am_default_path_tmp, 0700);
        strcpy(path, kCleanTemplate);
        fd = mkstemp(path);
    }
    return fd;
}

// pos starts at 1, so a plug-in that reports success without setting the position to 0 counts as a
// failure (XQ_RC_IO).
int seek_start(XQIOPlugIn *io, const char *what)
{
    uint32_t pos = 1;
    int rc = io->cf_Seek ? io->cf_Seek(io->handle, 0, &pos, 0) : XQ_RC_NOT_SUPPORTED;
    if (rc != 0 || pos != 0) {
        TARN_LOG(3, "%s = %d failed: %d\n", what, rc, int(pos));
        return rc != 0 ? rc : XQ_RC_IO;
    }
    return 0;
}

// Copies the plug-in's content into fd; 0 with *written, or a code.
int copy_out(XQIOPlugIn *io, int fd, uint64_t *written)
{
    // The plug-in is rewound first so the copy starts at byte 0 whatever was read before.
    int rc = seek_start(io, "ioplugin->cf_Seek()");
    if (rc != 0)
        return rc;
    if (!io->cf_Read)
        return XQ_RC_NOT_SUPPORTED;
    char buf[kBlock];
    *written = 0;
    for (;;) {
        uint32_t n = 0;
        rc = io->cf_Read(io->handle, buf, kBlock, &n);
        if (rc != 0) {
            TARN_LOG(3, "ioplugin->cf_Read() = %d failed: %d\n", rc, errno);
            return rc;
        }
        if (n == 0)
            break;
        // Guards against a plug-in reporting more bytes than the buffer holds.
        if (n > uint32_t(kBlock))
            n = kBlock;
        ssize_t w = write(fd, buf, n);
        if (w != ssize_t(n)) {
            TARN_LOG(3, "write() = %d failed: %d\n", int(w), errno);
            return -97;
        }
        *written += n;
    }
    // Sets the file's length to exactly the bytes copied; the result is a negative errno on
    // failure.
    if (ftruncate(fd, off_t(*written)) != 0) {
        rc = -errno;
        TARN_LOG(3, "ftruncate(%d, %ul) = %d failed: %d\n", fd, unsigned(*written), rc, errno);
        return rc;
    }
    return 0;
}

// The temporary copy of the plug-in's content: 0, -95 when it cannot be
// made (nothing to remove), or the copy's failure (the copy exists).
int make_copy(XQIOPlugIn *io, char *path)
{
    // Only a failed mkstemp returns -95, and then no file exists; on any other failure the copy
    // exists and the callers remove it.
    int fd = make_temp(path);
    if (fd < 0) {
        TARN_LOG(3, "open() failed: %d\n", errno);
        return -95;
    }
    uint64_t written = 0;
    int rc = copy_out(io, fd, &written);
    if (rc == 0)
        TARN_LOG(7, "ftruncate(%d, %ul) ok\n", fd, unsigned(written));
    // The descriptor is closed in every case; the engine then works on the copy by path.
    close(fd);
    return rc;
}

// Maps the engine's -1 to -81; every other code passes through unchanged.
int clean_code(int rc)
{
    return rc == -1 ? -81 : rc;
}

void remove_temp(const char *path)
{
    if (unlink(path) != 0)
        TARN_LOG(3, "unlink(%s) failed: %s(%d)", path, strerror(errno), errno);
}

// Replaces any earlier quarantine record; when strdup fails, the result is left as it was.
void set_quarantine(tarn_scan_result *res, const char *qid, uint64_t size, int type)
{
    char *copy = strdup(qid);
    if (!copy)
        return;
    free(res->quarantine_info);
    res->quarantine_info = copy;
    res->quarantine_size = int64_t(size);
    res->quarantine_type = type;
}

// Action codes: 0 deny (nothing done), 2 quarantine, 3 clean, 4 delete, 25 back up a suspicious
// file; any other code (such as 255) does nothing and returns 0, so it counts as taken.
int do_action(XQC ctx, tarn_scan_result *res, XQIOPlugIn *io, int act)
{
    const char *target = res->target ? res->target : "";
    int rc = 0;
    switch (act) {
    case 0:
        TARN_LOG(5, "sctrl_engine_take_action_local() - Deny Access:%s ret=%d", target, 0);
        return 0;
    case 2: {
        // Without a plug-in there is nothing to move; the action counts as
        // taken, so a pass second action cannot turn the deny into allow.
        if (!io) {
            TARN_LOG(3, "sctrl_engine_take_action_local() iolpugin == NULL");
            return 0;
        }
        char qid[1024] = "";
        uint64_t size = 0;
        rc = quarantine_file(io, res, qid, &size, 0);
        // The quarantine id and size are recorded only when a size came back; rc is returned
        // either way.
        if (size != 0)
            set_quarantine(res, qid, size, 0);
        TARN_LOG(5, "sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d", target, rc);
        return rc;
    }
    case 3:
        // local_scan 1 replaces the content through cf_Replace; otherwise the cleaned copy is
        // written back through cf_SetSize and cf_Write.
        if (!io)
            rc = -22;
        else if (res->local_scan == 1)
            rc = am_engine_clean_virus_local(ctx, io);
        else
            rc = am_engine_clean_virus(ctx, io);
        TARN_LOG(5, "sctrl_engine_take_action_local() - XQCleanVirus():%s ret=%d", target, rc);
        return rc;
    case 4:
        // cf_Replace with a null resource is the delete; -22 when there is no plug-in or no
        // replace function.
        rc = io && io->cf_Replace ? io->cf_Replace(io->handle, nullptr) : -22;
        TARN_LOG(5, "sctrl_engine_take_action_local() - delete virus file:%s ret=%d", target, rc);
        return rc;
    case 25: {
        TARN_LOG(6, "bypass file: soSubmissionEnabled=%d, miro_detection_level=%d, target=%s",
                 res->soSubmissionEnabled, res->miro_detection_level, target);
        // The backup is made only when submission is on, the level is above 1, and the size fits
        // in a signed 32-bit value. Otherwise 0 is returned, so no second action follows.
        if (!res->soSubmissionEnabled || res->miro_detection_level <= 1 || res->size > 2147483647ull)
            return 0;
        if (!io) {
            TARN_LOG(3, "Backup suspicious file failed - ioplugin == NULL (miro_detection_level=%d, target=%s)",
                     res->miro_detection_level, target);
            return 0;
        }
        char qid[1024] = "";
        uint64_t size = 0;
        rc = quarantine_file(io, res, qid, &size, 1);
        if (size != 0)
            set_quarantine(res, qid, size, 1);
        TARN_LOG(5, "Backup suspicious file done - ret=%d, quarantine_info=%s, quarantine_size=%jd, "
                    "quarantine_type=%d, miro_detection_level=%d, target=%s",
                 rc, res->quarantine_info ? res->quarantine_info : "", intmax_t(res->quarantine_size),
                 res->quarantine_type, res->miro_detection_level, target);
        return rc;
    }
    default:
        return 0;
    }
}

} // namespace

extern "C" {

// Folder and prefix come from the template: "./zenta/tmp" and "clean_virus." (the file name
// without its six X's).
void am_engine_sweep_clean_copies(void)
{
    // A clean cut short leaves its copy of the infected file behind.
    const char *slash = strrchr(kCleanTemplate, '/');
    const std::string folder(kCleanTemplate, slash);
    const std::string prefix(slash + 1, strlen(slash + 1) - 6);
    scanctrl_sweep_temporaries(folder.c_str(), prefix.c_str());
}

// Works on a temporary copy: the engine cleans it in place, then its size is set on the plug-in,
// the plug-in is rewound, and the cleaned bytes are written back in blocks. Each step runs only
// while rc is 0, and the copy is removed on every path except -95.
int am_engine_clean_virus(XQC ctx, XQIOPlugIn *io)
{
    char path[sizeof kCleanTemplate];
    int rc = make_copy(io, path);
    // -95 means no copy was made, so there is nothing to remove.
    if (rc == -95)
        return rc;
    if (rc == 0) {
        rc = XQCleanVirus(ctx, path, 0, 0, 0);
        if (rc != 0) {
            TARN_LOG(3, "%s(%s) failed: %d", "XQCleanVirus", path, rc);
            rc = clean_code(rc);
        }
    }
    struct stat st {};
    if (rc == 0 && stat(path, &st) != 0) {
        TARN_LOG(3, "%sstat(%s) failed: %d", "", path, errno);
        rc = -72;
    }
    int in = -1;
    if (rc == 0 && (in = open(path, O_RDONLY | O_CLOEXEC)) < 0) {
        TARN_LOG(3, "%s %d failed: %d", "ioplugin->cf_Read() =", in, errno);
        rc = -94;
    }
    if (rc == 0) {
        // The size is set before writing, so a cleaned file shorter than the original leaves no
        // old bytes past its end.
        rc = io->cf_SetSize ? io->cf_SetSize(io->handle, uint32_t(st.st_size)) : XQ_RC_NOT_SUPPORTED;
        if (rc != 0)
            TARN_LOG(3, "%sioplugin->cf_SetSize(%d) failed: %d", "", int(st.st_size), rc);
    }
    if (rc == 0)
        rc = seek_start(io, "ioplugin->cf_Seek() =");
    if (rc == 0 && !io->cf_Write)
        rc = XQ_RC_NOT_SUPPORTED;
    char buf[kBlock];
    while (rc == 0) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) {
            TARN_LOG(3, "%s%d", "ioplugin->cf_Read() failed: ", errno);
            rc = -96;
            break;
        }
        if (n == 0)
            break;
        // A plug-in may take part of a block: the rest follows, so that the
        // file is never left with a cleaned head and the old tail.
        for (uint32_t done = 0; rc == 0 && done < uint32_t(n);) {
            uint32_t w = 0;
            int wrc = io->cf_Write(io->handle, buf + done, uint32_t(n) - done, &w);
            // A zero-byte write counts as a failure, or the loop would spin; a count above the
            // remainder would move past the block.
            if (wrc != 0 || w == 0 || w > uint32_t(n) - done) {
                TARN_LOG(3, "%s%d/%d failed: %d", "write() ", int(done + w), int(n), wrc);
                rc = wrc != 0 ? wrc : XQ_RC_IO;
            }
            done += w;
        }
    }
    if (in >= 0)
        close(in);
    remove_temp(path);
    return rc;
}

// The copy is cleaned under g_clean_mutex and then opened as an engine resource; cf_Replace takes
// the content from it. The resource is closed, and the copy removed, before returning.
int am_engine_clean_virus_local(XQC ctx, XQIOPlugIn *io)
{
    char path[sizeof kCleanTemplate];
    int rc = make_copy(io, path);
    if (rc == -95)
        return rc;
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(g_clean_mutex);
        rc = XQCleanVirus(ctx, path, 0, 0, 0);
        if (rc != 0) {
            TARN_LOG(3, "XQCleanVirus (%s) = %d failed: %s(%d)", path, rc, strerror(errno), errno);
            rc = clean_code(rc);
        }
    }
    RESOURCE *resource = nullptr;
    if (rc == 0) {
        rc = XQOpenResource(path, XQRT_PATH, XQ_OPEN_READ, 0, 0, &resource);
        if (rc != 0)
            TARN_LOG(3, "XQOpenResource(%s) failed.", path);
    }
    if (rc == 0) {
        rc = io->cf_Replace ? io->cf_Replace(io->handle, resource) : XQ_RC_NOT_SUPPORTED;
        if (rc != 0)
            TARN_LOG(3, "ioplugin->replace() failed.");
    }
    if (resource)
        XQCloseResource(resource);
    remove_temp(path);
    return rc;
}

// The second action runs only when the first fails. Always returns 0; the outcomes are in the two
// error codes. Example: a clean (3) failing with -81 leads to the second action, say quarantine
// (2).
int sctrl_engine_take_action_local(XQC ctx, tarn_scan_result *res, XQIOPlugIn *io)
{
    TARN_LOG(5, "sctrl_engine_take_action_local(): taking 1st action: %d", res->act_1st);
    res->act_1st_error_code = action_code(do_action(ctx, res, io, res->act_1st));
    TARN_LOG(5, "sctrl_engine_take_action_local(): 1st action result: %d", res->act_1st_error_code);
    if (res->act_1st_error_code == 0) {
        res->act_2nd_error_code = 0;
        return 0;
    }
    TARN_LOG(5, "sctrl_engine_take_action_local(): taking 2nd action: %d", res->act_2nd);
    res->act_2nd_error_code = action_code(do_action(ctx, res, io, res->act_2nd));
    TARN_LOG(5, "sctrl_engine_take_action_local(): 2nd action result: %d", res->act_2nd_error_code);
    return 0;
}

// Copies source into a new file made by mkstemp from tmpl, which must end in six X's; the
// generated name is not given back. When the source cannot be opened, or is not a regular file,
// the new file is removed and -1 is returned.
int backup_file(const char *source, const char *tmpl)
{
    if (!source || !tmpl)
        return -1;
    std::string path(tmpl);
    int out = mkstemp(path.data());
    if (out < 0)
        return -1;
    // Only a regular file named without a link is copied: a FIFO must not
    // hold the copy, nor a terminal become the daemon's own.
    int in = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (in >= 0 && (fstat(in, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(in);
        in = -1;
    }
    if (in < 0) {
        close(out);
        unlink(path.c_str());
        return -1;
    }
    char buf[kBlock];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) {
            rc = n < 0 ? -1 : 0;
            break;
        }
        if (write(out, buf, size_t(n)) != n) {
            rc = -1;
            break;
        }
    }
    close(in);
    if (close(out) != 0)
        rc = -1;
    return rc;
}

// Writes data into a new mkstemp file in a single write; a short write or a failed close gives -1,
// and len 0 leaves an empty file.
int save_file(const void *data, size_t len, const char *tmpl)
{
    if (!tmpl || (!data && len))
        return -1;
    std::string path(tmpl);
    int fd = mkstemp(path.data());
    if (fd < 0)
        return -1;
    bool ok = len == 0 || write(fd, data, len) == ssize_t(len);
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

// Always returns 0; its result is the verdict in res. With the MIME check, a mismatching extension
// blocks the file when that option is set. Otherwise the lists apply in order: not in the process
// list, then in the exclude list, means excluded, and the block list, checked last, overrides both
// with blocked.
int am_engine_scan_content(XQC ctx, XQIOPlugIn *io, tarn_scan_result *res)
{
    am_engine_check_mime_type(ctx, io, res);
    int mismatch = 0;
    tarn_scan_object_info *entry = nullptr;
    if (res->option & TARN_SCAN_OPT_MIME_CHECK) {
        entry = sctrl_add_object_info(res, nullptr, res->extension, res->data_type, res->data_sub_type, &mismatch);
        if (mismatch && (res->option & TARN_SCAN_OPT_BLOCK_UNSUITABLE)) {
            sctrl_scan_add_virus_info(res, "KY_BLOCK_UNSUITABLE_EXTENSION", "", 13, 9);
            res->virus_found = TARN_SCAN_UNSUITABLE_EXT;
        } else if (entry && entry->mime_type && res->config_info) {
            auto *info = static_cast<scanctrl_am_config_info *>(res->config_info);
            if (info->mime_typelist_Process && !scanctrl_mime_type_matching(entry->mime_type, info->mime_typelist_Process))
                res->virus_found = TARN_SCAN_MIME_EXCLUDED;
            if (info->mime_typelist_ProcessExclude &&
                scanctrl_mime_type_matching(entry->mime_type, info->mime_typelist_ProcessExclude))
                res->virus_found = TARN_SCAN_MIME_EXCLUDED;
            if (info->mime_typelist_ProcessBlock &&
                scanctrl_mime_type_matching(entry->mime_type, info->mime_typelist_ProcessBlock))
                res->virus_found = TARN_SCAN_MIME_BLOCKED;
        }
        TARN_LOG(6, "am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%d)\n", res->data_type,
                 res->data_sub_type, entry && entry->mime_type ? entry->mime_type : "", mismatch);
    } else if (res->option & TARN_SCAN_OPT_DTYPE_MEMBERS) {
        entry = sctrl_add_object_info(res, nullptr, res->extension, res->data_type, res->data_sub_type, &mismatch);
        TARN_LOG(6, "am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%d)\n", res->data_type,
                 res->data_sub_type, mismatch);
    }
    // res->mime_type is replaced only when the copy succeeds.
    if (entry && entry->mime_type) {
        char *copy = strdup(entry->mime_type);
        if (copy) {
            if (res->mime_type)
                TARN_LOG(7, "am_engine_scanfile_local() - releasing mime_type(%s) which was allocated previously\n",
                         res->mime_type);
            free(res->mime_type);
            res->mime_type = copy;
        }
    }
    // Active content is scanned only when no earlier check has settled the verdict.
    if (res->virus_found == TARN_SCAN_UNKNOWN && (res->option & TARN_SCAN_OPT_ACTIVE_CONTENT))
        am_engine_scan_active_content(io, res);
    return 0;
}

namespace {

// An active-content finding, set aside while the engine scans the file: a
// script in a file says nothing of what else is in it, and a virus found
// there must still be handled as one. Anything short of a virus gives the
// finding back as it was, with no trace of the scan in the list.
class ActiveFinding {
public:
    // Acts only on an active-content verdict: it moves the finding's list into held_ and resets
    // the verdict to unknown, so the engine scan runs. If allocation fails, the verdict stays and
    // the engine scan is skipped.
    explicit ActiveFinding(tarn_scan_result *res)
    {
        if (res->virus_found != TARN_SCAN_ACTIVE_CONTENT)
            return;
        held_ = tarn_event_new_scan_result();
        if (!held_) {
            TARN_LOG(3, "active content in %s: no memory to scan it for viruses too", res->target ? res->target : "");
            return;
        }
        held_->virus_head = res->virus_head;
        held_->virus_tail = res->virus_tail;
        res->virus_head = res->virus_tail = nullptr;
        error_code_ = res->error_code;
        res->virus_found = TARN_SCAN_UNKNOWN;
    }
    // Frees the held list unless settle moved it back; when a virus decides, the active-content
    // entries are freed here.
    ~ActiveFinding() { tarn_event_free_scan_result(held_); }
    ActiveFinding(const ActiveFinding &) = delete;
    ActiveFinding &operator=(const ActiveFinding &) = delete;

    // After the outcome is decided.
    void settle(tarn_scan_result *res)
    {
        if (!held_)
            return;
        if (res->virus_found == TARN_SCAN_VIRUS) {
            TARN_LOG(5, "active content and a virus in %s: the virus decides", res->target ? res->target : "");
            return;
        }
        // Drops what the engine scan recorded, such as the failure entry added for a scan error.
        tarn_event_free_virus_info(res);
        res->virus_head = held_->virus_head;
        res->virus_tail = held_->virus_tail;
        held_->virus_head = held_->virus_tail = nullptr;
        res->virus_found = TARN_SCAN_ACTIVE_CONTENT;
        res->error_code = error_code_;
    }

private:
    tarn_scan_result *held_ = nullptr;
    int error_code_ = 0;
};

} // namespace

// Returns 14 on missing arguments, a failed clone, or any verdict not handled below; a clean file
// gives 0, and a virus gives the engine's or the action's result.
int am_engine_scanfile_local(XQIOPlugIn *io, scanctrl_am_engine_t *engine, const char *target,
                             tarn_scan_result *res)
{
    (void)target;
    if (!engine || !res) {
        TARN_LOG(3, "sctrl_enginfo_scanfile_local(): enginfo is NULL.");
        return 14;
    }
    // The scan's own context shares the engine object's patterns.
    uint64_t ctx = 0;
    if (am_engine_clone_xqc(&ctx, engine) != 0)
        return 14;
    auto *times = static_cast<am_time_info *>(res->time_info);
    double start = 0;
    if (times) {
        times->scan_time = times->action_time = 0;
        start = elapsed(times);
    }
    const char *path = res->target ? res->target : "";
    sctrl_scan_user user {res, io};
    std::optional<ActiveFinding> active;
    int ret = 0;
    // With a plug-in, the MIME and active-content checks run first and can settle the verdict,
    // which skips the engine scan. Without one, the engine scans the path and those checks are
    // skipped.
    if (io) {
        RESOURCE *resource = nullptr;
        ret = XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_WRITE, 0, 0, &resource);
        if (ret != 0) {
            TARN_LOG(3, "sctrl_engine_scanfile_local(): XQScanResource() failed. error code: %d", ret);
        } else {
            am_engine_scan_content(ctx, io, res);
            active.emplace(res);
            if (res->virus_found == TARN_SCAN_UNKNOWN) {
                TARN_LOG(6, "SE_VIRUS_UNKNOWN: begin XQScanResource");
                XQSCANTARGET t {path, path, resource, XQRT_IOPLUGIN};
                ret = XQScanResource(ctx, &t, &user);
            }
            XQCloseResource(resource);
        }
    } else {
        TARN_LOG(6, "No ioplugin: begin XQScanResource()");
        XQSCANTARGET t {path, path, nullptr, 0};
        ret = XQScanResource(ctx, &t, &user);
    }
    res->scanned = 1;

    // Verdict: a scan error with no detection fails (entry type 3/7); detections that are not all
    // PACP mean a virus; all-PACP detections are skipped. Example: n 3 and p 3 give skipped. With
    // no error, unscannable objects give type 4/7, and an unknown verdict becomes clean.
    const uint32_t n = res->nr_virus, p = res->nr_pacp;
    bool pacp = false;
    if (ret != 0) {
        if (n == 0) {
            res->virus_found = TARN_SCAN_FAILED;
            if (res->error_code == 0)
                res->error_code = ret;
            sctrl_scan_add_virus_info(res, "", "", 3, 7);
        } else if (n != p) {
            res->virus_found = TARN_SCAN_VIRUS;
        } else {
            pacp = true;
        }
    } else if (n > 0 && n == p) {
        pacp = true;
    } else if (n > 0) {
        res->virus_found = TARN_SCAN_VIRUS;
    } else if (res->nr_unscannable > 0) {
        res->virus_found = TARN_SCAN_UNSCANNABLE;
        sctrl_scan_add_virus_info(res, "", "", 4, 7);
    } else if (res->virus_found == TARN_SCAN_UNKNOWN) {
        res->virus_found = TARN_SCAN_CLEAN;
    }
    if (pacp) {
        res->virus_found = TARN_SCAN_SKIPPED;
        // These actions are only recorded: a skipped verdict falls to the default case, so no
        // action is taken here.
        res->act_1st = 25;
        res->act_2nd = 255;
        tarn_event_free_virus_info(res);
        TARN_LOG(5, "Overwrite PACP file virus_found to %d, actions to (%d/%d), target=%s", res->virus_found,
                 res->act_1st, res->act_2nd, path);
    }
    // Settled after the PACP handling, so a skipped verdict also gives the active-content finding
    // back.
    if (active)
        active->settle(res);
    if (times) {
        const double now = elapsed(times);
        times->scan_time = now - start;
        start = now;
    }

    int result = 14;
    switch (res->virus_found) {
    case TARN_SCAN_CLEAN:
        result = 0;
        break;
    case TARN_SCAN_VIRUS:
        if (res->hashValueCalEnabled) {
            int hrc = SctrlCalculateFileHashes(io, res);
            if (hrc != 0)
                TARN_LOG(4, "calculate file hash failed: rc=%d, file=%s", hrc, path);
        }
        result = ret;
        // For a detection in a nested layer that is final, counters choose the actions. Errors or
        // quarantines mean quarantine then deny; denies, or all viruses handled, record deny or
        // clean untaken; no virus inside a compressed file takes the configured actions; otherwise
        // 25 is recorded. Actions are taken only in the first and fourth cases.
        if (res->deepest_layer > 0 && res->final_detection == 1) {
            bool take = false;
            if (res->nr_error || res->nr_action_error || res->nr_action_quarantine) {
                res->act_1st = 2;
                res->act_2nd = 0;
                take = true;
            } else if (res->nr_action_deny > 0) {
                res->act_1st = 0;
            } else if (res->nr_virus_handled == res->nr_virus) {
                res->act_1st = 3;
            } else if (res->nr_virus_in_compressed_file == 0) {
                take = true;
            } else {
                res->act_1st = 25;
            }
            if (take) {
                // The result becomes 0, replacing the engine's code.
                result = sctrl_engine_take_action_local(ctx, res, io);
            } else {
                res->act_1st_error_code = 0;
                TARN_LOG(5, "SKIP sctrl_engine_take_action_local(%d,%d) for compressed file nr_error(%d), "
                            "nr_action_error(%d), nr_virus(%d/%d), nr_virus_in_compressed_file(%d), "
                            "nr_action_deny(%d) nr_action_quarantine(%d)",
                         res->act_1st, res->act_2nd, res->nr_error, res->nr_action_error, res->nr_virus_handled,
                         res->nr_virus, res->nr_virus_in_compressed_file, res->nr_action_deny,
                         res->nr_action_quarantine);
            }
        } else {
            result = sctrl_engine_take_action_local(ctx, res, io);
        }
        break;
    case TARN_SCAN_FAILED:
        // Both actions are recorded as 25 but none is taken; the engine's code is the result.
        res->act_1st = res->act_2nd = 25;
        result = ret;
        TARN_LOG(4, "%sscan error - ret=%d(%d)", "", ret, res->error_code);
        break;
    case TARN_SCAN_UNSCANNABLE: {
        if (res->hashValueCalEnabled) {
            int hrc = SctrlCalculateFileHashes(io, res);
            if (hrc != 0)
                TARN_LOG(4, "calculate file hash failed: rc=%d, file=%s", hrc, path);
        }
        // The configured action for other files comes first, with backup (25) as the second.
        res->act_1st = res->action_other;
        res->act_2nd = 25;
        result = sctrl_engine_take_action_local(ctx, res, io);
        TARN_LOG(5, "%ssctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", "", res->act_1st,
                 res->act_1st_error_code, result, res->act_2nd_error_code);
        break;
    }
    default:
        result = 14;
        break;
    }
    if (times)
        times->action_time = elapsed(times) - start;
    XQQuit(ctx);   // the scan's own context: no engine lock (see am_engine_clone_xqc)
    TARN_LOG(6, "am_engine_scanfile_local() << ret:%d\n", result);
    return result;
}

} // extern "C"
