// Fake scan control module (id 0x0047D000) for command tests that must not
// need the real scan module. It answers the requests the command channel
// sends it from a small scripted quarantine store:
//   entries=<id>:<id>  quarantine ids a restore finds (each restores once)
//   silent=<id>        restore or delete of this id stores no answer
//   fail_id=<id>, fail_code=<n>  restore or delete of this id answers n
// A delete removes the file the path names (0), 404 when it is not there.
// A top-N request writes a short list into the file it names; an engine
// context request writes a non-zero handle for a named guest:
//   real_xqc=1             a real engine context (XQInit), which the requester quits
// (XQInit is looked up in the loading process).
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <set>
#include <string>

#include "tarn_event_ids.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"
#include "zenta.h"

namespace {

constexpr uint32_t kId = TARN_MODULE_SCANCTRL;
constexpr int kMissing = 404;
constexpr size_t kGuestIdLen = 48;

struct FakeScan {
    std::mutex mu;
    std::set<std::string> entries;
    std::string silent;
    std::string fail_id;
    int fail_code = 0;
    bool real_xqc = false;
};

void *FsInit(const char *args)
{
    auto *f = new (std::nothrow) FakeScan;
    if (!f)
        return nullptr;
    std::string a = args ? args : "";
    size_t pos = 0;
    while (pos < a.size()) {
        size_t comma = a.find(',', pos);
        std::string tok = a.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t eq = tok.find('=');
        if (eq != std::string::npos) {
            std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
            if (k == "entries") {
                size_t p = 0;
                while (p <= v.size()) {
                    size_t c = v.find(':', p);
                    std::string id = v.substr(p, c == std::string::npos ? std::string::npos : c - p);
                    if (!id.empty())
                        f->entries.insert(id);
                    if (c == std::string::npos)
                        break;
                    p = c + 1;
                }
            } else if (k == "silent") {
                f->silent = v;
            } else if (k == "fail_id") {
                f->fail_id = v;
            } else if (k == "fail_code") {
                f->fail_code = atoi(v.c_str());
            } else if (k == "real_xqc") {
                f->real_xqc = v == "1";
            }
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return f;
}

void FsDestroy(void *ctx)
{
    delete static_cast<FakeScan *>(ctx);
}

int FsStart(void *)
{
    return 0;
}

int FsStop(void *)
{
    return 0;
}

uint32_t FsId(void)
{
    return kId;
}

std::string PayloadText(const tarn_event_t *ev)
{
    if (!ev->payload || !ev->payload_size)
        return std::string();
    const char *p = static_cast<const char *>(ev->payload);
    return std::string(p, strnlen(p, ev->payload_size));
}

void Answer(int value, void **result, uint64_t *result_size)
{
    auto *v = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (!v)
        return;
    *v = value;
    *result = v;
    *result_size = sizeof(int32_t);
}

int FsReceive(void *ctx, tarn_event_t *ev, void **result, uint64_t *result_size)
{
    auto *f = static_cast<FakeScan *>(ctx);
    if (!f || !ev)
        return -1;
    switch (ev->event_id) {
    case TARN_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE: {
        std::string id = PayloadText(ev);
        TARN_LOG(5, "[FAKESCAN] restore [%s]", id.c_str());
        std::lock_guard<std::mutex> g(f->mu);
        if (id == f->silent)
            return 0;
        if (!f->fail_id.empty() && id == f->fail_id)
            Answer(f->fail_code, result, result_size);
        else
            Answer(f->entries.erase(id) ? 0 : kMissing, result, result_size);
        return 0;
    }
    case TARN_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE: {
        std::string path = PayloadText(ev);
        std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        TARN_LOG(5, "[FAKESCAN] delete [%s]", path.c_str());
        if (base == f->silent)
            return 0;
        if (!f->fail_id.empty() && base == f->fail_id) {
            Answer(f->fail_code, result, result_size);
            return 0;
        }
        if (unlink(path.c_str()) == 0)
            Answer(0, result, result_size);
        else
            Answer(errno == ENOENT ? kMissing : -errno, result, result_size);
        return 0;
    }
    case TARN_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES: {
        std::string path = PayloadText(ev);
        FILE *fp = fopen(path.c_str(), "w");
        if (fp) {
            fputs("1 /fake/most/scanned\n", fp);
            fclose(fp);
        }
        return 0;
    }
    case TARN_EVENT_SCANENGINE_CLONE_XQC: {
        /* The payload points at the requester's record, whose first 48
         * bytes are the guest identifier; payload and result (the handle
         * variable) stay the requester's. */
        const char *p = static_cast<const char *>(ev->payload);
        std::string vm = p ? std::string(p, strnlen(p, kGuestIdLen)) : std::string();
        if (ev->result && !vm.empty()) {
            XQC handle = 0x5CA11ED0u;
            if (f->real_xqc) {
                /* Looked up when asked for: processes without the engine load this module too. */
                auto init = reinterpret_cast<int (*)(int, const char *, XQC, XQC *)>(dlsym(RTLD_DEFAULT, "XQInit"));
                if (!init || init(0, "fakescan", 0, &handle) != 0)
                    handle = 0;
            }
            memcpy(ev->result, &handle, sizeof(handle));
        }
        return 0;
    }
    default:
        return 0;
    }
}

tarn_module_operations g_ops = {FsInit, FsDestroy, FsStart, FsStop, FsId, FsReceive, FsId, nullptr, nullptr};

} // namespace

extern "C" tarn_module_operations *get_tarn_operations(void)
{
    return &g_ops;
}
