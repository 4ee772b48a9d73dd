// Probe module for tests. Built several times, each with its own id
// (PROBE_MODULE_ID). Its argument string chooses what it does:
//   record=PATH          append one line per call to PATH
//   fail_init=1          init returns null
//   fail_start=1         start returns -1
//   crash_start=1        start dies of SIGSEGV
//   stop_sleep_ms=N      stop sleeps N ms
//   event_sleep_us=N     receive_event sleeps N µs
//   event_hold=PATH      receive_event waits (after its record line) until
//                        PATH exists, so a test decides when it leaves
//   rc=N                 receive_event returns N
//   answer=N             the answer it stores (see receive_event)
//   subscribe=E1;E2...   subscribes to these event ids at start (hex),
//                        unsubscribes at stop
//   send_core=E[:P]      after start, sends event E (hex) to the daemon core,
//                        with the u32 payload P (hex) when given
//   reload_on=E          reloads itself from inside the handler of event E
//   query_mgr=1          asks the module manager about the modules in each
//                        event (after the sleep), as real handlers do
//   serve_after=PATH     a server the daemon's start waits for: it says it
//                        listens once PATH exists, or that it can not when
//                        PATH holds "fail"
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn_event_dispatch.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"
#include "tarn_start_servers.h"

#ifndef PROBE_MODULE_ID
#error "PROBE_MODULE_ID must be defined"
#endif

namespace {

constexpr uint32_t kProbeId = PROBE_MODULE_ID;

struct Probe {
    std::string record;
    bool fail_init = false;
    bool fail_start = false;
    bool crash_start = false;
    unsigned stop_sleep_ms = 0;
    unsigned event_sleep_us = 0;
    std::string event_hold;
    int rc = 0;
    bool has_answer = false;
    uint32_t answer = 0;
    std::vector<TARNDispatchEventEntry> subscriptions;
    bool has_core_event = false;
    uint32_t core_event = 0;
    bool has_core_payload = false;
    uint32_t core_payload = 0;
    bool query_mgr = false;
    bool has_reload_on = false;
    uint32_t reload_on = 0;
    std::string serve_after;
    std::thread server;
    std::atomic<bool> stopping{false};
    Probe *next = nullptr;
};

/* Every live context, so one left behind by an unload that had to skip
 * destroy stays reachable. The probe keeps no other state of its own. */
std::mutex g_mu;
Probe *g_contexts = nullptr;

uint32_t Hex(const std::string &s)
{
    return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 16));
}

void Record(const Probe *p, const char *fmt, ...)
{
    if (p->record.empty())
        return;
    char line[512];
    int n = snprintf(line, sizeof(line), "0x%08x ", kProbeId);
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(line + n, sizeof(line) - n - 1, fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof(line)) - 2)
        n = sizeof(line) - 2;
    line[n++] = '\n';
    /* One write per line, so lines of several probes and threads never mix. */
    int fd = open(p->record.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, n);
    (void)w;
    close(fd);
}

void Parse(Probe *p, const char *args)
{
    std::string all = args ? args : "";
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t comma = all.find(',', pos);
        std::string pair = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
        size_t eq = pair.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key == "record")
            p->record = value;
        else if (key == "fail_init")
            p->fail_init = value == "1";
        else if (key == "fail_start")
            p->fail_start = value == "1";
        else if (key == "crash_start")
            p->crash_start = value == "1";
        else if (key == "stop_sleep_ms")
            p->stop_sleep_ms = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
        else if (key == "event_sleep_us")
            p->event_sleep_us = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
        else if (key == "event_hold")
            p->event_hold = value;
        else if (key == "rc")
            p->rc = atoi(value.c_str());
        else if (key == "answer") {
            p->has_answer = true;
            p->answer = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
        } else if (key == "subscribe") {
            size_t s = 0;
            while (s < value.size()) {
                size_t semi = value.find(';', s);
                std::string id = value.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
                if (!id.empty())
                    p->subscriptions.push_back({Hex(id), 2, 0, 0});
                s = semi == std::string::npos ? value.size() : semi + 1;
            }
        } else if (key == "send_core") {
            size_t colon = value.find(':');
            p->has_core_event = true;
            p->core_event = Hex(value.substr(0, colon));
            if (colon != std::string::npos) {
                p->has_core_payload = true;
                p->core_payload = Hex(value.substr(colon + 1));
            }
        } else if (key == "query_mgr") {
            p->query_mgr = value == "1";
        } else if (key == "reload_on") {
            p->has_reload_on = true;
            p->reload_on = Hex(value);
        } else if (key == "serve_after") {
            p->serve_after = value;
        }
    }
}

void *ProbeInit(const char *args)
{
    auto *p = new Probe;
    Parse(p, args);
    Record(p, "init args=%s", args ? args : "");
    if (p->fail_init) {
        delete p;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_mu);
    p->next = g_contexts;
    g_contexts = p;
    return p;
}

void ProbeDestroy(void *ctx)
{
    auto *p = static_cast<Probe *>(ctx);
    Record(p, "destroy");
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (Probe **pp = &g_contexts; *pp; pp = &(*pp)->next) {
            if (*pp == p) {
                *pp = p->next;
                break;
            }
        }
    }
    delete p;
}

int ProbeStart(void *ctx)
{
    auto *p = static_cast<Probe *>(ctx);
    Record(p, "start");
    if (p->crash_start)
        raise(SIGSEGV);
    if (p->fail_start)
        return -1;
    if (!p->subscriptions.empty())
        TARNDispatchEventRegister(kProbeId, static_cast<uint32_t>(p->subscriptions.size()), p->subscriptions.data());
    if (!p->serve_after.empty() && !p->server.joinable()) {
        const int handle = tarn_start_server_expect("the probe's server");
        p->server = std::thread([p, handle] {
            /* Bounded, so a test that fails before it lets go does not hang the run. */
            for (int i = 0; i < 600000 && !p->stopping && access(p->serve_after.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            char word[8] = {0};
            if (FILE *f = fopen(p->serve_after.c_str(), "r")) {
                size_t n = fread(word, 1, sizeof word - 1, f);
                (void)n;
                fclose(f);
            }
            if (strncmp(word, "fail", 4) == 0)
                tarn_start_server_failed(handle, ("the probe's server can not listen on " + p->serve_after).c_str());
            else if (!p->stopping)
                tarn_start_server_listening(handle);
        });
    }
    if (p->has_core_event) {
        tarn_event_t *ev = tarn_event_alloc(p->has_core_payload ? sizeof(uint32_t) : 0);
        if (ev) {
            ev->dst_module_id = TARN_MODULE_DAEMON;
            ev->src_module_id = kProbeId;
            ev->event_id = p->core_event;
            if (p->has_core_payload)
                *static_cast<uint32_t *>(ev->payload) = p->core_payload;
            send_tarn_event_async(ev);
            tarn_event_release(ev);
        }
    }
    return 0;
}

int ProbeStop(void *ctx)
{
    auto *p = static_cast<Probe *>(ctx);
    p->stopping = true;
    if (p->server.joinable())
        p->server.join();
    if (!p->subscriptions.empty())
        TARNDispatchEventUnregister(kProbeId, static_cast<uint32_t>(p->subscriptions.size()), p->subscriptions.data());
    if (p->stop_sleep_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(p->stop_sleep_ms));
    Record(p, "stop");
    return 0;
}

void ProbeNotifyStop(void *ctx)
{
    Record(static_cast<Probe *>(ctx), "notify_stop");
}

uint32_t ProbeId(void)
{
    return kProbeId;
}

/* With a dispatcher result of type 1 attached, each probe adds 1 to data
 * word 0 and its answer to word 1, and sets the result word to its answer;
 * otherwise the answer comes back as a heap u32 through the out slots. */
int ProbeReceiveEvent(void *ctx, tarn_event_t *ev, void **result, uint64_t *resultSize)
{
    auto *p = static_cast<Probe *>(ctx);
    Record(p, "event id=0x%08x src=0x%08x sync=%u", ev->event_id, ev->src_module_id, ev->sync);
    /* Bounded, so a test that fails before it lets go does not hang the run. */
    for (int i = 0; !p->event_hold.empty() && access(p->event_hold.c_str(), F_OK) != 0 && i < 120000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (p->event_sleep_us)
        std::this_thread::sleep_for(std::chrono::microseconds(p->event_sleep_us));
    if (p->query_mgr) {
        bool started = ModuleMgr::GetInstance()->IsModuleStarted(kProbeId);
        bool ready = ModuleMgr::GetInstance()->ActiveModulesReady();
        Record(p, "query started=%d ready=%d", started ? 1 : 0, ready ? 1 : 0);
    }
    if (p->has_reload_on && ev->event_id == p->reload_on)
        ModuleMgr::GetInstance()->ReloadModule(kProbeId);

    auto *dr = static_cast<EventDispatchResult *>(ev->result);
    if (dr && ev->result_size == sizeof(EventDispatchResult) && IsValidEventDispatchResult(dr, 1)) {
        auto *words = static_cast<uint32_t *>(dr->data);
        __atomic_add_fetch(&words[0], 1u, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&words[1], p->answer, __ATOMIC_SEQ_CST);
        dr->result = p->answer;
    } else if (p->has_answer && result && resultSize) {
        auto *answer = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
        if (answer) {
            *answer = p->answer;
            *result = answer;
            *resultSize = sizeof(uint32_t);
        }
    }
    Record(p, "done id=0x%08x", ev->event_id);
    return p->rc;
}

tarn_module_operations g_ops = {
    ProbeInit, ProbeDestroy, ProbeStart, ProbeStop, ProbeId, ProbeReceiveEvent, ProbeId, nullptr, ProbeNotifyStop,
};

} // namespace

#ifndef PROBE_NO_ENTRY
extern "C" tarn_module_operations *get_tarn_operations(void)
{
    return &g_ops;
}
#else
/* A shared object without the module entry point, for the load tests. */
extern "C" tarn_module_operations *probe_without_entry(void)
{
    return &g_ops;
}
#endif
