// Builders of the scan control module's tests: configuration payloads, scan
// requests with their dispatcher result, and the engine's pattern text.
#ifndef SCANCTRL_MODULE_TEST_UTIL_H
#define SCANCTRL_MODULE_TEST_UTIL_H

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "zenta.h"
#include "zenta_testio.h"

#include "tarn_am_config.h"
#include "tarn_event.h"
#include "tarn_event_am.h"
#include "tarn_event_dispatch.h"

namespace sctest {

// Signatures of the engine stand-in: act= is the engine's suggested first and
// second action, level= the advanced-threat detection level.
inline const char kPatterns[] = "zenta-pattern 1\n"
                                "sig Quarantine_Sig type=Virus act=2/25 str:QUARANTINE-ME\n"
                                "sig Deny_Sig type=Trojan act=0/25 str:DENY-ME-PLEASE\n"
                                "sig Cloud_Fail status=-66 str:CLOUD-QUERY-FAILS\n"
                                "sig Suspicious_Sig level=2 str:SUSPICIOUS-LEVEL-TWO\n"
                                "end\n";

inline tarn_global_config *Global(uint32_t pelk, uint32_t size_mb = 0, uint32_t from_agent = 0)
{
    tarn_global_config *g = tarn_event_new_global_config(0);
    g->pelk_enable = pelk;
    g->max_file_scan_size_mb = size_mb;
    g->conf_from_agent = from_agent;
    g->max_quarantined_file_size_b = 1 << 20;
    g->max_quarantined_space_mb = 10;
    g->max_guest_quarantined_space_mb = 10;
    return g;
}

// A guest with n copies of the default profile, every slot on profile `index`.
inline tarn_vm_config *Guest(const char *vm, int n = 1, int8_t index = 0)
{
    tarn_vm_config *v = tarn_event_new_vm_config(vm, n);
    for (int i = 0; i < n; ++i)
        v->am_config[i] = tarn_event_new_am_config();
    v->am_assignment.manual_scan_index = index;
    v->am_assignment.schedule_scan_index = index;
    memset(v->am_assignment.realtime_scan_index, index, sizeof v->am_assignment.realtime_scan_index);
    return v;
}

inline void FreeGlobal(void *p)
{
    tarn_event_free_global_config(static_cast<tarn_global_config *>(p));
}

inline void FreeGuest(void *p)
{
    tarn_event_free_vm_config(static_cast<tarn_vm_config *>(p));
}

inline void FreeRequest(void *p)
{
    tarn_event_free_scan_request(static_cast<tarn_scan_request *>(p));
}

inline tarn_event_t *Event(uint32_t id, void *payload = nullptr, tarn_event_destructor_fn d = nullptr,
                           uint32_t dst = 0x0047D000u)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = dst;
    ev->event_id = id;
    ev->payload = payload;
    ev->payload_destructor = d;
    return ev;
}

inline tarn_scan_request *Request(const char *vm, const std::string &path, uint16_t profile = TARN_PROFILE_TYPE_MANUAL)
{
    tarn_scan_request *r = tarn_event_new_scan_request();
    strncpy(r->vm_id, vm, sizeof r->vm_id - 1);
    r->profile_type = profile;
    r->file_event_type = TARN_FILE_EVENT_OPEN;
    r->path = strdup(path.c_str());
    return r;
}

// Outcome of one synchronous scan request with a type-1 dispatcher result.
struct Verdict {
    int rc = -1;       // the router's return is not kept: see ScanEvent
    int action = 0;    // dispatch action
    int virus_found = -1;
    int scanned = 0;
};

inline tarn_event_t *ScanEvent(tarn_scan_request *req, uint32_t id = 0x0047D00Cu, uint32_t result_type = 1)
{
    tarn_event_t *ev = Event(id, req, FreeRequest);
    if (result_type) {
        EventDispatchResult *dr = EventDispatchResultCreate(result_type);
        ev->result = dr;
        ev->result_destructor = EventDispatchResultFree;
    }
    return ev;
}

inline Verdict Read(const tarn_event_t *ev)
{
    Verdict v;
    auto *dr = static_cast<const EventDispatchResult *>(ev->result);
    if (dr && dr->type == 1 && dr->data) {
        const int32_t *w = static_cast<const int32_t *>(dr->data);
        v.action = int(dr->result);
        v.virus_found = w[0];
        v.scanned = w[2];
    }
    return v;
}

// A file plug-in whose reads wait until released: holds a scan inside the
// engine. One at a time.
class HeldIo {
public:
    explicit HeldIo(const std::string &path) : io_(zenta_testio_file_open(path.c_str(), 0))
    {
        entered() = 0;
        released() = false;
        read_ = io_->cf_Read;
        copy_ = *io_;
        copy_.cf_Read = &HeldIo::Read;
    }
    ~HeldIo()
    {
        Release();
        io_->cf_Read = read_;
        zenta_testio_file_close(io_);
    }
    XQIOPlugIn *io() { return &copy_; }
    // Its own poll rather than tarn_test::WaitFor: the module benchmark shares
    // this header and builds without the test library.
    bool WaitEntered(int ms = 5000) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (entered() == 0) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void Release() { released() = true; }

private:
    static std::atomic<int> &entered()
    {
        static std::atomic<int> v {0};
        return v;
    }
    static std::atomic<bool> &released()
    {
        static std::atomic<bool> v {false};
        return v;
    }
    static int (*&orig())(int64_t, void *, uint32_t, uint32_t *)
    {
        static int (*fn)(int64_t, void *, uint32_t, uint32_t *) = nullptr;
        return fn;
    }
    static int Read(int64_t h, void *buf, uint32_t len, uint32_t *count)
    {
        ++entered();
        while (!released())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return orig()(h, buf, len, count);
    }
    XQIOPlugIn *io_;
    XQIOPlugIn copy_ {};
    int (*&read_)(int64_t, void *, uint32_t, uint32_t *) = orig();
};

} // namespace sctest

#endif
