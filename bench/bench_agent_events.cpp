// Scan-result events (one and three detections) rendered as anti-malware
// event records and delivered to a listener that drains the event socket, per
// second; beside them, in the same run, the floor: tinyxml2's XMLPrinter
// writing the same AntiMalwareEvent element and one plain write of header and
// body on a Unix socket to the same listener. Also with 8 sending threads,
// and the stall a sender sees when the listener stops reading.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <tinyxml2.h>

#include "QoaPluginAm/AmEvent.h"
#include "amcmd_client.h"
#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_convert_event.h"
#include "cmdhandler/cmd_handler_event.h"
#include "tarn_log.h"

namespace {

void DropLog(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

/* A working folder with a draining listener on "../event_socket_am". */
struct Setup {
    Setup()
    {
        char tmpl[] = "/tmp/tarn-bench-events-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/work");
        std::filesystem::current_path(root + "/work");
        g_log_set_default_handler(DropLog, nullptr);
        listener.Start(root + "/event_socket_am", [this](const amcmd::Event &) { ++received; });
    }
    ~Setup()
    {
        qoam_evt_close_all();
        listener.Stop();
        std::filesystem::remove_all(root);
    }
    std::string root;
    amcmd::EventListener listener;
    std::atomic<uint64_t> received{0};
};

Setup &S()
{
    static Setup s;
    return s;
}

/* A real-time scan result with n detections, as the scan module fills it. */
tarn_scan_result *MakeResult(int n)
{
    tarn_scan_result *r = tarn_event_new_scan_result();
    strcpy(r->vm_id, "0000-0000-0000");
    r->profile_type = TARN_PROFILE_TYPE_REALTIME;
    r->scan_type = 2;
    r->config_id = 12;
    r->target = strdup("/home/user/downloads/archive-2024.zip");
    r->pid = 4242;
    r->process_image_path = strdup("/usr/bin/unzip");
    r->md5 = strdup("44d88612fea8a8f36de82e1278abb02f");
    r->sha1 = strdup("3395856ce81f2b7382dee72602f798b642f14140");
    r->sha256 = strdup("275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
    r->size = 68;
    r->engine_type = TARN_ENGINE_TYPE_ZENTA;
    strcpy(r->engine_version, "12.500.1004");
    strcpy(r->pattern_version, "19.841.00");
    r->quarantine_info = strdup("c2f1a7d0-qtn-0001");
    for (int i = 0; i < n; ++i) {
        auto *v = static_cast<tarn_scan_virus_info *>(calloc(1, sizeof(tarn_scan_virus_info)));
        snprintf(v->name, sizeof(v->name), "Eicar_test_file_%d", i);
        v->layer_path = strdup("(eicar.com)");
        v->type = 2;
        v->act_1st = 3;
        v->act_2nd = 4;
        if (r->virus_tail)
            r->virus_tail->next = v;
        else
            r->virus_head = v;
        r->virus_tail = v;
        ++r->nr_virus;
    }
    return r;
}

tarn_event_t *MakeEvent(int n)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->event_id = TARN_EVENT_CMDHANDLER_SCAN_RESULT;
    ev->src_module_id = TARN_MODULE_ODS;
    ev->payload = MakeResult(n);
    ev->payload_size = sizeof(tarn_scan_result);
    ev->payload_destructor = reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_scan_result);
    return ev;
}

void BM_ScanResultEvent(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    static std::atomic<tarn_event_t *> shared{nullptr};
    if (state.thread_index() == 0) {
        S();
        shared = MakeEvent(n);
    }
    // Every thread waits for the event (the start barrier of the loop).
    for (auto _ : state) {
        tarn_event_t *ev = shared.load();
        if (!ev) {
            state.SkipWithError("no event");
            break;
        }
        handle_am_event(ev);
    }
    state.SetItemsProcessed(state.iterations() * n);
    if (state.thread_index() == 0) {
        // The loop's end is a barrier: no thread uses the event any more.
        tarn_event_release(shared.exchange(nullptr));
        state.counters["events/s"] =
            benchmark::Counter(static_cast<double>(state.iterations() * n * state.threads()), benchmark::Counter::kIsRate);
    }
}

/* The floor: the same element through tinyxml2's printer, one plain write of
 * header and body on a connection of its own. */
void BM_Floor(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    S();
    tarn_scan_result *r = MakeResult(n);
    std::vector<std::vector<std::pair<std::string, std::string>>> elems;
    for (const tarn_scan_virus_info *v = r->virus_head; v; v = v->next) {
        QoaPluginAm::CSqlAmEvent rec;
        QoAm_VmId g;
        convert_am_event(r, v, g, rec);
        tinyxml2::XMLDocument doc;
        std::string xml = rec.ToUtf8Xml();
        doc.Parse(xml.c_str());
        std::vector<std::pair<std::string, std::string>> attrs;
        for (const tinyxml2::XMLAttribute *a = doc.RootElement()->FirstAttribute(); a; a = a->Next())
            attrs.emplace_back(a->Name(), a->Value());
        elems.push_back(std::move(attrs));
    }
    tarn_event_free_scan_result(r);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/event_socket_am", S().root.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("connect");
        close(fd);
        return;
    }
    uint32_t seq = 0;
    for (auto _ : state) {
        for (const auto &attrs : elems) {
            tinyxml2::XMLPrinter printer(nullptr, true);
            printer.OpenElement("AntiMalwareEvent", true);
            for (const auto &a : attrs)
                printer.PushAttribute(a.first.c_str(), a.second.c_str());
            printer.CloseElement(true);
            QoAmRqHdr h = {};
            h.version = 1;
            h.seq = seq++;
            h.code = 2;
            strcpy(h.vm_id, "0000-0000-0000");
            h.data_len = static_cast<uint32_t>(printer.CStrSize() - 1);
            struct iovec iov[2] = {{&h, sizeof(h)}, {const_cast<char *>(printer.CStr()), h.data_len}};
            if (writev(fd, iov, 2) != static_cast<ssize_t>(sizeof(h) + h.data_len)) {
                state.SkipWithError("short write");
                break;
            }
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

/* A listener that stops reading: how long one sender is held before the
 * event is given up (both attempts time out), with a 200 ms time-out in
 * place of the 30 s one. */
void BM_StalledListener(benchmark::State &state)
{
    S();
    const unsigned old = qoam_evt_set_timeout_ms(200);
    std::string big(4u << 20, 'x');
    QoAm_VmId g = "stall";
    int rc = 0;
    for (auto _ : state) {
        qoam_evt_close_all();  // the new time-out applies to new connections
        S().listener.SetReading(false);
        auto t0 = std::chrono::steady_clock::now();
        rc = qoamipc_evt_sync(&g, 1, big.data(), static_cast<uint32_t>(big.size()), "am");
        auto dt = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(std::chrono::duration<double>(dt).count());
        S().listener.SetReading(true);
    }
    qoam_evt_close_all();
    qoam_evt_set_timeout_ms(old);
    state.counters["send_result"] = rc;
}

} // namespace

BENCHMARK(BM_ScanResultEvent)->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_Floor)->Arg(1)->Arg(3)->UseRealTime();
BENCHMARK(BM_ScanResultEvent)->Arg(1)->Arg(3)->Threads(8)->UseRealTime();
BENCHMARK(BM_StalledListener)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
