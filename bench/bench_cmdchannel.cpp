// Commands per second and latency of the command socket server, for a
// command without an event (code 10) and one with a synchronous event to a
// recorder module (code 39), over kept and new connections, with 1, 8 and 64
// clients; beside it the same clients against a minimal Unix-socket echo
// server with one thread per connection, the floor.
//
// A last row puts the metrics report (code 22) beside code 10 on one kept
// connection. The server runs with its connection limit in force (the
// default 256, above the 64 clients).
//
// The synchronous scan (code 5) with a 1,000-file request answered by the
// scan-sync recorder with 1,000 infected files, beside the floor: cJSON
// parsing the same request and printing the same report.
//
// Back-to-back scan-sync lists of about 100 KB (2,200 paths, 100 of them
// reported infected) over the socket, a new connection per request, from 1
// and 4 clients: what an ordinary stream of code-5 requests costs beyond the
// scan, memory hand-back to the system included.
//
// Rows: kind 0 = code 10, kind 1 = code 39 (event), kind 2 = echo floor;
// kept 1 = one connection per client for all its requests, 0 = a new
// connection per request.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "amcmd_client.h"
#include "cmdhandler/cmd_handler.h"
#include "recorder_control.h"
#include "tarn_feature_mgr.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"

namespace {

constexpr uint32_t kRecorderId = 0x00600400; /* code 39's destination */
constexpr uint32_t kScanSyncId = 0x00500400;  /* code 5's destination */
constexpr int kSyncFiles = 1000;

void DropLog(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

bool ReadAll(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, static_cast<char *>(buf) + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

/* The floor: reads each request and answers a bare reply header. */
void EchoConnection(int fd)
{
    std::vector<char> body;
    for (;;) {
        QoAmRqHdr h;
        if (!ReadAll(fd, &h, sizeof(h)))
            break;
        body.resize(h.data_len);
        if (h.data_len && !ReadAll(fd, body.data(), h.data_len))
            break;
        QoAmRspHdr r = {h.seq, 0, 0};
        if (send(fd, &r, sizeof(r), MSG_NOSIGNAL) != sizeof(r))
            break;
    }
    close(fd);
}

struct Env {
    std::filesystem::path dir;
    std::string cmd_socket, echo_socket;
    std::thread server, echo;
    int echo_fd = -1;
    bool ok = false;

    Env()
    {
        char tmpl[] = "/tmp/tarn-bench-cmd-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        auto lib = dir / "opt/qo_agent/lib", work = dir / "var/opt/qo_agent/am";
        std::filesystem::create_directories(lib);
        std::filesystem::create_directories(work);
        for (const char *f : {"libtarn_dispatcher.so", "libtarn_recorder_hangtest.so", "libtarn_recorder_scansync.so"})
            std::filesystem::create_symlink(std::filesystem::path(TARN_BUILD_LIB_DIR) / f, lib / f);
        setenv("QOA_ROOT", dir.c_str(), 1);
        std::filesystem::current_path(work);
        g_log_set_default_handler(DropLog, nullptr);
        if (!init_tarn_ctx())
            return;
        std::string xml = "<Mapping><Platform platform=\"0\"><Feature name=\"CORE\">"
                          "<Module name=\"libtarn_dispatcher.so\" id=\"0x00119000\" args=\"\"/>"
                          "<Module name=\"libtarn_recorder_hangtest.so\" id=\"0x00600400\" args=\"record=0\"/>"
                          "<Module name=\"libtarn_recorder_scansync.so\" id=\"0x00500400\" args=\"record=0\"/>"
                          "</Feature></Platform></Mapping>";
        FeatureMgr::GetInstance()->Init(0, false);
        if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingBuffer(xml.data(), xml.size()) ||
            !ModuleMgr::GetInstance()->Init() || !ModuleMgr::GetInstance()->InitAllModules() ||
            !ModuleMgr::GetInstance()->StartAllModules())
            return;
        cmd_socket = (work / QOAM_CMD_SOCKET_NAME).string();
        cmd_handler_current_options() = cmd_handler_options(); /* the limit at its default */
        cmd_handler_set_stop(0);
        server = std::thread([] { am_cmd_handler(); });

        echo_socket = (work / "echo_socket").string();
        echo_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", echo_socket.c_str());
        if (bind(echo_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(echo_fd, 5) != 0)
            return;
        echo = std::thread([this] {
            for (;;) {
                int c = accept4(echo_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                std::thread(EchoConnection, c).detach();
            }
        });
        for (int i = 0; i < 200 && !std::filesystem::exists(cmd_socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ok = std::filesystem::exists(cmd_socket);
    }
    ~Env()
    {
        cmd_handler_set_stop(1);
        if (server.joinable())
            server.join();
        if (echo_fd >= 0) {
            shutdown(echo_fd, SHUT_RDWR);
            close(echo_fd);
        }
        if (echo.joinable())
            echo.join();
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Env &GetEnv()
{
    static Env env;
    return env;
}

/* Runs `clients` threads, each calling one(c, latencies) once per
 * iteration; one returns false when a request failed. All latencies, sorted,
 * go into *all. */
template <typename One>
void RunClients(benchmark::State &state, int clients, std::vector<double> *all, std::atomic<int> *failures, One one)
{
    for (auto _ : state) {
        std::vector<std::vector<double>> lat(clients);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                if (!one(c, lat[c]))
                    ++*failures;
            });
        for (auto &t : threads)
            t.join();
        for (auto &v : lat)
            all->insert(all->end(), v.begin(), v.end());
    }
    std::sort(all->begin(), all->end());
}

/* The rate and the 50th and 99th percentiles of sorted latencies. */
void CountLatencies(benchmark::State &state, const std::vector<double> &all, int failures, const char *rate,
                    const char *p50, const char *p99)
{
    if (failures)
        state.SkipWithError("requests failed");
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
    state.counters[rate] = benchmark::Counter(static_cast<double>(all.size()), benchmark::Counter::kIsRate);
    state.counters[p50] = pct(0.50);
    state.counters[p99] = pct(0.99);
}

void BM_Commands(benchmark::State &state)
{
    Env &env = GetEnv();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int kind = static_cast<int>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    const bool kept = state.range(2) != 0;
    const int32_t code = kind == 1 ? QOAM_CMD_IPC_HANG_TEST : QOAM_CMD_GET_QOVA_STATUS;
    const std::string &path = kind == 2 ? env.echo_socket : env.cmd_socket;
    const int per_client = std::max(kept ? 24000 / clients : 4000 / clients, 20);

    std::vector<double> all;
    std::atomic<int> failures{0};
    RunClients(state, clients, &all, &failures, [&](int, std::vector<double> &lat) {
        lat.reserve(per_client);
        amcmd::Client cl;
        amcmd::Reply r;
        if (kept && !cl.Connect(path))
            return false;
        for (int i = 0; i < per_client; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            if (!kept && !cl.Connect(path))
                return false;
            if (!cl.Request(code, "", nullptr, 0, r))
                return false;
            if (!kept)
                cl.Close();
            lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        return true;
    });
    CountLatencies(state, all, failures, "cmds_per_s", "p50_us", "p99_us");
}

/* The dispatch alone, without the socket: what each command costs in do_rq. */
void BM_DoRq(benchmark::State &state)
{
    Env &env = GetEnv();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    QoAmRqHdr h = {};
    h.code = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        std::string text;
        void *bin = nullptr;
        uint32_t len = 0;
        benchmark::DoNotOptimize(do_rq(&h, nullptr, 0, text, &bin, &len));
        free(bin);
    }
}
/* Every case runs for a minimum time and several repetitions: on a shared
 * machine a case of a few milliseconds says more about its neighbours than
 * about itself. Compare the medians, with --benchmark_enable_random_interleaving
 * so that the echo floor and the commands see the same moments. */
constexpr double kMinSeconds = 1.0;
constexpr int kRepetitions = 5;

BENCHMARK(BM_DoRq)
    ->ArgName("code")
    ->Arg(QOAM_CMD_GET_QOVA_STATUS)
    ->Arg(QOAM_CMD_IPC_HANG_TEST)
    ->ThreadRange(1, 8)
    ->MinTime(kMinSeconds)
    ->Repetitions(kRepetitions);

/* The metrics report (code 22, a whole report of zeros: no module answers
 * the query here) beside code 10, taking turns on one kept connection. */
void BM_MetricsRoundTrip(benchmark::State &state)
{
    Env &env = GetEnv();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    amcmd::Client cl;
    if (!cl.Connect(env.cmd_socket)) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> lat[2];
    size_t report_bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 500; ++i) {
            for (int k = 0; k < 2; ++k) {
                amcmd::Reply r;
                auto t0 = std::chrono::steady_clock::now();
                if (!cl.Request(k ? QOAM_CMD_GET_METRICS : QOAM_CMD_GET_QOVA_STATUS, "", nullptr, 0, r) ||
                    r.result != 0) {
                    state.SkipWithError("request failed");
                    return;
                }
                lat[k].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                if (k)
                    report_bytes = r.body.size();
            }
        }
    }
    for (int k = 0; k < 2; ++k) {
        std::vector<double> &v = lat[k];
        std::sort(v.begin(), v.end());
        auto pct = [&](double p) { return v.empty() ? 0.0 : v[static_cast<size_t>(p * (v.size() - 1))]; };
        state.counters[k ? "code22_p50_us" : "code10_p50_us"] = pct(0.50);
        state.counters[k ? "code22_p99_us" : "code10_p99_us"] = pct(0.99);
    }
    state.counters["report_bytes"] = static_cast<double>(report_bytes);
}
/* A scan-sync request listing up to `files` paths, within about `bytes`. */
std::string SyncList(int files, size_t bytes)
{
    std::string r = R"({"batchID":"bench-batch","traceID":"bench-trace","action":3,"fileLists":[)";
    for (int i = 0; i < files && r.size() < bytes; ++i)
        r += (i ? ",\"" : "\"") + std::string("/data/share/folder/file-") + std::to_string(i) + ".bin\"";
    return r + "]}";
}

std::string SyncRequest()
{
    return SyncList(kSyncFiles, SIZE_MAX);
}

void BM_ScanSync(benchmark::State &state)
{
    Env &env = GetEnv();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    recorder_scansync_answer a = {RECORDER_SCANSYNC_FILES, kSyncFiles, 0};
    recorder::SetAnswer(kScanSyncId, 0x00500401, RECORDER_ANSWER_SCAN_SYNC,
                        std::string(reinterpret_cast<const char *>(&a), sizeof(a)));
    const std::string request = SyncRequest();
    std::vector<char> body(request.begin(), request.end());
    body.push_back('\0');
    QoAmRqHdr h = {};
    h.code = QOAM_CMD_SCAN_SYNC_MANUAL;
    h.data_len = static_cast<uint32_t>(request.size());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        void *bin = nullptr;
        uint32_t len = 0;
        do_rq(&h, body.data(), h.data_len, text, &bin, &len);
        bytes = text.size();
        free(bin);
    }
    if (bytes < static_cast<size_t>(kSyncFiles) * 100)
        state.SkipWithError("no full report");
    state.counters["reports_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    state.counters["report_bytes"] = static_cast<double>(bytes);
}

/* The floor: the request parsed and the same report printed with cJSON. */
void BM_ScanSyncCJsonFloor(benchmark::State &state)
{
    const std::string request = SyncRequest();
    size_t bytes = 0;
    for (auto _ : state) {
        cJSON *rq = cJSON_Parse(request.c_str());
        cJSON *files = cJSON_GetObjectItemCaseSensitive(rq, "fileLists");
        cJSON *rep = cJSON_CreateObject();
        cJSON_AddNumberToObject(rep, "errorCode", 0);
        cJSON_AddStringToObject(rep, "batchID", cJSON_GetObjectItemCaseSensitive(rq, "batchID")->valuestring);
        cJSON_AddStringToObject(rep, "traceID", cJSON_GetObjectItemCaseSensitive(rq, "traceID")->valuestring);
        cJSON_AddNumberToObject(rep, "numOfFileScanned", kSyncFiles + 3);
        cJSON_AddNumberToObject(rep, "numOfFileInfected", kSyncFiles);
        cJSON *arr = cJSON_AddArrayToObject(rep, "infectedFiles");
        int i = 0;
        for (cJSON *f = files ? files->child : nullptr; f; f = f->next, ++i) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "eventType", "am");
            cJSON *ev = cJSON_AddObjectToObject(item, "event");
            std::string n = std::to_string(i);
            cJSON_AddStringToObject(ev, "path", f->valuestring);
            cJSON_AddStringToObject(ev, "virusName", ("Marker.Test." + n).c_str());
            cJSON_AddNumberToObject(ev, "virusMajorType", i + 1);
            cJSON_AddNumberToObject(ev, "action", i % 2 ? 1 : 3);
            cJSON_AddStringToObject(ev, "quarantineID", i % 2 ? "" : ("q" + n + ".qtn").c_str());
            cJSON_AddNumberToObject(ev, "errorCode", i % 2 ? 5 : 0);
            cJSON_AddItemToArray(arr, item);
        }
        char *out = cJSON_PrintUnformatted(rep);
        bytes = out ? strlen(out) : 0;
        cJSON_free(out);
        cJSON_Delete(rep);
        cJSON_Delete(rq);
    }
    state.counters["reports_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    state.counters["report_bytes"] = static_cast<double>(bytes);
}
/* About 100 KB: the size of an ordinary file list. */
std::string SyncListOf100KB()
{
    return SyncList(INT_MAX, 100 * 1000 - 64);
}

void BM_ScanSyncLists(benchmark::State &state)
{
    Env &env = GetEnv();
    if (!env.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int clients = static_cast<int>(state.range(0));
    recorder_scansync_answer a = {RECORDER_SCANSYNC_FILES, 100, 0};
    recorder::SetAnswer(kScanSyncId, 0x00500401, RECORDER_ANSWER_SCAN_SYNC,
                        std::string(reinterpret_cast<const char *>(&a), sizeof(a)));
    const std::string request = SyncListOf100KB();
    const int per_client = 400 / clients;
    std::vector<double> all;
    std::atomic<int> failures{0};
    RunClients(state, clients, &all, &failures, [&](int, std::vector<double> &lat) {
        for (int i = 0; i < per_client; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            amcmd::Client cl;
            amcmd::Reply r;
            if (!cl.Connect(env.cmd_socket) || !cl.Request(QOAM_CMD_SCAN_SYNC_MANUAL, "", request, r) ||
                r.result != 0 || r.body.size() < 100 * 100)
                return false;
            lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        return true;
    });
    CountLatencies(state, all, failures, "lists_per_s", "p50_ms", "p99_ms");
    state.counters["body_bytes"] = static_cast<double>(request.size());
}

BENCHMARK(BM_ScanSync)->MinTime(kMinSeconds)->Repetitions(kRepetitions);
BENCHMARK(BM_ScanSyncCJsonFloor)->MinTime(kMinSeconds)->Repetitions(kRepetitions);
BENCHMARK(BM_ScanSyncLists)->ArgName("clients")->Arg(1)->Arg(4)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_MetricsRoundTrip)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Commands)
    ->ArgNames({"kind", "clients", "kept"})
    ->ArgsProduct({{2, 0, 1}, {1, 8, 64}, {1, 0}})
    ->UseRealTime()
    ->MinTime(kMinSeconds)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
