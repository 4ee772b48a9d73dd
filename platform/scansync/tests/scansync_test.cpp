// The synchronous-scan stand-in loaded with dlopen; a test router stands in
// for the scan control module and answers each file's 0x0FFFFC0D with a scan
// result chosen by the file's content.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_ids.h"
#include "tarn_module_mgr.h"
#include "tarn_test/events.h"
#include "tarn_test/temp_dir.h"
#include "zenta.h"

namespace {

std::string ReadThroughPlugIn(XQIOPlugIn *io)
{
    std::string out;
    uint32_t pos = 0, got = 0;
    char buf[256];
    if (!io || io->cf_Seek(io->handle, 0, &pos, 0) != 0)
        return out;
    while (io->cf_Read(io->handle, buf, sizeof(buf), &got) == 0 && got > 0)
        out.append(buf, got);
    return out;
}

// Content "clean": scanned, clean. "broken": the engine was asked and failed
// (as on a read error). "virus": a detection.
int Router(tarn_event_t *ev, void **result, uint64_t *size)
{
    if (ev->dst_module_id != TARN_MODULE_SCANCTRL || ev->event_id != TARN_EVENT_COMMON_SCAN_SYNC_1)
        return 0;
    auto *req = static_cast<tarn_scan_request *>(ev->payload);
    const std::string content = ReadThroughPlugIn(static_cast<XQIOPlugIn *>(req->ioplugin));
    tarn_scan_result *r = tarn_event_new_scan_result();
    r->scanned = 1;
    r->virus_found = content == "broken" ? 3 : content == "virus" ? 2 : 1;
    *result = r;
    *size = sizeof(*r);
    return 0;
}

TEST(ScanSync, OnlyFilesWithAnOutcomeCountAsScanned)
{
    ASSERT_NE(nullptr, init_tarn_ctx());
    tarn_event_router_fn next = tarn_event_set_router(Router);
    void *lib = dlopen(TARN_SCANSYNC_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    auto get = reinterpret_cast<get_tarn_operations_fn>(dlsym(lib, TARN_MODULE_OPERATIONS_SYMBOL));
    ASSERT_NE(nullptr, get);
    tarn_module_operations *ops = get();
    void *ctx = ops->init("");
    ASSERT_NE(nullptr, ctx);

    tarn_test::TempDir dir;
    const char *names[] = {"clean", "broken", "virus", "missing"};
    tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
    req->count = 4;
    req->paths = static_cast<char **>(calloc(4, sizeof(char *)));
    for (int i = 0; i < 4; ++i) {
        if (i < 3)
            dir.Write(names[i], names[i]);
        req->paths[i] = strdup(dir.str(names[i]).c_str());
    }
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = TARN_MODULE_SYNC_SCAN;
    ev->event_id = TARN_EVENT_SYNC_SCAN_REQUEST;
    ev->payload = req;
    ev->payload_size = sizeof(*req);
    void *result = nullptr;
    uint64_t result_size = 0;
    ASSERT_EQ(0, ops->receive_event(ctx, ev, &result, &result_size));
    auto *out = static_cast<tarn_convert_ods_sync_result *>(result);
    ASSERT_NE(nullptr, out);
    ASSERT_NE(nullptr, out->response);
    // The failed file and the one that cannot be opened were not scanned.
    EXPECT_EQ(2u, out->response->files_scanned);
    EXPECT_EQ(1u, out->response->files_infected);
    tarn_event_free_convert_ods_sync_result(out);
    tarn_event_release(ev);

    ops->destroy(ctx);
    tarn_event_set_router(next);
    dlclose(lib);
}

} // namespace
